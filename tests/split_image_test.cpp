// End-to-end tests: each case starts the built tool as a process in a fresh
// temporary directory, on an image made here, and checks what it prints,
// what it leaves on disk and how it exits.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"

namespace {

using namespace harness;

// --- Images of the sizes that matter ---------------------------------------

struct size_case {
    std::size_t size;
    // The length the tool is expected to print. It equals size until the image outgrows what the
    // tool takes in: a 600000-byte image is reported as 500000.
    std::size_t reported;
    // How many leading bytes of each row come from the image; the rest of
    // the row must be filler.
    std::uint32_t image_bytes[7];
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it must stay
// in the namespace of size_case. Without it a failing case would be shown as a dump of raw bytes.
void PrintTo(const size_case& c, std::ostream* os)
{
    *os << c.size << " bytes";
}

// Empty on purpose: TestWithParam supplies GetParam(), and INSTANTIATE_TEST_SUITE_P below supplies
// the cases. The suite name there must match this class.
class image_sizes : public testing::TestWithParam<size_case> {};

// Runs the tool once on an image of the case's size, then splits each output at n: the bytes
// before n must equal the image from the row's offset, the bytes from n on must be 0xCC. Together
// the two checks cover the output to its last byte.
TEST_P(image_sizes, every_output_is_exactly_its_slice)
{
    const size_case& c = GetParam();
    scratch_dir dir;
    const bytes image = make_image(c.size);
    write_file(dir / image_name, image);

    const run_result result = run_tool(dir);

    // Success is expected for an image of any length, even an empty one: a short image is filled
    // up, not refused.
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, lines({len_line(c.reported)}));
    EXPECT_EQ(result.err, "");
    // The whole listing is compared, so a leftover temporary file fails the case just as a missing
    // output does.
    EXPECT_EQ(listing(dir.path()), with_outputs({image_name}));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const row& r = rows[i];
        SCOPED_TRACE(r.name);
        EXPECT_TRUE(read_only(dir / r.name));
        const bytes got = read_file(dir / r.name);
        // This has to be an ASSERT: the iterator arithmetic below reaches n bytes into got, which
        // is valid only once the length is known to be the row's.
        ASSERT_EQ(got.size(), r.length);
        // Pairs image_bytes[i] with rows[i] by position, so the seven columns of the size table
        // must keep the order of rows. Reordering one without the other would check the wrong
        // slice.
        const std::uint32_t n = c.image_bytes[i];
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + n, image.begin() + r.offset))
            << "the first " << n << " bytes are not the image's";
        EXPECT_TRUE(std::all_of(got.begin() + n, got.end(),
                                [](unsigned char b) { return b == 0xCC; }))
            << "the bytes after the first " << n << " are not all filler";
    }
}

// The full lengths of the three kinds of slice, used in the table where the image covers a slice
// completely. The middle one cannot be called const, which is a keyword.
constexpr std::uint32_t bank = 16384, konst = 6144, vars = 9252;

// The cases go from no image through partial cover to more than the tool takes. In the 120000 case
// the first row gets 5312 bytes, so its slice starts at 120000 - 5312 = 114688 and the image ends
// inside it; the other banks lie wholly past the end and are pure filler, while const and vars are
// complete.
INSTANTIATE_TEST_SUITE_P(
    sizes, image_sizes,
    testing::Values(
        size_case{0, 0, {0, 0, 0, 0, 0, 0, 0}},
        size_case{49152, 49152, {0, 0, 0, 0, 0, konst, vars}},
        size_case{120000, 120000, {5312, 0, 0, 0, 0, konst, vars}},
        size_case{393216, 393216, {bank, bank, bank, bank, bank, konst, vars}},
        size_case{600000, 500000, {bank, bank, bank, bank, bank, konst, vars}}),
    [](const testing::TestParamInfo<size_case>& info) {
        // Gives names such as of_120000_bytes. GoogleTest wants parameter names to be unique and
        // made of letters, digits and underscores, so two cases of the same size would clash.
        return "of_" + std::to_string(info.param.size) + "_bytes";
    });

// Each argument list gets a fresh directory and must give the same result as a run without
// arguments. The lists include usual option names, the name of an output, the name of a file that
// exists and an empty string.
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
        // A real file under a name that one of the lists passes. Its size and seed differ from the
        // image's, so a tool that took the argument as its input would print another length and
        // write other slices.
        write_file(dir / "other.bin", make_image(600000, 0x5A5A5A5A));

        run_options options;
        options.arguments = arguments;
        const run_result result = run_tool(dir, options);

        expect_clean_run(result, dir.path(), image);
        EXPECT_EQ(listing(dir.path()), with_outputs({image_name, "other.bin"}));
    }
}

// The test plays the writing end of a FIFO from a forked child while the tool reads in the
// parent's run. At 4096 bytes a write, the image takes at least 96 writes, so a tool that took the
// first short read for the end of the file would fail.
TEST(image, from_a_pipe_is_read_whole)
{
    // A pipe hands the image over a piece at a time.
    scratch_dir dir;
    const bytes image = make_image(393216);
    // The FIFO has to exist before the fork, as both the child and the tool open it by name.
    ASSERT_EQ(::mkfifo((dir / image_name).c_str(), 0644), 0);
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    // The child leaves through _exit, so that it never returns into the test runner or runs the
    // exit handlers copied from the parent.
    if (writer == 0) {
        ::alarm(20);
        // This open blocks until the tool opens the FIFO for reading. Should it never do so, the
        // alarm set above kills the child and the parent's waitpid still returns.
        const int fifo = ::open((dir / image_name).c_str(), O_WRONLY);
        // A write to a pipe may take less than it was offered, so done advances by what write
        // returned. A failed open skips the loop and ends in exit status 1.
        for (std::size_t done = 0; fifo >= 0 && done < image.size();) {
            const ssize_t put = ::write(fifo, image.data() + done,
                                        std::min<std::size_t>(4096, image.size() - done));
            if (put <= 0)
                ::_exit(1);
            done += static_cast<std::size_t>(put);
        }
        ::_exit(fifo >= 0 ? 0 : 1);
    }

    const run_result result = run_tool(dir);
    int writer_status = 0;
    ::waitpid(writer, &writer_status, 0);

    expect_clean_run(result, dir.path(), image);
}

TEST(image, past_4_gib_is_read_like_any_other)
{
    // Beyond 2 GiB a 32-bit program must use the large-file interfaces even
    // to open the image. All past the first bytes is a hole: no disk used.
    scratch_dir dir;
    bytes image = make_image(393216);
    write_file(dir / image_name, image);
    // Five times 2^30 is 5368709120 bytes, more than an unsigned 32-bit size can hold
    // (4294967295), so a length cut to 32 bits would come out as 1 GiB.
    fs::resize_file(dir / image_name, std::uintmax_t{5} << 30);
    // Turns the image into what the tool should have read: the 393216 bytes written above, then
    // zeros up to buffer_size, because a hole reads as zeros.
    image.resize(buffer_size, 0);

    const run_result result = run_tool(dir);

    expect_clean_run(result, dir.path(), image);
}

// --- Reruns and existing outputs --------------------------------------------

TEST(existing_outputs, a_rerun_on_the_same_image_changes_nothing)
{
    // Both users are tried because permission bits do not hold root back: a rerun that leaves
    // read-only files alone as root does so by its own choice, not because the system refused it.
    for (const bool unprivileged : {false, true}) {
        SCOPED_TRACE(unprivileged ? "as nobody" : "as the suite's user");
        scratch_dir dir;
        const bytes image = make_image(393216);
        write_file(dir / image_name, image);
        dir.hand_to_unprivileged();
        run_options options;
        options.unprivileged = unprivileged;
        // The first run makes the outputs that the second is measured against, so its failure ends
        // the test here.
        ASSERT_EQ(run_tool(dir, options).status, 0);
        std::vector<struct stat> before;
        for (const row& r : rows)
            before.push_back(status_of(dir / r.name));

        const run_result result = run_tool(dir, options);

        expect_clean_run(result, dir.path(), image);
        EXPECT_EQ(listing(dir.path()), with_outputs({image_name}));
        for (std::size_t i = 0; i < std::size(rows); ++i) {
            SCOPED_TRACE(rows[i].name);
            const struct stat after = status_of(dir / rows[i].name);
            // Inode and modification time together show that nothing happened to the file:
            // replacing it would give the name a new inode, and writing it in place would move the
            // time.
            EXPECT_EQ(after.st_ino, before[i].st_ino);
            EXPECT_EQ(after.st_mtim.tv_sec, before[i].st_mtim.tv_sec);
            EXPECT_EQ(after.st_mtim.tv_nsec, before[i].st_mtim.tv_nsec);
        }
    }
}

TEST(existing_outputs, stamped_after_2038_they_still_count_as_written)
{
    // A 32-bit program must use the 64-bit time interfaces to look at a
    // file stamped after January 2038 at all.
    scratch_dir dir;
    const bytes image = make_image(393216);
    write_file(dir / image_name, image);
    ASSERT_EQ(run_tool(dir).status, 0);
    // The first second of 2100 in UTC. A signed 32-bit time ends at 2147483647, in January 2038,
    // so this stamp does not fit in one.
    const std::int64_t year_2100 = 4102444800;
    const timespec stamp[2] = {{year_2100, 0}, {year_2100, 0}};
    // The list holds the image as well as the outputs, so the tool meets the late stamp both on
    // its input and on the files it looks at.
    for (const std::string& name : with_outputs({image_name}))
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), stamp, 0), 0) << name;

    const run_result result = run_tool(dir);

    expect_clean_run(result, dir.path(), image);
    for (const row& r : rows)
        EXPECT_EQ(status_of(dir / r.name).st_mtim.tv_sec, year_2100) << r.name;
}

// The first run leaves its outputs read-only, and that mark is what protects them: the second run
// finds other contents under each name, leaves them, says so for each and exits with 1. The slices
// are therefore checked against the first image.
TEST(existing_outputs, a_rerun_on_another_image_keeps_the_first_runs_files)
{
    scratch_dir dir;
    const bytes first = make_image(393216);
    write_file(dir / image_name, first);
    ASSERT_EQ(run_tool(dir).status, 0);

    // Same size, other seed: the length line stays the same while the slices differ.
    write_file(dir / image_name, make_image(393216, 0xA5A5A5A5));
    const run_result result = run_tool(dir);

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, lines({len_line(393216)}));
    EXPECT_EQ(result.err, error_lines(failures(all_outputs(), kept_unchanged())));
    EXPECT_EQ(listing(dir.path()), with_outputs({image_name}));
    expect_slices(dir.path(), first, all_outputs());
}

// Alters some outputs of a finished run, marks them read-only again and reruns. The tool must name
// exactly the altered ones and change none of them.
TEST(existing_outputs, a_kept_file_that_differs_from_its_slice_is_told)
{
    scratch_dir dir;
    const bytes image = make_image(393216);
    write_file(dir / image_name, image);
    ASSERT_EQ(run_tool(dir).status, 0);

    struct change {
        const char* name;
        std::function<void(bytes&)> apply;
    };
    // Three ways to differ from a slice: the same length with one bit flipped in the middle, a
    // byte too long, and a byte too short. A comparison of lengths alone would miss the first, and
    // one that stops at the end of the slice would miss the second.
    std::vector<change> changes = {
        {"bank3.C", [](bytes& b) { b[b.size() / 2] ^= 1; }},
        {"const.C", [](bytes& b) { b.push_back(0xCC); }},  // the slice, and a byte more
        {"vars.C", [](bytes& b) { b.pop_back(); }},        // a byte short of it
    };
    // A kept file that cannot be read is not known to be the slice.
    if (!windows_build())
        changes.push_back({"bank6.C", [](bytes&) {}});
    std::vector<std::string> changed;
    for (const change& c : changes) {
        SCOPED_TRACE(c.name);
        bytes contents = read_file(dir / c.name);
        c.apply(contents);
        // The outputs are read-only, so the mode is opened for the edit and put back to 0444
        // afterwards. Left writable, the file would be replaced by the next run instead of kept.
        fs::permissions(dir / c.name, fs::perms(0644));
        write_file(dir / c.name, contents);
        fs::permissions(dir / c.name, fs::perms(0444));
        changed.emplace_back(c.name);
    }
    if (!windows_build())
        fs::permissions(dir / "bank6.C", fs::perms::none);
    // The contents just before the rerun, index for index with changed, to show afterwards that no
    // kept file was touched.
    std::vector<bytes> kept;
    for (const std::string& name : changed)
        kept.push_back(read_file(dir / name));
    dir.hand_to_unprivileged();
    run_options options;
    // The tool must not run as root here, since root could read bank6.C in spite of its mode and
    // would then find the slice in it.
    options.unprivileged = true;

    const run_result result = run_tool(dir, options);

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, lines({len_line(393216)}));
    std::vector<std::string> told;
    // Walks rows rather than changes because standard error is compared as a whole and the tool
    // reports in the order of rows. bank3.C comes first, then bank6.C with the text for an
    // unreadable file, then const.C and vars.C.
    for (const row& r : rows) {
        if (std::find(changed.begin(), changed.end(), r.name) != changed.end())
            told.push_back(std::string(r.name) + ": "
                           + (r.name == std::string("bank6.C") ? unreadable_kept() : kept_unchanged()));
    }
    EXPECT_EQ(result.err, error_lines(told));
    for (std::size_t i = 0; i < changed.size(); ++i)
        EXPECT_TRUE(read_file(dir / changed[i]) == kept[i]) << changed[i];
    expect_slices(dir.path(), image, {"bank0.C", "bank1.C", "bank4.C"});
}

TEST(existing_outputs, a_kept_file_whose_read_fails_is_told_so_and_kept)
{
    scratch_dir dir;
    const bytes image = make_image(393216);
    write_file(dir / image_name, image);
    ASSERT_EQ(run_tool(dir).status, 0);
    // Only the reads of bank0.C fail, whatever else the start reads; in
    // any of Wine's threads, which read at an offset.
    std::vector<std::string> failing = under_strace("inject=read,pread64:error=EIO:when=1");
    if (failing.empty())
        GTEST_SKIP() << "needs strace";
    // The extra options go in ahead of the last element of the prefix. With -P, strace acts only
    // on calls that touch this path, so the first read of bank0.C is the one that fails; -f
    // carries this over to child processes and threads.
    failing.insert(failing.end() - 1, {"-f", "-P", (dir / "bank0.C").string()});
    run_options options;
    options.prefix = failing;

    const run_result result = run_tool(dir, options);

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, lines({len_line(393216)}));
    // bank0.C does hold its slice, as the check below shows, but the tool could not confirm it. An
    // output that was not confirmed counts as a failure, hence the exit status of 1.
    EXPECT_EQ(result.err, error_lines({"bank0.C: " + reasons().io_error + ", file kept unchanged"}));
    EXPECT_EQ(listing(dir.path()), with_outputs({image_name}));
    expect_slices(dir.path(), image, all_outputs());
}

// The counterpart of the read-only cases: a file with its write permission back is no longer
// protected. Only bank3.C takes on the second image's slice, the six others stay from the first,
// and the run fails because of those six.
TEST(existing_outputs, one_made_writable_by_hand_is_replaced)
{
    scratch_dir dir;
    const bytes first = make_image(393216);
    write_file(dir / image_name, first);
    ASSERT_EQ(run_tool(dir).status, 0);
    fs::permissions(dir / "bank3.C", fs::perms(0644));
    // Longer than a bank's 16384 bytes, so that an output written over the old file without
    // cutting it would show by its length.
    write_file(dir / "bank3.C", bytes(100000, 0x11));

    const bytes second = make_image(393216, 0xA5A5A5A5);
    write_file(dir / image_name, second);
    const run_result result = run_tool(dir);

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, lines({len_line(393216)}));
    const std::vector<std::string> others = {"bank0.C", "bank1.C", "bank4.C",
                                             "bank6.C", "const.C", "vars.C"};
    EXPECT_EQ(result.err, error_lines(failures(others, kept_unchanged())));
    expect_slices(dir.path(), second, {"bank3.C"});
    expect_slices(dir.path(), first, others);
}

// --- Things in the way of an output -----------------------------------------

struct in_the_way {
    // Names the case in failure traces and in the note printed when it is not run.
    const char* what;
    const char* name;  // the output whose name is taken
    // Plants the thing in the image's directory; `outside` is a directory
    // of its own for anything a link points to.
    std::function<void(const fs::path& dir, const fs::path& outside)> plant;
    std::string reason;  // empty: the output is written as usual
    // Checks what must still hold of what was there.
    std::function<void(const fs::path& dir, const fs::path& outside)> still;
    // Comes last with a default, so that the other entries of the table can leave it out. Set for
    // the device node, which an ordinary user may not create.
    bool needs_root = false;
};

// What the planted files hold. Its length of 1000 matches no slice, so an output written over it
// cannot pass for it.
const bytes precious = make_image(1000, 0x77777777);

// Uses symlink_status so that a link put in the file's place fails the check instead of being
// followed. The mode is compared too, because a chmod through a link would do harm without
// changing a byte.
void expect_precious(const fs::path& path, fs::perms mode)
{
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << path;
    EXPECT_TRUE(read_file(path) == precious) << path;
    EXPECT_EQ(fs::status(path).permissions(), mode) << path;
}

void expect_link(const fs::path& path, const fs::path& target)
{
    // An ASSERT, because read_symlink throws when the path is not a link.
    ASSERT_TRUE(fs::is_symlink(path)) << path;
    EXPECT_EQ(fs::read_symlink(path), target);
}

// Each case plants one obstacle under an output's name and runs the tool once. With a reason, that
// output is refused with one error line and the six others are written; with an empty reason, the
// obstacle is replaced and the run succeeds. In both cases whatever a link leads to must stay as
// it was.
TEST(names_in_the_way, are_never_written_through)
{
    const std::string symbolic_link = "Is a symbolic link";
    const std::string not_regular = "Not a regular file";
    const std::vector<in_the_way> cases = {
        {"a link to a file elsewhere, planted by another user", "bank0.C",
         [](const fs::path& dir, const fs::path& outside) {
             write_file(outside / "secret", precious);
             // Differs from the modes the tool gives its outputs, so a mode set through the link
             // would be noticed.
             fs::permissions(outside / "secret", fs::perms(0640));
             fs::create_symlink(outside / "secret", dir / "bank0.C");
         },
         symbolic_link,
         [](const fs::path& dir, const fs::path& outside) {
             expect_link(dir / "bank0.C", outside / "secret");
             expect_precious(outside / "secret", fs::perms(0640));
         }},
        {"a link to the image", "vars.C",
         [](const fs::path& dir, const fs::path&) {
             // A relative link, resolved within the directory itself. Writing through it would
             // destroy the very image being split.
             fs::create_symlink(image_name, dir / "vars.C");
         },
         symbolic_link,
         [](const fs::path& dir, const fs::path&) {
             expect_link(dir / "vars.C", image_name);
             // The image is made anew for the comparison; make_image with the same arguments has
             // to give the same bytes.
             EXPECT_TRUE(read_file(dir / image_name) == make_image(393216));
         }},
        {"a dangling link", "const.C",
         [](const fs::path& dir, const fs::path& outside) {
             fs::create_symlink(outside / "missing", dir / "const.C");
         },
         symbolic_link,
         [](const fs::path& dir, const fs::path& outside) {
             expect_link(dir / "const.C", outside / "missing");
             // Opening a dangling link with O_CREAT would create its target, so the target must
             // still be missing after the run.
             EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "missing")));
         }},
        {"a hard link of a writable file", "bank1.C",
         [](const fs::path& dir, const fs::path& outside) {
             write_file(outside / "other", precious);
             fs::permissions(outside / "other", fs::perms(0644));
             // Both names share one inode, so writing bank1.C in place would change outside/other
             // as well. The file under this name must be a new one, which leaves the other name
             // with its old contents and mode.
             fs::create_hard_link(outside / "other", dir / "bank1.C");
         },
         "",
         [](const fs::path&, const fs::path& outside) {
             expect_precious(outside / "other", fs::perms(0644));
         }},
        {"an old output of mode 0200", "bank3.C",
         [](const fs::path& dir, const fs::path&) {
             write_file(dir / "bank3.C", precious);
             // The owner may write this file but not read it. It counts as writable and is
             // replaced, although its contents cannot be looked at without privilege.
             fs::permissions(dir / "bank3.C", fs::perms(0200));
         },
         "", nullptr},
        {"an old output of mode 06755", "bank4.C",
         [](const fs::path& dir, const fs::path&) {
             write_file(dir / "bank4.C", precious);
             // Sets the set-user-ID and set-group-ID bits. The new output must not inherit them;
             // the comparison with the mode of bank0.C at the end of the loop checks that.
             ASSERT_EQ(::chmod((dir / "bank4.C").c_str(), 06755), 0);
         },
         "", nullptr},
        {"a directory", "bank1.C",
         [](const fs::path& dir, const fs::path&) { fs::create_directory(dir / "bank1.C"); },
         reasons().output_is_directory,
         [](const fs::path& dir, const fs::path&) {
             EXPECT_TRUE(fs::is_directory(dir / "bank1.C"));
             EXPECT_TRUE(fs::is_empty(dir / "bank1.C"));
         }},
        {"a FIFO", "bank6.C",
         [](const fs::path& dir, const fs::path&) {
             // Opening a FIFO for writing can block until a reader comes, and none comes here, so
             // the tool has to recognise it without waiting on it.
             ASSERT_EQ(::mkfifo((dir / "bank6.C").c_str(), 0644), 0);
             fs::permissions(dir / "bank6.C", fs::perms(0644));  // whatever the umask
         },
         not_regular,
         [](const fs::path& dir, const fs::path&) {
             EXPECT_TRUE(fs::is_fifo(dir / "bank6.C"));
             EXPECT_EQ(fs::status(dir / "bank6.C").permissions(), fs::perms(0644));
         }},
        {"a device node", "const.C",
         [](const fs::path& dir, const fs::path&) {
             // Character device 1, 3 is the null device on Linux: a tool that simply opened and
             // wrote it would see every write succeed and leave no slice behind.
             ASSERT_EQ(::mknod((dir / "const.C").c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
             // mknod's mode is cut by the umask, so the exact mode that is checked later is set
             // separately.
             ASSERT_EQ(::chmod((dir / "const.C").c_str(), 0666), 0);
         },
         not_regular,
         [](const fs::path& dir, const fs::path&) {
             const struct stat st = status_of(dir / "const.C");
             EXPECT_TRUE(S_ISCHR(st.st_mode));
             EXPECT_EQ(st.st_mode & 07777, 0666u);
         },
         true},
    };
    const bytes image = make_image(393216);
    for (const in_the_way& c : cases) {
        SCOPED_TRACE(c.what);
        // One case is passed over with a note; GTEST_SKIP would return from the test and drop the
        // cases after it.
        if (c.needs_root && ::geteuid() != 0) {
            std::cout << "[ NOTE     ] not run, needs root: " << c.what << "\n";
            continue;
        }
        scratch_dir dir;
        scratch_dir outside;
        write_file(dir / image_name, image);
        c.plant(dir.path(), outside.path());
        // Planted by the other user, in folders of its own; the tool runs
        // as the suite's user (root in CI).
        dir.hand_to_unprivileged();
        outside.hand_to_unprivileged();

        const run_result result = run_tool(dir);

        // The outputs that must hold their slice: every row when the obstacle is replaced, and
        // every row but the blocked one otherwise. For the FIFO under bank6.C that is six names,
        // exit status 1 and one error line.
        std::vector<std::string> written;
        for (const row& r : rows) {
            if (c.reason.empty() || c.name != std::string(r.name))
                written.emplace_back(r.name);
        }
        EXPECT_EQ(result.status, c.reason.empty() ? 0 : 1);
        EXPECT_EQ(result.out, lines({len_line(393216)}));
        EXPECT_EQ(result.err,
                  c.reason.empty() ? "" : error_lines({std::string(c.name) + ": " + c.reason}));
        expect_slices(dir.path(), image, written);
        if (c.reason.empty()) {
            // A new file's mode, never the old one's.
            EXPECT_EQ(status_of(dir / c.name).st_mode, status_of(dir / "bank0.C").st_mode)
                << c.name;
        }
        // The two old-output cases have no such check, and calling an empty std::function would
        // throw.
        if (c.still)
            c.still(dir.path(), outside.path());
    }
}

// --- Runs that die or cannot finish -----------------------------------------

// The tool's environment with the failing calls preloaded, set to fail as
// the setting says.
std::vector<std::string> preloading(const std::string& setting)
{
    // Each element is one NAME=value entry of the environment. The setting is passed on as it
    // stands, for example KILL_AT_WRITE_OF=bank0.C.
    return {std::string("LD_PRELOAD=") + FAILING_CALLS_LIBRARY, setting,
            // The preloaded library comes before a sanitizer's runtime.
            "ASAN_OPTIONS=verify_asan_link_order=0"};
}

// SIGKILL leaves the tool no chance to clean up, so the test looks at what stays behind. An empty
// file that is still writable is one the next run may replace; had it been marked read-only before
// its contents were complete, every later run would keep it and fail.
TEST(interrupted_runs, a_run_killed_at_its_first_write_blocks_no_later_run)
{
    if (!preload_reaches_tool())
        GTEST_SKIP() << "the kill comes from a preloaded library, which a static or an emulated program never loads";
    scratch_dir dir;
    const bytes image = make_image(393216);
    write_file(dir / image_name, image);
    run_options killing;
    killing.environment = preloading("KILL_AT_WRITE_OF=bank0.C");

    const run_result killed = run_tool(dir, killing);

    EXPECT_EQ(killed.signal, SIGKILL);
    EXPECT_EQ(killed.err, "");
    ASSERT_TRUE(fs::is_regular_file(dir / "bank0.C"));
    // Empty, because the kill comes at the first write, after the file was created and before any
    // byte went in.
    EXPECT_EQ(fs::file_size(dir / "bank0.C"), 0u);
    EXPECT_FALSE(read_only(dir / "bank0.C")) << "a file cut short carries the read-only mark";

    const run_result result = run_tool(dir);

    expect_clean_run(result, dir.path(), image);
    EXPECT_EQ(listing(dir.path()), with_outputs({image_name}));
}

TEST(interrupted_runs, a_full_disk_leaves_no_truncated_file)
{
    // Room for const.C (6144 bytes) and vars.C (9252), not for a bank (16384).
    // The size limit's signal is left at its default, and the lines go to
    // a reader that is still there or to one that has gone: neither may
    // kill the tool before it has cleaned up.
    for (const bool reader_gone : {false, true}) {
        SCOPED_TRACE(reader_gone ? "standard error's reader gone" : "standard error read");
        scratch_dir dir;
        const bytes image = make_image(393216);
        write_file(dir / image_name, image);
        run_options options;
        // const.C at 6144 bytes and vars.C at 9252 stay below 10000, while the five banks need
        // 16384 each and fail partway.
        options.file_size_limit = 10000;
        options.standard_error_unread = reader_gone;

        const run_result result = run_tool(dir, options);

        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, lines({len_line(393216)}));
        // With the reader gone the messages cannot be collected, but the exit status, standard
        // output and the folder are still held to the same result.
        if (!reader_gone) {
            EXPECT_EQ(result.err,
                      error_lines(failures({"bank0.C", "bank1.C", "bank3.C", "bank4.C", "bank6.C"},
                                           reasons().file_too_large)));
        }
        // None of the five banks may be listed: a file that could not be completed has to be
        // removed, not left at the length it reached.
        EXPECT_EQ(listing(dir.path()), (std::set<std::string>{image_name, "const.C", "vars.C"}));
        expect_slices(dir.path(), image, {"const.C", "vars.C"});
    }
}

// A close can be where a write error first comes to light, so a file whose close fails cannot be
// counted as written. The tool has to remove it and still deliver the six others.
TEST(interrupted_runs, a_failed_close_leaves_no_file)
{
    if (windows_build())
        GTEST_SKIP() << "the failure is made in the C library's close, whose result Wine does not pass on";
    if (!preload_reaches_tool())
        GTEST_SKIP() << "the failure comes from a preloaded library, which a static or an emulated program never loads";
    scratch_dir dir;
    const bytes image = make_image(393216);
    write_file(dir / image_name, image);
    run_options options;
    options.environment = preloading("FAIL_CLOSE_OF=bank4.C");

    const run_result result = run_tool(dir, options);

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, lines({len_line(393216)}));
    EXPECT_EQ(result.err, error_lines({"bank4.C: " + reasons().io_error}));
    EXPECT_FALSE(fs::exists(dir / "bank4.C"));
    expect_slices(dir.path(), image, {"bank0.C", "bank1.C", "bank3.C", "bank6.C", "const.C", "vars.C"});
}

// --- An image that cannot be read ------------------------------------------

struct input_fault {
    const char* name;
    std::function<void(const scratch_dir&)> make;
    // Set for the unreadable image: root could read a file without any permission bits, and the
    // fault would not occur.
    bool unprivileged;
    // What standard output must show. An image that cannot be opened gives "bad file ", while one
    // that opens and then fails to read gives the length line for -1.
    std::string out;
    std::string reason;
};

// For each fault the tool must exit with 1, name the image and the reason, and leave the folder as
// it found it.
TEST(input_faults, write_nothing_and_fail)
{
    // Placed in a writable bank0.C, which a normal run would replace. If it survives, the tool
    // gave up before it touched the outputs.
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
        // Opens, but reading at offset 0 of a process's memory fails. The
        // Windows build follows no link under the image's name.
        {"failing to read",
         [](const scratch_dir& dir) { fs::create_symlink("/proc/self/mem", dir / image_name); },
         false, windows_build() ? "bad file " : len_line(-1),
         windows_build() ? "Is a symbolic link" : reasons().io_error},
    };
    for (const input_fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        scratch_dir dir;
        fault.make(dir);
        // An output that may be written must not be touched either.
        write_file(dir / "bank0.C", sentinel);
        // Taken after the fault and the sentinel are in place, so the comparison shows what the
        // run itself added or removed.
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

TEST(output_faults, a_directory_that_may_not_be_written_gets_nothing)
{
    scratch_dir dir;
    write_file(dir / image_name, make_image(393216));
    dir.hand_to_unprivileged();
    // Without write permission on the directory no name can be created in it. The run is
    // unprivileged because root would not be held back by the mode.
    fs::permissions(dir.path(), fs::perms(0555));
    run_options options;
    options.unprivileged = true;

    const run_result result = run_tool(dir, options);

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, lines({len_line(393216)}));
    // One line for each output: the first refusal does not end the run, and the remaining outputs
    // are still tried and reported.
    EXPECT_EQ(result.err, error_lines(failures(all_outputs(), reasons().permission_denied)));
    EXPECT_EQ(listing(dir.path()), std::set<std::string>{image_name});
}

// --- The standard streams and the process's limits --------------------------

TEST(standard_streams, a_standard_output_that_fails_is_told_after_the_slices)
{
    scratch_dir dir;
    const bytes image = make_image(393216);
    write_file(dir / image_name, image);
    run_options options;
    // Every write to this device fails for lack of space, so the length line is lost while the
    // disk itself works normally.
    options.standard_output = "/dev/full";

    const run_result result = run_tool(dir, options);

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, error_lines({"standard output: " + reasons().no_space}));
    EXPECT_EQ(listing(dir.path()), with_outputs({image_name}));
    // The lost line costs the run its exit status but not its work: all seven slices must be
    // complete.
    expect_slices(dir.path(), image, all_outputs());
}

TEST(standard_streams, closed_at_start_they_receive_nothing)
{
    if (windows_build())
        GTEST_SKIP() << "under Wine a second and a third closed descriptor are taken by Wine's own connection to its server";
    // With descriptors 0 to 2 closed, the next open gets the lowest free number, so the image or
    // an output could end up as standard output or error and receive the tool's messages. The
    // second round adds an output that fails, which gives the tool an error to report as well.
    for (const bool failing_output : {false, true}) {
        SCOPED_TRACE(failing_output ? "with an output that fails" : "with every output written");
        scratch_dir dir;
        const bytes image = make_image(393216);
        write_file(dir / image_name, image);
        if (failing_output)
            fs::create_directory(dir / "bank1.C");
        run_options options;
        options.standard_streams_closed = true;

        const run_result result = run_tool(dir, options);

        EXPECT_EQ(result.status, failing_output ? 1 : 0);
        // Catches a message that went into the image because its descriptor had taken a standard
        // stream's number.
        EXPECT_TRUE(read_file(dir / image_name) == image);
        std::vector<std::string> written = all_outputs();
        if (failing_output) {
            written.erase(std::find(written.begin(), written.end(), "bank1.C"));
            EXPECT_TRUE(fs::is_empty(dir / "bank1.C"));
        }
        // The same listing holds in both rounds: in the second, the name bank1.C belongs to the
        // directory planted above.
        EXPECT_EQ(listing(dir.path()), with_outputs({image_name}));
        expect_slices(dir.path(), image, written);
    }
}

TEST(limits, a_small_stack_is_enough)
{
    if (windows_build())
        GTEST_SKIP() << "a Windows program's stack is set by its own header, not the host's limit";
    scratch_dir dir;
    const bytes image = make_image(393216);
    write_file(dir / image_name, image);
    run_options options;
    // 262144 bytes, less than the 393216 of the image, so a tool that kept the image on its stack
    // would crash.
    options.stack_limit = 256 * 1024;

    const run_result result = run_tool(dir, options);

    expect_clean_run(result, dir.path(), image);
}

}  // namespace

// --- Runs beside each other, odd umasks and hostile folders ------------------

namespace {

// A second for another run to meet this one inside its first write.
const char* const held_in_first_write = "inject=write:delay_enter=1000000:when=1";

// Waits until something stands under the path; false after ten seconds.
bool appears(const fs::path& path)
{
    // Up to 10000 looks with a pause of 1 ms. lstat is used so that a link counts as something
    // standing there, even one that leads nowhere.
    for (int i = 0; i < 10000; ++i) {
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0)
            return true;
        ::usleep(1000);
    }
    return false;
}

// Waits until a run is about to write the output: the file is there, and
// the lock a run takes on it just before its first write is held (for
// half a second at most, so that a tool that takes no lock is still met
// in its write). False when no file appears in ten seconds.
bool being_written(const fs::path& path)
{
    if (!appears(path))
        return false;
    // Up to 500 looks at 1 ms each. The path is looked up again every time, as the name may have
    // passed to a new file with another inode in the meantime.
    for (int i = 0; i < 500; ++i) {
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0) {
            std::ifstream locks("/proc/locks");
            // A line of /proc/locks names the file as major:minor:inode. The colon before and the
            // space after make the number match as a whole: ":123 " is found neither in an entry
            // for 4123 nor in one for 1234.
            const std::string inode = ":" + std::to_string(st.st_ino) + " ";
            for (std::string line; std::getline(locks, line);) {
                if (line.find("FLOCK") != std::string::npos && line.find(inode) != std::string::npos)
                    return true;
            }
        }
        ::usleep(1000);
    }
    // Reached when no lock was seen in time. The file did appear, which is enough for the caller
    // to go on.
    return true;
}

// Replaces the image in one step, as a build that makes a new one would.
void replace_image(const fs::path& dir, const bytes& image)
{
    write_file(dir / "new-image", image);
    // The rename swaps the name at once, so no run can meet a half-written image. A run that
    // already has the old image open goes on reading the old one.
    fs::rename(dir / "new-image", dir / image_name);
}

// A run that succeeded left all seven slices of its image; one that failed
// said why.
void expect_truthful(const run_result& result, const fs::path& dir, const bytes& image,
                     const char* which)
{
    // Compares the folder as it stands at the moment of the call, so call it after all overlapping
    // runs have finished; a slice replaced later would go unnoticed.
    SCOPED_TRACE(which);
    EXPECT_EQ(result.signal, 0);
    if (result.status == 0) {
        EXPECT_EQ(result.err, "");
        expect_slices(dir, image, all_outputs());
    } else {
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.err, "");
    }
}

}  // namespace

// All eight runs are started before the first is waited for, so they compete for the same seven
// names. Whoever writes an output, the others must accept it: each run has to exit with 0 and
// print no error. Five rounds give the race more chances to go wrong.
TEST(overlapping_runs, many_at_once_on_the_same_image_all_succeed_in_silence)
{
    const bytes image = make_image(393216);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        scratch_dir dir;
        write_file(dir / image_name, image);
        std::vector<started_tool> runs;
        for (int i = 0; i < 8; ++i)
            runs.push_back(start_tool(dir));
        for (started_tool& run : runs) {
            const run_result result = finish(run);
            expect_clean_run(result, dir.path(), image);
        }
        EXPECT_EQ(listing(dir.path()), with_outputs({image_name}));
    }
}

// Run a sits in its first write while b works through the same folder. When a's write then fails,
// a cleans up, and it must not remove by name a bank0.C that b has put there: at the end all seven
// outputs stand.
TEST(overlapping_runs, a_failing_run_removes_only_its_own_file)
{
    if (windows_build())
        GTEST_SKIP() << "strace holds a host process's write; Wine writes through its own server";
    const std::vector<std::string> held = under_strace(held_in_first_write);
    if (held.empty())
        GTEST_SKIP() << "needs strace";
    scratch_dir dir;
    const bytes image = make_image(393216);
    write_file(dir / image_name, image);
    // Held inside its first write, which then fails for the size limit
    // (room for its lines on standard error, not for a bank).
    run_options failing;
    failing.prefix = held;
    failing.file_size_limit = 10000;
    started_tool a = start_tool(dir, failing);
    // Run b may start only now, with a's unfinished file in place; earlier, the two might not meet
    // at all.
    ASSERT_TRUE(being_written(dir / "bank0.C"));

    const run_result b = run_tool(dir);
    const run_result a_result = finish(a);

    expect_clean_run(b, dir.path(), image);
    EXPECT_EQ(a_result.status, 1);
    // rfind with position 0 tests whether the text starts with this line. What a says about the
    // later outputs is left open, because b may have written them by then.
    EXPECT_EQ(a_result.err.rfind(error_lines({"bank0.C: " + reasons().file_too_large}), 0), 0u)
        << a_result.err;
    EXPECT_EQ(listing(dir.path()), with_outputs({image_name}));
}

// The second user sees a file that is still being written and that it may not read. It has to wait
// until the output is finished and readable, neither reporting an error nor replacing the file.
TEST(overlapping_runs, another_users_run_waits_for_an_output_it_cannot_read)
{
    if (windows_build())
        GTEST_SKIP() << "strace holds a host process's write; Wine writes through its own server";
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to be one user beside another";
    const std::vector<std::string> held = under_strace(held_in_first_write);
    if (held.empty())
        GTEST_SKIP() << "needs strace";
    // A folder both may write; the run held in its write is root's, whose
    // output is mode 0600 while written, which the other user cannot read.
    scratch_dir dir;
    const bytes image = make_image(393216);
    write_file(dir / image_name, image);
    fs::permissions(dir / image_name, fs::perms(0644));
    dir.hand_to_unprivileged();
    // Both under the usual umask, and the image readable by all, so that
    // the finished output may be read by the other user, whatever the
    // suite's own umask.
    run_options root_options;
    root_options.prefix = held;
    root_options.umask = 022;
    started_tool root_run = start_tool(dir, root_options);
    ASSERT_TRUE(being_written(dir / "bank0.C"));
    // Noted while the write is held. The same inode at the end proves that the file root began is
    // the one that stayed.
    const ino_t root_file = status_of(dir / "bank0.C").st_ino;
    run_options other;
    other.unprivileged = true;
    other.umask = 022;

    const run_result other_result = run_tool(dir, other);
    const run_result root_result = finish(root_run);

    expect_clean_run(root_result, dir.path(), image);
    expect_clean_run(other_result, dir.path(), image);
    EXPECT_EQ(status_of(dir / "bank0.C").st_ino, root_file) << "root's output was replaced";
}

// Run a is held in its write on the first image when the image is exchanged, and b starts on the
// second. b's removal of the unfinished file is delayed by 1.5 s against a's 1 s, so the file b
// found unfinished may be complete when b comes to remove it.
TEST(overlapping_runs, on_different_images_never_both_claim_success)
{
    if (windows_build())
        GTEST_SKIP() << "strace holds a host process's calls; Wine makes them through its own server";
    const std::vector<std::string> held = under_strace(held_in_first_write);
    // The second run's look comes well before its removal, so the first
    // run finishes the file in between.
    const std::vector<std::string> slow_to_remove
        = under_strace("inject=unlink:delay_enter=1500000:when=1");
    if (held.empty())
        GTEST_SKIP() << "needs strace";
    scratch_dir dir;
    const bytes first = make_image(393216);
    const bytes second = make_image(393216, 0xA5A5A5A5);
    write_file(dir / image_name, first);
    run_options a_options;
    a_options.prefix = held;
    started_tool a = start_tool(dir, a_options);
    ASSERT_TRUE(being_written(dir / "bank0.C"));
    replace_image(dir.path(), second);
    run_options b_options;
    b_options.prefix = slow_to_remove;

    const run_result b = run_tool(dir, b_options);
    const run_result a_result = finish(a);

    // Both checks read the same final folder, and the slices of the two images differ. If both
    // runs had exited with 0, one of these two calls would have to fail.
    expect_truthful(a_result, dir.path(), first, "the run on the first image");
    expect_truthful(b, dir.path(), second, "the run on the second image");
    EXPECT_EQ(listing(dir.path()), with_outputs({image_name}));
}

// Puts another file under the name bank0.C after the tool has written its own and before it marks
// it read-only. The tool still holds its own file open, but the name no longer leads there, so it
// has to look at the name again before it claims success.
TEST(hostile_folders, a_name_taken_before_the_mark_is_told_unless_it_holds_the_slice)
{
    if (windows_build())
        GTEST_SKIP() << "strace holds a host process's call; Wine makes it in its own server";
    // Held at its first mark, once every output is written and synced.
    const std::vector<std::string> held = under_strace("inject=fchmod:delay_enter=1000000:when=1");
    if (held.empty())
        GTEST_SKIP() << "needs strace";
    const bytes image = make_image(393216);
    const bytes other_image = make_image(393216, 0x5A5A5A5A);
    struct taker_case {
        const char* what;
        bool holds_slice;
        fs::perms mode;
        std::string told;  // empty: the run counts it as written
    };
    // The tool as nobody may not read a file of mode 0, as root may.
    std::vector<taker_case> cases = {
        {"by a read-only file that holds the slice", true, fs::perms(0444), ""},
        {"by another slice", false, fs::perms(0444), "Taken by another file while being written"},
    };
    // Added only for root: the suite has to hand the folder to another user and run the tool as
    // that user for mode 0 to keep the tool out.
    if (::geteuid() == 0)
        cases.push_back({"by a file that may not be read", true, fs::perms::none,
                         reasons().permission_denied});
    for (const taker_case& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        write_file(dir / image_name, image);
        // rows[0] is bank0.C, the name that is taken below. The taker holds either the very slice
        // the tool would write or the same slice of another image.
        const bytes taker = expected_slice(c.holds_slice ? image : other_image, rows[0]);
        write_file(dir / "taker", taker);
        fs::permissions(dir / "taker", c.mode);
        run_options options;
        options.prefix = held;
        if (c.mode == fs::perms::none) {
            dir.hand_to_unprivileged();
            options.unprivileged = true;
        }
        started_tool run = start_tool(dir, options);
        bool last_written = false;
        for (int i = 0; i < 10000 && !last_written; ++i) {
            struct stat st;
            // vars.C is the last row, so once it has its full length of 9252 bytes the other
            // outputs have been written too.
            last_written = ::lstat((dir / "vars.C").c_str(), &st) == 0 && st.st_size == rows[6].length;
            ::usleep(1000);
        }
        ASSERT_TRUE(last_written);
        // The rename replaces the name in one step. The tool's own file loses its name but lives
        // on behind the open descriptor.
        fs::rename(dir / "taker", dir / "bank0.C");

        const run_result result = finish(run);

        EXPECT_EQ(listing(dir.path()), with_outputs({image_name}));
        if (c.told.empty()) {
            expect_clean_run(result, dir.path(), image);
            continue;
        }
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, error_lines({"bank0.C: " + c.told}));
        // The file that took the name belongs to somebody else, so the tool may neither rewrite it
        // nor change its mode.
        EXPECT_TRUE(read_file(dir / "bank0.C") == taker);
        EXPECT_EQ(fs::status(dir / "bank0.C").permissions(), c.mode);
        std::vector<std::string> others = all_outputs();
        // Drops bank0.C, which stands first in the list; the six others must be complete in spite
        // of the failure.
        others.erase(others.begin());
        expect_slices(dir.path(), image, others);
    }
}

// The counterpart of the lock held for good below: the second run has to be patient enough for a
// slow but living one. Seven syncs of 0.7 s make 4.9 s, during which a finished bank0.C is still
// locked and not yet marked.
TEST(overlapping_runs, a_run_beside_one_with_slow_data_syncs_waits_for_its_whole_commit)
{
    if (windows_build())
        GTEST_SKIP() << "strace holds a host process's call; Wine makes it in its own server";
    // Seven data syncs of 0.7 s, as on a card whose flush is slow: the first
    // run holds bank0.C writable, and locked, for about five seconds.
    const std::vector<std::string> slow = under_strace("inject=fdatasync:delay_enter=700000");
    if (slow.empty())
        GTEST_SKIP() << "needs strace";
    const bytes image = make_image(393216);
    scratch_dir dir;
    write_file(dir / image_name, image);
    run_options options;
    options.prefix = slow;
    started_tool first = start_tool(dir, options);
    // vars.C is the last output, so by now the first run has written the others and still has its
    // slow syncs ahead.
    ASSERT_TRUE(being_written(dir / "vars.C"));

    expect_clean_run(run_tool(dir), dir.path(), image);
    expect_clean_run(finish(first), dir.path(), image);
}

TEST(overlapping_runs, a_lock_held_for_good_fails_in_seconds)
{
    if (windows_build())
        GTEST_SKIP() << "a host process's lock means nothing to a Windows program";
    scratch_dir dir;
    const bytes image = make_image(393216);
    write_file(dir / image_name, image);
    write_file(dir / "bank0.C", precious);
    // O_CLOEXEC keeps the tool started below from inheriting the descriptor and, with it, the
    // lock. flock accepts a descriptor opened for reading only, even for an exclusive lock.
    const int held = ::open((dir / "bank0.C").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    const run_result result = run_tool(dir);
    ::close(held);

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, lines({len_line(393216)}));
    // bank0.C is writable and would normally be replaced, so it is the lock alone that keeps it.
    // The tool gives up on this one name and still writes the six others.
    EXPECT_EQ(result.err, error_lines({"bank0.C: In use by another process, file kept unchanged"}));
    EXPECT_TRUE(read_file(dir / "bank0.C") == precious);
    expect_slices(dir.path(), image, {"bank1.C", "bank3.C", "bank4.C", "bank6.C", "const.C", "vars.C"});
}

// A second process keeps changing what bank0.C is while the tool runs again and again. The tool
// may succeed or report bank0.C, but it must not hang, and it must not open the link's target or
// the FIFO; the inotify watch records any such open.
TEST(hostile_folders, a_name_swapped_under_the_tool_is_never_followed_nor_waited_on)
{
    if (windows_build())
        GTEST_SKIP() << "a Windows program sees no FIFO, and the link shapes have cases of their own";
    scratch_dir dir;
    scratch_dir outside;
    const bytes image = make_image(393216);
    write_file(dir / image_name, image);
    ASSERT_EQ(run_tool(dir).status, 0);
    // What the links point to holds the very slice, so that reading it
    // through a link would pass for a kept output; a watch tells any open.
    write_file(outside / "target", read_file(dir / "bank0.C"));
    fs::copy_file(dir / "bank0.C", outside / "copy");
    fs::permissions(outside / "copy", fs::perms(0444));
    // The hard links must share a file system with the name.
    fs::copy_file(outside / "copy", dir / "copy");
    fs::permissions(dir / "copy", fs::perms(0444));
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    // Non-blocking, so that the read at the end returns at once with an error when there was no
    // event, which is the result hoped for.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Added after the test's own writing to the target, which would otherwise count as an open.
    // The plain copies are not watched, since a regular file under the name may be opened.
    ASSERT_GE(::inotify_add_watch(watch, (outside / "target").c_str(), IN_OPEN | IN_ACCESS), 0);
    // A watch belongs to the inode, not to the path, so opening the FIFO under the name bank0.C is
    // noticed as well.
    ASSERT_GE(::inotify_add_watch(watch, (dir / "fifo").c_str(), IN_OPEN), 0);
    const pid_t swapper = ::fork();
    ASSERT_GE(swapper, 0);
    if (swapper == 0) {
        const std::string dir_path = dir.path().string();
        const std::string target = (outside / "target").string();
        const std::string copy = (dir / "copy").string();
        const std::string fifo = (dir / "fifo").string();
        ::execl(NAME_SWAPPER, NAME_SWAPPER, dir_path.c_str(), "bank0.C", target.c_str(),
                copy.c_str(), fifo.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }

    // Each open of the name is held a moment, so that the racer gets to
    // swap between the tool's look and its open.
    run_options options;
    options.prefix = under_strace("inject=openat:delay_enter=2000");
    // Without strace the opens are not slowed down, and the runs race the swapper at their natural
    // speed.
    if (!options.prefix.empty()) {
        const std::vector<std::string> only_the_name = {
            "-P", (dir / "bank0.C").string(), "-e", "trace=openat"};
        options.prefix.insert(options.prefix.end() - 1, only_the_name.begin(), only_the_name.end());
    }
    int hung = 0;
    int odd = 0;
    // Stops at the first run ended by a signal, as further ones would only add to the waiting.
    for (int i = 0; i < 150 && hung == 0; ++i) {
        const run_result result = run_tool(dir, options);
        // Sorts the results: a run ended by a signal counts as hung. An exit status other than 0
        // or 1 is odd, and so is a 1 without a line about bank0.C, the only name that is
        // disturbed.
        if (result.signal != 0)
            ++hung;
        else if (result.status != 0 && result.status != 1)
            ++odd;
        else if (result.status == 1 && result.err.find("bank0.C: ") == std::string::npos)
            ++odd;
    }
    ::kill(swapper, SIGKILL);
    ::waitpid(swapper, nullptr, 0);
    char events[4096];
    // Read after the swapper has been killed and reaped, so no event can still arrive. Zero or
    // less means that nothing watched was opened.
    const ssize_t seen = ::read(watch, events, sizeof events);
    ::close(watch);

    EXPECT_EQ(hung, 0) << "runs that hung on what was swapped in";
    EXPECT_EQ(odd, 0);
    EXPECT_LE(seen, 0) << "the file a link points to, or the FIFO, was opened";
    // bank0.C is left out, because whatever the swapper put there last may still stand under the
    // name.
    expect_slices(dir.path(), image, {"bank1.C", "bank3.C", "bank4.C", "bank6.C", "const.C", "vars.C"});
}

TEST(umasks, the_final_mode_has_the_read_bits_the_umask_allows)
{
    if (windows_build())
        GTEST_SKIP() << "the read-only mark on Windows is an attribute, not a mode";
    // The expected mode is 0444 without the masked bits: 0222 and 0 give 0444, 077 gives 0400 and
    // 027 gives 0440. The trace prints the mask in decimal, so 0222 appears as 146, 077 as 63 and
    // 027 as 23.
    for (const int mask : {0222, 0, 077, 027}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        scratch_dir dir;
        const bytes image = make_image(393216);
        write_file(dir / image_name, image);
        // Readable by all, whatever the suite's umask: only the tool's counts.
        fs::permissions(dir / image_name, fs::perms(0644));
        run_options options;
        options.umask = mask;

        const run_result result = run_tool(dir, options);

        expect_clean_run(result, dir.path(), image);
        for (const row& r : rows)
            EXPECT_EQ(status_of(dir / r.name).st_mode & 07777, 0444u & ~static_cast<unsigned>(mask))
                << r.name;
        // And a rerun under it finds them as the first run left them.
        expect_clean_run(run_tool(dir, options), dir.path(), image);
    }
}

TEST(umasks, a_run_killed_under_one_without_the_owners_write_bit_leaves_a_file_the_next_run_replaces)
{
    if (windows_build())
        GTEST_SKIP() << "the read-only mark on Windows is an attribute, not a mode";
    if (under_strace("").empty())
        GTEST_SKIP() << "needs strace";
    // Killed at its first write, or just after its create, at its lock.
    for (const char* call : {"write", "flock"}) {
        for (const int mask : {0222, 0777}) {
            SCOPED_TRACE(std::string("killed at the first ") + call + ", umask "
                         + std::to_string(mask));
            scratch_dir dir;
            const bytes image = make_image(393216);
            write_file(dir / image_name, image);
            run_options options;
            options.umask = mask;
            options.prefix = under_strace(std::string("inject=") + call + ":signal=SIGKILL:when=1");

            const run_result killed = run_tool(dir, options);

            EXPECT_EQ(killed.signal, SIGKILL);
            ASSERT_TRUE(fs::is_regular_file(dir / "bank0.C"));
            EXPECT_EQ(fs::file_size(dir / "bank0.C"), 0u);
            // Creating a file with mode 0600 under umask 0222 would leave 0400, and under 0777 no
            // permission at all. A full 0600 shows that the mode was set apart from the create and
            // before the lock, so even a run killed this early leaves no file that looks finished.
            EXPECT_EQ(status_of(dir / "bank0.C").st_mode & 07777, 0600u);

            // Used for both masks: under 0777 the finished outputs would get no read bits at all.
            // Clearing the prefix lets this run go without strace and its kill.
            options.umask = 0222;
            options.prefix.clear();
            const run_result result = run_tool(dir, options);

            expect_clean_run(result, dir.path(), image);
            EXPECT_EQ(listing(dir.path()), with_outputs({image_name}));
        }
    }
}

TEST(umasks, under_umask_000_no_other_user_can_open_an_output_being_written)
{
    if (windows_build())
        GTEST_SKIP() << "the read-only mark on Windows is an attribute, not a mode";
    const std::vector<std::string> held = under_strace(held_in_first_write);
    if (held.empty())
        GTEST_SKIP() << "needs strace";
    scratch_dir dir;
    const bytes image = make_image(393216);
    write_file(dir / image_name, image);
    fs::permissions(dir / image_name, fs::perms(0644));
    run_options options;
    options.umask = 0;
    options.prefix = held;
    started_tool run = start_tool(dir, options);
    // Uses appears and not being_written, so that the mode is looked at as early as possible,
    // without waiting for the lock.
    ASSERT_TRUE(appears(dir / "bank0.C"));

    const mode_t mode_while_written = status_of(dir / "bank0.C").st_mode & 07777;
    int other_user_open = -1;  // -1: not tried, not root
    const passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() == 0 && nobody != nullptr) {
        const pid_t other = ::fork();
        ASSERT_GE(other, 0);
        if (other == 0) {
            // Groups and group ID go first: after setuid the process is no longer root and could
            // not give them up any more.
            if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0
                || ::setuid(nobody->pw_uid) != 0)
                ::_exit(3);
            const int fd = ::open((dir / "bank0.C").c_str(), O_WRONLY);
            ::_exit(fd >= 0 ? 0 : errno == EACCES ? 1 : 2);
        }
        int status = 0;
        ::waitpid(other, &status, 0);
        // The child's exit codes are 0 for opened, 1 for permission denied, 2 for another error
        // and 3 when it could not change its user; 4 stands for a child that did not exit by
        // itself.
        other_user_open = WIFEXITED(status) ? WEXITSTATUS(status) : 4;
    }
    const run_result result = finish(run);

    // Under umask 0 the system removes no bits, so 0600 can only come from the mode the tool asked
    // for itself.
    EXPECT_EQ(mode_while_written, 0600u);
    if (other_user_open != -1) {
        EXPECT_EQ(other_user_open, 1) << "0: opened for writing; 1: refused as it must be";
    }
    expect_clean_run(result, dir.path(), image);
    for (const row& r : rows)
        EXPECT_EQ(status_of(dir / r.name).st_mode & 07777, 0444u) << r.name;
}

// The tool puts the null device in place of a closed standard input. Where that is impossible it
// has to stop before any work: no length line, no output, and a message that names both the device
// and the stream.
TEST(standard_streams, with_no_null_device_the_tool_says_why_it_stops)
{
    if (windows_build())
        GTEST_SKIP() << "under Wine NUL is opened by Wine's server, outside the case's empty /dev";
    if (::geteuid() != 0)
        GTEST_SKIP() << "an empty /dev needs a mount namespace, which needs root";
    scratch_dir dir;
    write_file(dir / image_name, make_image(393216));
    run_options options;
    options.standard_input_closed = true;
    options.no_null_device = true;

    const run_result result = run_tool(dir, options);

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, error_lines({"/dev/null: " + reasons().no_such_file
                                       + ", needed in place of the closed standard input"}));
    EXPECT_EQ(listing(dir.path()), std::set<std::string>{image_name});
}
