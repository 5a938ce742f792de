/*
 * Takes an element from XML to pixels: it reads its attributes, measures its text, accepts a
 * rectangle, paints itself and answers messages. SetAttribute hands a pos to ParsePosition, whose
 * result overrides width and height in Load. A WM_WINDOWPOSCHANGED message goes through
 * ProcessSkMessage to OnPlace, which measures with CalcNaturalSize; that goes back through the
 * message map to OnCalcSize. The outcome is stored in rc_, which painting, hit testing and
 * invalidation read. Style, state bits and parent handle are shared by these steps, and several of
 * them walk the ancestors through GetParent.
 */
#include "sk_window.h"

#include <tinyxml.h>

#include <algorithm>
#include <cstring>

#include "gdi.h"
#include "sk_resource.h"
#include "sk_skin.h"

CSkWindow::CSkWindow() { handle_ = SkWndHandleMap::Instance().Register(this); }

CSkWindow::~CSkWindow() { SkWndHandleMap::Instance().Unregister(handle_); }

// The parent is held as a handle, so once it has been unregistered the lookup gives null instead
// of a dangling pointer.
CSkWindow* CSkWindow::GetParent() const { return SkWndHandleMap::Instance().GetWindow(parent_); }

bool CSkWindow::Load(const TiXmlElement* xml) {
    if (!xml) return false;
    text_ = SkExpandStringRefs(SkUtf8ToWide(xml->GetText()));
    // Must be cleared before the base Load, because a pos attribute applied there sets the
    // automatic size bits through ParsePosition.
    sizeMode_ = 0;
    CSkObject::Load(xml);
    const char* show = xml->Attribute("show");
    if (show && *show) {
        if (SkParseInt(show) == 0) state_ |= SKS_INVISIBLE;
        else state_ &= ~SKS_INVISIBLE;
    }
    // A pos of two or four items wins over width and height. ParsePosition has already set both
    // automatic bits, so the rest is skipped, and neither the flow nor the float bit is set.
    if (posCount_ == 2 || posCount_ == 4) return true;

    const char* w = xml->Attribute("width");
    const char* h = xml->Attribute("height");
    if (w && !strcmp(w, "full")) {
        sizeMode_ |= SKSZ_WIDTH_FULL;
    } else if (w && SkParseInt(w) > 0) {
        sizeMode_ |= SKSZ_WIDTH_FIXED;
        fixedW_ = SkParseInt(w);
        rc_.right = rc_.left + fixedW_;
    } else {
        sizeMode_ |= SKSZ_WIDTH_AUTO;
    }
    if (h && !strcmp(h, "full")) {
        sizeMode_ |= SKSZ_HEIGHT_FULL;
    } else if (h && SkParseInt(h) > 0) {
        sizeMode_ |= SKSZ_HEIGHT_FIXED;
        fixedH_ = SkParseInt(h);
        rc_.bottom = rc_.top + fixedH_;
    } else {
        sizeMode_ |= SKSZ_HEIGHT_AUTO;
    }
    // A fixed side set above survives the measuring: width=150 without a height keeps right at
    // left + 150 and takes just the bottom edge from the text.
    if (sizeMode_ & (SKSZ_WIDTH_AUTO | SKSZ_HEIGHT_AUTO)) {
        SIZE s = CalcNaturalSize(nullptr);
        if (sizeMode_ & SKSZ_WIDTH_AUTO) rc_.right = rc_.left + s.cx;
        if (sizeMode_ & SKSZ_HEIGHT_AUTO) rc_.bottom = rc_.top + s.cy;
    }
    const char* fl = xml->Attribute("float");
    sizeMode_ |= (fl && SkParseInt(fl) != 0) ? SKSZ_FLOAT : SKSZ_FLOW;
    return true;
}

HRESULT CSkWindow::SetAttribute(const char* n, const char* v, bool loading) {
    if (!n || !v) return E_FAIL;
    if (!strcmp(n, "class")) {
        // Copies the whole pooled style over style_, so attribute order matters: a crbg written
        // before class is lost, while one written after it stays.
        style_ = *SkStylePool::Instance().GetStyle(v);
    } else if (!strcmp(n, "id")) {
        id_ = SkParseInt(v);
    } else if (!strcmp(n, "crbg")) {
        style_.crbg = SkParseColor(v);
    } else if (!strcmp(n, "crtext")) {
        style_.crtext = SkParseColor(v);
    } else if (!strcmp(n, "font")) {
        style_.font = SkFontPool::Instance().GetFont(static_cast<SkFontKey>(SkParseHex(v)));
    } else if (!strcmp(n, "href")) {
        href_ = SkUtf8ToWide(v);
    } else if (!strcmp(n, "tip")) {
        tip_ = SkUtf8ToWide(v);
    } else if (!strcmp(n, "valign")) {
        if (!strcmp(v, "top")) valign_ = 0;
        else if (!strcmp(v, "middle")) valign_ = SKA_VMIDDLE;
        else if (!strcmp(v, "bottom")) valign_ = SKA_VBOTTOM;
        else return E_FAIL;
    } else if (!strcmp(n, "align")) {
        if (!strcmp(v, "left")) halign_ = 0;
        else if (!strcmp(v, "center")) halign_ = SKA_HCENTER;
        else if (!strcmp(v, "right")) halign_ = SKA_HRIGHT;
        else return E_FAIL;
    } else if (!strcmp(n, "pos")) {
        ParsePosition(v, loading);
    } else if (!strcmp(n, "transparent")) {
        transparent_ = SkParseInt(v);
    } else {
        return E_FAIL;
    }
    return S_OK;
}

void CSkWindow::ParsePosition(const char* text, bool loading) {
    SkPosItem items[4];
    int n = SkParsePos(text, items);
    if (n < 0) return;
    if (n == 2 || n == 4) {
        posCount_ = n;
        for (int i = 0; i < n; ++i) pos_[i] = items[i];
        // Fixed and full bits are dropped, so the size now comes from the measured text or the
        // four items. They do not return when a later pos resets posCount_ to 0.
        sizeMode_ = (sizeMode_ & ~(SKSZ_WIDTH_FIXED | SKSZ_WIDTH_FULL | SKSZ_HEIGHT_FIXED | SKSZ_HEIGHT_FULL)) |
                    SKSZ_WIDTH_AUTO | SKSZ_HEIGHT_AUTO;
    } else {
        posCount_ = 0;
    }
    if (!loading) {
        CSkWindow* parent = GetParent();
        if (parent && parent->IsContainer()) static_cast<CSkContainerWnd*>(parent)->RepositionChild(this);
    }
}

void CSkWindow::SetInnerText(const std::wstring& text) {
    text_ = text;
    // Four items define all the edges, so new text must not resize such an element. Otherwise the
    // top-left corner stays and the automatic sides follow the text. No notice is sent from here;
    // a caller that wants a repaint has to ask for it.
    if ((sizeMode_ & (SKSZ_WIDTH_AUTO | SKSZ_HEIGHT_AUTO)) && posCount_ != 4) {
        SIZE s = CalcNaturalSize(nullptr);
        if (sizeMode_ & SKSZ_WIDTH_AUTO) rc_.right = rc_.left + s.cx;
        if (sizeMode_ & SKSZ_HEIGHT_AUTO) rc_.bottom = rc_.top + s.cy;
    }
}

bool CSkWindow::IsVisible(bool withParents) const {
    if (state_ & SKS_INVISIBLE) return false;
    if (!withParents) return true;
    for (CSkWindow* p = GetParent(); p; p = p->GetParent())
        if (p->state_ & SKS_INVISIBLE) return false;
    return true;
}

bool CSkWindow::IsDisabled(bool withParents) const {
    if (state_ & SKS_DISABLED) return true;
    if (!withParents) return false;
    for (CSkWindow* p = GetParent(); p; p = p->GetParent())
        if (p->state_ & SKS_DISABLED) return true;
    return false;
}

DWORD CSkWindow::ModifyState(DWORD add, DWORD remove) {
    DWORD old = state_;
    // Removal comes last, so a bit given in both arguments ends up clear. From 16 (disabled),
    // adding 1 and removing 16 gives 17, then 1, and returns 16.
    state_ = (state_ | add) & ~remove;
    return old;
}

void CSkWindow::NotifyInvalidate(const RECT& rc) {
    if (!host_ || !::IsWindow(host_) || !IsVisible(true)) return;
    NMSKINVALIDATE nm = {};
    nm.hdr.hwndFrom = nullptr;
    nm.hdr.idFrom = static_cast<UINT_PTR>(id_);
    nm.hdr.code = SKN_INVALIDATE_RECT;
    nm.handle = handle_;
    nm.rc = rc;
    // SendMessageW returns after the host has handled the notice, so nm can live on the stack. The
    // host must not keep the pointer.
    SendMessageW(host_, WM_NOTIFY, static_cast<WPARAM>(id_), reinterpret_cast<LPARAM>(&nm));
}

LRESULT CSkWindow::SkSendMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    handled_ = false;
    LRESULT r = 0;
    ProcessSkMessage(nullptr, msg, wParam, lParam, &r);
    return r;
}

void CSkWindow::OnSetCursor() {
    SetCursor(LoadCursorW(nullptr, MAKEINTRESOURCEW(style_.cursor)));
}

DWORD CSkWindow::HitTest(int x, int y, bool) {
    POINT pt = {x, y};
    // PtInRect leaves out the right and bottom edges, so neighbours that share an edge never both
    // match and an empty rectangle matches nothing. Visibility is not looked at here.
    return PtInRect(&rc_, pt) ? handle_ : 0;
}

bool CSkWindow::NeedRedrawOnStateChange() {
    if (!style_.skin.empty()) {
        CSkSkinBase* skin = SkSkinPool::Instance().GetSkin(style_.skin.c_str());
        if (skin && !skin->IgnoreState()) return true;
    }
    return style_.crhover != kSkColorUnset || style_.hoverfont || style_.crbghover != kSkColorUnset;
}

HFONT CSkWindow::GetDrawFont() const {
    // This element's own hover bit decides, but the hover font may come from an ancestor; the
    // nearest one wins. Without any, the search starts again for a normal font.
    if (state_ & SKS_HOVER) {
        for (const CSkWindow* w = this; w; w = w->GetParent())
            if (w->style_.hoverfont) return w->style_.hoverfont;
    }
    for (const CSkWindow* w = this; w; w = w->GetParent())
        if (w->style_.font) return w->style_.font;
    return SkFontPool::Instance().GetFont(0);
}

// Through the message, so that element kinds may answer it in their own map.
SIZE CSkWindow::CalcNaturalSize(const SIZE* avail) {
    // Serves as input and output: with avail it carries the available room in, and the handler
    // overwrites it with the size.
    SIZE s = avail ? *avail : SIZE{0, 0};
    LRESULT r = 0;
    handled_ = false;
    ProcessSkMessage(host_, WM_NCCALCSIZE, avail ? TRUE : FALSE, reinterpret_cast<LPARAM>(&s), &r);
    return s;
}

SIZE CSkWindow::OnCalcSize(const SIZE* avail) {
    if (posCount_ == 4) {
        int aw = avail ? avail->cx : rc_.right - rc_.left;
        int ah = avail ? avail->cy : rc_.bottom - rc_.top;
        int x1 = SkResolvePos(pos_[0], 0, aw), y1 = SkResolvePos(pos_[1], 0, ah);
        int x2 = SkResolvePos(pos_[2], 0, aw), y2 = SkResolvePos(pos_[3], 0, ah);
        // With items |-70 and |-54 both edges count from the centre, so the width is 70 - 54 = 16
        // whatever room is available.
        return SIZE{x2 - x1, y2 - y1};
    }
    RECT r = rc_;
    if (avail) {
        r.right = r.left + avail->cx;
        r.bottom = r.top + avail->cy;
    }
    InflateRect(&r, -style_.xmargin, -style_.ymargin);
    if (style_.textmode & DT_WORDBREAK) r.bottom = 0x7FFF;
    wlwin::MemDC dc;
    wlwin::SelectScope font(dc.Get(), GetDrawFont());
    // The mask clears the four low bits, which hold the horizontal and vertical alignment flags,
    // so that they take no part in measuring. The margins taken off above are added back to the
    // result.
    DrawTextW(dc.Get(), text_.c_str(), static_cast<int>(text_.size()), &r,
              (style_.textmode & ~0xFu) | DT_CALCRECT | DT_NOPREFIX);
    return SIZE{(r.right - r.left) + 2 * style_.xmargin, (r.bottom - r.top) + 2 * style_.ymargin};
}

void CSkWindow::OnPlace(const WINDOWPOS& wp) {
    int w = rc_.right - rc_.left, h = rc_.bottom - rc_.top;
    rc_ = RECT{wp.x, wp.y, wp.x + w, wp.y + h};
    SIZE avail = {wp.cx, wp.cy};
    SIZE s = CalcNaturalSize(&avail);
    rc_ = RECT{wp.x, wp.y, wp.x + s.cx, wp.y + s.cy};
    // The maximum keeps the rectangle from turning inside out when the room is negative: at x 50
    // with cx -10 the right edge stays at 50.
    if (sizeMode_ & SKSZ_WIDTH_FULL) rc_.right = std::max(rc_.left, static_cast<LONG>(wp.x + wp.cx));
    else if (sizeMode_ & SKSZ_WIDTH_FIXED) rc_.right = rc_.left + fixedW_;
    if (sizeMode_ & SKSZ_HEIGHT_FULL) rc_.bottom = std::max(rc_.top, static_cast<LONG>(wp.y + wp.cy));
    else if (sizeMode_ & SKSZ_HEIGHT_FIXED) rc_.bottom = rc_.top + fixedH_;
}

void CSkWindow::DrawBackground(HDC dc) {
    // A style that names a skin does not fall back to the background colour, even when the pool
    // has no such skin.
    if (!style_.skin.empty()) {
        if (CSkSkinBase* skin = SkSkinPool::Instance().GetSkin(style_.skin.c_str()))
            skin->Draw(dc, rc_, static_cast<int>(state_));
        return;
    }
    COLORREF c = style_.crbg;
    if ((state_ & SKS_HOVER) && style_.crbghover != kSkColorUnset) c = style_.crbghover;
    if (c == kSkColorUnset) return;
    COLORREF old = SetBkColor(dc, c);
    ExtTextOutW(dc, 0, 0, ETO_OPAQUE, &rc_, nullptr, 0, nullptr);
    SetBkColor(dc, old);
}

bool CSkWindow::RedrawRegion(HDC dc, HRGN region) {
    if (region && !RectInRegion(region, &rc_)) return false;
    DrawBackground(dc);
    LRESULT r = 0;
    handled_ = false;
    ProcessSkMessage(host_, WM_PAINT, reinterpret_cast<WPARAM>(dc), 0, &r);
    return true;
}

void CSkWindow::DrawInnerText(HDC dc, RECT rc, DWORD format) {
    int oldMode = GetBkMode(dc);
    COLORREF oldBk = GetBkColor(dc), oldText = GetTextColor(dc);
    HGDIOBJ oldFont = nullptr;
    if (!style_.skin.empty()) SetBkMode(dc, TRANSPARENT);
    if (style_.crbg != kSkColorUnset) SetBkColor(dc, style_.crbg);
    HFONT font = style_.font;
    COLORREF color = style_.crtext;
    // Disabled is tested first and includes the ancestors, so hover font and colour do not show on
    // a disabled element. An unset colour or null font leaves what the caller selected into dc.
    if (IsDisabled(true)) {
        color = style_.crdisabled;
    } else if (state_ & SKS_HOVER) {
        if (style_.hoverfont) font = style_.hoverfont;
        if (style_.crhover != kSkColorUnset) color = style_.crhover;
    }
    if (font) oldFont = SelectObject(dc, font);
    if (color != kSkColorUnset) SetTextColor(dc, color);
    // Texts are data (names, paths): an "&" shows as itself, never as an underline.
    DrawTextW(dc, text_.c_str(), static_cast<int>(text_.size()), &rc, format | DT_NOPREFIX);
    if (oldFont) SelectObject(dc, oldFont);
    SetTextColor(dc, oldText);
    SetBkColor(dc, oldBk);
    SetBkMode(dc, oldMode);
}

void CSkWindow::OnPaint(HDC dc) {
    RECT rc = rc_;
    InflateRect(&rc, -style_.xmargin, -style_.ymargin);
    DrawInnerText(dc, rc, style_.textmode);
}

bool CSkWindow::ProcessSkMessage(HWND, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    switch (msg) {
    case WM_CREATE:
        *result = 1;
        break;
    case WM_DESTROY:
        *result = 0;
        break;
    case WM_PAINT:
        OnPaint(reinterpret_cast<HDC>(wParam));
        *result = 0;
        break;
    case WM_SHOWWINDOW:
        Show(wParam != 0);
        *result = 0;
        break;
    case WM_WINDOWPOSCHANGED:
        if (lParam) OnPlace(*reinterpret_cast<const WINDOWPOS*>(lParam));
        *result = 0;
        break;
    case WM_NCCALCSIZE:
        if (lParam) {
            auto* s = reinterpret_cast<SIZE*>(lParam);
            *s = OnCalcSize(wParam ? s : nullptr);
        }
        *result = 0;
        break;
    default:
        break;
    }
    return true;
}
