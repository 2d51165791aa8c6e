// Runs a command and writes the files it and everything it starts opened
// or executed, once each, in name order: what a release really used. The
// command runs in a mount namespace of its own, and the watch is on that
// namespace's copy of the root mount, so the opens of other processes on
// the machine, made through the original mount, are not seen, and no
// process is traced (the suite traces the tool itself with strace, which
// a traced process could not be). Only paths under the prefixes given are
// kept; an executed file is written with a leading "exec ". OUTPUT is
// written when the command ends, and also whenever the watch gets SIGUSR1
// (with every open made before the signal: the kernel queues an event as
// the file is opened), replaced whole. The command finds the watch's pid
// and OUTPUT in its environment, as WATCH_OPENS="PID OUTPUT". Needs root.
//   watch-opens OUTPUT PREFIX... -- COMMAND [ARG...]
// Exits with the command's status.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t asked = 0;

void ask(int)
{
    asked = 1;
}

int fail(const char* what)
{
    std::fprintf(stderr, "watch-opens: %s: %s\n", what, std::strerror(errno));
    return 125;
}

struct Watch {
    std::vector<std::string> prefixes;
    std::set<std::string> seen;
    pid_t self = getpid();
    bool overflow = false;

    // Reads what is queued; false once nothing is.
    bool drain(int fan)
    {
        alignas(fanotify_event_metadata) char buffer[65536];
        ssize_t got = read(fan, buffer, sizeof buffer);
        if (got <= 0) {
            return false;
        }
        auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
        for (; FAN_EVENT_OK(event, got); event = FAN_EVENT_NEXT(event, got)) {
            if (event->mask & FAN_Q_OVERFLOW) {
                overflow = true;
            }
            if (event->fd < 0) {
                continue;
            }
            if (event->pid != self) {
                keep(event->fd, (event->mask & FAN_OPEN_EXEC) != 0);
            }
            close(event->fd);
        }
        return true;
    }

    bool write(const char* output) const
    {
        std::string partial = std::string(output) + ".partial";
        FILE* out = std::fopen(partial.c_str(), "w");
        if (out == nullptr) {
            return false;
        }
        for (const auto& name : seen) {
            std::fprintf(out, "%s\n", name.c_str());
        }
        return std::fclose(out) == 0 && std::rename(partial.c_str(), output) == 0;
    }

    void keep(int fd, bool executed)
    {
        char link[64];
        char path[4096];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t length = readlink(link, path, sizeof path - 1);
        if (length <= 0) {
            return;
        }
        std::string name(path, static_cast<size_t>(length));
        for (const auto& prefix : prefixes) {
            if (name.compare(0, prefix.size(), prefix) == 0) {
                seen.insert(executed ? "exec " + name : name);
                return;
            }
        }
    }
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: watch-opens OUTPUT PREFIX... -- COMMAND [ARG...]\n");
        return 125;
    }
    Watch watch;
    int at = 2;
    for (; at < argc && std::strcmp(argv[at], "--") != 0; ++at) {
        watch.prefixes.emplace_back(argv[at]);
    }
    if (at + 1 >= argc) {
        std::fprintf(stderr, "watch-opens: no command after --\n");
        return 125;
    }
    if (unshare(CLONE_NEWNS) != 0) {
        return fail("unshare");
    }
    // What the command mounts stays in its namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return fail("mount");
    }
    int fan = fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE,
                            O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (fan < 0) {
        return fail("fanotify_init");
    }
    if (fanotify_mark(fan, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN | FAN_OPEN_EXEC, AT_FDCWD, "/") != 0) {
        return fail("fanotify_mark");
    }
    struct sigaction action {};
    action.sa_handler = ask;
    if (sigaction(SIGUSR1, &action, nullptr) != 0) {
        return fail("sigaction");
    }
    pid_t child = fork();
    if (child < 0) {
        return fail("fork");
    }
    if (child == 0) {
        signal(SIGUSR1, SIG_DFL);
        std::string told = std::to_string(getppid()) + " " + argv[1];
        if (setenv("WATCH_OPENS", told.c_str(), 1) != 0) {
            _exit(fail("setenv"));
        }
        execvp(argv[at + 1], argv + at + 1);
        std::fprintf(stderr, "watch-opens: %s: %s\n", argv[at + 1], std::strerror(errno));
        _exit(127);
    }
    int status = 0;
    for (;;) {
        pollfd ready{fan, POLLIN, 0};
        if (poll(&ready, 1, 200) < 0 && errno != EINTR) {
            return fail("poll");
        }
        while (watch.drain(fan)) {
        }
        if (asked) {
            asked = 0;
            if (!watch.write(argv[1])) {
                return fail(argv[1]);
            }
        }
        pid_t done = waitpid(child, &status, WNOHANG);
        if (done < 0) {
            return fail("waitpid");
        }
        if (done == child) {
            break;
        }
    }
    while (watch.drain(fan)) {
    }
    close(fan);
    if (watch.overflow) {
        std::fprintf(stderr, "watch-opens: events were lost\n");
        return 125;
    }
    if (!watch.write(argv[1])) {
        return fail(argv[1]);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
