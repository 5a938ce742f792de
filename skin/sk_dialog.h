// Skinned windows: the view (a child window that hosts the header, body and footer panels
// of a layout, paints them through a back buffer and turns mouse input into element states
// and skin notifications) and the borderless dialog around it with its own modal loop.
#pragma once

#include <windows.h>

#include <initializer_list>
#include <string>

#include "sk_container.h"
#include "sk_notify.h"
#include "window.h"

// Opens an element's `href` with the shell; only http: and https: addresses are opened
// (layouts and texts are outside input, and "open" would start any program or file).
bool SkOpenHref(const std::wstring& href);
bool SkIsWebAddress(const std::wstring& href);
// Replaces the shell call (tests record instead of opening); returns the previous one.
using SkHrefOpener = bool (*)(const std::wstring& href);
SkHrefOpener SkSetHrefOpener(SkHrefOpener opener);
// `text` made safe as XML character data and attribute values: a caller's text put into
// markup shows as written and never creates elements.
std::wstring SkXmlEscape(const std::wstring& text);
// Substitutes %d (ints, in order), %s (texts, in order) and %% in a string-table format;
// missing arguments give empty text, so a changed table cannot overrun anything.
std::wstring SkFormatMarkup(const std::wstring& format, std::initializer_list<int> ints,
                            std::initializer_list<const wchar_t*> texts);

class CSkDialogViewImpl : public wlwin::CWindowImpl<CSkDialogViewImpl> {
public:
    static const wchar_t* GetWndClassName() { return L"wareloom.skin.view"; }
    static UINT GetWndClassStyle() { return CS_DBLCLKS; }
    static HBRUSH GetWndClassBackground() { return nullptr; }

    CSkDialogViewImpl();
    ~CSkDialogViewImpl() override;

    // 1 on success; 0 on a parse error or a root other than `layer`.
    int LoadLayoutXml(const char* utf8);
    // Creates the window once (style 0: the default child style); returns its handle.
    HWND Create(HWND parent, const RECT* rc, DWORD style, DWORD exStyle, UINT_PTR id);
    void ShowAllRealWindows(bool show);
    // Lays the three panels out over the client area and repaints everything.
    void Relayout();

    bool LayoutLoaded() const { return layoutLoaded_; }
    const std::wstring& Title() const { return title_; }
    void SetTitle(const std::wstring& t) { title_ = t; }
    int LayoutWidth() const { return width_; }
    int LayoutHeight() const { return height_; }
    DWORD Style() const { return style_; }
    DWORD ExStyle() const { return exStyle_; }
    bool MaximiseOnDoubleClick() const { return maximise_; }
    CSkDialog& Header() { return header_; }
    CSkDialog& Body() { return body_; }
    CSkDialog& Footer() { return footer_; }
    DWORD HoverHandle() const { return hover_; }
    DWORD PushedHandle() const { return pushed_; }
    HWND Tooltip() const { return tooltip_; }

    // Counters for tests and diagnostics: copies to the screen, back-buffer rebuilds, and
    // the box of the region redrawn by the last paint (empty when it was everything).
    struct PaintStats {
        int blits = 0;
        int bufferBuilds = 0;
        int paints = 0;
        RECT lastRegionBox = {0, 0, 0, 0};
        bool lastWasFull = false;
    };
    const PaintStats& Stats() const { return stats_; }
    HBITMAP BackBuffer() const { return buffer_; }

    // Finds an element by id: header, then body, then footer.
    CSkWindow* FindItem(int id);
    void InvalidateItemRect(const RECT& rc);

    WL_BEGIN_MSG_MAP(CSkDialogViewImpl)
        WL_MESSAGE_RANGE_HANDLER(WM_MOUSEFIRST, WM_MOUSELAST, OnMouseRelay)
        WL_MESSAGE_HANDLER(WM_MOUSELEAVE, OnMouseLeave)
        WL_MESSAGE_HANDLER(WM_CAPTURECHANGED, OnCaptureChanged)
        WL_MESSAGE_HANDLER(WM_SETCURSOR, OnSetCursor)
        WL_MESSAGE_HANDLER(WM_SIZE, OnSize)
        WL_MESSAGE_HANDLER(WM_PAINT, OnPaint)
        WL_MESSAGE_HANDLER(WM_PRINTCLIENT, OnPaint)
        WL_MESSAGE_HANDLER(WM_ERASEBKGND, OnEraseBkgnd)
        WL_MESSAGE_HANDLER(WM_NOTIFY, OnNotify)
        WL_MESSAGE_HANDLER(WM_COMMAND, OnForward)
        WL_MESSAGE_HANDLER(WM_HSCROLL, OnForward)
        WL_MESSAGE_HANDLER(WM_VSCROLL, OnForward)
        WL_MESSAGE_HANDLER(WM_DESTROY, OnDestroy)
        WL_REFLECT_NOTIFICATIONS()
    WL_END_MSG_MAP()

protected:
    // The state routine: bits in, bits out, repaint when the element wants it.
    void ChangeState(CSkWindow* e, DWORD add, DWORD remove);
    DWORD HitPanels(int x, int y, bool withHeader);
    void RequestFullRedraw();
    void SendViewNotify(UINT code);
    void SendClick(int id, const char* tag);

    LRESULT OnMouseRelay(UINT msg, WPARAM wParam, LPARAM lParam, BOOL& handled);
    LRESULT OnMouseMove(WPARAM wParam, LPARAM lParam);
    LRESULT OnMouseLeave(UINT, WPARAM, LPARAM, BOOL&);
    LRESULT OnCaptureChanged(UINT, WPARAM, LPARAM, BOOL&);
    LRESULT OnLButtonDown(WPARAM wParam, LPARAM lParam);
    LRESULT OnLButtonUp(WPARAM wParam, LPARAM lParam);
    LRESULT OnLButtonDblClk(LPARAM lParam);
    LRESULT OnSetCursor(UINT, WPARAM, LPARAM, BOOL&);
    LRESULT OnSize(UINT, WPARAM, LPARAM, BOOL&);
    LRESULT OnPaint(UINT msg, WPARAM wParam, LPARAM, BOOL&);
    LRESULT OnEraseBkgnd(UINT, WPARAM, LPARAM, BOOL&) { return 1; }
    LRESULT OnNotify(UINT, WPARAM wParam, LPARAM lParam, BOOL& handled);
    LRESULT OnForward(UINT msg, WPARAM wParam, LPARAM lParam, BOOL&);
    LRESULT OnDestroy(UINT, WPARAM, LPARAM, BOOL& handled);

    CSkDialog header_, body_, footer_;
    bool hasHeader_ = false, hasBody_ = false, hasFooter_ = false;
    std::wstring title_;
    int width_ = 0, height_ = 0;
    DWORD style_ = 0x80080000;
    DWORD exStyle_ = 0;
    bool maximise_ = false;
    bool layoutLoaded_ = false;
    DWORD hover_ = 0, pushed_ = 0;
    bool tracking_ = false;
    bool captured_ = false;
    HWND tooltip_ = nullptr;
    HRGN invalid_ = nullptr;
    HBITMAP buffer_ = nullptr;
    bool fullRedraw_ = true;
    bool dirty_ = true;
    PaintStats stats_;
};

// The item operations by element id; every one answers 0 when no element has the id.
class CSkDialogView : public CSkDialogViewImpl {
public:
    int SetItemText(int id, const std::wstring& text);
    int SetItemVisible(int id, bool show);
    int SetItemAttribute(int id, const char* name, const char* utf8Value);
    int SetItemIntAttribute(int id, const char* name, int value);
    int SetItemDWordAttribute(int id, const char* name, DWORD value);
    int GetItemCheck(int id);
    int SetItemCheck(int id, bool check);
    int EnableItem(int id, bool enable);
    int IsItemVisible(int id, bool withParents);
    int SetTabCurSel(int id, int index);
    int SetRichText(int id, const char* utf8Markup);
    bool SetPanelXml(int id, const char* utf8Xml);
    using CSkDialogViewImpl::InvalidateItemRect;
};

// The borderless skinned dialog; CSkDialogImpl<T> is what programs derive from.
class CSkDialogBase : public wlwin::CWindowBase {
public:
    static const wchar_t* GetWndClassName() { return L"wareloom.skin.dialog"; }

    explicit CSkDialogBase(int layoutId = 0) : layoutId_(layoutId) {}
    ~CSkDialogBase() override;

    // Reads XML resource `id` into the view; 1 on success.
    int Load(int layoutId);
    HWND Create(HWND owner, const RECT* rc = nullptr);
    INT_PTR DoModal(HWND owner = nullptr, const RECT* rc = nullptr);
    void EndDialog(INT_PTR code);
    INT_PTR EndCode() const { return endCode_; }

    CSkDialogView& View() { return view_; }
    int SetItemText(int id, const std::wstring& t) { return view_.SetItemText(id, t); }
    int SetItemVisible(int id, bool show) { return view_.SetItemVisible(id, show); }
    int SetItemAttribute(int id, const char* n, const char* v) { return view_.SetItemAttribute(id, n, v); }
    int SetItemIntAttribute(int id, const char* n, int v) { return view_.SetItemIntAttribute(id, n, v); }
    int SetItemDWordAttribute(int id, const char* n, DWORD v) { return view_.SetItemDWordAttribute(id, n, v); }
    int GetItemCheck(int id) { return view_.GetItemCheck(id); }
    int SetItemCheck(int id, bool c) { return view_.SetItemCheck(id, c); }
    int EnableItem(int id, bool e) { return view_.EnableItem(id, e); }
    int IsItemVisible(int id, bool p) { return view_.IsItemVisible(id, p); }
    int SetTabCurSel(int id, int i) { return view_.SetTabCurSel(id, i); }
    int SetRichText(int id, const char* m) { return view_.SetRichText(id, m); }
    bool SetPanelXml(int id, const char* x) { return view_.SetPanelXml(id, x); }

    // The shared map; derived dialogs handle their own messages first and chain here.
    BOOL ProcessWindowMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result,
                              DWORD mapId) override;

protected:
    void RunModalLoop();
    void CentreWindow(HWND owner);

    int layoutId_ = 0;
    INT_PTR endCode_ = 0;
    bool ended_ = false;
    CSkDialogView view_;
};

template <typename T>
class CSkDialogImpl : public CSkDialogBase {
public:
    explicit CSkDialogImpl(int layoutId = 0) : CSkDialogBase(layoutId) {}
};
