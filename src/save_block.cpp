#include "save_block.h"

#include <cstring>

#include "platform.h"
#include "report.h"

namespace {

// True when the file holds exactly the block: the same length, every byte
// the same. Read a piece at a time, so no copy of the file is kept.
bool holds_block(const char* file_name, const unsigned char* data,
                 std::uint32_t length)
{
    platform::file_handle file = platform::_lopen(file_name, 0);
    if (file == platform::bad_handle)
        return false;
    unsigned char piece[8192];
    std::uint32_t compared = 0;
    bool same = true;
    for (;;) {
        const unsigned int got = platform::_lread(file, piece, sizeof piece);
        if (got == platform::bad_count || got > length - compared
            || std::memcmp(piece, data + compared, got) != 0) {
            same = false;
            break;
        }
        compared += got;
        if (got < sizeof piece)
            break;
    }
    platform::_lclose(file);
    return same && compared == length;
}

}  // namespace

bool save_block(const char* file_name, const unsigned char* data,
                std::uint32_t length)
{
    platform::file_handle file = platform::_lcreat(file_name, 1);
    if (file == platform::bad_handle) {
        const platform::error_code error = platform::last_error();
        // A read-only file is most likely this output from an earlier run;
        // if it is, there is nothing to do.
        if (error == platform::read_only_file && holds_block(file_name, data, length))
            return true;
        // A failed create never touches what is there.
        report_failure(file_name, platform::error_text(error),
                       platform::is_file(file_name) ? "file kept unchanged" : nullptr);
        return false;
    }

    bool complete = platform::_lwrite(file, reinterpret_cast<const char*>(data),
                                      length) == length;
    platform::error_code error = complete ? 0 : platform::last_error();
    if (platform::_lclose(file) == platform::bad_handle && complete) {
        complete = false;
        error = platform::last_error();
    }
    if (complete)
        return true;

    report_failure(file_name, platform::error_text(error));
    // Whatever was written is not the slice; a later run must not find it.
    if (!platform::remove_file(file_name))
        report_failure(file_name, platform::error_text(platform::last_error()),
                       "incomplete file not removed");
    return false;
}
