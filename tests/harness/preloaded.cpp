// The failing calls' library as the tool's loader is given it.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "harness/harness.h"

namespace harness {

namespace {

// ld.so splits LD_PRELOAD at spaces and colons, and has no quoting, so a
// library in a checkout such as "~/my projects/split" can never be named
// there. A copy in a folder of its own under /tmp (not TMPDIR, which may
// hold either) can, and anyone may read it, as the unprivileged cases need.
class preload_copy {
public:
    preload_copy()
    {
        std::string pattern = "/tmp/split_image-preload.XXXXXX";
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
        dir_ = pattern;
        fs::permissions(dir_, fs::perms(0755));
        const fs::path library(FAILING_CALLS_LIBRARY);
        path_ = dir_ / library.filename();
        fs::copy_file(library, path_);
        fs::permissions(path_, fs::perms(0755));
    }
    ~preload_copy()
    {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    preload_copy(const preload_copy&) = delete;
    preload_copy& operator=(const preload_copy&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path dir_;
    fs::path path_;
};

}  // namespace

std::string failing_calls_preload()
{
    const std::string library = FAILING_CALLS_LIBRARY;
    if (library.find_first_of(" \t\n:") == std::string::npos)
        return "LD_PRELOAD=" + library;
    static const preload_copy copy;
    return "LD_PRELOAD=" + copy.path().string();
}

}  // namespace harness
