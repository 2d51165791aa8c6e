#include "report.h"

#include <cstdio>

void report_failure(const char* file_name, const char* reason, const char* note)
{
    if (note)
        std::fprintf(stderr, "split_image: %s: %s, %s\n", file_name, reason, note);
    else
        std::fprintf(stderr, "split_image: %s: %s\n", file_name, reason);
}
