// The recorder: from strace's log of each run, every call that changes the
// folder, with the time it was made, in the history the models build on;
// from ring_watch's, the syncs each io_uring_enter sent together, made at
// that call and in flight until a call is known to have waited for them.

#include "replay.h"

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

namespace crash_explorer {

void recorder::calls::replay(const fs::path& trace, const fs::path& ring_log, int exit_status)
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

crash_state recorder::calls::live() const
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

std::string recorder::calls::name_in_folder(const process& p, const std::string& base, const std::string& path_argument)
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

std::shared_ptr<open_file> recorder::calls::through_proc(process& p, const std::string& path_argument)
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

std::shared_ptr<open_file> recorder::calls::descriptor(process& p, const std::string& argument)
{
    const auto it = p.descriptors.find(std::stoll(argument));
    return it == p.descriptors.end() ? nullptr : it->second;
}

timeline<int>& recorder::calls::name_line(const std::string& name)
{
    auto it = h_.names.find(name);
    if (it == h_.names.end()) {
        it = h_.names.emplace(name, timeline<int>{}).first;
        it->second.set(0, absent);
    }
    return it->second;
}

int recorder::calls::file_named(const std::string& name)
{
    return name_line(name).at(h_.now());
}

int recorder::calls::count(const std::string& line)
{
    h_.calls.push_back(line.substr(call_start(line)));
    return h_.now();
}

void recorder::calls::write_at(int index, long long offset, const bytes& data, const std::string& line)
{
    const int time = count(line);
    file_history& f = file(index);
    bytes now = h_.contents[static_cast<std::size_t>(f.contents.at(time))];
    if (now.size() < static_cast<std::size_t>(offset) + data.size())
        now.resize(static_cast<std::size_t>(offset) + data.size(), 0);
    std::copy(data.begin(), data.end(), now.begin() + offset);
    f.contents.set(time, h_.add_contents(std::move(now)));
}

void recorder::calls::set_mode(int index, const std::string& argument, const std::string& line)
{
    const int time = count(line);
    file(index).mode.set(time, static_cast<mode_t>(std::stoul(argument, nullptr, 8)) & 07777);
}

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
