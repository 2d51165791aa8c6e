// The words for the tool's own error codes, which no system has.
#include "platform.h"

namespace platform {

const char* own_error_text(error_code code)
{
    switch (code) {
    case symbolic_link: return "Is a symbolic link";
    case not_regular_file: return "Not a regular file";
    case name_taken: return "Taken by another file while being written";
    case file_in_use: return "In use by another process";
    case mark_not_kept: return "Read-only mark not kept by the file system";
    case standard_input_file: return "Is the tool's standard input";
    case standard_output_file: return "Is the tool's standard output";
    case standard_error_file: return "Is the tool's standard error";
    case link_of_another_user: return "Link owned by another user";
    case non_file_of_another_user: return "Not a regular file, owned by another user";
    default: return nullptr;
    }
}

}  // namespace platform
