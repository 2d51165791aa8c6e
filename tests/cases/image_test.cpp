// End-to-end cases of what the image's name may lead to: whose links are
// followed and whose FIFOs and devices are read, as root and as 'nobody'.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness/harness.h"

namespace {

using namespace harness;

const bytes secret = make_image(1000, 0x5EC2E7);


void give(const fs::path& path, uid_t owner)
{
    ASSERT_EQ(::lchown(path.c_str(), owner, static_cast<gid_t>(-1)), 0) << path;
}

// Writes the image into a FIFO, in pieces, for as long as a reader takes
// it; reaped, or killed, when the case is done.
class fifo_writer {
public:
    fifo_writer(const fs::path& fifo, const bytes& image)
    {
        pid_ = ::fork();
        if (pid_ != 0)
            return;
        ::alarm(20);
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        for (std::size_t done = 0; fd >= 0 && done < image.size();) {
            const ssize_t put = ::write(fd, image.data() + done,
                                        std::min<std::size_t>(4096, image.size() - done));
            if (put <= 0)
                ::_exit(1);
            done += static_cast<std::size_t>(put);
        }
        ::_exit(fd >= 0 ? 0 : 1);
    }
    ~fifo_writer()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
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

void link_to_image_elsewhere(planting& p)
{
    write_file(p.elsewhere / "image.bin", p.image);
    fs::create_symlink(p.elsewhere / "image.bin", p.dir / image_name);
}

void fifo_with_writer(planting& p)
{
    ASSERT_EQ(::mkfifo((p.dir / image_name).c_str(), 0644), 0);
    p.writer = std::make_unique<fifo_writer>(p.dir / image_name, p.image);
}

// Right under the name, it is opened without waiting, as a regular file
// is, before its owner is seen; its writer's data is never read.
void other_users_fifo(planting& p)
{
    ASSERT_EQ(::mkfifo((p.dir / image_name).c_str(), 0666), 0);
    give(p.dir / image_name, p.who.other);
    p.writer = std::make_unique<fifo_writer>(p.dir / image_name, p.image);
    p.unread = p.dir / image_name;
}

// The runner's private file, in a folder of the runner's alone.
fs::path private_file(const planting& p)
{
    fs::create_directory(p.elsewhere / "private");
    write_file(p.elsewhere / "private" / "secret", secret);
    fs::permissions(p.elsewhere / "private" / "secret", fs::perms(0600));
    fs::permissions(p.elsewhere / "private", fs::perms(0700));
    return p.elsewhere / "private" / "secret";
}

void expect_untouched_secret(const fs::path& elsewhere)
{
    const fs::path path = elsewhere / "private" / "secret";
    if (!fs::exists(path))
        return;
    EXPECT_TRUE(read_file(path) == secret);
    EXPECT_EQ(status_of(path).st_mode & 07777, 0600u);
}

// Runs each case for each runner, in a folder and an elsewhere of the
// runner's, and checks a read or a refusal as the case says; under the
// tracer given, where the case sets none.
void run_name_cases(const std::vector<name_case>& cases, bool without_proc,
                    const std::vector<std::string>& tracer = {})
{
    for (const runner& who : runners()) {
        for (const name_case& c : cases) {
            if (without_proc && !c.without_proc)
                continue;
            SCOPED_TRACE(std::string(c.what) + ", " + who.what
                         + (without_proc ? ", with no /proc" : ""));
            scratch_dir dir;
            scratch_dir elsewhere;
            if (who.unprivileged) {
                dir.hand_to_unprivileged();
                elsewhere.hand_to_unprivileged();
            }
            const bytes image = make_image(slices_end());
            run_options options;
            options.unprivileged = who.unprivileged;
            options.no_proc = without_proc;
            planting p{dir.path(), elsewhere.path(), who, image, options, nullptr, {}, {}, {}};
            c.plant(p);
            if (options.prefix.empty())
                options.prefix = tracer;
            if (who.unprivileged) {
                // What the case planted as root is the runner's, but for
                // what it gave to the other user.
                for (const fs::path& root : {dir.path(), elsewhere.path()}) {
                    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
                        if (status_of(entry.path()).st_uid == 0) {
                            ASSERT_EQ(::lchown(entry.path().c_str(), who.self, who.group), 0);
                        }
                    }
                }
            }
            for (const fs::path& path : p.roots)
                give(path, 0);
            const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            ASSERT_GE(watch, 0);
            if (!p.untouchable.empty()) {
                ASSERT_GE(::inotify_add_watch(watch, p.untouchable.c_str(), IN_OPEN), 0);
            }
            if (!p.unread.empty()) {
                ASSERT_GE(::inotify_add_watch(watch, p.unread.c_str(), IN_ACCESS), 0);
            }
            const std::set<std::string> before = listing(dir.path());

            const run_result result = run_tool(dir, options);
            char events[4096];
            const ssize_t opened = ::read(watch, events, sizeof events);
            ::close(watch);

            if (c.refusal.empty()) {
                expect_clean_run(result, dir.path(), image);
            } else {
                EXPECT_EQ(result.signal, 0) << "the run was waiting";
                EXPECT_EQ(result.status, 1);
                EXPECT_EQ(result.out, lines({"bad file "}));
                EXPECT_EQ(result.err, error_lines({std::string(image_name) + ": " + c.refusal}));
                EXPECT_EQ(listing(dir.path()), before);
                EXPECT_LE(opened, 0) << p.untouchable << p.unread << " was opened or read";
            }
            expect_untouched_secret(elsewhere.path());
        }
    }
}

const std::string other_users_link = "Link owned by another user";
const std::string other_users_non_file = "Not a regular file, owned by another user";

TEST(image_owners, another_users_link_fifo_or_device_is_refused_at_once)
{
    REQUIRE_LINUX_BUILD("Wine shows a Windows program no owner of a link, FIFO or device");
    REQUIRE_ROOT("to plant another user's link, FIFO and device");
    const std::vector<name_case> cases = {
        {"another user's link to the runner's private file",
         [](planting& p) {
             p.untouchable = private_file(p);
             fs::create_symlink(p.untouchable, p.dir / image_name);
             give(p.dir / image_name, p.who.other);
         },
         other_users_link},
        {"the runner's link to another user's link to the runner's private file",
         [](planting& p) {
             p.untouchable = private_file(p);
             fs::create_symlink(p.untouchable, p.elsewhere / "planted");
             give(p.elsewhere / "planted", p.who.other);
             fs::create_symlink(p.elsewhere / "planted", p.dir / image_name);
         },
         other_users_link},
        {"another user's FIFO", other_users_fifo, other_users_non_file},
        {"the runner's link to another user's FIFO",
         [](planting& p) {
             ASSERT_EQ(::mkfifo((p.elsewhere / "fifo").c_str(), 0666), 0);
             give(p.elsewhere / "fifo", p.who.other);
             fs::create_symlink(p.elsewhere / "fifo", p.dir / image_name);
             p.untouchable = p.elsewhere / "fifo";
         },
         other_users_non_file},
        {"another user's device node",
         [](planting& p) {
             ASSERT_EQ(::mknod((p.dir / image_name).c_str(), S_IFCHR | 0666, ::makedev(1, 5)), 0);
             give(p.dir / image_name, p.who.other);
         },
         other_users_non_file},
    };
    run_name_cases(cases, false);
}

TEST(image_owners, the_runners_own_links_and_fifo_and_another_users_file_are_read)
{
    REQUIRE_LINUX_BUILD("the Windows build follows no link under the image's name, and sees no FIFO");
    const std::vector<name_case> cases = {
        {"the runner's link to an image elsewhere", link_to_image_elsewhere, ""},
        {"the runner's links, one to the next, each read from its own folder",
         [](planting& p) {
             write_file(p.elsewhere / "image.bin", p.image);
             fs::create_directory(p.dir / "sub");
             fs::create_symlink(fs::path("..") / ".." / p.elsewhere.filename() / "image.bin",
                                p.dir / "sub" / "next");
             fs::create_symlink(fs::path("sub") / "next", p.dir / image_name);
         },
         ""},
        {"the runner's FIFO, with a writer", fifo_with_writer, ""},
        {"the runner's link to the runner's FIFO elsewhere, with a writer",
         [](planting& p) {
             ASSERT_EQ(::mkfifo((p.elsewhere / "fifo").c_str(), 0644), 0);
             fs::create_symlink(p.elsewhere / "fifo", p.dir / image_name);
             p.writer = std::make_unique<fifo_writer>(p.elsewhere / "fifo", p.image);
         },
         ""},
        {"a link to standard input, a pipe",
         [](planting& p) {
             write_file(p.elsewhere / "image.bin", p.image);
             fs::create_symlink("/dev/stdin", p.dir / image_name);
             const std::string feed = "cat " + (p.elsewhere / "image.bin").string() + " | \"$@\"";
             p.options.prefix = {"/bin/sh", "-c", feed, "sh"};
         },
         "", false},
    };
    run_name_cases(cases, false);
    if (::geteuid() != 0) {
        std::cout << "[ NOTE     ] not run, needs root: another user's image\n";
        return;
    }
    // A colleague's image in a shared folder.
    const std::vector<name_case> others = {
        {"another user's regular file",
         [](planting& p) {
             write_file(p.dir / image_name, p.image);
             fs::permissions(p.dir / image_name, fs::perms(0644));
             give(p.dir / image_name, p.who.other);
         },
         ""},
    };
    run_name_cases(others, false);
}

// --- Every link on the image's way ------------------------------------------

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

#ifdef LOOPING_FS
// A host folder served by looping_fs, which waits on itself for good once
// asked about its file system; the server is killed, and its mount let go,
// when the case is done.
class looping_mount {
public:
    looping_mount(const fs::path& folder, const fs::path& mountpoint) : mountpoint_(mountpoint)
    {
        fs::create_directory(mountpoint);
        fs::permissions(mountpoint, fs::perms(0755));
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl(LOOPING_FS, LOOPING_FS, folder.c_str(), mountpoint.c_str(), nullptr);
            ::_exit(127);
        }
        const dev_t outside = status_of(mountpoint.parent_path()).st_dev;
        for (int i = 0; i < 10000 && pid_ > 0 && !mounted_; ++i) {
            struct stat st;
            mounted_ = ::stat(mountpoint.c_str(), &st) == 0 && st.st_dev != outside;
            if (!mounted_ && ::waitpid(pid_, nullptr, WNOHANG) == pid_)
                pid_ = -1;
            ::usleep(1000);
        }
    }
    ~looping_mount()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (mounted_ && std::system(("umount --lazy " + mountpoint_.string()).c_str()) != 0)
            std::cout << "[ NOTE     ] could not unmount " << mountpoint_ << "\n";
    }
    looping_mount(const looping_mount&) = delete;
    looping_mount& operator=(const looping_mount&) = delete;

    bool mounted() const { return mounted_; }

private:
    fs::path mountpoint_;
    pid_t pid_ = -1;
    bool mounted_ = false;
};

#endif

// The system's own open asks nothing of the file system a link is on, so
// neither may the walk, which would wait with the server for good.
TEST(image_paths, a_link_on_a_server_that_waits_on_itself_when_asked_is_followed)
{
#ifdef LOOPING_FS
    REQUIRE_LINUX_BUILD("the Windows build follows no link under the image's name");
    REQUIRE_ROOT("to mount a FUSE file system");
    if (::access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "no /dev/fuse";
    const bytes image = make_image(slices_end());
    for (const runner& who : runners()) {
        SCOPED_TRACE(who.what);
        // Open to all whatever the umask, so that nobody may walk to it.
        scratch_dir served;
        fs::permissions(served.path(), fs::perms(0755));
        fs::create_directory(served / "served");
        fs::permissions(served / "served", fs::perms(0755));
        write_file(served / "served" / "image.bin", image);
        fs::permissions(served / "served" / "image.bin", fs::perms(0644));
        fs::create_symlink("image.bin", served / "served" / "way");
        const looping_mount mount(served / "served", served / "mount");
        if (!mount.mounted())
            GTEST_SKIP() << "looping_fs could not mount";
        scratch_dir dir;
        fs::create_symlink(served / "mount" / "way", dir / image_name);
        if (who.unprivileged)
            dir.hand_to_unprivileged();
        run_options options;
        options.unprivileged = who.unprivileged;

        const run_result result = run_tool(dir, options);

        expect_clean_run(result, dir.path(), image);
    }
#else
    GTEST_SKIP() << "no libfuse3 to build the file system that waits on itself with";
#endif
}

// What a command prints, whole; empty when it fails.
bytes output_of(const std::string& command)
{
    bytes said;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return said;
    unsigned char part[4096];
    for (std::size_t got; (got = std::fread(part, 1, sizeof part, pipe)) != 0;)
        said.insert(said.end(), part, part + got);
    return ::pclose(pipe) == 0 ? said : bytes();
}

TEST(image_paths, a_folder_on_the_way_that_is_mounted_once_used_is_mounted)
{
    REQUIRE_LINUX_BUILD("the Windows build follows no link under the image's name");
    REQUIRE_ROOT("to mount in a mount namespace of the run's own");
    // debugfs holds a folder that mounts tracefs when a path goes through
    // it, as an SD card's automount point or an NFS export's does.
    scratch_dir mounts;
    const std::string in_namespace =
        "mount -t debugfs none " + mounts.path().string() + " && exec \"$@\"";
    const bytes readme =
        output_of("unshare -m sh -c '" + in_namespace + "' sh cat " + (mounts / "tracing" / "README").string());
    if (readme.empty())
        GTEST_SKIP() << "no debugfs, or no tracefs under it";
    for (const std::vector<std::string>& tracer : {std::vector<std::string>(),
                                                   under_strace("inject=openat2:error=ENOSYS")}) {
        SCOPED_TRACE(tracer.empty() ? "as the system is" : "without openat2");
        scratch_dir dir;
        fs::create_symlink(mounts / "tracing" / "README", dir / image_name);
        run_options options;
        options.prefix = {"unshare", "-m", "sh", "-c", in_namespace, "sh"};
        options.prefix.insert(options.prefix.end(), tracer.begin(), tracer.end());

        const run_result result = run_tool(dir, options);

        expect_clean_run(result, dir.path(), readme);
    }
}

// --- The image as one of the tool's own streams ------------------------------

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

TEST(image_owners, with_no_proc_the_name_is_opened_again_and_checked)
{
    REQUIRE_LINUX_BUILD("Wine needs /proc, and the Windows build opens no descriptor through it");
    REQUIRE_ROOT("to mount an empty /proc in a mount namespace of the run's own");
    if (sanitized())
        GTEST_SKIP() << "the sanitizers' runtime reads /proc as the tool starts";
    const std::vector<name_case> cases = {
        {"a regular file",
         [](planting& p) { write_file(p.dir / image_name, p.image); }, ""},
        {"the runner's link to an image elsewhere", link_to_image_elsewhere, ""},
        {"the runner's FIFO, with a writer", fifo_with_writer, ""},
        {"another user's FIFO", other_users_fifo, other_users_non_file},
    };
    run_name_cases(cases, true);
}

TEST(windows_image, a_link_under_the_images_name_is_refused_wherever_it_leads)
{
    REQUIRE_WINDOWS_BUILD("refusal of a link under the image's name");
    const std::string symbolic_link = "Is a symbolic link";
    const std::vector<name_case> cases = {
        {"a link to an image elsewhere", link_to_image_elsewhere, symbolic_link},
        {"a link to the runner's private file",
         [](planting& p) { fs::create_symlink(private_file(p), p.dir / image_name); },
         symbolic_link},
        {"a link to an image in the same folder",
         [](planting& p) {
             write_file(p.dir / "image.bin", p.image);
             fs::create_symlink("image.bin", p.dir / image_name);
         },
         symbolic_link},
        // The same name to the system, and no link.
        {"the image under its name in other case",
         [](planting& p) { write_file(p.dir / "PLAYER_NEW.BIN", p.image); }, ""},
    };
    run_name_cases(cases, false);
}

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

TEST(image_owners, roots_link_to_a_loop_device_over_an_image_is_read)
{
    REQUIRE_LINUX_BUILD("a Windows program reads no host device");
    REQUIRE_ROOT("to set up a loop device");
    scratch_dir backing;
    const bytes image = make_image(slices_end());
    write_file(backing / "image.bin", image);
    const loop_device device(backing / "image.bin");
    if (device.path().empty())
        GTEST_SKIP() << "no loop device to be had: " << device.said();
    scratch_dir dir;
    fs::create_symlink(device.path(), dir / image_name);

    const run_result result = run_tool(dir);

    expect_clean_run(result, dir.path(), image);
    // The device is its group's, which is not the outputs'.
    const struct stat node = status_of(device.path());
    for (const row& r : rows) {
        EXPECT_EQ(status_of(dir / r.file_name).st_mode & 07777,
                  0400u | (node.st_mode & S_IROTH ? 0004u : 0u))
            << r.file_name;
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

// Holds a write lease on a file, as a file server does for its clients,
// and lets it go when the system asks, as they do; killed when the case
// is done.
class lease_holder {
public:
    explicit lease_holder(const fs::path& file)
    {
        int told[2];
        if (::pipe(told) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(told[0]);
            ::alarm(20);
            leased = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
            (void)std::signal(SIGIO, [](int) { (void)::fcntl(leased, F_SETLEASE, F_UNLCK); });
            const char state = leased >= 0 && ::fcntl(leased, F_SETLEASE, F_WRLCK) == 0 ? 'y' : 'n';
            (void)!::write(told[1], &state, 1);
            for (;;)
                ::pause();
        }
        ::close(told[1]);
        char state = 'n';
        held_ = pid_ > 0 && ::read(told[0], &state, 1) == 1 && state == 'y';
        ::close(told[0]);
    }
    ~lease_holder()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    lease_holder(const lease_holder&) = delete;
    lease_holder& operator=(const lease_holder&) = delete;

    bool held() const { return held_; }

private:
    static inline int leased = -1;  // the child's, for its signal handler
    pid_t pid_ = -1;
    bool held_ = false;
};

TEST(image_owners, an_image_under_a_lease_is_read_once_the_lease_is_let_go)
{
    REQUIRE_LINUX_BUILD("the lease is on the Linux build's open");
    const bytes image = make_image(slices_end());
    for (const runner& who : runners()) {
        SCOPED_TRACE(who.what);
        const image_folder dir(image);
        fs::permissions(dir / image_name, fs::perms(0644));
        if (who.unprivileged)
            dir.hand_to_unprivileged();
        const lease_holder lease(dir / image_name);
        if (!lease.held())
            GTEST_SKIP() << "no lease to be had on this file system";
        run_options options;
        options.unprivileged = who.unprivileged;

        const run_result result = run_tool(dir, options);

        expect_clean_run(result, dir.path(), image);
    }
}

}  // namespace
