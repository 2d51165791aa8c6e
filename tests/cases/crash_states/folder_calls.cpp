// Each call of a run that changes the folder, applied to the history at
// the time it was made: opens and creates, writes, modes, syncs, names.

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

// Turns one parsed strace call of a process into changes of the shared history that the crash
// models later read. Calls must arrive in the order they were made: descriptors, umask and write
// positions kept per process decide which file a later call touches. A call that changes or syncs
// something followed is first logged through count, whose returned time then stamps the new name
// binding, mode, contents or sync. Calls on paths or descriptors outside the folder mostly fall
// through untouched, but those that could hide a change or sync from the history fail the test.
void recorder::calls::apply(process& p, const traced_call& call, const std::string& line)
{
    const std::vector<std::string>& a = call.arguments;
    // From here on the result is known to be non-negative, so it can serve as a descriptor number
    // or a byte count.
    if (!call.finished || call.result < 0)
        return;
    const std::string& n = call.name;
    if (n == "umask") {
        p.mask = static_cast<mode_t>(std::stoul(a.at(0), nullptr, 8));
        p.mask_known = true;
    } else if (n == "openat" || n == "open" || n == "creat") {
        const bool at = n == "openat";
        // Must come before the name lookup, which gives an empty name for a path such as
        // /proc/self/fd/5. The copy keeps the same file but gets its own position, starting at 0.
        if (const auto reopened = through_proc(p, a.at(at ? 1 : 0))) {
            auto opened = std::make_shared<open_file>(*reopened);
            opened->position = 0;
            p.descriptors[call.result] = opened;
            return;
        }
        const std::string name = name_in_folder(p, at ? a.at(0) : "AT_FDCWD", a.at(at ? 1 : 0));
        if (name.empty())
            return;
        const std::string flags = n == "creat" ? "O_WRONLY|O_CREAT|O_TRUNC" : a.at(at ? 2 : 1);
        auto opened = std::make_shared<open_file>();
        p.descriptors[call.result] = opened;
        if (name == ".") {
            opened->folder = true;
            return;
        }
        const bool creates = flags.find("O_CREAT") != std::string::npos;
        // An O_EXCL open that succeeded made a new file, whatever the history holds under that
        // name.
        if (creates && (flags.find("O_EXCL") != std::string::npos || file_named(name) == absent)) {
            const int time = count(line);
            const std::string mode = a.at(n == "creat" ? 1 : (at ? 3 : 2));
            file_history created;
            created.created = time;
            // With mode 0666 and umask 022 the file gets 0644.
            created.mode.set(time, static_cast<mode_t>(std::stoul(mode, nullptr, 8)) & ~p.mask & 07777);
            created.contents.set(time, h_.add_contents({}));
            h_.files.push_back(std::move(created));
            // Files are referred to by index, so the push above has to come first.
            name_line(name).set(time, static_cast<int>(h_.files.size()) - 1);
        }
        opened->file = file_named(name);
        if (flags.find("O_TRUNC") != std::string::npos && flags.find("O_RDONLY") == std::string::npos) {
            const int time = count(line);
            file(opened->file).contents.set(time, h_.add_contents({}));
        }
    } else if (n == "close") {
        p.descriptors.erase(std::stoll(a.at(0)));
    } else if (n == "dup" || n == "dup2" || n == "dup3"
               || (n == "fcntl" && a.at(1).compare(0, 7, "F_DUPFD") == 0)) {
        // The duplicate shares the open_file, so a write through either moves the position of
        // both. Otherwise the number may have stood for a followed file until now and must be
        // dropped.
        if (const auto from = descriptor(p, a.at(0)))
            p.descriptors[call.result] = from;
        else
            p.descriptors.erase(call.result);
    } else if (n == "write" || n == "pwrite64") {
        const auto to = descriptor(p, a.at(0));
        if (!to || to->file == absent)
            return;
        bytes data = decoded(a.at(1));
        // A shorter logged buffer would be padded with zeros by the resize below and pass for
        // written data.
        EXPECT_GE(data.size(), static_cast<std::size_t>(call.result)) << "a buffer cut short: " << line;
        // Only what the kernel took counts: 4096 bytes asked with a result of 1000 keeps the first
        // 1000.
        data.resize(static_cast<std::size_t>(call.result));
        const long long offset = n == "write" ? to->position : std::stoll(a.at(3));
        write_at(to->file, offset, data, line);
        if (n == "write")
            to->position += call.result;
    } else if (n == "ftruncate") {
        const auto to = descriptor(p, a.at(0));
        if (!to || to->file == absent)
            return;
        const int time = count(line);
        // Works on a copy, since earlier times still refer to the old contents.
        bytes now = h_.contents[static_cast<std::size_t>(file(to->file).contents.at(time))];
        now.resize(static_cast<std::size_t>(std::stoll(a.at(1))), 0);
        file(to->file).contents.set(time, h_.add_contents(std::move(now)));
    } else if (n == "fchmod") {
        const auto to = descriptor(p, a.at(0));
        if (to && to->file != absent)
            set_mode(to->file, a.at(1), line);
    } else if (n == "chmod" || n == "fchmodat") {
        const bool at = n == "fchmodat";
        const std::string name = name_in_folder(p, at ? a.at(0) : "AT_FDCWD", a.at(at ? 1 : 0));
        if (!name.empty() && name != "." && file_named(name) != absent)
            set_mode(file_named(name), a.at(at ? 2 : 1), line);
    } else if (n == "fsync" || n == "fdatasync") {
        const auto to = descriptor(p, a.at(0));
        // The tool syncs nothing but the folder and its files: one it
        // syncs through a descriptor not followed would go unseen.
        if (!to) {
            ADD_FAILURE() << "a sync the explorer cannot follow: " << line;
            return;
        }
        const int time = count(line);
        // The kinds of sync stay in separate lists because an fdatasync does not vouch for the
        // file's mode.
        if (to->folder)
            h_.folder_syncs.push_back(time);
        else if (to->file != absent)
            (n == "fsync" ? file(to->file).full_syncs : file(to->file).data_syncs).push_back(time);
    } else if (n == "sync" || n == "syncfs") {
        const int time = count(line);
        h_.folder_syncs.push_back(time);
        for (file_history& f : h_.files)
            f.full_syncs.push_back(time);
    } else if (n == "unlink" || n == "unlinkat") {
        const bool at = n == "unlinkat";
        const std::string name = name_in_folder(p, at ? a.at(0) : "AT_FDCWD", a.at(at ? 1 : 0));
        // Only the name goes; the file's history stays, as a cut may still bring the name back.
        if (!name.empty() && name != ".")
            name_line(name).set(count(line), absent);
    } else if (n == "rename" || n == "renameat" || n == "renameat2" || n == "link" || n == "linkat") {
        // True for renameat, renameat2 and linkat, which carry a folder descriptor before each
        // path.
        const bool at = n.back() != 'e' && n != "link";
        const std::string from = name_in_folder(p, at ? a.at(0) : "AT_FDCWD", a.at(at ? 1 : 0));
        const std::string to = name_in_folder(p, at ? a.at(2) : "AT_FDCWD", a.at(at ? 3 : 1));
        if (from.empty() && to.empty())
            return;
        ASSERT_FALSE(from.empty() || to.empty() || from == "." || to == ".")
            << "a name moved across folders: " << line;
        // Read before either name changes. Both changes of a rename then share one time, so no
        // prefix of calls holds just one of them; a link leaves the old name in place.
        const int moved = file_named(from);
        const int time = count(line);
        name_line(to).set(time, moved);
        if (n[0] == 'r')
            name_line(from).set(time, absent);
    } else if (n == "writev" || n == "pwritev" || n == "pwritev2") {
        const auto to = descriptor(p, a.at(0));
        EXPECT_TRUE(!to || to->file == absent) << "a call the explorer cannot follow: " << line;
    }
}

}  // namespace crash_explorer
