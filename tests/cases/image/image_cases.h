// What the cases of the image's name share: the fixtures a case plants
// under the name (another user's links, FIFOs and devices, the runner's
// own), the run of a table of them for each runner, and a loop device.
#ifndef SPLIT_IMAGE_TESTS_IMAGE_CASES_H
#define SPLIT_IMAGE_TESTS_IMAGE_CASES_H

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include "harness/harness.h"

namespace image_cases {

namespace fs = std::filesystem;
using harness::bytes;
using harness::run_options;
using harness::runner;

// A private file of the runner's that no run may read.
extern const bytes secret;

void give(const fs::path& path, uid_t owner);

// Writes the image into a FIFO, in pieces, for as long as a reader takes
// it; reaped, or killed, when the case is done.
class fifo_writer {
public:
    fifo_writer(const fs::path& fifo, const bytes& image);
    ~fifo_writer();
    fifo_writer(const fifo_writer&) = delete;
    fifo_writer& operator=(const fifo_writer&) = delete;

private:
    pid_t pid_ = -1;
};

// What a case sets up: the image's name in `dir`, anything it leads to in
// `elsewhere`, both the runner's.
struct planting {
    const fs::path& dir;
    const fs::path& elsewhere;
    const runner& who;
    const bytes& image;
    run_options& options;
    std::unique_ptr<fifo_writer> writer;
    fs::path untouchable;  // a refused case's file that must never be opened
    fs::path unread;       // one that may be opened without waiting, never read
    std::vector<fs::path> roots;  // root's, whoever runs the tool
};

struct name_case {
    const char* what;
    std::function<void(planting&)> plant;
    std::string refusal;  // empty: the image is read whole
    bool without_proc = true;  // also run where there is no /proc
};

void link_to_image_elsewhere(planting& p);
void fifo_with_writer(planting& p);
// Right under the name, it is opened without waiting, as a regular file
// is, before its owner is seen; its writer's data is never read.
void other_users_fifo(planting& p);
// The runner's private file, in a folder of the runner's alone.
fs::path private_file(const planting& p);

// Runs each case for each runner, in a folder and an elsewhere of the
// runner's, and checks a read or a refusal as the case says; under the
// tracer given, where the case sets none.
void run_name_cases(const std::vector<name_case>& cases, bool without_proc,
                    const std::vector<std::string>& tracer = {});

extern const std::string other_users_link;
extern const std::string other_users_non_file;

// A loop device over a file, detached when the case is done.
class loop_device {
public:
    explicit loop_device(const fs::path& file, bool writable = false)
    {
        const std::string command = std::string("losetup --find --show ")
            + (writable ? "" : "--read-only ") + file.string() + " 2>&1";
        std::FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr)
            return;
        char line[512];
        while (std::fgets(line, sizeof line, pipe) != nullptr)
            said_ += line;
        const int status = ::pclose(pipe);
        while (!said_.empty() && said_.back() == '\n')
            said_.pop_back();
        if (status == 0 && said_.rfind("/dev/", 0) == 0)
            path_ = said_;
    }
    ~loop_device()
    {
        if (!path_.empty() && std::system(("losetup --detach " + path_).c_str()) != 0)
            std::cout << "[ NOTE     ] could not detach " << path_ << "\n";
    }
    loop_device(const loop_device&) = delete;
    loop_device& operator=(const loop_device&) = delete;

    const std::string& path() const { return path_; }
    const std::string& said() const { return said_; }

private:
    std::string path_;
    std::string said_;
};

}  // namespace image_cases

#endif
