// End-to-end cases of the Windows build, run under Wine by
// tests/scripts/windows-suite.sh, which skip elsewhere: files that another
// Windows program keeps open.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "harness/harness.h"
#include "windows_cases.h"

namespace {

using namespace harness;
using namespace windows_cases;

TEST(windows_sharing, a_leftover_another_program_keeps_open_is_left_as_it_is)
{
    REQUIRE_WINDOWS_BUILD("share modes");
    if (holder_command().empty())
        GTEST_SKIP() << "no SPLIT_IMAGE_HOLDER to hold a file open with";
    const image_folder dir;
    const bytes& image = dir.image;
    // A writable file under the name: the leftover of a run cut short.
    write_file(dir / "bank0.C", precious);
    fs::permissions(dir / "bank0.C", fs::perms(0644));
    holder held(dir, "bank0.C", 15);
    ASSERT_TRUE(held.ready());

    const run_result result = run_tool(dir);
    const run_result released = held.finish();

    EXPECT_EQ(released.status, 0);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, lines({len_line(slices_end())}));
    EXPECT_EQ(result.err, error_lines({"bank0.C: In use by another process, file kept unchanged"}));
    // Still there once the other program has closed it: no delete was left
    // waiting for that close.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "bank0.C")));
    EXPECT_TRUE(read_file(dir / "bank0.C") == precious);
    EXPECT_FALSE(read_only(dir / "bank0.C"));
    expect_slices(dir.path(), image, all_but("bank0.C"));

    // Let go, it is replaced like any leftover.
    expect_clean_run(run_tool(dir), dir.path(), image);
}

TEST(windows_sharing, a_leftover_held_for_a_moment_is_replaced_once_let_go)
{
    REQUIRE_WINDOWS_BUILD("share modes");
    if (holder_command().empty())
        GTEST_SKIP() << "no SPLIT_IMAGE_HOLDER to hold a file open with";
    const image_folder dir;
    const bytes& image = dir.image;
    write_file(dir / "bank0.C", precious);
    fs::permissions(dir / "bank0.C", fs::perms(0644));
    // Far less than the few seconds a run waits for a file in use.
    holder held(dir, "bank0.C", 1);
    ASSERT_TRUE(held.ready());

    const run_result result = run_tool(dir);

    expect_clean_run(result, dir.path(), image);
    EXPECT_EQ(held.finish().status, 0);
}

TEST(windows_sharing, a_leftover_mapped_by_another_program_is_waited_for_then_told_as_in_use)
{
    REQUIRE_WINDOWS_BUILD("share modes");
    if (holder_command().empty())
        GTEST_SKIP() << "no SPLIT_IMAGE_HOLDER to hold a file open with";
    struct hold {
        const char* what;
        int seconds;  // how long the view is mapped; 0: not at all
        bool another_users = false;
        std::string told;  // empty: a clean run
    };
    // A mapped file's delete is refused as a permission would be; a real
    // permission refusal, of a writable file too, is told at once.
    std::vector<hold> holds = {
        {"for a moment", 2, false, ""},
        {"for longer than a run waits", 15, false, "In use by another process, file kept unchanged"},
    };
    if (::geteuid() == 0)
        holds.push_back({"not at all, another user's in a sticky folder", 0, true,
                         reasons().permission_denied + ", file kept unchanged"});
    const bytes image = make_image(slices_end());
    for (const hold& h : holds) {
        SCOPED_TRACE(h.what);
        const image_folder dir(image);
        write_file(dir / "bank0.C", precious);
        fs::permissions(dir / "bank0.C", fs::perms(0644));
        run_options options;
        if (h.another_users) {
            // The suite's, as all else there; the tool runs as nobody, who
            // may read the image under any umask.
            fs::permissions(dir.path(), fs::perms(01777));
            fs::permissions(dir / image_name, fs::perms(0644));
            options.unprivileged = true;
        }
        run_result result;
        if (h.seconds > 0) {
            holder held(dir, "bank0.C", h.seconds, true);
            ASSERT_TRUE(held.ready());
            fs::remove(dir / "holder-ready");
            result = run_tool(dir, options);
            EXPECT_EQ(held.finish().status, 0);
            fs::remove(dir / "holder-release");
        } else {
            result = run_tool(dir, options);
        }

        // Where it was, as it was, when kept: not moved aside to be deleted
        // later.
        EXPECT_EQ(listing(dir.path()), with_outputs({image_name}));
        if (h.told.empty()) {
            expect_clean_run(result, dir.path(), image);
            continue;
        }
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, lines({len_line(slices_end())}));
        EXPECT_EQ(result.err, error_lines({"bank0.C: " + h.told}));
        EXPECT_TRUE(read_file(dir / "bank0.C") == precious);
        EXPECT_FALSE(read_only(dir / "bank0.C"));
        expect_slices(dir.path(), image, all_but("bank0.C"));
    }
}

}  // namespace
