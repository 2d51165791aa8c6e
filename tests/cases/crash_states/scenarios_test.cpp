// The crash-state scenarios, and the explorer's check of itself: each
// scenario's runs recorded, every state a power cut may leave after any
// call of them tried (exploration.cpp). Three things must hold in every
// state:
//   1. no read-only output holds anything but its slice;
//   2. the next run exits 0, silent, with every output exact and read-only;
//   3. once a run has exited 0, every output is exact and read-only already.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "exploration.h"

namespace {

using namespace crash_explorer;

void nothing_more(const scratch_dir&, const bytes&) {}

void writable_leftover(const scratch_dir& dir, const bytes&)
{
    write_file(dir / "bank3.C", bytes(100, 0x5A));
    fs::permissions(dir / "bank3.C", fs::perms(0644));
}

void kept_outputs(const scratch_dir& dir, const bytes& image)
{
    expect_clean_run(run_tool(dir), dir.path(), image);
}

// Where the kernel has a ring for them, a run sends its syncs in groups:
// the data syncs in its first io_uring_enter, the marks' and the folder's
// in its second. Forced to go without, it syncs one file at a time.
const scenario scenarios[] = {
    {"a_fresh_run", nothing_more, {{}}},
    {"a_fresh_run_one_sync_at_a_time", nothing_more, {{{no_ring}}}},
    {"a_writable_leftover", writable_leftover, {{}}},
    {"a_rerun", kept_outputs, {{}}},
    {"a_rerun_one_sync_at_a_time", kept_outputs, {{{no_ring}}}},
    {"a_run_killed_at_its_first_mark_sync_then_a_rerun", nothing_more,
     {{{no_ring, "inject=fsync:signal=SIGKILL:when=1"}}, {}}},
    {"a_run_killed_as_it_sends_the_marks_syncs_then_a_rerun", nothing_more,
     {{{"inject=io_uring_enter:signal=SIGKILL:when=2"}}, {}}},
    // The third write is bank3.C's: the line on standard output, a file
    // here, comes once the slices are written.
    {"a_run_killed_mid_write_then_a_rerun", nothing_more,
     {{{"inject=write:signal=SIGKILL:when=3"}}, {}}},
};

class crash_states : public testing::TestWithParam<scenario> {};

TEST_P(crash_states, leave_each_output_its_slice_or_writable_and_a_success_on_the_disk)
{
    REQUIRE_STRACE();
    if (!syncs_sent_together())
        std::cout << "[   NOTE   ] this build, kernel or folder (tmpfs?) sends no syncs together: "
                     "every run syncs one file at a time\n";
    const exploration found = explore(GetParam(), true);
    for (const auto& [model, count] : found.states)
        std::cout << model << " model: " << count << " crash states, "
                  << (found.violations.count(model) ? found.violations.at(model) : 0) << " with a fault\n";
    std::cout << found.distinct << " distinct states, " << found.runs << " of them not run for an earlier scenario\n";
    for (const auto& [model, count] : found.violations)
        ADD_FAILURE() << count << " crash states with a fault under the " << model << " model";
    for (const std::string& example : found.examples)
        ADD_FAILURE() << example;
}

INSTANTIATE_TEST_SUITE_P(scenarios, crash_states, testing::ValuesIn(scenarios),
                         [](const testing::TestParamInfo<scenario>& info) { return std::string(info.param.name); });

// The explorer itself: a tool that marks an output before its bytes are
// synced, or that never syncs a mark or the folder, must not pass it.
TEST(crash_state_explorer, finds_the_syncs_a_tool_skips)
{
    REQUIRE_STRACE();
    struct skipped {
        const char* what;
        scenario run;
        std::vector<std::string> environment;  // the preloaded calls, when they skip it
        // A copy of the tool whose syncs go wrong, when that is what skips it.
        const char* program = nullptr;
    };
#ifdef MISORDERED_SYNCS
    const char* const misordered = MISORDERED_SYNCS;
#else
    const char* const misordered = "";
#endif
    const skipped cases[] = {
        {"every fdatasync", {"a_fresh_run", nothing_more, {{{no_ring}}}},
         {harness::failing_calls_preload(), "SKIP_DATA_SYNC=1",
          "ASAN_OPTIONS=verify_asan_link_order=0"}},
        {"every fsync", {"a_fresh_run", nothing_more, {{{no_ring, "inject=fsync:retval=0"}}}}, {}},
        // The syncs sent together: none of the data, or the marks' before
        // the marks are made.
        {"every data sync of a group", {"a_fresh_run", nothing_more, {{}}}, {"MISORDERED_SYNCS=skip-data"},
         misordered},
        {"the marks' syncs until after the marks", {"a_fresh_run", nothing_more, {{}}},
         {"MISORDERED_SYNCS=early-marks"}, misordered},
        {"the wait for the data syncs", {"a_fresh_run", nothing_more, {{}}},
         {"MISORDERED_SYNCS=unwaited-data"}, misordered},
    };
    for (const skipped& c : cases) {
        SCOPED_TRACE(std::string("skipping ") + c.what);
        if (c.program != nullptr && (*c.program == '\0' || !syncs_sent_together())) {
            std::cout << "skipping " << c.what << " needs a build that sends its syncs through a ring\n";
            continue;
        }
        if (c.program == nullptr && !c.environment.empty() && !preload_reaches_tool()) {
            std::cout << "skipping " << c.what << " needs a preloaded library, which a static or an emulated program never loads\n";
            continue;
        }
        const std::vector<std::string> program = c.program ? std::vector<std::string>{c.program}
                                                           : std::vector<std::string>{};
        exploration found = explore(c.run, false, c.environment, program);
        for (const auto& [model, count] : found.states)
            std::cout << "skipping " << c.what << ", " << model << " model: " << count << " crash states, "
                      << found.violations[model] << " with a fault\n";
        EXPECT_GT(found.violations["ordered"], 0u);
        EXPECT_GT(found.violations["weak"], 0u);
    }
}

}  // namespace
