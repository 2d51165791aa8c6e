// End-to-end cases on the disks users really write to: FAT, exFAT and NTFS
// through FUSE, a mount with no locks, and ext4, XFS and Btrfs disks whose
// power is cut. Each disk is made and mounted here, which takes
// root; a case skips, saying why, where the machine has no FUSE, no loop
// devices or not the program that makes the file system.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <initializer_list>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness/harness.h"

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
    // A new disk of this kind has its power cut: its loop device sits on
    // the image as served_disk serves it, so that a copy is what the disk
    // holds at one moment.
    bool cut = false;
};

const disk_kind exfat = {"exFAT", {"mkfs.exfat"}, true, true, {"mount.exfat-fuse"}};
const disk_kind ntfs = {"NTFS", {"mkntfs", "-F", "-f", "-q"}, false, true, {"ntfs-3g"}};
const disk_kind fat = {"FAT", {"mkfs.fat"}, false, true, {"fusefat", "-o", "rw+"}};
// Journal commits every second, so that a cut a little later shows what a
// default mount shows after five.
const disk_kind ext4 = {"ext4", {"mkfs.ext4", "-q"}, true, false, {"mount", "-o", "commit=1"}, true};
// Commits only what a sync asks for while a case lasts.
const disk_kind ext4_rare_commits = {
    "ext4, commit=60", {"mkfs.ext4", "-q"}, true, false, {"mount", "-o", "commit=60"}, true};
// Each keeps a mode only once its own file is synced. XFS mounts a UUID
// once only, and a copy of a disk has the disk's; the disk itself stays
// mounted, after its unmount here, in any mount namespace that another
// process made meanwhile (a case without /dev or /proc, side by side with
// this one), for as long as that process lives.
const disk_kind xfs = {"XFS", {"mkfs.xfs", "-q"}, true, false, {"mount", "-o", "nouuid"}, true};
const disk_kind btrfs = {"Btrfs", {"mkfs.btrfs", "-q"}, true, false, {"mount"}, true};

// A disk image in the case's folder, mounted on its own folder there, and
// unmounted, its loop device let go and its server ended on every way out.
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

    // The disk as a power cut leaves it, copied to `name` in the case's
    // folder: what the loop device has handed over, and none of what the
    // system had still to write.
    std::string cut(const std::string& name) const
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

    explicit operator bool() const { return mounted_; }
    const std::string& why_not() const { return why_not_; }
    const std::string& image() const { return image_; }
    const fs::path& folder() const { return folder_; }

private:
    // Serves the new image on a folder of its own, for the loop device.
    bool serve(const scratch_dir& dir, const std::string& folder)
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

    const scratch_dir& dir_;
    fs::path folder_;
    fs::path served_;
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

// Each output holds its slice of the image, whatever its mode.
void expect_contents(const fs::path& dir, const bytes& image)
{
    for (const row& r : rows) {
        SCOPED_TRACE(r.file_name);
        EXPECT_TRUE(read_file(dir / r.file_name) == expected_slice(image, r)) << "contents differ";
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
            const bytes image = make_image(slices_end(), seed);
            put_image(disk.folder(), image);
            const run_result result = run_tool(dir, on_disk());
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.out, lines({len_line(slices_end())}));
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
        const bytes image = make_image(slices_end());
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
    REQUIRE_STRACE();
    // Kernel FAT and exFAT refuse any change of mode but to the write bits.
    const std::vector<std::string> refused = under_strace("inject=fchmod:error=EPERM:when=1");
    const image_folder dir;
    const bytes& image = dir.image;
    fs::permissions(dir / image_name, fs::perms(0644));  // whatever the suite's umask
    run_options options;
    options.prefix = refused;
    options.umask = 022;
    expect_clean_run(run_tool(dir, options), dir.path(), image);
    EXPECT_EQ(status_of(dir / "bank0.C").st_mode & 07777, 0400u);
    EXPECT_EQ(status_of(dir / "bank1.C").st_mode & 07777, 0444u);
}

// Each sync that fails, on a mount whose server reports a lost write at a
// sync, is told as one sent alone is, whether the syncs go together through
// a ring or, with none to be had, one at a time; the folder is synced all
// the same. A first run sends its data syncs in one group and its marks'
// and the folder's in another, a rerun its kept files' and the folder's in
// one.
TEST(file_systems, each_failed_sync_is_told_whether_sent_with_others_or_alone)
{
#if defined(NETWORK_FS) && defined(RING_WATCH)
    REQUIRE_LINUX_BUILD("Windows syncs no folder");
    REQUIRE_STRACE();
    struct failing {
        const char* what;
        std::vector<std::string> syncs;  // network_fs's --failing-sync
        bool rerun;                      // on the outputs of a run before
        std::vector<std::string> told;
        std::vector<std::string> left;  // the outputs that stay, complete
    };
    const std::vector<std::string> every_data_sync = [] {
        std::vector<std::string> syncs;
        for (const std::string& name : all_outputs())
            syncs.push_back("data:" + name);
        return syncs;
    }();
    const failing cases[] = {
        {"bank0.C's data sync", {"data:bank0.C"}, false, {"bank0.C"}, all_but("bank0.C")},
        {"every data sync", every_data_sync, false, all_outputs(), {}},
        {"vars.C's mark sync", {"full:vars.C"}, false, {"vars.C"}, all_outputs()},
        {"the folder's sync", {"full:."}, false, {"."}, all_outputs()},
        {"a kept output's sync", {"full:bank1.C"}, true, {"bank1.C"}, all_outputs()},
    };
    struct way {
        const char* what;
        const char* fault;  // nullptr: as the kernel has it
    };
    const way ways[] = {{"as the kernel has it", nullptr},
                        {"with no io_uring (ENOSYS)", no_ring},
                        {"with no io_uring allowed (EPERM)", no_ring_permitted}};
    const bytes image = make_image(slices_end());
    for (const failing& c : cases) {
        for (const way& w : ways) {
            SCOPED_TRACE(std::string(c.what) + ", " + w.what);
            scratch_dir dir;
            const scratch_dir logs;
            const fs::path host = dir / "host";
            fs::create_directory(host);
            write_file(host / image_name, image);
            if (c.rerun) {
                run_options there;
                there.subfolder = "host";
                expect_clean_run(run_tool(dir, there), host, image);
            }
            const fs::path sync_log = logs / "syncs";
            disk_kind kind = {"failing syncs", {"true"}, false, true,
                              {NETWORK_FS, "--nfs-locks", "--sync-log=" + sync_log.string()}};
            for (const std::string& sync : c.syncs)
                kind.mount.push_back("--failing-sync=" + sync);
            mounted_disk disk(dir, kind, disk_folder, "host");
            if (!disk)
                GTEST_SKIP() << disk.why_not();

            run_options options = on_disk();
            const fs::path rings = logs / "rings";
            options.prefix = under_strace("trace=io_uring_setup,io_uring_enter");
            options.prefix[3] = (logs / "calls").string();  // in place of /dev/null
            if (w.fault != nullptr)
                options.prefix.insert(options.prefix.end() - 1, {"-e", w.fault});
            options.prefix.insert(options.prefix.begin(), {RING_WATCH, rings.string()});
            options.command = tool_under_ring_watch();
            const run_result result = run_tool(dir, options);

            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.out, lines({len_line(slices_end())}));
            EXPECT_EQ(result.err, error_lines(failures(c.told, reasons().io_error)));
            std::set<std::string> expected{image_name};
            for (const std::string& name : c.left)
                expected.insert(name);
            EXPECT_EQ(listing(disk.folder()), expected);
            expect_slices(disk.folder(), image, c.left);
            const std::string synced = text_of(sync_log);
            EXPECT_NE(synced.find("fsync .\n"), std::string::npos) << synced;
            if (c.rerun) {
                for (const std::string& name : all_outputs())
                    EXPECT_NE(synced.find("fsync " + name + "\n"), std::string::npos) << name << '\n' << synced;
            }
            // How the syncs went: in groups, or each as a call of its own.
            std::vector<std::string> groups;
            std::istringstream ring_lines(text_of(rings));
            for (std::string line; std::getline(ring_lines, line);) {
                if (line.find(" enter ") != std::string::npos)
                    groups.push_back(line.substr(line.find("pending=") + 8, line.find(' ', line.find("pending=")) - line.find("pending=") - 8));
            }
            if (w.fault != nullptr || !syncs_sent_together_under_ring_watch())
                EXPECT_TRUE(groups.empty()) << text_of(logs / "calls");
            else if (c.rerun)
                EXPECT_EQ(groups, std::vector<std::string>{std::to_string(slice_count + 1)});
            else
                EXPECT_EQ(groups, (std::vector<std::string>{std::to_string(slice_count),
                                                             std::to_string(c.left.size() + 1)}));
        }
    }
#else
    GTEST_SKIP() << "no libfuse3 to build the network file system with";
#endif
}

// On tmpfs a sync costs nothing, and a ring more than the syncs it would
// send: the run sets none up.
TEST(file_systems, on_tmpfs_no_ring_is_set_up_for_the_syncs)
{
    REQUIRE_STRACE();
    scratch_dir dir;
    fs::create_directory(dir / "host");
    const disk_kind tmpfs = {"tmpfs", {"true"}, false, false, {"mount", "-t", "tmpfs", "-o", "size=16m"}};
    mounted_disk disk(dir, tmpfs, disk_folder, "host");
    if (!disk)
        GTEST_SKIP() << disk.why_not();
    const bytes image = make_image(slices_end());
    write_file(disk.folder() / image_name, image);
    const scratch_dir logs;
    run_options options = on_disk();
    options.prefix = under_strace("trace=io_uring_setup,fsync,fdatasync");
    options.prefix[3] = (logs / "calls").string();  // in place of /dev/null
    expect_clean_run(run_tool(dir, options), disk.folder(), image);
    const std::string calls = text_of(logs / "calls");
    EXPECT_EQ(calls.find("io_uring_setup("), std::string::npos) << calls;
    EXPECT_NE(calls.find("fdatasync("), std::string::npos) << calls;
}

// What a run left in a folder: each name's mode and bytes.
std::map<std::string, std::pair<unsigned, bytes>> left_in(const fs::path& dir)
{
    std::map<std::string, std::pair<unsigned, bytes>> left;
    for (const std::string& name : listing(dir))
        left[name] = {static_cast<unsigned>(status_of(dir / name).st_mode & 07777), read_file(dir / name)};
    return left;
}

// Short of descriptors, a run ends as one that syncs each file alone, at
// every limit: the ring takes none that an output or the folder needs.
TEST(file_systems, short_of_descriptors_a_run_ends_as_one_with_no_ring)
{
    REQUIRE_LINUX_BUILD("a Windows program's handles have no such limit");
    REQUIRE_STRACE();
    for (int limit = 3; limit <= 32; ++limit) {
        SCOPED_TRACE("at most " + std::to_string(limit) + " descriptors");
        run_result ended[2];
        std::map<std::string, std::pair<unsigned, bytes>> left[2];
        for (const bool alone : {false, true}) {
            const image_folder dir;
            run_options options;
            if (alone)
                options.prefix = under_strace(no_ring);
            options.prefix.insert(options.prefix.end(),
                                  {"prlimit", "--nofile=" + std::to_string(limit), "--"});
            ended[alone] = run_tool(dir, options);
            left[alone] = left_in(dir.path());
        }
        EXPECT_EQ(ended[0].status, ended[1].status) << ended[0].err << ended[1].err;
        EXPECT_EQ(ended[0].out, ended[1].out);
        EXPECT_EQ(ended[0].err, ended[1].err);
        EXPECT_TRUE(left[0] == left[1]);
    }
}

// The kernel makes a ring's syncs on workers it starts for the process,
// each counted as one of the user's processes. A user who may have no
// process but the tool gets none started, and the syncs go alone.
TEST(file_systems, where_the_kernel_may_start_no_worker_for_the_ring_the_syncs_go_alone)
{
    REQUIRE_LINUX_BUILD("Windows has no ring");
    REQUIRE_ROOT("to run the tool as a user who has no other process");
    // An emulator starts threads of its own, which that user may not have.
    if (!syncs_sent_together())
        GTEST_SKIP() << "this build or kernel sends no syncs together";
    const image_folder dir;
    for (const fs::path& path : {dir.path(), dir / image_name})
        ASSERT_EQ(::chown(path.c_str(), stranger, stranger), 0) << path;
    run_options options;
    options.prefix = {"setpriv", "--reuid=" + std::to_string(stranger), "--regid=" + std::to_string(stranger),
                      "--clear-groups", "--", "prlimit", "--nproc=1", "--"};
    expect_clean_run(run_tool(dir, options), dir.path(), dir.image);
}

// A ring may answer a sync as a file system with none to offer would
// (EINVAL, EOPNOTSUPP), of a request it does not have: each such sync is
// made alone, as one not sent, so that a run exits 0 only with every file
// synced.
TEST(file_systems, a_sync_that_the_ring_answers_as_none_to_offer_is_made_alone)
{
#ifdef MISORDERED_SYNCS
    REQUIRE_LINUX_BUILD("Windows has no ring");
    REQUIRE_STRACE();
    const auto count = [](const std::string& calls, const std::string& call) {
        std::size_t found = 0;
        for (std::size_t at = calls.find(call); at != std::string::npos; at = calls.find(call, at + 1))
            found += at == 0 || calls[at - 1] == '\n' ? 1 : 0;
        return found;
    };
    for (const runner& who : runners()) {
        for (const char* error : {"EINVAL", "EOPNOTSUPP"}) {
            for (const bool rerun : {false, true}) {
                SCOPED_TRACE(std::string(error) + (rerun ? ", a rerun, " : ", a first run, ") + who.what);
                const image_folder dir;
                const scratch_dir logs;
                if (who.unprivileged) {
                    dir.hand_to_unprivileged();
                    logs.hand_to_unprivileged();
                }
                run_options options;
                options.unprivileged = who.unprivileged;
                if (rerun)
                    expect_clean_run(run_tool(dir, options), dir.path(), dir.image);
                options.command = {reachable_program(MISORDERED_SYNCS)};
                options.environment = {std::string("MISORDERED_SYNCS=refused-") + error};
                options.prefix = under_strace("trace=fsync,fdatasync");
                options.prefix[3] = (logs / "calls").string();  // in place of /dev/null
                expect_clean_run(run_tool(dir, options), dir.path(), dir.image);
                // Each output's data and mark, or each kept output, and the folder.
                const std::string calls = text_of(logs / "calls");
                EXPECT_EQ(count(calls, "fdatasync("), rerun ? 0U : std::size(rows)) << calls;
                EXPECT_EQ(count(calls, "fsync("), std::size(rows) + 1) << calls;
            }
        }
    }
#else
    GTEST_SKIP() << "this build has no ring to send syncs through";
#endif
}

// A sandbox may answer io_uring with a signal or a kill, not an error: the
// run syncs each file alone, a rerun over the kept outputs too, and the
// folder holds nothing else (a run the filter killed left its core there).
// Where the tool sends no syncs together (a build without liburing,
// tmpfs), this holds trivially.
TEST(file_systems, under_a_filter_that_traps_or_kills_io_uring_the_syncs_go_alone)
{
    REQUIRE_LINUX_BUILD("Windows has no ring");
    for (const runner& who : runners()) {
        for (const char* action : {"trap", "kill"}) {
            for (const char* call : {"io_uring_setup", "io_uring_enter"}) {
                SCOPED_TRACE(std::string(action) + " on " + call + ", " + who.what);
                const image_folder dir;
                if (who.unprivileged)
                    dir.hand_to_unprivileged();
                run_options options;
                options.unprivileged = who.unprivileged;
                options.prefix = {"prlimit", "--core=unlimited", "--", reachable_program(DEADLY_FILTER), action, call};
                expect_clean_run(run_tool(dir, options), dir.path(), dir.image);
                expect_clean_run(run_tool(dir, options), dir.path(), dir.image);
                EXPECT_EQ(listing(dir.path()), with_outputs({image_name}));
            }
        }
    }
}

// The kernel tells the filter late in /proc/self/status, after the
// process's groups: a user in a few thousand groups (a directory
// service's) has a status of more than 16 KiB, and the filter must still
// be seen there. Only root gives a process its groups, so root gives them
// here, to itself or to nobody.
TEST(file_systems, under_a_filter_with_a_long_status_the_syncs_still_go_alone)
{
    REQUIRE_LINUX_BUILD("Windows has no ring");
    REQUIRE_ROOT("to give the run a few thousand groups");
    std::string groups;
    for (int group = 100000; group < 103000; ++group)
        groups += (groups.empty() ? "" : ",") + std::to_string(group);
    for (const runner& who : runners()) {
        SCOPED_TRACE(who.what);
        const image_folder dir;
        std::vector<std::string> prefix = {"setpriv", "--groups=" + groups};
        if (who.unprivileged) {
            dir.hand_to_unprivileged();
            prefix.push_back("--reuid=" + std::to_string(who.self));
            prefix.push_back("--regid=" + std::to_string(who.group));
        }
        run_options options;
        for (const std::string& word : {std::string("--"), std::string("prlimit"), std::string("--core=unlimited"),
                                        std::string("--"), reachable_program(DEADLY_FILTER), std::string("trap"),
                                        std::string("io_uring_setup")})
            prefix.push_back(word);
        options.prefix = prefix;
        expect_clean_run(run_tool(dir, options), dir.path(), dir.image);
        EXPECT_EQ(listing(dir.path()), with_outputs({image_name}));
    }
}

// With no /proc (an empty chroot), nothing tells whether a filter is
// there: the run sets up no ring, and syncs each file alone.
TEST(file_systems, with_no_proc_to_tell_of_a_filter_no_ring_is_set_up)
{
    REQUIRE_LINUX_BUILD("Windows has no ring");
    REQUIRE_ROOT("to mount an empty /proc in a mount namespace of the run's own");
    REQUIRE_STRACE();
    if (sanitized())
        GTEST_SKIP() << "the sanitizers' runtime reads /proc as the tool starts";
    const image_folder dir;
    const scratch_dir logs;
    run_options options;
    options.no_proc = true;
    options.prefix = under_strace("trace=io_uring_setup,fdatasync");
    options.prefix[3] = (logs / "calls").string();  // in place of /dev/null
    expect_clean_run(run_tool(dir, options), dir.path(), dir.image);
    const std::string calls = text_of(logs / "calls");
    EXPECT_EQ(calls.find("io_uring_setup("), std::string::npos) << calls;
    EXPECT_NE(calls.find("fdatasync("), std::string::npos) << calls;
}

// --- A power cut --------------------------------------------------------------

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
constexpr int held_write = 5;
std::string cut_while_held(const scratch_dir& dir, const mounted_disk& disk)
{
    if (const std::string why = why_no_strace(); !why.empty()) {
        std::cout << "[   NOTE   ] no run held in a write: " << why << '\n';
        return "";
    }
    const std::vector<std::string> held
        = under_strace("inject=write:delay_enter=4000000:when=" + std::to_string(held_write));
    for (const std::string& name : all_outputs())
        fs::remove(disk.folder() / name);
    run_options options = on_disk();
    options.prefix = held;
    started_tool run = start_tool(dir, options);
    EXPECT_TRUE(appears_within_seconds(disk.folder() / rows[held_write - 1].file_name, 10));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::string cut = disk.cut("cut-while-held.img");
    const run_result result = finish(run);
    EXPECT_EQ(result.status, 0) << result.err;
    return cut;
}

TEST(power_cuts, leave_every_output_complete_or_writable)
{
    on_each_disk({&ext4, &xfs, &btrfs}, [](const disk_kind& kind, const scratch_dir& dir,
                                           mounted_disk& disk) {
        const bytes image = make_image(slices_end());
        put_image(disk.folder(), image);

        // Right after a run that succeeded.
        expect_clean_run(run_tool(dir, on_disk()), disk.folder(), image);
        std::vector<std::string> cuts = {disk.cut("cut-after-success.img")};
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

// A first run that leaves its outputs complete and marked but their marks
// not yet on the disk, and a second run that counts them as written: once
// it has exited 0, the disk is cut.
struct run_beside {
    const char* what;
    // Makes the first run's outputs, runs the second one, and cuts the
    // disk into `cut` right after that one's exit.
    void (*runs)(const scratch_dir& dir, const mounted_disk& disk, const bytes& image,
                 const std::string& cut);
};

// Killed at its first mark's sync, then run again.
void killed_then_rerun(const scratch_dir& dir, const mounted_disk& disk, const bytes& image,
                       const std::string& cut)
{
    run_options killed = on_disk();
    killed.prefix = under_strace("inject=fsync:signal=SIGKILL:when=1");
    killed.prefix.insert(killed.prefix.end() - 1, {"-e", no_ring});
    const run_result first = run_tool(dir, killed);
    EXPECT_EQ(first.signal, SIGKILL) << first.err;
    for (const row& r : rows)
        EXPECT_TRUE(read_only(disk.folder() / r.file_name)) << r.file_name << " not marked before the sync";
    expect_clean_run(run_tool(dir, on_disk()), disk.folder(), image);
    disk.cut(cut);
}

// The same, killed as it sends its marks' syncs together, its second
// io_uring_enter.
void killed_sending_then_rerun(const scratch_dir& dir, const mounted_disk& disk, const bytes& image,
                               const std::string& cut)
{
    run_options killed = on_disk();
    killed.prefix = under_strace("inject=io_uring_enter:signal=SIGKILL:when=2");
    const run_result first = run_tool(dir, killed);
    EXPECT_EQ(first.signal, SIGKILL) << first.err;
    for (const row& r : rows)
        EXPECT_TRUE(read_only(disk.folder() / r.file_name)) << r.file_name << " not marked before the syncs";
    expect_clean_run(run_tool(dir, on_disk()), disk.folder(), image);
    disk.cut(cut);
}

// Held in its first mark's sync, a slow one, while a second run goes to its
// end; the first one ends afterwards. One that sends its syncs together is
// held as it sends the marks'.
void held_beside(const scratch_dir& dir, const mounted_disk& disk, const bytes& image,
                 const std::string& cut, const std::vector<std::string>& holds)
{
    run_options held = on_disk();
    held.prefix = under_strace(holds[0]);
    for (std::size_t i = 1; i < holds.size(); ++i)
        held.prefix.insert(held.prefix.end() - 1, {"-e", holds[i]});
    started_tool first = start_tool(dir, held);
    const fs::path last = disk.folder() / rows[slice_count - 1].file_name;
    bool marked = false;
    for (int i = 0; i < 1000 && !marked; ++i) {
        marked = fs::exists(last) && read_only(last);
        if (!marked)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(marked) << "the first run did not mark " << last << " within 10 seconds";
    expect_clean_run(run_tool(dir, on_disk()), disk.folder(), image);
    disk.cut(cut);
    const run_result ended = finish(first);
    EXPECT_EQ(ended.status, 0) << ended.err;
}

void beside_a_slow_sync(const scratch_dir& dir, const mounted_disk& disk, const bytes& image,
                        const std::string& cut)
{
    held_beside(dir, disk, image, cut, {"inject=fsync:delay_enter=4000000:when=1", no_ring});
}

void beside_slow_syncs_sent_together(const scratch_dir& dir, const mounted_disk& disk, const bytes& image,
                                     const std::string& cut)
{
    held_beside(dir, disk, image, cut, {"inject=io_uring_enter:delay_enter=4000000:when=2"});
}

TEST(power_cuts, right_after_a_run_that_exits_0_every_output_is_on_the_disk_exact_and_read_only)
{
    REQUIRE_STRACE();
    // Each syncing one file at a time, and sending its syncs together.
    const run_beside cases[] = {
        {"a first run killed at its first mark's sync, then a rerun", killed_then_rerun},
        {"a run beside a first one held in a slow sync", beside_a_slow_sync},
        {"a first run killed as it sends its marks' syncs, then a rerun", killed_sending_then_rerun},
        {"a run beside a first one held as it sends its marks' syncs", beside_slow_syncs_sent_together},
    };
    for (const run_beside& c : cases) {
        SCOPED_TRACE(c.what);
        if ((c.runs == killed_sending_then_rerun || c.runs == beside_slow_syncs_sent_together)
            && !syncs_sent_together()) {
            std::cout << "[   NOTE   ] not tried: " << c.what << ": this build or kernel sends no syncs together\n";
            continue;
        }
        on_each_disk({&ext4_rare_commits, &xfs, &btrfs}, [&c](const disk_kind& kind,
                                                             const scratch_dir& dir,
                                                             mounted_disk& disk) {
            const bytes image = make_image(slices_end());
            put_image(disk.folder(), image);
            const std::string cut = "cut.img";
            c.runs(dir, disk, image, cut);
            disk.unmount();

            mounted_disk after(dir, kind, "after-cut", cut);
            ASSERT_TRUE(after) << after.why_not();
            expect_slices(after.folder(), image, all_outputs());
        });
    }
}

}  // namespace
