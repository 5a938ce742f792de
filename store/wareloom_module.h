// The store program's module: the switches of its command line, the single-instance block
// shared between its processes, and the companion programs it starts.
#pragma once

#include <windows.h>

#include <string>

// The 4-byte block that holds the first store's main window.
constexpr const wchar_t* kSingleInstanceName = L"{36FF0DD1-894B-4b45-9DBE-75EC77C85AA3}";

struct SingleInstanceMapping {
    HANDLE mapping = nullptr;
    volatile LONG* view = nullptr;
};
static_assert(sizeof(LONG) == 4, "the block holds one 32-bit window handle");

class CWareloomModule {
public:
    CWareloomModule() = default;
    ~CWareloomModule();
    CWareloomModule(const CWareloomModule&) = delete;
    CWareloomModule& operator=(const CWareloomModule&) = delete;

    static CWareloomModule& Instance();

    // True when this process goes on as the store.
    bool CheckSingleInstance(const wchar_t* command);
    // The body of a normal start; the main dialog's result, or 0 to end at once.
    INT_PTR Run();
    void StartUpgradeProgram();
    void StartTrayProgram();
    void SetShared(HWND wnd);

    LONG startUpgrade = 1;

private:
    SingleInstanceMapping instance_;
};

// Stores the main window into the block when it is mapped.
void SetSharedInstanceWindow(HWND wnd);
// Whether a window belongs to a process whose program file is named wareloom.exe.
bool IsStoreWindow(HWND wnd);
// The entry's work after COM and the common controls: the exit code.
int WareloomMain(const wchar_t* commandLine);
