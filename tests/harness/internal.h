// What the harness's own files share and no case uses.
#ifndef SPLIT_IMAGE_TESTS_HARNESS_INTERNAL_H
#define SPLIT_IMAGE_TESTS_HARNESS_INTERNAL_H

#include <string>
#include <vector>

#include <pwd.h>

namespace harness {

// Ends the case with a throw: what failed, in errno's words.
[[noreturn]] void fail(const std::string& what);
// A mkdtemp pattern for a folder named so, under TMPDIR or /tmp.
std::string temporary_pattern(const char* name);
// The user 'nobody', or none.
const passwd* unprivileged_user();
// The words that start the tool: SPLIT_IMAGE's, or the tool built here.
std::vector<std::string> tool_command();

}  // namespace harness

#endif
