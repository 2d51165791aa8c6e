#ifndef SPLIT_IMAGE_REPORT_H
#define SPLIT_IMAGE_REPORT_H

// One line on standard error: "split_image: FILE: REASON", and ", NOTE"
// after it when a note is given.
void report_failure(const char* file_name, const char* reason,
                    const char* note = nullptr);

// What the writer tells beside a reason, and the one reason of its own
// that no call fails with; worded in error_words.cpp with the others.
namespace words {
extern const char file_kept_unchanged[];
extern const char kept_unchanged[];
extern const char incomplete_file_not_removed[];
extern const char other_contents[];
}  // namespace words

#endif
