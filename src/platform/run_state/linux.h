// What the Linux layer holds for one run, from its start to its end: what
// the standard streams are, the image's mode, the outputs and the files
// kept, and what the walk learnt of the system.
#ifndef SPLIT_IMAGE_PLATFORM_RUN_STATE_LINUX_H
#define SPLIT_IMAGE_PLATFORM_RUN_STATE_LINUX_H

#include <sys/stat.h>
#include <sys/types.h>

namespace platform {

namespace linux_layer {

// The files that standard input, output and error are, where they are
// regular files or disks (a card that is the image), or the pipes of
// output and error, as the start found them: what the tool writes to one
// of those is where it would read.
struct stream_file {
    bool noted = false;
    dev_t device = 0;
    ino_t inode = 0;
};

// The devices that standard input, output and error are, a terminal among
// them, whatever node names them; and whether each is the terminal that
// /dev/tty stands for. Only the image is held against these: no device is
// ever an output.
struct stream_device {
    mode_t kind = 0;  // S_IFCHR or S_IFBLK; 0 for no device
    dev_t number = 0;
    bool controlling_terminal = false;
};

struct standard_streams {
    stream_file files[3];
    stream_device devices[3];
};

// What the image's open found of who may read it: its read bits and its
// group. Until it is open, no class of users but the owner is known to.
struct image_readers {
    mode_t read_bits = S_IRUSR;
    gid_t group = 0;
};

// An output from _lcreat, from its create until commit_outputs has its
// mark on the disk, or until remove_output when its write or its commit
// failed.
struct output {
    int fd = -1;              // -1 once a failed close has taken it
    const char* path = nullptr;  // nullptr: the slot is free
    dev_t device = 0;
    ino_t inode = 0;
    gid_t group = 0;
    // Closed by the tool: written in full, and waiting for commit_outputs.
    bool written = false;
};

// A read-only file, found under its name, that the run counts as written,
// until commit_outputs has it reach the disk.
struct kept_file {
    int fd = -1;
    const char* path = nullptr;
};

// What the walk to the image learns once of the system: whether it has no
// openat2, and the device of /proc, if it is there.
struct walk_facts {
    bool no_openat2 = false;
    bool proc_looked = false;
    bool proc_found = false;
    dev_t proc_device = 0;
};

struct run_state {
    // The read bits the umask allows; set by the start.
    mode_t finished_mode = S_IRUSR;
    standard_streams streams;
    image_readers image;
    // The tool holds its outputs open until the commit.
    output outputs[most_outputs];
    kept_file kept_files[most_outputs];
    // Whether this run created a file, or counts one as written, so that
    // the folder is to be synced.
    bool folder_to_sync = false;
    walk_facts walk;
};

}  // namespace linux_layer

using layer_run = linux_layer::run_state;

}  // namespace platform

#endif
