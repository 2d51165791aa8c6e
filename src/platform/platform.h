// The seam between the tool and the operating system: the five handle-based
// file calls, and the few more the tool needs to start, to report and to
// clean up after them. Each call returns all its caller needs to know of
// what it did; nothing is asked of the system afterwards. The calls that
// need what a run has made so far are those of a platform::run, which
// holds it: nothing of a run is left in a static but scratch space.
// Linux gets these from the files of platform/linux/, Windows from those
// of platform/windows/, and both from platform/common_read.cpp and
// core/error_words.cpp (with what the two layers share in common.h);
// nothing else in the tool knows which system it runs on. Where the two
// systems do a call differently, its comment says how.
#ifndef SPLIT_IMAGE_PLATFORM_H
#define SPLIT_IMAGE_PLATFORM_H

#include <cstdint>

#include "platform/failure.h"

namespace platform {

using file_handle = int;
constexpr file_handle bad_handle = -1;
// The count that _lread and _lwrite give for a failure.
constexpr unsigned int bad_count = static_cast<unsigned int>(-1);
// The outputs Linux holds for commit_outputs, and its wait for another
// run: a place and a second for each slice, and more (save_block asserts).
constexpr int most_outputs = 16;
constexpr int other_run_seconds = 10;

// What the run's start tells: whether the run may go on, and if not, why, with
// `what` naming the file or call it was about and `note` what it was
// needed for.
struct start_result {
    bool ready = false;
    const char* what = nullptr;
    const char* note = nullptr;
    failure why;
};

// Writes a line the tool tells on standard error, "\n" at its end, in
// one write. The system's words in it are UTF-8 (system_error_text);
// Linux writes the line as it is, and so does Windows to a file or a
// pipe, while a console is given its characters, which it shows in any
// code page.
void write_error_line(const char* line);

// Whether standard output is a terminal or console, which shows a line
// as soon as it is written.
bool output_is_terminal();

// Called last, with whether the run succeeded. A console window that the
// system opened for this run alone closes as the run ends, before anyone
// could read why it failed (a double-click on Windows); there a failed run
// asks for Enter first. On Linux a terminal outlives the run: nothing.
void end_run(bool succeeded);

// Why the C runtime's last call failed: standard output's prints, which
// go through the runtime and tell no reason of their own.
failure last_error();

// What _lopen tells: the handle, or bad_handle and why; and which of the
// tool's standard streams the file it refused is, one bit each (0 input,
// 1 output, 2 error): what the run has to say is then not written there,
// which would change the image.
struct image_result {
    file_handle handle = bad_handle;
    failure why;
    unsigned streams = 0;

    bool is_stream(int stream) const
    {
        return stream >= 0 && stream <= 2 && (streams & (1U << stream)) != 0;
    }
};

// What _lread and _lwrite tell: the count, or bad_count and why.
struct count_result {
    unsigned int count = bad_count;
    failure why;
};

// Which file a look found, where the system tells that cheaply of the
// handle it looked through (Windows): _lcreat's read-only file, so that
// open_kept reads that very file without another look. Linux looks again
// and leaves it unknown.
struct seen_file {
    bool known = false;
    std::uint64_t volume = 0;
    unsigned char index[16] = {};
};

// What _lcreat tells: the handle, or bad_handle and why; and, on a
// failure, why the file this call created could not be removed again
// (none when no file was left), whether the call created or removed a
// file under the name (what stands there is then not as it was), and the
// read-only file it refused (read_only_file), for open_kept.
struct output_result {
    file_handle handle = bad_handle;
    failure why;
    failure left_behind;
    bool name_touched = false;
    seen_file read_only;
};

// What open_kept and _lclose tell: the handle (0 for a close done), or
// bad_handle and why.
struct handle_result {
    file_handle handle = bad_handle;
    failure why;
};

// What commit_outputs tells of each output it could not commit: the name,
// why, and the output's handle, still known to remove_output, when the
// file is not the output it should be (its data or mark failed, or its
// name leads elsewhere); bad_handle when the file is complete and stays,
// closed (mark_dropped, or a failed sync of its mark), and for the folder,
// named ".".
class commit_failure {
public:
    using call = void (*)(void* context, const char* path, file_handle output, const failure& why);
    commit_failure(call told, void* context) : told_(told), context_(context) {}
    void operator()(const char* path, file_handle output, const failure& why) const
    {
        told_(context_, path, output, why);
    }

private:
    call told_;
    void* context_;
};

// Whether a regular file itself, not a link to one, stands under the name
// (on Windows, on a disk and under its own name).
bool regular_file_stands(const char* path);

}  // namespace platform

// What each layer holds for a run: platform::layer_run.
#ifdef _WIN32
#include "platform/run_state/windows.h"
#else
#include "platform/run_state/linux.h"
#endif

namespace platform {

// One run of the tool, from its start to its end: what the layer holds
// meanwhile is the run's, and the calls go through it.
class run {
public:
    // Readies the process before anything else runs: standard streams that
    // were closed at start are opened on the null device (/dev/null, NUL), so
    // that no file of the tool's can take their place, the files the streams
    // are are noted, so that none is ever taken for an output, and signals
    // that would kill the tool in the middle of a write are turned into errors
    // of that write (Linux; Windows has none). The tool must not go on when
    // it is not ready.
    run();
    run(const run&) = delete;
    run& operator=(const run&) = delete;
    run(run&&) = delete;
    run& operator=(run&&) = delete;

    // What the start told.
    const start_result& started() const { return started_; }

    // Opens an existing file for reading: mode 0, the only mode the tool has;
    // any other is refused. Never creates.
    // The name is fixed and read wherever the tool is started, so another user
    // who may write the folder must not choose what it opens: a symbolic link
    // is followed only when it belongs to the user running the tool or to root
    // (link_of_another_user), and what the name leads to is opened, if it is
    // no regular file, only when it belongs to one of them too
    // (non_file_of_another_user); a FIFO refused is never waited on or read.
    // That holds for every link on the way, in a folder part as at the end.
    // A regular file of any owner opens, but not one that is one of the tool's
    // standard streams (standard_output_file, ...). Outputs created afterwards
    // are no more readable than the file opened.
    // Linux walks the name a link at a time as the system does; Windows
    // follows no link at all (symbolic_link), since it tells no owner of one:
    // it looks at the name in its folder's listing before anything is opened,
    // then opens the name as it is; a pipe or device is read there as it is.
    image_result _lopen(const char* path, int mode);

    // Fills as much of the request as the file holds: fewer bytes only at its
    // end, which for a pipe is when its writer has gone (Windows tells that as
    // a broken pipe). Linux has a read that finds a mandatory lock wait for it.
    count_result _lread(file_handle file, void* data, unsigned int count);

    // Writes the whole request or fails; there is no partial success. A write
    // that takes nothing fails as a full disk.
    count_result _lwrite(file_handle file, const char* data, unsigned int count);

    // Creates a new output and opens it for writing: attribute 1, the read-only
    // mark once complete, the only attribute the tool has; any other is
    // refused. A regular file of that name that may be written is removed
    // first, never written through; any other thing in the way is refused and
    // left as it is: a read-only file (read_only_file), a symbolic link
    // (symbolic_link), a directory, a device, a pipe or a socket
    // (not_regular_file), a file that is one of the tool's standard streams
    // (standard_output_file, ...).
    // The output is its owner's alone while it is written, and gets the
    // read-only mark only once it is complete (see _lclose), so that a file
    // whose writing was cut short stays writable and the next run replaces it.
    // While another run writes a file under the same name, the call waits for
    // that run to finish with it (file_in_use after that), and then looks
    // again: Linux tells that run by its flock and waits up to 10 seconds, as
    // long as another's whole commit may hold an output; Windows tells it by
    // the share mode, no sharing at all, and waits 3 seconds, as long as
    // another's output is open there, and as long for a writable file that
    // another program holds (mapped, or its delete pending), which answers
    // with an access denied. Windows creates the name itself, never through
    // a link, and tells a create that its folder protection blocked
    // (create_blocked).
    // A file system that has no modes or no locks of its own is written all
    // the same, without them; should anything else fail once the file is
    // created, the file is removed again.
    // path must stay valid until commit_outputs, or until the handle is
    // removed.
    output_result _lcreat(const char* path, int attribute);

    // Opens for reading the read-only regular file under that name, the thing
    // _lcreat refused as read_only_file, without following a link or waiting
    // for a pipe, and only if the file it opens is the one it looked at
    // (`seen`, where _lcreat's look told which). When another run is still
    // writing a file under the name, it waits as _lcreat does. Fails with the
    // refusal _lcreat would give for anything else found there, and with
    // name_taken for a regular file that may still be written.
    handle_result open_kept(const char* path, const seen_file& seen) const;

    // 0 on success, bad_handle on failure; the handle may not be used again
    // either way. For an output, the data reaches the disk before the
    // read-only mark, so that after a power cut an output is either complete
    // or still writable. Linux leaves both to commit_outputs: the output stays
    // open and locked until its mark is on the disk, and this only counts it
    // as written. Windows flushes the data, sets the mark and closes the
    // output here, failing with name_taken if the name no longer leads to the
    // output's file and with mark_dropped if the mark did not hold. After any
    // failure the output is still known to remove_output, but for
    // mark_dropped: that file is complete and closed, and stays.
    handle_result _lclose(file_handle file);

    // Ends an output whose writing or close failed: its file is removed, but
    // only while its name still leads to it, and never marked. Takes a handle
    // from _lcreat that is open, or that _lclose failed to close. Tells why
    // the file could not be removed; none when it was. Linux unlinks the name
    // once it is seen to lead to the output's file; Windows deletes the file
    // through the output's own handle, or one opened again with no sharing;
    // where the system's delete cannot free the name at once, the file first
    // moves aside under a name of its own in the same folder.
    failure remove_output(file_handle file);

    // Ends the handle from open_kept of a file that the run counts as written,
    // one that holds its slice. Linux has commit_outputs sync it as it does the
    // run's own outputs, for it may be the output of a run that died, or still
    // works, before its mark was synced; path names the file in what is told,
    // and must stay valid until commit_outputs. Windows closes it: a file is
    // flushed only through a handle that may write it. Tells why it failed.
    failure keep_output(file_handle kept, const char* path);

    // Once the outputs are written. Linux has each output's data, then its
    // mark, reach the disk, then the folder's record of the outputs, so that
    // after a power cut a run that succeeded has left all of them, complete
    // and marked; the files keep_output was given are synced too. Where the
    // kernel has a ring, the data syncs go together, then the rest. Every
    // failure is told to `failed`, and the others go on; the folder is synced
    // after a failed file too. Windows did all of it at each _lclose: nothing.
    // True when nothing failed.
    bool commit_outputs(commit_failure failed);

private:
    start_result started_;
    layer_run layer_;
};

}  // namespace platform

#endif
