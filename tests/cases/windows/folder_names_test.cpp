// End-to-end cases of the Windows build, run under Wine by
// tests/scripts/windows-suite.sh, which skip elsewhere: the folder that
// relative names reach, however the system spells it.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "harness/harness.h"
#include "windows_cases.h"

namespace {

using namespace harness;
using namespace windows_cases;

TEST(folder_names, an_image_in_a_folder_the_system_cannot_spell_is_read_and_links_still_refused)
{
    struct folder {
        const char* what;
        std::string name;  // below the case's folder
    };
    const scratch_dir probe;
    // The whole path of 250 characters: past what Wine's final path of a
    // file there can give, short of where Wine cannot start at all.
    const std::size_t room = 250 - std::min<std::size_t>(probe.path().string().size() + 1, 249);
    const folder folders[] = {
        {"a Latin-1 name, not valid UTF-8", "S\xE3o"},
        {"another Latin-1 name", "Espa\xF1" "a"},
        {"a path of 250 characters", std::string(room, 'f')},
    };
    const bytes image = make_image(slices_end());
    for (const folder& f : folders) {
        SCOPED_TRACE(f.what);
        scratch_dir dir;
        scratch_dir outside;
        const fs::path here = dir / f.name;
        fs::create_directory(here);
        write_file(here / image_name, image);
        run_options options;
        options.subfolder = f.name;

        expect_clean_run(run_tool(dir, options), here, image);

        // A link there is still told from the folder's own file.
        write_file(outside / "secret", precious);
        fs::remove(here / "bank0.C");
        fs::create_symlink(outside / "secret", here / "bank0.C");
        const run_result linked = run_tool(dir, options);
        EXPECT_EQ(linked.status, 1);
        EXPECT_EQ(linked.out, lines({len_line(slices_end())}));
        EXPECT_EQ(linked.err, error_lines({"bank0.C: Is a symbolic link"}));
        EXPECT_TRUE(fs::is_symlink(here / "bank0.C"));
        EXPECT_TRUE(read_file(outside / "secret") == precious);
    }
}

TEST(folder_names, a_link_into_a_folder_the_system_spells_alike_is_never_followed)
{
    REQUIRE_WINDOWS_BUILD("refusal of a link where two folders read alike");
    // Names that end in a byte Wine cannot read: both folders, and the
    // current one, read alike, character for character.
    struct pair {
        const char* what;
        std::string ours;
        std::string other;
    };
    const pair pairs[] = {
        {"Latin-1 names that differ in their last letter", "ab\xE3", "ab\xE4"},
        {"names of one byte each", "\xFF", "\xFE"},
    };
    const bytes image = make_image(slices_end());
    for (const pair& p : pairs) {
        SCOPED_TRACE(p.what);
        struct target {
            const char* name;
            bool image_linked;
        };
        for (const target t : {target{"bank0.C", false}, target{image_name, true}}) {
            SCOPED_TRACE(t.name);
            scratch_dir dir;
            const fs::path here = dir / p.ours;
            const fs::path other = dir / p.other;
            fs::create_directory(here);
            fs::create_directory(other);
            write_file(other / t.name, precious);
            fs::permissions(other / t.name, fs::perms(0644));
            fs::create_symlink(fs::path("..") / p.other / t.name, here / t.name);
            if (!t.image_linked)
                write_file(here / image_name, image);
            run_options options;
            options.subfolder = p.ours;

            const run_result result = run_tool(dir, options);

            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.out, lines({"bad file "}));
            EXPECT_EQ(result.err, error_lines({"player_new.bin: Cannot tell whether it is a link"}));
            EXPECT_TRUE(fs::is_symlink(here / t.name));
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(other / t.name)));
            EXPECT_TRUE(read_file(other / t.name) == precious);
            EXPECT_EQ(listing(other), std::set<std::string>({t.name}));
        }
    }
}

TEST(folder_names, a_folder_beside_one_named_as_wine_spells_it_is_never_worked_in)
{
    // Wine spells the Latin-1 folder as the other is named, in UTF-8, and
    // opens every name under it there; listed first, the Latin-1 folder is
    // the one Wine's look among the children meets first.
    const std::string ours = "Sa\xE3o";
    const std::string other = "Sa\xEF\xBF\xBD";
    scratch_dir dir;
    const tmpfs_root parent(dir / "parent");
    SKIP_FOR(parent.why_not());
    fs::create_directory(dir / "parent" / other);
    fs::create_directory(dir / "parent" / ours);
    ASSERT_EQ(fs::directory_iterator(dir / "parent")->path().filename(), ours)
        << "tmpfs lists its newest entry first";
    const fs::path here = dir / "parent" / ours;
    const fs::path beside = dir / "parent" / other;
    const bytes image = make_image(slices_end());
    write_file(here / image_name, image);
    write_file(beside / image_name, make_image(500000, 7));
    write_file(beside / "bank0.C", precious);
    run_options options;
    options.subfolder = "parent/" + ours;

    const run_result result = run_tool(dir, options);

    if (windows_build()) {
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, lines({"bad file "}));
        EXPECT_EQ(result.err, error_lines({"player_new.bin: Cannot tell whether it is a link"}));
        EXPECT_EQ(listing(here), std::set<std::string>({image_name}));
    } else {
        expect_clean_run(result, here, image);
    }
    EXPECT_EQ(listing(beside), std::set<std::string>({image_name, "bank0.C"}));
    EXPECT_TRUE(read_file(beside / "bank0.C") == precious);
}

TEST(folder_names, a_folder_wine_cannot_open_is_never_left_for_its_windows_folder)
{
    // Wine cannot open a folder whose name holds a wildcard, and starts in
    // its Windows folder instead.
    const std::string ours = "a*b";
    scratch_dir dir;
    const fs::path here = dir / ours;
    fs::create_directory(here);
    const bytes image = make_image(slices_end());
    write_file(here / image_name, image);
    const char* const prefix = std::getenv("WINEPREFIX");
    const fs::path windows_folder = prefix != nullptr ? fs::path(prefix) / "drive_c" / "windows" : fs::path();
    const bool planted = windows_build() && prefix != nullptr && fs::is_directory(windows_folder)
        && !fs::exists(windows_folder / image_name);
    if (planted)
        write_file(windows_folder / image_name, make_image(500000, 7));
    run_options options;
    options.subfolder = ours;

    const run_result result = run_tool(dir, options);
    // The prefix is the suite's: what the run left there goes at once.
    std::vector<std::string> left_there;
    if (planted) {
        for (const std::string& name : all_outputs()) {
            if (fs::remove(windows_folder / name))
                left_there.push_back(name);
        }
        fs::remove(windows_folder / image_name);
    }

    if (windows_build()) {
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, lines({"bad file "}));
        // After Wine's own word that it starts elsewhere.
        EXPECT_NE(result.err.find(error_lines({"player_new.bin: Cannot tell whether it is a link"})),
                  std::string::npos)
            << result.err;
        EXPECT_EQ(listing(here), std::set<std::string>({image_name}));
        EXPECT_TRUE(left_there.empty()) << left_there.size() << " outputs written in Wine's Windows folder";
    } else {
        expect_clean_run(result, here, image);
    }
}

TEST(folder_names, a_look_alike_folder_made_while_the_run_goes_gets_none_of_its_files)
{
    REQUIRE_WINDOWS_BUILD("share modes");
    if (holder_command().empty())
        GTEST_SKIP() << "no SPLIT_IMAGE_HOLDER to hold a file open with";
    // The folder is the only one that reads so when the run starts; another
    // user who may write the parent makes the one Wine's spelling of it
    // leads to once the image is read, while the run waits for a leftover
    // another program holds.
    const std::string ours = "Sa\xE3o";
    const std::string other = "Sa\xEF\xBF\xBD";
    scratch_dir dir;
    const fs::path here = dir / ours;
    const fs::path beside = dir / other;
    fs::create_directory(here);
    const bytes image = make_image(393216);
    write_file(here / image_name, image);
    write_file(here / "bank0.C", precious);
    fs::permissions(here / "bank0.C", fs::perms(0644));
    run_options hold;
    hold.subfolder = ours;
    hold.command = holder_command();
    hold.command.insert(hold.command.end(), {"bank0.C", "holder-ready", "holder-release", "15"});
    started_tool held = start_tool(dir, hold);
    ASSERT_TRUE(appears_within(here / "holder-ready", std::chrono::seconds(15)));
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, (here / image_name).c_str(), IN_CLOSE_NOWRITE), 0);
    run_options options;
    options.subfolder = ours;
    started_tool started = start_tool(dir, options);
    pollfd image_closed = {watch, POLLIN, 0};
    const bool read = ::poll(&image_closed, 1, 20000) == 1;
    ::close(watch);
    fs::create_directory(beside);

    const run_result result = finish(started);
    const std::set<std::string> made_beside = listing(beside);
    // The holder looks for its word where the name now leads.
    write_file(here / "holder-release", {});
    write_file(beside / "holder-release", {});
    EXPECT_EQ(finish(held).status, 0);

    ASSERT_TRUE(read) << "the run never closed its image";
    EXPECT_EQ(made_beside, std::set<std::string>());
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(read_file(here / "bank0.C") == precious);
    for (const std::string& name : all_outputs()) {
        if (name != "bank0.C" && fs::exists(here / name) && read_only(here / name))
            expect_slices(here, image, {name});
    }
}

}  // namespace
