// What the owner-drawn lists share: a tooltip over the whole list, the overlay panel of
// layout 9004, a back buffer for drawing rows, the background brush, and the owner-draw,
// colour and size messages that every such list answers the same way. RowPointer adds
// what the two list views (the catalogue list, the update group lists) share on top.
#pragma once

#include <windows.h>

#include <string>

#include "sk_dialog.h"
#include "soft_item.h"

class ListChrome {
public:
    ~ListChrome();
    // Loads the overlay (hidden child of the list) and makes the tooltip; initialDelay -1
    // keeps the system's.
    void Init(HWND list, int maxTipWidth, int initialDelay);
    void SetTipText(const std::wstring& text);
    // The tip of `item`, the row under the pointer: not sent again while that item's tip
    // shows with this text; an empty text hides the tip and clears it.
    void ShowTip(const void* item, const std::wstring& text);
    // The rows are gone: no tip belongs to one, and the old text must not show over new rows
    // (the tool covers the whole list).
    void ForgetTipItem() { ShowTip(nullptr, std::wstring()); }
    const std::wstring& TipText() const { return tipText_; }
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
    const void* tipItem_ = nullptr;
    std::wstring tipText_;
};

// What the right-hand part of an item's row shows, from the item's state, in both list views.
struct ItemRowLayout {
    enum Layout { kIdleButton, kIdleText, kRunning, kConnecting, kFailed, kFinishedText, kFinishedButton };
    static Layout RowLayout(const SoftItemData& item);
};

// The pointer over the rows of an owner-drawn list view whose rows hold controls: the row
// and control under it, the press of a row's button, and the messages both list views
// answer alike. Controls are the lists' own numbers, 0 for none.
class RowPointer {
public:
    // On every mouse move: asks once per entry for the leave notice.
    void TrackLeave(HWND list);
    // The pointer is over `control` of `row` (-1: none); true when that changed, with the
    // row it left in `*oldRow`: both rows want repainting.
    bool MoveHover(int row, int control, int* oldRow);
    // The same, with both rows handed to `redraw` when it changed.
    template <typename Redraw>
    void MoveHover(int row, int control, Redraw redraw) {
        int old;
        if (!MoveHover(row, control, &old)) return;
        redraw(old);
        redraw(row);
    }
    // A press on `control` of `row`; true when it is `button`, the row's button, which then
    // shows pressed and wants repainting.
    bool Press(int row, int control, int button);
    // A press that counts without showing on a button (the paging row finds its button on
    // release).
    void PressRow() { pressed_ = true; }
    // The press is over: whether there was one.
    bool Release();
    // The frame of the button `button` of `row`: 0 normal, 1 under the pointer, 2 pressed.
    int ButtonFrame(int row, int button) const;
    int HoverRow() const { return hoverRow_; }
    // The rows are gone: nothing is under the pointer.
    void Forget();
    // The pointer has left the list: nothing is under it, and the next move asks
    // for the leave notice again. The row it left (-1: none).
    int Leave();
    // The only selected row becomes `row` (-1: none), as a click selects.
    static void SelectOnly(HWND list, int row);
    // The reflected delete and compare notices, a white erase, and the leave notice (nothing
    // under the pointer, the list repainted). True when `result` is the answer.
    bool Handle(HWND wnd, UINT msg, WPARAM wParam, LRESULT& result);

private:
    int hoverRow_ = -1;
    int hover_ = 0;
    bool pressed_ = false;
    bool tracking_ = false;
};

// What both list views answer before their own messages: the chrome's (drawing rows with
// `draw`), then the pointer's. True when `result` is the answer.
template <typename Draw>
bool HandleItemListMessage(ListChrome& chrome, RowPointer& pointer, HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam,
                           LRESULT& result, int rowHeight, COLORREF background, Draw draw) {
    return chrome.Handle(wnd, msg, wParam, lParam, result, rowHeight, background, draw) ||
           pointer.Handle(wnd, msg, wParam, result);
}
