// The image's read, as both systems do it.
#include "platform/platform.h"
#include "platform/common.h"

namespace platform {

// One of the run's calls, though it needs nothing of the run.
// NOLINTNEXTLINE(readability-convert-member-functions-to-static)
count_result run::_lread(file_handle file, void* data, unsigned int count)
{
    // One system read may bring less than the file holds (a pipe, a slow
    // device), so read on until the request is full or the file ends.
    char* next = static_cast<char*>(data);
    unsigned int done = 0;
    while (done < count) {
        const count_result got = read_some(file, next + done, count - done);
        if (got.count == bad_count)
            return got;
        if (got.count == 0)
            break;
        done += got.count;
    }
    return {done, {}};
}

}  // namespace platform
