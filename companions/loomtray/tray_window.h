// The tray program: a hidden window that owns one notification-area icon and its menu,
// and opens or closes the store by starting its executable with a switch.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include "window.h"

enum : UINT {
    kTrayIconId = 4096,
    kTrayCallbackMessage = 0x413,
    kTrayCommandOpen = 2000,
    kTrayCommandExit = 2001,
};

// The module: holds the single-instance block for the process's life.
class CWareloomTrayModule {
public:
    CWareloomTrayModule() = default;
    ~CWareloomTrayModule();
    CWareloomTrayModule(const CWareloomTrayModule&) = delete;
    CWareloomTrayModule& operator=(const CWareloomTrayModule&) = delete;

    // False when this process must end: the block could not be made, or another tray
    // program already holds it.
    bool HoldSingleInstance();
    // Runs the program to its end; the exit code.
    int Main();

private:
    HANDLE block_ = nullptr;
};

class WareloomTryMainDlg : public wlwin::CWindowImpl<WareloomTryMainDlg> {
public:
    static const wchar_t* GetWndClassName() { return L"Wareloom_Tray"; }

    WareloomTryMainDlg() = default;
    ~WareloomTryMainDlg() override;

    WL_BEGIN_MSG_MAP(WareloomTryMainDlg)
        WL_MESSAGE_HANDLER(WM_CREATE, OnCreate)
        WL_MESSAGE_HANDLER(WM_DESTROY, OnDestroy)
        WL_MESSAGE_HANDLER(WM_CLOSE, OnClose)
        WL_MESSAGE_HANDLER(kTrayCallbackMessage, OnTrayNotify)
        WL_COMMAND_ID_HANDLER(kTrayCommandOpen, OnOpen)
        WL_COMMAND_ID_HANDLER(kTrayCommandExit, OnExit)
    WL_END_MSG_MAP()

private:
    LRESULT OnCreate(UINT, WPARAM, LPARAM, BOOL&);
    LRESULT OnDestroy(UINT, WPARAM, LPARAM, BOOL& handled);
    LRESULT OnClose(UINT, WPARAM, LPARAM, BOOL&);
    LRESULT OnTrayNotify(UINT, WPARAM wParam, LPARAM lParam, BOOL&);
    LRESULT OnOpen(WORD, WORD, HWND, BOOL&);
    LRESULT OnExit(WORD, WORD, HWND, BOOL&);
    void ShowMenu();
    void RemoveIcon();

    NOTIFYICONDATAW icon_ = {};
    bool iconAdded_ = false;
    HICON iconHandle_ = nullptr;
    HMENU menu_ = nullptr;
};

// Starts "Wareloom.exe" from this program's own folder with `switchText` as the whole
// command line, without waiting. False when it could not be started.
bool StartStore(const wchar_t* switchText);
