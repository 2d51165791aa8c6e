// The process harness of the end-to-end tests: a scratch directory for
// each case, images made here, and a runner that starts the tool as a
// process in that directory and collects what it printed and how it ended.
//
// SPLIT_IMAGE names the command that starts the tool (words separated by
// spaces; default: the tool built beside these tests), and
// SPLIT_IMAGE_PLATFORM=windows expects a Windows build's line endings and
// error wording. SPLIT_IMAGE_UNPRIVILEGED_ENVIRONMENT holds NAME=VALUE
// words added to the tool's environment when a case runs it as 'nobody'
// (Wine wants a prefix of that user's own).
#ifndef SPLIT_IMAGE_TESTS_HARNESS_H
#define SPLIT_IMAGE_TESTS_HARNESS_H

#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

namespace harness {

namespace fs = std::filesystem;
using bytes = std::vector<unsigned char>;

constexpr std::size_t buffer_size = 500000;
inline const char* const image_name = "player_new.bin";

struct row {
    const char* name;
    std::uint32_t offset;
    std::uint32_t length;
};

// The image layout as the tool's users know it, in the order of writing.
inline constexpr row rows[] = {
    {"bank0.C", 0x1C000, 0x4000}, {"bank1.C", 0x2C000, 0x4000},
    {"bank3.C", 0x3C000, 0x4000}, {"bank4.C", 0x4C000, 0x4000},
    {"bank6.C", 0x5C000, 0x4000}, {"const.C", 0x4000, 0x1800},
    {"vars.C", 0x9BDC, 0x2424},
};

bool windows_build();

// The tool's lines as it prints them: "\r\n" ends a line on Windows.
std::string lines(std::initializer_list<std::string> texts);
// "split_image: " before each text.
std::string error_lines(const std::vector<std::string>& texts);
// "NAME: REASON" for each name, as error_lines takes them.
std::vector<std::string> failures(const std::vector<std::string>& names,
                                  const std::string& reason);
std::string len_line(long long length);

// The system's wording of the reasons the cases meet.
struct reason_texts {
    std::string no_such_file, permission_denied, input_is_directory,
        output_is_directory, io_error, file_too_large, no_space;
};
const reason_texts& reasons();
// What a read-only output that holds other bytes than its slice gets, and
// what one that cannot even be read gets.
std::string kept_unchanged();
std::string unreadable_kept();

// Every 4-byte word holds its own offset (xor a seed), so a shifted, short
// or foreign slice shows at once.
bytes make_image(std::size_t size, std::uint32_t seed = 0);
// What the tool must write for a row: the image's bytes, then the filler.
bytes expected_slice(const bytes& image, const row& r);

bytes read_file(const fs::path& path);
void write_file(const fs::path& path, const bytes& data);
bool read_only(const fs::path& path);
struct stat status_of(const fs::path& path);  // lstat; fails the case if it fails
std::set<std::string> listing(const fs::path& dir);
std::set<std::string> with_outputs(std::set<std::string> names);
std::vector<std::string> all_outputs();

// Each named output holds exactly its slice of the image and is read-only.
void expect_slices(const fs::path& dir, const bytes& image,
                   const std::vector<std::string>& names);

struct run_result;

// A run that read the image whole and wrote every slice, and said only so.
void expect_clean_run(const run_result& result, const fs::path& dir, const bytes& image);

// A directory of its own for each case, removed afterwards whatever the
// case left in it.
class scratch_dir {
public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;

    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

    // Lets the unprivileged user own the directory and all in it, so that
    // only the permission bits decide what it may do.
    void hand_to_unprivileged() const;

private:
    fs::path path_;
};

struct run_options {
    std::vector<std::string> arguments;
    bool unprivileged = false;  // as 'nobody' when the suite runs as root
    rlim_t file_size_limit = RLIM_INFINITY;
    rlim_t stack_limit = RLIM_INFINITY;
    std::vector<std::string> environment;  // NAME=VALUE, added to the tool's
    // Files to use instead of the null device and the captures, opened as
    // a shell's < and >> open them.
    std::string standard_input, standard_output, standard_error;
    bool standard_error_unread = false;    // a pipe whose reader is gone
    bool standard_streams_closed = false;  // 0, 1 and 2 closed at start
    bool standard_input_closed = false;
    bool standard_output_closed = false;
    bool standard_error_closed = false;
    bool no_null_device = false;  // an empty /dev, in a mount namespace of its own (root only)
    bool no_proc = false;         // an empty /proc, the same way
    int umask = -1;               // the tool's umask; -1 keeps the suite's
    // Words put before the command, such as a tracer that runs the tool.
    std::vector<std::string> prefix;
    // Another command to start in the tool's place (a helper program).
    std::vector<std::string> command;
    std::string subfolder;  // where to start, below the scratch directory
};

struct run_result {
    int status = -1;  // the exit status, or -1 when the tool did not exit
    int signal = 0;   // what killed it, if something did
    std::string out, err;
};

// A tool started and not yet waited for.
struct started_tool {
    int pid = -1;
    std::FILE* out = nullptr;
    std::FILE* err = nullptr;
};

// Starts the tool in the directory; a tool that has not ended after 20
// seconds is killed, so that a hang fails its case.
started_tool start_tool(const scratch_dir& dir, const run_options& options = {});
run_result finish(started_tool& started);
// Both: starts the tool and waits for it.
run_result run_tool(const scratch_dir& dir, const run_options& options = {});

// The words that run a command under strace with the fault given
// ("inject=write:signal=SIGKILL:when=1", say), or none when there is no
// strace to be had.
std::vector<std::string> under_strace(const std::string& fault);

// strace's fault that leaves the tool no io_uring, as an old kernel or a
// container's seccomp filter does (with EPERM): its syncs then go one at
// a time.
constexpr const char* no_ring = "inject=io_uring_setup:error=ENOSYS";
constexpr const char* no_ring_permitted = "inject=io_uring_setup:error=EPERM";

// Whether the tool sends its syncs in groups through io_uring here, in a
// folder such as a scratch directory: a build with liburing, on a kernel
// that gives it a ring.
bool syncs_sent_together();

// The words of a text separated by spaces, such as a command in the
// environment.
std::vector<std::string> words_of(const char* text);

// False when the tool is a static program, one for another machine run
// under an emulator, or one started by a loader for another machine (32-bit
// Wine's): a preloaded library never loads.
bool preload_reaches_tool();

}  // namespace harness

#endif
