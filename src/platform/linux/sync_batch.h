// A group of syncs sent to the kernel at once, through io_uring, and
// waited for together. Each sync on its own makes the file system commit
// its journal and the device flush its cache; sent together, one commit
// and its flushes serve the lot, which on a card or stick whose every
// flush is slow is most of a run's time.
#ifndef SPLIT_IMAGE_PLATFORM_LINUX_SYNC_BATCH_H
#define SPLIT_IMAGE_PLATFORM_LINUX_SYNC_BATCH_H

#include <cstddef>

#include "platform/platform.h"

#ifdef SPLIT_IMAGE_SYNC_BATCH
#include <liburing.h>
#else
struct io_uring;
#endif

namespace platform::linux_layer {

// What became of a sync put into a group: made, and why it failed (none
// when it did not); or not sent, and then it is to be made on its own, by
// the caller, as where there is no ring.
struct sync_outcome {
    bool sent = false;
    failure why;
};

class sync_batch {
public:
    sync_batch() = default;
    ~sync_batch();
    sync_batch(const sync_batch&) = delete;
    sync_batch& operator=(const sync_batch&) = delete;

    // Puts a sync of `fd` into the group; `*outcome` is set once the group
    // is sent.
    void add(int fd, sync_outcome* outcome);

    // Sends the group, every sync fdatasync's kind where `data_only`, and
    // waits for all of it; the group is empty again afterwards.
    void send(bool data_only);

private:
    bool ring_ready(int fd);
    void give_up_ring();
    bool take_results(int sent, std::size_t count, bool& cancelled);

    struct entry {
        int fd;
        sync_outcome* outcome;
    };
    // A run's largest group: every output's sync, every kept file's, and
    // the folder's.
    static constexpr std::size_t most = 2 * std::size_t{most_outputs} + 1;
    entry group_[most] = {};
    std::size_t size_ = 0;

    enum class ring_state { untried, ready, none };
    ring_state state_ = ring_state::untried;
    // The commit's one ring, set up at its first group and kept for the
    // second; ring_ is it once it is set up.
    io_uring* ring_ = nullptr;
#ifdef SPLIT_IMAGE_SYNC_BATCH
    io_uring ring_space_ = {};
#endif
};

}  // namespace platform::linux_layer

#endif
