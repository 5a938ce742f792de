#include "sk_container.h"

#include <tinyxml.h>
#include <windowsx.h>
#undef SubclassWindow  // windowsx.h macro; clashes with wlwin::CWindowBase::SubclassWindow

#include <cstring>

#include "sk_resource.h"
#include "sk_skin.h"

namespace {

// The container's text settings on the DC for its children, restored at the end.
class TextSettingsScope {
public:
    // Saves the DC's settings before changing them, then picks font and colour from the
    // container's state.
    TextSettingsScope(HDC dc, const CSkWindow& w) : dc_(dc) {
        oldMode_ = GetBkMode(dc);
        oldBk_ = GetBkColor(dc);
        oldText_ = GetTextColor(dc);
        const SkStyle& s = w.GetStyle();
        // Over a skin the text must not paint its own background box.
        if (!s.skin.empty()) SetBkMode(dc, TRANSPARENT);
        if (s.crbg != kSkColorUnset) SetBkColor(dc, s.crbg);
        HFONT font = s.font;
        COLORREF color = s.crtext;
        // Disabled wins over hover: the hover font and colour are not looked at then.
        if (w.IsDisabled(true)) {
            color = s.crdisabled;
        } else if (w.GetState() & SKS_HOVER) {
            if (s.hoverfont) font = s.hoverfont;
            if (s.crhover != kSkColorUnset) color = s.crhover;
        }
        // oldFont_ stays null when no font is selected, so the destructor reselects one only if it
        // was replaced.
        if (font) oldFont_ = SelectObject(dc, font);
        if (color != kSkColorUnset) SetTextColor(dc, color);
    }
    ~TextSettingsScope() {
        if (oldFont_) SelectObject(dc_, oldFont_);
        SetTextColor(dc_, oldText_);
        SetBkColor(dc_, oldBk_);
        SetBkMode(dc_, oldMode_);
    }
    // A copy would restore the DC a second time.
    TextSettingsScope(const TextSettingsScope&) = delete;
    TextSettingsScope& operator=(const TextSettingsScope&) = delete;

private:
    HDC dc_;
    int oldMode_;
    COLORREF oldBk_, oldText_;
    HGDIOBJ oldFont_ = nullptr;
};

}  // namespace

// ---- panel ------------------------------------------------------------------------------

CSkPanel::~CSkPanel() { DestroyChildren(); }

// The list is swapped out first, so children_ is already empty while WM_DESTROY and the
// destructors run, and a call that comes back to the panel cannot meet a deleted child.
void CSkPanel::DestroyChildren() {
    std::vector<CSkWindow*> old;
    old.swap(children_);
    for (CSkWindow* c : old) {
        c->SkSendMessage(WM_DESTROY);
        delete c;
    }
}

// Replaces the current children. An element for which CreateChild gives null is skipped with its
// whole subtree.
void CSkPanel::LoadChildren(const TiXmlElement* first) {
    DestroyChildren();
    for (const TiXmlElement* e = first; e; e = e->NextSiblingElement()) {
        CSkWindow* child = CreateChild(e->Value());
        if (!child) continue;
        // Parent and host are set before Load, so they are known while the child reads its
        // attributes and builds children of its own.
        child->SetParentHandle(handle_);
        child->SetContainer(host_);
        child->Load(e);
        children_.push_back(child);
    }
}

// Nothing is placed here; the children get their positions with the next WM_WINDOWPOSCHANGED.
bool CSkPanel::Load(const TiXmlElement* xml) {
    if (!xml) return false;
    CSkWindow::Load(xml);
    LoadChildren(xml->FirstChildElement());
    return true;
}

HRESULT CSkPanel::SetAttribute(const char* n, const char* v, bool loading) {
    if (n && v && !strcmp(n, "onlydrawchild")) {
        // When this is nonzero HitTest answers with the panel itself, so the children are drawn
        // but take no hits.
        onlydrawchild_ = SkParseInt(v);
        return S_OK;
    }
    return CSkWindow::SetAttribute(n, v, loading);
}

// Passed down the tree, since children that are already loaded still hold the earlier host.
void CSkPanel::SetContainer(HWND host) {
    host_ = host;
    for (CSkWindow* c : children_) c->SetContainer(host);
}

// Gives 0 outside the panel. Inside, deep gives the handle the child's own HitTest found,
// otherwise the direct child's; where no child is hit, the panel answers for itself.
DWORD CSkPanel::HitTest(int x, int y, bool deep) {
    POINT pt = {x, y};
    if (!PtInRect(&rc_, pt)) return 0;
    if (onlydrawchild_) return handle_;
    // Floating children lie over the flow, and later children over earlier ones.
    for (int pass = 0; pass < 2; ++pass) {
        for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
            CSkWindow* c = *it;
            bool isFloat = (c->GetSizeMode() & SKSZ_FLOAT) != 0;
            // Pass 0 looks at the floating children and pass 1 at the rest.
            if (isFloat != (pass == 0)) continue;
            // A transparent child is passed over, so the hit goes to whatever lies under it.
            if (!c->IsVisible(false) || c->GetTransparent()) continue;
            DWORD h = c->HitTest(x, y, deep);
            if (h) return deep ? h : c->GetHandle();
        }
    }
    return handle_;
}

bool CSkPanel::RedrawRegion(HDC dc, HRGN region) {
    // A null region draws the panel whatever its place; otherwise a panel outside the region skips
    // its children as well.
    if (region && !RectInRegion(region, &rc_)) return false;
    DrawBackground(dc);
    // Lives until the function returns, so the children draw with these settings and the DC is
    // restored after the last one.
    TextSettingsScope text(dc, *this);
    for (CSkWindow* c : children_)
        if (c->IsVisible(false)) c->RedrawRegion(dc, region);
    return true;
}

void CSkPanel::RepositionChilds() {
    for (CSkWindow* c : children_) RepositionChild(c);
}

// Hands the child the room inside the margins: a panel of 0,0,200,100 with margins 10 and 5 leaves
// 10,5,190,95, so cx is 180 and cy is 90. With fewer than two position items the child starts at
// the inner top left corner.
void CSkPanel::RepositionChild(CSkWindow* child) {
    if (!child) return;
    RECT in = rc_;
    InflateRect(&in, -style_.xmargin, -style_.ymargin);
    int x = in.left, y = in.top;
    if (child->GetPosCount() >= 2) {
        x = SkResolvePos(child->GetPosItem(0), in.left, in.right);
        y = SkResolvePos(child->GetPosItem(1), in.top, in.bottom);
    }
    WINDOWPOS wp = {};
    wp.x = x;
    wp.y = y;
    // The size is that of the whole inner area, not reduced by the child's offset.
    wp.cx = in.right - in.left;
    wp.cy = in.bottom - in.top;
    // wp is a local, so the receiver must not keep the pointer.
    child->SkSendMessage(WM_WINDOWPOSCHANGED, 0, reinterpret_cast<LPARAM>(&wp));
}

// Direct children are searched before going deeper, so a direct child wins over a nested one with
// the same id.
CSkWindow* CSkPanel::FindChildByCmdID(int id) {
    for (CSkWindow* c : children_)
        if (c->GetId() == id) return c;
    for (CSkWindow* c : children_) {
        if (!c->IsContainer()) continue;
        // The cast relies on IsContainer being true only for classes derived from CSkContainerWnd.
        if (CSkWindow* f = static_cast<CSkContainerWnd*>(c)->FindChildByCmdID(id)) return f;
    }
    return nullptr;
}

bool CSkPanel::ProcessSkMessage(HWND host, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    switch (msg) {
    case WM_DESTROY:
        DestroyChildren();
        *result = 0;
        return true;
    // Answered without drawing, because the panel draws in RedrawRegion.
    case WM_PAINT:
        *result = 0;
        return true;
    case WM_SHOWWINDOW:
        // Show comes first, because SkShowRealWindows asks for visibility and must see the panel's
        // new state.
        Show(wParam != 0);
        SkShowRealWindows(this, wParam != 0);
        *result = 0;
        return true;
    case WM_WINDOWPOSCHANGED:
        // A null lParam keeps the panel's rectangle but still lays out the children again.
        if (lParam) OnPlace(*reinterpret_cast<const WINDOWPOS*>(lParam));
        RepositionChilds();
        *result = 0;
        return true;
    case WM_MOUSEMOVE: {
        POINT pt = {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        // Each visible child under the point gets the move, not just the topmost. Their results
        // are dropped and the base class handles the message afterwards.
        for (CSkWindow* c : children_) {
            if (c->IsVisible(false) && PtInRect(&c->GetRect(), pt)) {
                LRESULT r = 0;
                c->SetHandled(false);
                c->ProcessSkMessage(host, msg, wParam, lParam, &r);
            }
        }
        break;
    }
    default:
        break;
    }
    return CSkWindow::ProcessSkMessage(host, msg, wParam, lParam, result);
}

// ---- dlgfile ----------------------------------------------------------------------------

HRESULT CSkDialogFile::SetAttribute(const char* n, const char* v, bool loading) {
    if (n && v && !strcmp(n, "src")) {
        src_ = v;
        return S_OK;
    }
    return CSkDialog::SetAttribute(n, v, loading);
}

bool CSkDialogFile::Load(const TiXmlElement* xml) {
    if (!xml) return false;
    // Goes to CSkWindow::Load directly, so elements written inside the tag are not loaded; the
    // children come from the resource that src names.
    CSkWindow::Load(xml);
    if (src_.empty()) return false;
    std::string data;
    // A resource that cannot be read is not a failure: the result is true and the children stay as
    // they were.
    if (!SkLoadResourceData(SkParseInt(src_.c_str()), &data, "xml")) return true;
    TiXmlDocument doc;
    doc.Parse(data.c_str(), nullptr, TIXML_ENCODING_UTF8);
    // A document that does not parse also removes the children of an earlier load.
    if (doc.Error()) {
        DestroyChildren();
        return false;
    }
    LoadChildren(doc.FirstChildElement());
    return true;
}

// ---- tab --------------------------------------------------------------------------------

HRESULT CSkTab::SetAttribute(const char* n, const char* v, bool loading) {
    if (n && v) {
        if (!strcmp(n, "title")) {
            title_ = SkUtf8ToWide(v);
            return S_OK;
        }
        if (!strcmp(n, "hide")) {
            // A page with nonzero hide keeps its index in pages_, but gets no header and takes no
            // room in the row.
            hide_ = SkParseInt(v);
            return S_OK;
        }
    }
    return CSkDialog::SetAttribute(n, v, loading);
}

// ---- tab control ------------------------------------------------------------------------

CSkTabCtrl::~CSkTabCtrl() { DestroyPages(); }

// Empties the list before the pages go, as DestroyChildren does. cursel_ keeps its value, which is
// why its users compare it with the number of pages.
void CSkTabCtrl::DestroyPages() {
    std::vector<CSkTab*> old;
    old.swap(pages_);
    for (CSkTab* p : old) {
        p->SkSendMessage(WM_DESTROY);
        delete p;
    }
}

HRESULT CSkTabCtrl::SetAttribute(const char* n, const char* v, bool loading) {
    // Unlike the panel, a null name or value is refused here and does not reach the base class.
    if (!n || !v) return E_FAIL;
    struct IntField { const char* name; int CSkTabCtrl::*field; };
    // Each row ties an attribute name to the member it fills, so a new number needs just a row
    // here.
    static const IntField kInts[] = {
        {"cursel", &CSkTabCtrl::cursel_},       {"tabwidth", &CSkTabCtrl::tabwidth_},
        {"tabheight", &CSkTabCtrl::tabheight_}, {"tabspacing", &CSkTabCtrl::tabspacing_},
        {"tabpos", &CSkTabCtrl::tabpos_},       {"framepos", &CSkTabCtrl::framepos_},
        {"icon-x", &CSkTabCtrl::iconX_},        {"icon-y", &CSkTabCtrl::iconY_},
        {"text-x", &CSkTabCtrl::textX_},        {"text-y", &CSkTabCtrl::textY_}};
    for (const auto& f : kInts) {
        if (!strcmp(n, f.name)) {
            this->*f.field = SkParseInt(v);
            return S_OK;
        }
    }
    struct SkinField { const char* name; CSkSkinBase* CSkTabCtrl::*field; };
    static const SkinField kSkins[] = {
        {"tabskin", &CSkTabCtrl::tabskin_}, {"frameskin", &CSkTabCtrl::frameskin_},
        {"iconskin", &CSkTabCtrl::iconskin_}, {"splitterskin", &CSkTabCtrl::splitterskin_}};
    for (const auto& f : kSkins) {
        if (!strcmp(n, f.name)) {
            this->*f.field = SkSkinPool::Instance().GetSkin(v);
            return S_OK;
        }
    }
    if (!strcmp(n, "tabalign")) {
        // Another value than top or left fails and leaves the alignment as it was.
        if (!strcmp(v, "top")) alignLeft_ = false;
        else if (!strcmp(v, "left")) alignLeft_ = true;
        else return E_FAIL;
        return S_OK;
    }
    return CSkContainerWnd::SetAttribute(n, v, loading);
}

bool CSkTabCtrl::Load(const TiXmlElement* xml) {
    if (!xml) return false;
    CSkWindow::Load(xml);
    LoadTabs(xml);
    return true;
}

// Builds the pages and settles which one is current. The first page that is not hidden is shown at
// once; the check after the loop corrects this when the XML chose another.
void CSkTabCtrl::LoadTabs(const TiXmlElement* xml) {
    DestroyPages();
    int index = -1, firstVisible = -1;
    for (const TiXmlElement* e = xml ? xml->FirstChildElement() : nullptr; e; e = e->NextSiblingElement()) {
        // Other elements are skipped before index goes up, so index matches the position in
        // pages_.
        if (strcmp(e->Value(), "tab") != 0) continue;
        auto* tab = new CSkTab;
        // Set before Load, which creates the page's children.
        tab->SetElementFactory(factory_);
        ++index;
        tab->SetParentHandle(handle_);
        tab->SetContainer(host_);
        tab->Load(e);
        // Comes after Load, so it replaces a position given in the XML.
        tab->ParsePosition("0,0,-0,-0", true);
        if (firstVisible < 0 && !tab->Hidden()) {
            tab->SkSendMessage(WM_SHOWWINDOW, TRUE);
            firstVisible = index;
            // Zero counts as no choice: with page 0 hidden and page 1 not, cursel_ becomes 1. A
            // value of 2 from the XML is left for the check below.
            if (cursel_ == 0) cursel_ = index;
        } else {
            tab->SkSendMessage(WM_SHOWWINDOW, FALSE);
        }
        pages_.push_back(tab);
    }
    const int count = static_cast<int>(pages_.size());
    if (cursel_ > 0 && cursel_ < count && firstVisible >= 0) {
        // A hidden page cannot be current, so the choice falls back to the first visible one,
        // which the loop has already shown.
        if (pages_[cursel_]->Hidden()) {
            cursel_ = firstVisible;
        } else if (cursel_ != firstVisible) {
            // The page shown is the current one, not merely the first visible one.
            pages_[firstVisible]->SkSendMessage(WM_SHOWWINDOW, FALSE);
            pages_[cursel_]->SkSendMessage(WM_SHOWWINDOW, TRUE);
        }
    }
}

void CSkTabCtrl::SetContainer(HWND host) {
    host_ = host;
    for (CSkTab* p : pages_) p->SetContainer(host);
}

// Width and height fall back to the skin separately: tabwidth 80 without a tabheight and a skin of
// 60 by 24 give 80 by 24.
SIZE CSkTabCtrl::ItemSize() const {
    SIZE skin = tabskin_ ? tabskin_->GetSkinSize() : SIZE{0, 0};
    return SIZE{tabwidth_ ? tabwidth_ : skin.cx, tabheight_ ? tabheight_ : skin.cy};
}

// Counts the pages before index that are not hidden, so hidden ones leave no gap in the row. Fails
// for an index out of range, which lets callers pass cursel_ unchecked.
bool CSkTabCtrl::GetTabItemRect(int index, RECT* rc) const {
    if (!rc || index < 0 || index >= static_cast<int>(pages_.size())) return false;
    SIZE s = ItemSize();
    int n = 0;
    for (int i = 0; i < index; ++i)
        if (!pages_[i]->Hidden()) ++n;
    *rc = RECT{rc_.left, rc_.top, rc_.left + s.cx, rc_.top + s.cy};
    if (!alignLeft_) {
        // With tabpos 10, spacing 2 and tabs 80 wide, the third visible tab has n = 2 and starts
        // at 10 + 2 * 82 = 174. With tabpos -200 in a control 500 wide, the first starts at 300.
        int dx = tabpos_ + n * (tabspacing_ + s.cx);
        // A negative offset measures the row from the control's right edge.
        if (tabpos_ < 0) dx += rc_.right - rc_.left;
        OffsetRect(rc, dx, 0);
    } else {
        OffsetRect(rc, 0, tabpos_ + n * (tabspacing_ + s.cy));
    }
    return true;
}

int CSkTabCtrl::TabAt(int x, int y) const {
    POINT pt = {x, y};
    for (int i = 0; i < static_cast<int>(pages_.size()); ++i) {
        // The current tab is passed over, so it gets neither hover nor click.
        if (pages_[i]->Hidden() || i == cursel_) continue;
        RECT r;
        if (GetTabItemRect(i, &r) && PtInRect(&r, pt)) return i;
    }
    return -1;
}

// Takes the tab row and then the margins off the control to get the page area. With tabs on top, a
// control from 0 to 300, tabs 24 high, framepos 0 and ymargin 5, the pages run from 29 to 295.
void CSkTabCtrl::OnPlace(const WINDOWPOS& wp) {
    CSkWindow::OnPlace(wp);
    SIZE s = ItemSize();
    frame_ = rc_;
    if (alignLeft_) frame_.left += s.cx + framepos_;
    else frame_.top += s.cy + framepos_;
    InflateRect(&frame_, -style_.xmargin, -style_.ymargin);
    WINDOWPOS pw = wp;
    pw.x = frame_.left;
    pw.y = frame_.top;
    pw.cx = frame_.right - frame_.left;
    pw.cy = frame_.bottom - frame_.top;
    // Hidden and unselected pages are placed too, all in the same frame.
    for (CSkTab* p : pages_) p->SkSendMessage(WM_WINDOWPOSCHANGED, 0, reinterpret_cast<LPARAM>(&pw));
}

void CSkTabCtrl::OnPaint(HDC dc) {
    SIZE s = ItemSize();
    // The margins are not taken off here, so the frame skin reaches around the page area that
    // OnPlace computes.
    RECT frame = rc_;
    if (alignLeft_) frame.left += s.cx + framepos_;
    else frame.top += s.cy + framepos_;
    if (frameskin_) frameskin_->Draw(dc, frame, 0);

    int oldMode = SetBkMode(dc, TRANSPARENT);
    COLORREF oldText = GetTextColor(dc);
    if (style_.crtext != kSkColorUnset) SetTextColor(dc, style_.crtext);
    HGDIOBJ oldFont = style_.font ? SelectObject(dc, style_.font) : nullptr;
    const int count = static_cast<int>(pages_.size());
    const UINT kTitleFormat = 0x88A5;

    // state picks the tab's look: 0 for a plain tab, 1 under the mouse, 2 for the current one.
    auto drawTab = [&](int i, const RECT& r, int state) {
        if (tabskin_) tabskin_->Draw(dc, r, state);
        if (iconskin_) {
            RECT ir = r;
            OffsetRect(&ir, iconX_, iconY_);
            // The page index serves as the icon's state, so the icon skin needs its images in page
            // order, with hidden pages counted.
            iconskin_->Draw(dc, ir, i);
        }
        RECT tr = r;
        OffsetRect(&tr, textX_, textY_);
        const std::wstring& t = pages_[i]->Title();
        DrawTextW(dc, t.c_str(), static_cast<int>(t.size()), &tr, kTitleFormat);
    };

    for (int i = 0; i < count; ++i) {
        if (pages_[i]->Hidden()) continue;
        RECT r;
        GetTabItemRect(i, &r);
        if (splitterskin_) {
            bool more = false;
            // A splitter belongs between two tabs, so one is drawn only if a later page is not
            // hidden.
            for (int j = i + 1; j < count && !more; ++j) more = !pages_[j]->Hidden();
            if (more) {
                SIZE ss = splitterskin_->GetSkinSize();
                RECT sr;
                if (!alignLeft_) {
                    sr = RECT{r.right, r.top, r.right + tabspacing_, r.bottom};
                    // Centres the splitter in the gap: a gap from 90 to 100 has its middle at 95,
                    // so a splitter 4 wide runs from 93 to 97.
                    int mid = (sr.left + sr.right) / 2;
                    sr.left = mid - ss.cx / 2;
                    sr.right = sr.left + ss.cx;
                } else {
                    sr = RECT{r.left, r.bottom, r.right, r.bottom + tabspacing_};
                    int mid = (sr.top + sr.bottom) / 2;
                    sr.top = mid - ss.cy / 2;
                    sr.bottom = sr.top + ss.cy;
                }
                splitterskin_->Draw(dc, sr, -1);
            }
        }
        // The current tab is left for after the loop, so it lies over its neighbours where they
        // overlap.
        if (i == cursel_) continue;
        drawTab(i, r, i == hover_ ? 1 : 0);
    }
    if (cursel_ >= 0 && cursel_ < count && !pages_[cursel_]->Hidden()) {
        RECT r;
        GetTabItemRect(cursel_, &r);
        HGDIOBJ f = style_.hoverfont ? SelectObject(dc, style_.hoverfont) : nullptr;
        // CLR_INVALID marks that no hover colour was set; otherwise c holds the colour to put
        // back.
        COLORREF c = style_.crhover != kSkColorUnset ? SetTextColor(dc, style_.crhover) : CLR_INVALID;
        drawTab(cursel_, r, 2);
        if (c != CLR_INVALID) SetTextColor(dc, c);
        if (f) SelectObject(dc, f);
    }
    if (oldFont) SelectObject(dc, oldFont);
    SetTextColor(dc, oldText);
    SetBkMode(dc, oldMode);
}

bool CSkTabCtrl::RedrawRegion(HDC dc, HRGN region) {
    if (!CSkWindow::RedrawRegion(dc, region)) return false;
    // The page is drawn after the control, so it lies on top of the frame; the other pages are not
    // drawn.
    if (cursel_ >= 0 && cursel_ < static_cast<int>(pages_.size())) pages_[cursel_]->RedrawRegion(dc, region);
    return true;
}

DWORD CSkTabCtrl::HitTest(int x, int y, bool deep) {
    POINT pt = {x, y};
    if (!PtInRect(&rc_, pt)) return 0;
    // Outside the frame the control answers for itself, which is how moves and clicks on the tab
    // row reach it.
    if (PtInRect(&frame_, pt) && cursel_ >= 0 && cursel_ < static_cast<int>(pages_.size())) {
        CSkTab* page = pages_[cursel_];
        if (page->IsVisible(false)) {
            DWORD h = page->HitTest(x, y, deep);
            if (h) return deep ? h : page->GetHandle();
        }
    }
    return handle_;
}

void CSkTabCtrl::OnSetCursor() {
    // TabAt leaves out the current tab, so the hand appears over tabs that a click would switch
    // to.
    SetCursor(LoadCursorW(nullptr, hover_ >= 0 ? IDC_HAND : IDC_ARROW));
}

// Goes page by page, contents included, so a match inside the first page wins over the second
// page's own id. Pages that are not shown are searched too.
CSkWindow* CSkTabCtrl::FindChildByCmdID(int id) {
    for (CSkTab* p : pages_) {
        if (p->GetId() == id) return p;
        if (CSkWindow* f = p->FindChildByCmdID(id)) return f;
    }
    return nullptr;
}

// The host is asked before anything changes, even if index is already current or out of range, and
// can refuse by setting cancel. Returns true if the page is current afterwards, which includes the
// case where it already was.
bool CSkTabCtrl::SetCurSel(int index) {
    NMSKTABSELCHANGE nm = {};
    nm.hdr.hwndFrom = host_;
    nm.hdr.idFrom = host_ ? static_cast<UINT_PTR>(GetDlgCtrlID(host_)) : 0;
    nm.hdr.code = SKN_TAB_SELCHANGE;
    nm.ctrlId = id_;
    nm.newIndex = index;
    nm.oldIndex = cursel_;
    nm.cancel = FALSE;
    if (host_ && ::IsWindow(host_)) {
        // Copied to a local because this object may be gone when the send returns; no member may
        // be touched until the map still leads from the handle to it.
        const DWORD self = handle_;
        SendMessageW(host_, WM_NOTIFY, nm.hdr.idFrom, reinterpret_cast<LPARAM>(&nm));
        // The receiver may have replaced the layout that held this control.
        if (SkWndHandleMap::Instance().GetWindow(self) != this) return false;
    }
    if (nm.cancel) return false;
    if (index == cursel_) return true;
    const int count = static_cast<int>(pages_.size());
    if (index < 0 || index >= count) return false;
    RECT r;
    // cursel_ is still the old page here, so both the tab that loses the selection and the one
    // that gains it are redrawn.
    if (GetTabItemRect(cursel_, &r)) NotifyInvalidate(r);
    if (GetTabItemRect(index, &r)) NotifyInvalidate(r);
    // The old page is hidden before the new one is shown, so the real windows of both are not on
    // screen together.
    if (cursel_ >= 0 && cursel_ < count) pages_[cursel_]->SkSendMessage(WM_SHOWWINDOW, FALSE);
    cursel_ = index;
    pages_[index]->SkSendMessage(WM_SHOWWINDOW, TRUE);
    WINDOWPOS wp = {};
    wp.x = frame_.left;
    wp.y = frame_.top;
    wp.cx = frame_.right - frame_.left;
    wp.cy = frame_.bottom - frame_.top;
    // Places the page again in the present frame once it is shown.
    pages_[index]->SkSendMessage(WM_WINDOWPOSCHANGED, 0, reinterpret_cast<LPARAM>(&wp));
    NotifyInvalidate(frame_);
    return true;
}

bool CSkTabCtrl::ProcessSkMessage(HWND host, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    switch (msg) {
    case WM_MOUSEMOVE: {
        int t = TabAt(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
        RECT r;
        if (t >= 0 && GetTabItemRect(t, &r)) NotifyInvalidate(r);
        if (t != hover_) {
            // Needs the old hover_, so it runs before the assignment; otherwise the tab just left
            // would keep its hover look.
            if (hover_ >= 0 && GetTabItemRect(hover_, &r)) NotifyInvalidate(r);
            hover_ = t;
        }
        *result = 0;
        return true;
    }
    case WM_LBUTTONDOWN: {
        int t = TabAt(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
        // The notification in SetCurSel may end with this object deleted, so no member is used
        // after the call.
        if (t >= 0) SetCurSel(t);
        *result = 0;
        return true;
    }
    case WM_MOUSELEAVE: {
        RECT r;
        if (hover_ >= 0 && GetTabItemRect(hover_, &r)) NotifyInvalidate(r);
        hover_ = -1;
        *result = 0;
        return true;
    }
    case WM_SHOWWINDOW:
        Show(wParam != 0);
        // Only the current page follows the control; the others stay hidden until they are
        // selected.
        if (cursel_ >= 0 && cursel_ < static_cast<int>(pages_.size()))
            pages_[cursel_]->SkSendMessage(WM_SHOWWINDOW, wParam, lParam);
        *result = 0;
        return true;
    case WM_DESTROY:
        DestroyPages();
        *result = 0;
        return true;
    default:
        break;
    }
    return CSkWindow::ProcessSkMessage(host, msg, wParam, lParam, result);
}

// ---- real window ------------------------------------------------------------------------

HWND CSkRealWnd::GetRealWindow() const {
    // Looked up on each call and not stored, so the host may create or replace the window at any
    // time. Without a host or with id 0 there is none.
    return host_ && id_ ? GetDlgItem(host_, id_) : nullptr;
}

bool CSkRealWnd::ProcessSkMessage(HWND host, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    switch (msg) {
    case WM_WINDOWPOSCHANGED: {
        *result = 0;
        RECT old = rc_;
        if (lParam) OnPlace(*reinterpret_cast<const WINDOWPOS*>(lParam));
        // An unchanged rectangle ends here, without a move, a notification or a repaint.
        if (EqualRect(&old, &rc_)) return true;
        HWND real = GetRealWindow();
        // The null insert-after handle without SWP_NOZORDER also brings the window to the top of
        // its siblings. Redrawing is held back until the host has been notified.
        if (real) SetWindowPos(real, nullptr, rc_.left, rc_.top, rc_.right - rc_.left, rc_.bottom - rc_.top, SWP_NOREDRAW);
        // Sent even if the real window does not exist, so the host learns the rectangle in that
        // case too.
        if (host_ && ::IsWindow(host_)) {
            NMSKREALWNDRESIZED nm = {};
            nm.hdr.hwndFrom = host_;
            nm.hdr.idFrom = static_cast<UINT_PTR>(GetDlgCtrlID(host_));
            nm.hdr.code = SKN_REALWND_RESIZED;
            nm.id = id_;
            nm.rc = rc_;
            SendMessageW(host_, WM_NOTIFY, nm.hdr.idFrom, reinterpret_cast<LPARAM>(&nm));
        }
        if (real && IsWindowVisible(real)) {
            InvalidateRect(real, nullptr, TRUE);
            // Moves nothing; SWP_FRAMECHANGED makes the window recalculate its frame after the
            // silent resize.
            SetWindowPos(real, nullptr, 0, 0, 0, 0,
                         SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_FRAMECHANGED | SWP_SHOWWINDOW);
        }
        return true;
    }
    case WM_SHOWWINDOW: {
        *result = 0;
        HWND real = GetRealWindow();
        if (wParam) {
            // The element's own flag is cleared even under a hidden parent; the real window then
            // stays hidden until SkShowRealWindows runs for a parent that is shown.
            state_ &= ~SKS_INVISIBLE;
            for (CSkWindow* p = GetParent(); p; p = p->GetParent())
                if (p->GetState() & SKS_INVISIBLE) return true;
            if (real) ShowWindow(real, SW_SHOW);
        } else {
            state_ |= SKS_INVISIBLE;
            if (real) ShowWindow(real, SW_HIDE);
        }
        return true;
    }
    case WM_DESTROY:
        // The real window is hidden and not destroyed here.
        if (HWND real = GetRealWindow()) ShowWindow(real, SW_HIDE);
        *result = 0;
        return true;
    // The real window paints itself, so there is nothing to draw here.
    case WM_PAINT:
        *result = 0;
        return true;
    default:
        break;
    }
    return CSkWindow::ProcessSkMessage(host, msg, wParam, lParam, result);
}

// Hiding applies to each real window below root, while showing leaves out those for which
// IsVisible(true) is false, such as the ones on a page that is not selected.
void SkShowRealWindows(CSkWindow* root, bool show) {
    if (!root) return;
    if (root->IsClass("realwnd")) {
        if (HWND real = static_cast<CSkRealWnd*>(root)->GetRealWindow())
            ShowWindow(real, show && root->IsVisible(true) ? SW_SHOW : SW_HIDE);
        return;
    }
    // Tested before IsContainer, because the tab control keeps its children in Pages() and must
    // not reach the cast to CSkPanel.
    if (root->IsClass("tabctrl")) {
        for (CSkTab* p : static_cast<CSkTabCtrl*>(root)->Pages()) SkShowRealWindows(p, show);
        return;
    }
    if (root->IsContainer()) {
        for (CSkWindow* c : static_cast<CSkPanel*>(root)->Children()) SkShowRealWindows(c, show);
    }
}
