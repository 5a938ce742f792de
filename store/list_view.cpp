/*
 * Shows a page of catalogue items in a report-mode list view and turns clicks on them into
 * callbacks. Drawing, hit testing and clicks all go from a row number to an item through FindItem,
 * so items_, each rowId and the window's rows have to stay in step. Drawing also stores text
 * rectangles in the item, and hit tests read them later, so what can be hit follows what was last
 * painted. The working order is Create, InitListView, AppendItem for the page's items, then
 * SetPageInfo, which adds the paging row and switches drawing on.
 */
#include "list_view.h"

#include <commctrl.h>
#include <windowsx.h>
#undef SubclassWindow  // windowsx.h names a macro after our method

#include "draw_util.h"
#include "sk_resource.h"

using namespace storedraw;

namespace {

// A COLORREF holds blue in the high byte: this is red FB, green FC, blue FD.
const COLORREF kListBg = 0xFDFCFB;
const COLORREF kLink = kItemRowLink;
const COLORREF kDisabledPage = 0xFFFFFF;
const COLORREF kDisabledEnd = 0x9F9F9F;

std::wstring Str(int id) { return SkText(id); }

RECT R(int l, int t, int r, int b) { return RECT{l, t, r, b}; }

// PtInRect leaves out the right and bottom edges, so an all-zero rectangle contains no point.
bool In(const RECT& rc, POINT pt) { return PtInRect(&rc, pt) != 0; }

}  // namespace

CShelvantListView::CShelvantListView() {
    font_ = SkFontPool::Instance().GetFont(0);
    bold_ = SkFontPool::Instance().GetFont(4);
    underline_ = SkFontPool::Instance().GetFont(2);
    // Marks the view's own item, which stands for the row of page buttons and takes separate paths
    // in drawing, hit testing and the duplicate check.
    paging_.flagWord = SoftItemData::kPagingRow;
}

CShelvantListView::~CShelvantListView() {
    if (m_hWnd) {
        // Done in this destructor's body, while items_, chrome_ and pointer_ still exist, because
        // both calls send messages that come back to this object.
        SendMessageW(m_hWnd, LVM_DELETEALLITEMS, 0, 0);
        ::DestroyWindow(m_hWnd);
    }
}

HWND CShelvantListView::Create(HWND parent, UINT id) {
    // A second call hands back the existing window and ignores its arguments.
    if (m_hWnd) return m_hWnd;
    HWND wnd = CreateSubclassed(*this, WC_LISTVIEWW, L"",
                                WS_CHILD | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | LVS_REPORT | LVS_OWNERDRAWFIXED |
                                    LVS_NOCOLUMNHEADER | LVS_NOSORTHEADER | LVS_SINGLESEL | LVS_SHOWSELALWAYS,
                                0, RECT{0, 0, 10, 10}, parent, id);
    if (!wnd) return nullptr;
    // The list asked for its row height while it was being made, before it was ours:
    // a font change and a frame change make it ask again.
    SendMessageW(wnd, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
    SetWindowPos(wnd, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_FRAMECHANGED);
    return wnd;
}

void CShelvantListView::InitListView() {
    if (!m_hWnd) return;
    chrome_.Init(m_hWnd, 300, -1);
    SendMessageW(m_hWnd, LVM_SETBKCOLOR, 0, kListBg);
}

// Ties an item to a row that already exists: LVM_SETITEMW changes a row and does not insert one.
// The pointer is kept, not a copy, and nothing here deletes it, so the item must outlive its row.
// A rowId already held gives -1, otherwise the result is the message's own, or 0 without a window.
int CShelvantListView::AddItem(int rowId, SoftItemData* item) {
    for (SoftItemData* it : items_)
        if (it->rowId == rowId) return -1;
    item->rowId = rowId;
    items_.push_back(item);
    LVITEMW lvi = {};
    lvi.mask = LVIF_PARAM;
    lvi.iItem = rowId;
    lvi.lParam = reinterpret_cast<LPARAM>(item);
    return m_hWnd ? static_cast<int>(SendMessageW(m_hWnd, LVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&lvi))) : 0;
}

int CShelvantListView::AppendItem(SoftItemData* item) {
    // Duplicates are judged by softId, so a second object for the same software is refused too.
    if (ContainsSoft(item)) return -1;
    const int row = m_hWnd ? static_cast<int>(SendMessageW(m_hWnd, LVM_GETITEMCOUNT, 0, 0)) : GetItemCount();
    LVITEMW lvi = {};
    lvi.mask = LVIF_TEXT;
    lvi.iItem = row;
    lvi.pszText = const_cast<wchar_t*>(L"");
    // The row has to be inserted before AddItem can attach the item to it. With three rows
    // present, the new one gets number 3.
    if (m_hWnd) SendMessageW(m_hWnd, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&lvi));
    AddItem(row, item);
    return row;
}

SoftItemData* CShelvantListView::FindItem(int rowId) const {
    if (rowId < 0 || rowId >= GetItemCount()) return nullptr;
    // Items appended in order sit at the index equal to their rowId, so this usually avoids the
    // search below.
    if (items_[static_cast<size_t>(rowId)]->rowId == rowId) return items_[static_cast<size_t>(rowId)];
    for (SoftItemData* it : items_)
        if (it->rowId == rowId) return it;
    return nullptr;
}

void CShelvantListView::DeleteAllItems() {
    // The ready flag stays: a category or a search result has no paging row of its own.
    items_.clear();
    // The hovered row number and the tip's item belong to the old rows and would otherwise be
    // applied to the next page's.
    pointer_.Forget();
    chrome_.ForgetTipItem();
    if (m_hWnd) SendMessageW(m_hWnd, LVM_DELETEALLITEMS, 0, 0);
}

bool CShelvantListView::ContainsSoft(const SoftItemData* item) const {
    if (!item) return false;
    // The comparison ignores case, and the paging row is passed over because it is no software.
    for (const SoftItemData* it : items_)
        if (!it->IsPagingRow() && _wcsicmp(it->softId.c_str(), item->softId.c_str()) == 0) return true;
    return false;
}

void CShelvantListView::SetPageInfo(int current, int total) {
    page_ = current;
    total_ = total;
    int group = current / 10;
    // Pages go in groups of ten, and a multiple of ten closes its group: page 10 stays in group 0
    // with pages 1 to 10, while page 11 opens group 1.
    if (current > 0 && current % 10 == 0) group -= 1;
    for (int i = 0; i < kButtons; ++i) enabled_[i] = false;
    enabled_[0] = group > 0;
    for (int i = 1; i <= 10; ++i) {
        pages_[i] = group * 10 + i;
        // A page exists if its first item does. With page 23 of 1130 items the group is 2: buttons
        // 1 to 3 start at items 1000, 1050 and 1100 and are enabled, while button 4 would start at
        // 1150 and is not. The 50 and 500 are kPageSize and ten pages of it, so they must change
        // together with it.
        enabled_[i] = group * 500 + (i - 1) * 50 < total;
    }
    // The end buttons carry the first and last page of the group on show; OnPageChanged gets that
    // page along with the button's index.
    pages_[0] = pages_[1];
    pages_[11] = pages_[10];
    enabled_[11] = group * 500 + 500 < total;
    // This comes after the page's items, so that the paging row ends up last.
    AppendItem(&paging_);
    paging_.rowId = GetItemCount() - 1;
    ready_ = true;
}

int CShelvantListView::ButtonCount() const {
    const int pages = PageCount();
    // Two more than the pages, for the end buttons: three pages give 5, and ten or more give all
    // 12.
    return pages < 10 ? pages + 2 : kButtons;
}

std::wstring CShelvantListView::ButtonLabel(int i) const {
    const int pages = PageCount();
    // With ten pages or fewer there is no other group to go to, so both end buttons keep their
    // place but have no label.
    if (i == 0) return pages >= 11 ? L"<<" : L"";
    if (i == 11) return pages > 10 ? L">>" : L"";
    return std::to_wstring(pages_[i]);
}

void CShelvantListView::LayoutButtons(int rowTop) {
    RECT client;
    GetClientRect(m_hWnd, &client);
    // Buttons are 25 wide and 29 apart, so twelve of them span 11 * 29 + 25 = 344 pixels, and half
    // of that is 172.
    const int start = client.right / 2 - 172;
    const int pages = PageCount();
    const int n = ButtonCount();
    // A short row starts further right: three pages make n 5, which moves it by (5 - 2) * 29 = 87
    // pixels.
    int x = pages >= 10 ? start : start + (5 - n / 2) * 29;
    // Slots not laid out below stay empty, so no click can land on a button that is not shown.
    for (int i = 0; i < kButtons; ++i) buttonRc_[i] = RECT{0, 0, 0, 0};
    // With fewer than ten pages the row holds the end buttons around the pages that exist.
    for (int k = 0; k < n; ++k) {
        // For three pages the slots used are 0, 1, 2, 3 and 11; the closing button keeps index 11
        // whatever the count.
        int logical = k == n - 1 ? 11 : k;
        buttonRc_[logical] = R(x, rowTop + 12, x + 25, rowTop + 37);
        x += 29;
    }
}

int CShelvantListView::OuterWidth() const {
    RECT wr;
    GetWindowRect(m_hWnd, &wr);
    return wr.right - wr.left;
}

int CShelvantListView::InstallButtonImage(const SoftItemData& it) {
    // Just after a finished download the choice depends on IsPortable and leaves updatable out; in
    // other states it is the reverse.
    if (it.busy && it.finished) return !it.installed ? 8008 : it.IsPortable() ? 8047 : 8007;
    return !it.installed ? 8008 : it.updatable ? 8030 : 8007;
}

// The tests run in order of precedence, and 0 means that no waiting or installing text applies.
int CShelvantListView::IdleStateString(const SoftItemData& it) {
    if (it.downloadWaiting) return 8103;
    if (it.installWaiting) return 8102;
    if (it.installing) return 8085;
    return 0;
}

// Takes a point relative to the row's top left corner. Name and description are tested first and
// win any overlap. The right-hand controls are placed back from W: at 600, cancel covers x 559 to
// 574 and pause 541 to 556.
CShelvantListView::Control CShelvantListView::HitRow(const SoftItemData& it, POINT pt, int W) const {
    const Layout lay = RowLayout(it);
    const bool finished = it.busy && it.finished;
    if (In(it.nameRect, pt)) return kName;
    if (In(R(10, 11, 42, 43), pt)) return kIcon;
    if (In(it.descRect, pt)) return kDesc;
    const bool running = lay == kRunning || lay == kConnecting;
    if (!finished && running && In(R(W - 41, 19, W - 25, 35), pt)) return kCancel;
    // A download that is still connecting can be cancelled but not paused, so kConnecting is
    // absent here.
    if (!finished && lay == kRunning && In(R(W - 59, 19, W - 43, 35), pt)) return kPause;
    if ((lay == kIdleButton || lay == kFinishedButton) && In(R(W - 120, 15, W - 15, 40), pt)) return kInstall;
    if ((lay == kIdleText || lay == kFinishedText) && In(R(W - 72, 19, W - 15, 39), pt)) return kStateText;
    if (lay == kFailed && In(it.retryRect, pt)) return kRetry;
    if (lay == kFailed && In(it.feedbackRect, pt)) return kFeedback;
    return kNone;
}

void CShelvantListView::DrawCatalogueRow(HDC dc, const RECT& rc, SoftItemData& it, bool selected) {
    const ItemRowPainter row(dc, m_hWnd, rc, font_, bold_, underline_);
    const int x0 = row.x0, y0 = row.y0, OW = row.OW;

    // 1. background and separator
    row.Background(FillWidth(OW), rc.bottom, selected);

    // 2. icon
    if (row.Icon(it, 10) && callback_) callback_->OnLoadSoftIcon(it.softId.c_str());

    // 3. name and badges
    int badges[3], nb = 0;
    if (it.IsPortable()) badges[nb++] = 8045;
    if (it.paid) badges[nb++] = 8044;
    if (it.hasAddOns) badges[nb++] = 8046;
    int badgeW = 0;
    // The badges' total width, with a gap of 2 before each, comes off both width limits for the
    // name, so a long name leaves room for them.
    for (int i = 0; i < nb; ++i) badgeW += 2 + PngSize(badges[i]).cx;
    it.nameRect = row.FittedText(bold_, 0, it.name, 50, 9, 23, OW - badgeW - 325, OW - badgeW - 375);
    // Badges follow the name as it was fitted, so their position changes with its length.
    int bx = it.nameRect.right + 2;
    for (int i = 0; i < nb; ++i) {
        DrawPngFrame(dc, badges[i], x0 + bx, y0 + 7, 0, 0);
        bx += PngSize(badges[i]).cx + 2;
    }

    // 4. description
    it.descRect = row.FittedText(font_, RGB(0x55, 0x5F, 0x6B), it.desc, 50, 33, 45, OW - 325, OW - 391);

    // 5. right-hand part
    row.RightHand(it, RowRightHand{IdleStateString(it), it.installWaiting ? 8102 : 8085, InstallButtonImage(it), 120,
                                   pointer_.ButtonFrame(it.rowId, kInstall), 237,
                                   BusyRowTexts{8091, 8089, 8090, 8092, 8093}});
}

int CShelvantListView::FillWidth(int outer) const {
    // Short of the scroll bar once the rows fill the list.
    RECT wr;
    GetWindowRect(m_hWnd, &wr);
    // The count includes the paging row. Ten rows give 540, so a window 540 high already loses the
    // 15 pixels.
    return GetItemCount() * 54 >= wr.bottom - wr.top ? outer - 15 : outer;
}

void CShelvantListView::DrawPagingRow(HDC dc, const RECT& rc, bool selected) {
    ItemRowPainter(dc, m_hWnd, rc, font_, bold_, underline_).Background(FillWidth(OuterWidth()), rc.bottom, selected);
    // Laid out from the row's own top, as the mouse code does, so that drawing and hit testing
    // agree; OffsetRect then moves each button to the row's place.
    LayoutButtons(0);
    const int n = ButtonCount();
    int lastRight = 0;
    for (int k = 0; k < n; ++k) {
        int i = k == n - 1 ? 11 : k;
        RECT b = buttonRc_[i];
        OffsetRect(&b, rc.left, rc.top);
        const bool current = i >= 1 && i <= 10 && pages_[i] == page_;
        if (current) {
            SIZE s = PngSize(8038);
            // Centres the image in the 25-pixel button: one 21 wide is set in by 2.
            DrawPngFrame(dc, 8038, b.left + (25 - s.cx) / 2, b.top + (25 - s.cy) / 2, 0, 0);
        }
        COLORREF c = enabled_[i] ? kLink : (i == 0 || i == 11) ? kDisabledEnd : kDisabledPage;
        // The current page is white whether or not its button is enabled, to stand out on the
        // image drawn behind it.
        if (current) c = RGB(255, 255, 255);
        HFONT f = (current || i == 0 || i == 11) ? bold_ : font_;
        Text(dc, f, c, ButtonLabel(i), b, DT_SINGLELINE | DT_VCENTER | DT_CENTER);
        lastRight = b.right;
    }
    const wchar_t* fmt = SkString::Instance().Get(9017);
    // If string 9017 is missing, the plain page count is shown.
    std::wstring total = SkFormatMarkup(fmt ? fmt : L"%d", {PageCount()}, {});
    Text(dc, font_, 0, total, R(lastRight + 10, rc.top + 12, lastRight + 100, rc.top + 37), DT_SINGLELINE | DT_VCENTER);
}

void CShelvantListView::DrawItem(const DRAWITEMSTRUCT* dis) {
    // An owner-draw request for no particular row carries an itemID of -1, which as an unsigned
    // number is far above this limit.
    if (!ready_ || dis->itemID >= 0xFFFF) return;
    RECT client;
    GetClientRect(m_hWnd, &client);
    if (client.right <= 0 || client.bottom <= 0) return;
    // The buffer is as large as the client area, so a row is drawn at its real coordinates and
    // copied from the same place.
    HDC mem = chrome_.Buffer(dis->hDC, client.right, client.bottom);
    SoftItemData* it = FindItem(static_cast<int>(dis->itemID));
    if (!it) return;
    const bool selected = (dis->itemState & ODS_SELECTED) != 0;
    RECT rc = dis->rcItem;
    if (it->IsPagingRow()) DrawPagingRow(mem, rc, selected);
    else DrawCatalogueRow(mem, rc, *it, selected);
    BitBlt(dis->hDC, rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top, mem, rc.left, rc.top, SRCCOPY);
}

void CShelvantListView::ShowOverlay(bool show) {
    // There is no panel window if layout 9004 could not be loaded in Init.
    if (!chrome_.overlay.m_hWnd) return;
    chrome_.overlay.SetItemVisible(1, show);
    ShowWindow(chrome_.overlay.m_hWnd, show ? SW_SHOW : SW_HIDE);
}

void CShelvantListView::RedrawItem(int row) {
    if (!m_hWnd || row < 0 || row > GetItemCount()) return;
    // LVM_GETITEMRECT reads the wanted kind of rectangle from rc.left before it fills rc in.
    RECT rc = {LVIR_BOUNDS, 0, 0, 0};
    if (SendMessageW(m_hWnd, LVM_GETITEMRECT, row, reinterpret_cast<LPARAM>(&rc))) InvalidateRect(m_hWnd, &rc, FALSE);
}

// Gives the row under a client point, or -1, and writes rowRc only when a row is found.
int CShelvantListView::HitRowIndex(POINT pt, RECT* rowRc) const {
    LVHITTESTINFO hti = {};
    hti.pt = pt;
    int row = static_cast<int>(SendMessageW(m_hWnd, LVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hti)));
    if (row < 0) {
        // Owner-drawn rows answer hit tests only over their first column's text on some
        // list implementations: fall back to the row rectangles.
        int top = static_cast<int>(SendMessageW(m_hWnd, LVM_GETTOPINDEX, 0, 0));
        int count = static_cast<int>(SendMessageW(m_hWnd, LVM_GETITEMCOUNT, 0, 0));
        for (int i = top; i < count; ++i) {
            RECT rc = {LVIR_BOUNDS, 0, 0, 0};
            if (!SendMessageW(m_hWnd, LVM_GETITEMRECT, i, reinterpret_cast<LPARAM>(&rc))) break;
            // Only the height is compared, so a point anywhere along the row counts.
            if (pt.y >= rc.top && pt.y < rc.bottom) {
                row = i;
                break;
            }
            // Rows run downwards, so once one starts below the point no later row can hold it.
            if (rc.top > pt.y) break;
        }
    }
    if (row >= 0 && rowRc) {
        RECT rc = {LVIR_BOUNDS, 0, 0, 0};
        SendMessageW(m_hWnd, LVM_GETITEMRECT, row, reinterpret_cast<LPARAM>(&rc));
        *rowRc = rc;
    }
    return row;
}

void CShelvantListView::OnMouseMove(POINT pt) {
    pointer_.TrackLeave(m_hWnd);
    RECT rowRc;
    const int row = HitRowIndex(pt, &rowRc);
    SoftItemData* it = FindItem(row);
    // Stays kNone over the paging row, which takes part in hovering as a row but not by button.
    Control c = kNone;
    RECT client;
    GetClientRect(m_hWnd, &client);
    if (it && it->IsPagingRow()) {
        POINT rp = {pt.x - rowRc.left, pt.y - rowRc.top};
        LayoutButtons(0);
        for (int i = 0; i < kButtons; ++i)
            if (enabled_[i] && In(buttonRc_[i], rp)) SetCursor(LoadCursorW(nullptr, IDC_HAND));
    } else if (it) {
        // HitRow works in row coordinates, so the row's corner is subtracted from the client
        // point.
        POINT rp = {pt.x - rowRc.left, pt.y - rowRc.top};
        c = HitRow(*it, rp, client.right);
        switch (c) {
        case kName: chrome_.ShowTip(it, it->name); break;
        case kIcon: chrome_.ShowTip(it, it->installed ? Str(8105) : it->name); break;
        case kDesc: chrome_.ShowTip(it, it->desc); break;
        case kCancel: chrome_.ShowTip(it, Str(8055)); break;
        case kPause: chrome_.ShowTip(it, Str(it->paused ? 8086 : 8087)); break;
        // Every other control has no tip of its own: the last one must not stay.
        default: chrome_.ShowTip(nullptr, L""); break;
        }
        if (c == kCancel || c == kPause || c == kInstall || c == kRetry || c == kFeedback)
            SetCursor(LoadCursorW(nullptr, IDC_HAND));
    } else {
        chrome_.ShowTip(nullptr, L"");
    }
    // This runs for row -1 as well, so the row just left is repainted; RedrawItem ignores negative
    // rows.
    pointer_.MoveHover(row, c, [this](int r) { RedrawItem(r); });
}

BOOL CShelvantListView::ProcessWindowMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result,
                                             DWORD) {
    // Shared answers come first. Mouse moves and clicks still reach the switch below, because the
    // chrome relays them to the tooltip without answering.
    if (HandleItemListMessage(chrome_, pointer_, wnd, msg, wParam, lParam, result, kRowHeight, kListBg,
                              [this](const DRAWITEMSTRUCT* dis) { DrawItem(dis); }))
        return TRUE;
    switch (msg) {
    case WM_SETFOCUS:
        result = 0;
        return TRUE;
    case WM_MOUSEMOVE:
        OnMouseMove(POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
        result = 0;
        return TRUE;
    case WM_MOUSEWHEEL: {
        // FALSE lets the list scroll by itself.
        if (pointer_.HoverRow() >= 0) RedrawItem(pointer_.HoverRow());
        return FALSE;
    }
    case WM_LBUTTONDOWN: {
        POINT pt = {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        RECT rowRc;
        const int row = HitRowIndex(pt, &rowRc);
        // The click is not passed on to the list view, so selection is done by hand. A click below
        // the last row gives -1 and clears it.
        RowPointer::SelectOnly(wnd, row);
        SoftItemData* it = FindItem(row);
        if (it && it->IsPagingRow()) {
            pointer_.PressRow();
        } else if (it) {
            RECT client;
            GetClientRect(wnd, &client);
            POINT rp = {pt.x - rowRc.left, pt.y - rowRc.top};
            // Only the install button has a pressed look, but a press on any other control is
            // remembered too.
            if (pointer_.Press(row, HitRow(*it, rp, client.right), kInstall)) RedrawItem(row);
        }
        result = 0;
        return TRUE;
    }
    case WM_LBUTTONUP: {
        POINT pt = {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        RECT rowRc;
        const int row = HitRowIndex(pt, &rowRc);
        SoftItemData* it = FindItem(row);
        // Taken before the early return, so a press released outside every row does not linger
        // into the next click.
        const bool wasPressed = pointer_.Release();
        if (!it || !callback_) {
            result = 0;
            return TRUE;
        }
        POINT rp = {pt.x - rowRc.left, pt.y - rowRc.top};
        if (it->IsPagingRow()) {
            LayoutButtons(0);
            for (int i = 0; i < kButtons; ++i) {
                // An enabled button that is not laid out has an empty rectangle and is passed over
                // as well.
                if (!enabled_[i] || !In(buttonRc_[i], rp)) continue;
                if (i == 0) callback_->OnPageChanged(0, pages_[1]);
                else if (i == 11) callback_->OnPageChanged(11, pages_[10]);
                else callback_->OnPageChanged(i, pages_[i]);
                break;
            }
        } else {
            RECT client;
            GetClientRect(wnd, &client);
            const bool finished = it->busy && it->finished;
            const int id = it->rowId;
            switch (HitRow(*it, rp, client.right)) {
            case kInstall:
                // Needs a press first. The second press of a double click arrives as
                // WM_LBUTTONDBLCLK, which records none, so double-clicking the button installs
                // once.
                if (wasPressed) callback_->OnInstallSoft(id);
                break;
            case kCancel:
                if (wasPressed && !finished) {
                    // Cleared before the callback, so the item already counts as not busy when the
                    // controller is told.
                    it->busy = false;
                    callback_->OnCancelSoft(id);
                }
                break;
            case kPause:
                if (wasPressed && !finished) {
                    it->running = true;
                    // One control serves both ways: downloading decides whether the click pauses
                    // or continues.
                    if (it->downloading) callback_->OnPauseSoft(id);
                    else callback_->OnContinueSoft(id);
                }
                break;
            // Retry and feedback act on the release alone, without asking for an earlier press.
            case kRetry: callback_->OnRetrySoft(id); break;
            case kFeedback: callback_->OnOpenForum(id); break;
            default: break;
            }
        }
        // A callback may have destroyed the window, so the handle is checked before the row is
        // repainted.
        if (::IsWindow(wnd)) RedrawItem(row);
        result = 0;
        return TRUE;
    }
    case WM_LBUTTONDBLCLK: {
        POINT pt = {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        RECT rowRc;
        SoftItemData* it = FindItem(HitRowIndex(pt, &rowRc));
        POINT rp = {pt.x - rowRc.left, pt.y - rowRc.top};
        // The same square as kIcon in HitRow. A double click anywhere else is swallowed without
        // effect.
        if (it && !it->IsPagingRow() && callback_ && In(R(10, 11, 42, 43), rp)) callback_->OnRunSoft(it->rowId);
        result = 0;
        return TRUE;
    }
    default:
        break;
    }
    return FALSE;
}
