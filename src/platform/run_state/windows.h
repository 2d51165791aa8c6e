// What the Windows layer holds for one run, from its start to its end: the
// files the standard streams are, and the outputs open.
#ifndef SPLIT_IMAGE_PLATFORM_RUN_STATE_WINDOWS_H
#define SPLIT_IMAGE_PLATFORM_RUN_STATE_WINDOWS_H

#include <cstdint>

namespace platform {

namespace windows {

// Which file a handle reached, whatever name led to it: the volume's
// serial number and the file's id of 128 bits there.
struct file_id {
    std::uint64_t volume = 0;
    unsigned char index[16] = {};
};

// The files that standard input, output and error are, where they are
// files on a disk or pipes that tell an id (a host's FIFO under Wine), as
// the start found them.
struct stream_file {
    bool known = false;
    file_id id;
};

struct standard_streams {
    stream_file files[3];
    bool any_known = false;
};

// An output from _lcreat, from its create until its close, or until
// remove_output when the write or the close failed.
struct output {
    file_handle file = bad_handle;
    bool closed = false;         // a failed close has taken the handle
    const char* path = nullptr;  // nullptr: the slot is free
    file_id id;
};

struct run_state {
    standard_streams streams;
    // The tool has one output open at a time; a few slots leave room.
    output outputs[4];
};

}  // namespace windows

using layer_run = windows::run_state;

}  // namespace platform

#endif
