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

// The system's code for why the last call below failed, or one of the
// tool's own codes after them. error_text words each in the system's way.
using error_code = unsigned long;
// Beyond any code the systems use (on Windows, bit 29 marks a program's own).
constexpr error_code read_only_file = 0x20000001;  // worded as "permission denied"
constexpr error_code symbolic_link = 0x20000002;
constexpr error_code not_regular_file = 0x20000003;

// Readies the process before anything else runs: standard streams that
// were closed at start are opened on the null device, so that no file of
// the tool's can take their place, and signals that would kill the tool
// in the middle of a write are turned into errors of that write.
// False when that cannot be done; the tool must then not go on.
bool start_up();

// Opens an existing file; mode 0 reads, 1 writes, 2 does both. Never creates.
file_handle _lopen(const char* path, int mode);

// Creates a new file and opens it for writing. A regular file of that name
// that may be written is removed first, never written through; any other
// thing in the way is refused and left as it is: a read-only file
// (read_only_file), a symbolic link (symbolic_link), a directory, a device,
// a pipe or a socket (not_regular_file). With attribute 1 the file gets the
// read-only mark when its handle is closed, so that a file whose writing
// was cut short stays writable and the next run replaces it.
file_handle _lcreat(const char* path, int attribute);

// Fills as much of the request as the file holds: fewer bytes only at its end.
unsigned int _lread(file_handle file, void* data, unsigned int count);

// Writes the whole block or fails; there is no partial success.
unsigned int _lwrite(file_handle file, const char* data, unsigned int count);

// 0 on success, bad_handle on failure, the mark from _lcreat included; the
// handle is gone either way.
file_handle _lclose(file_handle file);

error_code last_error();
const char* error_text(error_code code);

// A regular file itself, not a link to one.
bool is_file(const char* path);

// Deletes a file even if it carries the read-only mark.
bool remove_file(const char* path);

}  // namespace platform

#endif
