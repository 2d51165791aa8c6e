// End-to-end cases of the Windows build's console, run under Wine by
// tests/scripts/windows-suite.sh, which skip elsewhere: the ways other programs and
// the Windows shell start the tool, and the system's words as a console
// shows them and as a file gets them.

#include <gtest/gtest.h>

#include <locale.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace {

using namespace harness;

// --- How other programs start the tool --------------------------------------

// tests/helpers/start_tool.cpp's launcher, and its stand-in for the Windows shell,
// a window program named explorer.exe, under the tool's Wine; or none.
std::vector<std::string> starter_command()
{
    return words_of(std::getenv("SPLIT_IMAGE_STARTER"));
}

std::vector<std::string> shell_command()
{
    return words_of(std::getenv("SPLIT_IMAGE_SHELL"));
}

// The Windows name of a host path, on the drive where Wine shows the
// host's root.
std::string windows_name(const fs::path& path)
{
    std::string name = "Z:" + path.string();
    std::replace(name.begin(), name.end(), '/', '\\');
    return name;
}

// The .exe that SPLIT_IMAGE starts, by its Windows name.
std::string tool_windows_name()
{
    return windows_name(words_of(std::getenv("SPLIT_IMAGE")).back());
}

struct launch {
    run_result launcher;
    std::string report;  // what the launcher saw of the tool, a line each
};

// Has the launcher (or the shell's stand-in) start the command line in the
// folder, the way `how` says, with the options given, and tell how the run
// went.
launch start_through(const std::vector<std::string>& launcher, const scratch_dir& dir,
                     const std::string& how, const std::vector<std::string>& command_line,
                     run_options options = {})
{
    scratch_dir reports;
    if (options.unprivileged)
        reports.hand_to_unprivileged();
    options.command = launcher;
    options.command.push_back(windows_name(reports / "report"));
    options.command.push_back(how);
    options.command.insert(options.command.end(), command_line.begin(), command_line.end());
    launch result;
    result.launcher = run_tool(dir, options);
    if (fs::exists(reports / "report")) {
        const bytes report = read_file(reports / "report");
        result.report.assign(report.begin(), report.end());
    }
    return result;
}

TEST(started_by_others, a_failed_run_in_a_console_given_it_ends_without_waiting)
{
    REQUIRE_WINDOWS_BUILD("console");
    if (starter_command().empty())
        GTEST_SKIP() << "no SPLIT_IMAGE_STARTER to start the tool with";
    // Each gives the run a console of its own; none is there to answer.
    scratch_dir scripts;
    const std::string batch = "@start \"\" /wait \"" + tool_windows_name()
                            + "\"\r\n@exit /b %errorlevel%\r\n";
    write_file(scripts / "start-wait.bat", bytes(batch.begin(), batch.end()));
    struct way {
        const char* what;
        const char* how;
        std::vector<std::string> command_line;
    };
    const way ways[] = {
        {"CREATE_NEW_CONSOLE", "new-console", {tool_windows_name()}},
        {"CREATE_NEW_CONSOLE, minimised", "minimised", {tool_windows_name()}},
        {"CREATE_NEW_CONSOLE, hidden", "hidden", {tool_windows_name()}},
        {"a batch file's start /wait, through cmd /c", "plain",
         {"cmd", "/c", windows_name(scripts / "start-wait.bat")}},
    };
    for (const way& started : ways) {
        SCOPED_TRACE(started.what);
        scratch_dir dir;  // no image: the run fails

        const launch result = start_through(starter_command(), dir, started.how,
                                            started.command_line);

        EXPECT_EQ(result.launcher.status, 0) << result.launcher.err;
        EXPECT_EQ(result.report, "ended 1\n");
        EXPECT_EQ(listing(dir.path()), std::set<std::string>{});
    }
}

// Why a start as the shell's cannot be tried here, or nothing.
std::string why_no_shell()
{
    if (std::string why = why_not_windows_build("console"); !why.empty())
        return why;
    if (shell_command().empty())
        return "no SPLIT_IMAGE_SHELL to start the tool as a double-click does";
    if (std::getenv("DISPLAY") == nullptr)
        return "no display for the window of the tool's console";
    return "";
}

TEST(started_by_others, from_the_shell_a_failed_run_waits_for_enter_and_a_good_one_does_not)
{
    SKIP_FOR(why_no_shell());
    {
        SCOPED_TRACE("no image");
        scratch_dir dir;

        const launch result = start_through(shell_command(), dir, "shell", {tool_windows_name()});

        EXPECT_EQ(result.launcher.status, 0) << result.launcher.err;
        // Still there seconds later, asking; gone once Enter is typed.
        EXPECT_EQ(result.report, "still running\nprompt\nended 1\n");
    }
    {
        SCOPED_TRACE("a good image");
        const image_folder dir;
        const bytes& image = dir.image;

        const launch result = start_through(shell_command(), dir, "shell", {tool_windows_name()});

        EXPECT_EQ(result.launcher.status, 0) << result.launcher.err;
        EXPECT_EQ(result.report, "ended 0\n");
        EXPECT_EQ(listing(dir.path()), with_outputs({image_name}));
        expect_slices(dir.path(), image, all_outputs());
    }
}

TEST(started_by_others, from_the_shell_with_its_streams_on_another_console_a_failed_run_ends)
{
    SKIP_FOR(why_no_shell());
    // The failure lines go to the shell's console, the run has one of its
    // own: a question in that one would be asked where nobody reads why.
    scratch_dir dir;

    const launch result = start_through(shell_command(), dir, "other-console",
                                        {tool_windows_name()});

    EXPECT_EQ(result.launcher.status, 0) << result.launcher.err;
    EXPECT_EQ(result.report, "ended 1\n");
    EXPECT_EQ(listing(dir.path()), std::set<std::string>{});
}

TEST(started_by_others, a_good_run_with_no_standard_output_succeeds_and_prints_nothing)
{
    REQUIRE_WINDOWS_BUILD("standard streams");
    if (starter_command().empty())
        GTEST_SKIP() << "no SPLIT_IMAGE_STARTER to start the tool with";
    struct way {
        const char* what;
        const char* how;
    };
    // The launcher's own standard input and error, where given, are the
    // harness's: anything the run printed there would show.
    const way ways[] = {
        {"DETACHED_PROCESS, no handles", "detached"},
        {"DETACHED_PROCESS, standard output NULL", "detached-no-output"},
        {"the launcher's console, standard output NULL", "no-output"},
    };
    const bytes image = make_image(slices_end());
    for (const way& started : ways) {
        SCOPED_TRACE(started.what);
        const image_folder dir(image);

        const launch result = start_through(starter_command(), dir, started.how,
                                            {tool_windows_name()});

        EXPECT_EQ(result.launcher.status, 0);
        EXPECT_EQ(result.report, "ended 0\n");
        EXPECT_EQ(result.launcher.out, "");
        EXPECT_EQ(result.launcher.err, "");
        EXPECT_EQ(listing(dir.path()), with_outputs({image_name}));
        expect_slices(dir.path(), image, all_outputs());
    }
}


TEST(started_by_others, from_the_shell_a_failed_run_waits_where_the_library_search_flags_are_refused)
{
    SKIP_FOR(why_no_shell());
    // The tool built with a loader that refuses every LOAD_LIBRARY_SEARCH_*
    // flag, as Windows 7 and Vista do without KB2533623.
    const char* old_loader = std::getenv("SPLIT_IMAGE_OLD_LOADER");
    if (old_loader == nullptr || *old_loader == '\0')
        GTEST_SKIP() << "no SPLIT_IMAGE_OLD_LOADER, the tool with a loader of Windows 7 before KB2533623";
    scratch_dir dir;

    const launch result = start_through(shell_command(), dir, "shell", {windows_name(old_loader)});

    EXPECT_EQ(result.launcher.status, 0) << result.launcher.err;
    EXPECT_EQ(result.report, "still running\nprompt\nended 1\n");
    EXPECT_EQ(listing(dir.path()), std::set<std::string>{});
}

// --- The system's words -----------------------------------------------------

// Why the system's words cannot be read back from a console here, or nothing.
std::string why_no_console()
{
    if (std::string why = why_not_windows_build("console"); !why.empty())
        return why;
    if (starter_command().empty())
        return "no SPLIT_IMAGE_STARTER to give the tool a console";
    if (std::getenv("DISPLAY") == nullptr)
        return "no display for the window of the tool's console";
    return "";
}

TEST(system_words, a_reason_in_another_language_reads_right_in_a_console_and_is_utf8_in_a_file)
{
    SKIP_FOR(why_no_console());
    // Wine's own tables of the system's messages, in the language of the
    // host's locale; the ANSI and OEM code pages differ in each.
    struct language {
        const char* locale;
        std::string denied;  // "Access denied", in UTF-8
    };
    const language languages[] = {
        {"fr_FR.UTF-8", "Acc\xC3\xA8s refus\xC3\xA9"},
        {"de_DE.UTF-8", "Zugriff verweigert"},
        {"ru_RU.UTF-8", "\xD0\x94\xD0\xBE\xD1\x81\xD1\x82\xD1\x83\xD0\xBF "
                        "\xD0\xB7\xD0\xB0\xD0\xBF\xD1\x80\xD0\xB5\xD1\x89\xD1\x91\xD0\xBD"},
    };
    for (const language& l : languages) {
        const locale_t installed = ::newlocale(LC_ALL_MASK, l.locale, nullptr);
        if (installed == nullptr)
            GTEST_SKIP() << "no " << l.locale << " locale on this machine, in which Wine speaks its language";
        ::freelocale(installed);
    }
    for (const language& l : languages) {
        SCOPED_TRACE(l.locale);
        // An image the runner may not read (as root, the suite runs the
        // tool as nobody).
        const image_folder dir;
        fs::permissions(dir / image_name, fs::perms::none);
        run_options options;
        options.unprivileged = true;
        options.environment = {std::string("LC_ALL=") + l.locale};
        const std::string failure = "split_image: " + std::string(image_name) + ": " + l.denied;

        const launch in_console = start_through(starter_command(), dir, "own-console",
                                                {tool_windows_name()}, options);

        EXPECT_EQ(in_console.launcher.status, 0) << in_console.launcher.err;
        EXPECT_EQ(in_console.report, "ended 1\nshown: bad file\nshown: " + failure + "\n");

        scratch_dir logs;
        write_file(logs / "errors", {});
        options.standard_error = (logs / "errors").string();

        const run_result in_file = run_tool(dir, options);

        EXPECT_EQ(in_file.status, 1);
        EXPECT_EQ(in_file.out, lines({"bad file "}));
        const bytes written = read_file(logs / "errors");
        EXPECT_EQ(std::string(written.begin(), written.end()), lines({failure}));
        EXPECT_EQ(listing(dir.path()), std::set<std::string>{image_name});
    }
}

}  // namespace
