/*
 * Gives owner-drawn lists one path for the messages they share: ListChrome sees a message first,
 * relays mouse input to the tooltip and answers measuring, colour and drawing, and RowPointer then
 * takes erasing and the leave notice. Init has to run before a tip or the overlay can appear,
 * while the back buffer and the brush are made on first use and freed with the object.
 * RowPointer's hover and press state feeds ButtonFrame, so a change there shows only after the
 * affected rows are repainted. ItemRowLayout keeps no state and decides from the item's flags
 * alone.
 */
#include "list_chrome.h"

#include <commctrl.h>

#include "draw_util.h"
#include "sk_resource.h"
#include "window.h"

const UINT ListChrome::kDrawItem = wlwin::kReflectBase + WM_DRAWITEM;

ListChrome::~ListChrome() {
    if (mem_) {
        // A bitmap cannot be deleted while it is selected into a DC, so the DC's first bitmap goes
        // back in before bmp_ is freed.
        SelectObject(mem_, oldBmp_);
        DeleteDC(mem_);
    }
    if (bmp_) DeleteObject(bmp_);
    if (brush_) DeleteObject(brush_);
}

void ListChrome::Init(HWND list, int maxTipWidth, int initialDelay) {
    list_ = list;
    std::string xml;
    if (SkLoadResourceData(9004, &xml, "xml") && overlay.LoadLayoutXml(xml.c_str())) {
        RECT rc = {0, 0, 300, 100};
        overlay.Create(list, &rc, WS_CHILD | WS_CLIPCHILDREN, 0, 9004);
        ShowWindow(overlay.m_hWnd, SW_HIDE);
    }
    tooltip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP, 0, 0, 0,
                              0, list, nullptr, nullptr, nullptr);
    if (!tooltip) return;
    TOOLINFOW ti = {};
    ti.cbSize = sizeof ti;
    // The tool is the list window itself. TTF_SUBCLASS is not set, so the tooltip learns of mouse
    // movement only from the relay in Common.
    ti.uFlags = TTF_IDISHWND;
    ti.hwnd = list;
    ti.uId = reinterpret_cast<UINT_PTR>(list);
    ti.lpszText = const_cast<wchar_t*>(L"");
    SendMessageW(tooltip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
    SendMessageW(tooltip, TTM_ACTIVATE, TRUE, 0);
    SendMessageW(tooltip, TTM_SETMAXTIPWIDTH, 0, maxTipWidth);
    // Milliseconds: a tip closes after five seconds over a still pointer.
    SendMessageW(tooltip, TTM_SETDELAYTIME, TTDT_AUTOPOP, 5000);
    if (initialDelay >= 0) SendMessageW(tooltip, TTM_SETDELAYTIME, TTDT_INITIAL, initialDelay);
}

void ListChrome::SetTipText(const std::wstring& text) {
    tipText_ = text;
    if (!tooltip) return;
    TOOLINFOW ti = {};
    ti.cbSize = sizeof ti;
    // hwnd and uId together name the tool, so they must equal the pair registered in Init.
    ti.hwnd = list_;
    ti.uId = reinterpret_cast<UINT_PTR>(list_);
    ti.lpszText = const_cast<wchar_t*>(text.c_str());
    SendMessageW(tooltip, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&ti));
    if (text.empty()) SendMessageW(tooltip, TTM_POP, 0, 0);
}

void ListChrome::ShowTip(const void* item, const std::wstring& text) {
    // The same item with another text, as when the pointer moves from name to description, still
    // gets through. The item pointer is only compared, never read.
    if (item == tipItem_ && text == tipText_ && !text.empty()) return;
    tipItem_ = text.empty() ? nullptr : item;
    SetTipText(text);
}

void ListChrome::SetTipWidth(int width) {
    if (tooltip) SendMessageW(tooltip, TTM_SETMAXTIPWIDTH, 0, width);
}

HDC ListChrome::Buffer(HDC dc, int w, int h) {
    if (!mem_) {
        mem_ = CreateCompatibleDC(dc);
        oldBmp_ = GetCurrentObject(mem_, OBJ_BITMAP);
    }
    if (!bmp_ || size_.cx != w || size_.cy != h) {
        HBITMAP b = CreateCompatibleBitmap(dc, w, h);
        // The new bitmap is selected first, which releases the old one so that it can be deleted.
        SelectObject(mem_, b);
        if (bmp_) DeleteObject(bmp_);
        bmp_ = b;
        size_ = SIZE{w, h};
    }
    return mem_;
}

bool ListChrome::Common(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result, int rowHeight,
                        COLORREF background) {
    // The relay does not consume the message, so the list still handles the mouse itself.
    if (msg >= WM_MOUSEFIRST && msg <= WM_MOUSELAST && tooltip) {
        MSG m = {wnd, msg, wParam, lParam, 0, {0, 0}};
        SendMessageW(tooltip, TTM_RELAYEVENT, 0, reinterpret_cast<LPARAM>(&m));
    }
    switch (msg) {
    case wlwin::kReflectBase + WM_MEASUREITEM:
    case WM_MEASUREITEM:
        reinterpret_cast<MEASUREITEMSTRUCT*>(lParam)->itemHeight = static_cast<UINT>(rowHeight);
        result = TRUE;
        return true;
    case wlwin::kReflectBase + WM_CTLCOLORLISTBOX:
        // Made once: the first background passed in stays for the life of the object.
        if (!brush_) brush_ = CreateSolidBrush(background);
        result = reinterpret_cast<LRESULT>(brush_);
        return true;
    case WM_SIZE:
        if (overlay.m_hWnd) {
            const int w = LOWORD(lParam), h = HIWORD(lParam);
            // Centres the panel: a client area of 500 by 400 puts it at 100, 150.
            SetWindowPos(overlay.m_hWnd, nullptr, (w - 300) / 2, (h - 100) / 2, 300, 100, SWP_NOZORDER | SWP_NOACTIVATE);
        }
        return false;
    default:
        return false;
    }
}

ItemRowLayout::Layout ItemRowLayout::RowLayout(const SoftItemData& it) {
    // The order of tests decides. A busy item that waits for its download counts as idle and shows
    // text, and finished wins over failed when both are set.
    if (!it.busy || it.downloadWaiting)
        return (it.downloadWaiting || it.installWaiting || it.installing) ? kIdleText : kIdleButton;
    if (it.finished) return (it.installWaiting || it.installing) ? kFinishedText : kFinishedButton;
    if (it.failed) return kFailed;
    if (it.connecting) return kConnecting;
    return kRunning;
}

void RowPointer::TrackLeave(HWND list) {
    if (tracking_) return;
    TRACKMOUSEEVENT tme = {sizeof tme, TME_LEAVE, list, 0};
    // Windows sends one leave notice per request. If the request fails the flag stays false and
    // the next move tries again.
    tracking_ = TrackMouseEvent(&tme) != FALSE;
}

bool RowPointer::MoveHover(int row, int control, int* oldRow) {
    if (row == hoverRow_ && control == hover_) return false;
    *oldRow = hoverRow_;
    hoverRow_ = row;
    hover_ = control;
    return true;
}

bool RowPointer::Press(int row, int control, int button) {
    // Any control counts as pressed, so Release reports presses on controls that have no pressed
    // look.
    if (control != 0) pressed_ = true;
    if (control != button) return false;
    hover_ = button;
    hoverRow_ = row;
    return true;
}

bool RowPointer::Release() {
    const bool was = pressed_;
    pressed_ = false;
    return was;
}

int RowPointer::ButtonFrame(int row, int button) const {
    return hoverRow_ == row && hover_ == button ? (pressed_ ? 2 : 1) : 0;
}

void RowPointer::Forget() {
    // tracking_ is left alone, because the pointer may still be inside the list with a leave
    // notice pending.
    hoverRow_ = -1;
    hover_ = 0;
}

int RowPointer::Leave() {
    const int left = hoverRow_;
    tracking_ = false;
    Forget();
    return left;
}

void RowPointer::SelectOnly(HWND list, int row) {
    const LONG_PTR style = GetWindowLongPtrW(list, GWL_STYLE);
    if (!(style & LVS_SINGLESEL)) SetWindowLongPtrW(list, GWL_STYLE, style | LVS_SINGLESEL);
    const int prev = static_cast<int>(SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
    if (prev >= 0 && prev != row) {
        LVITEMW lvi = {};
        // With state left at zero, the mask clears both bits on the old row.
        lvi.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
        SendMessageW(list, LVM_SETITEMSTATE, prev, reinterpret_cast<LPARAM>(&lvi));
    }
    if (row >= 0) {
        LVITEMW lvi = {};
        lvi.state = lvi.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
        SendMessageW(list, LVM_SETITEMSTATE, row, reinterpret_cast<LPARAM>(&lvi));
    }
}

bool RowPointer::Handle(HWND wnd, UINT msg, WPARAM wParam, LRESULT& result) {
    switch (msg) {
    case wlwin::kReflectBase + WM_DELETEITEM:
    case wlwin::kReflectBase + WM_COMPAREITEM:
        result = 0;
        return true;
    case WM_ERASEBKGND: {
        RECT rc;
        GetClientRect(wnd, &rc);
        storedraw::FillSolid(reinterpret_cast<HDC>(wParam), rc, 0xFFFFFF);
        result = 1;
        return true;
    }
    case WM_MOUSELEAVE:
        Leave();
        InvalidateRect(wnd, nullptr, FALSE);
        result = 0;
        return true;
    default:
        return false;
    }
}
