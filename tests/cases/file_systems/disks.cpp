// How the suite's disks are made, mounted and let go.

#include "disks.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace disks {

using namespace harness;

namespace {

bool installed(const std::string& program)
{
    if (program.find('/') != std::string::npos)
        return ::access(program.c_str(), X_OK) == 0;
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
        if (::access((dir + program).c_str(), X_OK) == 0)
            return true;
    }
    return false;
}

// Runs a command in the case's folder; its output, when it failed.
std::string failure_of(const scratch_dir& dir, const std::vector<std::string>& words,
                       std::string* out = nullptr)
{
    run_options options;
    options.command = words;
    const run_result result = run_tool(dir, options);
    if (out != nullptr)
        *out = result.out;
    if (result.status == 0)
        return "";
    return words[0] + " failed: " + result.err + result.out;
}

}  // namespace

mounted_disk::mounted_disk(const scratch_dir& dir, const disk_kind& kind, const std::string& folder,
                           const std::string& image)
    : dir_(dir), folder_(dir / folder)
{
    if (::geteuid() != 0) {
        why_not_ = "mounting a disk needs root";
        return;
    }
    if (kind.fuse && ::access("/dev/fuse", R_OK | W_OK) != 0) {
        why_not_ = "no /dev/fuse";
        return;
    }
    if (kind.needs_loop && ::access("/dev/loop-control", R_OK | W_OK) != 0) {
        why_not_ = "no loop devices";
        return;
    }
    for (const std::string& program : {kind.make[0], kind.mount[0]}) {
        if (!installed(program)) {
            why_not_ = "no " + program;
            return;
        }
    }
    image_ = image.empty() ? folder + ".img" : image;
    if (image.empty()) {
        // Sparse, and as small as XFS allows.
        write_file(dir / image_, {});
        fs::resize_file(dir / image_, std::uintmax_t{320} << 20);
        std::vector<std::string> make = kind.make;
        make.push_back(image_);
        if (!(why_not_ = failure_of(dir, make)).empty())
            return;
    }
    std::string source = image_;
    if (image.empty() && kind.cut && !serve(dir, folder))
        return;
    if (kind.needs_loop) {
        std::string device;
        const std::string file = served_.empty() ? image_ : (served_ / "disk").string();
        if (!(why_not_ = failure_of(dir, {"losetup", "--find", "--show", file}, &device))
                 .empty())
            return;
        loop_ = device.substr(0, device.find('\n'));
        source = loop_;
    }
    fs::create_directory(folder_);
    // A FUSE server may leave its mount program's group only after that
    // program has exited, when the harness kills what is left of the
    // group: ntfs-3g forks and exits first. A session of its own keeps
    // the server out of the harness's reach.
    std::vector<std::string> mount = kind.mount;
    if (kind.fuse)
        mount.insert(mount.begin(), {"setsid", "--wait"});
    mount.push_back(source);
    mount.push_back(folder_.string());
    if ((why_not_ = failure_of(dir, mount)).empty())
        mounted_ = true;
}

void mounted_disk::unmount()
{
    if (mounted_) {
        // A FUSE server may still be busy with the last close.
        for (int i = 0; i < 50 && !failure_of(dir_, {"umount", folder_.string()}).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        mounted_ = false;
    }
    if (!loop_.empty()) {
        (void)failure_of(dir_, {"losetup", "-d", loop_});
        loop_.clear();
    }
    if (!served_.empty()) {
        // The loop device may let go of the served file a moment late,
        // later still on a loaded machine (seconds, under a load of 48);
        // a lazy unmount at last ends the server once it has.
        bool gone = false;
        for (int i = 0; i < 300 && !gone; ++i) {
            gone = failure_of(dir_, {"umount", served_.string()}).empty();
            if (!gone)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!gone)
            ADD_FAILURE() << failure_of(dir_, {"umount", "--lazy", served_.string()})
                          << "the served disk was still busy";
        served_.clear();
    }
}

std::string mounted_disk::cut(const std::string& name) const
{
    EXPECT_FALSE(served_.empty()) << "a disk not served is never cut";
    const int fd = ::open((served_ / "cut").c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    if (fd < 0)
        return name;
    const std::string to = (dir_ / name).string();
    EXPECT_EQ(::write(fd, to.data(), to.size()), static_cast<ssize_t>(to.size()))
        << std::strerror(errno);
    EXPECT_EQ(::close(fd), 0) << std::strerror(errno);
    return name;
}


bool mounted_disk::serve(const scratch_dir& dir, const std::string& folder)
{
#ifdef SERVED_DISK
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        why_not_ = "no /dev/fuse to serve the disk through";
        return false;
    }
    const fs::path served = dir / ("served-" + folder);
    fs::create_directory(served);
    // Out of the harness's group, as the other FUSE servers are.
    if (!(why_not_ = failure_of(dir, {"setsid", "--wait", SERVED_DISK, image_, served.string()}))
             .empty())
        return false;
    served_ = served;
    return true;
#else
    (void)dir;
    (void)folder;
    why_not_ = "no libfuse3 to serve the disk through, for a copy a power cut could leave";
    return false;
#endif
}

run_options on_disk()
{
    run_options options;
    options.subfolder = disk_folder;
    return options;
}

void put_image(const fs::path& folder, const bytes& image)
{
    fs::remove(folder / image_name);
    write_file(folder / image_name, image);
    const int fd = ::open((folder / image_name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::fsync(fd), 0);
    ::close(fd);
}

void expect_contents(const fs::path& dir, const bytes& image)
{
    for (const row& r : rows) {
        SCOPED_TRACE(r.file_name);
        EXPECT_TRUE(read_file(dir / r.file_name) == expected_slice(image, r)) << "contents differ";
    }
}

}  // namespace disks
