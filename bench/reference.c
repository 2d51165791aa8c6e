/*
 * What the tool's Linux run costs at the least: the same job, with the same
 * locks and checks, in the cheapest order that survives a power cut. Not
 * the tool: it tells a failure and stops, replaces no leftover and knows no
 * file system without modes or locks. bench/durability.sh times the tool
 * against it.
 *
 * A first run: create and write every output, each locked; start the
 * writeback of all; sync each one's data; mark each read-only; sync each
 * mark; sync the folder. A rerun: find each output complete and marked,
 * then sync each and the folder.
 *
 * Built with -DSYNCS_TOGETHER (and liburing), each group of syncs is sent
 * at once through io_uring and waited for: every data sync; then every
 * mark's sync and the folder's.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef SYNCS_TOGETHER
#include <liburing.h>
#endif

#include "../src/core/slice_rows.h"

struct row {
	const char *name;
	unsigned offset, length;
};

#define ROW(name, offset, length) {name, offset, length},
static const struct row rows[] = {SLICE_ROWS(ROW)};
#define NROWS (sizeof rows / sizeof rows[0])

/* The longest slice: the size of a union of an array as long as each,
 * named by the row's offset, which no other row has. */
#define LENGTH_OF(name, offset, length) unsigned char at_##offset[length];
union longest {
	SLICE_ROWS(LENGTH_OF)
};
#define LONGEST sizeof(union longest)

static unsigned char image[500000];

static void
die(const char *name)
{
	fprintf(stderr, "reference: %s: %s\n", name, strerror(errno));
	exit(1);
}

static void
slice(const struct row *r, unsigned char *out, size_t size)
{
	memset(out, 0, r->length);
	if (r->offset < size) {
		size_t n = size - r->offset;
		memcpy(out, image + r->offset, n < r->length ? n : r->length);
	}
}

/*
 * An output a run before left complete and marked: kept open, to be synced
 * with the others. -1 when it is not such an output.
 */
static int
kept(const struct row *r, const unsigned char *want)
{
	unsigned char have[LONGEST + 1];
	struct stat st;
	ssize_t n;
	int fd;

	fd = open(r->name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		die(r->name);
	if (fstat(fd, &st) < 0)
		die(r->name);
	if (!S_ISREG(st.st_mode) || (st.st_mode & 0222) != 0 ||
	    st.st_size != r->length)
		return -1;
	n = read(fd, have, sizeof have);
	if (n != (ssize_t)r->length || memcmp(have, want, r->length) != 0)
		return -1;
	return fd;
}

/* Syncs each of n descriptors, fdatasync's kind where data_only. */
static void
sync_all(const int *fds, const char *const *names, size_t n, int data_only)
{
	size_t i;
#ifdef SYNCS_TOGETHER
	static struct io_uring ring;
	static int ready;
	struct io_uring_cqe *cqe;
	struct io_uring_sqe *sqe;

	if (!ready && io_uring_queue_init(64, &ring, 0) < 0) {
		errno = ENOSYS;
		die("io_uring");
	}
	ready = 1;
	for (i = 0; i < n; i++) {
		sqe = io_uring_get_sqe(&ring);
		io_uring_prep_fsync(sqe, fds[i], data_only ? IORING_FSYNC_DATASYNC : 0);
		io_uring_sqe_set_data64(sqe, i);
	}
	if (n == 0)
		return;
	if (io_uring_submit_and_wait(&ring, n) != (int)n) {
		errno = EIO;
		die("io_uring");
	}
	for (i = 0; i < n; i++) {
		if (io_uring_wait_cqe(&ring, &cqe) < 0)
			die("io_uring");
		if (cqe->res < 0) {
			errno = -cqe->res;
			die(names[io_uring_cqe_get_data64(cqe)]);
		}
		io_uring_cqe_seen(&ring, cqe);
	}
#else
	for (i = 0; i < n; i++)
		if ((data_only ? fdatasync(fds[i]) : fsync(fds[i])) < 0)
			die(names[i]);
#endif
}

int
main(void)
{
	unsigned char slices[NROWS][LONGEST];
	int fds[NROWS], found[NROWS];
	int group[NROWS + 1];
	const char *group_names[NROWS + 1];
	size_t n;
	struct stat st, named;
	mode_t mark;
	ssize_t size;
	size_t i;
	int fd;

	umask(0);
	fd = open("player_new.bin", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0 || fstat(fd, &st) < 0)
		die("player_new.bin");
	size = read(fd, image, sizeof image);
	if (size < 0)
		die("player_new.bin");
	close(fd);
	mark = (st.st_mode & 0044) == 0044 ? 0444 : 0400;

	for (i = 0; i < NROWS; i++) {
		slice(&rows[i], slices[i], (size_t)size);
		found[i] = 0;
		fds[i] = open(rows[i].name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
		if (fds[i] < 0 && errno == EEXIST &&
		    (fds[i] = kept(&rows[i], slices[i])) >= 0) {
			found[i] = 1;
			continue;
		}
		if (fds[i] < 0)
			die(rows[i].name);
		if (flock(fds[i], LOCK_EX | LOCK_NB) < 0)
			die(rows[i].name);
		if (fstat(fds[i], &st) < 0 || lstat(rows[i].name, &named) < 0)
			die(rows[i].name);
		if (st.st_ino != named.st_ino || st.st_dev != named.st_dev) {
			errno = EAGAIN;
			die(rows[i].name);
		}
		if (write(fds[i], slices[i], rows[i].length) != (ssize_t)rows[i].length)
			die(rows[i].name);
	}
	for (i = 0; i < NROWS; i++)
		if (!found[i])
			(void)sync_file_range(fds[i], 0, 0, SYNC_FILE_RANGE_WRITE);
	for (i = 0, n = 0; i < NROWS; i++)
		if (!found[i]) {
			group[n] = fds[i];
			group_names[n++] = rows[i].name;
		}
	sync_all(group, group_names, n, 1);
	for (i = 0; i < NROWS; i++) {
		if (found[i])
			continue;
		if (fchmod(fds[i], mark) < 0 || fstat(fds[i], &st) < 0)
			die(rows[i].name);
		if ((st.st_mode & 07777) != mark) {
			errno = EPERM;
			die(rows[i].name);
		}
	}
	fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0)
		die(".");
	for (i = 0; i < NROWS; i++) {
		group[i] = fds[i];
		group_names[i] = rows[i].name;
	}
	group[NROWS] = fd;
	group_names[NROWS] = ".";
	sync_all(group, group_names, NROWS + 1, 0);
	for (i = 0; i <= NROWS; i++)
		if (close(group[i]) < 0)
			die(group_names[i]);
	printf("len = %ld \n", (long)size);
	return 0;
}
