// The panes the main window makes room for whose behaviour comes later: the detail headers
// and the browser panes. Each is a real child window in its place.
#pragma once

#include <windows.h>

#include <vector>

#include "store_callbacks.h"
#include "window.h"

class CStorePane : public wlwin::CWindowImpl<CStorePane> {
public:
    static const wchar_t* GetWndClassName() { return L"wareloom.store.pane"; }
    ~CStorePane() override;
    HWND CreatePane(HWND parent, UINT id);
    BOOL ProcessWindowMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result,
                              DWORD mapId) override;
};

class CDetailShelvantDlg : public CStorePane {};

class CWHHtmlContainerWindow : public CStorePane {
public:
    // The address the pane is to show; loading it is the browser pane's own work.
    void Navigate(const std::wstring& url) { url_ = url; }
    const std::wstring& Url() const { return url_; }

private:
    std::wstring url_;
};
