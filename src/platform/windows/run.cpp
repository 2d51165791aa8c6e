// The run's calls on Windows, handed on to the layer's own.
#include "platform/platform.h"

namespace platform {

// The layer's own calls need nothing of the run yet, but the run's are its
// calls, kept as the seam has them.
// NOLINTBEGIN(readability-convert-member-functions-to-static)

run::run()
{
    started_ = start_up();
}

image_result run::_lopen(const char* path, int mode)
{
    return platform::_lopen(path, mode);
}

count_result run::_lwrite(file_handle file, const char* data, unsigned int count)
{
    return platform::_lwrite(file, data, count);
}

output_result run::_lcreat(const char* path, int attribute)
{
    return platform::_lcreat(path, attribute);
}

handle_result run::open_kept(const char* path, const seen_file& seen) const
{
    return platform::open_kept(path, seen);
}

handle_result run::_lclose(file_handle file)
{
    return platform::_lclose(file);
}

failure run::remove_output(file_handle file)
{
    return platform::remove_output(file);
}

failure run::keep_output(file_handle kept, const char* path)
{
    return platform::keep_output(kept, path);
}

bool run::commit_outputs(commit_failure failed)
{
    return platform::commit_outputs(failed);
}

// NOLINTEND(readability-convert-member-functions-to-static)

}  // namespace platform
