// A Windows program that holds a file open the way an editor or a virus
// scanner may: for reading and writing, letting others read, write and
// delete it; or, as a scanner or the indexer reads through a mapping, with
// a view of it mapped and no handle open, which lets anyone open the file
// and nobody delete it. Under Wine only a Windows program's handle carries
// a share mode, so the Windows build's cases start this one beside the tool.
//
//   hold_open FILE READY RELEASE SECONDS [mapped]
//
// Opens FILE (and maps it), then creates READY, and lets go of FILE once
// RELEASE exists or SECONDS have passed. Exit status 1 when FILE or READY
// cannot be opened, or FILE cannot be mapped.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc != 5 && !(argc == 6 && std::strcmp(argv[5], "mapped") == 0))
        return 2;
    const bool mapped = argc == 6;
    HANDLE held = CreateFileA(argv[1], GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE)
        return 1;
    void* view = nullptr;
    if (mapped) {
        HANDLE mapping = CreateFileMappingA(held, nullptr, PAGE_READONLY, 0, 0, nullptr);
        if (mapping == nullptr)
            return 1;
        view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
        CloseHandle(mapping);
        CloseHandle(held);
        held = INVALID_HANDLE_VALUE;
        if (view == nullptr)
            return 1;
    }
    HANDLE ready = CreateFileA(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (ready == INVALID_HANDLE_VALUE)
        return 1;
    CloseHandle(ready);
    const ULONGLONG end = GetTickCount64() + 1000ULL * std::strtoul(argv[4], nullptr, 10);
    while (GetFileAttributesA(argv[3]) == INVALID_FILE_ATTRIBUTES && GetTickCount64() < end)
        Sleep(10);
    if (view != nullptr)
        UnmapViewOfFile(view);
    if (held != INVALID_HANDLE_VALUE)
        CloseHandle(held);
    return 0;
}
