/*
 * Turns an XML layout into a window made of three panels, header, body and footer, and runs the
 * modal dialog that hosts it. Loading fills the panels, sizing places them, and painting draws the
 * dirty part into a back buffer that is then copied to the screen. Mouse messages are hit-tested
 * to an element handle; hover_ and pushed_ hold handles, not pointers, so a tree replaced by a
 * handler is noticed at the next lookup. A completed press opens the element's href or sends a
 * click notice to the parent, where Enter, Escape and close arrive as the same kind of notice.
 */
#include "sk_dialog.h"

#include <commctrl.h>
#include <shellapi.h>
#include <tinyxml.h>
#include <windowsx.h>
#undef SubclassWindow

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>

#include "gdi.h"
#include "sk_element_factory.h"
#include "sk_resource.h"
#include "sk_richtext.h"
#include "sk_theme.h"
#include "web_address.h"

namespace {

// Shared by every view in the process. Null means that addresses go to ShellOpen.
SkHrefOpener g_opener = nullptr;

bool ShellOpen(const std::wstring& href) {
    // ShellExecuteW returns a number dressed as a handle: values above 32 mean success, the rest
    // are error codes.
    auto r = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", href.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    return r > 32;
}

// Handle 0 stands for no element. A handle whose element is gone is expected to give null as well,
// so callers test the result after anything that may have changed the tree.
CSkWindow* FromHandle(DWORD h) { return h ? SkWndHandleMap::Instance().GetWindow(h) : nullptr; }

// Accepts null, so the result of FindItem can be passed in unchecked. The match is on the exact
// tag, not on inheritance: a "tab" does not match "div" although its class derives from the panel.
// The static_casts further down rely on this test.
bool IsTag(CSkWindow* e, const char* tag) { return e && !strcmp(e->GetObjectClass(), tag); }

bool IsPressable(CSkWindow* e) { return IsTag(e, "button") || IsTag(e, "imgbtn") || IsTag(e, "link"); }

LRESULT Send(CSkWindow* e, HWND host, UINT msg, WPARAM wParam, LPARAM lParam) {
    LRESULT r = 0;
    // The flag may still be set from an earlier message, so it is cleared before each delivery.
    // The result stays 0 when the element does not write one.
    e->SetHandled(false);
    e->ProcessSkMessage(host, msg, wParam, lParam, &r);
    return r;
}

}  // namespace

// ---- helpers ----------------------------------------------------------------------------

bool SkIsWebAddress(const std::wstring& href) { return wlweb::IsWebAddress(href); }

// Returns the opener that was set before, so a caller can put it back. Passing null brings back
// ShellOpen.
SkHrefOpener SkSetHrefOpener(SkHrefOpener opener) {
    SkHrefOpener old = g_opener;
    g_opener = opener;
    return old;
}

bool SkOpenHref(const std::wstring& href) {
    // The test comes before the choice of opener, so a custom opener is handed web addresses only.
    if (!SkIsWebAddress(href)) return false;
    return g_opener ? g_opener(href) : ShellOpen(href);
}

// Works in one pass over the input, so the ampersands it writes are not escaped again. Text that
// is already escaped does get a second layer: "&lt;" becomes "&amp;lt;", so call it once per text.
std::wstring SkXmlEscape(const std::wstring& text) {
    std::wstring out;
    out.reserve(text.size());
    for (wchar_t c : text) {
        switch (c) {
        case L'&': out += L"&amp;"; break;
        case L'<': out += L"&lt;"; break;
        case L'>': out += L"&gt;"; break;
        case L'"': out += L"&quot;"; break;
        case L'\'': out += L"&apos;"; break;
        default: out += c; break;
        }
    }
    return out;
}

// Integers and texts are consumed from two separate lists, each in its own order: "%s: %d of %d"
// with ints 2, 5 and text "A" gives "A: 2 of 5". Inserted texts are neither escaped nor scanned
// for placeholders, so a caller who builds markup from plain text runs SkXmlEscape on it first.
std::wstring SkFormatMarkup(const std::wstring& format, std::initializer_list<int> ints,
                            std::initializer_list<const wchar_t*> texts) {
    std::wstring out;
    auto ni = ints.begin();
    auto nt = texts.begin();
    for (size_t i = 0; i < format.size(); ++i) {
        wchar_t c = format[i];
        // A percent sign at the very end has no letter after it and is copied as it is.
        if (c != L'%' || i + 1 >= format.size()) {
            out += c;
            continue;
        }
        wchar_t k = format[i + 1];
        if (k == L'd') {
            // With the list used up, the placeholder disappears from the output and nothing is
            // read past the end.
            if (ni != ints.end()) out += std::to_wstring(*ni++);
            ++i;
        } else if (k == L's') {
            if (nt != texts.end()) {
                // A null text prints nothing but still uses up its place, so the texts after it
                // keep their positions.
                if (*nt) out += *nt;
                ++nt;
            }
            ++i;
        } else if (k == L'%') {
            out += L'%';
            ++i;
        } else {
            // For an unknown letter only the percent sign is written here; the letter follows in
            // the next round, so "%x" comes out unchanged.
            out += c;
        }
    }
    return out;
}

// ---- view: layout -----------------------------------------------------------------------

CSkDialogViewImpl::CSkDialogViewImpl() {
    // A panel without a factory creates no children, so this has to be done before the first
    // layout is loaded.
    for (CSkDialog* p : {&header_, &footer_, &body_}) p->SetElementFactory(&SkCreateElement);
}

CSkDialogViewImpl::~CSkDialogViewImpl() {
    // The window goes first, while the panels and GDI objects that its message handlers use still
    // exist.
    if (m_hWnd) DestroyWindow();
    header_.DestroyChildren();
    body_.DestroyChildren();
    footer_.DestroyChildren();
    if (invalid_) DeleteObject(invalid_);
    if (buffer_) DeleteObject(buffer_);
}

// Replaces the whole layout and returns 1, or 0 when the text does not parse or its root is not
// "layer". The old elements are destroyed before parsing, so a failed load leaves an empty view
// with LayoutLoaded false, while the title and size keep their former values.
int CSkDialogViewImpl::LoadLayoutXml(const char* utf8) {
    layoutLoaded_ = false;
    style_ = 0x80080000;
    exStyle_ = 0;
    header_.DestroyChildren();
    body_.DestroyChildren();
    footer_.DestroyChildren();
    hasHeader_ = hasBody_ = hasFooter_ = false;
    // These handles belong to the elements just destroyed.
    hover_ = pushed_ = 0;

    TiXmlDocument doc;
    doc.Parse(utf8 ? utf8 : "", nullptr, TIXML_ENCODING_UTF8);
    const TiXmlElement* root = doc.RootElement();
    if (doc.Error() || !root || strcmp(root->Value(), "layer") != 0) {
        RequestFullRedraw();
        return 0;
    }
    title_ = SkUtf8ToWide(root->Attribute("title"));
    width_ = SkParseInt(root->Attribute("width"));
    height_ = SkParseInt(root->Attribute("height"));
    if (SkParseInt(root->Attribute("appwin"))) exStyle_ |= WS_EX_APPWINDOW;
    maximise_ = false;
    if (SkParseInt(root->Attribute("resize"))) {
        style_ |= 0x70000;
        maximise_ = true;
        if (SkParseInt(root->Attribute("nomaxsize"))) {
            // The maximise bit is one of those added by 0x70000, so taking it out leaves 0x60000.
            // maximise_ follows it, and OnLButtonDblClk checks that flag before it maximises or
            // restores the dialog.
            style_ &= ~static_cast<DWORD>(WS_MAXIMIZEBOX);
            maximise_ = false;
        }
    }
    exStyle_ |= SkParseInt(root->Attribute("noborder")) ? 0x88 : 0x300;

    char pos[64];
    for (CSkDialog* p : {&header_, &footer_, &body_}) p->SetContainer(m_hWnd);
    if (const TiXmlElement* e = root->FirstChildElement("header")) {
        hasHeader_ = header_.Load(e);
        // The height attribute becomes part of a position text: height 30 gives "0,0,-0,30" here
        // and "0,-30,-0,-0" for the footer. The minus zeros have to be written as text, because an
        // integer zero loses its sign.
        snprintf(pos, sizeof pos, "0,0,-0,%d", SkParseInt(e->Attribute("height")));
        header_.ParsePosition(pos, true);
    }
    if (const TiXmlElement* e = root->FirstChildElement("footer")) {
        hasFooter_ = footer_.Load(e);
        snprintf(pos, sizeof pos, "0,-%d,-0,-0", SkParseInt(e->Attribute("height")));
        footer_.ParsePosition(pos, true);
    }
    if (const TiXmlElement* e = root->FirstChildElement("body")) {
        hasBody_ = body_.Load(e);
        body_.ParsePosition("0,0,-0,-0", true);
    }
    layoutLoaded_ = true;
    // Without a window there is no client size to place the panels in; the WM_SIZE that comes with
    // the window does it then.
    if (m_hWnd) {
        Relayout();
        hover_ = pushed_ = 0;
    }
    return 1;
}

// Calling it again returns the window that already exists. A zero style selects the default child
// style, and a null rectangle creates the view empty, to be sized by the dialog's WM_SIZE.
HWND CSkDialogViewImpl::Create(HWND parent, const RECT* rc, DWORD style, DWORD exStyle, UINT_PTR id) {
    if (m_hWnd) return m_hWnd;
    if (!style) style = WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN | WS_TABSTOP;
    RECT zero = {0, 0, 0, 0};
    HWND w = CWindowImpl<CSkDialogViewImpl>::Create(parent, rc ? rc : &zero, nullptr, style, exStyle, id);
    if (!w) return nullptr;
    // The panels may have been loaded before the window existed, when their host was null, so they
    // get the real one now.
    for (CSkDialog* p : {&header_, &footer_, &body_}) p->SetContainer(w);

    INITCOMMONCONTROLSEX icc = {sizeof(icc), ICC_WIN95_CLASSES};
    InitCommonControlsEx(&icc);
    tooltip_ = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP, CW_USEDEFAULT,
                               CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, w, nullptr, GetModuleHandleW(nullptr),
                               nullptr);
    if (tooltip_) {
        TOOLINFOW ti = {};
        // This shorter structure size leaves out the newest member and is accepted by older common
        // controls too.
        ti.cbSize = TTTOOLINFOW_V2_SIZE;
        ti.uFlags = TTF_IDISHWND;
        // The tool is identified by this hwnd and uId together. OnMouseMove has to fill in the
        // same pair, or its text update finds no tool.
        ti.hwnd = ::GetParent(w);
        ti.uId = reinterpret_cast<UINT_PTR>(w);
        ti.lpszText = LPSTR_TEXTCALLBACKW;
        SendMessageW(tooltip_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
        SendMessageW(tooltip_, TTM_ACTIVATE, TRUE, 0);
    }
    // Drops any partial region gathered during creation. With no region the first dirty paint is
    // unclipped and fills the whole buffer.
    if (invalid_) {
        DeleteObject(invalid_);
        invalid_ = nullptr;
    }
    return w;
}

void CSkDialogViewImpl::ShowAllRealWindows(bool show) {
    if (hasHeader_) SkShowRealWindows(&header_, show);
    if (hasBody_) SkShowRealWindows(&body_, show);
    if (hasFooter_) SkShowRealWindows(&footer_, show);
}

// Places the header, then the footer, then gives the body what is left. With a client height of
// 400, a header bottom of 30 and a footer from 360 to 400, the body gets 360 + 400 - 400 - 30 =
// 330. Without a footer both footer values are 0 and it gets 370.
void CSkDialogViewImpl::Relayout() {
    if (!m_hWnd) return;
    RECT client;
    GetClientRect(m_hWnd, &client);
    const int cw = client.right - client.left, ch = client.bottom - client.top;
    // A client without width, as in a minimised dialog, keeps the last placement.
    if (cw <= 0) return;
    auto place = [](CSkDialog& p, int x, int y, int cx, int cy) {
        WINDOWPOS wp = {};
        wp.x = x;
        wp.y = y;
        wp.cx = cx;
        wp.cy = cy;
        wp.flags = SWP_SHOWWINDOW;
        p.SkSendMessage(WM_WINDOWPOSCHANGED, 0, reinterpret_cast<LPARAM>(&wp));
    };
    int headerBottom = 0;
    if (hasHeader_) {
        place(header_, 0, 0, cw, ch);
        headerBottom = header_.GetRect().bottom;
    }
    int footerTop = 0, footerBottom = 0;
    if (hasFooter_) {
        // Placed once to learn its height, then again flush with the client bottom.
        place(footer_, 0, 0, cw, ch);
        footerTop = footer_.GetRect().top;
        footerBottom = footer_.GetRect().bottom;
        place(footer_, 0, ch - footerBottom, cw, ch);
    }
    if (hasBody_) place(body_, 0, headerBottom, cw, footerTop + ch - footerBottom - headerBottom);
    RequestFullRedraw();
}

// From here until the next paint the whole view counts as dirty. fullRedraw_ is needed besides the
// deleted region, because a later InvalidateItemRect would create a new, smaller one; OnPaint
// discards it when the flag is set.
void CSkDialogViewImpl::RequestFullRedraw() {
    fullRedraw_ = true;
    dirty_ = true;
    if (invalid_) {
        DeleteObject(invalid_);
        invalid_ = nullptr;
    }
    if (m_hWnd) InvalidateRect(m_hWnd, nullptr, FALSE);
}

// When an id occurs in more than one panel, the header wins over the body and the body over the
// footer. Null when no loaded panel has it.
CSkWindow* CSkDialogViewImpl::FindItem(int id) {
    CSkWindow* e = nullptr;
    if (hasHeader_ && !e) e = header_.FindChildByCmdID(id);
    if (hasBody_ && !e) e = body_.FindChildByCmdID(id);
    if (hasFooter_ && !e) e = footer_.FindChildByCmdID(id);
    return e;
}

// Adds the rectangle to the region that the next paint redraws in the buffer. Windows keeps its
// own update region for the screen copy, so both have to be told.
void CSkDialogViewImpl::InvalidateItemRect(const RECT& rc) {
    if (!invalid_) {
        invalid_ = CreateRectRgnIndirect(&rc);
    } else {
        wlwin::Region add(CreateRectRgnIndirect(&rc));
        CombineRgn(invalid_, invalid_, add.Get(), RGN_OR);
    }
    dirty_ = true;
    if (m_hWnd) InvalidateRect(m_hWnd, &rc, FALSE);
}

void CSkDialogViewImpl::ChangeState(CSkWindow* e, DWORD add, DWORD remove) {
    if (!e) return;
    e->ModifyState(add, remove);
    // Elements that look the same in every state, such as a real window, cost no repaint, nor does
    // one hidden by itself or by a parent.
    if (e->NeedRedrawOnStateChange() && e->IsVisible(true)) InvalidateItemRect(e->GetRect());
}

// ---- view: painting ---------------------------------------------------------------------

LRESULT CSkDialogViewImpl::OnSize(UINT, WPARAM, LPARAM, BOOL&) {
    RECT client;
    GetClientRect(m_hWnd, &client);
    // The old buffer has the wrong size and is dropped even when the new client is empty; OnPaint
    // draws nothing while there is none.
    if (buffer_) {
        DeleteObject(buffer_);
        buffer_ = nullptr;
    }
    if (client.right > 0 && client.bottom > 0) {
        wlwin::WindowDC screen;
        // Made from the screen DC, since a new memory DC holds a monochrome bitmap and would yield
        // a monochrome buffer.
        buffer_ = CreateCompatibleBitmap(screen.Get(), client.right, client.bottom);
        wlwin::MemDC mem(screen.Get());
        HGDIOBJ old = SelectObject(mem.Get(), buffer_);
        PatBlt(mem.Get(), 0, 0, client.right, client.bottom, BLACKNESS);
        // A bitmap can be selected into one DC at a time, so it has to be released here before
        // OnPaint can select it.
        SelectObject(mem.Get(), old);
        ++stats_.bufferBuilds;
    }
    // The new buffer is black, and the full redraw requested by this call is what fills it.
    Relayout();
    return 0;
}

// Two steps: redraw the dirty elements in the buffer, then copy the buffer to the target. When
// only the screen was uncovered, dirty_ is false and the copy alone is enough. For messages other
// than WM_PAINT, wParam carries the target DC and no BeginPaint is made.
LRESULT CSkDialogViewImpl::OnPaint(UINT msg, WPARAM wParam, LPARAM, BOOL&) {
    PAINTSTRUCT ps;
    HDC target = msg == WM_PAINT ? BeginPaint(m_hWnd, &ps) : reinterpret_cast<HDC>(wParam);
    if (fullRedraw_) {
        if (invalid_) {
            DeleteObject(invalid_);
            invalid_ = nullptr;
        }
        fullRedraw_ = false;
    }
    if (buffer_ && target) {
        wlwin::MemDC mem(target);
        HGDIOBJ oldBmp = SelectObject(mem.Get(), buffer_);
        if (dirty_) {
            wlwin::SaveDCScope save(mem.Get());
            SelectObject(mem.Get(), SkFontPool::Instance().GetFont(0));
            SetBkMode(mem.Get(), TRANSPARENT);
            // By now a null region means everything: no clip is set and the panels receive null as
            // their region.
            stats_.lastWasFull = invalid_ == nullptr;
            stats_.lastRegionBox = RECT{0, 0, 0, 0};
            if (invalid_) {
                // The DC takes a copy of the region, so invalid_ can be deleted further down.
                SelectClipRgn(mem.Get(), invalid_);
                GetRgnBox(invalid_, &stats_.lastRegionBox);
            }
            if (hasHeader_ && header_.IsVisible(false)) header_.RedrawRegion(mem.Get(), invalid_);
            if (hasBody_ && body_.IsVisible(false)) body_.RedrawRegion(mem.Get(), invalid_);
            if (hasFooter_ && footer_.IsVisible(false)) footer_.RedrawRegion(mem.Get(), invalid_);
            if (invalid_) {
                DeleteObject(invalid_);
                invalid_ = nullptr;
            }
            dirty_ = false;
            ++stats_.paints;
        }
        BITMAP bm = {};
        GetObjectW(buffer_, sizeof bm, &bm);
        BitBlt(target, 0, 0, bm.bmWidth, bm.bmHeight, mem.Get(), 0, 0, SRCCOPY);
        ++stats_.blits;
        SelectObject(mem.Get(), oldBmp);
    }
    if (msg == WM_PAINT) EndPaint(m_hWnd, &ps);
    return 0;
}

// ---- view: mouse ------------------------------------------------------------------------

DWORD CSkDialogViewImpl::HitPanels(int x, int y, bool withHeader) {
    DWORD h = 0;
    if (withHeader && hasHeader_ && header_.IsVisible(false)) h = header_.HitTest(x, y, true);
    if (!h && hasBody_ && body_.IsVisible(false)) h = body_.HitTest(x, y, true);
    if (!h && hasFooter_ && footer_.IsVisible(false)) h = footer_.HitTest(x, y, true);
    return h;
}

void CSkDialogViewImpl::SendViewNotify(UINT code) {
    HWND parent = ::GetParent(m_hWnd);
    if (!parent) return;
    NMHDR nm = {m_hWnd, static_cast<UINT_PTR>(GetDlgCtrlID(m_hWnd)), code};
    SendMessageW(parent, WM_NOTIFY, nm.idFrom, reinterpret_cast<LPARAM>(&nm));
}

// The notice lives on the stack and is sent synchronously, so a receiver that wants the data later
// has to copy it.
void CSkDialogViewImpl::SendClick(int id, const char* tag) {
    HWND parent = ::GetParent(m_hWnd);
    if (!parent) return;
    NMSKCLICK nm = {};
    nm.hdr.hwndFrom = m_hWnd;
    nm.hdr.idFrom = static_cast<UINT_PTR>(GetDlgCtrlID(m_hWnd));
    nm.hdr.code = SKN_CLICK;
    nm.id = id;
    nm.tag = tag;
    SendMessageW(parent, WM_NOTIFY, nm.hdr.idFrom, reinterpret_cast<LPARAM>(&nm));
}

LRESULT CSkDialogViewImpl::OnMouseRelay(UINT msg, WPARAM wParam, LPARAM lParam, BOOL& handled) {
    if (msg > 0x20D) {
        handled = FALSE;
        return 0;
    }
    if (tooltip_) {
        // The tool was added without TTF_SUBCLASS, so the tooltip sees the view's mouse messages
        // only when they are relayed.
        MSG m = {m_hWnd, msg, wParam, lParam, static_cast<DWORD>(GetMessageTime()), {0, 0}};
        SendMessageW(tooltip_, TTM_RELAYEVENT, 0, reinterpret_cast<LPARAM>(&m));
    }
    switch (msg) {
    case WM_MOUSEMOVE: return OnMouseMove(wParam, lParam);
    case WM_LBUTTONDOWN: return OnLButtonDown(wParam, lParam);
    case WM_LBUTTONUP: return OnLButtonUp(wParam, lParam);
    case WM_LBUTTONDBLCLK: return OnLButtonDblClk(lParam);
    case WM_MOUSEWHEEL: return 0;
    default:
        handled = FALSE;
        return 0;
    }
}

LRESULT CSkDialogViewImpl::OnMouseMove(WPARAM wParam, LPARAM lParam) {
    // A leave request works once. OnMouseLeave clears tracking_, so the next move asks again, and
    // the hover notice goes out once per entry and not on each move.
    if (!tracking_) {
        TRACKMOUSEEVENT tme = {sizeof(tme), TME_LEAVE, m_hWnd, 0};
        TrackMouseEvent(&tme);
        tracking_ = true;
        SendViewNotify(SKN_MOUSEHOVER);
    }
    const int x = GET_X_LPARAM(lParam), y = GET_Y_LPARAM(lParam);
    DWORD h = HitPanels(x, y, true);
    CSkWindow* e = FromHandle(h);
    if (!e) return 0;
    if (!e->IsDisabled(true)) Send(e, m_hWnd, WM_MOUSEMOVE, wParam, lParam);
    if (h == hover_) return 0;
    // The old element loses its hover state and hears of the leave before the new one is marked,
    // so two elements are not highlighted together.
    if (CSkWindow* old = FromHandle(hover_)) {
        if (!old->IsDisabled(true)) {
            ChangeState(old, 0, SKS_HOVER);
            Send(old, m_hWnd, WM_MOUSELEAVE, 0, 0);
        }
    }
    e = FromHandle(h);  // the leave handler may have changed the tree
    if (!e) {
        hover_ = 0;
        return 0;
    }
    if (!e->IsDisabled(true)) ChangeState(e, SKS_HOVER, 0);
    hover_ = h;
    if (tooltip_) {
        TOOLINFOW ti = {};
        ti.cbSize = TTTOOLINFOW_V2_SIZE;
        ti.hwnd = ::GetParent(m_hWnd);
        ti.uId = reinterpret_cast<UINT_PTR>(m_hWnd);
        // The copy has to outlive the SendMessage, during which the tooltip takes the text.
        std::wstring tip = e->GetTip();
        ti.lpszText = const_cast<wchar_t*>(tip.c_str());
        SendMessageW(tooltip_, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&ti));
    }
    return 0;
}

LRESULT CSkDialogViewImpl::OnMouseLeave(UINT, WPARAM, LPARAM, BOOL&) {
    tracking_ = false;
    if (CSkWindow* e = FromHandle(hover_)) {
        ChangeState(e, 0, SKS_HOVER);
        Send(e, m_hWnd, WM_MOUSELEAVE, 0, 0);
    }
    if (CSkWindow* e = FromHandle(pushed_)) ChangeState(e, 0, SKS_PUSHED);
    hover_ = pushed_ = 0;
    SendViewNotify(SKN_MOUSELEAVE);
    return 0;
}

// Capture taken away while a button is down (a modal box opened, another window took
// it): the press is over, and the next button-down must be able to capture again.
LRESULT CSkDialogViewImpl::OnCaptureChanged(UINT, WPARAM, LPARAM lParam, BOOL&) {
    // Ignores the change when no press holds the capture, which includes the release made by
    // OnLButtonUp, and when the view itself is the new holder.
    if (!captured_ || reinterpret_cast<HWND>(lParam) == m_hWnd) return 0;
    captured_ = false;
    if (CSkWindow* e = FromHandle(pushed_)) ChangeState(e, 0, SKS_PUSHED);
    pushed_ = 0;
    return 0;
}

// Either drags the dialog or starts a press. A hit on a header element that is not pressable
// drags, and so does a hit in the drag zone of the body. If the parent is maximised or is a child
// window, the click goes on as an ordinary press.
LRESULT CSkDialogViewImpl::OnLButtonDown(WPARAM wParam, LPARAM lParam) {
    const int x = GET_X_LPARAM(lParam), y = GET_Y_LPARAM(lParam);
    CSkWindow* headerHit = nullptr;
    if (hasHeader_ && header_.IsVisible(false)) headerHit = FromHandle(header_.HitTest(x, y, true));
    bool inDragZone = false;
    if (hasBody_ && body_.IsVisible(false)) {
        if (CSkWindow* b = FromHandle(body_.HitTest(x, y, true))) {
            const RECT& r = b->GetRect();
            // The zone is measured on the element that was hit: its top 71 pixels, without the 256
            // at its right. One spanning 0 to 800 drags for x below 544; one 256 wide or less has
            // no zone at all.
            inDragZone = x >= r.left && x < r.right - 256 && y >= r.top && y < r.top + 71;
        }
    }
    if (inDragZone || (headerHit && !IsPressable(headerHit))) {
        HWND dlg = ::GetParent(m_hWnd);
        if (dlg && !IsZoomed(dlg) && !(GetWindowLongW(dlg, GWL_STYLE) & WS_CHILD)) {
            SendMessageW(dlg, WM_SYSCOMMAND, 0xF012, 0);
            return 0;
        }
    }
    DWORD h = headerHit ? headerHit->GetHandle() : HitPanels(x, y, false);
    CSkWindow* e = FromHandle(h);
    if (!e || e->IsDisabled(true) || captured_) return 0;
    SetCapture(m_hWnd);
    captured_ = true;
    // Setting hover_ too lets a press and release without any mouse move between them count as a
    // click.
    hover_ = pushed_ = h;
    ChangeState(e, SKS_PUSHED, 0);
    // The handler may replace the tree, so the element is not touched after this.
    Send(e, m_hWnd, WM_LBUTTONDOWN, wParam, lParam);
    return 0;
}

LRESULT CSkDialogViewImpl::OnLButtonUp(WPARAM wParam, LPARAM lParam) {
    if (captured_) {
        // Cleared before the release, because ReleaseCapture sends WM_CAPTURECHANGED at once. With
        // the flag still set, OnCaptureChanged would zero pushed_ and the click would be lost.
        captured_ = false;
        ReleaseCapture();
    }
    CSkWindow* e = FromHandle(pushed_);
    if (!e) {
        pushed_ = 0;
        return 0;
    }
    ChangeState(e, 0, SKS_PUSHED);
    const DWORD h = pushed_;
    // A click counts only if the element last hovered is the one that was pressed. pushed_ is
    // cleared before any handler runs, so a nested message loop does not find an old press.
    const bool over = pushed_ == hover_;
    pushed_ = 0;
    if (!over) return 0;
    Send(e, m_hWnd, WM_LBUTTONUP, wParam, lParam);
    // The element's own handler may have sent a notice (a rich-text link) whose receiver
    // replaced the tree: look the element up again, handles are never reused.
    e = FromHandle(h);
    if (!e) return 0;
    // Read before notifying: the receiver may end the dialog or replace the tree.
    const std::wstring href = e->GetHref();
    const int id = e->GetId();
    const char* tag = e->GetObjectClass();
    // An element with an href sends no click notice, even if it has an id. One with neither does
    // nothing beyond its own handler.
    if (!href.empty()) {
        // Addresses other than web ones are refused, and the element still sends nothing.
        SkOpenHref(href);
    } else if (id != 0) {
        SendClick(id, tag);
    }
    return 0;
}

// Maximises or restores the dialog on a double click in the header, unless it hits a pressable
// element or the layout does not allow maximising.
LRESULT CSkDialogViewImpl::OnLButtonDblClk(LPARAM lParam) {
    if (!hasHeader_ || !header_.IsVisible(false)) return 0;
    CSkWindow* e = FromHandle(header_.HitTest(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam), true));
    if (!e || IsTag(e, "button") || IsTag(e, "imgbtn") || IsTag(e, "link") || !maximise_) return 0;
    HWND dlg = ::GetParent(m_hWnd);
    if (dlg) SendMessageW(dlg, WM_SYSCOMMAND, IsZoomed(dlg) ? WPARAM(0xF122) : WPARAM(0xF032), 0);
    return 0;
}

LRESULT CSkDialogViewImpl::OnSetCursor(UINT, WPARAM wParam, LPARAM, BOOL& handled) {
    if (reinterpret_cast<HWND>(wParam) != m_hWnd) {
        handled = FALSE;  // a real child window sets its own cursor
        return 0;
    }
    CSkWindow* e = FromHandle(hover_);
    if (e && !e->IsDisabled(true)) e->OnSetCursor();
    else SetCursor(LoadCursorW(nullptr, IDC_ARROW));
    // A nonzero result stops further processing, which would otherwise set the class cursor over
    // this one.
    return 1;
}

// ---- view: notifications ----------------------------------------------------------------

LRESULT CSkDialogViewImpl::OnNotify(UINT, WPARAM wParam, LPARAM lParam, BOOL&) {
    auto* hdr = reinterpret_cast<NMHDR*>(lParam);
    if (!hdr) return 0;
    if (hdr->code == SKN_INVALIDATE_RECT) {
        InvalidateItemRect(reinterpret_cast<NMSKINVALIDATE*>(lParam)->rc);
        return 0;
    }
    if (hdr->code == static_cast<UINT>(NM_CUSTOMDRAW) && hdr->hwndFrom)
        return SendMessageW(hdr->hwndFrom, WM_NOTIFY + wlwin::kReflectBase, wParam, lParam);
    HWND parent = ::GetParent(m_hWnd);
    return parent ? SendMessageW(parent, WM_NOTIFY, wParam, lParam) : 0;
}

LRESULT CSkDialogViewImpl::OnForward(UINT msg, WPARAM wParam, LPARAM lParam, BOOL&) {
    HWND parent = ::GetParent(m_hWnd);
    return parent ? SendMessageW(parent, msg, wParam, lParam) : 0;
}

LRESULT CSkDialogViewImpl::OnDestroy(UINT, WPARAM, LPARAM, BOOL& handled) {
    if (buffer_) {
        DeleteObject(buffer_);
        buffer_ = nullptr;
    }
    if (tooltip_ && ::IsWindow(tooltip_)) ::DestroyWindow(tooltip_);
    tooltip_ = nullptr;
    tracking_ = captured_ = false;
    hover_ = pushed_ = 0;
    // Leaves the message to the default handling as well, after the view's own cleanup.
    handled = FALSE;
    return 0;
}

// ---- view: item operations --------------------------------------------------------------

int CSkDialogView::SetItemText(int id, const std::wstring& text) {
    CSkWindow* e = FindItem(id);
    if (!e) return 0;
    // Marked before and after the change, since new text may alter the element's rectangle: the
    // first call covers the old area, the second the new one. SetItemAttribute does the same.
    if (e->IsVisible(true)) InvalidateItemRect(e->GetRect());
    e->SetInnerText(text);
    if (e->IsVisible(true)) InvalidateItemRect(e->GetRect());
    return 1;
}

int CSkDialogView::SetItemVisible(int id, bool show) {
    CSkWindow* e = FindItem(id);
    if (!e) return 0;
    e->SkSendMessage(WM_SHOWWINDOW, show ? TRUE : FALSE, 0);
    // Done without asking for visibility: an element that has just been hidden is no longer
    // visible, yet its area must be repainted.
    InvalidateItemRect(e->GetRect());
    return 1;
}

int CSkDialogView::SetItemAttribute(int id, const char* name, const char* value) {
    CSkWindow* e = FindItem(id);
    if (!e) return 0;
    if (e->IsVisible(true)) InvalidateItemRect(e->GetRect());
    e->SetAttribute(name, value, false);
    if (e->IsVisible(true)) InvalidateItemRect(e->GetRect());
    return 1;
}

int CSkDialogView::SetItemIntAttribute(int id, const char* name, int value) {
    // Sixteen characters hold the longest value, "-2147483648", with its terminator.
    char buf[16];
    snprintf(buf, sizeof buf, "%d", value);
    return SetItemAttribute(id, name, buf);
}

int CSkDialogView::SetItemDWordAttribute(int id, const char* name, DWORD value) {
    char buf[16];
    // Printed unsigned, so a value with the top bit set stays positive: 0xFF000000 becomes
    // "4278190080".
    snprintf(buf, sizeof buf, "%lu", static_cast<unsigned long>(value));
    return SetItemAttribute(id, name, buf);
}

int CSkDialogView::GetItemCheck(int id) {
    CSkWindow* e = FindItem(id);
    // An unknown id also gives 0, so the result does not tell it from an unchecked item.
    return e && (e->GetState() & SKS_CHECKED) ? 1 : 0;
}

int CSkDialogView::SetItemCheck(int id, bool check) {
    CSkWindow* e = FindItem(id);
    if (!e) return 0;
    const DWORD bit = SKS_CHECKED;
    e->ModifyState(check ? bit : 0, check ? 0 : bit);
    if (e->IsVisible(true)) InvalidateItemRect(e->GetRect());
    return 1;
}

int CSkDialogView::EnableItem(int id, bool enable) {
    CSkWindow* e = FindItem(id);
    if (!e) return 0;
    if (enable) e->ModifyState(0, SKS_DISABLED);
    else e->ModifyState(SKS_DISABLED, SKS_HOVER);
    if (e->IsVisible(true)) InvalidateItemRect(e->GetRect());
    return 1;
}

int CSkDialogView::IsItemVisible(int id, bool withParents) {
    CSkWindow* e = FindItem(id);
    return e && e->IsVisible(withParents) ? 1 : 0;
}

// Returns 0 both for an id that is not a tab control and for a change that did not take place.
int CSkDialogView::SetTabCurSel(int id, int index) {
    CSkWindow* e = FindItem(id);
    if (!IsTag(e, "tabctrl")) return 0;
    return static_cast<CSkTabCtrl*>(e)->SetCurSel(index) ? 1 : 0;
}

int CSkDialogView::SetRichText(int id, const char* markup) {
    CSkWindow* e = FindItem(id);
    if (!IsTag(e, "richtext")) return 0;
    // The added root lets the markup be loose text with several tags in it, which would otherwise
    // have no single root element. Markup that fails to parse returns 0 and leaves the old content
    // in place; null gives an empty text.
    std::string text = "<richtext>";
    text += markup ? markup : "";
    text += "</richtext>";
    // The texts keep their blanks: a sentence around a bold figure needs the ones beside it.
    TiXmlDocument doc;
    if (!SkParseXmlKeepingBlanks(text.c_str(), &doc) || !doc.RootElement()) return 0;
    static_cast<CSkRichText*>(e)->LoadRichContent(doc.RootElement());
    if (e->IsVisible(true)) {
        InvalidateItemRect(e->GetRect());
        e->SkSendMessage(WM_SHOWWINDOW, TRUE, 0);
    }
    return 1;
}

// Replaces the children of a panel. The XML may hold several elements side by side, and each
// becomes a child. Parsing and the tag test come first, so on false the panel is unchanged.
bool CSkDialogView::SetPanelXml(int id, const char* xml) {
    TiXmlDocument doc;
    doc.Parse(xml ? xml : "", nullptr, TIXML_ENCODING_UTF8);
    if (doc.Error()) return false;
    CSkWindow* e = FindItem(id);
    if (!e || !(IsTag(e, "dlg") || IsTag(e, "div") || IsTag(e, "tab") || IsTag(e, "dlgfile"))) return false;
    auto* panel = static_cast<CSkPanel*>(e);
    // Elements under the mouse may be among those replaced.
    hover_ = pushed_ = 0;
    panel->LoadChildren(doc.FirstChildElement());
    // New children have no place of their own until the panel lays them out.
    panel->RepositionChilds();
    if (panel->IsVisible(true)) {
        InvalidateItemRect(panel->GetRect());
        panel->SkSendMessage(WM_SHOWWINDOW, TRUE, 0);
    }
    return true;
}

// ---- dialog -----------------------------------------------------------------------------

CSkDialogBase::~CSkDialogBase() {
    // Destroyed in the destructor body, while view_ is still alive to handle the messages this
    // causes.
    if (m_hWnd && ::IsWindow(m_hWnd)) ::DestroyWindow(m_hWnd);
}

int CSkDialogBase::Load(int layoutId) {
    std::string text;
    if (!SkLoadResourceData(layoutId, &text, "xml")) return 0;
    return view_.LoadLayoutXml(text.c_str()) ? 1 : 0;
}

// Loads the layout by layoutId_ if none is loaded, since title, styles and size come from it.
// Returns null when loading, registering or creating fails.
HWND CSkDialogBase::Create(HWND owner, const RECT* rc) {
    if (!view_.LayoutLoaded()) {
        if (!layoutId_ || !Load(layoutId_)) return nullptr;
    }
    if (!RegisterClassOnce(GetWndClassName(), SkDialogClassStyle(), nullptr, LoadCursorW(nullptr, IDC_ARROW)))
        return nullptr;
    const std::wstring& title = view_.Title();
    HWND w = CreateWindowOf(GetWndClassName(), owner, rc, title.empty() ? nullptr : title.c_str(), view_.Style(),
                            view_.ExStyle(), 0);
    if (!w) return nullptr;
    SkSetWindowTheme(w, L"", L"");
    RECT vr = {0, 0, 0, 0};
    if (rc) vr = RECT{0, 0, rc->right - rc->left, rc->bottom - rc->top};
    view_.Create(w, &vr, 0, 0, SK_VIEW_CONTROL_ID);
    // Sent once the view exists, so a handler can already find and change items.
    SendMessageW(w, WM_INITDIALOG, reinterpret_cast<WPARAM>(w), 0);
    // The handler may have destroyed the dialog; w is then not used again.
    if (m_hWnd != w || !::IsWindow(w)) return m_hWnd;
    view_.ShowAllRealWindows(true);
    if (view_.LayoutWidth() && view_.LayoutHeight()) {
        RECT wr, cr;
        GetWindowRect(w, &wr);
        GetClientRect(w, &cr);
        // The layout gives the client size, so the difference between window and client is added.
        // The resulting WM_SIZE resizes the view and lays it out again.
        int ncx = (wr.right - wr.left) - cr.right, ncy = (wr.bottom - wr.top) - cr.bottom;
        SetWindowPos(w, nullptr, 0, 0, view_.LayoutWidth() + ncx, view_.LayoutHeight() + ncy,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOREDRAW | SWP_NOACTIVATE);
    }
    return w;
}

// Centres over the owner, or in the monitor's work area if the owner is missing, hidden or
// minimised. For an owner from 100 to 900 and a dialog 400 wide, x is 100 + (800 - 400) / 2 = 300.
void CSkDialogBase::CentreWindow(HWND owner) {
    RECT me;
    GetWindowRect(m_hWnd, &me);
    const int w = me.right - me.left, h = me.bottom - me.top;
    MONITORINFO mi = {};
    mi.cbSize = sizeof(mi);
    HMONITOR mon = MonitorFromWindow(owner && ::IsWindow(owner) ? owner : m_hWnd, MONITOR_DEFAULTTONEAREST);
    GetMonitorInfoW(mon, &mi);
    RECT area = mi.rcWork;
    RECT over = area;
    if (owner && ::IsWindow(owner) && IsWindowVisible(owner) && !IsIconic(owner)) GetWindowRect(owner, &over);
    int x = over.left + ((over.right - over.left) - w) / 2;
    int y = over.top + ((over.bottom - over.top) - h) / 2;
    if (x + w > area.right) x = area.right - w;
    if (y + h > area.bottom) y = area.bottom - h;
    // Left and top are corrected last, so a dialog larger than the work area keeps its top left
    // corner in view.
    if (x < area.left) x = area.left;
    if (y < area.top) y = area.top;
    SetWindowPos(m_hWnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// Runs the dialog until EndDialog and returns its code. It also returns 0 when the window cannot
// be created or is destroyed without EndDialog, so use another code for a result that must be told
// apart.
INT_PTR CSkDialogBase::DoModal(HWND owner, const RECT* rc) {
    // A box opened from a button-down (a tab change) would otherwise leave the mouse
    // captured by the view below, and the box's first click would go there.
    if (GetCapture()) ReleaseCapture();
    if (!owner) owner = GetActiveWindow();
    bool disabledHere = false;
    // Only an owner that was enabled is disabled, and disabledHere limits the undoing to that
    // case. A nested dialog thus does not enable a window that an outer one has locked.
    if (owner && owner != GetDesktopWindow() && IsWindowEnabled(owner)) {
        EnableWindow(owner, FALSE);
        disabledHere = true;
    }
    // Reset before Create, so an EndDialog called during WM_INITDIALOG still counts and the loop
    // does not start.
    ended_ = false;
    endCode_ = 0;
    HWND w = Create(owner, rc);
    if (!w) {
        if (disabledHere) EnableWindow(owner, TRUE);
        return 0;
    }
    if (!rc) CentreWindow(owner);
    SetWindowPos(w, nullptr, 0, 0, 0, 0, SWP_SHOWWINDOW | SWP_NOMOVE | SWP_NOSIZE);
    RunModalLoop();
    ended_ = false;
    if (::IsWindow(w)) {
        SetWindowPos(w, nullptr, 0, 0, 0, 0,
                     SWP_HIDEWINDOW | SWP_NOACTIVATE | SWP_NOZORDER | SWP_NOMOVE | SWP_NOSIZE);
    }
    // The owner is enabled before the dialog is destroyed; a disabled owner could not take the
    // activation, which might go to another program.
    if (disabledHere) EnableWindow(owner, TRUE);
    if (owner && ::IsWindow(w) && GetActiveWindow() == w) SetActiveWindow(owner);
    if (::IsWindow(w)) ::DestroyWindow(w);
    return endCode_;
}

void CSkDialogBase::RunModalLoop() {
    MSG m;
    // A waiting WM_QUIT is left in the queue, so the loop around this one ends as well.
    while (!ended_ && !PeekMessageW(&m, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE)) {
        // The window can be destroyed without EndDialog, and no message would then set ended_.
        if (!m_hWnd || !::IsWindow(m_hWnd)) break;
        BOOL r = GetMessageW(&m, nullptr, 0, 0);
        if (r == -1) continue;
        if (r == 0) break;
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
}

void CSkDialogBase::EndDialog(INT_PTR code) {
    endCode_ = code;
    ended_ = true;
    // Wakes GetMessageW, which would otherwise wait for the next input before the loop looks at
    // ended_. It posts to the calling thread, so call it on the thread that runs the loop.
    PostThreadMessageW(GetCurrentThreadId(), WM_NULL, 0, 0);
}

BOOL CSkDialogBase::ProcessWindowMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result,
                                         DWORD) {
    switch (msg) {
    case WM_SIZE:
        // A minimised dialog has an empty client; passing that on would throw away the view's
        // buffer.
        if (wParam != SIZE_MINIMIZED && view_.IsWindow()) {
            RECT cr;
            GetClientRect(wnd, &cr);
            MoveWindow(view_.m_hWnd, 0, 0, cr.right, cr.bottom, TRUE);
        }
        return FALSE;  // derived classes and the default handling still see it
    case WM_CLOSE:
        // Closing takes the same road as Escape and ends as a click notice with id IDCANCEL. The
        // window is not destroyed here; the receiver of the notice has to end the dialog.
        SendMessageW(wnd, WM_COMMAND, IDCANCEL, 0);
        result = 0;
        return TRUE;
    case WM_ERASEBKGND:
    case WM_NCACTIVATE:
        // For the background this says that it is already erased, which avoids flicker under the
        // view. For WM_NCACTIVATE it allows the change while skipping the default drawing of a
        // caption.
        result = 1;
        return TRUE;
    case WM_GETMINMAXINFO: {
        auto* mmi = reinterpret_cast<MINMAXINFO*>(lParam);
        MONITORINFO mi = {};
    mi.cbSize = sizeof(mi);
        if (GetMonitorInfoW(MonitorFromWindow(wnd, MONITOR_DEFAULTTONEAREST), &mi)) {
            const RECT& a = mi.rcWork;
            const RECT& m = mi.rcMonitor;
            // The position is relative to the monitor, hence the difference. A work area of 1920
            // by 1040 at the monitor's corner gives position -1, -1 and size 1922 by 1042, one
            // pixel over each edge, and leaves the taskbar uncovered.
            mmi->ptMaxPosition.x = std::abs(a.left - m.left) - 1;
            mmi->ptMaxPosition.y = std::abs(a.top - m.top) - 1;
            mmi->ptMaxSize.x = mmi->ptMaxTrackSize.x = (a.right - a.left) + 2;
            mmi->ptMaxSize.y = mmi->ptMaxTrackSize.y = (a.bottom - a.top) + 2;
        }
        result = 0;
        return TRUE;
    }
    case WM_NCCALCSIZE:
        // No non-client area at all: the client is the whole window.
        if (wParam) {
            auto* p = reinterpret_cast<NCCALCSIZE_PARAMS*>(lParam);
            p->rgrc[1] = p->rgrc[0];
        }
        result = 0;
        return TRUE;
    case WM_KEYDOWN:
        // With Ctrl held, Enter and Escape have no effect here.
        if (IsWindowEnabled(wnd) && !(GetKeyState(VK_CONTROL) & 0x8000)) {
            if (wParam == VK_ESCAPE) SendMessageW(wnd, WM_COMMAND, IDCANCEL, 0);
            else if (wParam == VK_RETURN) SendMessageW(wnd, WM_COMMAND, IDOK, 0);
        }
        return FALSE;
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
            // Builds the same kind of notice as a click in the view, under the view's control id,
            // so one WM_NOTIFY handler serves keys, closing and buttons. The sender is the dialog
            // itself and the tag is empty.
            NMSKCLICK nm = {};
            nm.hdr.hwndFrom = wnd;
            nm.hdr.idFrom = SK_VIEW_CONTROL_ID;
            nm.hdr.code = SKN_CLICK;
            nm.id = LOWORD(wParam);
            nm.tag = "";
            SendMessageW(wnd, WM_NOTIFY, SK_VIEW_CONTROL_ID, reinterpret_cast<LPARAM>(&nm));
            result = 0;
            return TRUE;
        }
        return FALSE;
    default:
        return FALSE;
    }
}
