// The FUSE servers a case starts, and its mounts let go of however the
// case's process ends.

#include "harness/mounts.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harness {

namespace {

bool is_mount_point(const fs::path& path)
{
    struct stat here;
    struct stat above;
    return ::stat(path.c_str(), &here) == 0 && ::stat(path.parent_path().c_str(), &above) == 0
           && here.st_dev != above.st_dev;
}

// Runs a command and waits for it; only calls that are safe after a fork,
// since the guard below runs it too.
bool command_succeeds(const std::vector<std::string>& words)
{
    std::vector<char*> argv;
    for (const std::string& word : words)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// What the guard does: lazily unmounts each mount point it is told of,
// last first, here and wherever it was copied, once the pipe's writer,
// the case's process, is gone.
[[noreturn]] void guard(int told_through)
{
    // It holds nothing of the case's open: not a loop device, which would
    // never let go of its file, nor the streams the case's runner reads to
    // their end.
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::dup2(told_through, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0
        || ::close_range(3, ~0U, 0) != 0)
        ::_exit(126);
    std::string told;
    char chunk[512];
    for (ssize_t got; (got = ::read(0, chunk, sizeof chunk)) != 0;) {
        if (got > 0)
            told.append(chunk, static_cast<std::size_t>(got));
        else if (errno != EINTR)
            break;
    }
    std::vector<std::string> points;
    std::istringstream lines(told);
    for (std::string line; std::getline(lines, line);)
        points.push_back(line);
    for (auto point = points.rbegin(); point != points.rend(); ++point) {
        (void)::umount2(point->c_str(), MNT_DETACH);
        release_copies(*point);
    }
    ::_exit(0);
}

// The guard is no child of the case's process, nor in its group or
// session: ctest's timeout kills the case's whole tree, Ctrl-C its group.
int guard_pipe()
{
    static int write_end = [] {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return -1;
        const pid_t between = ::fork();
        if (between == 0) {
            if (::setsid() < 0)
                ::_exit(126);
            const pid_t started = ::fork();
            if (started == 0)
                guard(ends[0]);
            ::_exit(started < 0 ? 126 : 0);
        }
        ::close(ends[0]);
        int status = 0;
        while (between > 0 && ::waitpid(between, &status, 0) < 0 && errno == EINTR) {
        }
        if (between < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ::close(ends[1]);
            return -1;
        }
        return ends[1];
    }();
    return write_end;
}

}  // namespace

bool watch_mount(const fs::path& mountpoint)
{
    const int guard = guard_pipe();
    const std::string line = mountpoint.string() + "\n";
    return guard >= 0 && ::write(guard, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

namespace {

// A process of each mount namespace that holds the mount, this one's too.
std::vector<std::string> holding(const fs::path& mountpoint)
{
    std::vector<std::string> holders;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return holders;
    std::set<std::string> seen;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string pid = entry->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream mounts("/proc/" + pid + "/mountinfo");
        bool holds = false;
        for (std::string line; !holds && std::getline(mounts, line);) {
            std::istringstream fields(line);
            std::string id, parent, device, root, point;
            holds = (fields >> id >> parent >> device >> root >> point) && point == mountpoint.string();
        }
        char space[64] = {};
        if (holds && ::readlink(("/proc/" + pid + "/ns/mnt").c_str(), space, sizeof space - 1) > 0
            && seen.insert(space).second)
            holders.push_back(pid);
    }
    ::closedir(proc);
    return holders;
}

}  // namespace

std::string holders_of(const fs::path& mountpoint)
{
    std::string text;
    for (const std::string& pid : holding(mountpoint)) {
        std::ifstream command("/proc/" + pid + "/cmdline");
        std::string name;
        std::getline(command, name, '\0');
        text += " " + pid + " (" + name + ")";
    }
    return text;
}

void release_copies(const fs::path& mountpoint)
{
    char own[64] = {};
    if (::readlink("/proc/self/ns/mnt", own, sizeof own - 1) <= 0)
        return;
    for (const std::string& pid : holding(mountpoint)) {
        char space[64] = {};
        const std::string link = "/proc/" + pid + "/ns/mnt";
        if (::readlink(link.c_str(), space, sizeof space - 1) > 0 && std::strcmp(space, own) != 0)
            (void)command_succeeds({"nsenter", "--mount=" + link, "umount", "--lazy", mountpoint.string()});
    }
}

fuse_server::~fuse_server()
{
    end(SIGKILL);
}

void fuse_server::end(int signal)
{
    if (pid_ <= 0)
        return;
    ::kill(pid_, signal);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

std::string fuse_server::start(const std::vector<std::string>& words, const fs::path& mountpoint,
                               int death_signal)
{
    std::vector<char*> argv;
    for (const std::string& word : words)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    if (!watch_mount(mountpoint))
        return "no guard for the mount of " + words[0] + ": " + std::strerror(errno);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        // The case's thread that starts it is the one whose end it dies
        // with; a case already gone by now has missed the signal.
        const int null = ::open("/dev/null", O_RDONLY);
        if (::prctl(PR_SET_PDEATHSIG, death_signal) != 0 || ::getppid() != parent || ::setsid() < 0
            || null < 0 || ::dup2(null, 0) < 0)
            ::_exit(126);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    if (pid_ < 0)
        return "fork: " + std::string(std::strerror(errno));
    for (int i = 0; i < 30000; ++i) {
        if (is_mount_point(mountpoint))
            return "";
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return words[0] + " ended before its mount was ready (status "
                   + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) + ")";
        }
        ::usleep(1000);
    }
    return words[0] + " did not mount " + mountpoint.string() + " within 30 seconds";
}

bool fuse_server::ended()
{
    if (pid_ <= 0)
        return true;
    int status = 0;
    pid_t done = -1;
    for (int i = 0; i < 30000 && (done = ::waitpid(pid_, &status, WNOHANG)) == 0; ++i)
        ::usleep(1000);
    if (done == pid_) {
        pid_ = -1;
        return true;
    }
    end(SIGKILL);
    return false;
}

}  // namespace harness
