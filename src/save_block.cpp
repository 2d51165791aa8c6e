#include "save_block.h"

#include "platform.h"
#include "report.h"

bool save_block(const char* file_name, const unsigned char* data,
                std::uint32_t length)
{
    platform::file_handle file = platform::_lcreat(file_name, 1);
    if (file == platform::bad_handle) {
        const platform::error_code error = platform::last_error();
        // A failed create never touches what is there, and a file that is
        // there is most likely the read-only output of an earlier run.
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
    // A truncated file would stay behind read-only and block the next run.
    if (!platform::remove_file(file_name))
        report_failure(file_name, platform::error_text(platform::last_error()),
                       "incomplete file not removed");
    return false;
}
