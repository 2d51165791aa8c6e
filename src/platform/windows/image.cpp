// The image: opened as the system opens a name, never read through a link,
// and read whole.
#include "platform/windows/layer.h"

namespace platform {

using namespace windows;

namespace {

// Why the image is not read under its name: what the handle reached is a
// link or any other reparse point, or a link of the host's that Wine shows
// as the file it points to, wherever either leads; or a folder. A name
// that differs in case only is the same name to the system. A pipe or a
// device, which only Wine shows in a folder, is read as the system reads it.
failure image_refusal(HANDLE image, const char* path)
{
    DWORD attributes = 0;
    if (const failure refused = link_or_folder(image, attributes))
        return refused;
    const failure not_own = own_name_check(image, path);
    return not_own == reason::name_in_other_case ? failure{} : not_own;
}

// Why the name is not opened at all: its folder's entry is a link or any
// other reparse point. The entry is read from the listing, which opens
// nothing under the name: a link to a share (\\server\share\x) or to a
// pipe (\\.\pipe\x) is refused before its server is ever contacted, with
// the credentials an open of a share may send. A look that opened the name
// as it is would open a host's FIFO under Wine, which a writer may take
// for the reader. A name that is not listed is left to the open to tell.
failure listed_as_link(const char* path)
{
    WIN32_FIND_DATAA entry;
    return listed(path, entry) && (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0
        ? own_failure(reason::symbolic_link) : failure{};
}

}  // namespace

// The seam's call, which on Linux notes the image's readers in the run.
image_result run::_lopen(const char* path, int mode)  // NOLINT(readability-make-member-function-const)
{
    if (mode != 0)
        return {bad_handle, system_failure(codes.invalid_argument), 0};
    if (const failure elsewhere = started_folder_refusal())
        return {bad_handle, elsewhere, 0};
    if (const failure linked = listed_as_link(path))
        return {bad_handle, linked, 0};
    // The handle itself is looked at, so what is read is what was checked;
    // a link put in place since the listing is opened as it is, and then
    // refused. Not opened with backup semantics, nor looked at before:
    // Wine reads nothing from a pipe opened so, and opens a pipe for its
    // look, which a writer may take for the reader. What the open reaches
    // all the same (a pipe that only Wine shows in a folder) may learn who
    // opened it, never act as them.
    system_file opened(CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT
                                       | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                                   nullptr));
    if (!opened)
        return {bad_handle, last_failure(), 0};
    // Before all else, so that nothing is written into an image that is one
    // of the tool's own streams (split_image >> player_new.bin), a host's
    // link or not, and no read waits for what the tool itself would write (a FIFO
    // that is its standard output). A pipe may tell no id, and is then
    // none of the streams that were noted.
    const DWORD type = GetFileType(opened.get());
    file_id id;
    if (type == FILE_TYPE_DISK || (type == FILE_TYPE_PIPE && identify(opened.get(), id))) {
        unsigned streams = 0;
        if (const failure stream = stream_refusal(layer_.streams, opened.get(), &streams))
            return {bad_handle, stream, streams};
    }
    if (const failure refused = image_refusal(opened.get(), path))
        return {bad_handle, refused, 0};
    return {narrowed(opened.release()), {}, 0};
}

count_result read_some(file_handle file, void* data, unsigned int count)
{
    const UINT got = ::_lread(file, data, count);
    if (got != bad_count)
        return {got, {}};
    // A pipe whose writer has gone is at its end.
    if (GetLastError() == ERROR_BROKEN_PIPE)
        return {0, {}};
    return {bad_count, last_failure()};
}

}  // namespace platform
