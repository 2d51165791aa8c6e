// Runs a command under a seccomp filter that answers one of io_uring's
// calls as some sandboxes do, with a signal or a kill instead of an error:
//
//   deadly_filter ACTION CALL COMMAND [ARGUMENT...]
//
// ACTION is trap (SIGSYS, which kills a process that does not catch it:
// systemd's SystemCallFilter= without SystemCallErrorNumber=) or kill (the
// whole process at once); CALL is io_uring_setup or io_uring_enter. Every
// other call is let through. Exit status 125 when the filter could not be
// set; otherwise the command's.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

#if defined(__x86_64__)
constexpr unsigned native_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned native_arch = AUDIT_ARCH_AARCH64;
#else
#error "no audit architecture known for this machine"
#endif

int refuse(const char* what)
{
    std::fprintf(stderr, "deadly_filter: %s: %s\n", what, std::strerror(errno));
    return 125;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: deadly_filter trap|kill io_uring_setup|io_uring_enter COMMAND...\n");
        return 2;
    }
    const bool trap = std::strcmp(argv[1], "trap") == 0;
    if (!trap && std::strcmp(argv[1], "kill") != 0) {
        std::fprintf(stderr, "deadly_filter: no action %s\n", argv[1]);
        return 2;
    }
    unsigned call = 0;
    if (std::strcmp(argv[2], "io_uring_setup") == 0)
        call = __NR_io_uring_setup;
    else if (std::strcmp(argv[2], "io_uring_enter") == 0)
        call = __NR_io_uring_enter;
    else {
        std::fprintf(stderr, "deadly_filter: no call %s\n", argv[2]);
        return 2;
    }
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, native_arch, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, trap ? SECCOMP_RET_TRAP : SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    // Without it, only a process that may do anything may set a filter.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return refuse("no_new_privs");
    if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0)
        return refuse("seccomp");
    execvp(argv[3], argv + 3);
    return refuse(argv[3]);
}
