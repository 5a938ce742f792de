// The uninstall dialog (layout 301): a busy animation while a setup item's uninstaller or
// the engine's uninstall runs on the dialog's thread, then the outcome. Only its OK button
// ends it, and that stays disabled until the thread has reported, so the thread always
// finds its dialog. UI thread, except UninstallThread.
#pragma once

#include <windows.h>

#include <string>

#include "shelvant.h"
#include "sk_dialog.h"

class CWareloomUnstDlg : public CSkDialogImpl<CWareloomUnstDlg> {
public:
    enum : int { kLayout = 301 };
    enum : UINT { kTimerBusy = 1001, WM_UNINSTALL_DONE = WM_USER + 1025 };

    // checker and id: engine items only.
    CWareloomUnstDlg(ISoftChecker* checker, const std::wstring& name, const std::wstring& id,
                     const std::wstring& type);
    ~CWareloomUnstDlg() override;

    // Setup items: the key naming the program file, and the uninstall command.
    void SetSetupInfo(const std::wstring& exePathKey, const std::wstring& command) {
        exePathKey_ = exePathKey;
        command_ = command;
    }
    bool Success() const { return success_ != 0; }
    // Tests end without the fade.
    void SetFade(bool fade) { fade_ = fade; }
    bool Done() const { return done_; }

    BOOL ProcessWindowMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result,
                              DWORD mapId) override;

    // The program and its arguments of an uninstall command: a quoted program ends at its
    // closing quote; an unquoted one at the first blank after which an existing file stands
    // (as the system reads such commands), else at the first blank.
    static void SplitCommand(const std::wstring& command, std::wstring* program, std::wstring* arguments);

private:
    void OnInitDialog();
    void ShowMessage(const std::wstring& text);
    void OnTimer();
    void OnUninstallDone();
    static DWORD WINAPI UninstallThread(void* self);

    ISoftChecker* checker_;
    std::wstring id_, type_, exePathKey_, command_, name_;
    volatile LONG success_ = 0;
    int counter_ = 0;
    bool fade_ = true;
    bool done_ = false;
    HANDLE thread_ = nullptr;
};
