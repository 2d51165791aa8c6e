// End-to-end case of a run that finds other things than its outputs under
// their names: a link, a folder, a FIFO or a device in the way.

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

// Each case puts something else under one output's name in a fresh image folder, runs the tool
// there and checks both the run and what was planted. An empty reason expects status 0, no error
// line and every output written. A filled one expects status 1, one error line for that name and
// every other output written all the same. The order matters: plant comes first, then both folders
// change owner, then the tool runs, and still looks last at what is left.
struct in_the_way {
    const char* what;
    const char* name;  // the output whose name is taken
    // Plants the thing in the image's directory; `outside` is a directory
    // of its own for anything a link points to.
    std::function<void(const fs::path& dir, const fs::path& outside)> plant;
    std::string reason;  // empty: the output is written as usual
    // Checks what must still hold of what was there.
    std::function<void(const fs::path& dir, const fs::path& outside)> still;
    bool needs_root = false;
};

// The type is taken with symlink_status, which follows no link: a link put in the file's place
// fails here even if it leads to the same bytes.
void expect_precious(const fs::path& path, fs::perms mode)
{
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << path;
    EXPECT_TRUE(read_file(path) == precious) << path;
    EXPECT_EQ(fs::status(path).permissions(), mode) << path;
}

void expect_link(const fs::path& path, const fs::path& target)
{
    // Reading the target of something that is no link throws, so the helper stops here; the caller
    // goes on with its other checks.
    ASSERT_TRUE(fs::is_symlink(path)) << path;
    // The target is compared as stored, not resolved, so a relative link must be given in its
    // relative form.
    EXPECT_EQ(fs::read_symlink(path), target);
}

TEST(names_in_the_way, are_never_written_through)
{
    const std::string symbolic_link = "Is a symbolic link";
    const std::string not_regular = "Not a regular file";
    const std::vector<in_the_way> cases = {
        {"a link to a file elsewhere, planted by another user", "bank0.C",
         [](const fs::path& dir, const fs::path& outside) {
             write_file(outside / "secret", precious);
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
             // The target is relative, so it resolves in the link's own folder, to the image
             // beside it. Writing through this link would overwrite the tool's own input.
             fs::create_symlink(image_name, dir / "vars.C");
         },
         symbolic_link,
         [](const fs::path& dir, const fs::path&) {
             expect_link(dir / "vars.C", image_name);
             EXPECT_TRUE(read_file(dir / image_name) == make_image(slices_end()));
         }},
        {"a dangling link", "const.C",
         [](const fs::path& dir, const fs::path& outside) {
             fs::create_symlink(outside / "missing", dir / "const.C");
         },
         symbolic_link,
         [](const fs::path& dir, const fs::path& outside) {
             expect_link(dir / "const.C", outside / "missing");
             // Looked up without following, so that even a dangling link created at the target
             // would count as existing.
             EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "missing")));
         }},
        // NTFS creates what a dangling link points to, unless the create
        // opens the name as it is.
        {"a dangling link to a name in the same folder", "bank0.C",
         [](const fs::path& dir, const fs::path&) { fs::create_symlink("target.bin", dir / "bank0.C"); },
         symbolic_link,
         [](const fs::path& dir, const fs::path&) {
             expect_link(dir / "bank0.C", "target.bin");
             EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "target.bin")));
         }},
        {"a hard link of a writable file", "bank1.C",
         [](const fs::path& dir, const fs::path& outside) {
             write_file(outside / "other", precious);
             fs::permissions(outside / "other", fs::perms(0644));
             // Both names now share one file, and the name in the way is a regular one. The output
             // can be written and the other name keep its bytes and mode only if a new file takes
             // the name, not if the old one is opened and overwritten.
             fs::create_hard_link(outside / "other", dir / "bank1.C");
         },
         "",
         [](const fs::path&, const fs::path& outside) {
             expect_precious(outside / "other", fs::perms(0644));
         }},
        {"an old output of mode 0200", "bank3.C",
         [](const fs::path& dir, const fs::path&) {
             write_file(dir / "bank3.C", precious);
             // Write permission without read permission for the owner, so the old output cannot
             // simply be read by an ordinary user before it is replaced.
             fs::permissions(dir / "bank3.C", fs::perms(0200));
         },
         "", nullptr},
        {"an old output of mode 06755", "bank4.C",
         [](const fs::path& dir, const fs::path&) {
             write_file(dir / "bank4.C", precious);
             // 06755 is 0755 plus the setuid and setgid bits. If any of them outlived the run, the
             // comparison with bank0.C's mode below would show it.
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
             // Opening a FIFO only for writing waits for a reader, and none comes here: a plain
             // open would hang the run rather than fail.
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
             ASSERT_EQ(::mknod((dir / "const.C").c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
             // mknod's mode is cut by the umask, so it is set again to the exact 0666 checked
             // afterwards.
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
    const bytes image = make_image(slices_end());
    for (const in_the_way& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && ::geteuid() != 0) {
            // A note and a continue, because GTEST_SKIP would leave the whole test and drop any
            // case after this one.
            std::cout << "[ NOTE     ] not run, needs root: " << c.what << "\n";
            continue;
        }
        const image_folder dir(image);
        scratch_dir outside;
        c.plant(dir.path(), outside.path());
        // Planted by the other user, in folders of its own; the tool runs
        // as the suite's user (root in CI).
        dir.hand_to_unprivileged();
        outside.hand_to_unprivileged();

        const run_result result = run_tool(dir);

        std::vector<std::string> written;
        for (const row& r : rows) {
            // The std::string makes this a comparison of characters, not of pointers. For the FIFO
            // case, written holds every row but bank6.C; with an empty reason it holds them all.
            if (c.reason.empty() || c.name != std::string(r.file_name))
                written.emplace_back(r.file_name);
        }
        EXPECT_EQ(result.status, c.reason.empty() ? 0 : 1);
        EXPECT_EQ(result.out, lines({len_line(slices_end())}));
        EXPECT_EQ(result.err,
                  c.reason.empty() ? "" : error_lines({std::string(c.name) + ": " + c.reason}));
        expect_slices(dir.path(), image, written);
        // bank0.C serves as the model of a newly created output, which works because the cases
        // with an empty reason take bank1.C, bank3.C and bank4.C. One that took bank0.C would be
        // compared with itself.
        if (c.reason.empty()) {
            // A new file's mode, never the old one's.
            EXPECT_EQ(status_of(dir / c.name).st_mode, status_of(dir / "bank0.C").st_mode)
                << c.name;
        }
        // Cases without a check of their own pass nullptr, and calling an empty std::function
        // throws.
        if (c.still)
            c.still(dir.path(), outside.path());
    }
}

}  // namespace
