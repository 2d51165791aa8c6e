// What the outputs' rooms share: the look for an output the run holds, and
// the delete of a file through a handle.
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

// Asks for the delete of the file the handle, with delete access, has open;
// `held`, where given, tells a delete that another program holds off.
bool ask_delete(HANDLE file, bool* held = nullptr);

}  // namespace platform::windows

#endif
