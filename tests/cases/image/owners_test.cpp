// End-to-end cases of whose links the image's name is followed through,
// and whose FIFOs and devices are read, as root and as 'nobody'.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness/harness.h"
#include "image_cases.h"

namespace {

using namespace harness;
using namespace image_cases;

TEST(image_owners, another_users_link_fifo_or_device_is_refused_at_once)
{
    REQUIRE_LINUX_BUILD("Wine shows a Windows program no owner of a link, FIFO or device");
    REQUIRE_ROOT("to plant another user's link, FIFO and device");
    const std::vector<name_case> cases = {
        {"another user's link to the runner's private file",
         [](planting& p) {
             p.untouchable = private_file(p);
             fs::create_symlink(p.untouchable, p.dir / image_name);
             give(p.dir / image_name, p.who.other);
         },
         other_users_link},
        {"the runner's link to another user's link to the runner's private file",
         [](planting& p) {
             p.untouchable = private_file(p);
             fs::create_symlink(p.untouchable, p.elsewhere / "planted");
             give(p.elsewhere / "planted", p.who.other);
             fs::create_symlink(p.elsewhere / "planted", p.dir / image_name);
         },
         other_users_link},
        {"another user's FIFO", other_users_fifo, other_users_non_file},
        {"the runner's link to another user's FIFO",
         [](planting& p) {
             ASSERT_EQ(::mkfifo((p.elsewhere / "fifo").c_str(), 0666), 0);
             give(p.elsewhere / "fifo", p.who.other);
             fs::create_symlink(p.elsewhere / "fifo", p.dir / image_name);
             p.untouchable = p.elsewhere / "fifo";
         },
         other_users_non_file},
        {"another user's device node",
         [](planting& p) {
             ASSERT_EQ(::mknod((p.dir / image_name).c_str(), S_IFCHR | 0666, ::makedev(1, 5)), 0);
             give(p.dir / image_name, p.who.other);
         },
         other_users_non_file},
    };
    run_name_cases(cases, false);
}

TEST(image_owners, the_runners_own_links_and_fifo_and_another_users_file_are_read)
{
    REQUIRE_LINUX_BUILD("the Windows build follows no link under the image's name, and sees no FIFO");
    const std::vector<name_case> cases = {
        {"the runner's link to an image elsewhere", link_to_image_elsewhere, ""},
        {"the runner's links, one to the next, each read from its own folder",
         [](planting& p) {
             write_file(p.elsewhere / "image.bin", p.image);
             fs::create_directory(p.dir / "sub");
             fs::create_symlink(fs::path("..") / ".." / p.elsewhere.filename() / "image.bin",
                                p.dir / "sub" / "next");
             fs::create_symlink(fs::path("sub") / "next", p.dir / image_name);
         },
         ""},
        {"the runner's FIFO, with a writer", fifo_with_writer, ""},
        {"the runner's link to the runner's FIFO elsewhere, with a writer",
         [](planting& p) {
             ASSERT_EQ(::mkfifo((p.elsewhere / "fifo").c_str(), 0644), 0);
             fs::create_symlink(p.elsewhere / "fifo", p.dir / image_name);
             p.writer = std::make_unique<fifo_writer>(p.elsewhere / "fifo", p.image);
         },
         ""},
        {"a link to standard input, a pipe",
         [](planting& p) {
             write_file(p.elsewhere / "image.bin", p.image);
             fs::create_symlink("/dev/stdin", p.dir / image_name);
             const std::string feed = "cat " + (p.elsewhere / "image.bin").string() + " | \"$@\"";
             p.options.prefix = {"/bin/sh", "-c", feed, "sh"};
         },
         "", false},
    };
    run_name_cases(cases, false);
    if (::geteuid() != 0) {
        std::cout << "[ NOTE     ] not run, needs root: another user's image\n";
        return;
    }
    // A colleague's image in a shared folder.
    const std::vector<name_case> others = {
        {"another user's regular file",
         [](planting& p) {
             write_file(p.dir / image_name, p.image);
             fs::permissions(p.dir / image_name, fs::perms(0644));
             give(p.dir / image_name, p.who.other);
         },
         ""},
    };
    run_name_cases(others, false);
}

TEST(image_owners, with_no_proc_the_name_is_opened_again_and_checked)
{
    REQUIRE_LINUX_BUILD("Wine needs /proc, and the Windows build opens no descriptor through it");
    REQUIRE_ROOT("to mount an empty /proc in a mount namespace of the run's own");
    if (sanitized())
        GTEST_SKIP() << "the sanitizers' runtime reads /proc as the tool starts";
    const std::vector<name_case> cases = {
        {"a regular file",
         [](planting& p) { write_file(p.dir / image_name, p.image); }, ""},
        {"the runner's link to an image elsewhere", link_to_image_elsewhere, ""},
        {"the runner's FIFO, with a writer", fifo_with_writer, ""},
        {"another user's FIFO", other_users_fifo, other_users_non_file},
    };
    run_name_cases(cases, true);
}

TEST(image_owners, roots_link_to_a_loop_device_over_an_image_is_read)
{
    REQUIRE_LINUX_BUILD("a Windows program reads no host device");
    REQUIRE_ROOT("to set up a loop device");
    scratch_dir backing;
    const bytes image = make_image(slices_end());
    write_file(backing / "image.bin", image);
    const loop_device device(backing / "image.bin");
    if (device.path().empty())
        GTEST_SKIP() << "no loop device to be had: " << device.said();
    scratch_dir dir;
    fs::create_symlink(device.path(), dir / image_name);

    const run_result result = run_tool(dir);

    expect_clean_run(result, dir.path(), image);
    // The device is its group's, which is not the outputs'.
    const struct stat node = status_of(device.path());
    for (const row& r : rows) {
        EXPECT_EQ(status_of(dir / r.file_name).st_mode & 07777,
                  0400u | (node.st_mode & S_IROTH ? 0004u : 0u))
            << r.file_name;
    }
}

// Holds a write lease on a file, as a file server does for its clients,
// and lets it go when the system asks, as they do; killed when the case
// is done.
class lease_holder {
public:
    explicit lease_holder(const fs::path& file)
    {
        int told[2];
        if (::pipe(told) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(told[0]);
            ::alarm(20);
            leased = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
            (void)std::signal(SIGIO, [](int) { (void)::fcntl(leased, F_SETLEASE, F_UNLCK); });
            const char state = leased >= 0 && ::fcntl(leased, F_SETLEASE, F_WRLCK) == 0 ? 'y' : 'n';
            (void)!::write(told[1], &state, 1);
            for (;;)
                ::pause();
        }
        ::close(told[1]);
        char state = 'n';
        held_ = pid_ > 0 && ::read(told[0], &state, 1) == 1 && state == 'y';
        ::close(told[0]);
    }
    ~lease_holder()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    lease_holder(const lease_holder&) = delete;
    lease_holder& operator=(const lease_holder&) = delete;

    bool held() const { return held_; }

private:
    static inline int leased = -1;  // the child's, for its signal handler
    pid_t pid_ = -1;
    bool held_ = false;
};

TEST(image_owners, an_image_under_a_lease_is_read_once_the_lease_is_let_go)
{
    REQUIRE_LINUX_BUILD("the lease is on the Linux build's open");
    const bytes image = make_image(slices_end());
    for (const runner& who : runners()) {
        SCOPED_TRACE(who.what);
        const image_folder dir(image);
        fs::permissions(dir / image_name, fs::perms(0644));
        if (who.unprivileged)
            dir.hand_to_unprivileged();
        const lease_holder lease(dir / image_name);
        if (!lease.held())
            GTEST_SKIP() << "no lease to be had on this file system";
        run_options options;
        options.unprivileged = who.unprivileged;

        const run_result result = run_tool(dir, options);

        expect_clean_run(result, dir.path(), image);
    }
}

}  // namespace
