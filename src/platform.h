// The seam between the tool and the operating system: the handle-based file
// calls, plus the little the tool needs to report and clean up after them.
// Linux gets these from the platform_posix_*.cpp files, Windows from the
// platform_windows_*.cpp files; nothing else in the tool knows which system
// it runs on.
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
// An output's name led to another file by the time the output was closed.
constexpr error_code name_taken = 0x20000004;
// Another program kept the file under an output's name busy for longer
// than a run of the tool takes to write one.
constexpr error_code file_in_use = 0x20000005;
// The file system took the output's data but does not hold its read-only
// mark (a FUSE exFAT or NTFS mount ignores modes): the output keeps its
// slice, stays writable, and the next run replaces it.
constexpr error_code mark_not_kept = 0x20000006;
// What stands under an output's name, or what the image's name leads to,
// is the very file that one of the tool's standard streams is
// (split_image > bank0.C, split_image >> player_new.bin).
constexpr error_code standard_input_file = 0x20000007;
constexpr error_code standard_output_file = 0x20000008;
constexpr error_code standard_error_file = 0x20000009;
// The image's name led to a symbolic link of another user than the one
// running the tool, or root; or, after links, to a FIFO, a device or a
// socket of such a user.
constexpr error_code link_of_another_user = 0x2000000A;
constexpr error_code non_file_of_another_user = 0x2000000B;

// Readies the process before anything else runs: standard streams that
// were closed at start are opened on the null device, so that no file of
// the tool's can take their place, the files the streams are are noted, so
// that none is ever taken for an output, and signals that would kill the
// tool in the middle of a write are turned into errors of that write.
// False when that cannot be done, with last_error() saying why, `what`
// naming the file or call it was about and `note` what it was needed for;
// the tool must then not go on.
bool start_up(const char*& what, const char*& note);

// Whether standard output is a terminal or console, which shows a line
// as soon as it is written.
bool output_is_terminal();

// Called last, with whether the run succeeded. A console window that the
// system opened for this run alone closes as the run ends, before anyone
// could read why it failed (a double-click on Windows); there a failed run
// asks for Enter first.
void end_run(bool succeeded);

// Opens an existing file; mode 0 reads, 1 writes, 2 does both. Never creates.
// The name is fixed and read wherever the tool is started, so another user
// who may write the folder must not choose what it opens: a symbolic link
// is followed only when it belongs to the user running the tool or to root
// (link_of_another_user), and what the name leads to is opened, if it is
// no regular file, only when it belongs to one of them too
// (non_file_of_another_user); a FIFO refused is never waited on or read.
// That holds for every link on the way, in a folder part as at the end.
// A regular file of any owner opens, but not one that is one of the tool's
// standard streams (standard_output_file, ...). Outputs created afterwards
// are no more readable than the file opened. Where the system tells no
// owner of a link (Windows), no link is followed (symbolic_link).
file_handle _lopen(const char* path, int mode);

// Whether standard input (0), output (1) or error (2) is the file that the
// last _lopen refused as one of the tool's streams: what the run has to
// say is then not written there, which would change the image.
bool image_is_stream(int stream);

// Creates a new file and opens it for writing. A regular file of that name
// that may be written is removed first, never written through; any other
// thing in the way is refused and left as it is: a read-only file
// (read_only_file), a symbolic link (symbolic_link), a directory, a device,
// a pipe or a socket (not_regular_file).
// With attribute 1 the file is an output: it is its owner's alone while it
// is written, and gets the read-only mark only once it is complete (see
// _lclose), so that a file whose writing was cut short stays writable and
// the next run replaces it. While another run writes a file under the
// same name, the call waits for that run to finish with it, for a few
// seconds at most (file_in_use after that), and then looks again. A file that is one of
// the tool's standard streams is refused (standard_output_file, ...).
// A file system that has no modes or no locks of its own is written all
// the same, without them; should anything else fail once the file is
// created, the file is removed again.
// path must stay valid until commit_outputs, or until the handle is
// removed.
file_handle _lcreat(const char* path, int attribute);

// Opens for reading the read-only regular file under that name, the thing
// _lcreat refused as read_only_file, without following a link or waiting
// for a pipe, and only if the file it opens is the one it looked at. When
// another run is still writing a file under the name, it waits as _lcreat
// does. Fails with the refusal _lcreat would give for anything else found
// there, and with name_taken for a regular file that may still be written.
file_handle open_kept(const char* path);

// Fills as much of the request as the file holds: fewer bytes only at its end.
unsigned int _lread(file_handle file, void* data, unsigned int count);

// Writes the whole block or fails; there is no partial success.
unsigned int _lwrite(file_handle file, const char* data, unsigned int count);

// 0 on success, bad_handle on failure; the handle may not be used again
// either way. For an output, the data reaches the disk before the
// read-only mark, so that after a power cut an output is either complete
// or still writable; where the system can, both are left to
// commit_outputs, the output staying open and locked until its mark is on
// the disk. A close that marks fails with name_taken if the name no longer
// leads to the output's file. After any failure the output is still known
// to remove_output, but for mark_not_kept: that file is complete and
// closed, and stays.
file_handle _lclose(file_handle file);

// Ends an output whose writing or close failed: its file is removed, but
// only while its name still leads to it, and never marked. Takes a handle
// from _lcreat(path, 1) that is open, or that _lclose failed to close.
// False, with last_error() saying why, when the file could not be removed.
bool remove_output(file_handle file);

// Ends the handle from open_kept of a file that the run counts as written,
// one that holds its slice: commit_outputs has it reach the disk as it
// does the run's own outputs, for it may be the output of a run that died,
// or still works, before its mark was synced. False, with last_error()
// saying why, when that had to be done at once and failed. path names the
// file in what is told, and must stay valid until commit_outputs.
bool keep_output(file_handle kept, const char* path);

// What commit_outputs tells of each output it could not commit: the name,
// why, and the output's handle, still known to remove_output, when the
// file is not the output it should be (its data or mark failed, or its
// name leads elsewhere); bad_handle when the file is complete and stays,
// closed (mark_not_kept, or a failed sync of its mark), and for the folder,
// named ".".
using commit_failure = void (*)(const char* path, file_handle output, error_code error);

// Once the outputs are written: has each output's data, then its mark,
// reach the disk, then the folder's record of the outputs, so that after a
// power cut a run that succeeded has left all of them, complete and
// marked; the files keep_output was given are synced too. Every failure
// is told to `failed`, and the others go on; the folder is synced after a
// failed file too. True when nothing failed.
bool commit_outputs(commit_failure failed);

error_code last_error();
const char* error_text(error_code code);
// The words for the tool's own codes, the same on every system (from
// error_words.cpp); nullptr for any other code, read_only_file among them.
const char* own_error_text(error_code code);

// Why the file that the last _lcreat of that name created, and failed to
// make an output of, could not be removed again; 0 when none was left.
error_code left_behind(const char* path);

// A regular file itself, not a link to one, that the last _lcreat of that
// name neither created nor removed: what stands there is as it was.
bool kept_as_it_was(const char* path);

}  // namespace platform

#endif
