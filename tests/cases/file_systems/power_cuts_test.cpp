// End-to-end cases of a power cut on ext4, XFS and Btrfs disks: right after
// a run, after a rerun beside a first run killed or held in a slow sync,
// and, on ext4, while one is held.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <initializer_list>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "disks.h"
#include "harness/harness.h"

namespace {

using namespace harness;
using namespace disks;

// Journal commits every second, so that a cut a little later shows what a
// default mount shows after five.
const disk_kind ext4 = {"ext4", {"mkfs.ext4", "-q"}, true, false, {"mount", "-o", "commit=1"}, true};
// Commits only what a sync asks for while a case lasts.
const disk_kind ext4_rare_commits = {
    "ext4, commit=60", {"mkfs.ext4", "-q"}, true, false, {"mount", "-o", "commit=60"}, true};
// Each keeps a mode only once its own file is synced. XFS mounts a UUID
// once only, and a copy of a disk has the disk's; the disk itself stays
// mounted, after its unmount here, in any mount namespace that another
// process made meanwhile (a case without /dev or /proc, side by side with
// this one), for as long as that process lives.
const disk_kind xfs = {"XFS", {"mkfs.xfs", "-q"}, true, false, {"mount", "-o", "nouuid"}, true};
const disk_kind btrfs = {"Btrfs", {"mkfs.btrfs", "-q"}, true, false, {"mount"}, true};

bool appears_within_seconds(const fs::path& path, int seconds)
{
    for (int i = 0; i < seconds * 100; ++i) {
        if (fs::exists(fs::symlink_status(path)))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A run held in its fifth write: four outputs are complete and marked, the
// fifth is being written, and the journal has had time to commit what was
// marked. The disk is copied as it is at that moment.
constexpr int held_write = 5;
std::string cut_while_held(const scratch_dir& dir, const mounted_disk& disk)
{
    if (const std::string why = why_no_strace(); !why.empty()) {
        std::cout << "[   NOTE   ] no run held in a write: " << why << '\n';
        return "";
    }
    const std::vector<std::string> held
        = under_strace("inject=write:delay_enter=4000000:when=" + std::to_string(held_write));
    for (const std::string& name : all_outputs())
        fs::remove(disk.folder() / name);
    run_options options = on_disk();
    options.prefix = held;
    started_tool run = start_tool(dir, options);
    EXPECT_TRUE(appears_within_seconds(disk.folder() / rows[held_write - 1].file_name, 10));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::string cut = disk.cut("cut-while-held.img");
    const run_result result = finish(run);
    EXPECT_EQ(result.status, 0) << result.err;
    return cut;
}

TEST(power_cuts, leave_every_output_complete_or_writable)
{
    on_each_disk({&ext4, &xfs, &btrfs}, [](const disk_kind& kind, const scratch_dir& dir,
                                           mounted_disk& disk) {
        const bytes image = make_image(slices_end());
        put_image(disk.folder(), image);

        // Right after a run that succeeded.
        expect_clean_run(run_tool(dir, on_disk()), disk.folder(), image);
        std::vector<std::string> cuts = {disk.cut("cut-after-success.img")};
        if (&kind == &ext4) {
            const std::string held = cut_while_held(dir, disk);
            if (!held.empty())
                cuts.push_back(held);
        }
        disk.unmount();

        for (const std::string& cut : cuts) {
            SCOPED_TRACE(cut);
            const std::string folder = "after-" + cut;
            mounted_disk after(dir, kind, folder, cut);
            ASSERT_TRUE(after) << after.why_not();
            // The names, the data and the marks of a run that succeeded are
            // all on the disk; on Windows, which syncs no folder, the last
            // mark may still be lost, and that output is replaced.
            if (cut == cuts.front() && windows_build())
                expect_contents(after.folder(), image);
            else if (cut == cuts.front())
                expect_slices(after.folder(), image, all_outputs());
            run_options options;
            options.subfolder = folder;
            expect_clean_run(run_tool(dir, options), after.folder(), image);
        }
    });
}

// A first run that leaves its outputs complete and marked but their marks
// not yet on the disk, and a second run that counts them as written: once
// it has exited 0, the disk is cut.
struct run_beside {
    const char* what;
    // Makes the first run's outputs, runs the second one, and cuts the
    // disk into `cut` right after that one's exit.
    void (*runs)(const scratch_dir& dir, const mounted_disk& disk, const bytes& image,
                 const std::string& cut);
};

// Killed at its first mark's sync, then run again.
void killed_then_rerun(const scratch_dir& dir, const mounted_disk& disk, const bytes& image,
                       const std::string& cut)
{
    run_options killed = on_disk();
    killed.prefix = under_strace("inject=fsync:signal=SIGKILL:when=1");
    killed.prefix.insert(killed.prefix.end() - 1, {"-e", no_ring});
    const run_result first = run_tool(dir, killed);
    EXPECT_EQ(first.signal, SIGKILL) << first.err;
    for (const row& r : rows)
        EXPECT_TRUE(read_only(disk.folder() / r.file_name)) << r.file_name << " not marked before the sync";
    expect_clean_run(run_tool(dir, on_disk()), disk.folder(), image);
    disk.cut(cut);
}

// The same, killed as it sends its marks' syncs together, its second
// io_uring_enter.
void killed_sending_then_rerun(const scratch_dir& dir, const mounted_disk& disk, const bytes& image,
                               const std::string& cut)
{
    run_options killed = on_disk();
    killed.prefix = under_strace("inject=io_uring_enter:signal=SIGKILL:when=2");
    const run_result first = run_tool(dir, killed);
    EXPECT_EQ(first.signal, SIGKILL) << first.err;
    for (const row& r : rows)
        EXPECT_TRUE(read_only(disk.folder() / r.file_name)) << r.file_name << " not marked before the syncs";
    expect_clean_run(run_tool(dir, on_disk()), disk.folder(), image);
    disk.cut(cut);
}

// Held in its first mark's sync, a slow one, while a second run goes to its
// end; the first one ends afterwards. One that sends its syncs together is
// held as it sends the marks'.
void held_beside(const scratch_dir& dir, const mounted_disk& disk, const bytes& image,
                 const std::string& cut, const std::vector<std::string>& holds)
{
    run_options held = on_disk();
    held.prefix = under_strace(holds[0]);
    for (std::size_t i = 1; i < holds.size(); ++i)
        held.prefix.insert(held.prefix.end() - 1, {"-e", holds[i]});
    started_tool first = start_tool(dir, held);
    const fs::path last = disk.folder() / rows[slice_count - 1].file_name;
    bool marked = false;
    for (int i = 0; i < 1000 && !marked; ++i) {
        marked = fs::exists(last) && read_only(last);
        if (!marked)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(marked) << "the first run did not mark " << last << " within 10 seconds";
    expect_clean_run(run_tool(dir, on_disk()), disk.folder(), image);
    disk.cut(cut);
    const run_result ended = finish(first);
    EXPECT_EQ(ended.status, 0) << ended.err;
}

void beside_a_slow_sync(const scratch_dir& dir, const mounted_disk& disk, const bytes& image,
                        const std::string& cut)
{
    held_beside(dir, disk, image, cut, {"inject=fsync:delay_enter=4000000:when=1", no_ring});
}

void beside_slow_syncs_sent_together(const scratch_dir& dir, const mounted_disk& disk, const bytes& image,
                                     const std::string& cut)
{
    held_beside(dir, disk, image, cut, {"inject=io_uring_enter:delay_enter=4000000:when=2"});
}

TEST(power_cuts, right_after_a_run_that_exits_0_every_output_is_on_the_disk_exact_and_read_only)
{
    REQUIRE_STRACE();
    // Each syncing one file at a time, and sending its syncs together.
    const run_beside cases[] = {
        {"a first run killed at its first mark's sync, then a rerun", killed_then_rerun},
        {"a run beside a first one held in a slow sync", beside_a_slow_sync},
        {"a first run killed as it sends its marks' syncs, then a rerun", killed_sending_then_rerun},
        {"a run beside a first one held as it sends its marks' syncs", beside_slow_syncs_sent_together},
    };
    for (const run_beside& c : cases) {
        SCOPED_TRACE(c.what);
        if ((c.runs == killed_sending_then_rerun || c.runs == beside_slow_syncs_sent_together)
            && !syncs_sent_together()) {
            std::cout << "[   NOTE   ] not tried: " << c.what << ": this build or kernel sends no syncs together\n";
            continue;
        }
        on_each_disk({&ext4_rare_commits, &xfs, &btrfs}, [&c](const disk_kind& kind,
                                                             const scratch_dir& dir,
                                                             mounted_disk& disk) {
            const bytes image = make_image(slices_end());
            put_image(disk.folder(), image);
            const std::string cut = "cut.img";
            c.runs(dir, disk, image, cut);
            disk.unmount();

            mounted_disk after(dir, kind, "after-cut", cut);
            ASSERT_TRUE(after) << after.why_not();
            expect_slices(after.folder(), image, all_outputs());
        });
    }
}

}  // namespace
