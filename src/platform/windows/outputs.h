// The outputs that a run holds, shared by their create and their close.
#ifndef SPLIT_IMAGE_PLATFORM_WINDOWS_OUTPUTS_H
#define SPLIT_IMAGE_PLATFORM_WINDOWS_OUTPUTS_H

#include "platform/windows/layer.h"

namespace platform::windows {

// An output from _lcreat, from its create until its close, or until
// remove_output when the write or the close failed.
struct output {
    file_handle file = bad_handle;
    bool closed = false;         // a failed close has taken the handle
    const char* path = nullptr;  // nullptr: the slot is free
    file_id id;
};

// The tool has one output open at a time; a few slots leave room.
extern output outputs[4];

inline output* output_of(file_handle file, bool closed)
{
    for (output& slot : outputs) {
        if (slot.path != nullptr && slot.file == file && slot.closed == closed
            && file != bad_handle)
            return &slot;
    }
    return nullptr;
}

// Sets or takes off the file's read-only attribute, leaving its times.
bool set_read_only(HANDLE file, bool read_only);

}  // namespace platform::windows

#endif
