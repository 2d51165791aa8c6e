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
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "core/slice_table.h"

namespace harness {

namespace fs = std::filesystem;
using bytes = std::vector<unsigned char>;

constexpr std::size_t buffer_size = 500000;
inline const char* const image_name = "player_new.bin";

// The tool's own slice table, in the order of writing. One case holds it
// to the image map its users are told (slices_test.cpp); every other case
// takes names, ranges and counts from it, so a row added is checked by all.
using row = slice_entry;
inline const auto& rows = slice_table;

// The row of the output of that name; fails the case if there is none.
const row& row_named(const std::string& name);
// The size of an image that every slice lies within: the furthest end.
std::size_t slices_end();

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
// Every output but the one named.
std::vector<std::string> all_but(const std::string& name);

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

// A scratch directory that holds an image under the tool's name.
class image_folder : public scratch_dir {
public:
    explicit image_folder(std::size_t size = slices_end(), std::uint32_t seed = 0);
    explicit image_folder(const bytes& image);

    const bytes image;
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
// The command for a run under ring_watch: the tool sets up no ring under
// a seccomp filter, ring_watch's too, so the tool built here is run as
// the copy that takes ring_watch's for none; a program given in
// SPLIT_IMAGE is run as it is.
std::vector<std::string> tool_under_ring_watch();
// A program of the suite's build, as a path every user can reach (a copy,
// when the suite runs as root): for a case run as nobody too.
std::string reachable_program(const char* program);
// Whether that command sends its syncs in groups: a program given in
// SPLIT_IMAGE (a package's) is under ring_watch's filter and sets up none.
bool syncs_sent_together_under_ring_watch();
// Whether these tests are built with the address sanitizer, whose runtime
// reads /proc as a sanitized tool starts.
bool sanitized();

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

// True when the tool is a program for another machine, run under an
// emulator (which may lack the newest system calls: qemu 7 has no
// openat2), or by a loader for another machine (32-bit Wine's).
bool tool_of_another_machine();

// False when the tool is a static program, one for another machine run
// under an emulator, or one started by a loader for another machine (32-bit
// Wine's): a preloaded library never loads.
bool preload_reaches_tool();

// LD_PRELOAD=, naming the failing calls' library where the loader can
// read the name, wherever the build is.
std::string failing_calls_preload();

// Bytes that must come through a case untouched, wherever they are planted.
extern const bytes precious;

// --- Runs beside each other ---------------------------------------------------

// A second for another run to meet this one inside its first write.
inline const char* const held_in_first_write = "inject=write:delay_enter=1000000:when=1";

// Waits until something stands under the path; false after ten seconds.
bool appears(const fs::path& path);
// Waits until a run is about to write the output: the file is there, and
// the lock a run takes on it just before its first write is held (for
// half a second at most, so that a tool that takes no lock is still met
// in its write). False when no file appears in ten seconds.
bool being_written(const fs::path& path);

// --- Syncs ------------------------------------------------------------------

// Runs the tool under strace, failing the calls `inject` names (none if
// empty), and logs its syncs with the file each was on: a line such as
// fsync(3</tmp/x/bank0.C>) = 0. Each is a call of its own only where no
// ring sends them together, so the tool is given none.
run_result run_logging_syncs(const scratch_dir& dir, const fs::path& log, const std::string& inject);
// Whether the log shows an fsync of that file or folder that succeeded.
bool fsync_logged(const fs::path& log, const fs::path& file);
std::string text_of(const fs::path& log);

// --- Who runs the tool --------------------------------------------------------

// A user with no account, neither root nor the one a case runs the tool as.
constexpr uid_t stranger = 4242;

// Who runs the tool in a case, and who is another user to them.
struct runner {
    const char* what;
    bool unprivileged;
    uid_t self;
    gid_t group;
    uid_t other;  // root's other user is 'nobody', and nobody's a stranger
};
// Root and 'nobody' when the suite runs as root, else the suite's user.
std::vector<runner> runners();

// --- Why a case cannot run here ---------------------------------------------

// Each gives the one wording of its kind for what this machine or build
// lacks for a case, or nothing when it has it. A case asks with the
// REQUIRE_ macros below, which skip it with that wording.
//
// "needs root, " and the purpose, which starts with "to".
std::string why_not_root(const std::string& purpose);
// strace reaches only a host process's own calls, which Wine's server
// makes for a Windows program.
std::string why_no_strace();
// A preloaded library loads into no static or emulated program.
std::string why_no_preload();
// "a case of the Windows build's " and what of it the case shows.
std::string why_not_windows_build(const std::string& what);
// "a case of the Linux build: " and why the Windows build has no such case.
std::string why_not_linux_build(const std::string& why);

}  // namespace harness

// Skips the case with the reason given, unless it is empty.
#define SKIP_FOR(reason)                                                   \
    if (const std::string skip_reason = (reason); skip_reason.empty()) { \
    } else                                                                 \
        GTEST_SKIP() << skip_reason

#define REQUIRE_ROOT(purpose) SKIP_FOR(::harness::why_not_root(purpose))
#define REQUIRE_STRACE() SKIP_FOR(::harness::why_no_strace())
#define REQUIRE_PRELOAD() SKIP_FOR(::harness::why_no_preload())
#define REQUIRE_WINDOWS_BUILD(what) SKIP_FOR(::harness::why_not_windows_build(what))
#define REQUIRE_LINUX_BUILD(why) SKIP_FOR(::harness::why_not_linux_build(why))

#endif
