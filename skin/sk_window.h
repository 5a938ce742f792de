// The element model: every XML element of a layout becomes a CSkWindow, a plain object
// with a rectangle in the host window's client coordinates, a style copy, state bits and
// a message handler that takes window-procedure messages from its host.
#pragma once

#include <string>

#include "sk_notify.h"
#include "sk_object.h"
#include "sk_style.h"
#include "sk_value.h"

class TiXmlElement;

enum SkElementState : DWORD {
    SKS_HOVER = 1,
    SKS_PUSHED = 2,
    SKS_CHECKED = 4,
    SKS_INVISIBLE = 8,
    SKS_DISABLED = 16,
};

enum SkSizeMode : DWORD {
    SKSZ_WIDTH_FIXED = 1,
    SKSZ_WIDTH_AUTO = 2,
    SKSZ_WIDTH_FULL = 4,
    SKSZ_HEIGHT_FIXED = 16,
    SKSZ_HEIGHT_AUTO = 32,
    SKSZ_HEIGHT_FULL = 64,
    SKSZ_FLOW = 256,
    SKSZ_FLOAT = 512,
};

enum : DWORD { SKA_VMIDDLE = 0x1000, SKA_VBOTTOM = 0x2000, SKA_HCENTER = 0x4000, SKA_HRIGHT = 0x8000 };

class CSkWindow : public CSkObject {
public:
    CSkWindow();
    ~CSkWindow() override;
    CSkWindow(const CSkWindow&) = delete;
    CSkWindow& operator=(const CSkWindow&) = delete;

    const char* GetObjectClass() const override { return "window"; }
    bool Load(const TiXmlElement* xml) override;
    HRESULT SetAttribute(const char* name, const char* value, bool loading) override;
    virtual void OnSetCursor();
    virtual void SetContainer(HWND host) { host_ = host; }
    // The handle of the element under the point (the deepest one with `deep`), or 0.
    virtual DWORD HitTest(int x, int y, bool deep);
    virtual bool NeedRedrawOnStateChange();
    virtual bool IsContainer() const { return false; }
    // Paints when the rectangle meets the region (null: always); true when it painted.
    virtual bool RedrawRegion(HDC dc, HRGN region);
    virtual bool Reserved1() { return false; }
    virtual bool Reserved2() { return false; }
    // The element's message map; the result goes to `result`. Always true.
    virtual bool ProcessSkMessage(HWND host, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result);

    LRESULT SkSendMessage(UINT msg, WPARAM wParam = 0, LPARAM lParam = 0);

    bool IsVisible(bool withParents) const;
    bool IsDisabled(bool withParents) const;
    DWORD GetState() const { return state_; }
    // ORs `add` in, then clears `remove`; returns the old bits.
    DWORD ModifyState(DWORD add, DWORD remove);
    void Show(bool show) {
        const DWORD bit = SKS_INVISIBLE;
        ModifyState(show ? 0 : bit, show ? bit : 0);
    }

    void ParsePosition(const char* text, bool loading);
    void SetInnerText(const std::wstring& text);
    const std::wstring& GetInnerText() const { return text_; }
    // Sends the host SKN_INVALIDATE_RECT for `rc` when the element is visible.
    void NotifyInvalidate(const RECT& rc);
    void NotifyInvalidate() { NotifyInvalidate(rc_); }

    DWORD GetHandle() const { return handle_; }
    DWORD GetParentHandle() const { return parent_; }
    void SetParentHandle(DWORD h) { parent_ = h; }
    CSkWindow* GetParent() const;
    HWND GetHost() const { return host_; }
    int GetId() const { return id_; }
    const RECT& GetRect() const { return rc_; }
    void SetRect(const RECT& rc) { rc_ = rc; }
    DWORD GetSizeMode() const { return sizeMode_; }
    const SkStyle& GetStyle() const { return style_; }
    SkStyle& Style() { return style_; }
    int GetPosCount() const { return posCount_; }
    const SkPosItem& GetPosItem(int i) const { return pos_[i]; }
    const std::wstring& GetHref() const { return href_; }
    const std::wstring& GetTip() const { return tip_; }
    int GetTransparent() const { return transparent_; }
    DWORD GetVAlign() const { return valign_; }
    DWORD GetHAlign() const { return halign_; }
    bool Handled() const { return handled_; }
    void SetHandled(bool h) { handled_ = h; }

    // The font text is drawn and measured in: own, inherited, hover, or the default.
    HFONT GetDrawFont() const;
    // Natural size; with `avail` the size available in the container.
    SIZE CalcNaturalSize(const SIZE* avail);

protected:
    // Default handlers that element kinds extend.
    virtual void OnPaint(HDC dc);
    virtual SIZE OnCalcSize(const SIZE* avail);
    virtual void OnPlace(const WINDOWPOS& wp);
    void DrawBackground(HDC dc);
    // Draws the inner text into `rc` with `format` as the base paint does.
    void DrawInnerText(HDC dc, RECT rc, DWORD format);

    DWORD handle_ = 0;
    DWORD parent_ = 0;
    HWND host_ = nullptr;
    int id_ = 0;
    RECT rc_ = {0, 0, 0, 0};
    DWORD sizeMode_ = 0;
    SkStyle style_;
    std::wstring text_;
    int fixedW_ = 0;
    int fixedH_ = 0;
    DWORD state_ = 0;
    DWORD valign_ = 0;
    DWORD halign_ = 0;
    std::wstring href_;
    int transparent_ = 0;
    std::wstring tip_;
    int posCount_ = 0;
    SkPosItem pos_[4];
    bool handled_ = false;
};

// Makes the element of an XML tag, or null (sk_element_factory.h has the layouts' one).
using SkElementFactory = CSkWindow* (*)(const char* tag);

// Base of the elements that hold children. Containers create their children through the
// factory they were given, so that no element kind depends on the file that makes them
// all; a container hands its factory on to the containers it creates.
class CSkContainerWnd : public CSkWindow {
public:
    bool IsContainer() const override { return true; }
    virtual CSkWindow* FindChildByCmdID(int id) { (void)id; return nullptr; }
    virtual void RepositionChilds() {}
    virtual void RepositionChild(CSkWindow* child) { (void)child; }

    void SetElementFactory(SkElementFactory factory) { factory_ = factory; }
    SkElementFactory GetElementFactory() const { return factory_; }

protected:
    // The new child of `tag` (null without a factory or for an unknown tag), given this
    // container's factory when it is a container itself.
    CSkWindow* CreateChild(const char* tag) const {
        CSkWindow* child = factory_ ? factory_(tag) : nullptr;
        if (child && child->IsContainer()) static_cast<CSkContainerWnd*>(child)->SetElementFactory(factory_);
        return child;
    }

    SkElementFactory factory_ = nullptr;
};

// Leaf elements whose behaviour is the base one.
class CSkStatic : public CSkWindow {
public:
    const char* GetObjectClass() const override { return "text"; }
};

class CSkLink : public CSkWindow {
public:
    const char* GetObjectClass() const override { return "link"; }
};

class CSkButton : public CSkWindow {
public:
    const char* GetObjectClass() const override { return "button"; }
    bool NeedRedrawOnStateChange() override { return true; }
};
