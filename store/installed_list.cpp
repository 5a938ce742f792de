/*
 * Shows installed programs in a subclassed list box whose item data point to heap-allocated Row
 * objects; rows_ owns these, while the entries belong to the caller and must outlive their rows.
 * Rows enter through AddItem, and after rows_ has been reordered RebuildRows must run, because a
 * position in rows_ also serves as the list box index. Painting stores the rectangles of each
 * row's parts, HitTest compares the pointer with them, and the mouse messages turn the result into
 * tips, button repaints and callbacks. A row that has not been painted yet therefore has no parts
 * to hit.
 */
#include "installed_list.h"

#include <commctrl.h>
#include <windowsx.h>
#undef SubclassWindow  // windowsx.h names a macro after our method

#include "draw_util.h"
#include "sk_resource.h"

using namespace storedraw;

namespace {

// COLORREF keeps blue in the high byte: 0xFFF5EB is red EB, green F5, blue FF, a pale blue.
const COLORREF kSelected = 0xFFF5EB;
const COLORREF kNormal = 0xFDFCFB;
const COLORREF kSeparator = 0xE7E1DA;

std::wstring Str(int id) { return SkText(id); }

// PtInRect leaves out the right and bottom edges, so an empty rectangle contains no point.
bool In(const RECT& rc, POINT pt) { return PtInRect(&rc, pt) != 0; }

}  // namespace

CShelvantUniExpandListView::CShelvantUniExpandListView() {
    font_ = SkFontPool::Instance().GetFont(0);
    bold_ = SkFontPool::Instance().GetFont(4);
}

// Rows go first, while the window still exists, so the list box is emptied before its item data
// dangle. Entries must still be alive here, since their shown flag is cleared.
CShelvantUniExpandListView::~CShelvantUniExpandListView() {
    DeleteAllItems();
    if (m_hWnd) ::DestroyWindow(m_hWnd);
}

// A second call returns the existing window. Without LBS_SORT, LB_ADDSTRING appends, which keeps
// list box indexes equal to positions in rows_; adding a sort style would break RedrawSoft.
HWND CShelvantUniExpandListView::Create(HWND parent, UINT id) {
    if (m_hWnd) return m_hWnd;
    return CreateSubclassed(*this, L"LISTBOX", L"",
                            WS_CHILD | WS_CLIPCHILDREN | WS_VSCROLL | LBS_OWNERDRAWVARIABLE | LBS_HASSTRINGS |
                                LBS_NOTIFY | LBS_NOINTEGRALHEIGHT,
                            0, RECT{0, 0, 10, 10}, parent, id);
}

void CShelvantUniExpandListView::InitListView() {
    if (m_hWnd) chrome_.Init(m_hWnd, 500, 500);
}

// An id that is already present, compared without regard to case, is ignored and its entry's shown
// flag stays as it was. Before the window exists the row is only kept in rows_, and RebuildRows
// puts it into the list box later.
void CShelvantUniExpandListView::AddItem(InstalledSoftEntry* entry) {
    if (!entry) return;
    for (Row* r : rows_)
        if (r->entry && _wcsicmp(r->entry->softId.c_str(), entry->softId.c_str()) == 0) return;
    Row* row = new Row;
    row->index = static_cast<int>(rows_.size());
    row->entry = entry;
    rows_.push_back(row);
    entry->shown = true;
    if (!m_hWnd) return;
    LRESULT i = SendMessageW(m_hWnd, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(entry->softId.c_str()));
    // LB_ERR and LB_ERRSPACE are negative: the row then stays in rows_ without a line in the list
    // box.
    if (i >= 0) {
        SendMessageW(m_hWnd, LB_SETITEMDATA, i, reinterpret_cast<LPARAM>(row));
        SendMessageW(m_hWnd, LB_SETITEMHEIGHT, i, kRowHeight);
    }
}

void CShelvantUniExpandListView::DeleteAllItems() {
    // The list box is emptied before the rows are deleted, so no paint or hit test can reach a
    // freed Row through the item data.
    if (m_hWnd) SendMessageW(m_hWnd, LB_RESETCONTENT, 0, 0);
    for (Row* r : rows_) {
        if (r->entry) r->entry->shown = false;
        delete r;
    }
    rows_.clear();
    pointer_.Forget();
    chrome_.ForgetTipItem();
}

// Refills the list box in the present order of rows_ and renumbers the rows. Redrawing is off
// meanwhile, so the list repaints once at the end; the reset also drops the selection.
void CShelvantUniExpandListView::RebuildRows() {
    if (!m_hWnd) return;
    SendMessageW(m_hWnd, WM_SETREDRAW, FALSE, 0);
    SendMessageW(m_hWnd, LB_RESETCONTENT, 0, 0);
    for (size_t i = 0; i < rows_.size(); ++i) {
        Row* r = rows_[i];
        r->index = static_cast<int>(i);
        r->expanded = true;
        // A row without an entry still gets a line, with an empty string, so later rows keep
        // matching their list box index.
        LRESULT at = SendMessageW(m_hWnd, LB_ADDSTRING, 0,
                                  reinterpret_cast<LPARAM>(r->entry ? r->entry->softId.c_str() : L""));
        if (at >= 0) {
            SendMessageW(m_hWnd, LB_SETITEMDATA, at, reinterpret_cast<LPARAM>(r));
            SendMessageW(m_hWnd, LB_SETITEMHEIGHT, at, kRowHeight);
        }
    }
    SendMessageW(m_hWnd, WM_SETREDRAW, TRUE, 0);
    InvalidateRect(m_hWnd, nullptr, TRUE);
}

CShelvantUniExpandListView::Row* CShelvantUniExpandListView::RowAt(int index) const {
    if (!m_hWnd || index < 0) return nullptr;
    LRESULT data = SendMessageW(m_hWnd, LB_GETITEMDATA, index, 0);
    // LB_ERR means the index is past the end; zero means that the item has no row attached yet, as
    // between LB_ADDSTRING and LB_SETITEMDATA.
    if (data == LB_ERR || !data) return nullptr;
    return reinterpret_cast<Row*>(data);
}

void CShelvantUniExpandListView::RedrawItem(int row) {
    if (!m_hWnd) return;
    RECT rc;
    if (SendMessageW(m_hWnd, LB_GETITEMRECT, row, reinterpret_cast<LPARAM>(&rc)) != LB_ERR) {
        lastRedrawn_ = row;
        // No background erase: DrawItem covers the whole row from its buffer, and erasing first
        // would flicker.
        InvalidateRect(m_hWnd, &rc, FALSE);
    }
}

void CShelvantUniExpandListView::RedrawSoft(const wchar_t* softId) {
    if (!softId) return;
    for (size_t i = 0; i < rows_.size(); ++i) {
        Row* r = rows_[i];
        if (!r || !r->entry || r->entry->softId.empty()) continue;
        if (_wcsicmp(r->entry->softId.c_str(), softId) == 0) {
            RedrawItem(static_cast<int>(i));
            return;
        }
    }
}

std::wstring CShelvantUniExpandListView::DescriptionText(const InstalledSoftEntry& e) {
    return e.desc.empty() ? Str(9019) : e.desc;
}

// The image is a strip of three frames side by side, and the button is centred 77 pixels from the
// right edge. With a strip 180 wide, W = 700 and shift 0, left is 700 - 30 - 77 = 593 and right
// 653, centre 623. Vertically it spans 26 - 12 = 14 to 39.
RECT CShelvantUniExpandListView::ButtonRect(const InstalledSoftEntry& e, int W, int shift) {
    SIZE s = PngSize(e.uninstalled ? 20 : 18);
    const int left = W - s.cx / 6 - 77 + shift;
    const int top = kRowHeight / 2 - 25 / 2;
    return RECT{left, top, left + s.cx / 3, top + 25};
}

void CShelvantUniExpandListView::DrawItem(const DRAWITEMSTRUCT* dis) {
    // The list box sends item -1 when it is empty and only the focus changes.
    if (dis->itemID == static_cast<UINT>(-1)) return;
    Row* row = reinterpret_cast<Row*>(dis->itemData);
    if (!row || !row->entry) return;
    InstalledSoftEntry& e = *row->entry;
    const RECT& item = dis->rcItem;
    const int W = item.right - item.left, H = item.bottom - item.top;
    if (W <= 0 || H <= 0) return;
    // Wine's list box asks for every visible row on each paint; only rows in the region
    // being painted need drawing.
    if (!RectVisible(dis->hDC, &item)) return;
    // Everything is drawn into a buffer whose origin is the row's corner and copied at the end, so
    // the rectangles stored in the row are relative to the row, not to the window.
    HDC dc = chrome_.Buffer(dis->hDC, W, H);
    ++rowsDrawn_;
    const bool selected = (dis->itemState & ODS_SELECTED) != 0;
    FillSolid(dc, RECT{0, 0, W, H}, selected ? kSelected : kNormal);

    row->iconRc = RECT{10, 10, 42, 42};
    if (e.icon) DrawImage(dc, e.icon, row->iconRc);
    else if (e.iconHandle) DrawIconEx(dc, 10, 10, e.iconHandle, 32, 32, 0, nullptr, DI_NORMAL);
    // Asking while painting means only rows that come into view request their icon. The flag is
    // not cleared here, so each paint asks again while it is set.
    if (!e.softId.empty() && e.iconToLoad && callback_) callback_->OnLoadSoftIcon(e.softId.c_str());

    RECT client;
    GetClientRect(m_hWnd, &client);
    const int count = static_cast<int>(SendMessageW(m_hWnd, LB_GETCOUNT, 0, 0));
    // A scroll bar narrows W, and 17 moves the right-hand columns back to where they stand without
    // it. In a client area 520 high, 10 rows (520) give 0 and 11 rows (572) give 17.
    const int shift = count * kRowHeight > client.bottom ? 17 : 0;
    Text(dc, bold_, 0, e.name, RECT{50, 8, W - 220, 20}, DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS);
    const int nameW = TextWidth(dc, bold_, e.name);
    row->nameRc = RECT{50, 8, 50 + nameW, 20};
    Text(dc, font_, 0, e.sizeText, RECT{W - 254 + shift, 20, W - 137 + shift, 32}, DT_SINGLELINE | DT_VCENTER | DT_CENTER);

    RECT b = ButtonRect(e, W, shift);
    const int frame = pointer_.ButtonFrame(static_cast<int>(dis->itemID), 1);
    DrawPngFrame(dc, e.uninstalled ? 20 : 18, b.left, b.top, b.right - b.left, frame);
    row->buttonRc = b;

    const std::wstring desc = DescriptionText(e);
    const int descW = TextWidth(dc, font_, desc);
    // The rectangle ends with the text or at W - 230, whichever comes first, so empty space after
    // a short description is no hit. For W = 700, a text 300 wide ends at 350 and one 600 wide is
    // cut at 470.
    const int descRight = 50 + descW < W - 230 ? 50 + descW : W - 230;
    row->descRc = RECT{50, 30, descRight, 42};
    Text(dc, font_, RGB(0x66, 0x66, 0x66), desc, row->descRc, DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS);
    HLine(dc, kSeparator, 0, W, H - 1);
    BitBlt(dis->hDC, item.left, item.top, W, H, dc, 0, 0, SRCCOPY);
}

int CShelvantUniExpandListView::HitTest(POINT pt, int* rowOut) {
    LRESULT r = SendMessageW(m_hWnd, LB_ITEMFROMPOINT, 0, MAKELPARAM(pt.x, pt.y));
    if (rowOut) *rowOut = -1;
    // The low word is the nearest item and the high word is set for a point outside the client
    // area, so indexes above 65535 cannot be told apart here.
    if (r > 0xFFFF || HIWORD(r)) return -1;
    const int index = LOWORD(r);
    Row* row = RowAt(index);
    if (!row) return -1;
    if (rowOut) *rowOut = index;
    RECT rc;
    SendMessageW(m_hWnd, LB_GETITEMRECT, index, reinterpret_cast<LPARAM>(&rc));
    // Into row coordinates, as DrawItem stored the parts: with the row's top at 104, y = 120
    // becomes 16, inside the name's 8 to 20. The first matching part wins.
    POINT p = {pt.x - rc.left, pt.y - rc.top};
    // The name draws the same with the pointer on it or not: no repaint for that.
    if (In(row->nameRc, p)) {
        row->nameHover = true;
        return 4;
    }
    row->nameHover = false;
    if (In(row->descRc, p)) return 5;
    if (In(row->buttonRc, p)) return 1;
    if (In(row->iconRc, p)) return 3;
    return 0;
}

void CShelvantUniExpandListView::SetTip(const std::wstring& text, const InstalledSoftEntry* entry) {
    chrome_.SetTipWidth(500);
    chrome_.ShowTip(entry, text);
}

BOOL CShelvantUniExpandListView::ProcessWindowMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam,
                                                      LRESULT& result, DWORD) {
    // The shared list handling goes first and calls back into DrawItem for painting; what it
    // handles does not reach the cases below.
    if (chrome_.Handle(wnd, msg, wParam, lParam, result, kRowHeight, kNormal,
                       [this](const DRAWITEMSTRUCT* dis) { DrawItem(dis); }))
        return TRUE;
    switch (msg) {
    case WM_MOUSEMOVE: {
        pointer_.TrackLeave(wnd);
        POINT pt = {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        int index = -1;
        const int hit = HitTest(pt, &index);
        Row* row = RowAt(index);
        InstalledSoftEntry* e = row ? row->entry : nullptr;
        if (hit == 1 && e) {
            SetCursor(LoadCursorW(nullptr, IDC_HAND));
            SetTip(L"", nullptr);
        } else if (hit == 3 && e) {
            SetTip(Str(8105), e);
        } else if (hit == 4 && e) {
            SetTip(e->name, e);
        } else if (hit == 5 && e) {
            SetTip(DescriptionText(*e), e);
        } else {
            SetTip(L"", nullptr);
        }
        // Only the uninstall button's look follows the pointer: a row repaints when the
        // pointer comes onto its button or leaves it, not on every move.
        const int before = pointer_.HoverRow();
        const bool wasOnButton = before >= 0 && pointer_.ButtonFrame(before, 1) != 0;
        const bool onButton = e && hit == 1;
        int old = -1;
        if (pointer_.MoveHover(e ? index : -1, onButton ? 1 : 0, &old)) {
            if (wasOnButton && (before != index || !onButton)) RedrawItem(before);
            if (onButton && !(wasOnButton && before == index)) RedrawItem(index);
        }
        result = 0;
        return TRUE;
    }
    case WM_LBUTTONDOWN: {
        POINT pt = {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        int index = -1;
        const int hit = HitTest(pt, &index);
        // The click is not passed on to the list box, so the selection is set by hand.
        if (index >= 0) SendMessageW(wnd, LB_SETCURSEL, index, 0);
        Row* row = RowAt(index);
        if (row && row->entry && callback_) {
            if (hit == 1) {
                // The pressed look is requested before the callback, which may open a modal box
                // and return much later.
                if (pointer_.Press(index, hit, 1)) RedrawItem(index);
                callback_->OnUninstallSoft(1, row->entry);
            } else if (hit == 3) {
                callback_->OnUninstallSoft(3, row->entry);
            } else if (hit == 4) {
                // The row is used again after this call, so the callback must not delete rows for
                // action 4.
                callback_->OnUninstallSoft(4, row->entry);
                row->nameHover = false;
                RedrawItem(index);
            }
        }
        result = 0;
        return TRUE;
    }
    case WM_LBUTTONUP:
        if (pointer_.Release() && pointer_.HoverRow() >= 0) RedrawItem(pointer_.HoverRow());
        result = 0;
        return TRUE;
    case WM_LBUTTONDBLCLK: {
        POINT pt = {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        int index = -1;
        // Windows sends this in place of the second button-down, so the first click has already
        // reported action 3, and a quick second click on the uninstall button does nothing.
        if (HitTest(pt, &index) == 3 && callback_) {
            Row* row = RowAt(index);
            if (row && row->entry) callback_->OnRunSoft(row->entry);
        }
        result = 0;
        return TRUE;
    }
    case WM_MOUSELEAVE: {
        // Nothing is under the pointer now, and the next move asks for this notice again.
        pointer_.Release();
        const int old = pointer_.Leave();
        if (old >= 0) RedrawItem(old);
        result = 0;
        return TRUE;
    }
    default:
        break;
    }
    return FALSE;
}
