/*
 * Shows software updates as four groups of owner-drawn rows in one scrolling pane. The frame
 * scrolls a host window, which paints the group headings and holds a list view per group;
 * AddUpdateItem picks the group, and Relayout must follow to give the lists their new heights.
 * Lists keep plain pointers to the caller's items, which must outlive their rows. Clicks reach the
 * callback as a row and a list window, which GetItem turns back into an item. Selection and check
 * changes are posted to the host, which keeps the groups in step and tells the notify window.
 */
#include "update_page.h"

#include <commctrl.h>
#include <windowsx.h>
#undef SubclassWindow  // windowsx.h names a macro after our method

#include "draw_util.h"
#include "sk_dialog.h"
#include "sk_resource.h"

using namespace storedraw;

namespace {

// COLORREF holds red in the low byte, so this is red 251, green 252, blue 253.
const COLORREF kListBg = 0xFDFCFB;
const wchar_t kListClass[] = L"Loom_Update_ListView_by_Rask11";

RECT R(int l, int t, int r, int b) { return RECT{l, t, r, b}; }
bool In(const RECT& rc, POINT pt) { return PtInRect(&rc, pt) != 0; }
std::wstring Str(int id) { return SkText(id); }

// The group lists are list views under a class name of their own.
bool RegisterListClass() {
    static bool done = false;
    if (done) return true;
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    // Starting from the system list view's own class keeps its window procedure and extra bytes;
    // only the name, style and instance are replaced below.
    if (!GetClassInfoExW(nullptr, WC_LISTVIEWW, &wc)) return false;
    wc.lpszClassName = kListClass;
    wc.style = CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS;
    wc.hInstance = GetModuleHandleW(nullptr);
    // A class that is already registered serves as well as a new one, so that error counts as
    // success.
    done = RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    return done;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Group list

CShelvantUpdateListView::CShelvantUpdateListView() {
    font_ = SkFontPool::Instance().GetFont(0);
    bold_ = SkFontPool::Instance().GetFont(4);
    underline_ = SkFontPool::Instance().GetFont(2);
}

CShelvantUpdateListView::~CShelvantUpdateListView() {
    if (m_hWnd) {
        SendMessageW(m_hWnd, LVM_DELETEALLITEMS, 0, 0);
        ::DestroyWindow(m_hWnd);
    }
}

HWND CShelvantUpdateListView::Create(HWND host, UINT id) {
    if (m_hWnd) return m_hWnd;
    if (!RegisterListClass()) return nullptr;
    RECT hc;
    GetClientRect(host, &hc);
    // Created hidden and with no height; the host's Layout sizes the list and shows it once it has
    // rows.
    HWND wnd = CreateSubclassed(
        *this, kListClass, L"",
        WS_CHILD | LVS_REPORT | LVS_SINGLESEL | LVS_OWNERDRAWFIXED | LVS_NOCOLUMNHEADER | LVS_NOSORTHEADER, 0,
        RECT{0, 0, hc.right, 0}, host, id);
    if (!wnd) return nullptr;
    SendMessageW(wnd, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
    // Nothing moves here; SWP_FRAMECHANGED makes the window recalculate its frame.
    SetWindowPos(wnd, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_FRAMECHANGED);
    LVCOLUMNW col = {};
    col.mask = LVCF_WIDTH | LVCF_TEXT;
    col.cx = hc.right;
    col.pszText = const_cast<wchar_t*>(L"");
    // Report view needs a column for its rows to have a width. Layout later fits this one to the
    // list's client area.
    SendMessageW(wnd, LVM_INSERTCOLUMNW, 0, reinterpret_cast<LPARAM>(&col));
    chrome_.Init(wnd, 300, -1);
    if (chrome_.tooltip) SendMessageW(chrome_.tooltip, TTM_SETDELAYTIME, TTDT_AUTOPOP, 1000);
    SendMessageW(wnd, LVM_SETBKCOLOR, 0, kListBg);
    ShowScrollBar(wnd, SB_HORZ, FALSE);
    return wnd;
}

// Rows count up from 0, so the new row equals the old count. The number is written into the
// caller's item, and FindItem, the redraws and the callbacks all go by it. A null item, or a held
// item that already carries the number, gives -1.
int CShelvantUpdateListView::AddItem(SoftItemData* item) {
    if (!item) return -1;
    const int row = Count();
    for (SoftItemData* it : items_)
        if (it->groupRowId == row) return -1;
    item->groupRowId = row;
    if (m_hWnd) {
        // The list view's own row is an empty placeholder; what is drawn comes from the
        // SoftItemData.
        LVITEMW lvi = {};
        lvi.mask = LVIF_TEXT;
        lvi.iItem = row;
        lvi.pszText = const_cast<wchar_t*>(L"");
        SendMessageW(m_hWnd, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&lvi));
    }
    items_.push_back(item);
    ready_ = true;
    return row;
}

SoftItemData* CShelvantUpdateListView::FindItem(int row) const {
    for (SoftItemData* it : items_)
        if (it->groupRowId == row) return it;
    return nullptr;
}

void CShelvantUpdateListView::DeleteAllItems() {
    // The pointers go before the list view is emptied, so a draw request in between finds no item.
    // The items themselves are not freed. Hover, tip and noted row are reset because they refer to
    // rows that are going away.
    items_.clear();
    pointer_.Forget();
    chrome_.ForgetTipItem();
    noted_ = -1;
    if (m_hWnd) SendMessageW(m_hWnd, LVM_DELETEALLITEMS, 0, 0);
}

// Gives 1 when all rows are checked, 0 when none is and 2 for a mixture: two checked out of three
// is 2. An empty list gives 1, so that it does not stand in the way of AllFullyChecked.
int CShelvantUpdateListView::CheckState() const {
    int checked = 0;
    for (const SoftItemData* it : items_)
        if (it->checked) ++checked;
    if (items_.empty() || checked == Count()) return 1;
    return checked == 0 ? 0 : 2;
}

void CShelvantUpdateListView::SetAllChecked(bool checked) {
    for (SoftItemData* it : items_) it->checked = checked;
    if (m_hWnd) InvalidateRect(m_hWnd, nullptr, FALSE);
}

RECT CShelvantUpdateListView::RowRect(int row) const {
    // LVM_GETITEMRECT reads the wanted part of the row from the left field, which is why
    // LVIR_BOUNDS stands there on the way in.
    RECT rc = {LVIR_BOUNDS, 0, 0, 0};
    if (!m_hWnd || !SendMessageW(m_hWnd, LVM_GETITEMRECT, row, reinterpret_cast<LPARAM>(&rc))) return RECT{};
    return rc;
}

void CShelvantUpdateListView::RedrawRow(int row) {
    if (!m_hWnd || row < 0 || row >= Count()) return;
    RECT rc = RowRect(row);
    InvalidateRect(m_hWnd, &rc, FALSE);
}

void CShelvantUpdateListView::RedrawProgress(int row) {
    if (!m_hWnd || row < 0 || row >= Count()) return;
    RECT rc = RowRect(row);
    // Only the right-hand 328 pixels are repainted: in a row 800 wide, x from 472 to 800. The name
    // and icon are left out of a progress update.
    rc.left = rc.right - 328;
    InvalidateRect(m_hWnd, &rc, FALSE);
}

void CShelvantUpdateListView::RedrawIcon(int row) {
    if (!m_hWnd || row < 0 || row >= Count()) return;
    RECT rc = RowRect(row);
    // The same 32 by 32 square that HitRow tests for kIcon; the two have to change together.
    RECT icon = R(rc.left + 30, rc.top + 11, rc.left + 62, rc.top + 43);
    InvalidateRect(m_hWnd, &icon, FALSE);
}

int CShelvantUpdateListView::RowAt(POINT pt) const {
    // Negative values are caught before the division, which rounds toward zero and would turn a
    // point just above the list into row 0. The division needs no scroll offset, since Layout
    // makes each list as tall as its rows.
    if (pt.y < 0) return -1;
    const int row = pt.y / kRowHeight;
    return row < Count() ? row : -1;
}

// Remembers the row at the pointer's height, or -1. Only y is looked at, so a pointer beside the
// list still counts.
void CShelvantUpdateListView::NoteRowUnderPointer() {
    POINT pt;
    GetCursorPos(&pt);
    ScreenToClient(m_hWnd, &pt);
    noted_ = RowAt(pt);
}

// Second half of a pair: the frame calls NoteRowUnderPointer before it scrolls and this
// afterwards. The row that was under the pointer and the one that is there now are both repainted;
// RedrawProgress ignores -1.
void CShelvantUpdateListView::RepaintNotedProgress() {
    RedrawProgress(noted_);
    NoteRowUnderPointer();
    RedrawProgress(noted_);
}

int CShelvantUpdateListView::UpdateButtonImage(const SoftItemData& it) {
    // A finished run is looked at first, so it gets 8030 even when the item is installed and has
    // no update.
    if (it.busy && it.finished) return 8030;
    return it.installed && !it.updatable ? 8007 : 8030;
}

// pt is relative to the row's top left corner and W is the list's client width. The areas must
// match what the row painter draws. With W = 800, cancel covers x 759 to 774 and pause 741 to 756,
// as PtInRect leaves out the right edge. The first match wins, so the order decides where areas
// overlap. nameRect is filled in by DrawRow, so the name can be hit only once the row has been
// drawn.
CShelvantUpdateListView::Control CShelvantUpdateListView::HitRow(const SoftItemData& it, POINT pt, int W) const {
    const Layout lay = RowLayout(it);
    const bool finished = it.busy && it.finished;
    if (In(R(10, 20, 23, 33), pt)) return kCheck;
    if (In(it.nameRect, pt)) return kName;
    if (In(R(30, 11, 62, 43), pt)) return kIcon;
    // A connecting row offers cancel but not pause; pause needs kRunning.
    const bool running = lay == kRunning || lay == kConnecting;
    if (!finished && running && In(R(W - 41, 19, W - 25, 35), pt)) return kCancel;
    if (!finished && lay == kRunning && In(R(W - 59, 19, W - 43, 35), pt)) return kPause;
    // The 180 is also handed to RightHand in DrawRow, so a moved button needs both numbers
    // changed.
    if ((lay == kIdleButton || lay == kFinishedButton) && In(R(W - 180, 15, W - 75, 40), pt)) return kUpdate;
    if ((lay == kIdleText || lay == kFinishedText) && In(R(W - 72, 19, W - 15, 39), pt)) return kStateText;
    if (lay == kFailed && In(it.retryRect, pt)) return kRetry;
    if (lay == kFailed && In(it.feedbackRect, pt)) return kFeedback;
    return kNone;
}

void CShelvantUpdateListView::DrawRow(HDC dc, const RECT& rc, SoftItemData& it, bool selected) {
    const ItemRowPainter row(dc, m_hWnd, rc, font_, bold_, underline_);
    const int W = row.W, OW = row.OW;

    row.Background(OW, rc.bottom, selected);

    // check box first: frame 0 checked, frame 1 unchecked, 13 by 13
    if (HBITMAP box = SkBmpPool::Instance().GetBitmap(211)) {
        HDC src = CreateCompatibleDC(dc);
        HGDIOBJ old = SelectObject(src, box);
        BitBlt(dc, row.x0 + 10, row.y0 + 20, 13, 13, src, it.checked ? 0 : 13, 0, SRCCOPY);
        // The pooled bitmap is taken out of the DC before the DC is deleted, since a bitmap can be
        // selected into only one DC at a time.
        SelectObject(src, old);
        DeleteDC(src);
    }
    // When Icon returns true the callback is asked for the icon by id; RedrawSoft can later
    // repaint the icon of the row with that id.
    if (row.Icon(it, 30) && callback_) callback_->OnLoadSoftIcon(it.softId.c_str());

    // Kept relative to the row, for HitRow and for the wheel handler, which shifts it to client
    // coordinates.
    it.nameRect = row.FittedText(bold_, 0, it.name, 70, 21, 35, OW - 510, OW - 580);

    const UINT one = DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS;
    Text(dc, font_, RGB(0x55, 0x5F, 0x6B), SkFormatMarkup(Str(9011), {}, {it.curVersion.c_str()}),
         row.At(W - 492, 9, W - 342, 23), one);
    if (!it.newVersion.empty())
        Text(dc, font_, RGB(0x55, 0x5F, 0x6B), SkFormatMarkup(Str(9012), {}, {it.newVersion.c_str()}),
             row.At(W - 492, 33, W - 342, 45), one);

    // downloadWaiting is tested before installWaiting, so an item with both flags gets 9009 as its
    // first text and 9002 as its second.
    row.RightHand(it, RowRightHand{it.downloadWaiting ? 9009 : it.installWaiting ? 9002 : 9003,
                                   it.installWaiting ? 9002 : 9003, UpdateButtonImage(it), 180,
                                   pointer_.ButtonFrame(it.groupRowId, kUpdate), 280,
                                   BusyRowTexts{9006, 9004, 9005, 9007, 9008}});
}

void CShelvantUpdateListView::DrawItem(const DRAWITEMSTRUCT* dis) {
    if (!ready_ || dis->itemID >= 0xFFFF) return;
    RECT client;
    GetClientRect(m_hWnd, &client);
    if (client.right <= 0 || client.bottom <= 0) return;
    SoftItemData* it = FindItem(static_cast<int>(dis->itemID));
    if (!it) return;
    // The buffer is as large as the client area, so rcItem fits both DCs unshifted. Only the row's
    // rectangle is copied out, which avoids flicker.
    HDC mem = chrome_.Buffer(dis->hDC, client.right, client.bottom);
    RECT rc = dis->rcItem;
    DrawRow(mem, rc, *it, (dis->itemState & ODS_SELECTED) != 0);
    BitBlt(dis->hDC, rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top, mem, rc.left, rc.top, SRCCOPY);
}

void CShelvantUpdateListView::OnMouseMove(POINT pt) {
    pointer_.TrackLeave(m_hWnd);
    const int row = RowAt(pt);
    SoftItemData* it = FindItem(row);
    Control c = kNone;
    if (it) {
        RECT client;
        GetClientRect(m_hWnd, &client);
        // HitRow wants row coordinates, so the height of the rows above is taken off y.
        c = HitRow(*it, POINT{pt.x, pt.y - row * kRowHeight}, client.right);
        std::wstring tip;
        if (c == kName || c == kIcon)
            tip = it->name;
        else if (c == kCancel)
            tip = Str(8055);
        else if (c == kPause)
            tip = Str(it->paused ? 8086 : 8087);
        chrome_.ShowTip(it, tip);
        if (c == kCheck || c == kCancel || c == kPause || c == kUpdate || c == kRetry || c == kFeedback)
            SetCursor(LoadCursorW(nullptr, IDC_HAND));
    } else {
        chrome_.ShowTip(nullptr, L"");
    }
    // Also called with row -1 and kNone when the pointer is over no row; RedrawRow ignores -1.
    pointer_.MoveHover(row, c, [this](int r) { RedrawRow(r); });
}

BOOL CShelvantUpdateListView::ProcessWindowMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result,
                                                   DWORD) {
    // The shared handler goes first; a message it takes never reaches the switch below.
    if (HandleItemListMessage(chrome_, pointer_, wnd, msg, wParam, lParam, result, kRowHeight, kListBg,
                              [this](const DRAWITEMSTRUCT* dis) { DrawItem(dis); }))
        return TRUE;
    switch (msg) {
    case WM_SETFOCUS: {
        // The frame takes the focus, so that it receives the wheel.
        HWND host = GetParent(wnd);
        // The list's parent is the host and the host's parent is the frame, hence two steps up.
        // The wheel handler below climbs the same way.
        HWND frame = host ? GetParent(host) : nullptr;
        if (frame) SetFocus(frame);
        result = 0;
        return TRUE;
    }
    case WM_MOUSEMOVE:
        OnMouseMove(POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
        result = 0;
        return TRUE;
    case WM_MOUSEWHEEL: {
        POINT pt = {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        ScreenToClient(wnd, &pt);
        // The name under the pointer is marked for repainting before the frame scrolls it away.
        if (SoftItemData* it = FindItem(RowAt(pt))) {
            RECT rc = RowRect(it->groupRowId);
            RECT name = it->nameRect;
            OffsetRect(&name, rc.left, rc.top);
            InvalidateRect(wnd, &name, FALSE);
        }
        HWND host = GetParent(wnd);
        HWND frame = host ? GetParent(host) : nullptr;
        if (frame) result = SendMessageW(frame, msg, wParam, lParam);
        return TRUE;
    }
    case WM_LBUTTONDOWN: {
        const POINT pt = {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        wchar_t line[64];
        swprintf(line, 64, L"UpdateView Hit => <X=%d, Y=%d>", pt.x, pt.y);
        OutputDebugStringW(line);
        const int row = RowAt(pt);
        RowPointer::SelectOnly(wnd, row);
        // Lets the host clear the selection in the other lists, so that one row at most stays
        // selected across the groups.
        PostMessageW(GetParent(wnd), WM_UPDATE_ROW_SELECTED, reinterpret_cast<WPARAM>(wnd), row);
        if (SoftItemData* it = FindItem(row)) {
            RECT client;
            GetClientRect(wnd, &client);
            const Control c = HitRow(*it, POINT{pt.x, pt.y - row * kRowHeight}, client.right);
            if (pointer_.Press(row, c, kUpdate)) RedrawRow(row);
            // A click on a blank part of a row is reported as not handled; one on a control or
            // below the last row ends here.
            if (c == kNone) return FALSE;
        }
        result = 0;
        return TRUE;
    }
    case WM_LBUTTONUP: {
        const POINT pt = {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        const int row = RowAt(pt);
        SoftItemData* it = FindItem(row);
        // Taken before the hit test, as update, cancel and pause act only if a press came first.
        // Check box, name, icon, retry and feedback act on the release alone.
        const bool wasPressed = pointer_.Release();
        if (it && callback_) {
            RECT client;
            GetClientRect(wnd, &client);
            const bool finished = it->busy && it->finished;
            switch (HitRow(*it, POINT{pt.x, pt.y - row * kRowHeight}, client.right)) {
            case kCheck:
                it->checked = !it->checked;
                RedrawRow(row);
                PostMessageW(GetParent(wnd), WM_UPDATE_CHECK_CHANGED, reinterpret_cast<WPARAM>(wnd), it->checked);
                break;
            case kName:
            case kIcon:
                callback_->OnItemClick(row, wnd);
                break;
            case kUpdate:
                if (wasPressed) callback_->OnUpdateSoft(row, wnd);
                break;
            case kCancel:
                if (wasPressed && !finished) {
                    // Cleared before the callback runs, so code called from there already finds
                    // the item idle.
                    it->busy = false;
                    callback_->OnCancelSoft(row, wnd);
                }
                break;
            case kPause:
                if (wasPressed && !finished) {
                    it->running = true;
                    // One button serves both ways: it pauses an item that is downloading and
                    // continues one that is not.
                    if (it->downloading)
                        callback_->OnPauseSoft(row, wnd);
                    else
                        callback_->OnContinueSoft(row, wnd);
                }
                break;
            case kRetry:
                callback_->OnRetrySoft(row, wnd);
                break;
            case kFeedback:
                callback_->OnOpenForum(row, wnd);
                break;
            default:
                break;
            }
        }
        // A callback may have destroyed the list, so the window is checked first. The item is not
        // read after its callback either, because it may be gone too.
        if (::IsWindow(wnd)) InvalidateRect(wnd, nullptr, FALSE);
        result = 0;
        return TRUE;
    }
    // CS_DBLCLKS in the class style is what makes the system send this. It opens the item wherever
    // in the row the click falls.
    case WM_LBUTTONDBLCLK: {
        const int row = RowAt(POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
        if (FindItem(row) && callback_) callback_->OnItemClick(row, wnd);
        result = 0;
        return TRUE;
    }
    default:
        break;
    }
    return FALSE;
}

// ---------------------------------------------------------------------------------------
// Host

const int CShelvantUpdateHostWnd::kListIds[kGroups] = {9910, 9907, 9908, 9909};

CShelvantUpdateHostWnd::~CShelvantUpdateHostWnd() {
    if (headerFont_) DeleteObject(headerFont_);
}

// Without a window set by the owner, notices go to the host's grandparent, which is the parent of
// the frame.
HWND CShelvantUpdateHostWnd::NotifyWindow() const {
    if (notify_) return notify_;
    HWND parent = m_hWnd ? GetParent(m_hWnd) : nullptr;
    return parent ? GetParent(parent) : nullptr;
}

// Groups without rows take no space, not even a heading. Counts of 2, 0, 3 and 0 give two kHeader
// and five kRowHeight. Layout and Paint step through the groups by the same sum, so a change here
// belongs in all three.
int CShelvantUpdateHostWnd::TotalHeight() const {
    int h = 0;
    for (const auto& l : lists_)
        if (l.Count() > 0) h += kHeader + l.Count() * CShelvantUpdateListView::kRowHeight;
    return h;
}

int CShelvantUpdateHostWnd::Layout() {
    if (!m_hWnd) return 0;
    RECT rc;
    GetClientRect(m_hWnd, &rc);
    int y = 0;
    for (auto& l : lists_) {
        const int h = l.Count() * CShelvantUpdateListView::kRowHeight;
        if (l.m_hWnd) {
            // Each list starts below its heading strip and gets its full height, so it has no need
            // to scroll by itself.
            SetWindowPos(l.m_hWnd, nullptr, 0, y + kHeader, rc.right, h, SWP_NOZORDER | SWP_NOACTIVATE);
            ShowWindow(l.m_hWnd, l.Count() > 0 ? SW_SHOWNA : SW_HIDE);
            RECT lc;
            GetClientRect(l.m_hWnd, &lc);
            // A list whose client area has no width yet takes the host's width for its column.
            SendMessageW(l.m_hWnd, LVM_SETCOLUMNWIDTH, 0, lc.right > 0 ? lc.right : rc.right);
        }
        if (l.Count() > 0) y += kHeader + h;
    }
    InvalidateRect(m_hWnd, nullptr, FALSE);
    return y;
}

// Empty groups count as checked through CheckState, so the answer for a page without rows is true.
bool CShelvantUpdateHostWnd::AllFullyChecked() const {
    for (const auto& l : lists_)
        if (l.CheckState() != 1) return false;
    return true;
}

void CShelvantUpdateHostWnd::Paint(HDC dc) {
    RECT rc;
    GetClientRect(m_hWnd, &rc);
    // Made at the first paint and kept until the destructor, which deletes it.
    if (!headerFont_) {
        LOGFONTW lf = {};
        lf.lfHeight = 12;
        lf.lfWeight = 700;
        lf.lfCharSet = 0;
        lf.lfPitchAndFamily = FF_SWISS;
        const wchar_t* face = SkString::Instance().Get(0);
        // At most LF_FACESIZE - 1 characters are copied into a zeroed structure, so the name
        // always ends in a null.
        wcsncpy(lf.lfFaceName, face && *face ? face : L"Tahoma", LF_FACESIZE - 1);
        headerFont_ = CreateFontIndirectW(&lf);
    }
    static const int kStrings[kGroups] = {9013, 9014, 9015, 9016};
    int y = 0;
    for (int g = 0; g < kGroups; ++g) {
        const int n = lists_[g].Count();
        if (n == 0) continue;
        const RECT strip = R(0, y, rc.right, y + kHeader);
        FillSolid(dc, strip, 0xFFEEDC);
        DrawPngFrame(dc, g == 0 ? 8029 : 43, 9, y + 9, 0, 0);
        // The heading colours have red in the low byte too: 0x028003 is a green (3, 128, 2) and
        // 0xA36234 a blue (52, 98, 163).
        Text(dc, headerFont_, g == 0 ? 0x028003 : 0xA36234, SkFormatMarkup(Str(kStrings[g]), {n}, {}),
             R(21, y, rc.right, y + kHeader), DT_SINGLELINE | DT_VCENTER);
        y += kHeader + n * CShelvantUpdateListView::kRowHeight;
    }
}

BOOL CShelvantUpdateHostWnd::ProcessWindowMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result,
                                                  DWORD) {
    // The group lists draw and measure their own rows.
    if (wlwin::ReflectNotification(wnd, msg, wParam, lParam, result)) return TRUE;
    switch (msg) {
    case WM_CREATE:
        for (int g = 0; g < kGroups; ++g) lists_[g].Create(wnd, static_cast<UINT>(kListIds[g]));
        result = 0;
        return TRUE;
    case WM_SIZE:
        Layout();
        return FALSE;
    case WM_ERASEBKGND:
        // Erasing is skipped because the heading strips and the lists together cover the host,
        // whose height is their sum.
        result = 1;
        return TRUE;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(wnd, &ps);
        Paint(dc);
        EndPaint(wnd, &ps);
        result = 0;
        return TRUE;
    }
    case WM_UPDATE_ROW_SELECTED:
        for (auto& l : lists_) {
            if (reinterpret_cast<HWND>(wParam) == l.m_hWnd || !l.m_hWnd) continue;
            const int sel =
                static_cast<int>(SendMessageW(l.m_hWnd, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
            if (sel < 0) continue;
            // The state field stays 0 while the mask names selected and focused, so both are
            // cleared and other state bits are kept.
            LVITEMW lvi = {};
            lvi.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
            SendMessageW(l.m_hWnd, LVM_SETITEMSTATE, sel, reinterpret_cast<LPARAM>(&lvi));
        }
        result = 0;
        return TRUE;
    case WM_UPDATE_CHECK_CHANGED: {
        HWND to = NotifyWindow();
        if (to) {
            // wParam 1 reports the group at index 1 alone and wParam 0 all groups together.
            // WM_UPDATE_CHECK_ALL uses the same meaning when it arrives here as an order.
            PostMessageW(to, WM_UPDATE_CHECK_ALL, 1, lists_[1].CheckState() == 1 ? 1 : 0);
            PostMessageW(to, WM_UPDATE_CHECK_ALL, 0, AllFullyChecked() ? 1 : 0);
        }
        result = 0;
        return TRUE;
    }
    case WM_UPDATE_CHECK_ALL:
        // SetAllChecked posts no WM_UPDATE_CHECK_CHANGED, so an order from the notify window does
        // not come back to it as a notice.
        for (int g = 0; g < kGroups; ++g)
            if (wParam == 0 || g == 1) lists_[g].SetAllChecked(lParam != 0);
        result = 0;
        return TRUE;
    case WM_UPDATE_QUERY_CHECKED:
        result = wParam == 7 && AllFullyChecked() ? 1 : 0;
        return TRUE;
    default:
        return FALSE;
    }
}

// ---------------------------------------------------------------------------------------
// Frame

CShelvantUpdateRollWnd::~CShelvantUpdateRollWnd() {
    // Destroying the frame takes the host and list windows with it, while the member objects
    // behind them still exist.
    if (m_hWnd) ::DestroyWindow(m_hWnd);
}

HWND CShelvantUpdateRollWnd::CreatePane(HWND parent, UINT id) {
    if (m_hWnd) return m_hWnd;
    // A placeholder size; WM_SIZE lays the pane out again when the owner gives it its place. It is
    // created without WS_VISIBLE, so showing it is left to the owner.
    RECT rc = {0, 0, 10, 10};
    return Create(parent, &rc, L"", WS_CHILD | WS_VSCROLL | WS_CLIPCHILDREN, 0, id);
}

void CShelvantUpdateRollWnd::SetNotifyWindow(HWND wnd) { host_.SetNotifyWindow(wnd); }

void CShelvantUpdateRollWnd::SetUpdateCallback(IShelvantUpdateCallback* cb) {
    // Kept here as well as in the lists, because UpdateChecked calls it directly.
    callback_ = cb;
    for (int g = 0; g < CShelvantUpdateHostWnd::kGroups; ++g) host_.List(g).SetCallback(cb);
}

// Returns 1 to 4, one more than the list index. The order of the tests settles items with several
// flags: a paid beta gives 4 and goes to list 3, and an ignored one gives 1 whatever else is set.
int CShelvantUpdateRollWnd::GroupOf(const SoftItemData& it) {
    if (it.updateIgnored) return 1;
    if (it.paid) return 4;
    if (it.beta) return 3;
    return 2;
}

// Items are dropped without notice until CreatePane has made the host. Nothing is laid out here,
// so a batch can be added with one Relayout at the end.
void CShelvantUpdateRollWnd::AddUpdateItem(SoftItemData* item) {
    if (!item || !host_.m_hWnd) return;
    host_.List(GroupOf(*item) - 1).AddItem(item);
}

void CShelvantUpdateRollWnd::Relayout() {
    if (!host_.m_hWnd) return;
    RECT rc;
    GetClientRect(m_hWnd, &rc);
    const int total = host_.TotalHeight();
    SetWindowPos(host_.m_hWnd, nullptr, 0, 0, rc.right, total, SWP_NOZORDER | SWP_NOACTIVATE);
    host_.Layout();
    // The range is the full content height and the page is the visible height; ScrollTo takes its
    // limit from the two.
    SCROLLINFO si = {sizeof si, SIF_RANGE | SIF_PAGE | SIF_POS, 0, total, static_cast<UINT>(rc.bottom), 0, 0};
    SetScrollInfo(m_hWnd, SB_VERT, &si, TRUE);
    // The host was just placed at the top and the bar set to 0, so the offset must agree. Each
    // relayout, a resize included, therefore returns to the top.
    offset_ = 0;
}

SoftItemData* CShelvantUpdateRollWnd::GetItem(int row, HWND list) const {
    if (!list) return nullptr;
    auto& host = const_cast<CShelvantUpdateHostWnd&>(host_);
    for (int g = 0; g < CShelvantUpdateHostWnd::kGroups; ++g)
        if (host.List(g).m_hWnd == list) return host.List(g).FindItem(row);
    return nullptr;
}

// Ids are compared without regard to case and the first match in group order wins. When nothing
// matches, group and row are left untouched.
bool CShelvantUpdateRollWnd::FindRow(const std::wstring& id, int* group, int* row) const {
    auto& host = const_cast<CShelvantUpdateHostWnd&>(host_);
    for (int g = 0; g < CShelvantUpdateHostWnd::kGroups; ++g) {
        for (SoftItemData* it : host.List(g).Items()) {
            if (_wcsicmp(it->softId.c_str(), id.c_str()) == 0) {
                *group = g;
                *row = it->groupRowId;
                return true;
            }
        }
    }
    return false;
}

void CShelvantUpdateRollWnd::RedrawProgress(const std::wstring& id) {
    int g = 0, row = 0;
    if (FindRow(id, &g, &row)) host_.List(g).RedrawProgress(row);
}

void CShelvantUpdateRollWnd::RedrawSoft(const std::wstring& id) {
    int g = 0, row = 0;
    if (FindRow(id, &g, &row)) host_.List(g).RedrawIcon(row);
}

void CShelvantUpdateRollWnd::UpdateChecked() {
    if (!callback_ || !host_.m_hWnd) return;
    for (int g = 0; g < CShelvantUpdateHostWnd::kGroups; ++g) {
        CShelvantUpdateListView& l = host_.List(g);
        // The loop runs over a copy because a callback may empty or extend the list. Only pointers
        // are copied, so the items have to stay alive until the loop ends.
        const std::vector<SoftItemData*> rows = l.Items();
        for (SoftItemData* it : rows)
            if (it->checked) callback_->OnUpdateSoft(it->groupRowId, l.m_hWnd);
    }
}

void CShelvantUpdateRollWnd::DeleteAllItems() {
    if (!host_.m_hWnd) return;
    for (int g = 0; g < CShelvantUpdateHostWnd::kGroups; ++g) host_.List(g).DeleteAllItems();
}

int CShelvantUpdateRollWnd::GetCheckState() const {
    if (!host_.m_hWnd) return 0;
    auto& host = const_cast<CShelvantUpdateHostWnd&>(host_);
    int ones = 0, zeros = 0;
    for (int g = 0; g < CShelvantUpdateHostWnd::kGroups; ++g) {
        const CShelvantUpdateListView& l = host.List(g);
        // An empty group counts as 0 here, whereas CheckState alone would give 1. States of 1, 1,
        // 1 and an empty group therefore give 2.
        const int s = l.Count() == 0 ? 0 : l.CheckState();
        if (s == 1) ++ones;
        if (s == 0) ++zeros;
    }
    if (ones == CShelvantUpdateHostWnd::kGroups) return 1;
    if (zeros == CShelvantUpdateHostWnd::kGroups) return 0;
    return 2;
}

size_t CShelvantUpdateRollWnd::Count() const {
    size_t n = 0;
    auto& host = const_cast<CShelvantUpdateHostWnd&>(host_);
    for (int g = 0; g < CShelvantUpdateHostWnd::kGroups; ++g) n += static_cast<size_t>(host.List(g).Count());
    return n;
}

void CShelvantUpdateRollWnd::ScrollTo(int pos) {
    SCROLLINFO si = {sizeof si, SIF_ALL, 0, 0, 0, 0, 0};
    GetScrollInfo(m_hWnd, SB_VERT, &si);
    // With 900 pixels of content and a page of 400 the last position is 500. Content shorter than
    // the page gives a negative limit, which the test for 0 corrects, so that test has to come
    // second.
    const int maxPos = si.nMax - static_cast<int>(si.nPage);
    if (pos > maxPos) pos = maxPos;
    if (pos < 0) pos = 0;
    if (pos == offset_) return;
    si.fMask = SIF_POS;
    si.nPos = pos;
    SetScrollInfo(m_hWnd, SB_VERT, &si, TRUE);
    // The distance is old minus new: going from 0 to 60 shifts everything by -60, upwards. With no
    // rectangle given, child windows move along.
    ScrollWindow(m_hWnd, 0, offset_ - pos, nullptr, nullptr);
    // Where the system did not move the host with the bits (a hidden frame), place it.
    RECT hr;
    GetWindowRect(host_.m_hWnd, &hr);
    MapWindowPoints(nullptr, m_hWnd, reinterpret_cast<POINT*>(&hr), 2);
    if (hr.top != -pos) SetWindowPos(host_.m_hWnd, nullptr, 0, -pos, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    // Stored last, because the scroll distance above needs the old value.
    offset_ = pos;
}

BOOL CShelvantUpdateRollWnd::ProcessWindowMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM, LRESULT& result, DWORD) {
    switch (msg) {
    case WM_CREATE: {
        RECT rc;
        GetClientRect(wnd, &rc);
        host_.Create(wnd, &rc, L"", WS_CHILD | WS_VISIBLE | WS_SYSMENU, 0, 0);
        Relayout();
        result = 0;
        return TRUE;
    }
    case WM_SIZE:
        Relayout();
        return FALSE;
    case WM_ERASEBKGND:
        result = 1;
        return TRUE;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(wnd, &ps);
        RECT rc;
        GetClientRect(wnd, &rc);
        // WS_CLIPCHILDREN keeps this fill off the host, so it shows only where the host does not
        // reach.
        FillSolid(dc, rc, 0xFFFFFF);
        EndPaint(wnd, &ps);
        result = 0;
        return TRUE;
    }
    case WM_VSCROLL: {
        SCROLLINFO si = {sizeof si, SIF_ALL, 0, 0, 0, 0, 0};
        GetScrollInfo(wnd, SB_VERT, &si);
        RECT rc;
        GetClientRect(wnd, &rc);
        int pos = offset_;
        switch (LOWORD(wParam)) {
        case SB_LINEUP:
            pos -= kLine;
            break;
        case SB_LINEDOWN:
            pos += kLine;
            break;
        case SB_PAGEUP:
            pos -= rc.bottom;
            break;
        case SB_PAGEDOWN:
            pos += rc.bottom;
            break;
        case SB_TOP:
            pos = 0;
            break;
        case SB_BOTTOM:
            pos = si.nMax - static_cast<int>(si.nPage);
            break;
        case SB_THUMBPOSITION:
        case SB_THUMBTRACK:
            // nTrackPos has the full 32 bits, while the position in wParam has only 16 and would
            // wrap in tall content.
            pos = si.nTrackPos;
            break;
        default:
            break;
        }
        // The sums above may run past either end; ScrollTo brings them back into range.
        ScrollTo(pos);
        result = 0;
        return TRUE;
    }
    case WM_MOUSEWHEEL: {
        RECT rc;
        GetClientRect(wnd, &rc);
        // Content that fits the pane is not scrolled. Otherwise the lists note their rows before
        // the move and repaint after it, and that order matters.
        if (host_.TotalHeight() > rc.bottom) {
            for (int g = 0; g < CShelvantUpdateHostWnd::kGroups; ++g) host_.List(g).NoteRowUnderPointer();
            const short delta = GET_WHEEL_DELTA_WPARAM(wParam);
            // Each wheel message moves one kLine whatever the size of its delta; a negative delta
            // goes down.
            ScrollTo(offset_ + (delta <= 0 ? kLine : -kLine));
            for (int g = 0; g < CShelvantUpdateHostWnd::kGroups; ++g) host_.List(g).RepaintNotedProgress();
        }
        result = 0;
        return TRUE;
    }
    default:
        return FALSE;
    }
}
