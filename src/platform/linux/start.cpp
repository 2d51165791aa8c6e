// Start-up, and the system's words for what failed.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/layer.h"

namespace platform {

namespace linux_layer {

// The kernel tells the mode in /proc/self/status, as a line that a kernel
// without seccomp has not. Without /proc (an empty chroot), or where it
// cannot be read, a filter is taken to be there: a run then syncs one file
// at a time, which holds everywhere, and only costs time.
// The status is read to its end a piece at a time, keeping only the start
// of each line: the groups' line before the mode's may be longer than any
// buffer (thousands of groups from a directory service).
bool under_seccomp_filter()
{
    const descriptor status(open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    if (status.get() < 0)
        return true;
    static constexpr char key[] = "Seccomp:";
    char line[32] = {};  // the start of the line being read
    std::size_t column = 0;
    bool read_any = false;
    char piece[4096];
    for (;;) {
        const ssize_t got = read(status.get(), piece, sizeof piece);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return true;
        if (got == 0)
            break;
        read_any = true;
        for (ssize_t i = 0; i < got; ++i) {
            if (piece[i] == '\n') {
                if (std::strncmp(line, key, sizeof key - 1) == 0) {
                    const char* mode = line + sizeof key - 1;
                    while (*mode == ' ' || *mode == '\t')
                        ++mode;
                    return *mode != '0';
                }
                column = 0;
                std::memset(line, 0, sizeof line);
            } else if (column < sizeof line - 1) {
                line[column++] = piece[i];
            }
        }
    }
    // Read whole with no such line: a kernel without seccomp.
    return !read_any;
}

}  // namespace linux_layer

using namespace linux_layer;

namespace {

start_result start(run_state& state)
{
    // A descriptor below 3 that is closed would go to the image or an
    // output, and the tool's messages with it. open takes the lowest free
    // number, so filling them in order gives each its own.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        const int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null != fd)
            return {false, "/dev/null", closed_stream_notes[fd], errno_failure()};
    }
    // Looked at once here. The pipe that output or error is, read from,
    // would wait for the tool's own writes; standard input's is the image
    // where /dev/stdin leads to it. A terminal read as the image would be
    // what is typed.
    for (int fd = 0; fd <= 2; ++fd) {
        struct stat st;
        if (fstat(fd, &st) != 0)
            continue;
        if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) || (fd != 0 && S_ISFIFO(st.st_mode)))
            state.streams.files[fd] = {true, st.st_dev, st.st_ino};
        if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
            state.streams.devices[fd] = {st.st_mode & S_IFMT, st.st_rdev, is_controlling_terminal(fd, st)};
    }
    // The umask is left at 0 for the rest of the run, so that a new output
    // is created 0600 and never, even for a moment, without its owner's
    // write bit; what the umask asks for is applied at the close.
    const mode_t mask = umask(0);
    state.finished_mode = read_bits & ~mask;
    // A size limit or a reader gone away then fails the write at hand, which
    // is reported and cleaned up after, instead of killing the tool.
    if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR || std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR)
        return {false, "signal handling", nullptr, errno_failure()};
    return {true, nullptr, nullptr, {}};
}

}  // namespace

run::run()
{
    started_ = start(layer_);
}

const system_codes codes = {EACCES, EINVAL, EMFILE};

void system_error_text(system_code code, error_words& words)
{
    (void)std::snprintf(words.text, sizeof words.text, "%s", std::strerror(static_cast<int>(code)));
}

failure last_error()
{
    return errno_failure();
}

// Unbuffered, standard error writes a line given whole in one write.
void write_error_line(const char* line)
{
    (void)std::fputs(line, stderr);
}

bool output_is_terminal()
{
    return isatty(STDOUT_FILENO) != 0;
}

// A terminal outlives the run started in it.
void end_run(bool /*succeeded*/)
{
}

}  // namespace platform
