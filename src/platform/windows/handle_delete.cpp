// A file deleted through a handle with delete access, as the outputs'
// create asks it of a leftover under the name and of an output that failed.
// The C runtime's generator of the system's random bits, rand_s, is
// declared only when asked for, before its header.
#define _CRT_RAND_S  // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the runtime's own switch
#include <cstdlib>

#include "platform/windows/layer.h"
#include "platform/windows/outputs.h"

namespace platform {

using namespace windows;

namespace {

// Renames the file that the handle, with delete access, has open to a
// name of its own in the same folder, which no other run uses and no
// existing file is replaced by. The name holds 128 bits from the system's
// generator: Wine takes a dangling link for a free name and replaces it,
// so a name that could be guessed (a process id goes up in steps) would
// let another user choose what is replaced. A name that is taken all the
// same is tried again with other bits.
bool move_aside(HANDLE file)
{
    static const wchar_t prefix[] = L"split_image-removed-";
    constexpr std::size_t prefix_length = sizeof prefix / sizeof prefix[0] - 1;
    constexpr std::size_t length = prefix_length + 32;
    // 128 random bits are never taken by chance: a system that answers
    // every name as taken is not waited on for ever.
    for (int tries = 0; tries < 64; ++tries) {
        // A name alone, with no folder, renames the file within its own.
        wchar_t name[length];
        std::memcpy(name, prefix, prefix_length * sizeof(wchar_t));
        for (std::size_t word = 0; word < 4; ++word) {
            unsigned int bits = 0;
            if (rand_s(&bits) != 0) {
                SetLastError(ERROR_GEN_FAILURE);
                return false;
            }
            for (std::size_t digit = 0; digit < 8; ++digit, bits >>= 4)
                name[prefix_length + word * 8 + digit] = L"0123456789abcdef"[bits & 15];
        }
        alignas(FILE_RENAME_INFO) unsigned char space[sizeof(FILE_RENAME_INFO) + sizeof name];
        auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(space);
        std::memset(space, 0, sizeof space);
        rename->ReplaceIfExists = FALSE;
        rename->RootDirectory = nullptr;
        rename->FileNameLength = static_cast<DWORD>(sizeof name);
        std::memcpy(rename->FileName, name, sizeof name);
        if (SetFileInformationByHandle(file, FileRenameInfo, rename, sizeof space) != 0)
            return true;
        if (GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_FILE_EXISTS)
            return false;
    }
    return false;
}

}  // namespace

// Asks for the file's delete through a handle with delete access. Where
// the system knows it, the name goes at once even if another handle is
// still open; elsewhere (Wine) it goes when the last handle is closed.
// `held`, where given, tells a delete refused with an access denied,
// which through such a handle to a writable file means that another
// program has it mapped; a refused move aside is the folder's permission.
bool windows::ask_delete(HANDLE file, bool* held)
{
    const auto refused = [held]() {
        if (held != nullptr)
            *held = GetLastError() == ERROR_ACCESS_DENIED;
        return false;
    };
    // FileDispositionInfoEx, newer than the headers at hand.
    const auto disposition_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
    FILE_DISPOSITION_INFO_EX now = {FILE_DISPOSITION_FLAG_DELETE
                                    | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS};
    if (SetFileInformationByHandle(file, disposition_ex, &now, sizeof now) != 0)
        return true;
    if (GetLastError() != ERROR_INVALID_PARAMETER && GetLastError() != ERROR_NOT_SUPPORTED
        && GetLastError() != ERROR_INVALID_FUNCTION)
        return refused();
    // Another handle that reads attributes alone (another run's look at
    // the name) would keep the name taken until it is closed, and runs
    // that look again and again would keep it taken for good: the file
    // first leaves the name for one of its own in the same folder. The
    // delete is asked, and taken back, before: a file that may not be
    // deleted now (one that another program has mapped) stays where it is.
    FILE_DISPOSITION_INFO at_close = {TRUE};
    FILE_DISPOSITION_INFO kept = {FALSE};
    if (SetFileInformationByHandle(file, FileDispositionInfo, &at_close, sizeof at_close) == 0)
        return refused();
    if (SetFileInformationByHandle(file, FileDispositionInfo, &kept, sizeof kept) == 0)
        return false;
    if (!move_aside(file))
        return false;
    return SetFileInformationByHandle(file, FileDispositionInfo, &at_close, sizeof at_close) != 0;
}

}  // namespace platform
