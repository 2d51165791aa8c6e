// End-to-end case of syncs that fail, on a mount whose server reports a
// lost write, sent together through io_uring or one at a time.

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

}  // namespace
