// Runs a command, and logs what each io_uring_enter of it (or of any
// process it starts) finds in its ring as the call begins:
//
//   ring_watch LOG COMMAND [ARGUMENT...]
//
// strace sees an io_uring_enter as one call, not the requests it sends,
// which the kernel takes from memory the process shares with it. Here a
// seccomp filter stops every io_uring_enter before the kernel runs it,
// and the ring's requests not yet taken are read then, as the kernel shows
// them in /proc/PID/fdinfo/FD, with the ring's count of completions read
// (its head) and posted (its tail), and logged once the call goes on: a
// call interrupted before that begins again and is seen again, one whose
// process is killed is never made. LOG gets, for each call that goes on:
//
//   PID enter FD pending=N head=H tail=T
//   PID request <the kernel's line: opcode, fd, rw_flags (fsync's flags)...>
//
// N lines of requests, in the order the kernel takes them. ring_watch
// exits as the command does.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

#if defined(__x86_64__)
constexpr unsigned native_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned native_arch = AUDIT_ARCH_AARCH64;
#else
#error "no audit architecture known for this machine"
#endif

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "ring_watch: %s: %s\n", what, std::strerror(errno));
    std::exit(125);
}

int install_filter()
{
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, native_arch, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_enter, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        fail("no_new_privs");
    const long listener = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER,
                                  &program);
    if (listener < 0)
        fail("seccomp");
    return static_cast<int>(listener);
}

void send_descriptor(int socket, int fd)
{
    char byte = 0;
    iovec data = {&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message = {};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    if (sendmsg(socket, &message, 0) != 1)
        fail("sendmsg");
}

int receive_descriptor(int socket)
{
    char byte = 0;
    iovec data = {&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message = {};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (recvmsg(socket, &message, 0) != 1)
        return -1;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (header == nullptr || header->cmsg_type != SCM_RIGHTS)
        return -1;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return fd;
}

// What the kernel shows of the ring: the requests not yet taken, and how
// many completions have been read and posted.
std::string ring_state(pid_t pid, int ring)
{
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(ring));
    std::vector<std::string> requests;
    long cq_head = 0;
    long cq_tail = 0;
    bool in_requests = false;
    for (std::string line; std::getline(info, line);) {
        if (line.rfind("CqHead:", 0) == 0)
            cq_head = std::strtol(line.c_str() + 7, nullptr, 10);
        else if (line.rfind("CqTail:", 0) == 0)
            cq_tail = std::strtol(line.c_str() + 7, nullptr, 10);
        if (line.rfind("SQEs:", 0) == 0) {
            in_requests = true;
            continue;
        }
        if (in_requests && line.find("opcode:") != std::string::npos) {
            requests.push_back(line.substr(line.find("opcode:")));
            continue;
        }
        in_requests = false;
    }
    std::string text = std::to_string(pid) + " enter " + std::to_string(ring) + " pending="
        + std::to_string(requests.size()) + " head=" + std::to_string(cq_head) + " tail=" + std::to_string(cq_tail)
        + "\n";
    for (const std::string& request : requests)
        text += std::to_string(pid) + " request " + request + "\n";
    return text;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: ring_watch LOG COMMAND [ARGUMENT...]\n");
        return 2;
    }
    std::FILE* log = std::fopen(argv[1], "w");
    if (log == nullptr)
        fail(argv[1]);
    int sockets[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0)
        fail("socketpair");
    const pid_t child = fork();
    if (child < 0)
        fail("fork");
    if (child == 0) {
        const int listener = install_filter();
        send_descriptor(sockets[1], listener);
        close(listener);
        execvp(argv[2], argv + 2);
        fail(argv[2]);
    }
    close(sockets[1]);
    int listener = receive_descriptor(sockets[0]);
    close(sockets[0]);

    seccomp_notif_sizes sizes = {};
    if (listener >= 0 && syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0)
        fail("notification sizes");
    std::vector<char> request_space(std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
    std::vector<char> response_space(std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
    int status = 0;
    for (;;) {
        if (listener >= 0) {
            pollfd ready = {listener, POLLIN, 0};
            const int polled = poll(&ready, 1, 100);
            if (polled < 0 && errno != EINTR)
                fail("poll");
            // Every process of the filter's has ended.
            if (polled > 0 && (ready.revents & POLLIN) == 0) {
                close(listener);
                listener = -1;
                continue;
            }
            if (polled > 0) {
                std::fill(request_space.begin(), request_space.end(), 0);
                auto* request = reinterpret_cast<seccomp_notif*>(request_space.data());
                if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, request) == 0) {
                    const std::string state = ring_state(static_cast<pid_t>(request->pid),
                                                         static_cast<int>(request->data.args[0]));
                    std::fill(response_space.begin(), response_space.end(), 0);
                    auto* response = reinterpret_cast<seccomp_notif_resp*>(response_space.data());
                    response->id = request->id;
                    response->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
                    // A call whose process was killed or interrupted meanwhile
                    // is not made (an interrupted one begins again, and is
                    // seen again): only one that goes on is logged.
                    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, response) == 0) {
                        std::fputs(state.c_str(), log);
                        std::fflush(log);
                    }
                }
                continue;
            }
        }
        const pid_t ended = waitpid(child, &status, listener >= 0 ? WNOHANG : 0);
        if (ended == child)
            break;
        if (ended < 0 && errno != EINTR)
            fail("waitpid");
    }
    std::fclose(log);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
