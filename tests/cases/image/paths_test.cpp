// End-to-end cases of every link on the image's way: whose they are, and
// a way walked as the system walks it.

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

// The fixture of a hostile folder on the way: a file the runner may read,
// in a folder only the runner may enter, that another user would have
// the runner publish.
fs::path hidden_image(planting& p)
{
    fs::create_directory(p.elsewhere / "hidden");
    write_file(p.elsewhere / "hidden" / "player.bin", secret);
    fs::permissions(p.elsewhere / "hidden" / "player.bin", fs::perms(0644));
    fs::permissions(p.elsewhere / "hidden", fs::perms(0700));
    p.untouchable = p.elsewhere / "hidden" / "player.bin";
    return p.untouchable;
}

// The other user's folder "bob", whose "img" its owner has just replaced
// with his own link to the hidden folder.
void hostile_folder(planting& p)
{
    hidden_image(p);
    fs::create_directory(p.elsewhere / "bob");
    fs::permissions(p.elsewhere / "bob", fs::perms(0755));  // whatever the suite's umask
    give(p.elsewhere / "bob", p.who.other);
    fs::create_symlink(fs::path("..") / "hidden", p.elsewhere / "bob" / "img");
    give(p.elsewhere / "bob" / "img", p.who.other);
}

// The runner's and root's links, in a folder part and at the end, with
// relative and absolute texts.
void own_chain(planting& p, bool roots_links)
{
    fs::create_directories(p.elsewhere / "real" / "deep");
    write_file(p.elsewhere / "real" / "deep" / "image.bin", p.image);
    fs::create_symlink("real", p.elsewhere / "near");
    fs::create_symlink(p.elsewhere / "real", p.elsewhere / "far");
    fs::create_symlink(p.elsewhere / "far" / "deep" / "image.bin",
                       p.elsewhere / "real" / "deep" / "next");
    fs::create_symlink(fs::path("..") / p.elsewhere.filename() / "near" / "deep" / "next",
                       p.dir / image_name);
    if (roots_links)
        p.roots = {p.elsewhere / "near", p.elsewhere / "real" / "deep" / "next"};
}

std::vector<name_case> path_cases()
{
    return {
        {"the runner's link through another user's folder, whose link he swapped in",
         [](planting& p) {
             hostile_folder(p);
             fs::create_symlink(fs::path("..") / p.elsewhere.filename() / "bob" / "img" / "player.bin",
                                p.dir / image_name);
         },
         other_users_link},
        {"the runner's link to the runner's link into that folder, the other's link the second",
         [](planting& p) {
             hostile_folder(p);
             fs::create_symlink(fs::path("bob") / "img", p.elsewhere / "way");
             fs::create_symlink(p.elsewhere / "way" / "player.bin", p.dir / image_name);
         },
         other_users_link},
        {"the runner's chain through the runner's folders", [](planting& p) { own_chain(p, false); },
         ""},
        {"the same chain, with root's links among the runner's",
         [](planting& p) { own_chain(p, true); }, ""},
    };
}

TEST(image_paths, every_link_on_the_way_is_the_runners_or_roots)
{
    REQUIRE_LINUX_BUILD("the Windows build follows no link under the image's name");
    REQUIRE_ROOT("to give a folder and a link to another user");
    run_name_cases(path_cases(), false);
}

TEST(image_paths, a_system_without_openat2_walks_the_same_way)
{
    REQUIRE_LINUX_BUILD("the Windows build follows no link under the image's name");
    REQUIRE_ROOT("to give a folder and a link to another user");
    REQUIRE_STRACE();
    const std::vector<std::string> tracer = under_strace("inject=openat2:error=ENOSYS");
    std::vector<name_case> cases = path_cases();
    // The walk of /dev/stdin meets /proc's links of its own.
    cases.push_back({"a link to standard input, a pipe",
                     [](planting& p) {
                         write_file(p.elsewhere / "image.bin", p.image);
                         fs::create_symlink("/dev/stdin", p.dir / image_name);
                         const std::string feed = "cat " + (p.elsewhere / "image.bin").string()
                             + " | \"$@\"";
                         p.options.prefix = {"/bin/sh", "-c", feed, "sh"};
                         for (const std::string& word : under_strace("inject=openat2:error=ENOSYS"))
                             p.options.prefix.push_back(word);
                     },
                     "", false});
    run_name_cases(cases, false, tracer);
}

TEST(image_paths, a_link_text_that_ends_in_a_slash_leads_to_a_folder_only)
{
    REQUIRE_LINUX_BUILD("the Windows build follows no link under the image's name");
    // As the system reads such a text: what it names must be a folder.
    const std::vector<name_case> cases = {
        {"the runner's link to a file, its text ending in a slash",
         [](planting& p) {
             write_file(p.elsewhere / "image.bin", p.image);
             fs::create_symlink((p.elsewhere / "image.bin").string() + "/", p.dir / image_name);
         },
         "Not a directory"},
        {"the runner's link to the runner's link to a file, its text ending in slashes",
         [](planting& p) {
             write_file(p.elsewhere / "image.bin", p.image);
             fs::create_symlink("image.bin", p.elsewhere / "next");
             fs::create_symlink((p.elsewhere / "next").string() + "//", p.dir / image_name);
         },
         "Not a directory"},
    };
    run_name_cases(cases, false);
}

// A chain of `count` links of the runner's, the image's name the first.
void chain_of_links(planting& p, int count)
{
    write_file(p.elsewhere / "image.bin", p.image);
    fs::path next = p.elsewhere / "image.bin";
    for (int link = count - 1; link > 0; --link) {
        const fs::path name = p.elsewhere / ("link" + std::to_string(link));
        fs::create_symlink(next, name);
        next = name;
    }
    fs::create_symlink(next, p.dir / image_name);
}

// A chain of `count` links of the runner's, the image's name the first and
// the last's text `text`; the image itself in the folder the tool runs in.
void chain_to(planting& p, int count, const std::string& text)
{
    write_file(p.dir / "image.bin", p.image);
    fs::path next = text;
    for (int link = count - 1; link > 0; --link) {
        const fs::path name = p.elsewhere / ("link" + std::to_string(link));
        fs::create_symlink(next, name);
        next = name;
    }
    fs::create_symlink(next, p.dir / image_name);
}

TEST(image_paths, a_long_way_is_walked_as_the_system_walks_it)
{
    REQUIRE_LINUX_BUILD("the Windows build follows no link under the image's name");
    std::vector<name_case> cases = {
        {"a chain of 40 links", [](planting& p) { chain_of_links(p, 40); }, ""},
        {"a chain of 41 links", [](planting& p) { chain_of_links(p, 41); },
         "Too many levels of symbolic links"},
        // Each text and each path fits in a path, though the two together,
        // as the walk meets them, are longer.
        {"a link with a long text, and a long way after it",
         [](planting& p) {
             fs::create_directory(p.elsewhere / "real");
             write_file(p.elsewhere / "real" / "image.bin", p.image);
             fs::create_symlink(std::string(3000, '/') + (p.elsewhere / "real").string(),
                                p.elsewhere / "far");
             std::string way = (p.elsewhere / "far").string();
             for (int dot = 0; dot < 1500; ++dot)
                 way += "/.";
             fs::create_symlink(way + "/image.bin", p.dir / image_name);
         },
         ""},
    };
    // /proc/net is a link to self/net, and /proc/self one to the process's
    // folder, whose cwd leads where the process is: three. Only openat2
    // tells the walk which of them are links like any.
    const std::vector<name_case> through_proc = {
        {"a chain of 37 links, then three of /proc",
         [](planting& p) { chain_to(p, 37, "/proc/net/../cwd/image.bin"); }, ""},
        {"a chain of 38 links, then three of /proc",
         [](planting& p) { chain_to(p, 38, "/proc/net/../cwd/image.bin"); },
         "Too many levels of symbolic links"},
        {"a chain of 39 links, then /proc/mounts and /proc/self",
         [](planting& p) { chain_to(p, 39, "/proc/mounts"); }, "Too many levels of symbolic links"},
    };
    if (tool_of_another_machine())
        std::cout << "[ NOTE     ] not run, the emulator has no openat2: links through /proc\n";
    else
        cases.insert(cases.end(), through_proc.begin(), through_proc.end());
    run_name_cases(cases, false);
}

}  // namespace
