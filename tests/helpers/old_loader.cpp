// Linked into a copy of the Windows program, for its cases under Wine: the
// loader of Windows 7 and Vista without KB2533623, which refuses every
// LoadLibraryEx that carries a LOAD_LIBRARY_SEARCH_* flag with
// ERROR_INVALID_PARAMETER, and loads as ever without one. The linker's
// --wrap sends the program's calls through the import slots here (named
// __imp_LoadLibraryExW on x64, _imp__LoadLibraryExW@12 on x86 in the
// linker's terms, and the same for LoadLibraryExA); the real ones stay for
// the calls let through.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#ifdef _WIN64
#define IMPORT_SLOT(kind, call) asm("__" #kind "___imp_" #call)
#else
#define IMPORT_SLOT(kind, call) asm("___" #kind "__imp__" #call "@12")
#endif

using wide_load = HMODULE(WINAPI*)(LPCWSTR, HANDLE, DWORD);
using narrow_load = HMODULE(WINAPI*)(LPCSTR, HANDLE, DWORD);
extern "C" wide_load real_wide_load IMPORT_SLOT(real, LoadLibraryExW);
extern "C" narrow_load real_narrow_load IMPORT_SLOT(real, LoadLibraryExA);

namespace {

// LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR and the flags after it.
constexpr DWORD search_flags = 0x0000FF00;

bool refused(DWORD flags)
{
    if ((flags & search_flags) == 0)
        return false;
    SetLastError(ERROR_INVALID_PARAMETER);
    return true;
}

HMODULE WINAPI wide_load_without_search_flags(LPCWSTR name, HANDLE file, DWORD flags)
{
    return refused(flags) ? nullptr : real_wide_load(name, file, flags);
}

HMODULE WINAPI narrow_load_without_search_flags(LPCSTR name, HANDLE file, DWORD flags)
{
    return refused(flags) ? nullptr : real_narrow_load(name, file, flags);
}

}  // namespace

extern "C" wide_load wrapped_wide_load IMPORT_SLOT(wrap, LoadLibraryExW);
extern "C" narrow_load wrapped_narrow_load IMPORT_SLOT(wrap, LoadLibraryExA);
wide_load wrapped_wide_load = wide_load_without_search_flags;
narrow_load wrapped_narrow_load = narrow_load_without_search_flags;
