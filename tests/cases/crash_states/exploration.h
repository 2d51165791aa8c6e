// The explorer's run of a scenario: its runs recorded in a real folder,
// every crash state of them built under each model and tried.
#ifndef SPLIT_IMAGE_TESTS_EXPLORATION_H
#define SPLIT_IMAGE_TESTS_EXPLORATION_H

#include <cstddef>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "crash_states.h"

namespace crash_explorer {

struct recorded_run {
    std::vector<std::string> faults;  // strace's inject=..., if any
};

struct scenario {
    const char* name;
    // Puts what the folder holds before the first recorded run, beside the
    // image; taken as being on the disk already.
    void (*prepare)(const scratch_dir& dir, const bytes& image);
    std::vector<recorded_run> runs;
};

// How googletest names a scenario in its list and its reports.
inline void PrintTo(const scenario& s, std::ostream* out)
{
    *out << s.name;
}

struct exploration {
    std::map<std::string, std::size_t> states;      // per model, over all prefixes
    std::map<std::string, std::size_t> violations;  // per model
    std::size_t distinct = 0;                       // distinct states without a fault of their own
    std::size_t runs = 0;                           // of those, the ones run here
    std::vector<std::string> examples;
};

// Records the scenario, then builds and tries every crash state of it;
// with next_runs false, only what the states themselves hold is looked at.
exploration explore(const scenario& s, bool next_runs, const std::vector<std::string>& tool_environment = {},
                    const std::vector<std::string>& program = {});

}  // namespace crash_explorer

#endif
