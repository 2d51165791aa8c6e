// End-to-end cases on the disks users really write to: FAT, exFAT and NTFS
// through FUSE, and a mount with no locks, whose modes, locks or read-only
// mark do not hold as a local disk's do.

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

#include "disks.h"
#include "harness/harness.h"

namespace {

using namespace harness;
using namespace disks;

const disk_kind exfat = {"exFAT", {"mkfs.exfat"}, true, true, {"mount.exfat-fuse"}};
const disk_kind ntfs = {"NTFS", {"mkntfs", "-F", "-f", "-q"}, false, true, {"ntfs-3g"}};
const disk_kind fat = {"FAT", {"mkfs.fat"}, false, true, {"fusefat", "-o", "rw+"}};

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

}  // namespace
