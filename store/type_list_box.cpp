/*
 * Turns a standard list box into an owner-drawn list of texts with optional counts, scrolled by
 * two arrow bands in its frame instead of a scroll bar. The item data of a row holds a type id,
 * through which GetTypeItem finds the object in items_. WM_NCCALCSIZE decides whether the bands
 * exist and sets lastTop_, which scrolling and arrow drawing rely on, so RecalcFrame must follow a
 * change of the rows. A press on a band scrolls once and starts a timer that repeats the step
 * while the button is down. A press on a row is remembered in pressed_, and the release reports
 * that item to the callback.
 */
#include "type_list_box.h"

#include <windowsx.h>
#undef SubclassWindow  // windowsx.h names a macro after our method

#include "draw_util.h"
#include "sk_resource.h"

namespace {

const COLORREF kBackground = RGB(227, 237, 248);
const COLORREF kHover = RGB(180, 217, 255);
const COLORREF kSelected = RGB(112, 154, 196);
const COLORREF kBorder = RGB(163, 186, 210);
const COLORREF kBottomLine = RGB(181, 211, 222);
const COLORREF kHighlight = RGB(255, 255, 255);
// Width of one picture in the arrow bitmaps, which hold four side by side: 0 normal, 1 hot, 2
// pressed, 3 disabled. Frame 3 thus starts at x 402.
const int kFrameWidth = 134;

bool g_firstFramePaint = true;

// LineTo leaves out the end point, so x2 and y2 are exclusive. The old pen goes back before the
// deletion, because a pen still selected in a device context cannot be deleted.
void Line(HDC dc, COLORREF colour, int x1, int y1, int x2, int y2) {
    HPEN pen = CreatePen(PS_SOLID, 1, colour);
    HGDIOBJ old = SelectObject(dc, pen);
    MoveToEx(dc, x1, y1, nullptr);
    LineTo(dc, x2, y2);
    SelectObject(dc, old);
    DeleteObject(pen);
}

// The high bit tells whether the button is down at this moment; the low bit is about earlier
// presses and is masked out.
bool LeftButtonDown() { return (GetAsyncKeyState(VK_LBUTTON) & 0x8000) != 0; }

}  // namespace

// Asked on every tick of the arrow timer. It can be replaced to simulate a held button, but must
// not be null, because it is called unchecked.
bool (*g_typeListButtonState)() = &LeftButtonDown;

// The fonts come from the shared pool. The list only borrows them, and the destructor leaves them
// alone.
CTypeListBox::CTypeListBox() {
    font_ = SkFontPool::Instance().GetFont(0);
    bold_ = SkFontPool::Instance().GetFont(4);
}

CTypeListBox::~CTypeListBox() {
    if (bg_) DeleteObject(bg_);
    if (m_hWnd) ::DestroyWindow(m_hWnd);
}

// Calling it again returns the existing window and ignores the arguments. A style of 0 selects the
// default set, and a null rectangle makes an empty window to be sized later.
HWND CTypeListBox::Create(HWND parent, const RECT* rc, const wchar_t* name, DWORD style, DWORD exStyle, UINT id) {
    if (m_hWnd) return m_hWnd;
    if (!style) style = WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN;
    RECT r = rc ? *rc : RECT{0, 0, 0, 0};
    HWND wnd = storedraw::CreateSubclassed(*this, L"LISTBOX", name, style, exStyle, r, parent, id);
    if (!wnd) return nullptr;
    SendMessageW(wnd, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
    return wnd;
}

// Made on first use and kept until the destructor. It is also handed to Windows as the answer to
// WM_CTLCOLORLISTBOX, so callers must not delete it.
HBRUSH CTypeListBox::Background() {
    if (!bg_) bg_ = CreateSolidBrush(kBackground);
    return bg_;
}

// Type ids must be unique, since GetTypeItem finds an object by nothing else. On success the list
// owns the item and deletes it later; on -1 it stays with the caller.
int CTypeListBox::AttachItemData(int row, CTypeListItemData* item) {
    if (!item) return -1;
    for (CTypeListItemData* it : items_)
        if (it->typeId == item->typeId) return -1;
    items_.push_back(item);
    if (m_hWnd) SendMessageW(m_hWnd, LB_SETITEMDATA, row, item->typeId);
    return row;
}

// The lookup goes through the row's item data, so the order of items_ need not match the rows. A
// type id of -1 cannot be used, because it would read as LB_ERR.
CTypeListItemData* CTypeListBox::GetTypeItem(int row) const {
    if (!m_hWnd || row < 0) return nullptr;
    LRESULT data = SendMessageW(m_hWnd, LB_GETITEMDATA, row, 0);
    if (data == LB_ERR) return nullptr;
    for (CTypeListItemData* it : items_)
        if (it->typeId == static_cast<int>(data)) return it;
    return nullptr;
}

void CTypeListBox::DeleteAllItems() {
    for (CTypeListItemData* it : items_) delete it;
    // Emptied before the control is reset, so a row painted in between finds no object and DrawRow
    // returns, instead of using a deleted one.
    items_.clear();
    pressed_ = -1;
    if (m_hWnd) SendMessageW(m_hWnd, LB_RESETCONTENT, 0, 0);
}

int CTypeListBox::AddRow(CTypeListItemData* item, int height) {
    if (!m_hWnd || !item) return -1;
    LRESULT row = SendMessageW(m_hWnd, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item->text.c_str()));
    // Covers both LB_ERR and LB_ERRSPACE, which are negative.
    if (row < 0) return -1;
    // Replaces the height that WM_MEASUREITEM gave from the font; the frame calculation adds up
    // these heights.
    SendMessageW(m_hWnd, LB_SETITEMHEIGHT, row, height);
    if (AttachItemData(static_cast<int>(row), item) < 0) {
        // The row was added before its type id could be refused, so it is taken out again. The
        // item is not deleted here and remains the caller's.
        SendMessageW(m_hWnd, LB_DELETESTRING, row, 0);
        return -1;
    }
    return static_cast<int>(row);
}

std::wstring CTypeListBox::RowText(const CTypeListItemData& item) {
    // Only -1 hides the count; a count of 0 is shown as "(0)".
    if (item.count == -1) return item.text;
    return item.text + L"(" + std::to_wstring(item.count) + L")";
}

// Shortens the name and keeps the count whole. For "Games" with 12 it tries "Games(12)", then
// "Game…(12)", "Gam…(12)" and so on down to "…(12)", and returns the first that fits.
std::wstring CTypeListBox::FittedRowText(HDC dc, const CTypeListItemData& item, int width) {
    auto widthOf = [dc](const std::wstring& t) {
        SIZE size = {0, 0};
        GetTextExtentPoint32W(dc, t.c_str(), static_cast<int>(t.size()), &size);
        return static_cast<int>(size.cx);
    };
    const std::wstring whole = RowText(item);
    if (widthOf(whole) <= width) return whole;
    // RowText starts with the name, so what follows it is the bracketed count.
    const std::wstring count = item.count == -1 ? std::wstring() : whole.substr(item.text.size());
    std::wstring name = item.text;
    while (!name.empty()) {
        name.pop_back();
        const std::wstring t = name + L"\u2026" + count;
        if (widthOf(t) <= width) return t;
    }
    // Not even the ellipsis and the count fit. The count alone is returned, though it may be too
    // wide; a row without a count returns its full text, which DrawTextW then cuts.
    return count.empty() ? whole : count;
}

// Nothing moves or changes size; SWP_FRAMECHANGED alone makes Windows send WM_NCCALCSIZE, where
// the bands and the last top row are worked out again.
void CTypeListBox::RecalcFrame() {
    if (m_hWnd)
        SetWindowPos(m_hWnd, nullptr, 0, 0, 0, 0,
                     SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
}

int CTypeListBox::RowAt(POINT pt) const {
    LRESULT r = SendMessageW(m_hWnd, LB_ITEMFROMPOINT, 0, MAKELPARAM(pt.x, pt.y));
    if (HIWORD(r)) return -1;  // outside every row
    return LOWORD(r);
}

void CTypeListBox::DrawRow(const DRAWITEMSTRUCT* dis) {
    // An empty list box can ask for a focus drawing with item -1.
    if (dis->itemID == static_cast<UINT>(-1)) return;
    CTypeListItemData* item = GetTypeItem(static_cast<int>(dis->itemID));
    if (!item) return;
    HDC dc = dis->hDC;
    RECT rc = dis->rcItem;
    int oldMode = SetBkMode(dc, TRANSPARENT);
    HGDIOBJ oldFont = SelectObject(dc, font_);
    COLORREF oldColour;
    const bool selected = (dis->itemState & ODS_SELECTED) != 0;
    if (selected) {
        // Painting records the selection too, so a row selected from outside with LB_SETCURSEL
        // becomes the pressed row once it is drawn.
        pressed_ = static_cast<int>(dis->itemID);
        SelectObject(dc, bold_);
        HBRUSH b = CreateSolidBrush(kSelected);
        FillRect(dc, &rc, b);
        DeleteObject(b);
        oldColour = SetTextColor(dc, RGB(255, 255, 255));
    } else {
        // The hovered row is recognised by its rectangle and not by its index. After scrolling the
        // same rectangle belongs to another row, which is why the wheel handler clears hover_.
        if (EqualRect(&rc, &hover_)) {
            HBRUSH b = CreateSolidBrush(kHover);
            FillRect(dc, &rc, b);
            DeleteObject(b);
            // The highlight has moved here from another row. That row is invalidated now so that
            // it loses its colour, and this one is remembered in its place. A top of 2000 is the
            // mark for no row.
            if (!EqualRect(&lastHover_, &hover_)) {
                if (lastHover_.top != 2000) InvalidateRect(m_hWnd, &lastHover_, FALSE);
                lastHover_ = hover_;
            }
        } else {
            FillRect(dc, &rc, Background());
        }
        oldColour = SetTextColor(dc, item->textColour);
    }
    RECT text = rc;
    text.left += item->indent;
    std::wstring t = FittedRowText(dc, *item, text.right - text.left);
    // DT_NOPREFIX shows an ampersand as it is. DT_END_ELLIPSIS takes care of the texts that
    // FittedRowText returns although they are too wide.
    DrawTextW(dc, t.c_str(), static_cast<int>(t.size()), &text, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS);

    const int top = static_cast<int>(SendMessageW(m_hWnd, LB_GETTOPINDEX, 0, 0));
    const int count = static_cast<int>(SendMessageW(m_hWnd, LB_GETCOUNT, 0, 0));
    const bool last = static_cast<int>(dis->itemID) == count - 1;
    const bool atTop = static_cast<int>(dis->itemID) == top;
    // The first visible row gets no highlight at its top edge, and the last row of the list no
    // separator below. The selected row leaves out the right border, so it looks open towards that
    // side.
    if (!selected && !atTop) Line(dc, kHighlight, rc.left + 1, rc.top, rc.right - 1, rc.top);
    if (selected) {
        Line(dc, kBorder, rc.left + 1, rc.bottom - 1, rc.right, rc.bottom - 1);
    } else if (!last) {
        Line(dc, kBottomLine, rc.left + 1, rc.bottom - 1, rc.right - 1, rc.bottom - 1);
    }
    if (!selected) Line(dc, kBorder, rc.right - 1, rc.top, rc.right - 1, rc.bottom + 1);

    SetTextColor(dc, oldColour);
    // The old font was saved before the bold one went in, so this restores the original font in
    // both cases.
    SelectObject(dc, oldFont);
    SetBkMode(dc, oldMode);
}

void CTypeListBox::DrawRightBorder(HDC dc, const RECT& client) {
    Line(dc, kBorder, client.right - 1, client.top, client.right - 1, client.bottom);
}

// Draws one band. The requested state gives way to frame 3 when the list cannot scroll further
// that way. That depends on the current top row, so callers scroll first and draw afterwards.
void CTypeListBox::DrawArrow(bool up, int state) {
    if (!arrows_ || !m_hWnd) return;
    const int top = static_cast<int>(SendMessageW(m_hWnd, LB_GETTOPINDEX, 0, 0));
    int frame = state;
    if (up && top == 0) frame = 3;
    if (!up && top >= lastTop_) frame = 3;
    (up ? upFrame_ : downFrame_) = frame;
    RECT wr;
    GetWindowRect(m_hWnd, &wr);
    const int w = wr.right - wr.left, h = wr.bottom - wr.top;
    // The bands lie outside the client area, so the context of the whole window is needed; its
    // origin is the window's top left corner.
    HDC dc = GetWindowDC(m_hWnd);
    if (!dc) return;
    const int y = up ? 0 : h - kArrowBand;
    RECT band = {0, y, w, y + kArrowBand};
    FillRect(dc, &band, Background());
    if (HBITMAP bmp = SkBmpPool::Instance().GetBitmap(up ? 215 : 216)) {
        HDC mem = CreateCompatibleDC(dc);
        HGDIOBJ old = SelectObject(mem, bmp);
        // The last column is kept for the border, and picture and band are centred on each other.
        // A width of 135 shows the full 134 pixels. At 101 the middle 100 are shown, starting 17
        // pixels into the frame; at 201 the picture starts at x 33.
        const int cw = w - 1 < kFrameWidth ? w - 1 : kFrameWidth;
        BitBlt(dc, (w - 1 - cw) / 2, y, cw, kArrowBand, mem, frame * kFrameWidth + (kFrameWidth - cw) / 2, 0, SRCCOPY);
        SelectObject(mem, old);
        DeleteDC(mem);
    }
    Line(dc, kBorder, w - 1, y, w - 1, y + kArrowBand);
    ReleaseDC(m_hWnd, dc);
}

void CTypeListBox::DrawArrows(int upState, int downState) {
    DrawArrow(true, upState);
    DrawArrow(false, downState);
}

// Moves by one row within 0 and lastTop_. Without bands lastTop_ is 0, so the list is held at its
// first row.
void CTypeListBox::ScrollLine(bool up) {
    const int top = static_cast<int>(SendMessageW(m_hWnd, LB_GETTOPINDEX, 0, 0));
    int next = up ? top - 1 : top + 1;
    if (next < 0) next = 0;
    if (lastTop_ >= 0 && next > lastTop_) next = lastTop_;
    if (next != top) SendMessageW(m_hWnd, LB_SETTOPINDEX, next, 0);
}

// TRUE means that the message is finished and result is the answer. FALSE leaves it to the list
// box's own handling.
BOOL CTypeListBox::ProcessWindowMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result, DWORD) {
    switch (msg) {
    case WM_DRAWITEM:
    // Owner-draw messages are accepted both directly and as the parent sends them back, with
    // kReflectBase added.
    case wlwin::kReflectBase + WM_DRAWITEM:
        DrawRow(reinterpret_cast<const DRAWITEMSTRUCT*>(lParam));
        result = TRUE;
        return TRUE;
    case WM_MEASUREITEM:
    case wlwin::kReflectBase + WM_MEASUREITEM: {
        auto* mis = reinterpret_cast<MEASUREITEMSTRUCT*>(lParam);
        HDC dc = GetDC(wnd);
        HGDIOBJ old = SelectObject(dc, font_);
        TEXTMETRICW tm = {};
        GetTextMetricsW(dc, &tm);
        SelectObject(dc, old);
        ReleaseDC(wnd, dc);
        // Only a first height taken from the font; AddRow sets the real one for each row.
        mis->itemHeight = mis->CtlType == ODT_MENU ? GetSystemMetrics(SM_CYMENU) : tm.tmHeight;
        result = TRUE;
        return TRUE;
    }
    case wlwin::kReflectBase + WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORLISTBOX: {
        HDC dc = reinterpret_cast<HDC>(wParam);
        RECT client;
        GetClientRect(wnd, &client);
        DrawRightBorder(dc, client);
        result = reinterpret_cast<LRESULT>(Background());
        return TRUE;
    }
    case WM_ERASEBKGND: {
        RECT client;
        GetClientRect(wnd, &client);
        HDC dc = reinterpret_cast<HDC>(wParam);
        FillRect(dc, &client, Background());
        DrawRightBorder(dc, client);
        result = 1;
        return TRUE;
    }
    case WM_NCCALCSIZE: {
        RECT* rc = reinterpret_cast<RECT*>(lParam);  // both forms start with the new window rectangle
        // Must be read before the default handling, which turns the window rectangle into the
        // client rectangle in the same structure.
        const int height = rc->bottom - rc->top;
        result = DefWindowProc(msg, wParam, lParam);
        const int count = static_cast<int>(SendMessageW(wnd, LB_GETCOUNT, 0, 0));
        int sum = 0;
        for (int i = 0; i < count; ++i) sum += static_cast<int>(SendMessageW(wnd, LB_GETITEMHEIGHT, i, 0));
        // The test allows for one band, although two are taken off. With bands of 20 pixels, three
        // rows of 31 need a height of 113 to do without arrows.
        if (height < sum + kArrowBand) {
            arrows_ = true;
            rc->top += kArrowBand;
            rc->bottom -= kArrowBand;
            // Keeps the client area from turning inside out when the window is lower than both
            // bands together.
            if (rc->bottom < rc->top) rc->bottom = rc->top;
            fullHeight_ = height - 1;
            const int remaining = height - 2 * kArrowBand;
            const int rowH = count ? static_cast<int>(SendMessageW(wnd, LB_GETITEMHEIGHT, 0, 0)) : 0;
            // Uses the height of the first row for all, so lastTop_ is right only while the rows
            // are equally high. At height 112, 72 pixels remain, 72 / 31 gives 2 rows, and of 3
            // rows the last top one is 3 - 2 = 1.
            const int fit = remaining > 0 && rowH > 0 ? remaining / rowH : 0;
            lastTop_ = count - fit;
            if (lastTop_ < 0) lastTop_ = 0;
        } else {
            arrows_ = false;
            fullHeight_ = 0;
            lastTop_ = 0;
        }
        return TRUE;
    }
    case WM_NCPAINT: {
        if (g_firstFramePaint) {
            // Cleared before the call, because the new frame calculation can bring another
            // WM_NCPAINT, which would otherwise start it over again.
            g_firstFramePaint = false;
            RecalcFrame();
        }
        result = DefWindowProc(msg, wParam, lParam);
        // After the default painting, which would otherwise cover the bands.
        DrawArrows(upHot_ ? 1 : 0, downHot_ ? 1 : 0);
        return TRUE;
    }
    case WM_NCHITTEST: {
        result = DefWindowProc(msg, wParam, lParam);
        // Client points and lists without bands keep the default answer.
        if (result == HTCLIENT || !arrows_) return TRUE;
        POINT pt = {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        RECT wr;
        GetWindowRect(wnd, &wr);
        if (pt.x >= wr.left && pt.x < wr.right) {
            // The scroll-bar codes serve only as names for the bands: HTVSCROLL is the upper one
            // and HTHSCROLL the lower. The other frame handlers tell them apart by these codes.
            if (pt.y >= wr.top && pt.y < wr.top + kArrowBand) result = HTVSCROLL;
            else if (pt.y >= wr.bottom - kArrowBand && pt.y < wr.bottom) result = HTHSCROLL;
        }
        return TRUE;
    }
    case WM_NCMOUSEMOVE: {
        if (!frameTracking_) {
            // Windows sends WM_NCMOUSELEAVE only when asked, and once per request. The flag avoids
            // asking again on every move, and the leave handler clears it so that the next entry
            // asks anew.
            TRACKMOUSEEVENT tme = {sizeof tme, TME_LEAVE | TME_NONCLIENT, wnd, 0};
            TrackMouseEvent(&tme);
            frameTracking_ = true;
        }
        if (wParam == HTVSCROLL && !upHot_) {
            upHot_ = true;
            DrawArrow(true, 1);
        } else if (wParam == HTHSCROLL && !downHot_) {
            downHot_ = true;
            DrawArrow(false, 1);
        }
        result = 0;
        return TRUE;
    }
    case WM_NCMOUSELEAVE:
        frameTracking_ = false;
        if (upHot_) DrawArrow(true, 0);
        if (downHot_) DrawArrow(false, 0);
        upHot_ = downHot_ = false;
        result = 0;
        return TRUE;
    case WM_NCLBUTTONDOWN:
    case WM_NCLBUTTONDBLCLK: {
        // The list box's own handling would start a modal scroll-bar drag for these hit
        // codes, which has no bar to drag: the bands are ours alone.
        if (wParam != HTVSCROLL && wParam != HTHSCROLL) break;
        const bool up = wParam == HTVSCROLL;
        // Scrolling comes before the drawing, so both arrows see the new top row. The other arrow
        // is redrawn as well, since it may just have become usable: after the first step down, the
        // up arrow changes from 3 to 0.
        ScrollLine(up);
        DrawArrow(up, 2);
        DrawArrow(!up, 0);
        // The mouse is not captured, so the button-up message may go to another window. The timer
        // therefore asks for the button's state on each tick.
        SetTimer(wnd, up ? kTimerUp : kTimerDown, kRepeatMs, nullptr);
        result = 0;
        return TRUE;
    }
    case WM_TIMER:
        if (wParam == kTimerUp || wParam == kTimerDown) {
            const bool up = wParam == kTimerUp;
            if (g_typeListButtonState()) {
                ScrollLine(up);
                DrawArrow(up, 2);
                DrawArrow(!up, 0);
            } else {
                // The release is noticed here, up to one period late; this tick does not scroll
                // any more.
                KillTimer(wnd, wParam);
                DrawArrow(up, 1);
            }
            result = 0;
            return TRUE;
        }
        break;
    case WM_MOUSEMOVE: {
        if (!tracking_) {
            TRACKMOUSEEVENT tme = {sizeof tme, TME_LEAVE, wnd, 0};
            TrackMouseEvent(&tme);
            tracking_ = true;
        }
        POINT pt = {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        int row = RowAt(pt);
        if (row < 0) {
            // An empty rectangle equals no row, so the row highlighted last is painted plain
            // again.
            hover_ = RECT{0, 0, 0, 0};
            if (lastHover_.top != 2000) InvalidateRect(wnd, &lastHover_, FALSE);
        } else {
            RECT rc;
            SendMessageW(wnd, LB_GETITEMRECT, row, reinterpret_cast<LPARAM>(&rc));
            // Repaints only when the pointer reaches another row. The row it left is invalidated
            // by DrawRow while it paints the new one.
            if (!EqualRect(&rc, &hover_)) {
                hover_ = rc;
                InvalidateRect(wnd, &rc, FALSE);
            }
        }
        result = 0;
        return TRUE;
    }
    case WM_MOUSELEAVE:
        tracking_ = false;
        // Lies far below the rows and matches none of them, so the repaint removes the highlight.
        hover_ = RECT{0, 2000, 0, 2000};
        if (lastHover_.top != 2000) InvalidateRect(wnd, &lastHover_, FALSE);
        result = 0;
        return TRUE;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: {
        POINT pt = {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        int row = RowAt(pt);
        if (row >= 0) {
            pressed_ = row;
            // The press is handled completely here, and LB_SETCURSEL does not notify the parent,
            // so the callback on release is how a click gets out.
            SendMessageW(wnd, LB_SETCURSEL, row, 0);
        }
        InvalidateRect(wnd, nullptr, FALSE);
        result = 0;
        return TRUE;
    }
    case WM_LBUTTONUP: {
        POINT pt = {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        int row = RowAt(pt);
        if (row >= 0 && callback_) {
            // The pressed row counts, not the one under the pointer: pressing row 1 and releasing
            // over row 2 reports row 1. The item can be null, and the callback has to cope with
            // that.
            CTypeListItemData* item = GetTypeItem(pressed_ >= 0 ? pressed_ : row);
            callback_->OnClick(callbackId_, item);
        }
        result = 0;
        return TRUE;
    }
    case WM_MOUSEWHEEL: {
        // The rows move under a resting pointer, so the old highlight is dropped until the next
        // mouse move.
        hover_ = RECT{0, 2000, 0, 2000};
        // Only the sign of the delta counts: each message moves one row, however large the delta.
        ScrollLine(GET_WHEEL_DELTA_WPARAM(wParam) > 0);
        DrawArrows(0, 0);
        InvalidateRect(wnd, nullptr, FALSE);
        result = 0;
        return TRUE;
    }
    case WM_VSCROLL:
        // The default handling comes first because it changes the top row, on which the arrow
        // frames depend.
        result = DefWindowProc(msg, wParam, lParam);
        DrawArrows(0, 0);
        return TRUE;
    case WM_SETFOCUS: {
        HWND parent = GetParent(wnd);
        HWND grand = parent ? GetParent(parent) : nullptr;
        // Passes the keyboard focus on to the parent's parent, so the list does not keep it after
        // a click. Without such a window the focus stays where it is.
        if (grand) SetFocus(grand);
        result = 0;
        return TRUE;
    }
    default:
        break;
    }
    return FALSE;
}
