// End-to-end cases of the tool's standard streams, held to the same
// behaviour on both builds: one that fails, closed at start, no null
// device, redirected into an output's name, one file or pipe taking both,
// and a terminal.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "harness/harness.h"

namespace {

using namespace harness;

TEST(standard_streams, a_standard_output_that_fails_is_told_after_the_slices)
{
    const image_folder dir;
    const bytes& image = dir.image;
    run_options options;
    options.standard_output = "/dev/full";

    const run_result result = run_tool(dir, options);

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, error_lines({"standard output: " + reasons().no_space}));
    EXPECT_EQ(listing(dir.path()), with_outputs({image_name}));
    expect_slices(dir.path(), image, all_outputs());
}

TEST(standard_streams, closed_at_start_they_receive_nothing)
{
    REQUIRE_LINUX_BUILD("under Wine a second and a third closed descriptor are taken by Wine's own connection to its server");
    for (const bool failing_output : {false, true}) {
        SCOPED_TRACE(failing_output ? "with an output that fails" : "with every output written");
        const image_folder dir;
        const bytes& image = dir.image;
        if (failing_output)
            fs::create_directory(dir / "bank1.C");
        run_options options;
        options.standard_streams_closed = true;

        const run_result result = run_tool(dir, options);

        EXPECT_EQ(result.status, failing_output ? 1 : 0);
        EXPECT_TRUE(read_file(dir / image_name) == image);
        std::vector<std::string> written = all_outputs();
        if (failing_output) {
            written.erase(std::find(written.begin(), written.end(), "bank1.C"));
            EXPECT_TRUE(fs::is_empty(dir / "bank1.C"));
        }
        EXPECT_EQ(listing(dir.path()), with_outputs({image_name}));
        expect_slices(dir.path(), image, written);
    }
}

TEST(standard_streams, with_no_null_device_the_tool_says_why_it_stops)
{
    REQUIRE_LINUX_BUILD("under Wine NUL is opened by Wine's server, outside the case's empty /dev");
    REQUIRE_ROOT("to mount an empty /dev in a mount namespace of the run's own");
    const image_folder dir;
    run_options options;
    options.standard_input_closed = true;
    options.no_null_device = true;

    const run_result result = run_tool(dir, options);

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, error_lines({"/dev/null: " + reasons().no_such_file
                                       + ", needed in place of the closed standard input"}));
    EXPECT_EQ(listing(dir.path()), std::set<std::string>{image_name});
}

TEST(standard_streams, redirected_into_an_outputs_name_they_are_refused_and_kept)
{
    struct redirection {
        const char* name;
        std::string run_options::*stream;
        const char* which;
        bool rerun;  // the name holds a finished output of an earlier run
    };
    const redirection redirections[] = {
        {"bank0.C", &run_options::standard_output, "output", false},
        {"const.C", &run_options::standard_error, "error", false},
        {"vars.C", &run_options::standard_input, "input", true},
        // As root, >> opens a read-only output for appending.
        {"bank0.C", &run_options::standard_output, "output", true},
    };
    const bytes image = make_image(slices_end());
    for (const redirection& r : redirections) {
        SCOPED_TRACE(std::string(r.name) + (r.rerun ? ", a rerun" : ""));
        if (r.rerun && r.stream == &run_options::standard_output && ::geteuid() != 0)
            continue;
        const image_folder dir(image);
        if (r.rerun)
            expect_clean_run(run_tool(dir), dir.path(), image);
        else
            write_file(dir / r.name, {});
        const bytes before = read_file(dir / r.name);
        const ino_t inode = status_of(dir / r.name).st_ino;

        run_options options;
        options.*(r.stream) = (dir / r.name).string();
        const run_result result = run_tool(dir, options);

        const std::string told =
            error_lines({std::string(r.name) + ": Is the tool's standard " + r.which});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(status_of(dir / r.name).st_ino, inode);
        expect_slices(dir.path(), image, all_but(r.name));
        bytes now = read_file(dir / r.name);
        const std::string added(now.begin() + static_cast<long>(before.size()), now.end());
        EXPECT_TRUE(std::equal(before.begin(), before.end(), now.begin()));
        if (r.stream == &run_options::standard_output) {
            EXPECT_EQ(added, lines({len_line(slices_end())}));
            EXPECT_EQ(result.err, told);
        } else if (r.stream == &run_options::standard_error) {
            EXPECT_EQ(added, told);
            EXPECT_EQ(result.out, lines({len_line(slices_end())}));
        } else {
            EXPECT_EQ(added, "");
            EXPECT_EQ(result.err, told);
        }
    }
}

TEST(standard_streams, one_closed_at_start_is_put_on_the_null_device)
{
    struct closed_stream {
        const char* what;
        bool input, output, error;
    };
    // One at a time: under Wine a closed descriptor is taken by the folder
    // Wine starts in, which the tool takes for a missing stream, but a
    // second and a third by Wine's own connection to its server, which no
    // Windows program can tell from a pipe.
    const closed_stream streams[] = {
        {"standard input", true, false, false},
        {"standard output", false, true, false},
        {"standard error", false, false, true},
    };
    const bytes image = make_image(slices_end());
    for (const closed_stream& stream : streams) {
        for (const bool failing_output : {false, true}) {
            SCOPED_TRACE(std::string(stream.what)
                         + (failing_output ? ", an output that fails" : ", every output written"));
            const image_folder dir(image);
            if (failing_output)
                fs::create_directory(dir / "bank1.C");
            run_options options;
            options.standard_input_closed = stream.input;
            options.standard_output_closed = stream.output;
            options.standard_error_closed = stream.error;

            const run_result result = run_tool(dir, options);

            EXPECT_EQ(result.signal, 0);
            EXPECT_EQ(result.status, failing_output ? 1 : 0);
            EXPECT_EQ(result.out, stream.output ? "" : lines({len_line(slices_end())}));
            EXPECT_EQ(result.err, stream.error || !failing_output
                                      ? ""
                                      : error_lines({"bank1.C: " + reasons().output_is_directory}));
            EXPECT_EQ(listing(dir.path()), with_outputs({image_name}));
            expect_slices(dir.path(), image, failing_output ? all_but("bank1.C") : all_outputs());
        }
    }
}

// A failure the run tells beside its line on standard output.
struct told_failure {
    const char* what;
    std::function<void(const scratch_dir&)> plant;
    std::string line;
    std::string failure;
};

std::vector<told_failure> told_failures()
{
    return {
        {"no image", [](const scratch_dir&) {}, "bad file ",
         std::string(image_name) + ": " + reasons().no_such_file},
        {"an output that fails",
         [](const scratch_dir& dir) {
             write_file(dir / image_name, make_image(slices_end()));
             fs::create_directory(dir / "bank1.C");
         },
         len_line(slices_end()), "bank1.C: " + reasons().output_is_directory},
    };
}

TEST(standard_streams, a_file_or_pipe_taking_both_gets_the_line_after_the_failures)
{
    struct taker {
        const char* what;
        const char* shell;
    };
    const taker takers[] = {
        {"a file", "exec \"$@\" 2>&1"},
        {"a pipe", "set -o pipefail; \"$@\" 2>&1 | cat"},
    };
    for (const taker& both : takers) {
        for (const told_failure& failure : told_failures()) {
            SCOPED_TRACE(std::string(both.what) + ", " + failure.what);
            scratch_dir dir;
            failure.plant(dir);
            run_options options;
            options.prefix = {"/bin/bash", "-c", both.shell, "bash"};

            const run_result result = run_tool(dir, options);

            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.out, error_lines({failure.failure}) + lines({failure.line}));
            EXPECT_EQ(result.err, "");
        }
    }
}

// What a terminal shows, in words: escape sequences and blanks taken out,
// since Wine's console draws a blank by moving the cursor.
std::string words_shown(const std::string& screen)
{
    std::string words;
    for (std::size_t k = 0; k < screen.size(); ++k) {
        if (screen[k] == '\x1b' && k + 1 < screen.size() && screen[k + 1] == '[') {
            k += 2;
            while (k < screen.size() && (screen[k] < '@' || screen[k] > '~'))
                ++k;
        } else if (screen[k] != ' ' && screen[k] != '\r' && screen[k] != '\n') {
            words += screen[k];
        }
    }
    return words;
}

TEST(standard_streams, on_a_terminal_a_failed_run_shows_the_line_first_and_ends_at_once)
{
    if (::access("/usr/bin/script", X_OK) != 0)
        GTEST_SKIP() << "no script(1) to give the tool a terminal";
    for (const told_failure& failure : told_failures()) {
        SCOPED_TRACE(failure.what);
        scratch_dir dir;
        failure.plant(dir);
        run_options options;
        // A terminal of its own, as in a Linux terminal window; under Wine
        // the tool's console is then its own, in a window never shown.
        options.prefix = {"/bin/sh", "-c", "exec /usr/bin/script -qec \"$*\" /dev/null", "sh"};

        const run_result result = run_tool(dir, options);

        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(words_shown(result.out),
                  words_shown(failure.line + "split_image: " + failure.failure));
    }
}

}  // namespace

TEST(standard_streams, a_fifo_image_that_is_a_stream_is_refused_before_any_read)
{
    struct way {
        const char* what;
        const char* redirection;
        std::string out, err;
    };
    // Read from, the FIFO would wait for what the tool itself writes.
    const way ways[] = {
        {"standard output", ">", "",
         error_lines({std::string(image_name) + ": Is the tool's standard output"})},
        {"standard error", "2>", lines({"bad file "}), ""},
    };
    for (const way& w : ways) {
        SCOPED_TRACE(w.what);
        scratch_dir dir;
        scratch_dir reader;
        ASSERT_EQ(::mkfifo((dir / image_name).c_str(), 0644), 0);
        // A reader of its own, so that the shell's open for writing ends;
        // it ends once the tool, the only writer, has, and is waited for.
        run_options options;
        options.prefix = {"/bin/bash", "-c",
                          std::string("timeout 60 cat player_new.bin >'") + (reader / "read").string()
                              + "' & \"$@\" " + w.redirection
                              + " player_new.bin; status=$?; wait; exit $status",
                          "bash"};

        const run_result result = run_tool(dir, options);

        EXPECT_EQ(result.signal, 0) << "the run was waiting";
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, w.out);
        EXPECT_EQ(result.err, w.err);
        EXPECT_EQ(listing(dir.path()), std::set<std::string>{image_name});
        // Nothing of the run's was written into the image.
        EXPECT_TRUE(read_file(reader / "read").empty());
    }
}
