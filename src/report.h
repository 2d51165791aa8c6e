#ifndef SPLIT_IMAGE_REPORT_H
#define SPLIT_IMAGE_REPORT_H

// One line on standard error: "split_image: FILE: REASON", and ", NOTE"
// after it when a note is given.
void report_failure(const char* file_name, const char* reason,
                    const char* note = nullptr);

#endif
