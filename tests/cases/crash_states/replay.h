// The recorder's parts: strace's lines read as calls (strace_log.cpp), and
// the replay of a run's calls into the history, which recording.cpp,
// ring_log.cpp and folder_calls.cpp define between them.
#ifndef SPLIT_IMAGE_TESTS_REPLAY_H
#define SPLIT_IMAGE_TESTS_REPLAY_H

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crash_states.h"

namespace crash_explorer {

// The bytes of a string as strace shows it, in \x form.
bytes decoded(const std::string& quoted);

// Where the call starts, after the number of its process (padded with
// spaces), which comes first where strace follows more than one.
std::size_t call_start(const std::string& line);

struct traced_call {
    std::string name;
    std::vector<std::string> arguments;
    bool finished = false;  // false: the process died in it, or it was not made
    long long result = -1;
};

// One line of strace's, "PID name(arg, ...) = result", strings in \x form.
bool parse_call(const std::string& line, traced_call& call);

// What a descriptor of a traced process leads to: the folder, a file in
// it, or something else.
struct open_file {
    bool folder = false;
    int file = absent;
    long long position = 0;
};

class recorder::calls {
public:
    calls(history& h, const fs::path& folder) : h_(h), folder_(folder.string()) {}

    void replay(const fs::path& trace, const fs::path& ring_log, int exit_status);

    // The folder as the calls left it.
    crash_state live() const;

private:
    // An io_uring_enter as ring_watch saw it begin.
    struct ring_request {
        std::string opcode;
        long long fd = -1;
        unsigned long flags = 0;
    };
    struct ring_call {
        long long ring = -1;
        long long head = 0;  // how many completions the process had read
        long long tail = 0;  // and how many the kernel had posted
        std::vector<ring_request> requests;
    };

    struct process {
        std::map<long long, std::shared_ptr<open_file>> descriptors;
        // Each ring's groups of syncs that no call has waited for yet, and
        // the completions it had posted before the first of them was sent.
        std::map<long long, std::vector<std::size_t>> in_flight;
        std::map<long long, long long> posted_before;
        mode_t mask = 022;
        bool mask_known = false;
    };

    history& h_;
    std::string folder_;
    std::map<std::string, process> processes_;
    std::map<std::string, std::deque<ring_call>> ring_calls_;

    void read_rings(const fs::path& ring_log);

    // An io_uring_enter: the first of the requests it found that it took
    // (its result) are sent; a sync of a file or of the folder is recorded
    // as made at that time, and as in flight until a call is known to have
    // waited for it.
    void sent_together(process& p, std::deque<ring_call>& calls, const traced_call& call, const std::string& line);

    // The name in the folder that a path leads to, "." for the folder
    // itself, or "" for a path elsewhere.
    std::string name_in_folder(const process& p, const std::string& base, const std::string& path_argument);

    // What a path such as /proc/self/fd/3 reopens, when it is one of a
    // descriptor the explorer follows.
    std::shared_ptr<open_file> through_proc(process& p, const std::string& path_argument);

    std::shared_ptr<open_file> descriptor(process& p, const std::string& argument);

    timeline<int>& name_line(const std::string& name);

    int file_named(const std::string& name);

    file_history& file(int index) { return h_.files[static_cast<std::size_t>(index)]; }

    // Counts the call: what follows happens at the time after it.
    int count(const std::string& line);

    void write_at(int index, long long offset, const bytes& data, const std::string& line);

    void set_mode(int index, const std::string& argument, const std::string& line);

    void apply(process& p, const traced_call& call, const std::string& line);
};

}  // namespace crash_explorer

#endif
