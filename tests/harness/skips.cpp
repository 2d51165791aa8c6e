// Who runs the tool in a case, and the one wording of each reason a case
// cannot run here.

#include "harness/harness.h"
#include "harness/internal.h"

#include <pwd.h>
#include <unistd.h>

namespace harness {

// As root with a "nobody" account, a case gets two runners, and root's last field is then nobody's
// uid. Without that account, or when not root, there is a single runner and the field is
// `stranger`.
std::vector<runner> runners()
{
    if (::geteuid() != 0)
        return {{"as the suite's user", false, ::geteuid(), ::getegid(), stranger}};
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr)
        return {{"as root", false, 0, 0, stranger}};
    return {{"as root", false, 0, 0, nobody->pw_uid},
            {"as nobody", true, nobody->pw_uid, nobody->pw_gid, stranger}};
}

// The empty string means the case can run, here and in the functions below; anything else is the
// reason it cannot.
std::string why_not_root(const std::string& purpose)
{
    return ::geteuid() == 0 ? "" : "needs root, " + purpose;
}

std::string why_no_strace()
{
    if (windows_build())
        return "needs strace on the tool's own calls, which Wine's server makes for a Windows program";
    // The empty fault is never run: the call only tells whether an strace was found, since the
    // list is empty without one.
    return under_strace("").empty() ? "needs strace" : "";
}

std::string why_no_preload()
{
    return preload_reaches_tool()
               ? ""
               : "needs a library preloaded into the tool, which a static or an emulated program never loads";
}

std::string why_not_windows_build(const std::string& what)
{
    return windows_build() ? "" : "a case of the Windows build's " + what;
}

std::string why_not_linux_build(const std::string& why)
{
    return windows_build() ? "a case of the Linux build: " + why : "";
}

}  // namespace harness
