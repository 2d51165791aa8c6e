// The walk to the image: its path looked up a name at a time, as the
// system's own walk does, so that every link on the way is seen, and its
// owner, before it is followed.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

#include "platform/linux/walk.h"

namespace platform::linux_layer {

char path_left[(most_links + 1) * PATH_MAX];

namespace {

// What is left becomes the text, then what was left after the name that
// led to it; none, or why it cannot.
failure set_left(walk& w, const char* text, const char* rest)
{
    const std::size_t text_length = std::strlen(text);
    const std::size_t rest_length = std::strlen(rest);
    if (text_length + 1 + rest_length >= sizeof path_left)
        return system_failure(ENAMETOOLONG);
    if (rest_length != 0) {
        std::memmove(w.left + text_length + 1, rest, rest_length + 1);
        w.left[text_length] = '/';
    } else {
        w.left[text_length] = '\0';
    }
    std::memcpy(w.left, text, text_length);
    w.maybe_plain = true;
    return {};
}

void drop_front(walk& w, std::size_t count)
{
    std::memmove(w.left, w.left + count, std::strlen(w.left + count) + 1);
}

// Takes the next name off what is left, "." once nothing is (the folder
// itself); returns what is left after it, or nullptr where the name is
// longer than a name may be (ENAMETOOLONG). The first name of
// an absolute path keeps the root's slash before it, and is looked up
// from the current folder: the root is never opened alone, since an
// emulator that shows the program a root of its own (qemu -L) shows it
// for a path that the root's holds, and its own holds "/". A name that
// only slashes follow leaves "." after it, so that, as for the system,
// what it leads to must be a folder.
char* take_name(walk& w)
{
    const bool from_root = w.left[0] == '/';
    const char* const start = w.left + std::strspn(w.left, "/");
    const std::size_t length = std::strcspn(start, "/");
    if (length > NAME_MAX)
        return nullptr;
    if (length == 0)
        (void)std::snprintf(w.name, sizeof w.name, "%s", from_root ? "/" : ".");
    else
        (void)std::snprintf(w.name, sizeof w.name, "%s%.*s", from_root ? "/" : "",
                            static_cast<int>(length), start);
    char* const after = w.left + (start - w.left) + length;
    const std::size_t slashes = std::strspn(after, "/");
    if (length != 0 && slashes != 0 && after[slashes] == '\0') {
        after[slashes - 1] = '.';
        return after + slashes - 1;
    }
    return after + slashes;
}

// Looks up in one call the folders at the front of what is left, where no
// link stands among them: the system then follows none. Where one does, or
// where the system has no openat2 (before Linux 5.6), nothing is taken,
// and the walk goes on a name at a time.
void take_folders_without_links(walk& w)
{
#if defined(SYS_openat2) && defined(RESOLVE_NO_SYMLINKS)
    char* const slash = std::strrchr(w.left, '/');
    if (w.facts.no_openat2 || !w.maybe_plain || slash == nullptr || slash == w.left)
        return;
    *slash = '\0';
    open_how how = {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const long folder = syscall(SYS_openat2, w.folder.get(), w.left, &how, sizeof how);
    *slash = '/';
    if (folder < 0) {
        if (errno == ENOSYS)
            w.facts.no_openat2 = true;
        w.maybe_plain = false;
        return;
    }
    w.folder.reset(static_cast<int>(folder));
    drop_front(w, static_cast<std::size_t>(slash + 1 - w.left));
#else
    (void)w;
#endif
}

// Whether a link is on /proc, told by its file system's device alone: a
// question to the file system of each link met could wait for good on a
// FUSE server that is itself waiting for the walk.
bool on_proc(walk_facts& facts, const struct stat& link)
{
    if (!facts.proc_looked) {
        facts.proc_looked = true;
        struct statfs fs;
        struct stat st;
        facts.proc_found = statfs("/proc", &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC
            && stat("/proc", &st) == 0;
        if (facts.proc_found)
            facts.proc_device = st.st_dev;
    }
    return facts.proc_found && link.st_dev == facts.proc_device;
}

// The links of /proc that stand for what a process holds (its open files,
// its folders) lead there, which their text may not name: a pipe, a
// deleted file. Only the process's own user can change them, and none of
// them leads through a link of anyone's. The others (/proc/self,
// /proc/mounts) are links like any, whose texts the system walks; so does
// the walk, counting each link on the way as the system does. Before Linux
// 5.6 the two are not told apart, and the system follows all.
bool stands_for_what_is_held(const walk& w)
{
#if defined(SYS_openat2) && defined(RESOLVE_NO_MAGICLINKS)
    open_how how = {};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_MAGICLINKS;
    const descriptor plain(static_cast<int>(syscall(SYS_openat2, w.folder.get(), w.name, &how, sizeof how)));
    return plain.get() < 0;
#else
    (void)w;
    return true;
#endif
}

// Opens as a mere path what stands under the walk's name: a link only if
// its owner is trusted, and for a link of /proc, what the system says it
// leads to. A folder on the way is opened as a folder first: a mere path
// is no use of one, which would leave an automount point (an SD card's,
// an NFS export's) unmounted, and the way in it empty.
opened next_on_way(walk& w, bool on_the_way, struct stat& st, int& links)
{
    const int as_path = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    descriptor where(openat(w.folder.get(), w.name, as_path | (on_the_way ? O_DIRECTORY : 0)));
    if (where.get() < 0 && on_the_way && errno == ENOTDIR)
        where.reset(openat(w.folder.get(), w.name, as_path));
    if (where.get() < 0 || !status_of_path(where.get(), st))
        return failed_opening();
    if (!S_ISLNK(st.st_mode))
        return opening(where.release());
    if (!trusted(st.st_uid))
        return refused_opening(reason::link_of_another_user);
    if (links++ == most_links)
        return failed_opening(system_failure(ELOOP));
    if (!on_proc(w.facts, st) || !stands_for_what_is_held(w))
        return opening(where.release());
    where.reset(openat(w.folder.get(), w.name, O_PATH | O_CLOEXEC));
    if (where.get() < 0 || !status_of_path(where.get(), st))
        return failed_opening();
    return opening(where.release());
}

// What is left becomes the link's text, read through its own descriptor,
// never by its name again, so that what is followed is what was looked
// at; then what was left after the link. None, or why it cannot.
failure follow_text(int link, walk& w, const char* rest)
{
    char text[PATH_MAX];
    const ssize_t size = readlinkat(link, "", text, sizeof text);
    if (size < 0)
        return errno_failure();
    if (static_cast<std::size_t>(size) >= sizeof text)
        return system_failure(ENAMETOOLONG);
    if (size == 0)
        return system_failure(ENOENT);
    text[size] = '\0';
    return set_left(w, text, rest);
}

}  // namespace

opened reach(const char* path, walk& w, struct stat& st)
{
    if (*path == '\0')
        return failed_opening(system_failure(ENOENT));
    if (const failure too_long = set_left(w, path, ""))
        return failed_opening(too_long);
    for (int links = 0;;) {
        // An absolute text starts again at the root.
        if (w.left[0] == '/')
            w.folder.reset(AT_FDCWD);
        take_folders_without_links(w);
        const char* const rest = take_name(w);
        if (rest == nullptr)
            return failed_opening(system_failure(ENAMETOOLONG));
        const opened next = next_on_way(w, *rest != '\0', st, links);
        if (next.fd < 0)
            return next;
        descriptor where(next.fd);
        if (S_ISLNK(st.st_mode)) {
            if (const failure unfollowed = follow_text(where.get(), w, rest))
                return failed_opening(unfollowed);
            continue;
        }
        if (*rest == '\0')
            return opening(where.release());
        w.folder.reset(where.release());
        drop_front(w, static_cast<std::size_t>(rest - w.left));
    }
}

}  // namespace platform::linux_layer
