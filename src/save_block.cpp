#include "save_block.h"

#include <cstring>

#include "platform.h"
#include "report.h"

namespace {

const char* const kept_note = "file kept unchanged";

// A thing refused for what it is was no file to keep: a link, a special
// file, or one of the tool's own streams.
bool refused_for_what_it_is(platform::error_code error)
{
    return error == platform::symbolic_link || error == platform::not_regular_file
        || error == platform::standard_input_file || error == platform::standard_output_file
        || error == platform::standard_error_file;
}

// Says why the name is refused, and that what stands there is kept, where
// it is a file this run has not touched.
void report_refusal(const char* file_name, platform::error_code error)
{
    const bool kept = !refused_for_what_it_is(error) && platform::kept_as_it_was(file_name);
    report_failure(file_name, platform::error_text(error), kept ? kept_note : nullptr);
}

enum class comparison { same, different, unread };

// Whether the file holds exactly the block: the same length, every byte
// the same. Read a piece at a time, so no copy of the file is kept. When a
// read fails, `read_error` says why.
comparison holds_block(platform::file_handle file, const unsigned char* data,
                       std::uint32_t length, platform::error_code& read_error)
{
    unsigned char piece[8192];
    std::uint32_t compared = 0;
    for (;;) {
        const unsigned int got = platform::_lread(file, piece, sizeof piece);
        if (got == platform::bad_count) {
            read_error = platform::last_error();
            return comparison::unread;
        }
        if (got > length - compared || std::memcmp(piece, data + compared, got) != 0)
            return comparison::different;
        compared += got;
        if (got < sizeof piece)
            return compared == length ? comparison::same : comparison::different;
    }
}

// What stands under the name is not this run's file. It counts as written
// when it is a read-only file that holds exactly the block: an earlier
// run's, or that of a run beside this one, on the same image.
bool kept_file_holds_block(const char* file_name, const unsigned char* data,
                           std::uint32_t length, bool taken_while_written)
{
    const platform::file_handle kept = platform::open_kept(file_name);
    if (kept == platform::bad_handle) {
        const platform::error_code error = platform::last_error();
        // Whoever took the name, what is told is why its file was not
        // looked at.
        if (taken_while_written)
            report_failure(file_name, platform::error_text(error));
        else
            report_refusal(file_name, error);
        return false;
    }
    platform::error_code read_error = 0;
    const comparison found = holds_block(kept, data, length, read_error);
    if (found == comparison::same) {
        // Counted as written, so it must be on the disk as this run's own.
        if (platform::keep_output(kept, file_name))
            return true;
        report_failure(file_name, platform::error_text(platform::last_error()));
        return false;
    }
    platform::_lclose(kept);
    // A file that could not be read is not known to differ.
    if (found == comparison::unread)
        report_failure(file_name, platform::error_text(read_error),
                       taken_while_written ? nullptr : kept_note);
    else if (taken_while_written)
        report_failure(file_name, platform::error_text(platform::name_taken));
    else
        report_failure(file_name, "Read-only file with other contents", "kept unchanged");
    return false;
}

// Ends an output that was created but not completed: its write, its close
// or its commit failed. True when the name holds the block all the same;
// without the block (nullptr), that is not looked at.
bool output_failed(const char* file_name, const unsigned char* data, std::uint32_t length,
                   platform::file_handle file, platform::error_code error)
{
    // The slice is there, complete, only not protected from being written.
    if (error == platform::mark_not_kept) {
        report_failure(file_name, platform::error_text(error));
        return false;
    }

    // Whatever was written is not the slice; a later run must not find it.
    if (!platform::remove_output(file)) {
        report_failure(file_name, platform::error_text(error));
        report_failure(file_name, platform::error_text(platform::last_error()),
                       "incomplete file not removed");
        return false;
    }
    // Another run on the same image may have put the very same file there.
    if (error == platform::name_taken && data != nullptr)
        return kept_file_holds_block(file_name, data, length, true);
    report_failure(file_name, platform::error_text(error));
    return false;
}

// The blocks whose outputs were closed, so that one whose commit fails can
// be ended like one whose close failed.
struct closed_block {
    const char* file_name = nullptr;
    const unsigned char* data = nullptr;
    std::uint32_t length = 0;
};
closed_block closed_blocks[16];
bool all_committed = true;

void block_not_committed(const char* file_name, platform::file_handle file,
                         platform::error_code error)
{
    if (file == platform::bad_handle) {
        all_committed = false;
        report_failure(file_name, platform::error_text(error));
        return;
    }
    // A block beyond the table's room is ended without it.
    closed_block found;
    for (const closed_block& block : closed_blocks) {
        if (block.file_name == file_name)
            found = block;
    }
    if (!output_failed(file_name, found.data, found.length, file, error))
        all_committed = false;
}

}  // namespace

bool save_block(const char* file_name, const unsigned char* data,
                std::uint32_t length)
{
    const platform::file_handle file = platform::_lcreat(file_name, 1);
    if (file == platform::bad_handle) {
        const platform::error_code error = platform::last_error();
        // A read-only file is most likely this output from an earlier run;
        // if it is, there is nothing to do.
        if (error == platform::read_only_file)
            return kept_file_holds_block(file_name, data, length, false);
        report_refusal(file_name, error);
        if (const platform::error_code left = platform::left_behind(file_name))
            report_failure(file_name, platform::error_text(left), "incomplete file not removed");
        return false;
    }

    if (platform::_lwrite(file, reinterpret_cast<const char*>(data), length) == length
        && platform::_lclose(file) != platform::bad_handle) {
        for (closed_block& block : closed_blocks) {
            if (block.file_name == nullptr) {
                block = {file_name, data, length};
                break;
            }
        }
        return true;
    }
    return output_failed(file_name, data, length, file, platform::last_error());
}

bool commit_blocks()
{
    all_committed = true;
    // What counts is what block_not_committed made of each failure: a name
    // taken may hold the very block.
    (void)platform::commit_outputs(block_not_committed);
    for (closed_block& block : closed_blocks)
        block = closed_block{};
    return all_committed;
}
