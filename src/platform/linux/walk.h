// The walk to the image, a name at a time, that the image's open takes
// where its name is no plain file's.
#ifndef SPLIT_IMAGE_PLATFORM_LINUX_WALK_H
#define SPLIT_IMAGE_PLATFORM_LINUX_WALK_H

#include <climits>
#include <unistd.h>

#include "platform/linux/layer.h"

namespace platform::linux_layer {

// As many links as the system itself follows for one name.
constexpr int most_links = 40;

// Whose links may be followed, and whose FIFOs and devices read. The
// owner of the folder is not among them: that may be the other user.
inline bool trusted(uid_t owner)
{
    return owner == 0 || owner == geteuid();
}

// What is left of the path to the image. Each link met puts its text in
// place of its name, as the system's own walk does: a path and each text
// fit in PATH_MAX, but not always all that is left once a text is in.
// Static, as the image's buffer is, and for the same reason: 41 texts of
// PATH_MAX on the stack would have a small stack limit kill the tool
// where its image's name is a link. The run lives on main's stack, so its
// state is no better a place; and from the heap, the space would cost a
// map of memory, which a run that meets no link never needs. It is
// scratch space only: no walk is left in it once the image is open, and
// nothing of the run is kept there.
extern char path_left[(most_links + 1) * PATH_MAX];

// Where the walk to the image stands: the folder that the next name is
// looked up in, at first the current one (AT_FDCWD, which no close
// touches), that name, and what is left of the path after it; and what
// the run's walks learnt of the system.
struct walk {
    explicit walk(walk_facts& learnt) : facts(learnt) {}

    walk_facts& facts;
    descriptor folder{AT_FDCWD};
    char name[NAME_MAX + 2] = {};
    char* const left = path_left;
    // Whether the folders at the front of what is left may hold no link:
    // not once they were found to, until a link's text is what is left.
    bool maybe_plain = true;
};

// Opens as a mere path, which opens no device and waits for no FIFO, what
// the path leads to, walking it a name at a time from the current folder:
// every link met on the way, in a folder part as at the end, must be of a
// trusted owner, and its text is looked up from the folder that holds it,
// or from the root. The links of /proc are the system's to follow: they
// lead to what they stand for, which their text may not name. `w` is left
// at the last name, for an open without /proc.
opened reach(const char* path, walk& w, struct stat& st);

}  // namespace platform::linux_layer

#endif
