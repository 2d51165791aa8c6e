// The writer: each slice to its output, a read-only file already there
// compared with the slice, and every output that fails ended and told.
#include "save_block.h"

#include <cstring>

#include "platform.h"
#include "report.h"
#include "slice_table.h"

namespace {

const char* const untouched_note = "file kept unchanged";

// A thing refused for what it is was no file to leave as it was: a link,
// a special file, or one of the tool's own streams.
bool refused_for_what_it_is(const platform::failure& why)
{
    return why == platform::reason::symbolic_link || why == platform::reason::not_regular_file
        || why == platform::reason::standard_input_file
        || why == platform::reason::standard_output_file
        || why == platform::reason::standard_error_file;
}

// Says why the name is refused, and that what stands there is left as it
// was, where it is a file this run has not touched.
void report_refusal(const char* file_name, const platform::failure& why, bool name_touched)
{
    const bool untouched = !refused_for_what_it_is(why)
                        && platform::regular_file_stands(file_name) && !name_touched;
    report_failure(file_name, platform::error_text(why), untouched ? untouched_note : nullptr);
}

enum class comparison { same, different, unread };

// Whether the file holds exactly the slice: the same length, every byte
// the same. Read a piece at a time, so no copy of the file is kept. When a
// read fails, `read_error` says why.
comparison holds_slice(platform::file_handle file, const unsigned char* data,
                       std::uint32_t length, platform::failure& read_error)
{
    unsigned char piece[8192];
    std::uint32_t compared = 0;
    for (;;) {
        const platform::count_result read = platform::_lread(file, piece, sizeof piece);
        const unsigned int got = read.count;
        if (got == platform::bad_count) {
            read_error = read.why;
            return comparison::unread;
        }
        if (got > length - compared || std::memcmp(piece, data + compared, got) != 0)
            return comparison::different;
        compared += got;
        if (got < sizeof piece)
            return compared == length ? comparison::same : comparison::different;
    }
}

// What stands under the name is not this run's output. It counts as written
// when it is a read-only file that holds exactly the slice: an earlier
// run's, or that of a run beside this one, on the same image. `refused` is
// the create that found it read-only; nullptr when the name was taken while
// this run's output was written.
bool kept_file_holds_slice(const char* file_name, const unsigned char* data,
                           std::uint32_t length, const platform::output_result* refused)
{
    const bool taken_while_written = refused == nullptr;
    const platform::handle_result kept
        = platform::open_kept(file_name, taken_while_written ? platform::seen_file{} : refused->read_only);
    if (kept.handle == platform::bad_handle) {
        // Whoever took the name, what is told is why its file was not
        // looked at.
        if (taken_while_written)
            report_failure(file_name, platform::error_text(kept.why));
        else
            report_refusal(file_name, kept.why, refused->name_touched);
        return false;
    }
    platform::failure read_error;
    const comparison found = holds_slice(kept.handle, data, length, read_error);
    if (found == comparison::same) {
        // Counted as written, so it must be on the disk as this run's own.
        const platform::failure not_kept = platform::keep_output(kept.handle, file_name);
        if (!not_kept)
            return true;
        report_failure(file_name, platform::error_text(not_kept));
        return false;
    }
    (void)platform::_lclose(kept.handle);
    // A file that could not be read is not known to differ.
    if (found == comparison::unread)
        report_failure(file_name, platform::error_text(read_error),
                       taken_while_written ? nullptr : untouched_note);
    else if (taken_while_written)
        report_failure(file_name, platform::error_text(platform::own_failure(platform::reason::name_taken)));
    else
        report_failure(file_name, "Read-only file with other contents", "kept unchanged");
    return false;
}

// Ends an output that was created but not completed: its write, its close
// or its commit failed. True when the name holds the slice all the same.
bool end_failed_output(const char* file_name, const unsigned char* data, std::uint32_t length,
                       platform::file_handle file, const platform::failure& why)
{
    // The slice is there, complete, only not protected from being written.
    if (why == platform::reason::mark_dropped) {
        report_failure(file_name, platform::error_text(why));
        return false;
    }

    // Whatever was written is not the slice; a later run must not find it.
    if (const platform::failure not_removed = platform::remove_output(file)) {
        report_failure(file_name, platform::error_text(why));
        report_failure(file_name, platform::error_text(not_removed), "incomplete file not removed");
        return false;
    }
    // Another run on the same image may have put the very same file there.
    if (why == platform::reason::name_taken)
        return kept_file_holds_slice(file_name, data, length, nullptr);
    report_failure(file_name, platform::error_text(why));
    return false;
}

// The outputs that were closed, with their slices, so that one whose
// commit fails can be ended like one whose close failed. save_block runs
// once for each row of the slice table, so each has its place.
struct closed_output {
    const char* file_name = nullptr;
    const unsigned char* data = nullptr;
    std::uint32_t length = 0;
};
closed_output closed_outputs[slice_count];
// Linux holds every output until the commit, and a run beside another
// waits out a slow data sync of each of that one's outputs.
static_assert(slice_count <= platform::most_outputs);
static_assert(slice_count < platform::other_run_seconds);
int closed_count = 0;
bool all_committed = true;

void output_not_committed(const char* file_name, platform::file_handle file,
                          const platform::failure& why)
{
    if (file == platform::bad_handle) {
        all_committed = false;
        report_failure(file_name, platform::error_text(why));
        return;
    }
    closed_output found;
    for (const closed_output& output : closed_outputs) {
        if (output.file_name == file_name)
            found = output;
    }
    if (!end_failed_output(file_name, found.data, found.length, file, why))
        all_committed = false;
}

}  // namespace

bool save_block(const char* file_name, const unsigned char* data,
                std::uint32_t length)
{
    const platform::output_result created = platform::_lcreat(file_name, 1);
    if (created.handle == platform::bad_handle) {
        // A read-only file is most likely this output from an earlier run;
        // if it is, there is nothing to do.
        if (created.why == platform::reason::read_only_file)
            return kept_file_holds_slice(file_name, data, length, &created);
        report_refusal(file_name, created.why, created.name_touched);
        if (created.left_behind)
            report_failure(file_name, platform::error_text(created.left_behind),
                           "incomplete file not removed");
        return false;
    }

    const platform::count_result written
        = platform::_lwrite(created.handle, reinterpret_cast<const char*>(data), length);
    if (written.count != length)
        return end_failed_output(file_name, data, length, created.handle, written.why);
    const platform::handle_result closed = platform::_lclose(created.handle);
    if (closed.handle == platform::bad_handle)
        return end_failed_output(file_name, data, length, created.handle, closed.why);
    closed_outputs[closed_count++] = {file_name, data, length};
    return true;
}

bool commit_saved_outputs()
{
    all_committed = true;
    // What output_not_committed made of each failure: a name taken may
    // hold the very slice.
    (void)platform::commit_outputs(output_not_committed);
    for (closed_output& output : closed_outputs)
        output = closed_output{};
    closed_count = 0;
    return all_committed;
}
