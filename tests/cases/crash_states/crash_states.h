// The crash-state explorer: what a power cut may leave of a folder the
// tool works in, at any point of a run. What the recorded runs did (the
// recorder), what a cut may leave of it (the models) and the scenarios that
// try every state meet here.
#ifndef SPLIT_IMAGE_TESTS_CRASH_STATES_H
#define SPLIT_IMAGE_TESTS_CRASH_STATES_H

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "harness/harness.h"

namespace crash_explorer {

using namespace harness;

// Crash states kept for each prefix of the calls and each model: enough for
// every extreme and every file on its own, few enough for a busy machine.
constexpr std::size_t states_per_prefix = 24;

// What a value was from a time on; times count the calls made before.
template <typename Value>
struct timeline {
    std::vector<std::pair<int, Value>> changes;

    void set(int time, const Value& value) { changes.emplace_back(time, value); }
    Value at(int time) const
    {
        Value value = changes.front().second;
        for (const auto& [when, what] : changes) {
            if (when > time)
                break;
            value = what;
        }
        return value;
    }
    // The value at the first time, then every other it took up to the last.
    std::vector<Value> between(int first, int last) const
    {
        std::vector<Value> values{at(first)};
        for (const auto& [when, what] : changes) {
            if (when > first && when <= last)
                values.push_back(what);
        }
        return values;
    }
    int last_change_by(int time) const
    {
        int last = 0;
        for (const auto& change : changes) {
            if (change.first <= time)
                last = change.first;
        }
        return last;
    }
};

inline int last_by(const std::vector<int>& times, int time, int none = 0)
{
    int last = none;
    for (const int when : times) {
        if (when <= time)
            last = std::max(last, when);
    }
    return last;
}

constexpr int absent = -1;

// A file as the recorded runs made it, whatever names it had.
struct file_history {
    int created = 0;
    timeline<mode_t> mode;
    timeline<int> contents;  // an index into history::contents
    std::vector<int> data_syncs, full_syncs;
};

// A sync sent to the kernel with others through io_uring: of a file (its
// index), or of the folder (absent).
struct sent_sync {
    int file;
    bool full;  // fsync's kind, not fdatasync's
};

// Syncs sent together: any of them may be done, in any order, from the
// call that sent them on, none before; all are done once a call that
// waited for every request of the ring in flight has returned.
struct sync_flight {
    int sent = 0;
    int waited = never;  // never: no call is known to have waited for them
    std::size_t requests = 0;  // with any that sync nothing
    std::vector<sent_sync> syncs;

    static constexpr int never = std::numeric_limits<int>::max();
};

struct history {
    std::vector<bytes> contents;
    std::vector<std::uint64_t> content_hashes;
    std::vector<file_history> files;
    std::map<std::string, timeline<int>> names;  // a file's index, or absent
    std::vector<int> folder_syncs;
    // The syncs of each group also stand in the lists above, at the time
    // they were sent.
    std::vector<sync_flight> flights;
    std::vector<std::string> calls;  // what each counted call was, for a report
    std::vector<int> successes;      // the times at which a run exited 0
    int now() const { return static_cast<int>(calls.size()); }

    int add_contents(bytes data)
    {
        std::uint64_t hash = 1469598103934665603ull;
        for (const unsigned char byte : data)
            hash = (hash ^ byte) * 1099511628211ull;
        hash ^= data.size();
        contents.push_back(std::move(data));
        content_hashes.push_back(hash);
        return static_cast<int>(contents.size()) - 1;
    }
};

// A file as a crash leaves it under a name.
struct left_file {
    int contents;
    mode_t mode;
};
using crash_state = std::map<std::string, left_file>;

std::string key_of(const history& h, const crash_state& state);

// Follows the calls of the runs, as strace logged them, in the history.
class recorder {
public:
    recorder(history& h, const fs::path& folder);
    ~recorder();
    recorder(const recorder&) = delete;
    recorder& operator=(const recorder&) = delete;

    // A run's calls from strace's log, and the requests its io_uring_enter
    // calls found in their rings from ring_watch's.
    void replay(const fs::path& trace, const fs::path& ring_log, int exit_status);
    // The folder as the calls left it.
    crash_state live() const;

private:
    class calls;
    std::unique_ptr<calls> calls_;
};

// The crash states of the first k calls under each model.
std::vector<crash_state> weak_states(history& h, int k);
std::vector<crash_state> ordered_states(history& h, int k);
using model = std::vector<crash_state> (*)(history&, int);

// Those of a model where syncs sent together may be in flight at the cut:
// the model's states for each of several choices of which are done.
std::vector<crash_state> states_at(history& h, int k, model build);

}  // namespace crash_explorer

#endif
