// What a power cut may leave of a folder the tool works in, at any point of
// a run. A scenario's runs are recorded with strace in a real folder; from
// the calls that change the folder, every crash state is built, bounded,
// under two models of a file system; each is written out as a folder and
// the tool run there. Three things must hold in every state:
//   1. no read-only output holds anything but its slice;
//   2. the next run exits 0, silent, with all seven exact and read-only;
//   3. once a run has exited 0, all seven are exact and read-only already.
//
// The models, each taking the folder before the first recorded run as being
// on the disk:
//   ordered  ext4 with data=ordered and delayed allocation. Names and modes
//            reach the disk in the order they were made, up to some cut; a
//            file's bytes (and with them its size) only once it is synced
//            or written back, which may happen to any file at any time
//            before the cut. A sync moves the cut past every earlier change
//            of its file (an fsync's, past the mode's too), and a folder's
//            sync past every change of a name.
//   weak     whatever no sync orders may be lost, file by file: a name is
//            kept only once the folder is synced after it changed, a
//            file's bytes once it is fdatasynced or fsynced after they were
//            written, its mode once it is fsynced after the change.
//            Anything later may or may not be there, each on its own, and a
//            size may come without the bytes written under it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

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

int last_by(const std::vector<int>& times, int time, int none = 0)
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

struct history {
    std::vector<bytes> contents;
    std::vector<std::uint64_t> content_hashes;
    std::vector<file_history> files;
    std::map<std::string, timeline<int>> names;  // a file's index, or absent
    std::vector<int> folder_syncs;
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

std::string key_of(const history& h, const crash_state& state)
{
    std::ostringstream key;
    for (const auto& [name, file] : state)
        key << name << ' ' << std::oct << file.mode << ' ' << std::hex
            << h.content_hashes[static_cast<std::size_t>(file.contents)] << ';';
    return key.str();
}

// The image of every scenario, and its slices, made once.
const bytes& the_image()
{
    static const bytes image = make_image(393216);
    return image;
}

const bytes& slice_of(const row& r)
{
    static const std::map<std::string, bytes> slices = [] {
        std::map<std::string, bytes> made;
        for (const row& each : rows)
            made[each.name] = expected_slice(the_image(), each);
        return made;
    }();
    return slices.at(r.name);
}

// A file's bytes, read at once: a busy machine reads a few thousand.
bytes file_bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return {};
    bytes data(static_cast<std::size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return data;
}

// --- Recording ----------------------------------------------------------------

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

class recorder {
public:
    recorder(history& h, const fs::path& folder) : h_(h), folder_(folder.string()) {}

    void replay(const fs::path& trace, int exit_status)
    {
        std::ifstream in(trace);
        std::string line;
        while (std::getline(in, line)) {
            traced_call call;
            // A call the process died in is no call made; one that ends on
            // a line of its own would be another thread's.
            if (line.find("<unfinished ...>") != std::string::npos)
                continue;
            if (line.find("resumed>") != std::string::npos) {
                ADD_FAILURE() << "calls of two threads met: " << line;
                continue;
            }
            if (!parse_call(line, call))
                continue;
            apply(processes_[line.substr(0, line.find_first_not_of("0123456789"))], call, line);
        }
        processes_.clear();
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
    struct process {
        std::map<long long, std::shared_ptr<open_file>> descriptors;
        mode_t mask = 022;
        bool mask_known = false;
    };

    history& h_;
    std::string folder_;
    std::map<std::string, process> processes_;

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

// --- The models -------------------------------------------------------------

// Choices of a value for each of several things: every one at its first,
// every one at its last, each alone at each of its values with the rest at
// their first or their last, then mixes picked at random.
std::vector<std::vector<std::size_t>> choices(const std::vector<std::size_t>& counts,
                                              std::size_t limit, unsigned seed)
{
    std::vector<std::vector<std::size_t>> picked;
    std::vector<std::size_t> first(counts.size(), 0);
    std::vector<std::size_t> last;
    for (const std::size_t count : counts)
        last.push_back(count - 1);
    picked.push_back(first);
    picked.push_back(last);
    for (std::size_t i = 0; i < counts.size(); ++i) {
        for (std::size_t value = 0; value < counts[i]; ++value) {
            for (const auto& base : {first, last}) {
                if (base[i] == value)
                    continue;
                std::vector<std::size_t> one = base;
                one[i] = value;
                picked.push_back(one);
            }
        }
    }
    std::minstd_rand random(seed);
    while (picked.size() < limit * 2) {
        std::vector<std::size_t> mix;
        for (const std::size_t count : counts)
            mix.push_back(random() % count);
        picked.push_back(mix);
    }
    return picked;
}

// Adds the state unless the prefix has it already or has its fill.
void keep(const history& h, std::vector<crash_state>& states, std::set<std::string>& seen,
          crash_state state)
{
    if (states.size() < states_per_prefix && seen.insert(key_of(h, state)).second)
        states.push_back(std::move(state));
}

// What may be left under one name: nothing, or one of the files it named,
// with one of the modes and contents that file may keep.
using name_choice = std::optional<left_file>;

std::vector<crash_state> weak_states(history& h, int k)
{
    const int folder_synced = last_by(h.folder_syncs, k);
    // For each name, what a cut leaves there: first as far as syncs kept
    // it, last as the runs left it, and every mix of name, mode and
    // contents in between, the most telling first (the last name and mode
    // over the first contents), a size without its bytes among them.
    std::vector<std::string> names;
    std::vector<std::vector<name_choice>> per_name;
    std::vector<std::size_t> live;  // where each name's list holds what the runs left
    for (const auto& [name, line] : h.names) {
        std::vector<name_choice> left;
        const std::vector<int> bindings = line.between(folder_synced, k);
        for (auto file = bindings.rbegin(); file != bindings.rend(); ++file) {
            if (*file == absent) {
                left.emplace_back();
                continue;
            }
            const file_history& f = h.files[static_cast<std::size_t>(*file)];
            const std::vector<mode_t> modes = f.mode.between(std::max(f.created, last_by(f.full_syncs, k)), k);
            const int synced = std::max({f.created, last_by(f.full_syncs, k), last_by(f.data_syncs, k)});
            std::vector<int> contents = f.contents.between(synced, k);
            const bytes kept = h.contents[static_cast<std::size_t>(contents.front())];
            const std::size_t size = h.contents[static_cast<std::size_t>(contents.back())].size();
            if (size > kept.size()) {
                bytes lost(size, 0);
                std::copy(kept.begin(), kept.end(), lost.begin());
                contents.insert(contents.begin() + 1, h.add_contents(std::move(lost)));
            }
            if (file == bindings.rbegin())
                live.push_back(contents.size());
            for (auto mode = modes.rbegin(); mode != modes.rend(); ++mode) {
                for (const int data : contents)
                    left.push_back(left_file{data, *mode});
            }
        }
        if (bindings.back() == absent)
            live.push_back(1);
        // As far as the syncs kept it: the first name, mode and contents.
        const int durable_file = bindings.front();
        name_choice durable;
        if (durable_file != absent) {
            const file_history& f = h.files[static_cast<std::size_t>(durable_file)];
            const int synced = std::max({f.created, last_by(f.full_syncs, k), last_by(f.data_syncs, k)});
            durable = left_file{f.contents.at(synced), f.mode.at(std::max(f.created, last_by(f.full_syncs, k)))};
        }
        left.insert(left.begin(), durable);
        names.push_back(name);
        per_name.push_back(std::move(left));
    }

    const auto state_of = [&](const std::vector<std::size_t>& picks) {
        crash_state state;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (const name_choice& left = per_name[i][picks[i]])
                state[names[i]] = *left;
        }
        return state;
    };
    // The state the syncs kept, then the one the runs left; then each name
    // alone through its choices, in turns, over the rest as the runs left
    // them, then over the rest as the syncs kept them; then mixes.
    std::vector<crash_state> states;
    std::set<std::string> seen;
    std::vector<std::size_t> durable(names.size(), 0);
    keep(h, states, seen, state_of(durable));
    keep(h, states, seen, state_of(live));
    for (const auto& base : {live, durable}) {
        for (std::size_t turn = 0;; ++turn) {
            bool any = false;
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (turn >= per_name[i].size())
                    continue;
                any = true;
                std::vector<std::size_t> one = base;
                one[i] = turn;
                keep(h, states, seen, state_of(one));
            }
            if (!any || states.size() >= states_per_prefix)
                break;
        }
    }
    std::minstd_rand random(static_cast<unsigned>(k) + 1);
    for (std::size_t tries = 0; tries < states_per_prefix * 4 && states.size() < states_per_prefix; ++tries) {
        std::vector<std::size_t> mix;
        for (const auto& choices : per_name)
            mix.push_back(random() % choices.size());
        keep(h, states, seen, state_of(mix));
    }
    return states;
}

std::vector<crash_state> ordered_states(history& h, int k)
{
    // How far the syncs made so far have moved the cut at the least.
    int cut_from = 0;
    std::vector<int> name_changes;
    for (const auto& [name, line] : h.names) {
        for (const auto& change : line.changes) {
            if (change.first > 0)
                name_changes.push_back(change.first);
        }
    }
    for (const int synced : h.folder_syncs) {
        if (synced <= k)
            cut_from = std::max(cut_from, last_by(name_changes, synced));
    }
    std::vector<int> cuts = name_changes;
    for (const file_history& f : h.files) {
        for (const auto& change : f.mode.changes)
            cuts.push_back(change.first);
        for (const int synced : f.data_syncs) {
            if (synced <= k)
                cut_from = std::max({cut_from, f.created, f.contents.last_change_by(synced)});
        }
        for (const int synced : f.full_syncs) {
            if (synced <= k)
                cut_from = std::max({cut_from, f.created, f.contents.last_change_by(synced),
                                     f.mode.last_change_by(synced)});
        }
    }
    std::set<int> cut_at{cut_from, k};
    for (const int cut : cuts) {
        if (cut > cut_from && cut <= k)
            cut_at.insert(cut);
    }

    // For each cut, each file named then gets the contents of its last sync
    // or of any writeback up to the cut.
    struct at_cut {
        std::map<std::string, int> named;
        std::vector<int> files;
        std::vector<std::vector<int>> contents;
        std::vector<std::vector<std::size_t>> picks;
    };
    std::vector<at_cut> per_cut;
    for (const int cut : cut_at) {
        at_cut c;
        for (const auto& [name, line] : h.names) {
            const int file = line.at(cut);
            if (file == absent)
                continue;
            c.named[name] = file;
            if (std::find(c.files.begin(), c.files.end(), file) != c.files.end())
                continue;
            const file_history& f = h.files[static_cast<std::size_t>(file)];
            const int synced = std::max({f.created, last_by(f.full_syncs, k), last_by(f.data_syncs, k)});
            c.files.push_back(file);
            c.contents.push_back(synced > cut ? std::vector<int>{f.contents.at(synced)}
                                              : f.contents.between(synced, cut));
        }
        std::vector<std::size_t> counts;
        for (const auto& list : c.contents)
            counts.push_back(list.size());
        c.picks = choices(counts, states_per_prefix, static_cast<unsigned>(k * 131 + cut));
        per_cut.push_back(std::move(c));
    }

    std::vector<crash_state> states;
    std::set<std::string> seen;
    // Every cut's extremes first, then their single files, then mixes.
    std::vector<int> cut_times(cut_at.begin(), cut_at.end());
    for (std::size_t round = 0; states.size() < states_per_prefix; ++round) {
        bool any = false;
        for (std::size_t i = 0; i < per_cut.size(); ++i) {
            const at_cut& c = per_cut[i];
            if (round >= c.picks.size())
                continue;
            any = true;
            crash_state state;
            for (const auto& [name, file] : c.named) {
                const std::size_t which = static_cast<std::size_t>(
                    std::find(c.files.begin(), c.files.end(), file) - c.files.begin());
                state[name] = {c.contents[which][c.picks[round][which]],
                               h.files[static_cast<std::size_t>(file)].mode.at(cut_times[i])};
            }
            keep(h, states, seen, std::move(state));
        }
        if (!any)
            break;
    }
    return states;
}

// --- Scenarios ----------------------------------------------------------------

struct recorded_run {
    std::string fault;  // strace's inject=..., or none
};

struct scenario {
    const char* name;
    // Puts what the folder holds before the first recorded run, beside the
    // image; taken as being on the disk already.
    void (*prepare)(const scratch_dir& dir, const bytes& image);
    std::vector<recorded_run> runs;
};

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

std::string describe(const history& h, const crash_state& state)
{
    std::ostringstream text;
    if (state.empty())
        text << "  no output at all\n";
    for (const auto& [name, file] : state) {
        const bytes& data = h.contents[static_cast<std::size_t>(file.contents)];
        text << "  " << name << " mode " << std::oct << file.mode << std::dec << ", "
             << data.size() << " bytes";
        for (const row& r : rows) {
            if (name == r.name)
                text << (data == slice_of(r) ? ", its slice" : ", not its slice");
        }
        text << '\n';
    }
    return text.str();
}

// What is wrong with the state itself, or "".
std::string fault_in(const history& h, const crash_state& state,
                     bool after_success)
{
    for (const row& r : rows) {
        const auto it = state.find(r.name);
        const bool read_only = it != state.end() && (it->second.mode & 0222) == 0;
        const bool exact = it != state.end()
            && h.contents[static_cast<std::size_t>(it->second.contents)] == slice_of(r);
        if (read_only && !exact)
            return std::string("read-only ") + r.name + " holds other bytes than its slice";
        if (after_success && !(read_only && exact))
            return std::string("after an exit 0, ") + r.name + " is not its slice, read-only";
    }
    return "";
}

void write_state(const fs::path& dir, const history& h, const bytes& image, const crash_state& state)
{
    write_file(dir / image_name, image);
    for (const auto& [name, file] : state) {
        write_file(dir / name, h.contents[static_cast<std::size_t>(file.contents)]);
        fs::permissions(dir / name, fs::perms(file.mode));
    }
}

// What is wrong with the next run in a state, or "".
std::string fault_of_next_run(const run_result& result, const fs::path& dir, const bytes& image)
{
    std::ostringstream fault;
    if (result.status != 0 || result.signal != 0)
        fault << "the next run ended with status " << result.status << ", signal " << result.signal << "; ";
    if (!result.err.empty())
        fault << "it said: " << result.err;
    if (result.out != lines({len_line(static_cast<long long>(image.size()))}))
        fault << "it printed: " << result.out;
    for (const row& r : rows) {
        if (!fs::is_regular_file(fs::symlink_status(dir / r.name)) || !read_only(dir / r.name)
            || file_bytes(dir / r.name) != slice_of(r))
            fault << "then " << r.name << " is not its slice, read-only; ";
    }
    return fault.str();
}

struct exploration {
    std::map<std::string, std::size_t> states;      // per model, over all prefixes
    std::map<std::string, std::size_t> violations;  // per model
    std::size_t runs = 0;                           // distinct states run
    std::vector<std::string> examples;
};

// Records the scenario, then builds and tries every crash state of it;
// with next_runs false, only what the states themselves hold is looked at.
exploration explore(const scenario& s, bool next_runs, const std::vector<std::string>& tool_environment = {})
{
    exploration found;
    const std::string strace = under_strace("").at(0);
    scratch_dir dir;
    scratch_dir traces;
    const bytes& image = the_image();
    write_file(dir / image_name, image);
    s.prepare(dir, image);

    history h;
    recorder record(h, dir.path());
    // The folder the first run starts in, each file on the disk as it is.
    for (const std::string& name : listing(dir.path())) {
        if (name == image_name)
            continue;
        file_history f;
        f.mode.set(0, status_of(dir / name).st_mode & 07777);
        f.contents.set(0, h.add_contents(file_bytes(dir / name)));
        h.files.push_back(std::move(f));
        h.names[name].set(0, static_cast<int>(h.files.size()) - 1);
    }

    int number = 0;
    for (const recorded_run& run : s.runs) {
        const fs::path trace = traces / ("run" + std::to_string(++number));
        run_options options;
        options.umask = 022;
        options.environment = tool_environment;
        options.prefix = {strace, "-f", "-qq", "-o", trace.string(), "-xx", "-s", "1048576",
                          "-e", "signal=none", "-e",
                          "trace=?open,openat,?creat,write,pwrite64,writev,pwritev,?pwritev2,ftruncate,"
                          "fchmod,fchmodat,?chmod,fsync,fdatasync,sync_file_range,sync,syncfs,?rename,"
                          "renameat,?renameat2,?unlink,unlinkat,?link,linkat,close,dup,?dup2,dup3,fcntl,umask"};
        if (!run.fault.empty())
            options.prefix.insert(options.prefix.end(), {"-e", run.fault});
        options.prefix.push_back("--");
        const run_result result = run_tool(dir, options);
        record.replay(trace, result.signal == 0 ? result.status : -1);
    }

    // The recording follows the folder exactly, or it is no ground to
    // build on.
    crash_state real;
    for (const std::string& name : listing(dir.path())) {
        if (name != image_name)
            real[name] = {h.add_contents(file_bytes(dir / name)), status_of(dir / name).st_mode & 07777};
    }
    EXPECT_EQ(key_of(h, record.live()), key_of(h, real)) << "the recorded calls do not make the folder";

    struct tried {
        std::string model;
        int k;
        crash_state state;
        std::string fault;
    };
    std::vector<tried> all;
    std::map<std::string, std::string> next_run_faults;
    std::vector<const crash_state*> to_run;
    using builder = std::vector<crash_state> (*)(history&, int);
    for (const auto& [model, build] : {std::pair<std::string, builder>{"ordered", ordered_states},
                                       std::pair<std::string, builder>{"weak", weak_states}}) {
        for (int k = 0; k <= h.now(); ++k) {
            const bool after_success = std::find(h.successes.begin(), h.successes.end(), k) != h.successes.end();
            for (crash_state& state : build(h, k)) {
                found.states[model] += 1;
                all.push_back({model, k, std::move(state), ""});
                all.back().fault = fault_in(h, all.back().state, after_success);
            }
        }
    }
    if (next_runs) {
        for (const tried& t : all) {
            if (t.fault.empty() && next_run_faults.emplace(key_of(h, t.state), "").second)
                to_run.push_back(&t.state);
        }
    }
    found.runs = to_run.size();
    // A few at once, each in a folder of its own, as a machine of several
    // cores allows.
    constexpr std::size_t at_once = 4;
    for (std::size_t first = 0; first < to_run.size(); first += at_once) {
        std::vector<std::unique_ptr<scratch_dir>> dirs;
        std::vector<started_tool> started;
        for (std::size_t i = first; i < std::min(first + at_once, to_run.size()); ++i) {
            dirs.push_back(std::make_unique<scratch_dir>());
            write_state(dirs.back()->path(), h, image, *to_run[i]);
            started.push_back(start_tool(*dirs.back()));
        }
        for (std::size_t i = 0; i < started.size(); ++i)
            next_run_faults[key_of(h, *to_run[first + i])]
                = fault_of_next_run(finish(started[i]), dirs[i]->path(), image);
    }

    std::set<std::string> shown;
    for (tried& t : all) {
        if (t.fault.empty() && next_runs)
            t.fault = next_run_faults[key_of(h, t.state)];
        if (t.fault.empty())
            continue;
        found.violations[t.model] += 1;
        if (shown.insert(t.model + t.fault.substr(0, 12)).second && found.examples.size() < 6)
            found.examples.push_back(t.model + " model, cut after " + std::to_string(t.k) + " calls ("
                                     + (t.k > 0 ? h.calls[static_cast<std::size_t>(t.k - 1)] : "none")
                                     + "): " + t.fault + "\n" + describe(h, t.state));
    }
    return found;
}

const scenario scenarios[] = {
    {"a_fresh_run", nothing_more, {{}}},
    {"a_writable_leftover", writable_leftover, {{}}},
    {"a_rerun", kept_outputs, {{}}},
    {"a_run_killed_at_its_first_mark_sync_then_a_rerun", nothing_more,
     {{"inject=fsync:signal=SIGKILL:when=1"}, {}}},
    // The third write is bank3.C's: the line on standard output, a file
    // here, comes once the slices are written.
    {"a_run_killed_mid_write_then_a_rerun", nothing_more,
     {{"inject=write:signal=SIGKILL:when=3"}, {}}},
};

void PrintTo(const scenario& s, std::ostream* out)
{
    *out << s.name;
}

class crash_states : public testing::TestWithParam<scenario> {};

TEST_P(crash_states, leave_each_output_its_slice_or_writable_and_a_success_on_the_disk)
{
    if (windows_build())
        GTEST_SKIP() << "strace sees a host process's calls; Wine makes them through its own server";
    if (under_strace("").empty())
        GTEST_SKIP() << "needs strace";
    const exploration found = explore(GetParam(), true);
    for (const auto& [model, count] : found.states)
        std::cout << model << " model: " << count << " crash states, "
                  << (found.violations.count(model) ? found.violations.at(model) : 0) << " with a fault\n";
    std::cout << found.runs << " distinct states run\n";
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
    if (windows_build())
        GTEST_SKIP() << "strace sees a host process's calls; Wine makes them through its own server";
    if (under_strace("").empty())
        GTEST_SKIP() << "needs strace";
    struct skipped {
        const char* what;
        scenario run;
        std::vector<std::string> environment;  // the preloaded calls, when they skip it
    };
    const skipped cases[] = {
        {"every fdatasync", {"a_fresh_run", nothing_more, {{}}},
         {std::string("LD_PRELOAD=") + FAILING_CALLS_LIBRARY, "SKIP_DATA_SYNC=1",
          "ASAN_OPTIONS=verify_asan_link_order=0"}},
        {"every fsync", {"a_fresh_run", nothing_more, {{"inject=fsync:retval=0"}}}, {}},
    };
    for (const skipped& c : cases) {
        SCOPED_TRACE(std::string("skipping ") + c.what);
        if (!c.environment.empty() && !preload_reaches_tool()) {
            std::cout << "skipping " << c.what << " needs a preloaded library, which a static or an emulated program never loads\n";
            continue;
        }
        exploration found = explore(c.run, false, c.environment);
        for (const auto& [model, count] : found.states)
            std::cout << "skipping " << c.what << ", " << model << " model: " << count << " crash states, "
                      << found.violations[model] << " with a fault\n";
        EXPECT_GT(found.violations["ordered"], 0u);
        EXPECT_GT(found.violations["weak"], 0u);
    }
}

}  // namespace
