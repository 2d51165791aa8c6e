// The seam between the tool and the operating system: the handle-based file
// calls, plus the little the tool needs to report and clean up after them.
// Linux gets these from platform_posix.cpp, Windows from platform_windows.cpp;
// nothing else in the tool knows which system it runs on.
#ifndef SPLIT_IMAGE_PLATFORM_H
#define SPLIT_IMAGE_PLATFORM_H

namespace platform {

using file_handle = int;
constexpr file_handle bad_handle = -1;
// What _lread and _lwrite return on failure.
constexpr unsigned int bad_count = static_cast<unsigned int>(-1);

// Opens an existing file; mode 0 reads, 1 writes, 2 does both. Never creates.
file_handle _lopen(const char* path, int mode);

// Creates the file, or empties an existing one that may be written, and
// opens it for writing. Attribute 1 leaves the file read-only afterwards,
// though the returned handle can still be written.
file_handle _lcreat(const char* path, int attribute);

// Fills as much of the request as the file holds: fewer bytes only at its end.
unsigned int _lread(file_handle file, void* data, unsigned int count);

// Writes the whole block or fails; there is no partial success.
unsigned int _lwrite(file_handle file, const char* data, unsigned int count);

// 0 on success, bad_handle on failure.
file_handle _lclose(file_handle file);

// The system's code and wording for why the last call above failed.
using error_code = unsigned long;
error_code last_error();
const char* error_text(error_code code);

bool is_file(const char* path);

// Deletes a file even if it carries the read-only mark.
bool remove_file(const char* path);

}  // namespace platform

#endif
