// Runs under strace: a fault injected, and the log of a run's syncs; and
// whether the tool sends its syncs in groups here.

#include "harness/harness.h"
#include "harness/internal.h"

#include <sstream>
#include <string>

#include <unistd.h>

namespace harness {

// Gives the words to put before the command, or an empty list without strace. Callers rely on
// their places: the log's path is at index 3, and "--" is last.
std::vector<std::string> under_strace(const std::string& fault)
{
    static const std::string strace = [] {
        for (const char* candidate : {"/usr/bin/strace", "/bin/strace"}) {
            if (::access(candidate, X_OK) == 0)
                return std::string(candidate);
        }
        return std::string();
    }();
    if (strace.empty())
        return {};
    return {strace, "-qq", "-o", "/dev/null", "-e", fault, "--"};
}

bool syncs_sent_together()
{
    // The traced run is made once per process, at the first call, and its answer kept.
    static const bool together = [] {
        std::vector<std::string> traced = under_strace("trace=io_uring_enter");
        if (traced.empty() || windows_build())
            return false;
        scratch_dir dir;
        const scratch_dir logs;
        traced[3] = (logs / "rings").string();  // in place of /dev/null
        write_file(dir / image_name, make_image(slices_end()));
        run_options options;
        options.prefix = traced;
        (void)run_tool(dir, options);
        const bytes log = read_file(logs / "rings");
        const std::string text(log.begin(), log.end());
        // One failed call is enough for a no: a log with "io_uring_enter(...) = -1 EPERM" has the
        // call, but also the ") = -1".
        return text.find("io_uring_enter(") != std::string::npos && text.find(") = -1") == std::string::npos;
    }();
    return together;
}

bool syncs_sent_together_under_ring_watch()
{
#ifdef WATCHED_TOOL
    if (words_of(std::getenv("SPLIT_IMAGE")).empty())
        return syncs_sent_together();
#endif
    return false;
}

run_result run_logging_syncs(const scratch_dir& dir, const fs::path& log, const std::string& inject)
{
    run_options options;
    options.prefix = under_strace("trace=fsync,fdatasync,io_uring_setup");
    // Needs strace to be there: without it the list is empty and has no index 3, so a case asks
    // why_no_strace() first.
    options.prefix[3] = log.string();  // in place of /dev/null
    // Options go in before the last word, as strace takes what follows "--" for the command. With
    // -y it prints each descriptor's path, which fsync_logged() looks for.
    options.prefix.insert(options.prefix.end() - 1, "-y");
    options.prefix.insert(options.prefix.end() - 1, {"-e", no_ring});
    if (!inject.empty())
        options.prefix.insert(options.prefix.end() - 1, {"-e", "inject=" + inject});
    return run_tool(dir, options);
}

bool fsync_logged(const fs::path& log, const fs::path& file)
{
    const bytes text = read_file(log);
    std::istringstream lines(std::string(text.begin(), text.end()));
    // A match reads "fsync(3</tmp/a/file>) = 0". The path is made canonical because the log names
    // the file with links resolved; the file must still exist, or canonical() throws.
    const std::string on_file = "<" + fs::canonical(file).string() + ">)";
    for (std::string line; std::getline(lines, line);) {
        // Matching at the line's start leaves out fdatasync, and the "= 0" at its end leaves out a
        // sync that failed.
        if (line.rfind("fsync(", 0) == 0 && line.find(on_file) != std::string::npos
            && line.size() >= 3 && line.compare(line.size() - 3, 3, "= 0") == 0)
            return true;
    }
    return false;
}

std::string text_of(const fs::path& log)
{
    const bytes text = read_file(log);
    return std::string(text.begin(), text.end());
}

}  // namespace harness
