// The look for an output the run holds, shared by its create and its close.
#ifndef SPLIT_IMAGE_PLATFORM_WINDOWS_OUTPUTS_H
#define SPLIT_IMAGE_PLATFORM_WINDOWS_OUTPUTS_H

#include <cstddef>

#include "platform/windows/layer.h"

namespace platform::windows {

// The run's output on that handle, open or with its handle taken by a
// failed close, or nullptr.
template <std::size_t count>
output* output_of(output (&outputs)[count], file_handle file, bool closed)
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
