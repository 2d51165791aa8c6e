// What a power cut may leave of a folder the tool works in, at any point of
// a run. A scenario's runs are recorded with strace in a real folder, and
// with ring_watch what each io_uring_enter sends (recording.cpp); from
// the calls that change the folder, every crash state is built, bounded,
// under two models of a file system (models.cpp); each is written out as a
// folder and the tool run there. Three things must hold in every state:
//   1. no read-only output holds anything but its slice;
//   2. the next run exits 0, silent, with every output exact and read-only;
//   3. once a run has exited 0, every output is exact and read-only already.

#include "exploration.h"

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

namespace {

using namespace crash_explorer;

// The image of every scenario, and its slices, made once.
const bytes& the_image()
{
    static const bytes image = make_image(slices_end());
    return image;
}

const bytes& slice_of(const row& r)
{
    static const std::map<std::string, bytes> slices = [] {
        std::map<std::string, bytes> made;
        for (const row& each : rows)
            made[each.file_name] = expected_slice(the_image(), each);
        return made;
    }();
    return slices.at(r.file_name);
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
            if (name == r.file_name)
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
        const auto it = state.find(r.file_name);
        const bool read_only = it != state.end() && (it->second.mode & 0222) == 0;
        const bool exact = it != state.end()
            && h.contents[static_cast<std::size_t>(it->second.contents)] == slice_of(r);
        if (read_only && !exact)
            return std::string("read-only ") + r.file_name + " holds other bytes than its slice";
        if (after_success && !(read_only && exact))
            return std::string("after an exit 0, ") + r.file_name + " is not its slice, read-only";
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
        if (!fs::is_regular_file(fs::symlink_status(dir / r.file_name)) || !read_only(dir / r.file_name)
            || file_bytes(dir / r.file_name) != slice_of(r))
            fault << "then " << r.file_name << " is not its slice, read-only; ";
    }
    return fault.str();
}

// What is wrong with the next run in each distinct state tried so far, by
// key_of. That run is the tool's own on the image and those files alone,
// whatever left them, so a state that an earlier scenario left too is not
// run again: under an emulator each run costs a start of it.
std::map<std::string, std::string>& next_run_faults()
{
    static std::map<std::string, std::string> faults;
    return faults;
}

}  // namespace

namespace crash_explorer {

exploration explore(const scenario& s, bool next_runs, const std::vector<std::string>& tool_environment,
                    const std::vector<std::string>& program)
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
        const fs::path rings = traces / ("rings" + std::to_string(number));
        run_options options;
        options.umask = 022;
        options.environment = tool_environment;
        options.command = program.empty() ? tool_under_ring_watch() : program;
        // strace sees the calls, ring_watch the syncs that go through a
        // ring, which strace sees only as the io_uring_enter that sends
        // them.
        options.prefix = {RING_WATCH, rings.string(),
                          strace, "-f", "-qq", "-o", trace.string(), "-xx", "-s", "1048576", "-e",
                          "trace=?open,openat,?creat,write,pwrite64,writev,pwritev,?pwritev2,ftruncate,"
                          "fchmod,fchmodat,?chmod,fsync,fdatasync,sync_file_range,sync,syncfs,?rename,"
                          "renameat,?renameat2,?unlink,unlinkat,?link,linkat,close,dup,?dup2,dup3,fcntl,umask,"
                          "?io_uring_setup,?io_uring_enter"};
        for (const std::string& fault : run.faults)
            options.prefix.insert(options.prefix.end(), {"-e", fault});
        options.prefix.push_back("--");
        const run_result result = run_tool(dir, options);
        EXPECT_NE(result.status, 125) << "ring_watch: " << result.err;
        record.replay(trace, rings, result.signal == 0 ? result.status : -1);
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
    std::map<std::string, std::string>& next_run_faults = ::next_run_faults();
    std::vector<const crash_state*> to_run;
    for (const auto& [name, build] : {std::pair<std::string, model>{"ordered", ordered_states},
                                      std::pair<std::string, model>{"weak", weak_states}}) {
        for (int k = 0; k <= h.now(); ++k) {
            const bool after_success = std::find(h.successes.begin(), h.successes.end(), k) != h.successes.end();
            for (crash_state& state : states_at(h, k, build)) {
                found.states[name] += 1;
                all.push_back({name, k, std::move(state), ""});
                all.back().fault = fault_in(h, all.back().state, after_success);
            }
        }
    }
    if (next_runs) {
        std::set<std::string> distinct;
        for (const tried& t : all) {
            if (!t.fault.empty())
                continue;
            const std::string key = key_of(h, t.state);
            if (distinct.insert(key).second && next_run_faults.emplace(key, "").second)
                to_run.push_back(&t.state);
        }
        found.distinct = distinct.size();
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

}  // namespace crash_explorer
