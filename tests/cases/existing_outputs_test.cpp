// End-to-end cases of a run that finds its outputs under their names: a
// rerun, a leftover, a kept file that differs or cannot be read.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "harness/harness.h"

namespace {

using namespace harness;

// --- Reruns and existing outputs --------------------------------------------

TEST(existing_outputs, a_rerun_on_the_same_image_changes_nothing)
{
    // Root may write a read-only file and an ordinary user may not, so the rerun is tried with and
    // without the suite's own rights.
    for (const bool unprivileged : {false, true}) {
        SCOPED_TRACE(unprivileged ? "as nobody" : "as the suite's user");
        const image_folder dir;
        const bytes& image = dir.image;
        dir.hand_to_unprivileged();
        run_options options;
        options.unprivileged = unprivileged;
        ASSERT_EQ(run_tool(dir, options).status, 0);
        // Taken between the two runs, in the order of rows, so that before[i] belongs to rows[i].
        std::vector<struct stat> before;
        for (const row& r : rows)
            before.push_back(status_of(dir / r.file_name));

        const run_result result = run_tool(dir, options);

        expect_clean_run(result, dir.path(), image);
        EXPECT_EQ(listing(dir.path()), with_outputs({image_name}));
        for (std::size_t i = 0; i < std::size(rows); ++i) {
            SCOPED_TRACE(rows[i].file_name);
            const struct stat after = status_of(dir / rows[i].file_name);
            // A new file renamed over the old one would change the inode, and a write in place
            // would change the time: it takes both checks to show that the output was left alone.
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
    const image_folder dir;
    const bytes& image = dir.image;
    ASSERT_EQ(run_tool(dir).status, 0);
    // In seconds since 1970, well past 2147483647, where a signed 32-bit time ends.
    const std::int64_t year_2100 = 4102444800;
    const timespec stamp[2] = {{year_2100, 0}, {year_2100, 0}};
    // The image gets the same stamp as the outputs, so the rerun meets the late time on what it
    // reads as well as on what it finds already written.
    for (const std::string& name : with_outputs({image_name}))
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), stamp, 0), 0) << name;

    const run_result result = run_tool(dir);

    expect_clean_run(result, dir.path(), image);
    // A file written again would carry the present time, so the kept stamp shows that the rerun
    // only looked at it.
    for (const row& r : rows)
        EXPECT_EQ(status_of(dir / r.file_name).st_mtim.tv_sec, year_2100) << r.file_name;
}

// Read-only outputs are kept even when they no longer match the image: the run reports each of
// them and exits 1 instead of replacing it.
TEST(existing_outputs, a_rerun_on_another_image_keeps_the_first_runs_files)
{
    const image_folder dir;
    const bytes& first = dir.image;
    ASSERT_EQ(run_tool(dir).status, 0);

    // The new image takes the place of the first under the same name, so every output on the disk
    // now differs from the slice the rerun would write.
    write_file(dir / image_name, make_image(slices_end(), 0xA5A5A5A5));
    const run_result result = run_tool(dir);

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, lines({len_line(slices_end())}));
    EXPECT_EQ(result.err, error_lines(failures(all_outputs(), kept_unchanged())));
    EXPECT_EQ(listing(dir.path()), with_outputs({image_name}));
    // Compared with the first image, not with the one now in the folder.
    expect_slices(dir.path(), first, all_outputs());
}

TEST(existing_outputs, a_kept_file_that_differs_from_its_slice_is_told)
{
    const image_folder dir;
    const bytes& image = dir.image;
    ASSERT_EQ(run_tool(dir).status, 0);

    struct change {
        const char* name;
        std::function<void(bytes&)> apply;
    };
    // Flipping one bit in the middle keeps the length, so only a comparison of the contents finds
    // it; the other two changes differ in length as well.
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
        // The outputs are read-only, so the mode is opened for the write and then closed again.
        // Left writable, the file would count as a leftover and be replaced, not reported.
        fs::permissions(dir / c.name, fs::perms(0644));
        write_file(dir / c.name, contents);
        fs::permissions(dir / c.name, fs::perms(0444));
        changed.emplace_back(c.name);
    }
    if (!windows_build())
        fs::permissions(dir / "bank6.C", fs::perms::none);
    // Read after the changes and before the run, in the order of changed, so that kept[i] is what
    // changed[i] must still hold afterwards.
    std::vector<bytes> kept;
    for (const std::string& name : changed)
        kept.push_back(read_file(dir / name));
    dir.hand_to_unprivileged();
    run_options options;
    // Root would read bank6.C in spite of its empty mode, and the unreadable case would not arise.
    options.unprivileged = true;

    const run_result result = run_tool(dir, options);

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, lines({len_line(slices_end())}));
    // Built by walking rows, not the list of changes, so the messages are expected in the order of
    // the outputs whatever order the changes were made in.
    std::vector<std::string> told;
    for (const row& r : rows) {
        if (std::find(changed.begin(), changed.end(), r.file_name) != changed.end())
            told.push_back(std::string(r.file_name) + ": "
                           + (r.file_name == std::string("bank6.C") ? unreadable_kept() : kept_unchanged()));
    }
    EXPECT_EQ(result.err, error_lines(told));
    for (std::size_t i = 0; i < changed.size(); ++i)
        EXPECT_TRUE(read_file(dir / changed[i]) == kept[i]) << changed[i];
    // The changed files were checked above against their own contents; the rest must still be
    // exact slices. Each changed name has to be among the outputs, since erasing at the end
    // iterator is undefined.
    std::vector<std::string> untouched = all_outputs();
    for (const std::string& name : changed)
        untouched.erase(std::find(untouched.begin(), untouched.end(), name));
    expect_slices(dir.path(), image, untouched);
}

TEST(existing_outputs, a_kept_file_whose_read_fails_is_told_so_and_kept)
{
    // Wine reads a file in the program's own process, so strace fails
    // that read there too.
    SKIP_FOR(under_strace("").empty() ? "needs strace" : "");
    const image_folder dir;
    ASSERT_EQ(run_tool(dir).status, 0);
    // Only the reads of bank0.C fail, whatever else the start reads; in
    // any of Wine's threads, which read at an offset.
    std::vector<std::string> failing = under_strace("inject=read,pread64:error=EIO:when=1");
    // Placed before the prefix's last element, among strace's own options. -P limits strace to
    // calls that touch bank0.C, and -f follows the threads and child processes.
    failing.insert(failing.end() - 1, {"-f", "-P", (dir / "bank0.C").string()});
    run_options options;
    options.prefix = failing;

    const run_result result = run_tool(dir, options);

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, lines({len_line(slices_end())}));
    EXPECT_EQ(result.err, error_lines({"bank0.C: " + reasons().io_error + ", file kept unchanged"}));
    EXPECT_EQ(listing(dir.path()), with_outputs({image_name}));
    // bank0.C is included: the failure was only injected, so its bytes must still be the slice.
    expect_slices(dir.path(), dir.image, all_outputs());
}

TEST(existing_outputs, one_made_writable_by_hand_is_replaced)
{
    const image_folder dir;
    const bytes& first = dir.image;
    ASSERT_EQ(run_tool(dir).status, 0);
    // The write permission is what sets bank3.C apart from the other outputs, whatever it holds.
    fs::permissions(dir / "bank3.C", fs::perms(0644));
    write_file(dir / "bank3.C", bytes(100000, 0x11));

    const bytes second = make_image(slices_end(), 0xA5A5A5A5);
    write_file(dir / image_name, second);
    const run_result result = run_tool(dir);

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, lines({len_line(slices_end())}));
    // The run still exits 1, because the read-only outputs hold slices of the first image and are
    // reported as kept.
    const std::vector<std::string> others = all_but("bank3.C");
    EXPECT_EQ(result.err, error_lines(failures(others, kept_unchanged())));
    // The folder ends up mixed: bank3.C comes from the second image and the others from the first.
    expect_slices(dir.path(), second, {"bank3.C"});
    expect_slices(dir.path(), first, others);
}

TEST(existing_outputs, a_rerun_that_counts_them_as_written_has_each_and_the_folder_synced)
{
    REQUIRE_LINUX_BUILD("Windows flushes a file only through a handle that may write it");
    REQUIRE_STRACE();
    // The run that wrote them may have died, or may still work beside this
    // one, before their marks and names reached the disk.
    const image_folder dir;
    const bytes& image = dir.image;
    // The log gets a folder of its own, so that it does not lie among the outputs being checked.
    const scratch_dir logs;
    const fs::path log = logs / "syncs";
    expect_clean_run(run_tool(dir), dir.path(), image);

    // Only this second run is logged, so the syncs found below cannot be those of the run that
    // wrote the files.
    expect_clean_run(run_logging_syncs(dir, log, ""), dir.path(), image);

    for (const row& r : rows)
        EXPECT_TRUE(fsync_logged(log, dir / r.file_name)) << r.file_name << '\n' << text_of(log);
    // Syncing a file does not make its name durable; that takes a sync of the folder.
    EXPECT_TRUE(fsync_logged(log, dir.path())) << text_of(log);
}

// --- A leftover its owner may write but not read ----------------------------

TEST(existing_outputs, a_leftover_its_owner_may_not_read_is_replaced)
{
    REQUIRE_LINUX_BUILD("Windows has no such mode, and Wine opens no file of mode 0200");
    const image_folder dir;
    const bytes& image = dir.image;
    write_file(dir / "bank0.C", make_image(100, 0x12345678));
    // Mode 0200 lets the owner write but not read, so the run has to replace the file without
    // looking at its contents first.
    fs::permissions(dir / "bank0.C", fs::perms::owner_write);
    dir.hand_to_unprivileged();
    run_options options;
    // Root could read the file whatever its mode, so the case needs an ordinary user.
    options.unprivileged = true;
    expect_clean_run(run_tool(dir, options), dir.path(), image);
}

}  // namespace
