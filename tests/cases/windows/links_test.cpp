// End-to-end cases of the Windows build, run under Wine by
// tests/scripts/windows-suite.sh, which skip elsewhere: links the name
// check must see through.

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

// One way to plant bank0.C as a link, with the refusal it must draw. The case makes `here` and
// writes the image before it calls `plant`, and keeps the returned path to compare the target with
// after the run.
struct link_shape {
    const char* what;
    // Where the tool runs, within the case's folder; empty: the folder itself.
    std::string folder;
    // Plants the link bank0.C in `here`, pointing to a file with the
    // precious bytes, somewhere in `outside` or in `here`; returns that file.
    std::function<fs::path(const fs::path& here, const fs::path& outside)> plant;
    std::string reason;
};

// Each shape gets one run, which must refuse the link, leave its target as it was and still write
// every other output: a refused name costs the run its exit status, not the rest of its work.
TEST(windows_links, deletes_nothing_when_the_name_check_cannot_show_its_own_name)
{
    REQUIRE_WINDOWS_BUILD("name check");
    // Five levels of 60 characters and a separator each add 5 * 61 = 305 characters below
    // `outside`, past the 260 of MAX_PATH, while each single name stays short enough for the host.
    // The lambdas hold this string by reference, so it must outlive `shapes`.
    const std::string deep_folder(60, 'd');
    const std::vector<link_shape> shapes = {
        {"a link to a file whose final path is longer than MAX_PATH", "",
         [&](const fs::path& here, const fs::path& outside) {
             fs::path deep = outside;
             for (int level = 0; level < 5; ++level)
                 deep /= deep_folder;
             fs::create_directories(deep);
             write_file(deep / "secret", precious);
             fs::create_symlink(deep / "secret", here / "bank0.C");
             return deep / "secret";
         },
         "Is a symbolic link"},
        {"a link to a file of the same name whose final path is longer than MAX_PATH", "",
         [&](const fs::path& here, const fs::path& outside) {
             fs::path deep = outside;
             for (int level = 0; level < 5; ++level)
                 deep /= deep_folder;
             fs::create_directories(deep);
             // Link and target share their last name, so a check that compared only the end of the
             // path would take one for the other.
             write_file(deep / "bank0.C", precious);
             fs::create_symlink(deep / "bank0.C", here / "bank0.C");
             return deep / "bank0.C";
         },
         "Is a symbolic link"},
        {"a link to a file elsewhere, from a folder named outside the ANSI code page",
         "\xE7\x89\x87\xE4\xBB\xAE\xE5\x90\x8D-\xF0\x9F\x8E\xB5",  // katakana, a note
         [](const fs::path& here, const fs::path& outside) {
             write_file(outside / "secret", precious);
             fs::create_symlink(outside / "secret", here / "bank0.C");
             return outside / "secret";
         },
         "Is a symbolic link"},
        {"a link to the same name in other case", "",
         [](const fs::path& here, const fs::path&) {
             // Two separate entries on a host that minds case, yet one name by Windows rules. The
             // target also lies in the tool's own folder, so only the case of the letters gives
             // the link away.
             write_file(here / "bank0.c", precious);
             fs::create_symlink("bank0.c", here / "bank0.C");
             return here / "bank0.c";
         },
         "Leads to a file named in other case"},
    };
    const bytes image = make_image(slices_end());
    for (const link_shape& shape : shapes) {
        SCOPED_TRACE(shape.what);
        scratch_dir dir;
        scratch_dir outside;
        // With an empty `folder` this is still the case's folder, and create_directories accepts
        // one that exists.
        const fs::path here = dir / shape.folder;
        fs::create_directories(here);
        write_file(here / image_name, image);
        const fs::path target = shape.plant(here, outside.path());
        // Set before the run so that a mode changed through the link shows when it is compared at
        // the end.
        fs::permissions(target, fs::perms(0640));
        // Planted by the other user, in folders of its own; the tool runs
        // as the suite's user (root in CI).
        dir.hand_to_unprivileged();
        outside.hand_to_unprivileged();

        run_options options;
        options.subfolder = shape.folder;
        const run_result result = run_tool(dir, options);

        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, lines({len_line(slices_end())}));
        EXPECT_EQ(result.err, error_lines({"bank0.C: " + shape.reason}));
        ASSERT_TRUE(fs::is_symlink(here / "bank0.C"));
        // With an error code, a target that is gone fails the expectation instead of throwing out
        // of the case.
        std::error_code error;
        EXPECT_TRUE(fs::equivalent(here / "bank0.C", target, error)) << error.message();
        // equivalent follows the link; symlink_status does not, so this shows that the target
        // itself was not replaced by a link.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target, error)));
        EXPECT_TRUE(read_file(target) == precious);
        EXPECT_EQ(fs::status(target, error).permissions(), fs::perms(0640));
        expect_slices(here, image, all_but("bank0.C"));
    }
}

TEST(windows_links, a_link_to_the_root_of_another_tmpfs_is_never_followed)
{
    REQUIRE_WINDOWS_BUILD("name check across file systems of one number");
    const bytes image = make_image(slices_end());
    // The target of the second shape holds just what bank0.C should and is read-only, so neither
    // content nor mode sets it apart from a finished output.
    const bytes slice = expected_slice(image, rows[0]);
    struct shape {
        const char* what;
        const char* name;
        bytes target;
        fs::perms mode;
        std::string out;
        std::vector<std::string> written;
    };
    // A linked image ends the run before any output, hence "bad file " and an empty list; a linked
    // output is met after the length line, and the others are still written.
    const shape shapes[] = {
        {"the image", image_name, image, fs::perms(0644), lines({"bad file "}), {}},
        {"a read-only output holding its slice", "bank0.C", slice, fs::perms(0444),
         lines({len_line(slices_end())}), all_but("bank0.C")},
        {"a writable output", "bank0.C", precious, fs::perms(0644), lines({len_line(slices_end())}),
         all_but("bank0.C")},
    };
    for (const shape& s : shapes) {
        SCOPED_TRACE(s.what);
        scratch_dir dir;
        const tmpfs_root here_root(dir / "here");
        const tmpfs_root other_root(dir / "other");
        SKIP_FOR(here_root.why_not() + other_root.why_not());
        const fs::path here = dir / "here";
        const fs::path target = dir / "other" / s.name;
        write_file(target, s.target);
        fs::permissions(target, s.mode);
        // Where the image is the link, a file written here would already hold the name and
        // create_symlink would throw.
        if (s.name != std::string(image_name))
            write_file(here / image_name, image);
        fs::create_symlink(target, here / s.name);
        // The case rests on both roots having the same inode number; if they differed, it would
        // pass without trying anything.
        ASSERT_EQ(status_of(here).st_ino, status_of(dir / "other").st_ino);
        run_options options;
        options.subfolder = "here";

        const run_result result = run_tool(dir, options);

        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, s.out);
        EXPECT_EQ(result.err, error_lines({std::string(s.name) + ": Is a symbolic link"}));
        EXPECT_TRUE(fs::is_symlink(here / s.name));
        EXPECT_TRUE(read_file(target) == s.target);
        EXPECT_EQ(fs::status(target).permissions(), s.mode);
        // Outputs written into the folder the link leads to would show up here.
        EXPECT_EQ(listing(dir / "other"), std::set<std::string>({s.name}));
        expect_slices(here, image, s.written);
    }
}

}  // namespace
