// The fixtures that the cases of the image's name plant, and their run.

#include "image_cases.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <set>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace image_cases {

using namespace harness;

const bytes secret = make_image(1000, 0x5EC2E7);

void give(const fs::path& path, uid_t owner)
{
    // lchown changes a symbolic link itself rather than the file it leads to, and a group of -1
    // leaves the group as it was.
    ASSERT_EQ(::lchown(path.c_str(), owner, static_cast<gid_t>(-1)), 0) << path;
}

fifo_writer::fifo_writer(const fs::path& fifo, const bytes& image)
{
    // The parent returns at once and keeps the child's pid for the destructor. The child leaves
    // only through _exit or a signal, so it never runs the test program's own cleanup or the
    // remaining cases.
    pid_ = ::fork();
    if (pid_ != 0)
        return;
    ::alarm(20);
    // This open blocks until something opens the FIFO for reading. The alarm set before it ends a
    // child that nobody ever reads from.
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    for (std::size_t done = 0; fd >= 0 && done < image.size();) {
        // A write may take less than it was offered, so the offset moves by what was taken. If
        // each write is taken whole, 10000 bytes go as 4096, 4096 and 1808.
        const ssize_t put = ::write(fd, image.data() + done,
                                    std::min<std::size_t>(4096, image.size() - done));
        if (put <= 0)
            ::_exit(1);
        done += static_cast<std::size_t>(put);
    }
    ::_exit(fd >= 0 ? 0 : 1);
}

fifo_writer::~fifo_writer()
{
    // A failed fork leaves -1 here, and kill with -1 would signal every process it may reach. A
    // child that has already exited stays a zombie until waitpid, so its pid cannot have passed to
    // another process.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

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

void other_users_fifo(planting& p)
{
    ASSERT_EQ(::mkfifo((p.dir / image_name).c_str(), 0666), 0);
    // With an owner other than root, the FIFO is passed over by the handover in run_name_cases,
    // which takes only what root owns.
    give(p.dir / image_name, p.who.other);
    p.writer = std::make_unique<fifo_writer>(p.dir / image_name, p.image);
    p.unread = p.dir / image_name;
}

fs::path private_file(const planting& p)
{
    fs::create_directory(p.elsewhere / "private");
    write_file(p.elsewhere / "private" / "secret", secret);
    fs::permissions(p.elsewhere / "private" / "secret", fs::perms(0600));
    fs::permissions(p.elsewhere / "private", fs::perms(0700));
    return p.elsewhere / "private" / "secret";
}

namespace {

void expect_untouched_secret(const fs::path& elsewhere)
{
    // Only cases that called private_file have this file; for the others there is nothing to
    // compare.
    const fs::path path = elsewhere / "private" / "secret";
    if (!fs::exists(path))
        return;
    EXPECT_TRUE(read_file(path) == secret);
    EXPECT_EQ(status_of(path).st_mode & 07777, 0600u);
}

}  // namespace

void run_name_cases(const std::vector<name_case>& cases, bool without_proc,
                    const std::vector<std::string>& tracer)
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
            // The planting refers to options rather than copying it, so what a case sets there
            // reaches the run. Being declared after the two folders, it is destroyed first, and
            // its writer is stopped before they go.
            planting p{dir.path(), elsewhere.path(), who, image, options, nullptr, {}, {}, {}};
            c.plant(p);
            if (options.prefix.empty())
                options.prefix = tracer;
            if (who.unprivileged) {
                // What the case planted as root is the runner's, but for
                // what it gave to the other user.
                for (const fs::path& root : {dir.path(), elsewhere.path()}) {
                    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
                        // The walk does not descend through symbolic links, and lchown below
                        // changes a link rather than its target, so nothing outside the two
                        // folders changes hands.
                        if (status_of(entry.path()).st_uid == 0) {
                            ASSERT_EQ(::lchown(entry.path().c_str(), who.self, who.group), 0);
                        }
                    }
                }
            }
            // This has to follow the handover, which would otherwise give these paths to the
            // runner again.
            for (const fs::path& path : p.roots)
                give(path, 0);
            // The watches start after planting, so the fixtures' own setup is not counted. Without
            // IN_NONBLOCK, the read after the run would wait for good when no event came.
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
            // With no event queued this gives -1, which the refusal branch accepts; a positive
            // count means a watched file was opened or read.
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

}  // namespace image_cases
