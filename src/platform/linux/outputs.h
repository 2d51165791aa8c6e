// Whether an output is still under its name, which its create, its
// removal and its commit ask.
#ifndef SPLIT_IMAGE_PLATFORM_LINUX_OUTPUTS_H
#define SPLIT_IMAGE_PLATFORM_LINUX_OUTPUTS_H

#include <sys/stat.h>

#include "platform/linux/layer.h"

namespace platform::linux_layer {

// Whether the output's name still leads to its file.
inline bool leads_to(const output& out)
{
    struct stat named;
    return lstat(out.path, &named) == 0 && named.st_dev == out.device
        && named.st_ino == out.inode;
}

}  // namespace platform::linux_layer

#endif
