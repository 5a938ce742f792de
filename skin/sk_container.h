// Containers: elements that create, place, paint and hit-test child elements, and the
// tab control with its pages.
#pragma once

#include <vector>

#include "sk_window.h"

class CSkSkinBase;

class CSkPanel : public CSkContainerWnd {
public:
    ~CSkPanel() override;
    const char* GetObjectClass() const override { return "div"; }
    // The element factory of layouts; null for a tag that is not an element. Defined with
    // the factory (sk_element_factory.cpp), which stands above every element kind.
    static CSkWindow* CreateChildByTag(const char* tag);

    bool Load(const TiXmlElement* xml) override;
    HRESULT SetAttribute(const char* name, const char* value, bool loading) override;
    void SetContainer(HWND host) override;
    DWORD HitTest(int x, int y, bool deep) override;
    bool RedrawRegion(HDC dc, HRGN region) override;
    bool ProcessSkMessage(HWND host, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
    CSkWindow* FindChildByCmdID(int id) override;
    void RepositionChilds() override;
    void RepositionChild(CSkWindow* child) override;

    // Destroys the children, then creates one from `first` and each following sibling
    // through the element factory (without one, no children are created).
    void LoadChildren(const TiXmlElement* first);
    void DestroyChildren();
    const std::vector<CSkWindow*>& Children() const { return children_; }
    int OnlyDrawChild() const { return onlydrawchild_; }

protected:
    std::vector<CSkWindow*> children_;
    int onlydrawchild_ = 0;
};

class CSkDialog : public CSkPanel {
public:
    const char* GetObjectClass() const override { return "dlg"; }
};

class CSkDialogFile : public CSkDialog {
public:
    const char* GetObjectClass() const override { return "dlgfile"; }
    bool Load(const TiXmlElement* xml) override;
    HRESULT SetAttribute(const char* name, const char* value, bool loading) override;

private:
    std::string src_;
};

class CSkTab : public CSkDialog {
public:
    const char* GetObjectClass() const override { return "tab"; }
    HRESULT SetAttribute(const char* name, const char* value, bool loading) override;
    const std::wstring& Title() const { return title_; }
    bool Hidden() const { return hide_ != 0; }

private:
    std::wstring title_;
    int hide_ = 0;
};

class CSkTabCtrl : public CSkContainerWnd {
public:
    ~CSkTabCtrl() override;
    const char* GetObjectClass() const override { return "tabctrl"; }
    bool Load(const TiXmlElement* xml) override;
    HRESULT SetAttribute(const char* name, const char* value, bool loading) override;
    void SetContainer(HWND host) override;
    DWORD HitTest(int x, int y, bool deep) override;
    bool RedrawRegion(HDC dc, HRGN region) override;
    bool ProcessSkMessage(HWND host, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
    void OnSetCursor() override;
    CSkWindow* FindChildByCmdID(int id) override;

    void LoadTabs(const TiXmlElement* xml);
    // Asks the host first (SKN_TAB_SELCHANGE, cancellable); true when `index` is current after.
    bool SetCurSel(int index);
    int GetCurSel() const { return cursel_; }
    int GetHoverIndex() const { return hover_; }
    bool GetTabItemRect(int index, RECT* rc) const;
    const RECT& GetFrameRect() const { return frame_; }
    const std::vector<CSkTab*>& Pages() const { return pages_; }

protected:
    void OnPaint(HDC dc) override;
    void OnPlace(const WINDOWPOS& wp) override;

private:
    SIZE ItemSize() const;
    int TabAt(int x, int y) const;
    void DestroyPages();

    std::vector<CSkTab*> pages_;
    int cursel_ = 0;
    int hover_ = -1;
    int tabwidth_ = 0, tabheight_ = 0, tabspacing_ = 0, tabpos_ = 0, framepos_ = 0;
    CSkSkinBase* tabskin_ = nullptr;
    CSkSkinBase* frameskin_ = nullptr;
    CSkSkinBase* iconskin_ = nullptr;
    CSkSkinBase* splitterskin_ = nullptr;
    int iconX_ = 0, iconY_ = 0, textX_ = 0, textY_ = 0;
    bool alignLeft_ = false;
    RECT frame_ = {0, 0, 0, 0};
};

class CSkRealWnd : public CSkWindow {
public:
    const char* GetObjectClass() const override { return "realwnd"; }
    bool NeedRedrawOnStateChange() override { return false; }
    bool ProcessSkMessage(HWND host, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
    // The host's child with the element's id, looked up at each use.
    HWND GetRealWindow() const;
};

// Shows or hides the real windows below `root`: each is shown only when `show` holds and
// it and all its ancestors are visible (so pages that are not current keep theirs hidden).
void SkShowRealWindows(CSkWindow* root, bool show);
