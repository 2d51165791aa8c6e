// The run's calls on Windows, handed on to the layer's own.
#include "platform.h"

namespace platform {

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

handle_result run::open_kept(const char* path, const seen_file& seen)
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

}  // namespace platform
