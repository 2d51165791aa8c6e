// On Windows the handle-based file calls are the system's own; this file
// only adds what the tool needs around them.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>

#include "platform.h"

namespace platform {

namespace {

bool set_read_only(const char* path, bool read_only)
{
    DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return false;
    DWORD wanted = read_only ? (attributes | FILE_ATTRIBUTE_READONLY)
                             : (attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    return wanted == attributes || SetFileAttributesA(path, wanted) != 0;
}

}  // namespace

file_handle _lopen(const char* path, int mode)
{
    return ::_lopen(path, mode);
}

file_handle _lcreat(const char* path, int attribute)
{
    HFILE file = ::_lcreat(path, attribute);
    // Some implementations leave an emptied existing file writable; the mark
    // is set here too so that it holds everywhere. An open handle keeps its
    // write access.
    if (file != HFILE_ERROR && (attribute & 1) != 0 && !set_read_only(path, true)) {
        DWORD error = GetLastError();
        ::_lclose(file);
        DeleteFileA(path);
        SetLastError(error);
        return bad_handle;
    }
    return file;
}

unsigned int _lread(file_handle file, void* data, unsigned int count)
{
    return ::_lread(file, data, count);
}

unsigned int _lwrite(file_handle file, const char* data, unsigned int count)
{
    // A short count from the system is a failure to the caller.
    UINT written = ::_lwrite(file, data, count);
    if (written != count && written != bad_count) {
        if (GetLastError() == ERROR_SUCCESS)
            SetLastError(ERROR_DISK_FULL);
        return bad_count;
    }
    return written;
}

file_handle _lclose(file_handle file)
{
    return ::_lclose(file) == HFILE_ERROR ? bad_handle : 0;
}

error_code last_error()
{
    return GetLastError();
}

const char* error_text(error_code code)
{
    static char text[512];
    DWORD size = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, static_cast<DWORD>(code),
                                MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                text, sizeof text, nullptr);
    if (size == 0) {
        std::snprintf(text, sizeof text, "Error %lu", code);
        return text;
    }
    // The system ends its messages as sentences, "Access is denied.\r\n";
    // in "split_image: file: reason" the reason ends the line.
    while (size > 0 && (text[size - 1] == '\n' || text[size - 1] == '\r'
                        || text[size - 1] == ' ' || text[size - 1] == '.'))
        text[--size] = '\0';
    return text;
}

bool is_file(const char* path)
{
    DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES
        && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool remove_file(const char* path)
{
    // Windows refuses to delete a read-only file.
    return set_read_only(path, false) && DeleteFileA(path) != 0;
}

}  // namespace platform
