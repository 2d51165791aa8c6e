// End-to-end cases of the mode each output ends with: the read bits the
// umask allows, never more readable than the image, and the mode a run
// gives an output while it writes it.

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness/harness.h"

namespace {

using namespace harness;

// A group that neither root nor 'nobody' belongs to.
constexpr gid_t foreign_group = 4343;

// The image is readable by all, so the umask alone decides the result: 0444 & ~mask gives 0444 for
// 0222 and 0, 0400 for 077 and 0440 for 027. Each mask gets a new folder and two runs, the second
// meeting the read-only outputs of the first.
TEST(umasks, the_final_mode_has_the_read_bits_the_umask_allows)
{
    REQUIRE_LINUX_BUILD("the read-only mark on Windows is an attribute, not a mode");
    for (const int mask : {0222, 0, 077, 027}) {
        // The mask is printed in decimal: 027 shows as 23 and 0222 as 146.
        SCOPED_TRACE("umask " + std::to_string(mask));
        const image_folder dir;
        const bytes& image = dir.image;
        // Readable by all, whatever the suite's umask: only the tool's counts.
        fs::permissions(dir / image_name, fs::perms(0644));
        run_options options;
        options.umask = mask;

        const run_result result = run_tool(dir, options);

        expect_clean_run(result, dir.path(), image);
        for (const row& r : rows)
            EXPECT_EQ(status_of(dir / r.file_name).st_mode & 07777, 0444u & ~static_cast<unsigned>(mask))
                << r.file_name;
        // And a rerun under it finds them as the first run left them.
        expect_clean_run(run_tool(dir, options), dir.path(), image);
    }
}

// strace kills the first run at the chosen call, which leaves an empty bank0.C. A second run,
// without strace, must then replace it and finish as in a new folder.
TEST(umasks, a_run_killed_under_one_without_the_owners_write_bit_leaves_a_file_the_next_run_replaces)
{
    REQUIRE_LINUX_BUILD("the read-only mark on Windows is an attribute, not a mode");
    REQUIRE_STRACE();
    // Killed at its first write, or just after its create, at its lock.
    for (const char* call : {"write", "flock"}) {
        for (const int mask : {0222, 0777}) {
            SCOPED_TRACE(std::string("killed at the first ") + call + ", umask "
                         + std::to_string(mask));
            const image_folder dir;
            const bytes& image = dir.image;
            run_options options;
            options.umask = mask;
            options.prefix = under_strace(std::string("inject=") + call + ":signal=SIGKILL:when=1");

            const run_result killed = run_tool(dir, options);

            EXPECT_EQ(killed.signal, SIGKILL);
            ASSERT_TRUE(fs::is_regular_file(dir / "bank0.C"));
            EXPECT_EQ(fs::file_size(dir / "bank0.C"), 0u);
            // A create with 0600 alone would end as 0400 under umask 0222 and as 0 under 0777. The
            // full 0600 must therefore be in place whatever the umask, and already by the time of
            // the lock.
            EXPECT_EQ(status_of(dir / "bank0.C").st_mode & 07777, 0600u);

            // Under 0777 the outputs would end with 0444 & ~0777 = 0, no read bit at all, so the
            // second run uses 0222 for both cases. That still denies the owner's write bit.
            options.umask = 0222;
            // With the prefix left in, the second run would be killed at the same call.
            options.prefix.clear();
            const run_result result = run_tool(dir, options);

            expect_clean_run(result, dir.path(), image);
            EXPECT_EQ(listing(dir.path()), with_outputs({image_name}));
        }
    }
}

// The tool is held in its first write while the mode is read and another user tries to open the
// file. Both must happen before finish, since a completed output has mode 0444 instead. With umask
// 0 nothing is masked, so the 0600 has to come from the tool itself.
TEST(umasks, under_umask_000_no_other_user_can_open_an_output_being_written)
{
    REQUIRE_LINUX_BUILD("the read-only mark on Windows is an attribute, not a mode");
    REQUIRE_STRACE();
    const std::vector<std::string> held = under_strace(held_in_first_write);
    const image_folder dir;
    const bytes& image = dir.image;
    fs::permissions(dir / image_name, fs::perms(0644));
    run_options options;
    options.umask = 0;
    options.prefix = held;
    started_tool run = start_tool(dir, options);
    ASSERT_TRUE(appears(dir / "bank0.C"));

    const mode_t mode_while_written = status_of(dir / "bank0.C").st_mode & 07777;
    // The child's exit status ends up here: 0 for an open that worked, 1 for EACCES, 2 for another
    // error, 3 if it could not become the other user, and 4 if it did not exit normally.
    int other_user_open = -1;  // -1: not tried, not root
    const passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() == 0 && nobody != nullptr) {
        // A process that gives up root this way cannot take it back, so a child does it and the
        // suite keeps its own user.
        const pid_t other = ::fork();
        ASSERT_GE(other, 0);
        if (other == 0) {
            // The groups go before the user: after setuid the child would no longer have the right
            // to change them. It leaves by _exit, so that it neither runs the suite's exit
            // handlers nor flushes its copied buffers.
            if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0
                || ::setuid(nobody->pw_uid) != 0)
                ::_exit(3);
            const int fd = ::open((dir / "bank0.C").c_str(), O_WRONLY);
            ::_exit(fd >= 0 ? 0 : errno == EACCES ? 1 : 2);
        }
        int status = 0;
        ::waitpid(other, &status, 0);
        other_user_open = WIFEXITED(status) ? WEXITSTATUS(status) : 4;
    }
    const run_result result = finish(run);

    EXPECT_EQ(mode_while_written, 0600u);
    if (other_user_open != -1) {
        EXPECT_EQ(other_user_open, 1) << "0: opened for writing; 1: refused as it must be";
    }
    expect_clean_run(result, dir.path(), image);
    for (const row& r : rows)
        EXPECT_EQ(status_of(dir / r.file_name).st_mode & 07777, 0444u) << r.file_name;
}

// --- An output's mode and the image's ---------------------------------------

struct mode_case {
    // Set with chmod just before the run, so the suite's own umask has no part in it.
    mode_t image_mode;
    bool setgid_folder;      // the folder's group is foreign_group, and its files'
    bool image_in_group;     // the image's group is the folder's
    mode_t umask;
    // The permission bits of every output, the same for all rows.
    mode_t expected;
};

// Each case is run as each runner. An output starts from 0444 and loses what the umask denies and
// what the image does not grant: image 0604 under umask 022 gives 0404, and image 0644 under 027
// gives 0440.
TEST(output_modes, no_output_is_more_readable_than_the_image)
{
    REQUIRE_LINUX_BUILD("the read-only mark on Windows is an attribute, not a mode");
    const std::vector<mode_case> cases = {
        {0644, false, true, 022, 0444},
        {0640, false, true, 022, 0440},
        {0600, false, true, 022, 0400},
        {0604, false, true, 022, 0404},
        {0640, false, true, 027, 0440},
        {0644, false, true, 027, 0440},
        // New files take the folder's group: the group's bit stays when
        // that is the image's group too, or when anyone may read the image.
        {0640, true, true, 022, 0440},
        {0640, true, false, 022, 0400},
        {0644, true, false, 022, 0444},
        {0644, true, false, 027, 0440},
    };
    for (const runner& who : runners()) {
        for (const mode_case& c : cases) {
            char what[128];
            (void)std::snprintf(what, sizeof what, "image %04o%s%s, umask %03o, %s",
                                static_cast<unsigned>(c.image_mode),
                                c.setgid_folder ? " in a setgid folder" : "",
                                c.setgid_folder ? (c.image_in_group ? " of its group" : " of another group") : "",
                                static_cast<unsigned>(c.umask), who.what);
            SCOPED_TRACE(what);
            // Only root can give files to a group it does not belong to, as foreign_group is.
            if (c.setgid_folder && ::geteuid() != 0) {
                std::cout << "[ NOTE     ] not run, needs root: " << what << "\n";
                continue;
            }
            const image_folder dir;
            const bytes& image = dir.image;
            if (who.unprivileged)
                dir.hand_to_unprivileged();
            // In a folder without the setgid bit, new files take the group of the process that
            // creates them.
            gid_t outputs_group = who.group;
            if (c.setgid_folder) {
                outputs_group = foreign_group;
                ASSERT_EQ(::chown(dir.path().c_str(), who.self, foreign_group), 0);
                // The 02000 in 02777 is the setgid bit, which makes the outputs take foreign_group
                // from the folder.
                ASSERT_EQ(::chmod(dir.path().c_str(), 02777), 0);
                // With another group on the image, its group bit speaks of different people than
                // an output's does. Image 0640 then gives 0400, since keeping the bit would let
                // foreign_group read what it could not read in the image.
                ASSERT_EQ(::chown((dir / image_name).c_str(), who.self,
                                  c.image_in_group ? foreign_group : who.group), 0);
            }
            ASSERT_EQ(::chmod((dir / image_name).c_str(), c.image_mode), 0);
            run_options options;
            options.unprivileged = who.unprivileged;
            options.umask = static_cast<int>(c.umask);

            const run_result result = run_tool(dir, options);

            expect_clean_run(result, dir.path(), image);
            for (const row& r : rows) {
                const struct stat st = status_of(dir / r.file_name);
                EXPECT_EQ(st.st_mode & 07777, c.expected) << r.file_name;
                // The group is checked beside the mode because a group read bit says little until
                // it is known whose it is.
                EXPECT_EQ(st.st_gid, outputs_group) << r.file_name;
            }
        }
    }
}

}  // namespace
