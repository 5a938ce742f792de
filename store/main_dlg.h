// The store's main window: layout 103 in the skin's own modal loop. It owns the controller,
// answers its caption buttons and system commands, switches tabs, keeps the footer's
// status line and fades out on close.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "sk_dialog.h"
#include "sk_theme.h"
#include "store_backend.h"

class CShelvantUIHandler;

enum : UINT_PTR { kTimerStartupTab = 1300, kTimerStatusText = 1301, kTimerStatusIcon = 1302 };

class CWareloomMainDlg : public CSkDialogImpl<CWareloomMainDlg> {
public:
    enum : int { kLayout = 103, kTabControl = 136 };

    // backend null: the engine's registered classes and download.dll.
    explicit CWareloomMainDlg(std::unique_ptr<StoreBackend> backend = nullptr);
    ~CWareloomMainDlg() override;

    CShelvantUIHandler& Controller() { return *controller_; }
    void AddStatusText(const std::wstring& text);
    void RemoveStatusText(const std::wstring& text);
    void StartStatusAnimation();
    const std::vector<std::wstring>& StatusTexts() const { return status_; }
    bool StatusRunning() const { return statusRunning_; }
    void FadeOutAndEndDialog(INT_PTR result);
    // Tests end the dialog without the 200 ms fade.
    void SetFade(bool fade) { fade_ = fade; }

    BOOL ProcessWindowMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result,
                              DWORD mapId) override;

private:
    bool OnSkNotify(const NMHDR* hdr);
    void OnTimer(UINT_PTR id);
    void OnInitDialog(HWND wnd);

    CShelvantUIHandler* controller_;
    std::vector<std::wstring> status_;
    bool statusRunning_ = false;
    int iconCounter_ = 0, textCounter_ = 0;
    bool fade_ = true;
    CWHRoundRectFrameHelper frame_;
};
