// End-to-end cases on the disks users really write to: FAT, exFAT and NTFS
// through FUSE, a mount with no locks, and an ext4 disk whose power is cut
// while a run is held. Each disk is made and mounted here, which takes
// root; a case skips, saying why, where the machine has no FUSE, no loop
// devices or not the program that makes the file system.
//
// Also here: failures forced right after an output is created, and the
// tool's own standard streams redirected into an output's name.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

namespace {

using namespace harness;

const char* const disk_folder = "disk";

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

// How a kind of disk is made and mounted.
struct disk_kind {
    const char* name;
    std::vector<std::string> make;  // run with the image's name after it
    bool needs_loop;                // mounted from a loop device
    bool fuse;
    std::vector<std::string> mount;  // run with the image or device, then the folder
};

const disk_kind exfat = {"exFAT", {"mkfs.exfat"}, true, true, {"mount.exfat-fuse"}};
const disk_kind ntfs = {"NTFS", {"mkntfs", "-F", "-f", "-q"}, false, true, {"ntfs-3g"}};
const disk_kind fat = {"FAT", {"mkfs.fat"}, false, true, {"fusefat", "-o", "rw+"}};
// Journal commits every second, so that a cut a little later shows what a
// default mount shows after five.
const disk_kind ext4 = {"ext4", {"mkfs.ext4", "-q"}, true, false, {"mount", "-o", "commit=1"}};
// Each keeps a mode only once its own file is synced. XFS mounts a UUID
// once only, and a copy of a disk has the disk's; the disk itself stays
// mounted, after its unmount here, in any mount namespace that another
// process made meanwhile (a case without /dev or /proc, side by side with
// this one), for as long as that process lives.
const disk_kind xfs = {"XFS", {"mkfs.xfs", "-q"}, true, false, {"mount", "-o", "nouuid"}};
const disk_kind btrfs = {"Btrfs", {"mkfs.btrfs", "-q"}, true, false, {"mount"}};

// A disk image in the case's folder, mounted on its own folder there, and
// unmounted and its loop device let go on every way out.
class mounted_disk {
public:
    // Makes a new disk; with `image` given, mounts that image as it is.
    mounted_disk(const scratch_dir& dir, const disk_kind& kind, const std::string& folder,
                 const std::string& image = "")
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
        if (kind.needs_loop) {
            std::string device;
            if (!(why_not_ = failure_of(dir, {"losetup", "--find", "--show", image_}, &device))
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

    ~mounted_disk() { unmount(); }
    mounted_disk(const mounted_disk&) = delete;
    mounted_disk& operator=(const mounted_disk&) = delete;

    void unmount()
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
    }

    explicit operator bool() const { return mounted_; }
    const std::string& why_not() const { return why_not_; }
    const std::string& image() const { return image_; }
    const fs::path& folder() const { return folder_; }

private:
    const scratch_dir& dir_;
    fs::path folder_;
    std::string image_;
    std::string loop_;
    std::string why_not_;
    bool mounted_ = false;
};

run_options on_disk()
{
    run_options options;
    options.subfolder = disk_folder;
    return options;
}

// A new image, on the disk itself: a power cut must not take it. Written
// as a new file, since the FUSE FAT driver cannot empty one.
void put_image(const fs::path& folder, const bytes& image)
{
    fs::remove(folder / image_name);
    write_file(folder / image_name, image);
    const int fd = ::open((folder / image_name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::fsync(fd), 0);
    ::close(fd);
}

std::vector<std::string> all_but(const std::string& name)
{
    std::vector<std::string> names = all_outputs();
    names.erase(std::remove(names.begin(), names.end(), name), names.end());
    return names;
}

// Each output holds its slice of the image, whatever its mode.
void expect_contents(const fs::path& dir, const bytes& image)
{
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_TRUE(read_file(dir / r.name) == expected_slice(image, r)) << "contents differ";
    }
}

// Runs `body` on a new disk of each kind, in a folder of its own. The kinds
// this machine cannot mount are told; a case that could try none is
// skipped.
template <typename Body>
void on_each_disk(std::initializer_list<const disk_kind*> kinds, Body body)
{
    std::string skipped;
    bool tried = false;
    for (const disk_kind* kind : kinds) {
        SCOPED_TRACE(kind->name);
        scratch_dir dir;
        mounted_disk disk(dir, *kind, disk_folder);
        if (!disk) {
            skipped += std::string(" ") + kind->name + ": " + disk.why_not() + ";";
            continue;
        }
        tried = true;
        body(*kind, dir, disk);
    }
    if (!skipped.empty())
        std::cout << "[   NOTE   ] not tried on" << skipped << '\n';
    if (!tried)
        GTEST_SKIP() << "no disk could be mounted:" << skipped;
}

// --- File systems without modes, locks or a read-only mark ----------------

TEST(file_systems, where_the_read_only_mark_does_not_hold_each_output_keeps_its_slice_and_is_told)
{
    on_each_disk({&exfat, &ntfs, &fat}, [](const disk_kind&, const scratch_dir& dir,
                                           const mounted_disk& disk) {
        // A second run on another image replaces what the first one left.
        for (const std::uint32_t seed : {0u, 0x5A5A5A5Au}) {
            const bytes image = make_image(393216, seed);
            put_image(disk.folder(), image);
            const run_result result = run_tool(dir, on_disk());
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.out, lines({len_line(393216)}));
            EXPECT_EQ(result.err, error_lines(failures(all_outputs(),
                                                       "Read-only mark not kept by the file system")));
            EXPECT_EQ(listing(disk.folder()), with_outputs({image_name}));
            expect_contents(disk.folder(), image);
        }
    });
}

TEST(file_systems, on_network_mounts_outputs_are_written_and_leftovers_replaced)
{
#ifdef NETWORK_FS
    // With no lock manager, and with NFS's locks, whose exclusive lock takes
    // a descriptor open for writing.
    const disk_kind network_mounts[] = {
        {"no locks", {"true"}, false, true, {NETWORK_FS, "--no-locks"}},
        {"NFS locks", {"true"}, false, true, {NETWORK_FS, "--nfs-locks"}},
    };
    for (const disk_kind& kind : network_mounts) {
        SCOPED_TRACE(kind.name);
        scratch_dir dir;
        fs::create_directory(dir / "host");
        mounted_disk disk(dir, kind, disk_folder, "host");
        if (!disk)
            GTEST_SKIP() << disk.why_not();
        const fs::path folder = disk.folder();
        const bytes image = make_image(393216);
        write_file(folder / image_name, image);
        expect_clean_run(run_tool(dir, on_disk()), folder, image);
        // A rerun finds its files, and replaces one made writable.
        fs::permissions(folder / "bank1.C", fs::perms::owner_write, fs::perm_options::add);
        expect_clean_run(run_tool(dir, on_disk()), folder, image);
    }
#else
    GTEST_SKIP() << "no libfuse3 to build the network file system with";
#endif
}

TEST(file_systems, where_only_the_write_bits_may_change_they_are_what_goes)
{
    if (windows_build())
        GTEST_SKIP() << "strace fails a host process's call; Wine sets modes in its own server";
    // Kernel FAT and exFAT refuse any change of mode but to the write bits.
    const std::vector<std::string> refused = under_strace("inject=fchmod:error=EPERM:when=2");
    if (refused.empty())
        GTEST_SKIP() << "needs strace";
    scratch_dir dir;
    const bytes image = make_image(393216);
    write_file(dir / image_name, image);
    fs::permissions(dir / image_name, fs::perms(0644));  // whatever the suite's umask
    run_options options;
    options.prefix = refused;
    options.umask = 022;
    expect_clean_run(run_tool(dir, options), dir.path(), image);
    EXPECT_EQ(status_of(dir / "bank0.C").st_mode & 07777, 0400u);
    EXPECT_EQ(status_of(dir / "bank1.C").st_mode & 07777, 0444u);
}

// --- A failure after the create leaves nothing of this run's ----------------

TEST(interrupted_runs, whatever_fails_after_the_create_is_told_and_leaves_no_incomplete_file)
{
    if (windows_build())
        GTEST_SKIP() << "strace fails a host process's call; Wine makes them in its own server";
    if (under_strace("").empty())
        GTEST_SKIP() << "needs strace";
    // What stands under the name told afterwards.
    enum class left { nothing, its_slice, an_empty_file };
    struct fault {
        const char* what;
        std::vector<std::string> injects;
        const char* name;  // what is told
        left there;
    };
    // An emulator makes the guest's calls as it likes: an unlink may reach
    // the host as unlinkat.
    // In a new folder, bank0.C's create is followed by a mode change, its
    // lock, its write, its data's sync and its mark. Once all are written,
    // the marks are synced, bank0.C's first, then the folder: by then each
    // file is complete and marked, and stays.
    const fault faults[] = {
        {"mode at create", {"fchmod:error=EIO:when=1"}, "bank0.C", left::nothing},
        {"lock", {"flock:error=EIO:when=1"}, "bank0.C", left::nothing},
        {"data sync", {"fdatasync:error=EIO:when=1"}, "bank0.C", left::nothing},
        {"mark", {"fchmod:error=EIO:when=2"}, "bank0.C", left::nothing},
        {"sync of the marks", {"fsync:error=EIO:when=1"}, "bank0.C", left::its_slice},
        {"folder sync", {"fsync:error=EIO:when=8"}, ".", left::its_slice},
        {"mode at create, then its removal", {"fchmod:error=EIO:when=1", "unlink,unlinkat:error=EIO"},
         "bank0.C", left::an_empty_file},
    };
    const bytes image = make_image(393216);
    for (const fault& f : faults) {
        SCOPED_TRACE(f.what);
        scratch_dir dir;
        write_file(dir / image_name, image);
        run_options options;
        options.prefix = under_strace("inject=" + f.injects[0]);
        for (std::size_t i = 1; i < f.injects.size(); ++i)
            options.prefix.insert(options.prefix.end() - 1, {"-e", "inject=" + f.injects[i]});
        const run_result result = run_tool(dir, options);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, lines({len_line(393216)}));
        std::vector<std::string> told = {std::string(f.name) + ": " + reasons().io_error};
        if (f.there == left::an_empty_file)
            told.push_back(told[0] + ", incomplete file not removed");
        EXPECT_EQ(result.err, error_lines(told));
        std::set<std::string> expected = with_outputs({image_name});
        if (f.there == left::nothing)
            expected.erase(f.name);
        EXPECT_EQ(listing(dir.path()), expected);
        expect_slices(dir.path(), image, f.there == left::its_slice ? all_outputs() : all_but(f.name));
    }
}

// --- A power cut --------------------------------------------------------------

// The disk as a power cut leaves it: what the disk itself holds, and none of
// what the system had still to write.
std::string copy_disk(const scratch_dir& dir, const mounted_disk& disk, const std::string& name)
{
    EXPECT_EQ(failure_of(dir, {"cp", "--sparse=always", disk.image(), name}), "");
    return name;
}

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
std::string cut_while_held(const scratch_dir& dir, const mounted_disk& disk)
{
    const std::vector<std::string> held = under_strace("inject=write:delay_enter=4000000:when=5");
    if (windows_build() || held.empty()) {
        std::cout << "[   NOTE   ] no run held in a write: "
                  << (held.empty() ? "needs strace" : "strace holds no write of Wine's") << '\n';
        return "";
    }
    for (const std::string& name : all_outputs())
        fs::remove(disk.folder() / name);
    run_options options = on_disk();
    options.prefix = held;
    started_tool run = start_tool(dir, options);
    EXPECT_TRUE(appears_within_seconds(disk.folder() / "bank6.C", 10));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::string cut = copy_disk(dir, disk, "cut-while-held.img");
    const run_result result = finish(run);
    EXPECT_EQ(result.status, 0) << result.err;
    return cut;
}

TEST(power_cuts, leave_every_output_complete_or_writable)
{
    on_each_disk({&ext4, &xfs, &btrfs}, [](const disk_kind& kind, const scratch_dir& dir,
                                           mounted_disk& disk) {
        const bytes image = make_image(393216);
        put_image(disk.folder(), image);

        // Right after a run that succeeded.
        expect_clean_run(run_tool(dir, on_disk()), disk.folder(), image);
        std::vector<std::string> cuts = {copy_disk(dir, disk, "cut-after-success.img")};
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

// --- The tool's own streams under an output's name --------------------------

TEST(standard_streams, redirected_into_an_outputs_name_they_are_refused_and_kept)
{
    struct redirection {
        const char* name;
        std::string run_options::*stream;
        const char* which;
        bool rerun;  // the name holds a finished output of an earlier run
    };
    const redirection redirections[] = {
        {"bank0.C", &run_options::standard_output, "output", false},
        {"const.C", &run_options::standard_error, "error", false},
        {"vars.C", &run_options::standard_input, "input", true},
        // As root, >> opens a read-only output for appending.
        {"bank0.C", &run_options::standard_output, "output", true},
    };
    const bytes image = make_image(393216);
    for (const redirection& r : redirections) {
        SCOPED_TRACE(std::string(r.name) + (r.rerun ? ", a rerun" : ""));
        if (r.rerun && r.stream == &run_options::standard_output && ::geteuid() != 0)
            continue;
        scratch_dir dir;
        write_file(dir / image_name, image);
        if (r.rerun)
            expect_clean_run(run_tool(dir), dir.path(), image);
        else
            write_file(dir / r.name, {});
        const bytes before = read_file(dir / r.name);
        const ino_t inode = status_of(dir / r.name).st_ino;

        run_options options;
        options.*(r.stream) = (dir / r.name).string();
        const run_result result = run_tool(dir, options);

        const std::string told =
            error_lines({std::string(r.name) + ": Is the tool's standard " + r.which});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(status_of(dir / r.name).st_ino, inode);
        expect_slices(dir.path(), image, all_but(r.name));
        bytes now = read_file(dir / r.name);
        const std::string added(now.begin() + static_cast<long>(before.size()), now.end());
        EXPECT_TRUE(std::equal(before.begin(), before.end(), now.begin()));
        if (r.stream == &run_options::standard_output) {
            EXPECT_EQ(added, lines({len_line(393216)}));
            EXPECT_EQ(result.err, told);
        } else if (r.stream == &run_options::standard_error) {
            EXPECT_EQ(added, told);
            EXPECT_EQ(result.out, lines({len_line(393216)}));
        } else {
            EXPECT_EQ(added, "");
            EXPECT_EQ(result.err, told);
        }
    }
}

// --- A leftover its owner may write but not read ----------------------------

TEST(existing_outputs, a_leftover_its_owner_may_not_read_is_replaced)
{
    if (windows_build())
        GTEST_SKIP() << "Windows has no such mode, and Wine opens no file of mode 0200";
    scratch_dir dir;
    const bytes image = make_image(393216);
    write_file(dir / image_name, image);
    write_file(dir / "bank0.C", make_image(100, 0x12345678));
    fs::permissions(dir / "bank0.C", fs::perms::owner_write);
    dir.hand_to_unprivileged();
    run_options options;
    options.unprivileged = true;
    expect_clean_run(run_tool(dir, options), dir.path(), image);
}

}  // namespace
