// End-to-end cases of the Windows build, run under Wine by
// tests/scripts/windows-suite.sh: links the Windows layer must see through, files
// that another Windows program keeps open, and the names a leftover is
// moved to, which skip elsewhere (tests/cases/windows_console_test.cpp has the
// console's).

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

namespace {

using namespace harness;

// The command that starts tests/helpers/hold_open.cpp's program under the tool's
// Wine, or none.
std::vector<std::string> holder_command()
{
    return words_of(std::getenv("SPLIT_IMAGE_HOLDER"));
}

bool appears_within(const fs::path& path, std::chrono::seconds limit)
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

// --- Links the name check must see through ----------------------------------

struct link_shape {
    const char* what;
    // Where the tool runs, within the case's folder; empty: the folder itself.
    std::string folder;
    // Plants the link bank0.C in `here`, pointing to a file with the
    // precious bytes, somewhere in `outside` or in `here`; returns that file.
    std::function<fs::path(const fs::path& here, const fs::path& outside)> plant;
    std::string reason;
};

TEST(windows_links, deletes_nothing_when_the_name_check_cannot_show_its_own_name)
{
    REQUIRE_WINDOWS_BUILD("name check");
    const std::string deep_folder(60, 'd');
    const std::vector<link_shape> shapes = {
        {"a link to a file whose final path is longer than MAX_PATH", "",
         [&](const fs::path& here, const fs::path& outside) {
             fs::path deep = outside;
             for (int level = 0; level < 5; ++level)
                 deep /= deep_folder;
             fs::create_directories(deep);
             write_file(deep / "secret", precious);
             fs::create_symlink(deep / "secret", here / "bank0.C");
             return deep / "secret";
         },
         "Is a symbolic link"},
        {"a link to a file of the same name whose final path is longer than MAX_PATH", "",
         [&](const fs::path& here, const fs::path& outside) {
             fs::path deep = outside;
             for (int level = 0; level < 5; ++level)
                 deep /= deep_folder;
             fs::create_directories(deep);
             write_file(deep / "bank0.C", precious);
             fs::create_symlink(deep / "bank0.C", here / "bank0.C");
             return deep / "bank0.C";
         },
         "Is a symbolic link"},
        {"a link to a file elsewhere, from a folder named outside the ANSI code page",
         "\xE7\x89\x87\xE4\xBB\xAE\xE5\x90\x8D-\xF0\x9F\x8E\xB5",  // katakana, a note
         [](const fs::path& here, const fs::path& outside) {
             write_file(outside / "secret", precious);
             fs::create_symlink(outside / "secret", here / "bank0.C");
             return outside / "secret";
         },
         "Is a symbolic link"},
        {"a link to the same name in other case", "",
         [](const fs::path& here, const fs::path&) {
             write_file(here / "bank0.c", precious);
             fs::create_symlink("bank0.c", here / "bank0.C");
             return here / "bank0.c";
         },
         "Leads to a file named in other case"},
    };
    const bytes image = make_image(slices_end());
    for (const link_shape& shape : shapes) {
        SCOPED_TRACE(shape.what);
        scratch_dir dir;
        scratch_dir outside;
        const fs::path here = dir / shape.folder;
        fs::create_directories(here);
        write_file(here / image_name, image);
        const fs::path target = shape.plant(here, outside.path());
        fs::permissions(target, fs::perms(0640));
        // Planted by the other user, in folders of its own; the tool runs
        // as the suite's user (root in CI).
        dir.hand_to_unprivileged();
        outside.hand_to_unprivileged();

        run_options options;
        options.subfolder = shape.folder;
        const run_result result = run_tool(dir, options);

        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, lines({len_line(slices_end())}));
        EXPECT_EQ(result.err, error_lines({"bank0.C: " + shape.reason}));
        ASSERT_TRUE(fs::is_symlink(here / "bank0.C"));
        std::error_code error;
        EXPECT_TRUE(fs::equivalent(here / "bank0.C", target, error)) << error.message();
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target, error)));
        EXPECT_TRUE(read_file(target) == precious);
        EXPECT_EQ(fs::status(target, error).permissions(), fs::perms(0640));
        expect_slices(here, image, all_but("bank0.C"));
    }
}

TEST(windows_links, a_link_to_the_root_of_another_tmpfs_is_never_followed)
{
    REQUIRE_WINDOWS_BUILD("name check across file systems of one number");
    const bytes image = make_image(slices_end());
    const bytes slice = expected_slice(image, rows[0]);
    struct shape {
        const char* what;
        const char* name;
        bytes target;
        fs::perms mode;
        std::string out;
        std::vector<std::string> written;
    };
    const shape shapes[] = {
        {"the image", image_name, image, fs::perms(0644), lines({"bad file "}), {}},
        {"a read-only output holding its slice", "bank0.C", slice, fs::perms(0444),
         lines({len_line(slices_end())}), all_but("bank0.C")},
        {"a writable output", "bank0.C", precious, fs::perms(0644), lines({len_line(slices_end())}),
         all_but("bank0.C")},
    };
    for (const shape& s : shapes) {
        SCOPED_TRACE(s.what);
        scratch_dir dir;
        const tmpfs_root here_root(dir / "here");
        const tmpfs_root other_root(dir / "other");
        SKIP_FOR(here_root.why_not() + other_root.why_not());
        const fs::path here = dir / "here";
        const fs::path target = dir / "other" / s.name;
        write_file(target, s.target);
        fs::permissions(target, s.mode);
        if (s.name != std::string(image_name))
            write_file(here / image_name, image);
        fs::create_symlink(target, here / s.name);
        ASSERT_EQ(status_of(here).st_ino, status_of(dir / "other").st_ino);
        run_options options;
        options.subfolder = "here";

        const run_result result = run_tool(dir, options);

        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, s.out);
        EXPECT_EQ(result.err, error_lines({std::string(s.name) + ": Is a symbolic link"}));
        EXPECT_TRUE(fs::is_symlink(here / s.name));
        EXPECT_TRUE(read_file(target) == s.target);
        EXPECT_EQ(fs::status(target).permissions(), s.mode);
        EXPECT_EQ(listing(dir / "other"), std::set<std::string>({s.name}));
        expect_slices(here, image, s.written);
    }
}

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

// --- Files another program keeps open ---------------------------------------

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
        started_ = start_tool(dir, options);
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
    void release() const { write_file(folder_ / "holder-release", {}); }
    run_result finish()
    {
        release();
        return harness::finish(started_);
    }

private:
    fs::path folder_;
    started_tool started_;
};

TEST(windows_sharing, a_leftover_another_program_keeps_open_is_left_as_it_is)
{
    REQUIRE_WINDOWS_BUILD("share modes");
    if (holder_command().empty())
        GTEST_SKIP() << "no SPLIT_IMAGE_HOLDER to hold a file open with";
    const image_folder dir;
    const bytes& image = dir.image;
    // A writable file under the name: the leftover of a run cut short.
    write_file(dir / "bank0.C", precious);
    fs::permissions(dir / "bank0.C", fs::perms(0644));
    holder held(dir, "bank0.C", 15);
    ASSERT_TRUE(held.ready());

    const run_result result = run_tool(dir);
    const run_result released = held.finish();

    EXPECT_EQ(released.status, 0);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, lines({len_line(slices_end())}));
    EXPECT_EQ(result.err, error_lines({"bank0.C: In use by another process, file kept unchanged"}));
    // Still there once the other program has closed it: no delete was left
    // waiting for that close.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "bank0.C")));
    EXPECT_TRUE(read_file(dir / "bank0.C") == precious);
    EXPECT_FALSE(read_only(dir / "bank0.C"));
    expect_slices(dir.path(), image, all_but("bank0.C"));

    // Let go, it is replaced like any leftover.
    expect_clean_run(run_tool(dir), dir.path(), image);
}

TEST(windows_sharing, a_leftover_held_for_a_moment_is_replaced_once_let_go)
{
    REQUIRE_WINDOWS_BUILD("share modes");
    if (holder_command().empty())
        GTEST_SKIP() << "no SPLIT_IMAGE_HOLDER to hold a file open with";
    const image_folder dir;
    const bytes& image = dir.image;
    write_file(dir / "bank0.C", precious);
    fs::permissions(dir / "bank0.C", fs::perms(0644));
    // Far less than the few seconds a run waits for a file in use.
    holder held(dir, "bank0.C", 1);
    ASSERT_TRUE(held.ready());

    const run_result result = run_tool(dir);

    expect_clean_run(result, dir.path(), image);
    EXPECT_EQ(held.finish().status, 0);
}

TEST(windows_sharing, a_leftover_mapped_by_another_program_is_waited_for_then_told_as_in_use)
{
    REQUIRE_WINDOWS_BUILD("share modes");
    if (holder_command().empty())
        GTEST_SKIP() << "no SPLIT_IMAGE_HOLDER to hold a file open with";
    struct hold {
        const char* what;
        int seconds;  // how long the view is mapped; 0: not at all
        bool another_users = false;
        std::string told;  // empty: a clean run
    };
    // A mapped file's delete is refused as a permission would be; a real
    // permission refusal, of a writable file too, is told at once.
    std::vector<hold> holds = {
        {"for a moment", 2, false, ""},
        {"for longer than a run waits", 15, false, "In use by another process, file kept unchanged"},
    };
    if (::geteuid() == 0)
        holds.push_back({"not at all, another user's in a sticky folder", 0, true,
                         reasons().permission_denied + ", file kept unchanged"});
    const bytes image = make_image(slices_end());
    for (const hold& h : holds) {
        SCOPED_TRACE(h.what);
        const image_folder dir(image);
        write_file(dir / "bank0.C", precious);
        fs::permissions(dir / "bank0.C", fs::perms(0644));
        run_options options;
        if (h.another_users) {
            // The suite's, as all else there; the tool runs as nobody, who
            // may read the image under any umask.
            fs::permissions(dir.path(), fs::perms(01777));
            fs::permissions(dir / image_name, fs::perms(0644));
            options.unprivileged = true;
        }
        run_result result;
        if (h.seconds > 0) {
            holder held(dir, "bank0.C", h.seconds, true);
            ASSERT_TRUE(held.ready());
            fs::remove(dir / "holder-ready");
            result = run_tool(dir, options);
            EXPECT_EQ(held.finish().status, 0);
            fs::remove(dir / "holder-release");
        } else {
            result = run_tool(dir, options);
        }

        // Where it was, as it was, when kept: not moved aside to be deleted
        // later.
        EXPECT_EQ(listing(dir.path()), with_outputs({image_name}));
        if (h.told.empty()) {
            expect_clean_run(result, dir.path(), image);
            continue;
        }
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, lines({len_line(slices_end())}));
        EXPECT_EQ(result.err, error_lines({"bank0.C: " + h.told}));
        EXPECT_TRUE(read_file(dir / "bank0.C") == precious);
        EXPECT_FALSE(read_only(dir / "bank0.C"));
        expect_slices(dir.path(), image, all_but("bank0.C"));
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

// --- Names a leftover is moved to ------------------------------------------

TEST(windows_leftovers, names_planted_where_a_leftover_could_go_are_never_replaced)
{
    REQUIRE_WINDOWS_BUILD("move of a leftover aside");
    REQUIRE_ROOT("to plant another user's links in a sticky folder");
    // Under Wine a leftover leaves its name before its delete, and Wine
    // takes a dangling link for a free name and replaces it. Names that a
    // run could once be guessed to pick, by its process id (every fourth
    // number, well past what Wine hands out here) and a count: another
    // user's dangling links and files, in a folder everyone may write.
    const bytes image = make_image(slices_end());
    for (const runner& r : runners()) {
        SCOPED_TRACE(r.what);
        scratch_dir dir;
        fs::permissions(dir.path(), fs::perms(01777));
        write_file(dir / image_name, image);
        fs::permissions(dir / image_name, fs::perms(0644));
        write_file(dir / "bank0.C", bytes(100, 0x55));  // the leftover of a run cut short
        fs::permissions(dir / "bank0.C", fs::perms(0644));
        ASSERT_EQ(::lchown((dir / "bank0.C").c_str(), r.self, r.group), 0);
        std::set<std::string> planted;
        for (unsigned long id = 4; id < 16384; id += 4) {
            const std::string name = "split_image-removed-" + std::to_string(id) + "-";
            const fs::path link = dir / (name + "0");
            fs::create_symlink(dir / ("gone-" + std::to_string(id)), link);
            ASSERT_EQ(::lchown(link.c_str(), r.other, r.other), 0);
            const fs::path file = dir / (name + "1");
            write_file(file, precious);
            ASSERT_EQ(::lchown(file.c_str(), r.other, r.other), 0);
            planted.insert({name + "0", name + "1"});
        }
        run_options options;
        options.unprivileged = r.unprivileged;

        const run_result result = run_tool(dir, options);

        expect_clean_run(result, dir.path(), image);
        std::set<std::string> rest;
        for (const std::string& name : listing(dir.path())) {
            if (planted.count(name) == 0)
                rest.insert(name);
        }
        EXPECT_EQ(rest, with_outputs({image_name}));
        for (unsigned long id = 4; id < 16384; id += 4) {
            const std::string name = "split_image-removed-" + std::to_string(id) + "-";
            ASSERT_TRUE(fs::is_symlink(dir / (name + "0"))) << name;
            ASSERT_EQ(fs::read_symlink(dir / (name + "0")), dir / ("gone-" + std::to_string(id)));
            ASSERT_TRUE(read_file(dir / (name + "1")) == precious) << name;
        }
    }
}

}  // namespace
