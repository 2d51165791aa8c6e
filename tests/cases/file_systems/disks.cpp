// How the suite's disks are made, mounted and let go.

#include "disks.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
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

// The suite's own servers stay in the foreground, as the case's children.
bool served_here(const std::string& program)
{
#ifdef NETWORK_FS
    return program == NETWORK_FS;
#else
    (void)program;
    return false;
#endif
}

// A loop device on the file that lets go of it once nothing has the
// device open: the descriptor returned until the file system has it, the
// file system then, however its unmount comes. -1 and why, when none.
int loop_on(const std::string& file, std::string& device, std::string& why)
{
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    const int backing = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    int fd = -1;
    // Another process may take the free device first.
    for (int tries = 0; fd < 0 && control >= 0 && backing >= 0 && tries < 20; ++tries) {
        const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
        if (number < 0)
            break;
        device = "/dev/loop" + std::to_string(number);
        fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
        loop_config config = {};
        config.fd = static_cast<std::uint32_t>(backing);
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (fd >= 0 && ::ioctl(fd, LOOP_CONFIGURE, &config) != 0) {
            ::close(fd);
            fd = -1;
            if (errno != EBUSY)
                break;
        }
    }
    if (fd < 0)
        why = "no loop device for " + file + ": " + std::strerror(errno);
    for (const int other : {control, backing}) {
        if (other >= 0)
            ::close(other);
    }
    return fd;
}

// Whether the loop device has let go of the file, waiting for it while
// what is still on its way out of the kernel goes (an exFAT server's last
// close, say). The device, once free, may be another case's already.
bool let_go(const std::string& device, const std::string& file)
{
    const std::string backing = "/sys/block/" + fs::path(device).filename().string() + "/loop/backing_file";
    const auto holds = [&] {
        std::ifstream in(backing);
        std::string name;
        if (!std::getline(in, name))
            return false;
        const std::string deleted = " (deleted)";
        if (name.size() > deleted.size() && name.compare(name.size() - deleted.size(), deleted.size(), deleted) == 0)
            name.resize(name.size() - deleted.size());
        return name == file;
    };
    for (int i = 0; i < 300 && holds(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return !holds();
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
        const std::string file = served_.empty() ? (dir / image_).string() : (served_ / "disk").string();
        loop_file_ = fs::weakly_canonical(file).string();
        holding_ = loop_on(file, loop_, why_not_);
        if (holding_ < 0)
            return;
        source = loop_;
    }
    fs::create_directory(folder_);
    if (!watch_mount(folder_)) {
        why_not_ = "no guard for the mount: " + std::string(std::strerror(errno));
        ADD_FAILURE() << why_not_;
        return;
    }
    // A FUSE server may leave its mount program's group only after that
    // program has exited, when the harness kills what is left of the
    // group: ntfs-3g forks and exits first. A session of its own keeps
    // the server out of the harness's reach.
    std::vector<std::string> mount = kind.mount;
    if (kind.fuse && !served_here(mount[0]))
        mount.insert(mount.begin(), {"setsid", "--wait"});
    mount.push_back(served_here(mount[0]) ? (dir / source).string() : source);
    mount.push_back(folder_.string());
    if (served_here(mount[0]))
        why_not_ = server_.start(mount, folder_, SIGTERM);
    else
        why_not_ = failure_of(dir, mount);
    if (holding_ >= 0)
        ::close(holding_);
    holding_ = -1;
    mounted_ = why_not_.empty();
}

void mounted_disk::unmount()
{
    if (holding_ >= 0)
        ::close(holding_);
    holding_ = -1;
    if (mounted_) {
        // A FUSE server may still be busy with the last close.
        for (int i = 0; i < 50 && !failure_of(dir_, {"umount", folder_.string()}).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // A mount namespace made elsewhere while the disk was mounted holds
        // a copy of the mount, and with it the device, for as long as it
        // lives; none is made after the unmount here.
        release_copies(folder_);
        mounted_ = false;
    }
    if (!loop_.empty()) {
        if (!let_go(loop_, loop_file_))
            ADD_FAILURE() << loop_ << " still holds its file; mounts of " << folder_
                          << " still held by" << holders_of(folder_);
        loop_.clear();
    }
    const fs::path served = served_;
    if (!served.empty()) {
        // The device's last hold on the file may still be on its way, a
        // close the kernel defers.
        bool gone = false;
        for (int i = 0; i < 50 && !(gone = failure_of(dir_, {"umount", served.string()}).empty()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!gone)
            ADD_FAILURE() << failure_of(dir_, {"umount", "--lazy", served.string()})
                          << "the served disk was still busy; held by" << holders_of(served);
        // Copies made before the unmount here keep the server's mount;
        // none is made after it.
        release_copies(served);
        served_.clear();
    }
    EXPECT_TRUE(server_.ended()) << "a server was still running after its unmount; held by"
                                 << holders_of(folder_);
    EXPECT_TRUE(serving_.ended()) << "the disk's server was still running after its unmount; held by"
                                  << holders_of(served);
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
    if (!(why_not_ = serving_.start({SERVED_DISK, (dir / image_).string(), served.string()}, served,
                                    SIGTERM))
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
