// Start-up and the console: standard streams put in place, the wait for
// Enter where a double-click opened the window, and the system's words for
// what failed.
#include "platform_windows.h"

#include <fcntl.h>
#include <io.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>

namespace platform {

namespace windows {

stream_file stream_files[3];
bool any_stream_known = false;

}  // namespace windows

using namespace windows;

namespace {

void note_stream_files()
{
    static const DWORD streams[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 3; ++i) {
        HANDLE stream = GetStdHandle(streams[i]);
        if (stream == nullptr || stream == INVALID_HANDLE_VALUE)
            continue;
        const DWORD type = GetFileType(stream);
        if ((type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE) && identify(stream, stream_files[i].id)) {
            stream_files[i].known = true;
            any_stream_known = true;
        }
    }
}

// A handle that a standard stream can be used through. Wine hands a
// program started with a host descriptor closed one of its own files in
// that place, the folder it starts in, as a directory that cannot be
// written.
bool usable_standard_handle(HANDLE handle)
{
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return false;
    SetLastError(ERROR_SUCCESS);
    if (GetFileType(handle) == FILE_TYPE_UNKNOWN && GetLastError() != ERROR_SUCCESS)
        return false;
    // Consoles and pipes have no attributes to tell.
    DWORD attributes = 0;
    return !attributes_of(handle, attributes) || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Puts the runtime's stream of that number on its descriptor, which now
// holds NUL, and tells whether what the tool prints there reaches NUL. A
// process started without a handle for the stream has the stream on no
// descriptor at all, which a copy onto the number does not change, and
// which Wine's runtime will not reopen either. Where the runtime's stream
// is open to view its descriptor is set, elsewhere it is reopened on NUL.
bool stream_on_null(int fd)
{
    std::FILE* stream = fd == 0 ? stdin : fd == 1 ? stdout : stderr;
    if (_fileno(stream) != fd) {
#if defined(__MINGW32__) && !defined(_UCRT)
        stream->_file = fd;
#else
        if (std::freopen("NUL", fd == 0 ? "r" : "w", stream) == nullptr)
            return false;
#endif
    }
    // Failed prints before start-up are not the run's.
    std::clearerr(stream);
    const int now = _fileno(stream);
    if (now < 0
        || GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(now))) != FILE_TYPE_CHAR) {  // NOLINT(performance-no-int-to-ptr)
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return true;
}

struct standard_stream {
    int fd;
    DWORD id;
};

// Opens NUL in the stream's place, for the system and the runtime alike.
bool put_on_null(const standard_stream& stream)
{
    system_file null(CreateFileA("NUL", stream.fd == 0 ? GENERIC_READ : GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                 nullptr));
    if (!null)
        return false;
    // The runtime's descriptor takes the handle over; it is then copied
    // to the stream's own number, which stdio writes through.
    const int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(null.get()),
                                   stream.fd == 0 ? _O_RDONLY : _O_WRONLY);
    if (fd < 0) {
        SetLastError(ERROR_TOO_MANY_OPEN_FILES);
        return false;
    }
    null.release();
    if (fd != stream.fd) {
        SetLastError(ERROR_SUCCESS);
        const int copied = _dup2(fd, stream.fd);
        const DWORD error = GetLastError();
        (void)_close(fd);
        if (copied != 0) {
            SetLastError(error != ERROR_SUCCESS ? error : ERROR_INVALID_HANDLE);
            return false;
        }
    }
    return stream_on_null(stream.fd)
        && SetStdHandle(stream.id, reinterpret_cast<HANDLE>(_get_osfhandle(stream.fd))) != 0;  // NOLINT(performance-no-int-to-ptr)
}

// A standard stream that is missing or unusable at start is put on NUL, as
// the Linux build puts a closed one on /dev/null: the run is then silent,
// where the runtime's prints would fail on it and fail the run. A service,
// a window program or a launcher that gives no standard output is told a
// good run's success.
start_result open_missing_standard_streams()
{
    static const standard_stream streams[] = {
        {0, STD_INPUT_HANDLE},
        {1, STD_OUTPUT_HANDLE},
        {2, STD_ERROR_HANDLE},
    };
    for (const standard_stream& stream : streams) {
        if (usable_standard_handle(reinterpret_cast<HANDLE>(_get_osfhandle(stream.fd))))  // NOLINT(performance-no-int-to-ptr)
            continue;
        if (!put_on_null(stream))
            return {false, "NUL", closed_stream_notes[stream.fd], last_failure()};
    }
    return {true, nullptr, nullptr, {}};
}

}  // namespace

start_result start_up()
{
    // The outputs live on system handles, which never take the place of a
    // standard stream that is missing; and there are no signals to ignore.
    // The streams' files are noted as they are once in place.
    const start_result streams_in_place = open_missing_standard_streams();
    if (streams_in_place.ready)
        note_stream_files();
    return streams_in_place;
}

failure last_error()
{
    return last_failure();
}

const system_codes codes = {ERROR_ACCESS_DENIED, ERROR_INVALID_PARAMETER, ERROR_TOO_MANY_OPEN_FILES};

const char* system_error_text(system_code code)
{
    static char text[512];
    DWORD size = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, static_cast<DWORD>(code),
                                MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                text, sizeof text, nullptr);
    if (size == 0) {
        (void)std::snprintf(text, sizeof text, "Error %lu", code);
        return text;
    }
    // The system ends its messages as sentences, "Access is denied.\r\n";
    // in "split_image: file: reason" the reason ends the line.
    while (size > 0 && (text[size - 1] == '\n' || text[size - 1] == '\r'
                        || text[size - 1] == ' ' || text[size - 1] == '.'))
        text[--size] = '\0';
    return text;
}

bool output_is_terminal()
{
    DWORD mode = 0;
    return GetConsoleMode(reinterpret_cast<HANDLE>(_get_osfhandle(1)), &mode) != 0;  // NOLINT(performance-no-int-to-ptr)
}

namespace {

// Whether the process that started this one is the Windows shell, whose
// double-click starts a program with no console to share. Only the name
// of the parent's program is asked: a parent that has ended may have left
// its number to another, which costs at most a question asked in a window
// that is on the screen.
bool started_by_shell()
{
    system_file snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot)
        return false;
    PROCESSENTRY32W entry;
    entry.dwSize = sizeof entry;
    const DWORD self = GetCurrentProcessId();
    DWORD parent = 0;
    bool found = false;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more != 0 && !found;
         more = Process32NextW(snapshot.get(), &entry)) {
        if (entry.th32ProcessID == self) {
            parent = entry.th32ParentProcessID;
            found = true;
        }
    }
    if (!found || parent == 0)
        return false;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more != 0;
         more = Process32NextW(snapshot.get(), &entry)) {
        if (entry.th32ProcessID != parent)
            continue;
        const wchar_t* name = std::wcsrchr(entry.szExeFile, L'\\');
        name = name != nullptr ? name + 1 : entry.szExeFile;
        return CompareStringOrdinal(name, -1, L"explorer.exe", -1, TRUE) == CSTR_EQUAL;
    }
    return false;
}

// A run started by a double-click: the shell started it, in a console
// that the system opened for this process alone, in a window on the
// screen, which closes as the process ends. A prompt, a script or a pipe
// shares the console of what started the tool. A launcher, `start`, or a
// script's Run may give it a console of its own, shown, minimised or
// hidden, and then waits for the run, or leaves it, but never answers a
// question in its window. A console whose window is not on the screen is
// not where anyone reads: Wine gives a program started from a Linux
// terminal one of its own, shown on that terminal instead.
bool double_clicked()
{
    // The parent is asked first: Wine takes seconds to find the window of
    // a console that is a Linux terminal.
    if (!started_by_shell())
        return false;
    DWORD processes[2];
    if (GetConsoleProcessList(processes, 2) != 1)
        return false;
    // Standard handles that the starting program chose lead where it
    // chose, never to a console that the system opened for this run.
    STARTUPINFOW start;
    GetStartupInfoW(&start);
    if ((start.dwFlags & STARTF_USESTDHANDLES) != 0)
        return false;
    // The failure lines went to the window, and the answer comes from it.
    DWORD mode = 0;
    if (GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) == 0
        || GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) == 0)
        return false;
    HWND window = GetConsoleWindow();
    if (window == nullptr)
        return false;
    // Asked of the window system only here, so that no other run loads it.
    HMODULE user = LoadLibraryExA("user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (user == nullptr)
        return false;
    using visibility_call = BOOL(WINAPI*)(HWND);
    const auto is_window_visible = reinterpret_cast<visibility_call>(
        reinterpret_cast<void (*)()>(GetProcAddress(user, "IsWindowVisible")));
    const bool shown = is_window_visible != nullptr && is_window_visible(window) != 0;
    (void)FreeLibrary(user);
    return shown;
}

}  // namespace

void end_run(bool succeeded)
{
    if (succeeded || !double_clicked())
        return;
    // The console itself, whatever became of the standard handles.
    system_file screen(CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                   nullptr));
    system_file keyboard(CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                     0, nullptr));
    static const char prompt[] = "Press Enter to close this window.";
    DWORD written = 0;
    if (!screen || !keyboard
        || WriteConsoleA(screen.get(), prompt, sizeof prompt - 1, &written, nullptr) == 0)
        return;
    // Keys pressed while the tool ran do not answer a question not yet asked.
    (void)FlushConsoleInputBuffer(keyboard.get());
    char answer[64];
    DWORD got = 0;
    while (ReadConsoleA(keyboard.get(), answer, sizeof answer, &got, nullptr) != 0 && got > 0) {
        if (std::memchr(answer, '\r', got) != nullptr || std::memchr(answer, '\n', got) != nullptr)
            break;
    }
}

}  // namespace platform
