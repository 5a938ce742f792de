// The catalogue engine's log: one plain-text file per run of the host process.
// Lines come from any thread; the lock keeps each line whole.
#pragma once
#include <windows.h>
#include <cstdio>
#include <string>

class EngineLog {
public:
    static EngineLog* GetInstance();
    static void DestroyInstance();

    // Decides the path (folder text or null), opens the file emptied.
    void Open(const wchar_t* folder);
    // Level 1: local time prefix; 2 "DEBUG\t :"; 3 "WARNING\t :"; others none.
    void Write(int level, const wchar_t* format, ...);
    void Close();
    bool IsOpen() const noexcept { return file_ != nullptr; }
    const std::wstring& Path() const noexcept { return path_; }

private:
    EngineLog();
    ~EngineLog();
    EngineLog(const EngineLog&) = delete;
    EngineLog& operator=(const EngineLog&) = delete;

    std::wstring path_;
    FILE* file_ = nullptr;
    CRITICAL_SECTION lock_{};  // lives as long as the object: Write may race Open and Close
};

// Path of the module that holds the engine code (the DLL, or a test program that links
// the engine statically), and the folder of the host program's executable; both with
// a trailing backslash for folders.
std::wstring EngineModulePath();
std::wstring EngineModuleFolder();
std::wstring HostProgramFolder();
