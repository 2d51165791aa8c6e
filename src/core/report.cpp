#include "core/report.h"

#include <cstdio>

#include "platform/platform.h"

// The line is made whole first and written once, so that a line written
// beside it by another process cannot come between its parts. Where
// standard error itself fails there is nobody left to tell.
void report_failure(const char* file_name, const char* reason, const char* note)
{
    char line[2048];
    const int length = note != nullptr
        ? std::snprintf(line, sizeof line, "split_image: %s: %s, %s\n", file_name, reason, note)
        : std::snprintf(line, sizeof line, "split_image: %s: %s\n", file_name, reason);
    if (length < 0)
        return;
    // A reason too long for the line still ends it.
    if (static_cast<std::size_t>(length) >= sizeof line)
        line[sizeof line - 2] = '\n';
    platform::write_error_line(line);
}
