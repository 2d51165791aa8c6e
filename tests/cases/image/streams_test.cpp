// End-to-end cases of an image that is one of the tool's own streams, or
// the device or pipe one is.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness/harness.h"
#include "image_cases.h"

namespace {

using namespace harness;
using namespace image_cases;

TEST(image_streams, an_image_that_is_a_stream_of_the_tools_is_refused_and_left_as_it_is)
{
    struct redirection {
        const char* what;
        std::string run_options::*stream;
        const char* which;
        bool emptied;        // > : the shell empties the file first
        const char* opened;  // the name the shell opens: the image's, a link's or a hard link's
    };
    const redirection redirections[] = {
        {"> player_new.bin", &run_options::standard_output, "output", true, image_name},
        {">> player_new.bin", &run_options::standard_output, "output", false, image_name},
        {"> a link to it", &run_options::standard_output, "output", true, "link"},
        {">> a link to it", &run_options::standard_output, "output", false, "link"},
        {"> a hard link to it", &run_options::standard_output, "output", true, "hard"},
        {">> a hard link to it", &run_options::standard_output, "output", false, "hard"},
        {"2>> player_new.bin", &run_options::standard_error, "error", false, image_name},
        {"< player_new.bin", &run_options::standard_input, "input", false, image_name},
    };
    const bytes image = make_image(slices_end());
    for (const runner& who : runners()) {
        for (const redirection& r : redirections) {
            SCOPED_TRACE(std::string(r.what) + ", " + who.what);
            const image_folder dir(image);
            fs::create_symlink(image_name, dir / "link");
            fs::create_hard_link(dir / image_name, dir / "hard");
            if (who.unprivileged)
                dir.hand_to_unprivileged();
            if (r.emptied)
                write_file(dir / r.opened, {});
            const bytes before = read_file(dir / image_name);
            const std::set<std::string> listed = listing(dir.path());
            run_options options;
            options.unprivileged = who.unprivileged;
            options.*(r.stream) = (dir / r.opened).string();

            const run_result result = run_tool(dir, options);

            const std::string told =
                error_lines({std::string(image_name) + ": Is the tool's standard " + r.which});
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.out, r.stream == &run_options::standard_output ? "" : lines({"bad file "}));
            EXPECT_EQ(result.err, r.stream == &run_options::standard_error ? "" : told);
            EXPECT_TRUE(read_file(dir / image_name) == before) << "the image was written";
            EXPECT_EQ(listing(dir.path()), listed);
        }
    }
}

TEST(image_streams, a_device_that_is_the_image_and_standard_output_is_left_as_it_is)
{
    REQUIRE_LINUX_BUILD("a Windows program reads no host device");
    REQUIRE_ROOT("to set up a loop device");
    const bytes image = make_image(slices_end());
    for (const char* redirection : {">", ">>", "1<>"}) {
        SCOPED_TRACE(std::string(redirection) + " player_new.bin, a link to a card's device");
        scratch_dir backing;
        write_file(backing / "image.bin", image);
        const loop_device device(backing / "image.bin", true);
        if (device.path().empty())
            GTEST_SKIP() << "no loop device to be had: " << device.said();
        scratch_dir dir;
        fs::create_symlink(device.path(), dir / image_name);
        run_options options;
        options.prefix = {"/bin/sh", "-c", std::string("exec \"$@\" ") + redirection + " " + image_name,
                          "sh"};

        const run_result result = run_tool(dir, options);

        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, error_lines({std::string(image_name) + ": Is the tool's standard output"}));
        EXPECT_EQ(listing(dir.path()), std::set<std::string>{image_name});
        EXPECT_TRUE(read_file(device.path()) == image) << "the device was written";
    }
}

// Read from, the tool's own output pipe would wait for the tool itself.
TEST(image_streams, a_pipe_that_is_standard_output_is_never_waited_on)
{
    REQUIRE_LINUX_BUILD("the Windows build follows no link under the image's name");
    const std::string told = error_lines({std::string(image_name) + ": Is the tool's standard output"});
    struct way {
        const char* what;
        const char* redirection;
        const char* link;  // to plant under the image's name, or none for a FIFO
        std::string out, err;
    };
    // Where standard error is the same pipe, nothing is written to it.
    const way ways[] = {
        {"a link to standard output, a pipe", "| cat", "/dev/stdout", "", told},
        {"a FIFO that is standard output, opened for reading and writing", "1<> player_new.bin",
         nullptr, "", told},
        {"a link to standard error, a pipe that output is too", "2>&1 | cat", "/dev/stderr", "", ""},
    };
    for (const runner& who : runners()) {
        for (const way& w : ways) {
            SCOPED_TRACE(std::string(w.what) + ", " + who.what);
            scratch_dir dir;
            if (w.link != nullptr)
                fs::create_symlink(w.link, dir / image_name);
            else
                ASSERT_EQ(::mkfifo((dir / image_name).c_str(), 0644), 0);
            if (who.unprivileged)
                dir.hand_to_unprivileged();
            run_options options;
            options.unprivileged = who.unprivileged;
            options.prefix = {"/bin/bash", "-c", std::string("set -o pipefail; \"$@\" ") + w.redirection,
                              "bash"};

            const run_result result = run_tool(dir, options);

            EXPECT_EQ(result.signal, 0) << "the run was waiting";
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.out, w.out);
            EXPECT_EQ(result.err, w.err);
            EXPECT_EQ(listing(dir.path()), std::set<std::string>{image_name});
        }
    }
}

// A run whose image is refused before any read: it ends, at once, with
// `bad file ` and the reason, both on the terminal where script(1) gave
// it one (with the terminal's line ends), and leaves the folder as it was.
void expect_refused_before_any_read(const run_result& result, const scratch_dir& dir, bool on_terminal,
                                    const std::string& refused)
{
    EXPECT_EQ(result.signal, 0) << "the run was waiting";
    EXPECT_EQ(result.status, 1);
    if (on_terminal) {
        EXPECT_EQ(result.out, "bad file \r\n" + refused + "\r\n");
        EXPECT_EQ(result.err, "");
    } else {
        EXPECT_EQ(result.out, lines({"bad file "}));
        EXPECT_EQ(result.err, refused + "\n");
    }
    EXPECT_EQ(listing(dir.path()), std::set<std::string>{image_name});
}

// A terminal read as the image would be what is typed, and the null device
// an empty image; as a stream of the tool's, each is refused before any
// read, and the run still says so there.
TEST(image_streams, a_device_that_is_a_stream_of_the_tools_is_refused_before_any_read)
{
    REQUIRE_LINUX_BUILD("the Windows build follows no link under the image's name");
    if (::access("/usr/bin/script", X_OK) != 0)
        GTEST_SKIP() << "no script(1) to give the tool a terminal";
    const std::string refused = "split_image: player_new.bin: Is the tool's standard input";
    struct way {
        const char* what;
        const char* link;
        bool on_terminal;  // all three streams the terminal that script(1) makes
    };
    const way ways[] = {
        {"a link to standard output, a terminal", "/dev/stdout", true},
        {"a link to standard error, a terminal, through /proc", "/proc/self/fd/2", true},
        {"a link to the controlling terminal, which the streams are", "/dev/tty", true},
        {"a link to the null device, which standard input is", "/dev/null", false},
    };
    for (const runner& who : runners()) {
        for (const way& w : ways) {
            SCOPED_TRACE(std::string(w.what) + ", " + who.what);
            scratch_dir dir;
            fs::create_symlink(w.link, dir / image_name);
            if (who.unprivileged)
                dir.hand_to_unprivileged();
            run_options options;
            options.unprivileged = who.unprivileged;
            // Whatever a terminal is given, it ends: what it reads ends there.
            if (w.on_terminal)
                options.prefix = {"/bin/sh", "-c", "exec /usr/bin/script -qec \"$*\" /dev/null", "sh"};

            expect_refused_before_any_read(run_tool(dir, options), dir, w.on_terminal, refused);
        }
    }
    // The null device that is no stream of the tool's is an empty image.
    scratch_dir dir;
    fs::create_symlink("/dev/null", dir / image_name);
    run_options options;
    options.standard_input = "/dev/zero";

    expect_clean_run(run_tool(dir, options), dir.path(), bytes());
}

// A terminal's master, opened by any name, is a new terminal whose other
// side only this run could open: no stream of the tool's, though all
// masters share one device number and tell the group of the terminal they
// serve; and nothing would ever write to it, so that a read would wait for
// ever. It is refused for what it is, before any read.
TEST(image_streams, a_terminals_master_is_refused_as_no_regular_file_not_as_a_stream)
{
    REQUIRE_LINUX_BUILD("the Windows build follows no link under the image's name");
    if (::access("/usr/bin/script", X_OK) != 0)
        GTEST_SKIP() << "no script(1) to give the tool a terminal";
    // Another terminal's master, held here, named through /proc.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0) << std::strerror(errno);
    const std::string held = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(master);
    const std::string refused = "split_image: player_new.bin: Not a regular file";
    struct way {
        const char* what;
        std::string link;
        bool on_terminal;  // all three streams the terminal that script(1) makes
        const char* standard_input;
        bool root_only;  // another process's descriptors
    };
    const way ways[] = {
        {"/dev/ptmx, in a terminal", "/dev/ptmx", true, "", false},
        {"another terminal's master through /proc, in a terminal", held, true, "", true},
        {"/dev/ptmx, where standard input is a master too", "/dev/ptmx", false, "/dev/ptmx", false},
    };
    for (const runner& who : runners()) {
        for (const way& w : ways) {
            if (who.unprivileged && w.root_only)
                continue;
            SCOPED_TRACE(std::string(w.what) + ", " + who.what);
            scratch_dir dir;
            fs::create_symlink(w.link, dir / image_name);
            if (who.unprivileged)
                dir.hand_to_unprivileged();
            run_options options;
            options.unprivileged = who.unprivileged;
            options.standard_input = w.standard_input;
            if (w.on_terminal)
                options.prefix = {"/bin/sh", "-c", "exec /usr/bin/script -qec \"$*\" /dev/null", "sh"};

            expect_refused_before_any_read(run_tool(dir, options), dir, w.on_terminal, refused);
        }
    }
    ::close(master);
}

}  // namespace
