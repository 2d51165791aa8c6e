// strace's lines as the recorder reads them: a call, its arguments and
// its result.

#include "replay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace crash_explorer {

// Takes one line of strace's text apart in a single scan, with nothing kept between lines.
// parse_call steps over the process number with call_start, splits the arguments at the outermost
// commas and leaves each as strace wrote it, quotes included. decoded turns such a quoted argument
// into its bytes: it drops the first and last characters, and copies as it stands whatever is not
// in \x form.
bytes decoded(const std::string& quoted)
{
    bytes out;
    for (std::size_t i = 1; i + 1 < quoted.size();) {
        if (quoted.compare(i, 2, "\\x") == 0 && i + 4 <= quoted.size()) {
            out.push_back(static_cast<unsigned char>(std::stoi(quoted.substr(i + 2, 2), nullptr, 16)));
            i += 4;
        } else {
            out.push_back(static_cast<unsigned char>(quoted[i]));
            i += 1;
        }
    }
    return out;
}

// A line with no leading number starts at 0; "12  read(" starts at 4.
std::size_t call_start(const std::string& line)
{
    const std::size_t digits = line.find_first_not_of("0123456789");
    if (digits == std::string::npos || digits == 0 || line[digits] != ' ')
        return 0;
    return line.find_first_not_of(' ', digits);
}

// Arguments are added to those the call already holds, so each line needs a fresh traced_call.
bool parse_call(const std::string& line, traced_call& call)
{
    std::size_t at = call_start(line);
    const std::size_t open = line.find('(', at);
    if (open == std::string::npos || line.compare(at, 3, "+++") == 0)
        return false;
    call.name = line.substr(at, open - at);
    std::string argument;
    int depth = 0;
    bool quoted = false;
    std::size_t i = open + 1;
    for (; i < line.size(); ++i) {
        const char c = line[i];
        // Commas and brackets within a string are plain text. In \x form a string holds no quote
        // of its own, so the next one ends it.
        if (quoted) {
            argument += c;
            if (c == '"')
                quoted = false;
            continue;
        }
        if (c == '"')
            quoted = true;
        if ((c == '(' || c == '[' || c == '{'))
            depth += 1;
        if (c == ')' || c == ']' || c == '}') {
            if (depth == 0)
                break;
            depth -= 1;
        }
        if (c == ',' && depth == 0) {
            call.arguments.push_back(argument);
            argument.clear();
            if (i + 1 < line.size() && line[i + 1] == ' ')
                i += 1;
            continue;
        }
        argument += c;
    }
    if (!argument.empty())
        call.arguments.push_back(argument);
    // A line cut off before its closing bracket leaves i at the end, so no result is found and it
    // is refused.
    const std::size_t equals = line.find("= ", i);
    if (equals == std::string::npos)
        return false;
    const std::string result = line.substr(equals + 2);
    // A call strace answered in the kernel's place was never made.
    call.finished = result.compare(0, 1, "?") != 0 && result.find("(INJECTED)") == std::string::npos;
    // Base 0 reads both 3 and 0x7f10; parsing stops at the first other character, so "-1 ENOENT
    // (...)" gives -1.
    if (call.finished)
        call.result = std::strtoll(result.c_str(), nullptr, 0);
    return true;
}

}  // namespace crash_explorer
