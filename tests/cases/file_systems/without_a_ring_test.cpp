// End-to-end cases of runs that set up no ring, or whose ring cannot be
// trusted with a sync: each sync then goes alone, and the run ends as one
// with no ring would.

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

}  // namespace
