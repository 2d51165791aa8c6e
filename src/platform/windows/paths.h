// Where the system says a file is: the path of what a handle reached, and
// the room the layer takes such a path in.
#ifndef SPLIT_IMAGE_PLATFORM_WINDOWS_PATHS_H
#define SPLIT_IMAGE_PLATFORM_WINDOWS_PATHS_H

#include <cstddef>
#include <cwchar>
#include <type_traits>

#include "platform/windows/layer.h"

namespace platform::windows {

// The longest path the system hands back, with room for its end.
constexpr DWORD longest_path = 32768;

// Room for what the system hands back, from the heap for the one look
// that needs it: on the stack, the 64 KiB of a path would need the probe
// loop of a large frame, which GCC cannot unwind on Windows x64 and stops
// at. Where there is none, the look cannot be taken, and the answer is no.
// The system's heap, not the C++ runtime's: the program links none of it.
template <typename T, std::size_t count>
class scratch {
    static_assert(std::is_trivial_v<T>, "scratch space is never constructed");

public:
    scratch() = default;
    ~scratch()
    {
        if (data_ != nullptr)
            (void)HeapFree(GetProcessHeap(), 0, data_);
    }
    scratch(const scratch&) = delete;
    scratch& operator=(const scratch&) = delete;
    scratch(scratch&&) = delete;
    scratch& operator=(scratch&&) = delete;

    explicit operator bool() const { return data_ != nullptr; }
    T* get() const { return data_; }

private:
    T* data_ = static_cast<T*>(HeapAlloc(GetProcessHeap(), 0, count * sizeof(T)));
};

using path_space = scratch<wchar_t, longest_path>;

// The final path of what a handle reached, "\\?\C:\dir\name", in the
// on-disk case of every part; or, where the system cannot normalize it (a
// share whose parent folder the user may not read, an old server, a RAM
// disk), as it was opened. `path` holds longest_path characters.
bool final_path(HANDLE handle, wchar_t* path);

// Whether the system spelt every character of the path. Where it could
// not (a host's folder name that is not valid UTF-8, under Wine), it puts
// one character in place of whatever it could not read, so that folders
// of different names read alike, and the name opens whichever comes first.
inline bool spelt_whole(const wchar_t* path)
{
    return std::wcschr(path, L'\uFFFD') == nullptr;
}

// The path of what a handle reached, on its volume: the final path, or,
// where the system cannot give that (Wine, past MAX_PATH), the name on
// the volume, which a path opens from the current drive's root.
bool reached_path(HANDLE handle, wchar_t* path);

// Whether the folder opened under that name is the one the handle stands
// for (by what it is, as same_folder tells), and whether it opened at all.
bool folder_is(const wchar_t* name, HANDLE folder, bool& opened);

}  // namespace platform::windows

#endif
