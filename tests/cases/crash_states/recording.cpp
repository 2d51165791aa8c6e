// The recorder: from strace's log of each run, every call that changes the
// folder, with the time it was made, in the history the models build on;
// from ring_watch's, the syncs each io_uring_enter sent together, made at
// that call and in flight until a call is known to have waited for them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "crash_states.h"

namespace crash_explorer {

namespace {

bytes decoded(const std::string& quoted)
{
    bytes out;
    for (std::size_t i = 1; i + 1 < quoted.size();) {
        if (quoted.compare(i, 2, "\\x") == 0 && i + 4 <= quoted.size()) {
            out.push_back(static_cast<unsigned char>(std::stoi(quoted.substr(i + 2, 2), nullptr, 16)));
            i += 4;
        } else {
            out.push_back(static_cast<unsigned char>(quoted[i]));
            i += 1;
        }
    }
    return out;
}

// Where the call starts, after the number of its process (padded with
// spaces), which comes first where strace follows more than one.
std::size_t call_start(const std::string& line)
{
    const std::size_t digits = line.find_first_not_of("0123456789");
    if (digits == std::string::npos || digits == 0 || line[digits] != ' ')
        return 0;
    return line.find_first_not_of(' ', digits);
}

struct traced_call {
    std::string name;
    std::vector<std::string> arguments;
    bool finished = false;  // false: the process died in it, or it was not made
    long long result = -1;
};

// One line of strace's, "PID name(arg, ...) = result", strings in \x form.
bool parse_call(const std::string& line, traced_call& call)
{
    std::size_t at = call_start(line);
    const std::size_t open = line.find('(', at);
    if (open == std::string::npos || line.compare(at, 3, "+++") == 0)
        return false;
    call.name = line.substr(at, open - at);
    std::string argument;
    int depth = 0;
    bool quoted = false;
    std::size_t i = open + 1;
    for (; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            argument += c;
            if (c == '"')
                quoted = false;
            continue;
        }
        if (c == '"')
            quoted = true;
        if ((c == '(' || c == '[' || c == '{'))
            depth += 1;
        if (c == ')' || c == ']' || c == '}') {
            if (depth == 0)
                break;
            depth -= 1;
        }
        if (c == ',' && depth == 0) {
            call.arguments.push_back(argument);
            argument.clear();
            if (i + 1 < line.size() && line[i + 1] == ' ')
                i += 1;
            continue;
        }
        argument += c;
    }
    if (!argument.empty())
        call.arguments.push_back(argument);
    const std::size_t equals = line.find("= ", i);
    if (equals == std::string::npos)
        return false;
    const std::string result = line.substr(equals + 2);
    // A call strace answered in the kernel's place was never made.
    call.finished = result.compare(0, 1, "?") != 0 && result.find("(INJECTED)") == std::string::npos;
    if (call.finished)
        call.result = std::strtoll(result.c_str(), nullptr, 0);
    return true;
}

// What a descriptor of a traced process leads to: the folder, a file in
// it, or something else.
struct open_file {
    bool folder = false;
    int file = absent;
    long long position = 0;
};

}  // namespace

class recorder::calls {
public:
    calls(history& h, const fs::path& folder) : h_(h), folder_(folder.string()) {}

    void replay(const fs::path& trace, const fs::path& ring_log, int exit_status)
    {
        read_rings(ring_log);
        std::ifstream in(trace);
        std::string line;
        // A call strace showed begun while another thread's call came in
        // between (an emulator's threads), by process, until it ends.
        std::map<std::string, std::string> begun;
        while (std::getline(in, line)) {
            traced_call call;
            const std::string process = line.substr(0, line.find_first_not_of("0123456789"));
            // A call the process died in is no call made: one that never
            // ends, or ends with no result. One that ends on a line of its
            // own is taken as made where it ended.
            if (const std::size_t at = line.find(" <unfinished ...>"); at != std::string::npos) {
                begun[process] = line.substr(0, at);
                continue;
            }
            if (const std::size_t at = line.find(" resumed>"); at != std::string::npos) {
                const auto start = begun.find(process);
                if (start == begun.end()) {
                    ADD_FAILURE() << "a call ended that strace never showed begun: " << line;
                    continue;
                }
                line = start->second + line.substr(at + std::strlen(" resumed>"));
                begun.erase(start);
            }
            // A signal could cut a ring's wait short, which the log would
            // not show; none but the SIGKILL that ends a run is sent.
            if (line.find("--- SIG") != std::string::npos) {
                ADD_FAILURE() << "a signal the explorer does not follow: " << line;
                continue;
            }
            if (!parse_call(line, call))
                continue;
            if (call.name == "io_uring_enter")
                sent_together(processes_[process], ring_calls_[process], call, line);
            else
                apply(processes_[process], call, line);
        }
        for (const auto& [pid, left] : ring_calls_)
            EXPECT_TRUE(left.empty()) << "io_uring_enter calls of " << pid << " that strace did not log";
        processes_.clear();
        ring_calls_.clear();
        if (exit_status == 0)
            h_.successes.push_back(h_.now());
    }

    // The folder as the calls left it.
    crash_state live() const
    {
        crash_state state;
        for (const auto& [name, line] : h_.names) {
            const int file = line.at(h_.now());
            if (file == absent)
                continue;
            const file_history& f = h_.files[static_cast<std::size_t>(file)];
            state[name] = {f.contents.at(h_.now()), f.mode.at(h_.now())};
        }
        return state;
    }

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

    void read_rings(const fs::path& ring_log)
    {
        std::ifstream in(ring_log);
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::string pid;
            std::string what;
            words >> pid >> what;
            if (what == "enter") {
                ring_call call;
                std::string pending;
                std::string head;
                std::string tail;
                words >> call.ring >> pending >> head >> tail;
                call.head = std::stoll(head.substr(head.find('=') + 1));
                call.tail = std::stoll(tail.substr(tail.find('=') + 1));
                ring_calls_[pid].push_back(call);
            } else if (what == "request" && !ring_calls_[pid].empty()) {
                ring_request request;
                const auto field = [&line](const std::string& name) {
                    const std::size_t at = line.find(name + ":");
                    return at == std::string::npos ? std::string()
                                                   : line.substr(at + name.size() + 1,
                                                                 line.find_first_of(", ", at) - at - name.size() - 1);
                };
                request.opcode = field("opcode");
                request.fd = std::stoll(field("fd"));
                request.flags = std::stoul(field("rw_flags"), nullptr, 16);
                ring_calls_[pid].back().requests.push_back(request);
            }
        }
    }

    // An io_uring_enter: the first of the requests it found that it took
    // (its result) are sent; a sync of a file or of the folder is recorded
    // as made at that time, and as in flight until a call is known to have
    // waited for it.
    void sent_together(process& p, std::deque<ring_call>& calls, const traced_call& call, const std::string& line)
    {
        // A process killed as it began the call may not have reached the
        // filter. A wait cut short by the kernel is made again: where it
        // had begun, ring_watch saw it twice, alike.
        if (calls.empty() && !call.finished)
            return;
        if (line.find("= ? ERESTART") != std::string::npos) {
            if (calls.size() >= 2 && calls[0].ring == calls[1].ring && calls[0].head == calls[1].head
                && calls[0].requests.size() == calls[1].requests.size())
                calls.pop_front();
            return;
        }
        if (calls.empty()) {
            ADD_FAILURE() << "an io_uring_enter that ring_watch did not see: " << line;
            return;
        }
        const ring_call ring = calls.front();
        calls.pop_front();
        if (!call.finished || call.result < 0)
            return;
        const std::vector<std::string>& a = call.arguments;
        EXPECT_EQ(std::stoll(a.at(0)), ring.ring) << line;
        const std::size_t sent = static_cast<std::size_t>(call.result);
        EXPECT_LE(sent, ring.requests.size()) << "more requests taken than the ring held: " << line;
        sync_flight flight;
        std::string what = " sends";
        for (std::size_t i = 0; i < std::min(sent, ring.requests.size()); ++i) {
            const ring_request& r = ring.requests[i];
            flight.requests += 1;
            if (r.opcode == "NOP")
                continue;
            const auto to = descriptor(p, std::to_string(r.fd));
            if (r.opcode != "FSYNC" || !to) {
                ADD_FAILURE() << "a request the explorer cannot follow: " << r.opcode << " of " << r.fd << ": "
                              << line;
                continue;
            }
            const bool full = (r.flags & 1) == 0;  // IORING_FSYNC_DATASYNC
            what += std::string(full ? " fsync(" : " fdatasync(") + std::to_string(r.fd) + ")";
            if (to->folder)
                flight.syncs.push_back({absent, true});
            else if (to->file != absent)
                flight.syncs.push_back({to->file, full});
        }
        std::vector<std::size_t>& in_flight = p.in_flight[ring.ring];
        if (in_flight.empty())
            p.posted_before[ring.ring] = ring.tail;
        if (flight.requests > 0) {
            flight.sent = count(line + what);
            for (const sent_sync& s : flight.syncs) {
                if (s.file == absent)
                    h_.folder_syncs.push_back(flight.sent);
                else
                    (s.full ? file(s.file).full_syncs : file(s.file).data_syncs).push_back(flight.sent);
            }
            h_.flights.push_back(std::move(flight));
            in_flight.push_back(h_.flights.size() - 1);
        }
        // The call returned once the ring held as many unread completions
        // as it asked for: with those read before it began, as many were
        // posted; those posted before the first group in flight was sent
        // are none of its.
        std::size_t flying = 0;
        for (const std::size_t i : in_flight)
            flying += h_.flights[i].requests;
        const long long completed = ring.head + std::stoll(a.at(2)) - p.posted_before[ring.ring];
        if (flying == 0 || a.at(3).find("IORING_ENTER_GETEVENTS") == std::string::npos
            || completed < static_cast<long long>(flying))
            return;
        const int waited = count(line + " has waited for them");
        for (const std::size_t i : in_flight)
            h_.flights[i].waited = waited;
        in_flight.clear();
    }

    // The name in the folder that a path leads to, "." for the folder
    // itself, or "" for a path elsewhere.
    std::string name_in_folder(const process& p, const std::string& base, const std::string& path_argument)
    {
        std::string path;
        for (const unsigned char c : decoded(path_argument))
            path += static_cast<char>(c);
        if (base != "AT_FDCWD") {
            const auto it = p.descriptors.find(std::stoll(base));
            if (it == p.descriptors.end() || !it->second->folder)
                return path.empty() || path[0] != '/' ? "" : path;
        }
        if (path.compare(0, folder_.size() + 1, folder_ + "/") == 0)
            path = path.substr(folder_.size() + 1);
        if (path == "." || path == folder_)
            return ".";
        if (path.empty() || path.find('/') != std::string::npos)
            return "";
        return path;
    }

    // What a path such as /proc/self/fd/3 reopens, when it is one of a
    // descriptor the explorer follows.
    std::shared_ptr<open_file> through_proc(process& p, const std::string& path_argument)
    {
        std::string path;
        for (const unsigned char c : decoded(path_argument))
            path += static_cast<char>(c);
        const std::string start = "/proc/";
        const std::size_t fd_at = path.find("/fd/");
        if (path.compare(0, start.size(), start) != 0 || fd_at == std::string::npos
            || path.find_first_not_of("0123456789", fd_at + 4) != std::string::npos
            || fd_at + 4 == path.size())
            return nullptr;
        const std::string owner = path.substr(start.size(), fd_at - start.size());
        if (owner != "self" && owner != "thread-self" && owner.find_first_not_of("0123456789") != std::string::npos)
            return nullptr;
        return descriptor(p, path.substr(fd_at + 4));
    }

    std::shared_ptr<open_file> descriptor(process& p, const std::string& argument)
    {
        const auto it = p.descriptors.find(std::stoll(argument));
        return it == p.descriptors.end() ? nullptr : it->second;
    }

    timeline<int>& name_line(const std::string& name)
    {
        auto it = h_.names.find(name);
        if (it == h_.names.end()) {
            it = h_.names.emplace(name, timeline<int>{}).first;
            it->second.set(0, absent);
        }
        return it->second;
    }

    int file_named(const std::string& name)
    {
        return name_line(name).at(h_.now());
    }

    file_history& file(int index) { return h_.files[static_cast<std::size_t>(index)]; }

    // Counts the call: what follows happens at the time after it.
    int count(const std::string& line)
    {
        h_.calls.push_back(line.substr(call_start(line)));
        return h_.now();
    }

    void write_at(int index, long long offset, const bytes& data, const std::string& line)
    {
        const int time = count(line);
        file_history& f = file(index);
        bytes now = h_.contents[static_cast<std::size_t>(f.contents.at(time))];
        if (now.size() < static_cast<std::size_t>(offset) + data.size())
            now.resize(static_cast<std::size_t>(offset) + data.size(), 0);
        std::copy(data.begin(), data.end(), now.begin() + offset);
        f.contents.set(time, h_.add_contents(std::move(now)));
    }

    void set_mode(int index, const std::string& argument, const std::string& line)
    {
        const int time = count(line);
        file(index).mode.set(time, static_cast<mode_t>(std::stoul(argument, nullptr, 8)) & 07777);
    }

    void apply(process& p, const traced_call& call, const std::string& line)
    {
        const std::vector<std::string>& a = call.arguments;
        if (!call.finished || call.result < 0)
            return;
        const std::string& n = call.name;
        if (n == "umask") {
            p.mask = static_cast<mode_t>(std::stoul(a.at(0), nullptr, 8));
            p.mask_known = true;
        } else if (n == "openat" || n == "open" || n == "creat") {
            const bool at = n == "openat";
            if (const auto reopened = through_proc(p, a.at(at ? 1 : 0))) {
                auto opened = std::make_shared<open_file>(*reopened);
                opened->position = 0;
                p.descriptors[call.result] = opened;
                return;
            }
            const std::string name = name_in_folder(p, at ? a.at(0) : "AT_FDCWD", a.at(at ? 1 : 0));
            if (name.empty())
                return;
            const std::string flags = n == "creat" ? "O_WRONLY|O_CREAT|O_TRUNC" : a.at(at ? 2 : 1);
            auto opened = std::make_shared<open_file>();
            p.descriptors[call.result] = opened;
            if (name == ".") {
                opened->folder = true;
                return;
            }
            const bool creates = flags.find("O_CREAT") != std::string::npos;
            if (creates && (flags.find("O_EXCL") != std::string::npos || file_named(name) == absent)) {
                const int time = count(line);
                const std::string mode = a.at(n == "creat" ? 1 : (at ? 3 : 2));
                file_history created;
                created.created = time;
                created.mode.set(time, static_cast<mode_t>(std::stoul(mode, nullptr, 8)) & ~p.mask & 07777);
                created.contents.set(time, h_.add_contents({}));
                h_.files.push_back(std::move(created));
                name_line(name).set(time, static_cast<int>(h_.files.size()) - 1);
            }
            opened->file = file_named(name);
            if (flags.find("O_TRUNC") != std::string::npos && flags.find("O_RDONLY") == std::string::npos) {
                const int time = count(line);
                file(opened->file).contents.set(time, h_.add_contents({}));
            }
        } else if (n == "close") {
            p.descriptors.erase(std::stoll(a.at(0)));
        } else if (n == "dup" || n == "dup2" || n == "dup3"
                   || (n == "fcntl" && a.at(1).compare(0, 7, "F_DUPFD") == 0)) {
            if (const auto from = descriptor(p, a.at(0)))
                p.descriptors[call.result] = from;
            else
                p.descriptors.erase(call.result);
        } else if (n == "write" || n == "pwrite64") {
            const auto to = descriptor(p, a.at(0));
            if (!to || to->file == absent)
                return;
            bytes data = decoded(a.at(1));
            EXPECT_GE(data.size(), static_cast<std::size_t>(call.result)) << "a buffer cut short: " << line;
            data.resize(static_cast<std::size_t>(call.result));
            const long long offset = n == "write" ? to->position : std::stoll(a.at(3));
            write_at(to->file, offset, data, line);
            if (n == "write")
                to->position += call.result;
        } else if (n == "ftruncate") {
            const auto to = descriptor(p, a.at(0));
            if (!to || to->file == absent)
                return;
            const int time = count(line);
            bytes now = h_.contents[static_cast<std::size_t>(file(to->file).contents.at(time))];
            now.resize(static_cast<std::size_t>(std::stoll(a.at(1))), 0);
            file(to->file).contents.set(time, h_.add_contents(std::move(now)));
        } else if (n == "fchmod") {
            const auto to = descriptor(p, a.at(0));
            if (to && to->file != absent)
                set_mode(to->file, a.at(1), line);
        } else if (n == "chmod" || n == "fchmodat") {
            const bool at = n == "fchmodat";
            const std::string name = name_in_folder(p, at ? a.at(0) : "AT_FDCWD", a.at(at ? 1 : 0));
            if (!name.empty() && name != "." && file_named(name) != absent)
                set_mode(file_named(name), a.at(at ? 2 : 1), line);
        } else if (n == "fsync" || n == "fdatasync") {
            const auto to = descriptor(p, a.at(0));
            // The tool syncs nothing but the folder and its files: one it
            // syncs through a descriptor not followed would go unseen.
            if (!to) {
                ADD_FAILURE() << "a sync the explorer cannot follow: " << line;
                return;
            }
            const int time = count(line);
            if (to->folder)
                h_.folder_syncs.push_back(time);
            else if (to->file != absent)
                (n == "fsync" ? file(to->file).full_syncs : file(to->file).data_syncs).push_back(time);
        } else if (n == "sync" || n == "syncfs") {
            const int time = count(line);
            h_.folder_syncs.push_back(time);
            for (file_history& f : h_.files)
                f.full_syncs.push_back(time);
        } else if (n == "unlink" || n == "unlinkat") {
            const bool at = n == "unlinkat";
            const std::string name = name_in_folder(p, at ? a.at(0) : "AT_FDCWD", a.at(at ? 1 : 0));
            if (!name.empty() && name != ".")
                name_line(name).set(count(line), absent);
        } else if (n == "rename" || n == "renameat" || n == "renameat2" || n == "link" || n == "linkat") {
            const bool at = n.back() != 'e' && n != "link";
            const std::string from = name_in_folder(p, at ? a.at(0) : "AT_FDCWD", a.at(at ? 1 : 0));
            const std::string to = name_in_folder(p, at ? a.at(2) : "AT_FDCWD", a.at(at ? 3 : 1));
            if (from.empty() && to.empty())
                return;
            ASSERT_FALSE(from.empty() || to.empty() || from == "." || to == ".")
                << "a name moved across folders: " << line;
            const int moved = file_named(from);
            const int time = count(line);
            name_line(to).set(time, moved);
            if (n[0] == 'r')
                name_line(from).set(time, absent);
        } else if (n == "writev" || n == "pwritev" || n == "pwritev2") {
            const auto to = descriptor(p, a.at(0));
            EXPECT_TRUE(!to || to->file == absent) << "a call the explorer cannot follow: " << line;
        }
    }
};

recorder::recorder(history& h, const fs::path& folder) : calls_(std::make_unique<calls>(h, folder)) {}

recorder::~recorder() = default;

void recorder::replay(const fs::path& trace, const fs::path& ring_log, int exit_status)
{
    calls_->replay(trace, ring_log, exit_status);
}

crash_state recorder::live() const
{
    return calls_->live();
}

}  // namespace crash_explorer
