// End-to-end case of the Windows build, run under Wine by
// tests/scripts/windows-suite.sh, which skips elsewhere: the names a
// leftover is moved to.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "harness/harness.h"
#include "windows_cases.h"

namespace {

using namespace harness;
using namespace windows_cases;

TEST(windows_leftovers, names_planted_where_a_leftover_could_go_are_never_replaced)
{
    REQUIRE_WINDOWS_BUILD("move of a leftover aside");
    REQUIRE_ROOT("to plant another user's links in a sticky folder");
    // Under Wine a leftover leaves its name before its delete, and Wine
    // takes a dangling link for a free name and replaces it. Names that a
    // run could once be guessed to pick, by its process id (every fourth
    // number, well past what Wine hands out here) and a count: another
    // user's dangling links and files, in a folder everyone may write.
    const bytes image = make_image(slices_end());
    for (const runner& r : runners()) {
        SCOPED_TRACE(r.what);
        scratch_dir dir;
        fs::permissions(dir.path(), fs::perms(01777));
        write_file(dir / image_name, image);
        fs::permissions(dir / image_name, fs::perms(0644));
        write_file(dir / "bank0.C", bytes(100, 0x55));  // the leftover of a run cut short
        fs::permissions(dir / "bank0.C", fs::perms(0644));
        ASSERT_EQ(::lchown((dir / "bank0.C").c_str(), r.self, r.group), 0);
        std::set<std::string> planted;
        for (unsigned long id = 4; id < 16384; id += 4) {
            const std::string name = "split_image-removed-" + std::to_string(id) + "-";
            const fs::path link = dir / (name + "0");
            fs::create_symlink(dir / ("gone-" + std::to_string(id)), link);
            ASSERT_EQ(::lchown(link.c_str(), r.other, r.other), 0);
            const fs::path file = dir / (name + "1");
            write_file(file, precious);
            ASSERT_EQ(::lchown(file.c_str(), r.other, r.other), 0);
            planted.insert({name + "0", name + "1"});
        }
        run_options options;
        options.unprivileged = r.unprivileged;

        const run_result result = run_tool(dir, options);

        expect_clean_run(result, dir.path(), image);
        std::set<std::string> rest;
        for (const std::string& name : listing(dir.path())) {
            if (planted.count(name) == 0)
                rest.insert(name);
        }
        EXPECT_EQ(rest, with_outputs({image_name}));
        for (unsigned long id = 4; id < 16384; id += 4) {
            const std::string name = "split_image-removed-" + std::to_string(id) + "-";
            ASSERT_TRUE(fs::is_symlink(dir / (name + "0"))) << name;
            ASSERT_EQ(fs::read_symlink(dir / (name + "0")), dir / ("gone-" + std::to_string(id)));
            ASSERT_TRUE(read_file(dir / (name + "1")) == precious) << name;
        }
    }
}

}  // namespace
