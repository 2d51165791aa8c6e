// End-to-end cases of runs beside each other and of folders where another
// user swaps names under the tool.

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness/harness.h"

namespace {

using namespace harness;

// Replaces the image in one step, as a build that makes a new one would.
void replace_image(const fs::path& dir, const bytes& image)
{
    write_file(dir / "new-image", image);
    fs::rename(dir / "new-image", dir / image_name);
}

// A run that succeeded left all the slices of its image; one that failed
// said why.
void expect_truthful(const run_result& result, const fs::path& dir, const bytes& image,
                     const char* which)
{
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

TEST(overlapping_runs, many_at_once_on_the_same_image_all_succeed_in_silence)
{
    const bytes image = make_image(slices_end());
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const image_folder dir(image);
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

TEST(overlapping_runs, many_at_once_over_writable_leftovers_all_succeed_in_silence)
{
    // What a run that was killed leaves: writable files under every name,
    // which each run of the many removes or finds removed by another.
    struct crowd {
        int runs;
        int rounds;
    };
    const crowd crowds[] = {{4, 20}, {16, 15}};
    const bytes image = make_image(slices_end());
    const bytes leftover(100, 0x55);
    for (const crowd& c : crowds) {
        for (int round = 0; round < c.rounds; ++round) {
            SCOPED_TRACE(std::to_string(c.runs) + " at once, round " + std::to_string(round));
            scratch_dir dir;
            write_file(dir / image_name, image);
            for (const row& r : rows) {
                write_file(dir / r.file_name, leftover);
                fs::permissions(dir / r.file_name, fs::perms(0644));
            }
            std::vector<started_tool> runs;
            for (int i = 0; i < c.runs; ++i)
                runs.push_back(start_tool(dir));
            for (started_tool& run : runs)
                expect_clean_run(finish(run), dir.path(), image);
            EXPECT_EQ(listing(dir.path()), with_outputs({image_name}));
        }
    }
}

TEST(overlapping_runs, a_failing_run_removes_only_its_own_file)
{
    REQUIRE_STRACE();
    const std::vector<std::string> held = under_strace(held_in_first_write);
    const image_folder dir;
    const bytes& image = dir.image;
    // Held inside its first write, which then fails for the size limit
    // (room for its lines on standard error, not for a bank).
    run_options failing;
    failing.prefix = held;
    failing.file_size_limit = 10000;
    started_tool a = start_tool(dir, failing);
    ASSERT_TRUE(being_written(dir / "bank0.C"));

    const run_result b = run_tool(dir);
    const run_result a_result = finish(a);

    expect_clean_run(b, dir.path(), image);
    EXPECT_EQ(a_result.status, 1);
    EXPECT_EQ(a_result.err.rfind(error_lines({"bank0.C: " + reasons().file_too_large}), 0), 0u)
        << a_result.err;
    EXPECT_EQ(listing(dir.path()), with_outputs({image_name}));
}

TEST(overlapping_runs, another_users_run_waits_for_an_output_it_cannot_read)
{
    REQUIRE_STRACE();
    REQUIRE_ROOT("to be one user beside another");
    const std::vector<std::string> held = under_strace(held_in_first_write);
    // A folder both may write; the run held in its write is root's, whose
    // output is mode 0600 while written, which the other user cannot read.
    const image_folder dir;
    const bytes& image = dir.image;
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

TEST(overlapping_runs, on_different_images_never_both_claim_success)
{
    REQUIRE_STRACE();
    const std::vector<std::string> held = under_strace(held_in_first_write);
    // The second run's look comes well before its removal, so the first
    // run finishes the file in between.
    const std::vector<std::string> slow_to_remove
        = under_strace("inject=unlink:delay_enter=1500000:when=1");
    const image_folder dir;
    const bytes& first = dir.image;
    const bytes second = make_image(slices_end(), 0xA5A5A5A5);
    run_options a_options;
    a_options.prefix = held;
    started_tool a = start_tool(dir, a_options);
    ASSERT_TRUE(being_written(dir / "bank0.C"));
    replace_image(dir.path(), second);
    run_options b_options;
    b_options.prefix = slow_to_remove;

    const run_result b = run_tool(dir, b_options);
    const run_result a_result = finish(a);

    expect_truthful(a_result, dir.path(), first, "the run on the first image");
    expect_truthful(b, dir.path(), second, "the run on the second image");
    EXPECT_EQ(listing(dir.path()), with_outputs({image_name}));
}

TEST(hostile_folders, a_name_taken_before_the_mark_is_told_unless_it_holds_the_slice)
{
    REQUIRE_STRACE();
    // Held at its first mark, once every output is written and synced.
    const std::vector<std::string> held = under_strace("inject=fchmod:delay_enter=1000000:when=1");
    const bytes image = make_image(slices_end());
    const bytes other_image = make_image(slices_end(), 0x5A5A5A5A);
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
    if (::geteuid() == 0)
        cases.push_back({"by a file that may not be read", true, fs::perms::none,
                         reasons().permission_denied});
    for (const taker_case& c : cases) {
        SCOPED_TRACE(c.what);
        const image_folder dir(image);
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
        const row& last = rows[slice_count - 1];
        bool last_written = false;
        for (int i = 0; i < 10000 && !last_written; ++i) {
            struct stat st;
            last_written = ::lstat((dir / last.file_name).c_str(), &st) == 0 && st.st_size == last.length;
            ::usleep(1000);
        }
        ASSERT_TRUE(last_written);
        fs::rename(dir / "taker", dir / "bank0.C");

        const run_result result = finish(run);

        EXPECT_EQ(listing(dir.path()), with_outputs({image_name}));
        if (c.told.empty()) {
            expect_clean_run(result, dir.path(), image);
            continue;
        }
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, error_lines({"bank0.C: " + c.told}));
        EXPECT_TRUE(read_file(dir / "bank0.C") == taker);
        EXPECT_EQ(fs::status(dir / "bank0.C").permissions(), c.mode);
        std::vector<std::string> others = all_outputs();
        others.erase(others.begin());
        expect_slices(dir.path(), image, others);
    }
}

TEST(overlapping_runs, a_run_beside_one_with_slow_data_syncs_waits_for_its_whole_commit)
{
    REQUIRE_STRACE();
    // A data sync of 0.7 s for each output, as on a card whose flush is
    // slow: the first run holds bank0.C writable, and locked, for 0.7 s a
    // slice, which the run beside it waits out.
    const std::vector<std::string> slow = under_strace("inject=fdatasync:delay_enter=700000");
    const image_folder dir;
    const bytes& image = dir.image;
    run_options options;
    options.prefix = slow;
    started_tool first = start_tool(dir, options);
    ASSERT_TRUE(being_written(dir / rows[slice_count - 1].file_name));

    expect_clean_run(run_tool(dir), dir.path(), image);
    expect_clean_run(finish(first), dir.path(), image);
}

TEST(overlapping_runs, a_lock_held_for_good_fails_in_seconds)
{
    REQUIRE_LINUX_BUILD("a host process's lock means nothing to a Windows program");
    const image_folder dir;
    const bytes& image = dir.image;
    write_file(dir / "bank0.C", precious);
    const int held = ::open((dir / "bank0.C").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    const run_result result = run_tool(dir);
    ::close(held);

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, lines({len_line(slices_end())}));
    EXPECT_EQ(result.err, error_lines({"bank0.C: In use by another process, file kept unchanged"}));
    EXPECT_TRUE(read_file(dir / "bank0.C") == precious);
    expect_slices(dir.path(), image, all_but("bank0.C"));
}

TEST(hostile_folders, a_name_swapped_under_the_tool_is_never_followed_nor_waited_on)
{
    REQUIRE_LINUX_BUILD("a Windows program sees no FIFO, and the link shapes have cases of their own");
    const image_folder dir;
    const bytes& image = dir.image;
    scratch_dir outside;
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
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, (outside / "target").c_str(), IN_OPEN | IN_ACCESS), 0);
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
    if (!options.prefix.empty()) {
        const std::vector<std::string> only_the_name = {
            "-P", (dir / "bank0.C").string(), "-e", "trace=openat"};
        options.prefix.insert(options.prefix.end() - 1, only_the_name.begin(), only_the_name.end());
    }
    int hung = 0;
    int odd = 0;
    for (int i = 0; i < 150 && hung == 0; ++i) {
        const run_result result = run_tool(dir, options);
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
    const ssize_t seen = ::read(watch, events, sizeof events);
    ::close(watch);

    EXPECT_EQ(hung, 0) << "runs that hung on what was swapped in";
    EXPECT_EQ(odd, 0);
    EXPECT_LE(seen, 0) << "the file a link points to, or the FIFO, was opened";
    expect_slices(dir.path(), image, all_but("bank0.C"));
}

}  // namespace
