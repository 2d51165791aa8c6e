#include "harness/harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <elf.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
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

std::string newline()
{
    return windows_build() ? "\r\n" : "\n";
}

const passwd* unprivileged_user()
{
    static const passwd* user = ::getpwnam("nobody");
    return user;
}

[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

std::string temporary_pattern(const char* name)
{
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + ".XXXXXX";
}

// The built programs may sit where the unprivileged user cannot reach them
// (a checkout under /root, or one made under a umask of 077); as root, the
// cases run copies in a directory of their own that anyone may enter.
class reachable_programs {
public:
    reachable_programs() = default;
    ~reachable_programs()
    {
        std::error_code ignored;
        if (!dir_.empty())
            fs::remove_all(dir_, ignored);
    }
    reachable_programs(const reachable_programs&) = delete;
    reachable_programs& operator=(const reachable_programs&) = delete;

    fs::path of(const fs::path& program)
    {
        if (::geteuid() != 0)
            return program;
        if (dir_.empty()) {
            std::string pattern = temporary_pattern("split_image-bin");
            if (!::mkdtemp(pattern.data()))
                fail("mkdtemp");
            dir_ = pattern;
            fs::permissions(dir_, fs::perms(0755));
        }
        const fs::path copy = dir_ / program.filename();
        if (!fs::exists(copy)) {
            fs::copy_file(program, copy);
            fs::permissions(copy, fs::perms(0755));
        }
        return copy;
    }

private:
    fs::path dir_;
};

reachable_programs& reachable_copies()
{
    static reachable_programs copies;
    return copies;
}

}  // namespace

std::string reachable_program(const char* program)
{
    return reachable_copies().of(program).string();
}

namespace {

std::vector<std::string> tool_command()
{
    std::vector<std::string> command = words_of(std::getenv("SPLIT_IMAGE"));
    if (command.empty()) {
        static const fs::path tool = reachable_copies().of(SPLIT_IMAGE_BINARY);
        command.push_back(tool.string());
    }
    return command;
}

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

std::vector<std::string> words_of(const char* text)
{
    std::vector<std::string> words;
    std::istringstream in(text ? text : "");
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

bool windows_build()
{
    const char* platform = std::getenv("SPLIT_IMAGE_PLATFORM");
    return platform && std::string(platform) == "windows";
}

std::string lines(std::initializer_list<std::string> texts)
{
    std::string all;
    for (const std::string& text : texts)
        all += text + newline();
    return all;
}

std::string error_lines(const std::vector<std::string>& texts)
{
    std::string all;
    for (const std::string& text : texts)
        all += "split_image: " + text + newline();
    return all;
}

std::vector<std::string> failures(const std::vector<std::string>& names,
                                  const std::string& reason)
{
    std::vector<std::string> texts;
    for (const std::string& name : names)
        texts.push_back(name + ": " + reason);
    return texts;
}

std::string len_line(long long length)
{
    return "len = " + std::to_string(length) + " ";
}

const reason_texts& reasons()
{
    static const reason_texts posix = {
        "No such file or directory", "Permission denied", "Is a directory",
        "Is a directory", "Input/output error", "File too large",
        "No space left on device"};
    // Wine's wording of the system messages; Windows words some of them
    // differently. Wine reports the host's EIO as a device that is not
    // ready, and a file-size limit as a full disk.
    static const reason_texts windows = {
        "File not found", "Access denied", "Access denied",
        "Access denied", "Not ready", "Disk full", "Disk full"};
    return windows_build() ? windows : posix;
}

std::string kept_unchanged()
{
    return "Read-only file with other contents, kept unchanged";
}

std::string unreadable_kept()
{
    return reasons().permission_denied + ", file kept unchanged";
}

bytes make_image(std::size_t size, std::uint32_t seed)
{
    bytes image(size);
    for (std::size_t k = 0; k < size; ++k) {
        std::uint32_t word = static_cast<std::uint32_t>(k & ~std::size_t{3}) ^ seed;
        image[k] = static_cast<unsigned char>(word >> (8 * (k & 3)));
    }
    return image;
}

bytes expected_slice(const bytes& image, const row& r)
{
    const std::size_t known = std::min(image.size(), buffer_size);
    bytes slice(r.length, 0xCC);
    for (std::uint32_t i = 0; i < r.length && r.offset + i < known; ++i)
        slice[i] = image[r.offset + i];
    return slice;
}

bytes read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const bytes& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
    ASSERT_TRUE(out.good()) << path;
}

bool read_only(const fs::path& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 0222) == 0;
}

struct stat status_of(const fs::path& path)
{
    struct stat st = {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
    return st;
}

std::set<std::string> listing(const fs::path& dir)
{
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

std::set<std::string> with_outputs(std::set<std::string> names)
{
    for (const row& r : rows)
        names.insert(r.file_name);
    return names;
}

const row& row_named(const std::string& name)
{
    for (const row& r : rows) {
        if (r.file_name == name)
            return r;
    }
    ADD_FAILURE() << "the slice table has no " << name;
    return rows[0];
}

std::size_t slices_end()
{
    std::size_t end = 0;
    for (const row& r : rows)
        end = std::max<std::size_t>(end, std::size_t{r.offset} + r.length);
    return end;
}

std::vector<std::string> all_outputs()
{
    std::vector<std::string> names;
    for (const row& r : rows)
        names.push_back(r.file_name);
    return names;
}

std::vector<std::string> all_but(const std::string& name)
{
    std::vector<std::string> names = all_outputs();
    names.erase(std::remove(names.begin(), names.end(), name), names.end());
    return names;
}

void expect_slices(const fs::path& dir, const bytes& image,
                   const std::vector<std::string>& names)
{
    for (const row& r : rows) {
        if (std::find(names.begin(), names.end(), r.file_name) == names.end())
            continue;
        SCOPED_TRACE(r.file_name);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / r.file_name)));
        EXPECT_TRUE(read_only(dir / r.file_name));
        const bytes got = read_file(dir / r.file_name);
        ASSERT_EQ(got.size(), r.length);
        EXPECT_TRUE(got == expected_slice(image, r)) << "contents differ";
    }
}

void expect_clean_run(const run_result& result, const fs::path& dir, const bytes& image)
{
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, lines({len_line(static_cast<long long>(std::min(image.size(), buffer_size)))}));
    EXPECT_EQ(result.err, "");
    expect_slices(dir, image, all_outputs());
}

scratch_dir::scratch_dir()
{
    std::string pattern = temporary_pattern("split_image");
    if (!::mkdtemp(pattern.data()))
        fail("mkdtemp");
    path_ = pattern;
    fs::permissions(path_, fs::perms(0755));
}

scratch_dir::~scratch_dir()
{
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    for (auto it = fs::recursive_directory_iterator(path_, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(path_, ignored);
}

void scratch_dir::hand_to_unprivileged() const
{
    if (::geteuid() != 0)
        return;
    const passwd* user = unprivileged_user();
    ASSERT_NE(user, nullptr) << "no user 'nobody' to run unprivileged cases as";
    ASSERT_EQ(::lchown(path_.c_str(), user->pw_uid, user->pw_gid), 0);
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(path_))
        ASSERT_EQ(::lchown(entry.path().c_str(), user->pw_uid, user->pw_gid), 0) << entry.path();
}

image_folder::image_folder(std::size_t size, std::uint32_t seed)
    : image_folder(make_image(size, seed))
{
}

image_folder::image_folder(const bytes& image) : image(image)
{
    write_file(path() / image_name, image);
}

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

bool sanitized()
{
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#endif
#endif
    return false;
}

std::vector<std::string> tool_under_ring_watch()
{
#ifdef WATCHED_TOOL
    if (words_of(std::getenv("SPLIT_IMAGE")).empty())
        return {WATCHED_TOOL};
#endif
    return tool_command();
}

std::vector<std::string> under_strace(const std::string& fault)
{
    static const std::string strace = [] {
        for (const char* candidate : {"/usr/bin/strace", "/bin/strace"}) {
            if (::access(candidate, X_OK) == 0)
                return std::string(candidate);
        }
        return std::string();
    }();
    if (strace.empty())
        return {};
    return {strace, "-qq", "-o", "/dev/null", "-e", fault, "--"};
}

namespace {

// The machine an ELF file is built for (e_machine, at the same place in
// either class), or 0 for a file that is no ELF.
unsigned elf_machine(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    unsigned char start[EI_NIDENT + 4] = {};
    if (!in.read(reinterpret_cast<char*>(start), sizeof start)
        || std::memcmp(start, ELFMAG, SELFMAG) != 0)
        return 0;
    const bool little = start[EI_DATA] == ELFDATA2LSB;
    return little ? start[EI_NIDENT + 2] | start[EI_NIDENT + 3] << 8
                  : start[EI_NIDENT + 2] << 8 | start[EI_NIDENT + 3];
}

}  // namespace

bool syncs_sent_together()
{
    static const bool together = [] {
        std::vector<std::string> traced = under_strace("trace=io_uring_enter");
        if (traced.empty() || windows_build())
            return false;
        scratch_dir dir;
        const scratch_dir logs;
        traced[3] = (logs / "rings").string();  // in place of /dev/null
        write_file(dir / image_name, make_image(slices_end()));
        run_options options;
        options.prefix = traced;
        (void)run_tool(dir, options);
        const bytes log = read_file(logs / "rings");
        const std::string text(log.begin(), log.end());
        return text.find("io_uring_enter(") != std::string::npos && text.find(") = -1") == std::string::npos;
    }();
    return together;
}

bool syncs_sent_together_under_ring_watch()
{
#ifdef WATCHED_TOOL
    if (words_of(std::getenv("SPLIT_IMAGE")).empty())
        return syncs_sent_together();
#endif
    return false;
}

bool tool_of_another_machine()
{
    // Under an emulator the tool is the last word, built for another
    // machine; under 32-bit Wine the first word is a loader for another
    // one.
    const std::vector<std::string> command = tool_command();
    const unsigned host_machine = elf_machine("/proc/self/exe");
    for (const std::string& word : {command.front(), command.back()}) {
        const unsigned machine = elf_machine(word);
        if (machine != 0 && machine != host_machine)
            return true;
    }
    return false;
}

bool preload_reaches_tool()
{
    // A library of the host's can never load into a program of another
    // machine.
    if (tool_of_another_machine())
        return false;
    const std::vector<std::string> command = tool_command();
    const std::string program = command.front();
    std::ifstream in(program, std::ios::binary);
    Elf64_Ehdr header;
    if (!in.read(reinterpret_cast<char*>(&header), sizeof header)
        || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0
        || header.e_ident[EI_CLASS] != ELFCLASS64)
        return true;  // not a program of ours to judge: a script, say
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment;
        in.seekg(static_cast<std::streamoff>(header.e_phoff + i * header.e_phentsize));
        if (!in.read(reinterpret_cast<char*>(&segment), sizeof segment))
            return true;
        if (segment.p_type == PT_INTERP)
            return true;
    }
    return false;
}

const bytes precious = make_image(1000, 0x77777777);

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

run_result run_logging_syncs(const scratch_dir& dir, const fs::path& log, const std::string& inject)
{
    run_options options;
    options.prefix = under_strace("trace=fsync,fdatasync,io_uring_setup");
    options.prefix[3] = log.string();  // in place of /dev/null
    options.prefix.insert(options.prefix.end() - 1, "-y");
    options.prefix.insert(options.prefix.end() - 1, {"-e", no_ring});
    if (!inject.empty())
        options.prefix.insert(options.prefix.end() - 1, {"-e", "inject=" + inject});
    return run_tool(dir, options);
}

bool fsync_logged(const fs::path& log, const fs::path& file)
{
    const bytes text = read_file(log);
    std::istringstream lines(std::string(text.begin(), text.end()));
    const std::string on_file = "<" + fs::canonical(file).string() + ">)";
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("fsync(", 0) == 0 && line.find(on_file) != std::string::npos
            && line.size() >= 3 && line.compare(line.size() - 3, 3, "= 0") == 0)
            return true;
    }
    return false;
}

std::string text_of(const fs::path& log)
{
    const bytes text = read_file(log);
    return std::string(text.begin(), text.end());
}

std::vector<runner> runners()
{
    if (::geteuid() != 0)
        return {{"as the suite's user", false, ::geteuid(), ::getegid(), stranger}};
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr)
        return {{"as root", false, 0, 0, stranger}};
    return {{"as root", false, 0, 0, nobody->pw_uid},
            {"as nobody", true, nobody->pw_uid, nobody->pw_gid, stranger}};
}

std::string why_not_root(const std::string& purpose)
{
    return ::geteuid() == 0 ? "" : "needs root, " + purpose;
}

std::string why_no_strace()
{
    if (windows_build())
        return "needs strace on the tool's own calls, which Wine's server makes for a Windows program";
    return under_strace("").empty() ? "needs strace" : "";
}

std::string why_no_preload()
{
    return preload_reaches_tool()
               ? ""
               : "needs a library preloaded into the tool, which a static or an emulated program never loads";
}

std::string why_not_windows_build(const std::string& what)
{
    return windows_build() ? "" : "a case of the Windows build's " + what;
}

std::string why_not_linux_build(const std::string& why)
{
    return windows_build() ? "a case of the Linux build: " + why : "";
}

}  // namespace harness
