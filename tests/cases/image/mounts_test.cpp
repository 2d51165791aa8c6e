// End-to-end cases of the image's way through the mounts it meets: a
// server that waits on itself, a folder mounted once used.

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

#ifdef LOOPING_FS
// A host folder served by looping_fs, which waits on itself for good once
// asked about its file system; the server is killed, and its mount let go,
// when the case is done.
class looping_mount {
public:
    looping_mount(const fs::path& folder, const fs::path& mountpoint) : mountpoint_(mountpoint)
    {
        fs::create_directory(mountpoint);
        fs::permissions(mountpoint, fs::perms(0755));
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl(LOOPING_FS, LOOPING_FS, folder.c_str(), mountpoint.c_str(), nullptr);
            ::_exit(127);
        }
        const dev_t outside = status_of(mountpoint.parent_path()).st_dev;
        for (int i = 0; i < 10000 && pid_ > 0 && !mounted_; ++i) {
            struct stat st;
            mounted_ = ::stat(mountpoint.c_str(), &st) == 0 && st.st_dev != outside;
            if (!mounted_ && ::waitpid(pid_, nullptr, WNOHANG) == pid_)
                pid_ = -1;
            ::usleep(1000);
        }
    }
    ~looping_mount()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (mounted_ && std::system(("umount --lazy " + mountpoint_.string()).c_str()) != 0)
            std::cout << "[ NOTE     ] could not unmount " << mountpoint_ << "\n";
    }
    looping_mount(const looping_mount&) = delete;
    looping_mount& operator=(const looping_mount&) = delete;

    bool mounted() const { return mounted_; }

private:
    fs::path mountpoint_;
    pid_t pid_ = -1;
    bool mounted_ = false;
};

#endif

// The system's own open asks nothing of the file system a link is on, so
// neither may the walk, which would wait with the server for good.
TEST(image_paths, a_link_on_a_server_that_waits_on_itself_when_asked_is_followed)
{
#ifdef LOOPING_FS
    REQUIRE_LINUX_BUILD("the Windows build follows no link under the image's name");
    REQUIRE_ROOT("to mount a FUSE file system");
    if (::access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "no /dev/fuse";
    const bytes image = make_image(slices_end());
    for (const runner& who : runners()) {
        SCOPED_TRACE(who.what);
        // Open to all whatever the umask, so that nobody may walk to it.
        scratch_dir served;
        fs::permissions(served.path(), fs::perms(0755));
        fs::create_directory(served / "served");
        fs::permissions(served / "served", fs::perms(0755));
        write_file(served / "served" / "image.bin", image);
        fs::permissions(served / "served" / "image.bin", fs::perms(0644));
        fs::create_symlink("image.bin", served / "served" / "way");
        const looping_mount mount(served / "served", served / "mount");
        if (!mount.mounted())
            GTEST_SKIP() << "looping_fs could not mount";
        scratch_dir dir;
        fs::create_symlink(served / "mount" / "way", dir / image_name);
        if (who.unprivileged)
            dir.hand_to_unprivileged();
        run_options options;
        options.unprivileged = who.unprivileged;

        const run_result result = run_tool(dir, options);

        expect_clean_run(result, dir.path(), image);
    }
#else
    GTEST_SKIP() << "no libfuse3 to build the file system that waits on itself with";
#endif
}

// What a command prints, whole; empty when it fails.
bytes output_of(const std::string& command)
{
    bytes said;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return said;
    unsigned char part[4096];
    for (std::size_t got; (got = std::fread(part, 1, sizeof part, pipe)) != 0;)
        said.insert(said.end(), part, part + got);
    return ::pclose(pipe) == 0 ? said : bytes();
}

TEST(image_paths, a_folder_on_the_way_that_is_mounted_once_used_is_mounted)
{
    REQUIRE_LINUX_BUILD("the Windows build follows no link under the image's name");
    REQUIRE_ROOT("to mount in a mount namespace of the run's own");
    // debugfs holds a folder that mounts tracefs when a path goes through
    // it, as an SD card's automount point or an NFS export's does.
    scratch_dir mounts;
    const std::string in_namespace =
        "mount -t debugfs none " + mounts.path().string() + " && exec \"$@\"";
    const bytes readme =
        output_of("unshare -m sh -c '" + in_namespace + "' sh cat " + (mounts / "tracing" / "README").string());
    if (readme.empty())
        GTEST_SKIP() << "no debugfs, or no tracefs under it";
    for (const std::vector<std::string>& tracer : {std::vector<std::string>(),
                                                   under_strace("inject=openat2:error=ENOSYS")}) {
        SCOPED_TRACE(tracer.empty() ? "as the system is" : "without openat2");
        scratch_dir dir;
        fs::create_symlink(mounts / "tracing" / "README", dir / image_name);
        run_options options;
        options.prefix = {"unshare", "-m", "sh", "-c", in_namespace, "sh"};
        options.prefix.insert(options.prefix.end(), tracer.begin(), tracer.end());

        const run_result result = run_tool(dir, options);

        expect_clean_run(result, dir.path(), readme);
    }
}

}  // namespace
