// The look at what stands under a name, shared by the image, the outputs
// and the kept files: which file a handle reached, its attributes, whether
// it is one of the tool's streams, and why what stands there is not
// replaced.
#include "platform/windows/layer.h"

namespace platform::windows {

namespace {

// The times and length of a file, which tell two files apart where their
// volume is not known.
bool same_times_and_length(HANDLE a, HANDLE b)
{
    FILE_BASIC_INFO a_times;
    FILE_BASIC_INFO b_times;
    FILE_STANDARD_INFO a_size;
    FILE_STANDARD_INFO b_size;
    return GetFileInformationByHandleEx(a, FileBasicInfo, &a_times, sizeof a_times) != 0
        && GetFileInformationByHandleEx(b, FileBasicInfo, &b_times, sizeof b_times) != 0
        && GetFileInformationByHandleEx(a, FileStandardInfo, &a_size, sizeof a_size) != 0
        && GetFileInformationByHandleEx(b, FileStandardInfo, &b_size, sizeof b_size) != 0
        && a_times.CreationTime.QuadPart == b_times.CreationTime.QuadPart
        && a_times.LastWriteTime.QuadPart == b_times.LastWriteTime.QuadPart
        && a_times.ChangeTime.QuadPart == b_times.ChangeTime.QuadPart
        && a_size.EndOfFile.QuadPart == b_size.EndOfFile.QuadPart;
}

}  // namespace

failure stream_refusal(const standard_streams& streams, HANDLE existing, unsigned* matched)
{
    if (!streams.any_known)
        return {};
    static const DWORD stream_ids[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    file_id id;
    if (!identify(existing, id))
        return last_failure();
    if (!id_known(id))
        return {};
    for (int i = 0; i < 3; ++i) {
        const file_id& stream = streams.files[i].id;
        if (!streams.files[i].known || std::memcmp(stream.index, id.index, sizeof id.index) != 0)
            continue;
        // Wine gives a handle its parent passed on the volume 0, since it
        // cannot tell its mount; the same file then has the same times
        // and length as well as the same id. A pipe tells no times: two
        // pipes of the same id are taken for the same FIFO.
        HANDLE stream_handle = GetStdHandle(stream_ids[i]);
        const bool both_pipes = GetFileType(existing) == FILE_TYPE_PIPE
                             && GetFileType(stream_handle) == FILE_TYPE_PIPE;
        if (stream.volume != 0 && id.volume != 0
                ? stream.volume == id.volume
                : both_pipes || same_times_and_length(stream_handle, existing)) {
            if (matched == nullptr)
                return own_failure(stream_refusals[i]);
            *matched |= 1U << i;
        }
    }
    for (int i = 0; i < 3; ++i) {
        if (matched != nullptr && (*matched & (1U << i)) != 0)
            return own_failure(stream_refusals[i]);
    }
    return {};
}

bool identify(HANDLE handle, file_id& id)
{
    // The file's own id, which Wine answers from the host's device and
    // inode; the older call asks its mount manager for the volume first.
    // A file system with no id of 128 bits gives 0, and may have one of 64.
    FILE_ID_INFO info;
    if (GetFileInformationByHandleEx(handle, FileIdInfo, &info, sizeof info) != 0) {
        id.volume = info.VolumeSerialNumber;
        static_assert(sizeof id.index == sizeof info.FileId.Identifier);
        std::memcpy(id.index, info.FileId.Identifier, sizeof id.index);
        if (id_known(id))
            return true;
    }
    BY_HANDLE_FILE_INFORMATION old;
    if (GetFileInformationByHandle(handle, &old) == 0)
        return false;
    id = {old.dwVolumeSerialNumber, {}};
    std::memcpy(id.index, &old.nFileIndexLow, sizeof old.nFileIndexLow);
    std::memcpy(id.index + sizeof old.nFileIndexLow, &old.nFileIndexHigh,
                sizeof old.nFileIndexHigh);
    return true;
}

bool attributes_of(HANDLE handle, DWORD& attributes)
{
    FILE_ATTRIBUTE_TAG_INFO info;
    if (GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info) == 0)
        return false;
    attributes = info.FileAttributes;
    return true;
}

failure link_or_folder(HANDLE handle, DWORD& attributes)
{
    if (!attributes_of(handle, attributes))
        return last_failure();
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return own_failure(reason::symbolic_link);
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return system_failure(ERROR_ACCESS_DENIED);
    return {};
}

bool name_leads_to(const char* path, const file_id& id)
{
    system_file named(look_at(path));
    file_id named_id;
    DWORD attributes = 0;
    return named && identify(named.get(), named_id) && same_file(named_id, id)
        && attributes_of(named.get(), attributes) && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

failure refusal(const standard_streams& streams, HANDLE existing, const char* path)
{
    // First, so that a read-only output that is also the tool's standard
    // output is never counted as written, and then appended to.
    if (const failure stream = stream_refusal(streams, existing))
        return stream;
    DWORD attributes = 0;
    if (const failure refused = link_or_folder(existing, attributes))
        return refused;
    if (GetFileType(existing) != FILE_TYPE_DISK)
        return own_failure(reason::not_regular_file);
    if (const failure not_own = own_name_check(existing, path))
        return not_own;
    // Looked at here, since a system that lets the administrator delete a
    // read-only file (Wine run as root) would replace it otherwise.
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0)
        return own_failure(reason::read_only_file);
    return {};
}

failure refusal_noted(const standard_streams& streams, HANDLE existing, const char* path,
                      seen_file& read_only)
{
    const failure refused = refusal(streams, existing, path);
    read_only = seen_file{};
    file_id id;
    if (refused == reason::read_only_file && identify(existing, id))
        read_only = seen_as(id);
    return refused;
}

}  // namespace platform::windows

namespace platform {

using namespace windows;

bool regular_file_stands(const char* path)
{
    system_file file(look_at(path));
    DWORD attributes = 0;
    return file && attributes_of(file.get(), attributes)
        && (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0
        && GetFileType(file.get()) == FILE_TYPE_DISK && !own_name_check(file.get(), path);
}

}  // namespace platform
