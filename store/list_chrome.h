// What the two owner-drawn lists share: a tooltip over the whole list, the overlay panel of
// layout 9004, a back buffer for drawing rows, the background brush, and the owner-draw,
// colour and size messages that every such list answers the same way.
#pragma once

#include <windows.h>

#include <string>

#include "sk_dialog.h"

class ListChrome {
public:
    ~ListChrome();
    // Loads the overlay (hidden child of the list) and makes the tooltip; initialDelay -1
    // keeps the system's.
    void Init(HWND list, int maxTipWidth, int initialDelay);
    void SetTipText(const std::wstring& text);
    void SetTipWidth(int width);
    // The back buffer, at least w by h, selected into a memory DC compatible with `dc`.
    HDC Buffer(HDC dc, int w, int h);
    // Mouse messages go to the tooltip first; owner-draw, list colour and size messages
    // are answered here (size lets the message go on). True when `result` is the answer.
    template <typename Draw>
    bool Handle(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result, int rowHeight, COLORREF background,
                Draw draw) {
        if (Common(wnd, msg, wParam, lParam, result, rowHeight, background)) return true;
        if (msg == WM_DRAWITEM || msg == kDrawItem) {
            draw(reinterpret_cast<const DRAWITEMSTRUCT*>(lParam));
            result = TRUE;
            return true;
        }
        return false;
    }
    CSkDialogView overlay;
    HWND tooltip = nullptr;

private:
    static const UINT kDrawItem;
    bool Common(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result, int rowHeight, COLORREF background);
    HWND list_ = nullptr;
    HBRUSH brush_ = nullptr;
    HDC mem_ = nullptr;
    HBITMAP bmp_ = nullptr;
    HGDIOBJ oldBmp_ = nullptr;
    SIZE size_ = {0, 0};
};
