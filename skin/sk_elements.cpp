/*
 * Stores attributes, measures and paints the leaf elements of a skinned layout, drawing within rc_
 * on the device context handed in. SetAttribute takes the names a class knows and passes the rest
 * to its base. Where Load is overridden, it runs the base first and then finishes what depends on
 * several attributes: joining a radio group, loading an icon, building the image maps. Check and
 * radio boxes keep their checked bit in state_, which a button release changes and the next paint
 * reads. Radio boxes also share the group lists of SkWndHandleMap, and skins are looked up by name
 * in SkSkinPool.
 */
#include "sk_elements.h"

#include <gdiplus.h>
#include <tinyxml.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "gdi.h"
#include "sk_resource.h"
#include "sk_skin.h"

namespace {

// A null or empty name gives null without asking the pool. Callers store that result as it is, so
// setting an empty skin name removes the skin set before.
CSkSkinBase* SkinByName(const char* name) { return name && *name ? SkSkinPool::Instance().GetSkin(name) : nullptr; }

// The element's text settings on the DC (font, colour, transparent background).
void ApplyTextSettings(HDC dc, CSkWindow& w) {
    // Nothing is restored here. The caller must hold a saved DC state, as CSkProgress::OnPaint
    // does, or font, mode and colour would carry over to whatever is painted next.
    SetBkMode(dc, TRANSPARENT);
    SelectObject(dc, w.GetDrawFont());
    const SkStyle& s = w.GetStyle();
    COLORREF c = w.IsDisabled(true) ? s.crdisabled : s.crtext;
    if (c != kSkColorUnset) SetTextColor(dc, c);
}

}  // namespace

// ---- img / imgbtn -----------------------------------------------------------------------

HRESULT CSkImageWnd::SetAttribute(const char* n, const char* v, bool loading) {
    if (n && v && !strcmp(n, "skin")) {
        skin_ = SkinByName(v);
        return S_OK;
    }
    if (n && v && !strcmp(n, "sub")) {
        sub_ = SkParseInt(v);
        return S_OK;
    }
    return CSkWindow::SetAttribute(n, v, loading);
}

void CSkImageWnd::OnPaint(HDC dc) {
    if (skin_) skin_->Draw(dc, rc_, sub_);
}

SIZE CSkImageWnd::OnCalcSize(const SIZE* avail) {
    SIZE s = CSkWindow::OnCalcSize(avail);
    if (skin_) {
        SIZE k = skin_->GetSkinSize();
        // A skin dimension of 0 keeps the base measure: a skin of 40 by 0 over a base size of 100
        // by 20 gives 40 by 20.
        if (k.cx) s.cx = k.cx;
        if (k.cy) s.cy = k.cy;
    }
    return s;
}

// The order of the tests decides when several bits are set: disabled wins over pushed, and pushed
// over hover, so a button both pushed and hovered gives 2.
int CSkImageBtnWnd::PaintState() const {
    if (IsDisabled(true)) return 3;
    if (state_ & SKS_PUSHED) return 2;
    if (state_ & SKS_HOVER) return 1;
    return 0;
}

void CSkImageBtnWnd::OnPaint(HDC dc) {
    if (skin_) skin_->Draw(dc, rc_, PaintState());
}

// ---- progress ---------------------------------------------------------------------------

HRESULT CSkProgress::SetAttribute(const char* n, const char* v, bool loading) {
    // Numbers are stored without range checks because value may be set before max. Fraction brings
    // the three into line when they are used.
    if (n && v) {
        if (!strcmp(n, "bgskin")) { bgskin_ = SkinByName(v); return S_OK; }
        if (!strcmp(n, "posskin")) { posskin_ = SkinByName(v); return S_OK; }
        if (!strcmp(n, "min")) { min_ = SkParseInt(v); return S_OK; }
        if (!strcmp(n, "max")) { max_ = SkParseInt(v); return S_OK; }
        if (!strcmp(n, "value")) { value_ = SkParseInt(v); return S_OK; }
        if (!strcmp(n, "showpercent")) { showpercent_ = SkParseInt(v); return S_OK; }
    }
    return CSkWindow::SetAttribute(n, v, loading);
}

// Changes the fields themselves, so the getters show normalised numbers only after a call. With
// min 100, max 0 and value 130 it swaps the limits to 0..100, clamps value to 100 and returns 1.0.
double CSkProgress::Fraction() {
    // An empty range would divide by zero below. It counts as nothing filled, and value_ stays
    // unclamped.
    if (max_ == min_) return 0.0;
    if (max_ < min_) std::swap(min_, max_);
    value_ = std::min(std::max(value_, min_), max_);
    return static_cast<double>(value_ - min_) / static_cast<double>(max_ - min_);
}

RECT CSkProgress::BarRect() {
    double f = Fraction();
    RECT r = rc_;
    if (posskin_) {
        r.left += 2;
        r.right -= 2;
        // The skin sets the bar's height, centred in the element: a skin 10 high in an element
        // from 0 to 30 has its middle at 15 and spans 10 to 20.
        int h = posskin_->GetSkinSize().cy;
        int mid = (rc_.top + rc_.bottom) / 2;
        r.top = mid - h / 2;
        r.bottom = r.top + h;
    } else {
        InflateRect(&r, -2, -2);
    }
    // The fraction scales the inset width. An element from 0 to 104 has its inside from 2 to 102,
    // so a half-full bar ends at 52. At fraction 0 right equals left, which OnPaint takes as no
    // bar to draw.
    r.right = r.left + static_cast<LONG>((r.right - r.left) * f);
    return r;
}

void CSkProgress::OnPaint(HDC dc) {
    // The pen outlives the saved DC state: RestoreDC deselects it before it is deleted
    // (a pen still selected cannot be deleted, and every paint would leak one).
    wlwin::Pen grey(CreatePen(PS_SOLID, 1, RGB(112, 112, 112)));
    wlwin::SaveDCScope save(dc);
    ApplyTextSettings(dc, *this);
    SelectObject(dc, grey.Get());
    if (bgskin_) bgskin_->Draw(dc, rc_, 0);
    else RoundRect(dc, rc_.left, rc_.top, rc_.right, rc_.bottom, 2, 2);

    double f = Fraction();
    wchar_t percent[16];
    // The percentage is cut off, not rounded: 2 of 3 shows 66%. The last slot is zeroed below
    // because _snwprintf adds no terminator when the text fills the buffer.
    _snwprintf(percent, 16, L"%d%%", static_cast<int>(f * 100));
    percent[15] = 0;
    RECT whole = rc_;
    const UINT fmt = DT_SINGLELINE | DT_VCENTER | DT_CENTER;
    if (showpercent_) DrawTextW(dc, percent, -1, &whole, fmt);

    RECT bar = BarRect();
    if (posskin_) {
        if (bar.right > bar.left) posskin_->Draw(dc, bar, 0);
    } else if (bar.right > bar.left) {
        RoundRect(dc, bar.left, bar.top, bar.right, bar.bottom, 2, 2);
        COLORREF old = SetBkColor(dc, RGB(66, 97, 144));
        ExtTextOutW(dc, 0, 0, ETO_OPAQUE, &bar, nullptr, 0, nullptr);
        SetBkColor(dc, old);
    }
    if (showpercent_ && bar.right > bar.left) {
        // The part of the figure over the bar, in the contrasting colour.
        wlwin::Region clip(CreateRectRgnIndirect(&bar));
        // Rectangle and format match the first pass, so the digits line up and only those over the
        // bar change colour. GDI copies the region, so clip may be freed while the DC still uses
        // it; the saved state removes the clipping.
        ExtSelectClipRgn(dc, clip.Get(), RGN_AND);
        SetTextColor(dc, style_.crbg != kSkColorUnset ? style_.crbg : RGB(255, 255, 255));
        DrawTextW(dc, percent, -1, &whole, fmt);
    }
}

SIZE CSkProgress::OnCalcSize(const SIZE* avail) {
    SIZE s = CSkWindow::OnCalcSize(avail);
    if (bgskin_ && bgskin_->GetSkinSize().cy) s.cy = bgskin_->GetSkinSize().cy;
    return s;
}

// ---- hr ---------------------------------------------------------------------------------

HRESULT CSkLine::SetAttribute(const char* n, const char* v, bool loading) {
    if (n && v && !strcmp(n, "size")) {
        penWidth_ = SkParseInt(v);
        return S_OK;
    }
    if (n && v && !strcmp(n, "style")) {
        // The index is handed to CreatePen as the pen style, so the order must not change:
        // "dashdot" gives 3. An unknown word fails and keeps the earlier style.
        static const char* const kStyles[] = {"solid", "dash", "dot", "dashdot", "dashdotdot"};
        for (int i = 0; i < 5; ++i) {
            if (!strcmp(v, kStyles[i])) {
                penStyle_ = i;
                return S_OK;
            }
        }
        return E_FAIL;
    }
    return CSkWindow::SetAttribute(n, v, loading);
}

void CSkLine::OnPaint(HDC dc) {
    COLORREF c = style_.crbg == kSkColorUnset ? RGB(0, 0, 0) : style_.crbg;
    // CreatePen draws dashes and dots only at widths up to 1; thicker pens come out solid. The pen
    // is declared before the SelectScope so that it is deselected before it is deleted.
    wlwin::Pen pen(CreatePen(penStyle_, penWidth_, c));
    wlwin::SelectScope sel(dc, pen.Get());
    MoveToEx(dc, rc_.left, rc_.top, nullptr);
    LineTo(dc, rc_.right, rc_.bottom);
}

// ---- check ------------------------------------------------------------------------------

HRESULT CSkCheckBox::SetAttribute(const char* n, const char* v, bool loading) {
    if (n && v && !strcmp(n, "check")) {
        // Taken as the initial state; item operations change it later.
        if (SkParseInt(v)) state_ |= SKS_CHECKED;
        else state_ &= ~SKS_CHECKED;
        return S_OK;
    }
    return CSkWindow::SetAttribute(n, v, loading);
}

// Checked states lie four above the unchecked ones: checked and pushed is 5 + 2 = 7, unchecked and
// disabled is 1 + 3 = 4. Disabled is tested first and hides the other two.
int CSkCheckBox::ThemeState() const {
    int base = (state_ & SKS_CHECKED) ? 5 : 1;
    if (IsDisabled(true)) return base + 3;
    if (state_ & SKS_PUSHED) return base + 2;
    if (state_ & SKS_HOVER) return base + 1;
    return base;
}

UINT CSkCheckBox::ClassicState() const {
    UINT s = DFCS_TRANSPARENT;
    if (IsDisabled(true)) s |= DFCS_INACTIVE;
    if (state_ & SKS_HOVER) s |= DFCS_HOT;
    if (state_ & SKS_PUSHED) s |= DFCS_PUSHED;
    if (state_ & SKS_CHECKED) s |= DFCS_CHECKED;
    return s;
}

void CSkCheckBox::OnPaint(HDC dc) {
    // The flag is set before the attempt, so a failed Open is not repeated at every paint; the
    // null handle then selects classic drawing.
    if (!themeTried_) {
        themeTried_ = true;
        theme_.Open();
    }
    RECT glyph = {rc_.left, rc_.top, rc_.left + 13, rc_.bottom};
    // Classic drawing also steps in when the themed call fails. It gets a 13 pixel square, centred
    // vertically: in an element 23 high it starts 5 below the top.
    if (!theme_.Handle() || FAILED(SkDrawThemeBackground(theme_.Handle(), dc, 3, ThemeState(), &glyph, nullptr))) {
        glyph.top = rc_.top + (rc_.bottom - rc_.top - 13) / 2;
        glyph.bottom = glyph.top + 13;
        DrawFrameControl(dc, &glyph, DFC_BUTTON, DFCS_BUTTONCHECK | ClassicState());
    }
    RECT r = rc_;
    // OnCalcSize adds the same 17 pixels for glyph and gap, so the two numbers must change
    // together.
    r.left += 17;
    InflateRect(&r, -style_.xmargin, -style_.ymargin);
    DrawInnerText(dc, r, (style_.textmode & ~DT_BOTTOM) | DT_VCENTER);
}

SIZE CSkCheckBox::OnCalcSize(const SIZE* avail) {
    SIZE s = CSkWindow::OnCalcSize(avail);
    if (posCount_ == 4) return s;
    s.cx += 17;
    s.cy = std::max(s.cy, 13L);
    return s;
}

bool CSkCheckBox::ProcessSkMessage(HWND host, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    if (msg == WM_LBUTTONUP) {
        state_ ^= SKS_CHECKED;
        NotifyInvalidate();
        *result = 0;
        return true;
    }
    return CSkWindow::ProcessSkMessage(host, msg, wParam, lParam, result);
}

// ---- radio ------------------------------------------------------------------------------

CSkRadioBox::~CSkRadioBox() {
    if (joined_) SkWndHandleMap::Instance().LeaveGroup(group_, handle_);
}

bool CSkRadioBox::Load(const TiXmlElement* xml) {
    bool ok = CSkWindow::Load(xml);
    // Joining waits until the base has loaded, so a group name set by then is the one used. It
    // happens even if that load failed, and a second Load does not join twice.
    if (!joined_) {
        SkWndHandleMap::Instance().JoinGroup(group_, handle_);
        joined_ = true;
    }
    return ok;
}

HRESULT CSkRadioBox::SetAttribute(const char* n, const char* v, bool loading) {
    if (n && v && !strcmp(n, "group")) {
        // Before joining, the name is only stored for Load to use. Afterwards the box must leave
        // while group_ still holds the old name, since that name finds the old list.
        if (joined_) {
            // A new group name moves the box; the old list must not keep it.
            SkWndHandleMap::Instance().LeaveGroup(group_, handle_);
            SkWndHandleMap::Instance().JoinGroup(v, handle_);
        }
        group_ = v;
        return S_OK;
    }
    return CSkCheckBox::SetAttribute(n, v, loading);
}

void CSkRadioBox::Select() {
    std::vector<CSkWindow*> cleared;
    SkWndHandleMap& map = SkWndHandleMap::Instance();
    map.WithGroup(group_, [&](const std::vector<DWORD>& handles) {
        state_ |= SKS_CHECKED;
        for (DWORD h : handles) {
            // The box's own handle is skipped, so clicking a checked box leaves it checked.
            // Members that were not checked stay out of cleared and are not repainted.
            if (h == handle_) continue;
            CSkWindow* w = map.GetWindow(h);  // the lock is re-entrant on this thread
            if (w && (w->GetState() & SKS_CHECKED)) {
                w->ModifyState(0, SKS_CHECKED);
                cleared.push_back(w);
            }
        }
    });
    // Notices go out after the lock: they send window messages.
    for (CSkWindow* w : cleared) w->NotifyInvalidate();
    NotifyInvalidate();
}

bool CSkRadioBox::ProcessSkMessage(HWND host, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    // The release must not reach CSkCheckBox, whose toggle would uncheck the chosen box on a
    // second click.
    if (msg == WM_LBUTTONUP) {
        Select();
        *result = 0;
        return true;
    }
    return CSkCheckBox::ProcessSkMessage(host, msg, wParam, lParam, result);
}

void CSkRadioBox::OnPaint(HDC dc) {
    if (!themeTried_) {
        themeTried_ = true;
        theme_.Open();
    }
    int top = rc_.top + (rc_.bottom - rc_.top - 12) / 2;
    RECT glyph = {rc_.left, top, rc_.left + 12, top + 12};
    if (!theme_.Handle() || FAILED(SkDrawThemeBackground(theme_.Handle(), dc, 2, ThemeState(), &glyph, nullptr)))
        DrawFrameControl(dc, &glyph, DFC_BUTTON, DFCS_BUTTONRADIO | ClassicState());
    RECT r = rc_;
    r.left += 14;
    InflateRect(&r, -style_.xmargin, -style_.ymargin);
    // DT_VCENTER takes effect only with DT_SINGLELINE, so a caption stays on one line whatever the
    // style's text mode says.
    DrawInnerText(dc, r, (style_.textmode & ~DT_BOTTOM) | DT_VCENTER | DT_SINGLELINE);
}

SIZE CSkRadioBox::OnCalcSize(const SIZE* avail) {
    SIZE s = CSkWindow::OnCalcSize(avail);
    if (posCount_ == 4) return s;
    s.cx += 14;
    s.cy = std::max(s.cy, 12L);
    return s;
}

// ---- icon -------------------------------------------------------------------------------

CSkIconWnd::~CSkIconWnd() { FreeIcon(); }

void CSkIconWnd::FreeIcon() {
    if (icon_ && !system_) DestroyIcon(icon_);
    icon_ = nullptr;
    system_ = false;
}

bool CSkIconWnd::Load(const TiXmlElement* xml) {
    bool ok = CSkWindow::Load(xml);
    LoadTheIcon();
    return ok;
}

HRESULT CSkIconWnd::SetAttribute(const char* n, const char* v, bool loading) {
    if (n && v) {
        if (!strcmp(n, "src")) { src_ = SkParseInt(v); return S_OK; }
        if (!strcmp(n, "oem")) { oem_ = SkParseInt(v); return S_OK; }
        if (!strcmp(n, "size")) { size_ = SkParseInt(v); return S_OK; }
    }
    return CSkWindow::SetAttribute(n, v, loading);
}

void CSkIconWnd::LoadTheIcon() {
    FreeIcon();
    // Recorded before the attempt, so an id that fails to load is not tried again at every paint.
    loaded_ = src_;
    if (src_ <= 0) return;
    if (oem_) {
        // A null module asks for a system icon, which is shared, hence the mark that keeps
        // FreeIcon from destroying it. The other branch loads an icon from the executable's
        // resources, which this element owns.
        icon_ = LoadIconW(nullptr, MAKEINTRESOURCEW(src_));
        system_ = true;
    } else {
        icon_ = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(src_), IMAGE_ICON, size_,
                                              size_, LR_DEFAULTCOLOR));
    }
}

void CSkIconWnd::OnPaint(HDC dc) {
    if (src_ != loaded_) LoadTheIcon();
    if (icon_)
        DrawIconEx(dc, rc_.left, rc_.top, icon_, rc_.right - rc_.left, rc_.bottom - rc_.top, 0, nullptr, DI_NORMAL);
}

SIZE CSkIconWnd::OnCalcSize(const SIZE* avail) {
    if (posCount_ == 4) return CSkWindow::OnCalcSize(avail);
    return SIZE{size_, size_};
}

// ---- imglisth ---------------------------------------------------------------------------

HRESULT CSkImageListHWnd::SetAttribute(const char* n, const char* v, bool loading) {
    if (n && v) {
        if (!strcmp(n, "imagecount")) { imagecount_ = SkParseInt(v); return S_OK; }
        // While loading, the lists are only stored, since Load builds the maps once at the end;
        // later changes rebuild them at once. These two names match in any letter case.
        if (!_stricmp(n, "skinlist")) { skinlist_ = v; if (!loading) BuildMaps(); return S_OK; }
        if (!_stricmp(n, "sublist")) { sublist_ = v; if (!loading) BuildMaps(); return S_OK; }
    }
    return CSkImageWnd::SetAttribute(n, v, loading);
}

bool CSkImageListHWnd::Load(const TiXmlElement* xml) {
    bool ok = CSkImageWnd::Load(xml);
    BuildMaps();
    return ok;
}

void CSkImageListHWnd::BuildMaps() {
    skins_.clear();
    subs_.clear();
    char key[32];
    // Each index starts with a null skin and sub -1, and the lists then overwrite these. With
    // imagecount 3, "skin0=a,skin2=b" leaves skin1 null.
    for (int i = 0; i < imagecount_; ++i) {
        snprintf(key, sizeof key, "skin%d", i);
        skins_[key] = nullptr;
        snprintf(key, sizeof key, "sub%d", i);
        subs_[key] = -1;
    }
    auto each = [](const std::string& list, auto f) {
        size_t start = 0;
        while (start <= list.size()) {
            size_t comma = list.find(',', start);
            std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            size_t eq = item.find('=');
            // Items without "=" or without a key are dropped, and a repeated key takes its last
            // value. Nothing is trimmed, so a space after a comma becomes part of the key and
            // SkinOf will not find it.
            if (eq != std::string::npos && eq > 0) f(item.substr(0, eq), item.substr(eq + 1));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    };
    each(skinlist_, [this](const std::string& k, const std::string& v) { skins_[k] = SkinByName(v.c_str()); });
    each(sublist_, [this](const std::string& k, const std::string& v) { subs_[k] = SkParseInt(v.c_str()); });
}

CSkSkinBase* CSkImageListHWnd::SkinOf(int i) const {
    char key[32];
    snprintf(key, sizeof key, "skin%d", i);
    auto it = skins_.find(key);
    return it == skins_.end() ? nullptr : it->second;
}

int CSkImageListHWnd::SubOf(int i) const {
    char key[32];
    snprintf(key, sizeof key, "sub%d", i);
    auto it = subs_.find(key);
    return it == subs_.end() ? -1 : it->second;
}

void CSkImageListHWnd::OnPaint(HDC dc) {
    int x = rc_.left;
    for (int i = 0; i < imagecount_; ++i) {
        CSkSkinBase* s = SkinOf(i);
        // An index without a skin takes no room. From left 10, skins 20 and 30 wide start at 10
        // and 30, and a third would start at 60.
        if (!s) continue;
        RECT r = {x, rc_.top, x + (rc_.right - rc_.left), rc_.bottom};
        s->Draw(dc, r, SubOf(i));
        x += s->GetSkinSize().cx;
    }
}

// ---- memimage ---------------------------------------------------------------------------

HRESULT CSkMemoryImage::SetAttribute(const char* n, const char* v, bool loading) {
    if (n && v && !strcmp(n, "mempointer")) {
        image_ = reinterpret_cast<Gdiplus::Image*>(static_cast<UINT_PTR>(_strtoui64(v, nullptr, 10)));
        return S_OK;
    }
    return CSkWindow::SetAttribute(n, v, loading);
}

void CSkMemoryImage::OnPaint(HDC dc) {
    if (!image_) return;
    UINT w = image_->GetWidth(), h = image_->GetHeight();
    if (!w || !h) return;
    Gdiplus::Graphics g(dc);
    // The whole picture is scaled to the element's rectangle. The source size is given in pixels,
    // so the resolution stored in the image does not matter.
    g.DrawImage(image_, Gdiplus::Rect(rc_.left, rc_.top, rc_.right - rc_.left, rc_.bottom - rc_.top), 0, 0,
                static_cast<INT>(w), static_cast<INT>(h), Gdiplus::UnitPixel);
}
