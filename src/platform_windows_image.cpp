// The image: opened as the system opens a name, never read through a link,
// and read whole.
#include "platform_windows.h"

namespace platform {

using namespace windows;

namespace {

// Why the image is not read under its name: what the handle reached is a
// link or any other reparse point, or a link of the host's that Wine shows
// as the file it points to, wherever either leads; or a folder. A name
// that differs in case only is the same name to the system. A pipe or a
// device, which only Wine shows in a folder, is read as the system reads it.
error_code image_refusal(HANDLE image, const char* path)
{
    FILE_ATTRIBUTE_TAG_INFO info;
    if (GetFileInformationByHandleEx(image, FileAttributeTagInfo, &info, sizeof info) == 0)
        return GetLastError();
    if ((info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return symbolic_link;
    if ((info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return ERROR_ACCESS_DENIED;
    const error_code not_own = own_name_check(image, path);
    return not_own == name_in_other_case ? 0 : not_own;
}

// Which of the tool's streams the image that the last _lopen refused is.
unsigned image_streams = 0;

}  // namespace

file_handle _lopen(const char* path, int mode)
{
    image_streams = 0;
    DWORD access = 0;
    switch (mode) {
    case 0: access = GENERIC_READ; break;
    case 1: access = GENERIC_WRITE; break;
    case 2: access = GENERIC_READ | GENERIC_WRITE; break;
    default: return fail_with(ERROR_INVALID_PARAMETER);
    }
    // The handle itself is looked at, so what is read is what was checked.
    // Not opened as it is, nor looked at before: Wine reads nothing from a
    // pipe opened so, and opens a pipe for its look, which a writer may take
    // for the reader.
    system_file opened(CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!opened)
        return bad_handle;
    // Before all else, so that nothing is written into an image that is one
    // of the tool's own streams (split_image >> player_new.bin), a link or
    // not, and no read waits for what the tool itself would write (a FIFO
    // that is its standard output). A pipe may tell no id, and is then
    // none of the streams that were noted.
    const DWORD type = GetFileType(opened.get());
    file_id id;
    if (type == FILE_TYPE_DISK || (type == FILE_TYPE_PIPE && identify(opened.get(), id))) {
        if (const error_code stream = stream_refusal(opened.get(), &image_streams))
            return fail_with(stream);
    }
    if (const error_code refused = image_refusal(opened.get(), path))
        return fail_with(refused);
    return narrowed(opened.release());
}

bool image_is_stream(int stream)
{
    return stream >= 0 && stream <= 2 && (image_streams & (1U << stream)) != 0;
}

unsigned int _lread(file_handle file, void* data, unsigned int count)
{
    // One system read may bring less than the file holds (a pipe, a slow
    // device), so read on until the request is full or the file ends.
    char* next = static_cast<char*>(data);
    unsigned int done = 0;
    while (done < count) {
        const UINT got = ::_lread(file, next + done, count - done);
        if (got == bad_count) {
            // A pipe whose writer has gone is at its end.
            if (GetLastError() == ERROR_BROKEN_PIPE)
                break;
            return bad_count;
        }
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

}  // namespace platform
