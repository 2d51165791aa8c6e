// The commit: each output was flushed and marked as it was closed, so only
// the kept files are let go.
#include "platform/windows/layer.h"

namespace platform {

using namespace windows;

// Windows flushes a file's buffers only through a handle that may write it.
failure run::keep_output(file_handle kept, const char* /*path*/)
{
    (void)_lclose(kept);
    return {};
}

// A call of the run's, as the seam has it, though nothing is left to do.
bool run::commit_outputs(commit_failure /*failed*/)  // NOLINT(readability-convert-member-functions-to-static)
{
    // Each output was flushed and marked as it was closed. The file systems
    // Windows writes to keep their folders in a journal of their own, and a
    // folder's buffers are flushed only through the whole volume's, which
    // takes an administrator.
    return true;
}

}  // namespace platform
