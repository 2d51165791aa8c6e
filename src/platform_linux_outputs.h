// The outputs that a run holds, shared by their create and their commit.
#ifndef SPLIT_IMAGE_PLATFORM_LINUX_OUTPUTS_H
#define SPLIT_IMAGE_PLATFORM_LINUX_OUTPUTS_H

#include <sys/stat.h>

#include "platform_linux.h"

namespace platform::linux_layer {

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

// The tool holds its outputs open until the commit.
extern output outputs[most_outputs];

// Whether this run created a file, or counts one as written, so that the
// folder is to be synced.
extern bool folder_to_sync;

// Whether the output's name still leads to its file.
inline bool leads_to(const output& out)
{
    struct stat named;
    return lstat(out.path, &named) == 0 && named.st_dev == out.device
        && named.st_ino == out.inode;
}

}  // namespace platform::linux_layer

#endif
