// The words for why a call failed: the tool's own reasons, the same on
// every system, and the system's codes in the system's own words.
#include <cstdio>

#include "platform/platform.h"
#include "platform/common.h"
#include "core/report.h"

namespace words {

const char file_kept_unchanged[] = "file kept unchanged";
const char kept_unchanged[] = "kept unchanged";
const char incomplete_file_not_removed[] = "incomplete file not removed";
const char other_contents[] = "Read-only file with other contents";

}  // namespace words

namespace platform {

namespace {

const char* own_words(reason why)
{
    switch (why) {
    case reason::symbolic_link: return "Is a symbolic link";
    case reason::not_regular_file: return "Not a regular file";
    case reason::name_taken: return "Taken by another file while being written";
    case reason::file_in_use: return "In use by another process";
    case reason::mark_dropped: return "Read-only mark not kept by the file system";
    case reason::standard_input_file: return "Is the tool's standard input";
    case reason::standard_output_file: return "Is the tool's standard output";
    case reason::standard_error_file: return "Is the tool's standard error";
    case reason::link_of_another_user: return "Link owned by another user";
    case reason::non_file_of_another_user: return "Not a regular file, owned by another user";
    case reason::cannot_tell_link: return "Cannot tell whether it is a link";
    case reason::name_in_other_case: return "Leads to a file named in other case";
    case reason::create_blocked: return "Blocked from creating files in this folder";
    case reason::system:
    case reason::read_only_file: break;
    }
    return nullptr;
}

}  // namespace

const char closed_stream_notes[3][closed_stream_note_size] = {
    "needed in place of the closed standard input",
    "needed in place of the closed standard output",
    "needed in place of the closed standard error",
};

error_words error_text(const failure& why)
{
    error_words words;
    if (why.own == reason::read_only_file) {
        system_error_text(codes.permission_denied, words);
    } else if (const char* own = own_words(why.own)) {
        (void)std::snprintf(words.text, sizeof words.text, "%s", own);
    } else {
        system_error_text(why.code, words);
    }
    return words;
}

}  // namespace platform
