// The small windows of the store's pages: the browser pane, which hosts the browser control
// and shows it only once a page has arrived, and the icon windows of the detail headers.
// UI thread; COM is initialised there (apartment).
#pragma once

#include <windows.h>
#include <exdisp.h>

#include <functional>
#include <string>

#include "store_callbacks.h"
#include "window.h"

namespace Gdiplus {
class Image;
}

class CStorePane : public wlwin::CWindowImpl<CStorePane> {
public:
    static const wchar_t* GetWndClassName() { return L"wareloom.store.pane"; }
    ~CStorePane() override;
    HWND CreatePane(HWND parent, UINT id);
    BOOL ProcessWindowMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result,
                              DWORD mapId) override;
};

// One 32 x 32 picture (an image, else an icon) on the header's near-white background;
// with neither it paints nothing. It never frees either.
class CDetailShelvantDlg : public wlwin::CWindowImpl<CDetailShelvantDlg> {
public:
    static const wchar_t* GetWndClassName() { return L"wareloom.store.icon"; }
    ~CDetailShelvantDlg() override;
    HWND CreatePane(HWND parent, UINT id);
    void SetImage(Gdiplus::Image* image) { image_ = image; }
    void SetIcon(HICON icon) { icon_ = icon; }
    BOOL ProcessWindowMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result,
                              DWORD mapId) override;

private:
    void Draw(HDC dc);
    Gdiplus::Image* image_ = nullptr;
    HICON icon_ = nullptr;
};

class CWHHtmlContainerWindow : public wlwin::CWindowImpl<CWHHtmlContainerWindow> {
public:
    enum : UINT { kBrowserId = 6, kTimerNavigate = 1, kNavigateDelayMs = 500 };
    static const wchar_t* GetWndClassName() { return L"wareloom.store.browser"; }

    CWHHtmlContainerWindow();
    ~CWHHtmlContainerWindow() override;

    HWND Create(HWND parent, UINT id, bool visible, COLORREF background);
    // Stores the fallback when one is given and navigates 500 ms later; a second call
    // within that time replaces the first.
    void Navigate(const std::wstring& url, const std::wstring& fallback = std::wstring());
    const std::wstring& Url() const { return url_; }
    const std::wstring& Fallback() const { return fallback_; }
    bool ErrorShown() const { return error_ != 0; }
    HWND BrowserWindow() const { return browser_; }
    bool SinkConnected() const { return cookie_ != 0; }
    // Opens an address that wants a new window; tests record instead. Only web addresses.
    void SetOpener(std::function<bool(const std::wstring& url)> fn) { opener_ = std::move(fn); }

    BOOL ProcessWindowMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result,
                              DWORD mapId) override;

private:
    class Sink;
    friend class Sink;
    void SetUpBrowser();
    void Disconnect();
    IWebBrowser2* Browser();
    void Go(IWebBrowser2* browser, const std::wstring& url);
    void DoNavigate();
    void OnNavigateComplete();
    void OnNavigateError(const std::wstring& failed, VARIANT_BOOL* cancel);
    void OnNewWindow(const std::wstring& url, VARIANT_BOOL* cancel);
    void ScrollLine(bool up);

    HWND browser_ = nullptr;
    std::wstring url_, fallback_;
    LONG error_ = 0;
    COLORREF background_ = RGB(255, 255, 255);
    Sink* sink_ = nullptr;
    IConnectionPoint* point_ = nullptr;
    DWORD cookie_ = 0;
    std::function<bool(const std::wstring& url)> opener_;
};
