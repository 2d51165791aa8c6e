#include "report.h"

#include <cstdio>

// Where standard error itself fails there is nobody left to tell.
void report_failure(const char* file_name, const char* reason, const char* note)
{
    if (note != nullptr)
        (void)std::fprintf(stderr, "split_image: %s: %s, %s\n", file_name, reason, note);
    else
        (void)std::fprintf(stderr, "split_image: %s: %s\n", file_name, reason);
}
