// Linked into a copy of the tool for the crash-state explorer's check of
// itself, in place of the tool's own calls to send a group of syncs and
// to mark an output (ld --wrap), to make a build whose syncs are wrong:
//   MISORDERED_SYNCS=skip-data    every data sync of a group is sent as a
//                                 request that does nothing, as in a build
//                                 that marks an output before its bytes
//                                 are on the disk
//   MISORDERED_SYNCS=early-marks  at the first mark, every output still
//                                 open for writing has its fsync sent at
//                                 once, before it is marked; the group of
//                                 the marks' syncs then waits for those,
//                                 and sends only the rest (the folder's)
//   MISORDERED_SYNCS=unwaited-data  the data syncs of a group are sent
//                                 on a ring of their own and never waited
//                                 for, so that the outputs are marked, and
//                                 the marks synced, with their data still
//                                 on its way
//   MISORDERED_SYNCS=refused-EINVAL, refused-EOPNOTSUPP  every sync of a
//                                 group is sent as a request that does
//                                 nothing, and its completion says EINVAL
//                                 (or EOPNOTSUPP), as from a ring that has
//                                 no such request
// With none, the copy is the tool.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <liburing.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

extern "C" int __real_io_uring_submit_and_wait(io_uring* ring, unsigned wait_nr);
extern "C" int __real_fchmod(int fd, mode_t mode);

namespace {

bool misordered(const char* how)
{
    const char* wanted = std::getenv("MISORDERED_SYNCS");
    return wanted != nullptr && std::strcmp(wanted, how) == 0;
}

// The mark syncs sent early, on a ring of their own, and their files.
io_uring early;
bool early_sent = false;
std::vector<int> early_files;

// In the folder the tool works in: its outputs.
bool in_folder(int fd)
{
    char link[64];
    char target[4096];
    char folder[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t size = readlink(link, target, sizeof target - 1);
    if (size <= 0 || getcwd(folder, sizeof folder) == nullptr)
        return false;
    target[size] = '\0';
    char* slash = std::strrchr(target, '/');
    if (slash == nullptr)
        return false;
    *slash = '\0';
    return std::strcmp(target, folder) == 0;
}

std::vector<int> files_open_for_writing()
{
    std::vector<int> files;
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr)
        return files;
    while (const dirent* entry = readdir(fds)) {
        const int fd = std::atoi(entry->d_name);
        struct stat st;
        if (entry->d_name[0] == '.' || fd == dirfd(fds) || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        const int flags = fcntl(fd, F_GETFL);
        if (flags >= 0 && (flags & O_ACCMODE) == O_WRONLY && in_folder(fd))
            files.push_back(fd);
    }
    closedir(fds);
    return files;
}

void send_early_mark_syncs()
{
    early_files = files_open_for_writing();
    if (io_uring_queue_init(64, &early, 0) != 0)
        std::abort();
    for (const int fd : early_files)
        io_uring_prep_fsync(io_uring_get_sqe(&early), fd, 0);
    if (io_uring_submit(&early) != static_cast<int>(early_files.size()))
        std::abort();
    early_sent = true;
}

// Waited for in one call, which the explorer sees return once all are done.
void wait_for_early_mark_syncs()
{
    if (__real_io_uring_submit_and_wait(&early, static_cast<unsigned>(early_files.size())) < 0)
        std::abort();
    for (std::size_t i = 0; i < early_files.size(); ++i) {
        io_uring_cqe* cqe = nullptr;
        if (io_uring_wait_cqe(&early, &cqe) != 0)
            std::abort();
        io_uring_cqe_seen(&early, cqe);
    }
    io_uring_queue_exit(&early);
    early_sent = false;
}

bool sent_early(int fd)
{
    for (const int file : early_files) {
        if (file == fd)
            return true;
    }
    return false;
}

}  // namespace

extern "C" int __wrap_fchmod(int fd, mode_t mode)
{
    if (misordered("early-marks") && !early_sent && early_files.empty())
        send_early_mark_syncs();
    return __real_fchmod(fd, mode);
}

namespace {

// The data syncs sent without a wait, on a ring the exit closes.
io_uring unwaited;
bool unwaited_ready = false;

void send_without_waiting(io_uring_sqe* sqe)
{
    if (!unwaited_ready && io_uring_queue_init(64, &unwaited, 0) != 0)
        std::abort();
    unwaited_ready = true;
    io_uring_prep_fsync(io_uring_get_sqe(&unwaited), sqe->fd, IORING_FSYNC_DATASYNC);
}

}  // namespace

namespace {

// The error that a ring without syncs answers each with, or 0.
int refusal()
{
    if (misordered("refused-EINVAL"))
        return EINVAL;
    return misordered("refused-EOPNOTSUPP") ? EOPNOTSUPP : 0;
}

// Sends the group, every sync of it as a request that does nothing, and
// has each completion that it waited for tell `error`.
int send_refused(io_uring* ring, unsigned wait_nr, int error)
{
    for (unsigned i = ring->sq.sqe_head; i != ring->sq.sqe_tail; ++i) {
        io_uring_sqe* sqe = &ring->sq.sqes[i & ring->sq.ring_mask];
        const __u64 data_of = sqe->user_data;
        io_uring_prep_nop(sqe);
        sqe->user_data = data_of;
    }
    const int sent = __real_io_uring_submit_and_wait(ring, wait_nr);
    for (unsigned i = *ring->cq.khead; i != *ring->cq.ktail; ++i)
        ring->cq.cqes[i & ring->cq.ring_mask].res = -error;
    return sent;
}

}  // namespace

extern "C" int __wrap_io_uring_submit_and_wait(io_uring* ring, unsigned wait_nr)
{
    if (const int error = refusal())
        return send_refused(ring, wait_nr, error);
    if (misordered("unwaited-data")) {
        for (unsigned i = ring->sq.sqe_head; i != ring->sq.sqe_tail; ++i) {
            io_uring_sqe* sqe = &ring->sq.sqes[i & ring->sq.ring_mask];
            if (sqe->opcode != IORING_OP_FSYNC || (sqe->fsync_flags & IORING_FSYNC_DATASYNC) == 0)
                continue;
            send_without_waiting(sqe);
            const __u64 data_of = sqe->user_data;
            io_uring_prep_nop(sqe);
            sqe->user_data = data_of;
        }
        if (unwaited_ready && io_uring_sq_ready(&unwaited) > 0 && io_uring_submit(&unwaited) < 0)
            std::abort();
    }

    for (unsigned i = ring->sq.sqe_head; i != ring->sq.sqe_tail; ++i) {
        io_uring_sqe* sqe = &ring->sq.sqes[i & ring->sq.ring_mask];
        const bool data = (sqe->fsync_flags & IORING_FSYNC_DATASYNC) != 0;
        if (sqe->opcode != IORING_OP_FSYNC)
            continue;
        if ((misordered("skip-data") && data) || (early_sent && !data && sent_early(sqe->fd))) {
            const __u64 data_of = sqe->user_data;
            io_uring_prep_nop(sqe);
            sqe->user_data = data_of;
        }
    }
    if (early_sent)
        wait_for_early_mark_syncs();
    return __real_io_uring_submit_and_wait(ring, wait_nr);
}
