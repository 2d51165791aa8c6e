// End-to-end cases of runs that die or cannot finish: killed at a write,
// a full disk, a failed close, a failure forced after an output's create,
// and every failed sync.

#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <string>
#include <vector>

#include <sys/file.h>

#include "harness/harness.h"

namespace {

using namespace harness;

// --- Runs that die or cannot finish -----------------------------------------

// The tool's environment with the failing calls preloaded, set to fail as
// the setting says.
std::vector<std::string> preloading(const std::string& setting)
{
    return {failing_calls_preload(), setting,
            // The preloaded library comes before a sanitizer's runtime.
            "ASAN_OPTIONS=verify_asan_link_order=0"};
}

TEST(interrupted_runs, a_run_killed_at_its_first_write_blocks_no_later_run)
{
    REQUIRE_PRELOAD();
    const image_folder dir;
    const bytes& image = dir.image;
    run_options killing;
    killing.environment = preloading("KILL_AT_WRITE_OF=bank0.C");

    const run_result killed = run_tool(dir, killing);

    EXPECT_EQ(killed.signal, SIGKILL);
    EXPECT_EQ(killed.err, "");
    ASSERT_TRUE(fs::is_regular_file(dir / "bank0.C"));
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
    constexpr std::uint32_t room = 10000;
    std::vector<std::string> too_long;
    std::vector<std::string> fitting;
    for (const row& r : rows)
        (r.length > room ? too_long : fitting).emplace_back(r.file_name);
    std::set<std::string> left(fitting.begin(), fitting.end());
    left.insert(image_name);
    for (const bool reader_gone : {false, true}) {
        SCOPED_TRACE(reader_gone ? "standard error's reader gone" : "standard error read");
        const image_folder dir;
        const bytes& image = dir.image;
        run_options options;
        options.file_size_limit = room;
        options.standard_error_unread = reader_gone;

        const run_result result = run_tool(dir, options);

        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, lines({len_line(slices_end())}));
        if (!reader_gone) {
            EXPECT_EQ(result.err, error_lines(failures(too_long, reasons().file_too_large)));
        }
        EXPECT_EQ(listing(dir.path()), left);
        expect_slices(dir.path(), image, fitting);
    }
}

TEST(interrupted_runs, a_failed_close_leaves_no_file)
{
    REQUIRE_LINUX_BUILD("the failure is made in the C library's close, whose result Wine does not pass on");
    REQUIRE_PRELOAD();
    const image_folder dir;
    const bytes& image = dir.image;
    run_options options;
    options.environment = preloading("FAIL_CLOSE_OF=bank4.C");

    const run_result result = run_tool(dir, options);

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, lines({len_line(slices_end())}));
    EXPECT_EQ(result.err, error_lines({"bank4.C: " + reasons().io_error}));
    EXPECT_FALSE(fs::exists(dir / "bank4.C"));
    expect_slices(dir.path(), image, all_but("bank4.C"));
}

// --- A failure after the create leaves nothing of this run's ----------------

TEST(interrupted_runs, whatever_fails_after_the_create_is_told_and_leaves_no_incomplete_file)
{
    REQUIRE_STRACE();
    // What stands under the name told afterwards.
    enum class left { nothing, its_slice, an_empty_file };
    struct fault {
        const char* what;
        std::vector<std::string> injects;
        const char* name;  // what is told
        left there;
    };
    const std::string ring_less = std::string(no_ring).substr(7);  // without "inject="
    // An emulator makes the guest's calls as it likes: an unlink may reach
    // the host as unlinkat.
    // In a new folder, bank0.C's create is followed by its lock and its
    // write. Once all are written, the data of each is synced, bank0.C's
    // first, then each is marked, each mark synced, and the folder last:
    // by the marks' syncs each file is complete and marked, and stays.
    const fault faults[] = {
        {"lock", {"flock:error=EIO:when=1"}, "bank0.C", left::nothing},
        // strace fails a sync only where it is a call of its own: the
        // syncs are sent one at a time, with no ring to send them together.
        {"data sync", {"fdatasync:error=EIO:when=1", ring_less}, "bank0.C", left::nothing},
        {"mark", {"fchmod:error=EIO:when=1"}, "bank0.C", left::nothing},
        {"sync of the marks", {"fsync:error=EIO:when=1", ring_less}, "bank0.C", left::its_slice},
        // The folder's sync comes after every output's mark's.
        {"folder sync", {"fsync:error=EIO:when=" + std::to_string(slice_count + 1), ring_less}, ".",
         left::its_slice},
        {"lock, then its removal", {"flock:error=EIO:when=1", "unlink,unlinkat:error=EIO"},
         "bank0.C", left::an_empty_file},
    };
    const bytes image = make_image(slices_end());
    for (const fault& f : faults) {
        SCOPED_TRACE(f.what);
        scratch_dir dir;
        write_file(dir / image_name, image);
        run_options options;
        options.prefix = under_strace("inject=" + f.injects[0]);
        for (std::size_t i = 1; i < f.injects.size(); ++i)
            options.prefix.insert(options.prefix.end() - 1, {"-e", "inject=" + f.injects[i]});
        const run_result result = run_tool(dir, options);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, lines({len_line(slices_end())}));
        std::vector<std::string> told = {std::string(f.name) + ": " + reasons().io_error};
        if (f.there == left::an_empty_file)
            told.push_back(told[0] + ", incomplete file not removed");
        EXPECT_EQ(result.err, error_lines(told));
        std::set<std::string> expected = with_outputs({image_name});
        if (f.there == left::nothing)
            expected.erase(f.name);
        EXPECT_EQ(listing(dir.path()), expected);
        expect_slices(dir.path(), image, f.there == left::its_slice ? all_outputs() : all_but(f.name));
    }
}

// --- Syncs: every failure told -----------------------------------------------

TEST(interrupted_runs, every_failed_sync_is_told_and_the_folder_is_still_synced)
{
    REQUIRE_STRACE();
    struct fault {
        const char* what;
        std::string inject;
        bool slices_stay;
    };
    // A file whose data sync failed may hold anything on the disk, and is
    // removed. Once the marks are synced, each file's data is on the disk
    // already: after a failed sync of its mark it stays, complete.
    const fault faults[] = {
        {"every data sync", "fdatasync:error=EIO", false},
        {"every mark's sync", "fsync:error=EIO:when=1.." + std::to_string(slice_count), true},
    };
    const bytes image = make_image(slices_end());
    for (const fault& f : faults) {
        SCOPED_TRACE(f.what);
        const image_folder dir(image);
        const scratch_dir logs;
        const fs::path log = logs / "syncs";

        const run_result result = run_logging_syncs(dir, log, f.inject);

        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, lines({len_line(slices_end())}));
        EXPECT_EQ(result.err, error_lines(failures(all_outputs(), reasons().io_error)));
        EXPECT_EQ(listing(dir.path()),
                  f.slices_stay ? with_outputs({image_name}) : std::set<std::string>{image_name});
        if (f.slices_stay)
            expect_slices(dir.path(), image, all_outputs());
        EXPECT_TRUE(fsync_logged(log, dir.path())) << text_of(log);
    }
}

}  // namespace

