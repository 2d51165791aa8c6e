// The runner: the tool started as a process in a case's folder, with the
// streams, limits, user and namespaces a case asks for, and waited for.

#include "harness/harness.h"
#include "harness/internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harness {

namespace {

// Every program the cases start runs in one locale, whatever the caller's:
// the cases compare the words that Wine and the system's tools print in
// English, and hand Wine folder names in UTF-8, which it turns into the
// host's names by the locale's character set.
struct english_utf8_locale {
    english_utf8_locale()
    {
        if (::setenv("LC_ALL", "C.UTF-8", 1) != 0 || ::unsetenv("LANGUAGE") != 0) {
            std::perror("split_image_tests: setenv");
            std::exit(1);
        }
    }
} const suite_locale;

}  // namespace

const passwd* unprivileged_user()
{
    static const passwd* user = ::getpwnam("nobody");
    return user;
}

namespace {

std::FILE* capture_file()
{
    std::FILE* file = std::tmpfile();
    if (!file)
        fail("tmpfile");
    ::fcntl(::fileno(file), F_SETFD, FD_CLOEXEC);
    return file;
}

std::string slurp(std::FILE* file)
{
    std::string text;
    std::rewind(file);
    char chunk[4096];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
        text.append(chunk, got);
    std::fclose(file);
    return text;
}

// Between fork and exec: only calls that are safe there, and 126 when one
// of them fails.
[[noreturn]] void start_child(const scratch_dir& dir, const run_options& options,
                              const passwd* user, int in, int out, int err, char** argv)
{
    if (options.standard_streams_closed) {
        ::close(0);
        ::close(1);
        ::close(2);
    } else {
        if (in < 0)
            in = ::open("/dev/null", O_RDONLY);
        if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)
            ::_exit(126);
        if (options.standard_input_closed)
            ::close(0);
        if (options.standard_output_closed)
            ::close(1);
        if (options.standard_error_closed)
            ::close(2);
    }
    if ((options.no_null_device || options.no_proc)
        && (::unshare(CLONE_NEWNS) != 0
            || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0))
        ::_exit(126);
    if (options.no_null_device && ::mount("empty", "/dev", "tmpfs", 0, nullptr) != 0)
        ::_exit(126);
    if (options.no_proc && ::mount("empty", "/proc", "tmpfs", 0, nullptr) != 0)
        ::_exit(126);
    if (options.umask >= 0)
        ::umask(static_cast<mode_t>(options.umask));
    if (::chdir((dir.path() / options.subfolder).c_str()) != 0)
        ::_exit(126);
    // A Windows program knows no SIGXFSZ; under Wine the host's must not
    // kill it before the write can fail.
    if (windows_build())
        ::signal(SIGXFSZ, SIG_IGN);
    const rlimit file_size = {options.file_size_limit, options.file_size_limit};
    const rlimit stack = {options.stack_limit, options.stack_limit};
    if ((options.file_size_limit != RLIM_INFINITY && ::setrlimit(RLIMIT_FSIZE, &file_size) != 0)
        || (options.stack_limit != RLIM_INFINITY && ::setrlimit(RLIMIT_STACK, &stack) != 0))
        ::_exit(126);
    if (user && (::setgroups(0, nullptr) != 0 || ::setgid(user->pw_gid) != 0
                 || ::setuid(user->pw_uid) != 0))
        ::_exit(126);
    // Survives the exec: a tool that hangs is killed instead of the suite.
    // A group of its own, so that what it starts (the tool itself, under a
    // tracer) can be killed with it.
    ::alarm(20);
    if (::setpgid(0, 0) != 0)
        ::_exit(126);
    ::execvp(argv[0], argv);
    ::_exit(127);
}

}  // namespace

started_tool start_tool(const scratch_dir& dir, const run_options& options)
{
    std::vector<std::string> words = options.prefix;
    const std::vector<std::string> command = options.command.empty() ? tool_command() : options.command;
    words.insert(words.end(), command.begin(), command.end());
    words.insert(words.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    std::vector<std::string> environment = options.environment;
    // A sanitizer's leak check cannot work in a traced process; the case's
    // own options for it are kept.
    if (!options.prefix.empty()) {
        const std::string asan = "ASAN_OPTIONS=";
        const auto given = std::find_if(environment.begin(), environment.end(), [&](const std::string& setting) {
            return setting.compare(0, asan.size(), asan) == 0;
        });
        if (given == environment.end())
            environment.push_back(asan + "detect_leaks=0");
        else
            *given += ":detect_leaks=0";
    }
    const passwd* user = nullptr;
    if (options.unprivileged && ::geteuid() == 0) {
        user = unprivileged_user();
        if (!user)
            throw std::runtime_error("no user 'nobody' to run unprivileged cases as");
        for (const std::string& setting :
             words_of(std::getenv("SPLIT_IMAGE_UNPRIVILEGED_ENVIRONMENT")))
            environment.push_back(setting);
    }

    std::FILE* out = capture_file();
    std::FILE* err = capture_file();
    int out_fd = ::fileno(out);
    int err_fd = ::fileno(err);
    // Given files are opened as a shell's < and >> open them.
    int given_in = -1;
    int given_out = -1;
    int given_err = -1;
    if (!options.standard_input.empty()) {
        given_in = ::open(options.standard_input.c_str(), O_RDONLY | O_CLOEXEC);
        if (given_in < 0)
            fail("open " + options.standard_input);
    }
    if (!options.standard_output.empty()) {
        given_out = ::open(options.standard_output.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (given_out < 0)
            fail("open " + options.standard_output);
        out_fd = given_out;
    }
    if (!options.standard_error.empty()) {
        given_err = ::open(options.standard_error.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (given_err < 0)
            fail("open " + options.standard_error);
        err_fd = given_err;
    }
    int unread[2] = {-1, -1};
    if (options.standard_error_unread) {
        if (::pipe2(unread, O_CLOEXEC) != 0)
            fail("pipe");
        ::close(unread[0]);
        err_fd = unread[1];
    }

    // The environment is set here, in the parent's copy, and undone after
    // the fork: setenv is not safe between fork and exec.
    std::vector<std::pair<std::string, std::string>> saved;
    for (const std::string& setting : environment) {
        const std::string name = setting.substr(0, setting.find('='));
        const char* old = std::getenv(name.c_str());
        saved.emplace_back(name, old ? "=" + std::string(old) : "");
        ::setenv(name.c_str(), setting.substr(name.size() + 1).c_str(), 1);
    }
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0)
        start_child(dir, options, user, given_in, out_fd, err_fd, argv.data());
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
        if (it->second.empty())
            ::unsetenv(it->first.c_str());
        else
            ::setenv(it->first.c_str(), it->second.c_str() + 1, 1);
    }
    for (const int given : {given_in, given_out, given_err}) {
        if (given >= 0)
            ::close(given);
    }
    if (unread[1] >= 0)
        ::close(unread[1]);
    if (child < 0)
        fail("fork");
    return {child, out, err};
}

run_result finish(started_tool& started)
{
    // The alarm reaches only the process started; a tool run by a tracer
    // that hangs is killed with its whole group after a while longer.
    int wait_status = 0;
    int waited_ms = 0;
    for (;; waited_ms += 1) {
        const pid_t done = ::waitpid(started.pid, &wait_status, WNOHANG);
        if (done == started.pid)
            break;
        if (done < 0 && errno != EINTR)
            fail("waitpid");
        if (waited_ms == 25000)
            ::kill(-started.pid, SIGKILL);
        ::usleep(1000);
    }
    ::kill(-started.pid, SIGKILL);
    run_result result;
    if (WIFEXITED(wait_status))
        result.status = WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status))
        result.signal = WTERMSIG(wait_status);
    // Told apart from the tool's own failures, so that a suite can see a
    // machine too loaded to run it (tests/scripts/windows-suite.sh stops then).
    if (result.signal == SIGALRM || (result.signal == SIGKILL && waited_ms >= 25000))
        std::cout << "[ TIMEOUT  ] the tool was still running after 20 seconds, and was killed\n"
                  << std::flush;
    result.out = slurp(started.out);
    result.err = slurp(started.err);
    started = {};
    return result;
}

run_result run_tool(const scratch_dir& dir, const run_options& options)
{
    started_tool started = start_tool(dir, options);
    return finish(started);
}

bool appears(const fs::path& path)
{
    for (int i = 0; i < 10000; ++i) {
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0)
            return true;
        ::usleep(1000);
    }
    return false;
}

bool being_written(const fs::path& path)
{
    if (!appears(path))
        return false;
    for (int i = 0; i < 500; ++i) {
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0) {
            std::ifstream locks("/proc/locks");
            const std::string inode = ":" + std::to_string(st.st_ino) + " ";
            for (std::string line; std::getline(locks, line);) {
                if (line.find("FLOCK") != std::string::npos && line.find(inode) != std::string::npos)
                    return true;
            }
        }
        ::usleep(1000);
    }
    return true;
}

}  // namespace harness
