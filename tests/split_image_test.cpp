// End-to-end tests: each case starts the built tool as a process in a fresh
// temporary directory, on an image made here, and checks what it prints,
// what it leaves on disk and how it exits.
//
// SPLIT_IMAGE names the command that starts the tool (words separated by
// spaces; default: the tool built beside these tests), and
// SPLIT_IMAGE_PLATFORM=windows expects a Windows build's line endings and
// error wording.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using bytes = std::vector<unsigned char>;

constexpr std::size_t buffer_size = 500000;
const char* const image_name = "player_new.bin";

struct row {
    const char* name;
    std::uint32_t offset;
    std::uint32_t length;
};

// The image layout as the tool's users know it, in the order of writing.
const row rows[] = {
    {"bank0.C", 0x1C000, 0x4000}, {"bank1.C", 0x2C000, 0x4000},
    {"bank3.C", 0x3C000, 0x4000}, {"bank4.C", 0x4C000, 0x4000},
    {"bank6.C", 0x5C000, 0x4000}, {"const.C", 0x4000, 0x1800},
    {"vars.C", 0x9BDC, 0x2424},
};

bool windows_build()
{
    const char* platform = std::getenv("SPLIT_IMAGE_PLATFORM");
    return platform && std::string(platform) == "windows";
}

// Both streams are in text mode on Windows, where a line ends in "\r\n".
std::string newline()
{
    return windows_build() ? "\r\n" : "\n";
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

struct reason_texts {
    std::string no_such_file, permission_denied, input_is_directory,
        output_is_directory, io_error, file_too_large;
};

const reason_texts& reasons()
{
    static const reason_texts posix = {
        "No such file or directory", "Permission denied", "Is a directory",
        "Is a directory", "Input/output error", "File too large"};
    // Wine's wording of the system messages; Windows words some of them
    // differently. Wine reports the host's EIO as a device that is not
    // ready, and a file-size limit as a full disk.
    static const reason_texts windows = {
        "File not found", "Access denied", "Access denied",
        "Access denied", "Not ready", "Disk full"};
    return windows_build() ? windows : posix;
}

// Every 4-byte word holds its own offset (xor a seed), so a shifted, short
// or foreign slice shows at once.
bytes make_image(std::size_t size, std::uint32_t seed = 0)
{
    bytes image(size);
    for (std::size_t k = 0; k < size; ++k) {
        std::uint32_t word = static_cast<std::uint32_t>(k & ~std::size_t{3}) ^ seed;
        image[k] = static_cast<unsigned char>(word >> (8 * (k & 3)));
    }
    return image;
}

// What the tool must write for a row: the image's bytes, then the filler.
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
        names.insert(r.name);
    return names;
}

const passwd* unprivileged_user()
{
    static const passwd* user = ::getpwnam("nobody");
    return user;
}

// A directory of its own for each case, removed afterwards whatever the
// case left in it.
class scratch_dir {
public:
    scratch_dir()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/split_image.XXXXXX";
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
        path_ = pattern;
        fs::permissions(path_, fs::perms(0755));
    }
    ~scratch_dir()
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
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;

    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

    // Lets the unprivileged user own the directory and all in it, so that
    // only the permission bits decide what it may do.
    void hand_to_unprivileged() const
    {
        if (::geteuid() != 0)
            return;
        const passwd* user = unprivileged_user();
        ASSERT_NE(user, nullptr) << "no user 'nobody' to run unprivileged cases as";
        ASSERT_EQ(::lchown(path_.c_str(), user->pw_uid, user->pw_gid), 0);
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(path_))
            ASSERT_EQ(::lchown(entry.path().c_str(), user->pw_uid, user->pw_gid), 0) << entry.path();
    }

private:
    fs::path path_;
};

struct run_options {
    std::vector<std::string> arguments;
    bool unprivileged = false;  // the permission cases mean nothing to root
    rlim_t file_size_limit = RLIM_INFINITY;
    std::vector<std::string> environment;  // NAME=VALUE, added to the tool's
};

struct run_result {
    int status = -1;  // the exit status, or -1 when the tool did not exit
    std::string out, err;
};

// The built tool may sit where the unprivileged user cannot reach it (a
// checkout under /root); as root, the cases run a copy in a directory of
// its own that anyone may enter.
class reachable_tool {
public:
    reachable_tool() : path_(SPLIT_IMAGE_BINARY)
    {
        if (::geteuid() != 0)
            return;
        std::string pattern = (fs::temp_directory_path() / "split_image-bin.XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
        dir_ = pattern;
        fs::permissions(dir_, fs::perms(0755));
        fs::copy_file(path_, dir_ / path_.filename());
        path_ = dir_ / path_.filename();
        fs::permissions(path_, fs::perms(0755));
    }
    ~reachable_tool()
    {
        if (!dir_.empty()) {
            std::error_code ignored;
            fs::remove_all(dir_, ignored);
        }
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
    fs::path dir_;
};

std::vector<std::string> tool_command()
{
    const char* setting = std::getenv("SPLIT_IMAGE");
    if (!setting || !*setting) {
        static const reachable_tool tool;
        return {tool.path().string()};
    }
    std::istringstream words(setting);
    std::vector<std::string> command;
    for (std::string word; words >> word;)
        command.push_back(word);
    return command;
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

run_result run_tool(const scratch_dir& dir, const run_options& options = {})
{
    std::vector<std::string> words = tool_command();
    words.insert(words.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    const passwd* user = nullptr;
    if (options.unprivileged && ::geteuid() == 0) {
        user = unprivileged_user();
        if (!user)
            throw std::runtime_error("no user 'nobody' to run unprivileged cases as");
    }

    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    if (!out || !err)
        throw std::runtime_error("tmpfile: " + std::string(std::strerror(errno)));
    std::fflush(nullptr);
    pid_t child = ::fork();
    if (child < 0)
        throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
    if (child == 0) {
        int null = ::open("/dev/null", O_RDONLY);
        if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(::fileno(out), 1) < 0
            || ::dup2(::fileno(err), 2) < 0 || ::chdir(dir.path().c_str()) != 0)
            ::_exit(126);
        if (options.file_size_limit != RLIM_INFINITY) {
            // Ignored, a write past the limit fails with EFBIG instead of
            // killing the tool.
            ::signal(SIGXFSZ, SIG_IGN);
            rlimit limit = {options.file_size_limit, options.file_size_limit};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                ::_exit(126);
        }
        for (const std::string& setting : options.environment)
            ::putenv(const_cast<char*>(setting.c_str()));
        if (user && (::setgroups(0, nullptr) != 0 || ::setgid(user->pw_gid) != 0
                     || ::setuid(user->pw_uid) != 0))
            ::_exit(126);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int wait_status = 0;
    while (::waitpid(child, &wait_status, 0) < 0) {
        if (errno != EINTR)
            throw std::runtime_error("waitpid: " + std::string(std::strerror(errno)));
    }
    run_result result;
    if (WIFEXITED(wait_status))
        result.status = WEXITSTATUS(wait_status);
    result.out = slurp(out);
    result.err = slurp(err);
    return result;
}

std::string len_line(long long length)
{
    return "len = " + std::to_string(length) + " ";
}

// Each named output holds exactly its slice of the image and is read-only.
void expect_slices(const scratch_dir& dir, const bytes& image,
                   const std::vector<std::string>& names)
{
    for (const row& r : rows) {
        if (std::find(names.begin(), names.end(), r.name) == names.end())
            continue;
        SCOPED_TRACE(r.name);
        EXPECT_TRUE(fs::is_regular_file(dir / r.name));
        EXPECT_TRUE(read_only(dir / r.name));
        const bytes got = read_file(dir / r.name);
        ASSERT_EQ(got.size(), r.length);
        EXPECT_TRUE(got == expected_slice(image, r)) << "contents differ";
    }
}

std::vector<std::string> all_outputs()
{
    std::vector<std::string> names;
    for (const row& r : rows)
        names.push_back(r.name);
    return names;
}

// "NAME: REASON" for each name, as error_lines takes them.
std::vector<std::string> failures(const std::vector<std::string>& names,
                                  const std::string& reason)
{
    std::vector<std::string> texts;
    for (const std::string& name : names)
        texts.push_back(name + ": " + reason);
    return texts;
}

std::string kept_unchanged()
{
    return reasons().permission_denied + ", file kept unchanged";
}

// --- Images of the sizes that matter ---------------------------------------

struct size_case {
    std::size_t size;
    std::size_t reported;
    // How many leading bytes of each row come from the image; the rest of
    // the row must be filler.
    std::uint32_t image_bytes[7];
};

void PrintTo(const size_case& c, std::ostream* os)
{
    *os << c.size << " bytes";
}

class image_sizes : public testing::TestWithParam<size_case> {};

TEST_P(image_sizes, every_output_is_exactly_its_slice)
{
    const size_case& c = GetParam();
    scratch_dir dir;
    const bytes image = make_image(c.size);
    write_file(dir / image_name, image);

    const run_result result = run_tool(dir);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, lines({len_line(c.reported)}));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(listing(dir.path()), with_outputs({image_name}));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const row& r = rows[i];
        SCOPED_TRACE(r.name);
        EXPECT_TRUE(read_only(dir / r.name));
        const bytes got = read_file(dir / r.name);
        ASSERT_EQ(got.size(), r.length);
        const std::uint32_t n = c.image_bytes[i];
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + n, image.begin() + r.offset))
            << "the first " << n << " bytes are not the image's";
        EXPECT_TRUE(std::all_of(got.begin() + n, got.end(),
                                [](unsigned char b) { return b == 0xCC; }))
            << "the bytes after the first " << n << " are not all filler";
    }
}

constexpr std::uint32_t bank = 16384, konst = 6144, vars = 9252;

INSTANTIATE_TEST_SUITE_P(
    sizes, image_sizes,
    testing::Values(
        size_case{0, 0, {0, 0, 0, 0, 0, 0, 0}},
        size_case{49152, 49152, {0, 0, 0, 0, 0, konst, vars}},
        size_case{120000, 120000, {5312, 0, 0, 0, 0, konst, vars}},
        size_case{393216, 393216, {bank, bank, bank, bank, bank, konst, vars}},
        size_case{600000, 500000, {bank, bank, bank, bank, bank, konst, vars}}),
    [](const testing::TestParamInfo<size_case>& info) {
        return "of_" + std::to_string(info.param.size) + "_bytes";
    });

TEST(arguments, change_nothing)
{
    const std::vector<std::vector<std::string>> argument_lists = {
        {"--help"}, {"-h", "-v", "--version"}, {"bank0.C"},
        {"other.bin", "out", "0x1000"}, {""}};
    const bytes image = make_image(393216);
    for (const std::vector<std::string>& arguments : argument_lists) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        scratch_dir dir;
        write_file(dir / image_name, image);
        write_file(dir / "other.bin", make_image(600000, 0x5A5A5A5A));

        run_options options;
        options.arguments = arguments;
        const run_result result = run_tool(dir, options);

        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, lines({len_line(393216)}));
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(listing(dir.path()), with_outputs({image_name, "other.bin"}));
        expect_slices(dir, image, all_outputs());
    }
}

// --- Existing outputs -------------------------------------------------------

TEST(existing_outputs, a_second_run_keeps_the_first_runs_files)
{
    scratch_dir dir;
    const bytes first = make_image(393216);
    write_file(dir / image_name, first);
    ASSERT_EQ(run_tool(dir).status, 0);

    write_file(dir / image_name, make_image(393216, 0xA5A5A5A5));
    const run_result result = run_tool(dir);

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, lines({len_line(393216)}));
    EXPECT_EQ(result.err, error_lines(failures(all_outputs(), kept_unchanged())));
    EXPECT_EQ(listing(dir.path()), with_outputs({image_name}));
    expect_slices(dir, first, all_outputs());
}

TEST(existing_outputs, one_made_writable_by_hand_is_replaced)
{
    scratch_dir dir;
    const bytes first = make_image(393216);
    write_file(dir / image_name, first);
    ASSERT_EQ(run_tool(dir).status, 0);
    fs::permissions(dir / "bank3.C", fs::perms(0644));
    write_file(dir / "bank3.C", bytes(100000, 0x11));

    const bytes second = make_image(393216, 0xA5A5A5A5);
    write_file(dir / image_name, second);
    const run_result result = run_tool(dir);

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, lines({len_line(393216)}));
    const std::vector<std::string> others = {"bank0.C", "bank1.C", "bank4.C",
                                             "bank6.C", "const.C", "vars.C"};
    EXPECT_EQ(result.err, error_lines(failures(others, kept_unchanged())));
    expect_slices(dir, second, {"bank3.C"});
    expect_slices(dir, first, others);
}

// --- An image that cannot be read ------------------------------------------

struct input_fault {
    const char* name;
    std::function<void(const scratch_dir&)> make;
    bool unprivileged;
    std::string out;
    std::string reason;
};

TEST(input_faults, write_nothing_and_fail)
{
    const bytes sentinel(1000, 0x42);
    const std::vector<input_fault> faults = {
        {"absent", [](const scratch_dir&) {}, false, "bad file ",
         reasons().no_such_file},
        {"a directory", [](const scratch_dir& dir) { fs::create_directory(dir / image_name); },
         false, "bad file ", reasons().input_is_directory},
        {"unreadable",
         [](const scratch_dir& dir) {
             write_file(dir / image_name, make_image(393216));
             fs::permissions(dir / image_name, fs::perms::none);
         },
         true, "bad file ", reasons().permission_denied},
        // Opens, but reading at offset 0 of a process's memory fails.
        {"failing to read",
         [](const scratch_dir& dir) { fs::create_symlink("/proc/self/mem", dir / image_name); },
         false, len_line(-1), reasons().io_error},
    };
    for (const input_fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        scratch_dir dir;
        fault.make(dir);
        // An output that may be written must not be touched either.
        write_file(dir / "bank0.C", sentinel);
        const std::set<std::string> before = listing(dir.path());
        run_options options;
        options.unprivileged = fault.unprivileged;
        if (fault.unprivileged)
            dir.hand_to_unprivileged();

        const run_result result = run_tool(dir, options);

        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, lines({fault.out}));
        EXPECT_EQ(result.err, error_lines({std::string(image_name) + ": " + fault.reason}));
        EXPECT_EQ(listing(dir.path()), before);
        EXPECT_TRUE(read_file(dir / "bank0.C") == sentinel);
        EXPECT_FALSE(read_only(dir / "bank0.C"));
    }
}

// --- Outputs that cannot be written -----------------------------------------

TEST(output_faults, a_name_taken_by_a_directory_is_told_and_the_rest_written)
{
    scratch_dir dir;
    const bytes image = make_image(393216);
    write_file(dir / image_name, image);
    fs::create_directory(dir / "bank1.C");

    const run_result result = run_tool(dir);

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, lines({len_line(393216)}));
    EXPECT_EQ(result.err, error_lines({"bank1.C: " + reasons().output_is_directory}));
    EXPECT_TRUE(fs::is_directory(dir / "bank1.C"));
    EXPECT_TRUE(fs::is_empty(dir / "bank1.C"));
    expect_slices(dir, image, {"bank0.C", "bank3.C", "bank4.C", "bank6.C", "const.C", "vars.C"});
}

TEST(output_faults, a_directory_that_may_not_be_written_gets_nothing)
{
    scratch_dir dir;
    write_file(dir / image_name, make_image(393216));
    dir.hand_to_unprivileged();
    fs::permissions(dir.path(), fs::perms(0555));
    run_options options;
    options.unprivileged = true;

    const run_result result = run_tool(dir, options);

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, lines({len_line(393216)}));
    EXPECT_EQ(result.err, error_lines(failures(all_outputs(), reasons().permission_denied)));
    EXPECT_EQ(listing(dir.path()), std::set<std::string>{image_name});
}

TEST(output_faults, a_full_disk_leaves_no_truncated_file)
{
    // Room for const.C (6144 bytes) and vars.C (9252), not for a bank (16384).
    scratch_dir dir;
    const bytes image = make_image(393216);
    write_file(dir / image_name, image);
    run_options options;
    options.file_size_limit = 10000;

    const run_result result = run_tool(dir, options);

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, lines({len_line(393216)}));
    EXPECT_EQ(result.err,
              error_lines(failures({"bank0.C", "bank1.C", "bank3.C", "bank4.C", "bank6.C"},
                                   reasons().file_too_large)));
    EXPECT_EQ(listing(dir.path()), (std::set<std::string>{image_name, "const.C", "vars.C"}));
    expect_slices(dir, image, {"const.C", "vars.C"});
}

TEST(output_faults, a_failed_close_leaves_no_file)
{
    if (windows_build())
        GTEST_SKIP() << "the failure is made in the C library's close, which a Windows build does not call";
    scratch_dir dir;
    const bytes image = make_image(393216);
    write_file(dir / image_name, image);
    run_options options;
    options.environment = {std::string("LD_PRELOAD=") + FAILING_CLOSE_LIBRARY,
                           "FAIL_CLOSE_OF=bank4.C",
                           // The preloaded library comes before a sanitizer's runtime.
                           "ASAN_OPTIONS=verify_asan_link_order=0"};

    const run_result result = run_tool(dir, options);

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, lines({len_line(393216)}));
    EXPECT_EQ(result.err, error_lines({"bank4.C: " + reasons().io_error}));
    EXPECT_FALSE(fs::exists(dir / "bank4.C"));
    expect_slices(dir, image, {"bank0.C", "bank1.C", "bank3.C", "bank6.C", "const.C", "vars.C"});
}

}  // namespace
