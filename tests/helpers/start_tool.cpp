// A Windows program that starts another the ways launchers, scripts and the
// Windows shell start console programs, and tells how that one ended. Built
// twice: as a console program, and as a window program named explorer.exe
// that stands in for the shell, whose double-click starts a program with no
// flags at all in a console of its own.
//
//   start_tool REPORT HOW COMMAND-LINE...
//
// HOW is one of
//   new-console, minimised, hidden  CREATE_NEW_CONSOLE, its window shown
//                                   normally, minimised or hidden
//   detached                        DETACHED_PROCESS, no handles given
//   detached-no-output              DETACHED_PROCESS, this program's standard
//                                   input and error given, standard output NULL
//   no-output                       the same, sharing this program's console
//   other-console                   CREATE_NEW_CONSOLE, standard input, output
//                                   and error given on a console this program
//                                   opens for itself
//   own-console                     no flags, in a console this program opens
//                                   for itself, as a Command Prompt's; once
//                                   the started program has ended, what that
//                                   console shows is told
//   plain                           no flags (a command that starts another)
//   shell                           no flags; when the started program still
//                                   runs a few seconds later and shows "Press
//                                   Enter" in its console, Enter is typed into
//                                   that console
//
// REPORT gets a line for each thing seen: "still running" and "prompt"
// when the shell's look found the prompt, then "ended STATUS", then for
// own-console "shown: " and each line of the console that is not blank,
// in UTF-8, without the blanks at its end. However
// long a loaded machine makes the started program take, this program
// waits: the suite's own limit on a run's time ends a hang, and this
// program's end ends all it started. Exit status 2 when this program
// itself could not do its part.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::FILE* report = nullptr;

void tell(const std::string& line)
{
    std::fprintf(report, "%s\n", line.c_str());
    std::fflush(report);
}

// Waits for the process, for `milliseconds` at most; true when it ended.
bool ended(HANDLE process, DWORD milliseconds)
{
    return WaitForSingleObject(process, milliseconds) == WAIT_OBJECT_0;
}

void tell_status(HANDLE process)
{
    DWORD status = 0;
    GetExitCodeProcess(process, &status);
    tell("ended " + std::to_string(status));
}

HANDLE inheritable(HANDLE handle)
{
    HANDLE copy = nullptr;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE
        || DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE,
                           DUPLICATE_SAME_ACCESS) == 0)
        return nullptr;
    return copy;
}

// The screen (CONOUT$) or keyboard (CONIN$) of the console this program
// is attached to.
HANDLE open_console(const char* name)
{
    return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, 0, nullptr);
}

// The lines that the console this program is attached to shows, as
// characters, each without the blanks at its end; none where there is no
// console to read.
std::vector<std::wstring> lines_shown()
{
    std::vector<std::wstring> lines;
    HANDLE screen = open_console("CONOUT$");
    if (screen == INVALID_HANDLE_VALUE)
        return lines;
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(screen, &info) != 0 && info.dwSize.X > 0) {
        const DWORD width = static_cast<DWORD>(info.dwSize.X);
        const DWORD cells = width * static_cast<DWORD>(info.dwSize.Y);
        std::wstring text(cells, L' ');
        DWORD got = 0;
        if (ReadConsoleOutputCharacterW(screen, &text[0], cells, {0, 0}, &got) != 0) {
            for (DWORD start = 0; start + width <= got; start += width) {
                std::wstring line = text.substr(start, width);
                line.erase(line.find_last_not_of(L' ') + 1);
                lines.push_back(line);
            }
        }
    }
    CloseHandle(screen);
    return lines;
}

// Whether the console this program is attached to shows the prompt.
bool prompt_shown()
{
    for (const std::wstring& line : lines_shown()) {
        if (line.find(L"Press Enter to close this window.") != std::wstring::npos)
            return true;
    }
    return false;
}

std::string utf8(const std::wstring& text)
{
    if (text.empty())
        return "";
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string bytes(size > 0 ? size : 0, '\0');
    if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &bytes[0],
                            size, nullptr, nullptr);
    return bytes;
}

bool type_enter()
{
    HANDLE keyboard = open_console("CONIN$");
    if (keyboard == INVALID_HANDLE_VALUE)
        return false;
    INPUT_RECORD keys[2] = {};
    for (int k = 0; k < 2; ++k) {
        keys[k].EventType = KEY_EVENT;
        keys[k].Event.KeyEvent.bKeyDown = k == 0;
        keys[k].Event.KeyEvent.wRepeatCount = 1;
        keys[k].Event.KeyEvent.wVirtualKeyCode = VK_RETURN;
        keys[k].Event.KeyEvent.wVirtualScanCode = 0x1C;
        keys[k].Event.KeyEvent.uChar.AsciiChar = '\r';
    }
    DWORD written = 0;
    const bool typed = WriteConsoleInputA(keyboard, keys, 2, &written) != 0 && written == 2;
    CloseHandle(keyboard);
    return typed;
}

// The shell's part: a few seconds' look that the started program still
// runs, the prompt awaited in its console, then Enter. The console is
// joined only after those seconds: a program that finds another process
// on its console does not take it for its own. Whatever else comes later
// on a busy machine is waited for, not timed: the program's end, or its
// prompt.
void answer_prompt(HANDLE process, DWORD id)
{
    if (ended(process, 5000)) {
        tell_status(process);
        return;
    }
    if (AttachConsole(id) == 0) {
        // Mostly a console whose program is ending as it is joined.
        const DWORD error = GetLastError();
        if (ended(process, 5000))
            tell_status(process);
        else
            tell("no console to join: " + std::to_string(error));
        return;
    }
    while (!prompt_shown()) {
        if (ended(process, 50)) {
            tell_status(process);
            return;
        }
    }
    tell("still running");
    tell("prompt");
    if (!type_enter()) {
        tell("Enter not typed: " + std::to_string(GetLastError()));
        return;
    }
    if (ended(process, INFINITE))
        tell_status(process);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4)
        return 2;
    report = std::fopen(argv[1], "wb");
    if (report == nullptr)
        return 2;
    const std::string how = argv[2];
    std::string line;
    for (int k = 3; k < argc; ++k)
        line += (k > 3 ? " " : "") + std::string(argv[k]);

    STARTUPINFOA start = {};
    start.cb = sizeof start;
    DWORD flags = CREATE_SUSPENDED;
    BOOL inherit = FALSE;
    if (how == "new-console" || how == "minimised" || how == "hidden") {
        flags |= CREATE_NEW_CONSOLE;
        start.dwFlags = STARTF_USESHOWWINDOW;
        start.wShowWindow = how == "new-console" ? SW_SHOWNORMAL
                          : how == "minimised"   ? SW_SHOWMINNOACTIVE
                                                 : SW_HIDE;
    } else if (how == "detached") {
        flags |= DETACHED_PROCESS;
    } else if (how == "detached-no-output" || how == "no-output") {
        if (how == "detached-no-output")
            flags |= DETACHED_PROCESS;
        start.dwFlags = STARTF_USESTDHANDLES;
        start.hStdInput = inheritable(GetStdHandle(STD_INPUT_HANDLE));
        start.hStdOutput = nullptr;
        start.hStdError = inheritable(GetStdHandle(STD_ERROR_HANDLE));
        inherit = TRUE;
    } else if (how == "other-console") {
        // A window program has no console to give until it opens one.
        FreeConsole();
        if (AllocConsole() == 0)
            return 2;
        SECURITY_ATTRIBUTES handed = {sizeof handed, nullptr, TRUE};
        const DWORD both = FILE_SHARE_READ | FILE_SHARE_WRITE;
        flags |= CREATE_NEW_CONSOLE;
        start.dwFlags = STARTF_USESTDHANDLES;
        start.hStdInput = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, both, &handed,
                                      OPEN_EXISTING, 0, nullptr);
        start.hStdOutput = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, both, &handed,
                                       OPEN_EXISTING, 0, nullptr);
        start.hStdError = start.hStdOutput;
        if (start.hStdInput == INVALID_HANDLE_VALUE || start.hStdOutput == INVALID_HANDLE_VALUE)
            return 2;
        inherit = TRUE;
    } else if (how == "own-console") {
        FreeConsole();
        if (AllocConsole() == 0)
            return 2;
    } else if (how != "plain" && how != "shell") {
        return 2;
    }

    // Whatever the started program starts in turn goes with it when it
    // hangs, or when this program is killed.
    HANDLE job = CreateJobObjectA(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job == nullptr
        || SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) == 0)
        return 2;
    PROCESS_INFORMATION started = {};
    if (CreateProcessA(nullptr, &line[0], nullptr, nullptr, inherit, flags, nullptr, nullptr,
                       &start, &started) == 0) {
        tell("not started: " + std::to_string(GetLastError()));
        return 2;
    }
    if (AssignProcessToJobObject(job, started.hProcess) == 0
        || ResumeThread(started.hThread) == static_cast<DWORD>(-1)) {
        TerminateProcess(started.hProcess, 1);
        return 2;
    }

    if (how == "shell")
        answer_prompt(started.hProcess, started.dwProcessId);
    else if (ended(started.hProcess, INFINITE))
        tell_status(started.hProcess);
    if (how == "own-console") {
        for (const std::wstring& line : lines_shown()) {
            if (!line.empty())
                tell("shown: " + utf8(line));
        }
    }
    TerminateJobObject(job, 1);
    std::fclose(report);
    return 0;
}
