// The console and what the tool tells there: the system's words for what
// failed, each failure line as the console shows it, and the wait for
// Enter where a double-click opened the window.
#include "platform/windows/layer.h"

#include <io.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

namespace platform {

using namespace windows;

// The system's words come as characters, in the language of the user's
// Windows, and are given on in UTF-8: the ANSI code page may have no
// letters for that language, and differs from one Windows to another.
void system_error_text(system_code code, error_words& words)
{
    char (&text)[sizeof words.text] = words.text;
    wchar_t characters[512];
    DWORD size = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, static_cast<DWORD>(code),
                                MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), characters,
                                sizeof characters / sizeof *characters, nullptr);
    // The system ends its messages as sentences, "Access is denied.\r\n";
    // in "split_image: file: reason" the reason ends the line.
    while (size > 0 && (characters[size - 1] == L'\n' || characters[size - 1] == L'\r'
                        || characters[size - 1] == L' ' || characters[size - 1] == L'.'))
        --size;
    const int length = size == 0 ? 0
                                 : WideCharToMultiByte(CP_UTF8, 0, characters, static_cast<int>(size),
                                                       text, sizeof text - 1, nullptr, nullptr);
    if (length <= 0) {
        (void)std::snprintf(text, sizeof text, "Error %lu", code);
        return;
    }
    text[length] = '\0';
}

// A console is given the line's characters, which it shows whatever its
// code page: the bytes of one code page, shown in another, are the wrong
// letters (the console shows the OEM code page, the system's words came
// in the ANSI one). A file or a pipe gets the line in UTF-8 through the
// runtime, which ends it in "\r\n"; it is written at once, in one write,
// also by a runtime that buffers standard error (Wine's does, off a
// console), so that it comes before the line of standard output that
// follows the failures.
void write_error_line(const char* line)
{
    HANDLE error = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stderr)));  // NOLINT(performance-no-int-to-ptr)
    DWORD mode = 0;
    if (GetConsoleMode(error, &mode) == 0) {
        (void)std::fputs(line, stderr);
        (void)std::fflush(stderr);
        return;
    }
    wchar_t characters[2048];
    // Room for the '\r' before the line's end.
    int length = MultiByteToWideChar(CP_UTF8, 0, line, -1, characters,
                                     sizeof characters / sizeof *characters - 1);
    if (length <= 1)
        return;
    --length;  // the null at the end
    if (characters[length - 1] == L'\n') {
        characters[length - 1] = L'\r';
        characters[length++] = L'\n';
    }
    DWORD written = 0;
    (void)WriteConsoleW(error, characters, static_cast<DWORD>(length), &written, nullptr);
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

// The window system's library, from the system folder and nowhere else.
// Windows 7 and Vista without KB2533623 refuse the flag that says so
// outright; there it is loaded by its full path in that folder.
HMODULE load_window_system()
{
    static const wchar_t library[] = L"user32.dll";
    if (HMODULE user = LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32))
        return user;
    wchar_t path[MAX_PATH + sizeof library / sizeof *library];
    const UINT folder = GetSystemDirectoryW(path, MAX_PATH);
    if (folder == 0 || folder >= MAX_PATH)
        return nullptr;
    path[folder] = L'\\';
    std::wmemcpy(path + folder + 1, library, sizeof library / sizeof *library);
    return LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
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
    HMODULE user = load_window_system();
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
