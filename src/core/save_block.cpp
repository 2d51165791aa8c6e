// The writer: each slice to its output, a read-only file already there
// compared with the slice, and every output that fails ended and told.
#include "core/save_block.h"

#include <cstring>

#include "platform/platform.h"
#include "core/report.h"
#include "core/slice_table.h"

namespace {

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
    report_failure(file_name, platform::error_text(why).text, untouched ? words::file_kept_unchanged : nullptr);
}

enum class comparison { same, different, unread };

// Whether the file holds exactly the slice: the same length, every byte
// the same. Read a piece at a time, so no copy of the file is kept. When a
// read fails, `read_error` says why.
comparison holds_slice(platform::run& run, platform::file_handle file, const unsigned char* data,
                       std::uint32_t length, platform::failure& read_error)
{
    unsigned char piece[8192];
    std::uint32_t compared = 0;
    for (;;) {
        const platform::count_result read = run._lread(file, piece, sizeof piece);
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
bool kept_file_holds_slice(platform::run& run, const char* file_name, const unsigned char* data,
                           std::uint32_t length, const platform::output_result* refused)
{
    const bool taken_while_written = refused == nullptr;
    const platform::handle_result kept
        = run.open_kept(file_name, taken_while_written ? platform::seen_file{} : refused->read_only);
    if (kept.handle == platform::bad_handle) {
        // Whoever took the name, what is told is why its file was not
        // looked at.
        if (taken_while_written)
            report_failure(file_name, platform::error_text(kept.why).text);
        else
            report_refusal(file_name, kept.why, refused->name_touched);
        return false;
    }
    platform::failure read_error;
    const comparison found = holds_slice(run, kept.handle, data, length, read_error);
    if (found == comparison::same) {
        // Counted as written, so it must be on the disk as this run's own.
        const platform::failure not_kept = run.keep_output(kept.handle, file_name);
        if (!not_kept)
            return true;
        report_failure(file_name, platform::error_text(not_kept).text);
        return false;
    }
    (void)run._lclose(kept.handle);
    // A file that could not be read is not known to differ.
    if (found == comparison::unread)
        report_failure(file_name, platform::error_text(read_error).text,
                       taken_while_written ? nullptr : words::file_kept_unchanged);
    else if (taken_while_written)
        report_failure(file_name, platform::error_text(platform::own_failure(platform::reason::name_taken)).text);
    else
        report_failure(file_name, words::other_contents, words::kept_unchanged);
    return false;
}

// Ends an output that was created but not completed: its write, its close
// or its commit failed. True when the name holds the slice all the same.
bool end_failed_output(platform::run& run, const char* file_name, const unsigned char* data,
                       std::uint32_t length, platform::file_handle file,
                       const platform::failure& why)
{
    // The slice is there, complete, only not protected from being written.
    if (why == platform::reason::mark_dropped) {
        report_failure(file_name, platform::error_text(why).text);
        return false;
    }

    // Whatever was written is not the slice; a later run must not find it.
    if (const platform::failure not_removed = run.remove_output(file)) {
        report_failure(file_name, platform::error_text(why).text);
        report_failure(file_name, platform::error_text(not_removed).text, words::incomplete_file_not_removed);
        return false;
    }
    // Another run on the same image may have put the very same file there.
    if (why == platform::reason::name_taken)
        return kept_file_holds_slice(run, file_name, data, length, nullptr);
    report_failure(file_name, platform::error_text(why).text);
    return false;
}

// Linux holds every output until the commit, and a run beside another
// waits out a slow data sync of each of that one's outputs.
static_assert(slice_count <= platform::most_outputs);
static_assert(slice_count < platform::other_run_seconds);

// Told by the commit of each output it could not commit, with the
// writer's saved_outputs.
void output_not_committed(void* context, const char* file_name, platform::file_handle file,
                          const platform::failure& why)
{
    saved_outputs& saved = *static_cast<saved_outputs*>(context);
    if (file == platform::bad_handle) {
        saved.all_committed = false;
        report_failure(file_name, platform::error_text(why).text);
        return;
    }
    closed_output found;
    for (const closed_output& output : saved.closed) {
        if (output.file_name == file_name)
            found = output;
    }
    if (!end_failed_output(saved.run, file_name, found.data, found.length, file, why))
        saved.all_committed = false;
}

}  // namespace

bool save_block(saved_outputs& saved, const char* file_name, const unsigned char* data,
                std::uint32_t length)
{
    platform::run& run = saved.run;
    const platform::output_result created = run._lcreat(file_name, 1);
    if (created.handle == platform::bad_handle) {
        // A read-only file is most likely this output from an earlier run;
        // if it is, there is nothing to do.
        if (created.why == platform::reason::read_only_file)
            return kept_file_holds_slice(run, file_name, data, length, &created);
        report_refusal(file_name, created.why, created.name_touched);
        if (created.left_behind)
            report_failure(file_name, platform::error_text(created.left_behind).text,
                           words::incomplete_file_not_removed);
        return false;
    }

    const platform::count_result written
        = run._lwrite(created.handle, reinterpret_cast<const char*>(data), length);
    if (written.count != length)
        return end_failed_output(run, file_name, data, length, created.handle, written.why);
    const platform::handle_result closed = run._lclose(created.handle);
    if (closed.handle == platform::bad_handle)
        return end_failed_output(run, file_name, data, length, created.handle, closed.why);
    saved.closed[saved.closed_count++] = {file_name, data, length};
    return true;
}

bool commit_saved_outputs(saved_outputs& saved)
{
    saved.all_committed = true;
    // What output_not_committed made of each failure: a name taken may
    // hold the very slice.
    (void)saved.run.commit_outputs({output_not_committed, &saved});
    for (closed_output& output : saved.closed)
        output = closed_output{};
    saved.closed_count = 0;
    return saved.all_committed;
}
