// Start-up: standard streams put in place, and noted as they are.
#include "platform/windows/layer.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace platform {

using namespace windows;

namespace {

void note_stream_files(standard_streams& noted)
{
    static const DWORD streams[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 3; ++i) {
        HANDLE stream = GetStdHandle(streams[i]);
        if (stream == nullptr || stream == INVALID_HANDLE_VALUE)
            continue;
        const DWORD type = GetFileType(stream);
        if ((type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE) && identify(stream, noted.files[i].id)) {
            noted.files[i].known = true;
            noted.any_known = true;
        }
    }
}

// A handle that a standard stream can be used through. Wine hands a
// program started with a host descriptor closed one of its own files in
// that place, the folder it starts in, as a directory that cannot be
// written.
bool usable_standard_handle(HANDLE handle)
{
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return false;
    SetLastError(ERROR_SUCCESS);
    if (GetFileType(handle) == FILE_TYPE_UNKNOWN && GetLastError() != ERROR_SUCCESS)
        return false;
    // Consoles and pipes have no attributes to tell.
    DWORD attributes = 0;
    return !attributes_of(handle, attributes) || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Puts the runtime's stream of that number on its descriptor, which now
// holds NUL, and tells whether what the tool prints there reaches NUL. A
// process started without a handle for the stream has the stream on no
// descriptor at all, which a copy onto the number does not change, and
// which Wine's runtime will not reopen either. Where the runtime's stream
// is open to view its descriptor is set, elsewhere it is reopened on NUL.
bool stream_on_null(int fd)
{
    std::FILE* stream = fd == 0 ? stdin : fd == 1 ? stdout : stderr;
    if (_fileno(stream) != fd) {
#if defined(__MINGW32__) && !defined(_UCRT)
        stream->_file = fd;
#else
        if (std::freopen("NUL", fd == 0 ? "r" : "w", stream) == nullptr)
            return false;
#endif
    }
    // Failed prints before start-up are not the run's.
    std::clearerr(stream);
    const int now = _fileno(stream);
    if (now < 0
        || GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(now))) != FILE_TYPE_CHAR) {  // NOLINT(performance-no-int-to-ptr)
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return true;
}

struct standard_stream {
    int fd;
    DWORD id;
};

// Opens NUL in the stream's place, for the system and the runtime alike.
bool put_on_null(const standard_stream& stream)
{
    system_file null(CreateFileA("NUL", stream.fd == 0 ? GENERIC_READ : GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                 nullptr));
    if (!null)
        return false;
    // The runtime's descriptor takes the handle over; it is then copied
    // to the stream's own number, which stdio writes through.
    const int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(null.get()),
                                   stream.fd == 0 ? _O_RDONLY : _O_WRONLY);
    if (fd < 0) {
        SetLastError(ERROR_TOO_MANY_OPEN_FILES);
        return false;
    }
    null.release();
    if (fd != stream.fd) {
        SetLastError(ERROR_SUCCESS);
        const int copied = _dup2(fd, stream.fd);
        const DWORD error = GetLastError();
        (void)_close(fd);
        if (copied != 0) {
            SetLastError(error != ERROR_SUCCESS ? error : ERROR_INVALID_HANDLE);
            return false;
        }
    }
    return stream_on_null(stream.fd)
        && SetStdHandle(stream.id, reinterpret_cast<HANDLE>(_get_osfhandle(stream.fd))) != 0;  // NOLINT(performance-no-int-to-ptr)
}

// A standard stream that is missing or unusable at start is put on NUL, as
// the Linux build puts a closed one on /dev/null: the run is then silent,
// where the runtime's prints would fail on it and fail the run. A service,
// a window program or a launcher that gives no standard output is told a
// good run's success.
start_result open_missing_standard_streams()
{
    static const standard_stream streams[] = {
        {0, STD_INPUT_HANDLE},
        {1, STD_OUTPUT_HANDLE},
        {2, STD_ERROR_HANDLE},
    };
    for (const standard_stream& stream : streams) {
        if (usable_standard_handle(reinterpret_cast<HANDLE>(_get_osfhandle(stream.fd))))  // NOLINT(performance-no-int-to-ptr)
            continue;
        if (!put_on_null(stream))
            return {false, "NUL", closed_stream_notes[stream.fd], last_failure()};
    }
    return {true, nullptr, nullptr, {}};
}

}  // namespace

run::run()
{
    // The outputs live on system handles, which never take the place of a
    // standard stream that is missing; and there are no signals to ignore.
    // The streams' files are noted as they are once in place.
    started_ = open_missing_standard_streams();
    if (started_.ready)
        note_stream_files(layer_.streams);
}

failure last_error()
{
    return last_failure();
}

const system_codes codes = {ERROR_ACCESS_DENIED, ERROR_INVALID_PARAMETER, ERROR_TOO_MANY_OPEN_FILES};

}  // namespace platform
