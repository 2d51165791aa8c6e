// The lines the cases expect, in each system's wording: the Linux build's,
// or a Windows build's under Wine.

#include "harness/harness.h"
#include "harness/internal.h"

#include <cstdlib>

namespace harness {

namespace {

std::string newline()
{
    return windows_build() ? "\r\n" : "\n";
}

}  // namespace

bool windows_build()
{
    const char* platform = std::getenv("SPLIT_IMAGE_PLATFORM");
    return platform && std::string(platform) == "windows";
}

std::string lines(std::initializer_list<std::string> texts)
{
    std::string all;
    for (const std::string& text : texts)
        all += text + newline();
    return all;
}

std::string error_lines(const std::vector<std::string>& texts)
{
    std::string all;
    for (const std::string& text : texts)
        all += "split_image: " + text + newline();
    return all;
}

std::vector<std::string> failures(const std::vector<std::string>& names,
                                  const std::string& reason)
{
    std::vector<std::string> texts;
    for (const std::string& name : names)
        texts.push_back(name + ": " + reason);
    return texts;
}

std::string len_line(long long length)
{
    return "len = " + std::to_string(length) + " ";
}

const reason_texts& reasons()
{
    static const reason_texts posix = {
        "No such file or directory", "Permission denied", "Is a directory",
        "Is a directory", "Input/output error", "File too large",
        "No space left on device"};
    // Wine's wording of the system messages; Windows words some of them
    // differently. Wine reports the host's EIO as a device that is not
    // ready, and a file-size limit as a full disk.
    static const reason_texts windows = {
        "File not found", "Access denied", "Access denied",
        "Access denied", "Not ready", "Disk full", "Disk full"};
    return windows_build() ? windows : posix;
}

std::string kept_unchanged()
{
    return "Read-only file with other contents, kept unchanged";
}

std::string unreadable_kept()
{
    return reasons().permission_denied + ", file kept unchanged";
}

}  // namespace harness
