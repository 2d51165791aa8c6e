// Why a call of the seam failed: one of the tool's own reasons, or the
// system's code; and the words for it.
#ifndef SPLIT_IMAGE_PLATFORM_FAILURE_H
#define SPLIT_IMAGE_PLATFORM_FAILURE_H

namespace platform {

// The system's code for why a call failed: errno on Linux, GetLastError()
// on Windows.
using system_code = unsigned long;

// The tool's own reasons, which no system has a code for. `system` says
// that the system's code tells why.
enum class reason : unsigned char {
    system,
    // A read-only file stands under an output's name; worded as the
    // system words a permission denied.
    read_only_file,
    symbolic_link,
    not_regular_file,
    // An output's name led to another file by the time the output was closed.
    name_taken,
    // Another program held the file under an output's name busy for longer
    // than a run of the tool takes to write one.
    file_in_use,
    // The file system took the output's data but does not hold its read-only
    // mark (a FUSE exFAT or NTFS mount ignores modes): the output holds its
    // slice, stays writable, and the next run replaces it.
    mark_dropped,
    // What stands under an output's name, or what the image's name leads to,
    // is the very file that one of the tool's standard streams is
    // (split_image > bank0.C, split_image >> player_new.bin).
    standard_input_file,
    standard_output_file,
    standard_error_file,
    // The image's name led to a symbolic link of another user than the one
    // running the tool, or root; or, after links, to a FIFO, a device or a
    // socket of such a user.
    link_of_another_user,
    non_file_of_another_user,
    // Windows only. The link check could not be done: no full path, no
    // final path, or a folder that could not be opened.
    cannot_tell_link,
    // Windows only. The name leads to a file whose own name differs from it
    // in case only.
    name_in_other_case,
    // Windows only. A create in a folder that is there and listed was
    // answered "not found": how Windows' protection of chosen folders
    // (Controlled folder access) refuses a program it does not trust.
    create_blocked,
};

// Why a call failed: one of the tool's reasons, or the system's code. The
// two are never one number. A failure of neither is none: false.
struct failure {
    reason own = reason::system;
    system_code code = 0;  // where `own` is reason::system

    explicit operator bool() const { return own != reason::system || code != 0; }
    bool operator==(reason other) const { return own == other; }
    bool operator!=(reason other) const { return own != other; }
};

inline failure system_failure(system_code code)
{
    return {reason::system, code};
}

inline failure own_failure(reason why)
{
    return {why, 0};
}

// The words for a failure, in the system's way: "split_image: file: reason".
// They are held in the value, which what tells them keeps while its line
// is made: the system's words may be made for the call (FormatMessage's,
// in UTF-8), and no static holds them.
struct error_words {
    char text[1536] = {};
};
error_words error_text(const failure& why);

}  // namespace platform

#endif
