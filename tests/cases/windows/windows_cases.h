// What the Windows build's cases under Wine share: another Windows program
// that holds a file open beside the tool, and a tmpfs of the case's own.
#ifndef SPLIT_IMAGE_TESTS_WINDOWS_CASES_H
#define SPLIT_IMAGE_TESTS_WINDOWS_CASES_H

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "harness/harness.h"

namespace windows_cases {

namespace fs = std::filesystem;
using harness::run_options;
using harness::run_result;
using harness::scratch_dir;
using harness::started_tool;

// The command that starts tests/helpers/hold_open.cpp's program under the tool's
// Wine, or none.
inline std::vector<std::string> holder_command()
{
    return harness::words_of(std::getenv("SPLIT_IMAGE_HOLDER"));
}

inline bool appears_within(const fs::path& path, std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(path)) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A tmpfs mounted on a folder of the case's until the case ends. Wine gives
// the files there the volume 0, and the roots of any two such mounts one
// number; tmpfs lists a folder's newest entry first.
class tmpfs_root {
public:
    explicit tmpfs_root(const fs::path& folder) : folder_(folder)
    {
        fs::create_directory(folder_);
        if (::geteuid() != 0) {
            why_not_ = "mounting a tmpfs needs root";
        } else if (::mount("split_image-test", folder_.c_str(), "tmpfs", 0, "size=8m,mode=0755") != 0) {
            why_not_ = std::string("a tmpfs cannot be mounted here: ") + std::strerror(errno);
        } else {
            mounted_ = true;
        }
    }
    ~tmpfs_root()
    {
        // Lazily, so that a server that still holds a file there never
        // keeps the case's folder from being removed.
        if (mounted_)
            (void)::umount2(folder_.c_str(), MNT_DETACH);
    }
    tmpfs_root(const tmpfs_root&) = delete;
    tmpfs_root& operator=(const tmpfs_root&) = delete;

    const std::string& why_not() const { return why_not_; }

private:
    fs::path folder_;
    bool mounted_ = false;
    std::string why_not_;
};

// tests/helpers/hold_open.cpp's program, holding a file in the folder open for
// reading and writing with every sharing allowed, the way an editor or a
// virus scanner may, until released or `seconds` have passed.
class holder {
public:
    // `mapped`: a view of the file mapped and no handle kept, as a virus
    // scanner or the indexer reads it; nobody may delete it meanwhile.
    holder(const scratch_dir& dir, const std::string& name, int seconds, bool mapped = false)
        : folder_(dir.path())
    {
        run_options options;
        options.command = holder_command();
        options.command.insert(options.command.end(), {name, "holder-ready", "holder-release",
                                                       std::to_string(seconds)});
        if (mapped)
            options.command.push_back("mapped");
        started_ = harness::start_tool(dir, options);
    }
    ~holder()
    {
        if (started_.pid >= 0) {
            release();
            (void)harness::finish(started_);
        }
    }
    holder(const holder&) = delete;
    holder& operator=(const holder&) = delete;

    // Whether it has the file open; a new Wine process takes a while.
    bool ready() const { return appears_within(folder_ / "holder-ready", std::chrono::seconds(15)); }
    void release() const { harness::write_file(folder_ / "holder-release", {}); }
    run_result finish()
    {
        release();
        return harness::finish(started_);
    }

private:
    fs::path folder_;
    started_tool started_;
};

}  // namespace windows_cases

#endif
