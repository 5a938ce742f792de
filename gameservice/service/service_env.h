// Process-wide seams of the game service: the clock of every timer, the base of the data
// folders, the library's and the host program's folders, and kernel-object names. Each has
// the real value by default; tests replace them so that they run in virtual time, in a
// temporary folder and without sharing named objects with parallel runs.
#pragma once
#include <windows.h>

#include <cstdarg>
#include <string>

namespace gryd {

// Ticks in milliseconds and a sleep, for everything driven by time.
class Clock {
public:
    virtual ~Clock() = default;
    virtual DWORD Ticks() = 0;
    virtual void Sleep(DWORD ms) = 0;
    // A background thread's wait that `stop` ends early; false when it did. The default
    // sleeps in steps of at most 500 ms and asks `stop` after each; a virtual clock
    // overrides it so that the wait lasts until the clock has been moved past its end.
    virtual bool Wait(DWORD ms, bool (*stop)(void*), void* context);
};

// The clock in use (the system's unless one was set).
Clock& ServiceClock();
// Replaces the clock; null restores the system's. The caller keeps ownership.
void SetServiceClock(Clock* clock);

// The base of the data folders with a trailing "\": the common application-data folder,
// or the override. Empty when neither is known.
std::wstring BaseFolder();
// Empty restores the real base.
void SetBaseFolderOverride(const std::wstring& folder);

// The module handle kept at attach (null in a program that links the service statically).
HMODULE LibraryModule();
void SetLibraryModule(HMODULE module);
// The folder the library was loaded from, with a trailing "\" (the program's folder when
// the service is linked statically), or the override.
std::wstring LibraryFolder();
void SetLibraryFolderOverride(const std::wstring& folder);
// The folder of the host program, with a trailing "\", or the override (empty restores it).
std::wstring HostProgramFolder();
void SetHostProgramFolderOverride(const std::wstring& folder);

// `name` with the suffix that tests set (none by default).
std::wstring KernelObjectName(const wchar_t* name);
void SetKernelObjectSuffix(const std::wstring& suffix);

// `length` wide characters in the thread's ANSI code page.
std::string ToAnsi(const wchar_t* text, int length);

// Formats into a buffer of 1024 characters; a longer message is cut at 1023. The length.
int FormatCut(wchar_t (&out)[1024], const wchar_t* format, va_list args);

// The folder part of a path, up to and with its last "\" or "/"; empty without either.
std::wstring FolderOf(const std::wstring& path);
// The same without that last separator ("C:\a\b.txt" gives "C:\a").
std::wstring ParentOf(const std::wstring& path);

}  // namespace gryd
