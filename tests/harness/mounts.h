// The mounts a case makes, let go of however its process ends, and the
// FUSE servers it starts for them.
#ifndef SPLIT_IMAGE_TESTS_HARNESS_MOUNTS_H
#define SPLIT_IMAGE_TESTS_HARNESS_MOUNTS_H

#include <filesystem>
#include <string>
#include <vector>

namespace harness {

namespace fs = std::filesystem;

// Told of a mount point before it is mounted, a guard process unmounts it,
// lazily, once the case's process has gone, however it ended; false when
// there is no guard.
bool watch_mount(const fs::path& mountpoint);
// A process of each mount namespace that holds the mount, this one's too,
// as " PID (PROGRAM)" each: a namespace made while the mount stood holds a
// copy of it, and so keeps its disk busy for as long as it lives,
// whatever the unmount here.
std::string holders_of(const fs::path& mountpoint);
// Lazily unmounts the copies in the other namespaces.
void release_copies(const fs::path& mountpoint);

// A FUSE server in the foreground, the case's child: it gets
// `death_signal` when the case's thread that started it ends, and its
// mount point is watched.
class fuse_server {
public:
    fuse_server() = default;
    ~fuse_server();
    fuse_server(const fuse_server&) = delete;
    fuse_server& operator=(const fuse_server&) = delete;

    // Starts it and waits for its mount; why not, when it did not mount.
    std::string start(const std::vector<std::string>& words, const fs::path& mountpoint,
                      int death_signal);
    // Waits for its end once its mount is gone; false when it was killed
    // for still running.
    bool ended();
    // Sends it the signal and waits for its end.
    void end(int signal);

private:
    int pid_ = -1;
};

}  // namespace harness

#endif
