// split_image: cuts "player_new.bin" in the current directory into the
// raw files of the slice table.
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "core/report.h"
#include "core/save_block.h"
#include "core/slice_table.h"

namespace {

using image_buffer = unsigned char[500000];

// The run's line on standard output. A terminal shows it as soon as it is
// known; a file or a pipe gets it once the slices are written, after the
// failures told on standard error. A buffered stream would do that on its
// own, but some runtimes write each line as it is printed.
enum class output_line { none, bad_file, length };

// What the run has for standard output, and how standard output fared: it
// is looked at after each print, while the system still knows why it
// failed, and its failure told at the end, once the slices are written.
struct standard_output {
    bool line_at_once = true;
    output_line line_due = output_line::none;
    int length_due = 0;
    bool failed = false;
    platform::failure error;
};

void look_at_standard_output(standard_output& out)
{
    if (!out.failed && std::ferror(stdout) != 0) {
        out.failed = true;
        out.error = platform::last_error();
    }
}

void print_line_due(standard_output& out)
{
    if (out.line_due == output_line::bad_file)
        std::printf("bad file \n");
    else if (out.line_due == output_line::length)
        std::printf("len = %d \n", out.length_due);
    out.line_due = output_line::none;
    look_at_standard_output(out);
}

void print_line(standard_output& out, output_line line, int length = 0)
{
    out.line_due = line;
    out.length_due = length;
    if (out.line_at_once)
        print_line_due(out);
}

// True when the image was read and every slice written.
bool split_image(platform::run& run, standard_output& out, image_buffer& buffer)
{
    // Slices that reach past a short image are padded with the filler.
    std::memset(buffer, 0xCC, sizeof buffer);

    const char* const image_name = "player_new.bin";
    const platform::image_result image = run._lopen(image_name, 0);
    if (image.handle == platform::bad_handle) {
        // An image that is one of the tool's streams is left as the shell
        // left it.
        if (!image.is_stream(1))
            print_line(out, output_line::bad_file);
        if (!image.is_stream(2))
            report_failure(image_name, platform::error_text(image.why).text);
        return false;
    }

    const platform::count_result read = run._lread(image.handle, buffer, sizeof buffer);
    print_line(out, output_line::length, static_cast<int>(read.count));
    if (read.count == platform::bad_count) {
        report_failure(image_name, platform::error_text(read.why).text);
        (void)run._lclose(image.handle);
        // Slices of filler would be read-only garbage that a good run could
        // not replace, so nothing is written.
        return false;
    }
    bool all_written = true;
    const platform::handle_result closed = run._lclose(image.handle);
    if (closed.handle == platform::bad_handle) {
        report_failure(image_name, platform::error_text(closed.why).text);
        all_written = false;
    }

    saved_outputs saved(run);
    for (const slice_entry& slice : slice_table) {
        if (!save_block(saved, slice.file_name, buffer + slice.offset, slice.length))
            all_written = false;
    }
    // A success must hold after a power cut too.
    if (!commit_saved_outputs(saved))
        all_written = false;
    return all_written;
}

}  // namespace

int main()
{
    platform::run run;
    const platform::start_result& started = run.started();
    if (!started.ready) {
        report_failure(started.what, platform::error_text(started.why).text, started.note);
        platform::end_run(false);
        return 1;
    }
    standard_output out;
    out.line_at_once = platform::output_is_terminal();
    // Static, so that a small stack limit cannot kill the tool.
    static image_buffer buffer;
    bool succeeded = split_image(run, out, buffer);
    print_line_due(out);
    // A failed flush sets the stream's error, which is what is looked at.
    (void)std::fflush(stdout);
    look_at_standard_output(out);
    if (out.failed) {
        report_failure("standard output", platform::error_text(out.error).text);
        succeeded = false;
    }
    platform::end_run(succeeded);
    return succeeded ? 0 : 1;
}
