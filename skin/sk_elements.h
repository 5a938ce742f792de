// Leaf elements of layouts beyond plain text: images, image buttons, progress bars, lines,
// check and radio boxes, icons, horizontal image lists and caller-owned in-memory images.
#pragma once

#include <map>
#include <string>

#include "sk_theme.h"
#include "sk_window.h"

class CSkSkinBase;
namespace Gdiplus {
// Only a pointer is needed here, so users of this header do not have to include gdiplus.h.
class Image;
}

// Draws one picture of a skin. The pointer comes from the shared pool and is not deleted here;
// while it is null, nothing is painted and the base size applies.
class CSkImageWnd : public CSkWindow {
public:
    const char* GetObjectClass() const override { return "img"; }
    HRESULT SetAttribute(const char* name, const char* value, bool loading) override;
    CSkSkinBase* GetSkin() const { return skin_; }
    int GetSub() const { return sub_; }

protected:
    void OnPaint(HDC dc) override;
    SIZE OnCalcSize(const SIZE* avail) override;
    CSkSkinBase* skin_ = nullptr;
    int sub_ = -1;
};

// Takes skin handling and measuring from its base and changes only which picture is drawn: the
// state decides, and sub_ is not used.
class CSkImageBtnWnd : public CSkImageWnd {
public:
    const char* GetObjectClass() const override { return "imgbtn"; }
    // The picture depends on the state, so a change of hover, push or disabled state has to
    // repaint.
    bool NeedRedrawOnStateChange() override { return true; }
    // The picture the skin is asked for: 3 disabled, 2 pushed, 1 hovered, else 0.
    int PaintState() const;

protected:
    void OnPaint(HDC dc) override;
};

class CSkProgress : public CSkWindow {
public:
    const char* GetObjectClass() const override { return "progress"; }
    HRESULT SetAttribute(const char* name, const char* value, bool loading) override;
    // Normalises min/max/value as painting does and returns the filled fraction (0..1).
    double Fraction();
    int GetMin() const { return min_; }
    int GetMax() const { return max_; }
    int GetValue() const { return value_; }
    // The bar's rectangle for the current fraction (also without a bar skin).
    RECT BarRect();

protected:
    void OnPaint(HDC dc) override;
    SIZE OnCalcSize(const SIZE* avail) override;

private:
    CSkSkinBase* bgskin_ = nullptr;
    CSkSkinBase* posskin_ = nullptr;
    // The limits start out equal, which Fraction treats as an empty range, so the bar stays empty
    // until min or max is set.
    int min_ = 0, max_ = 0, value_ = 0, showpercent_ = 0;
};

class CSkLine : public CSkWindow {
public:
    const char* GetObjectClass() const override { return "hr"; }
    HRESULT SetAttribute(const char* name, const char* value, bool loading) override;
    int PenStyle() const { return penStyle_; }

protected:
    void OnPaint(HDC dc) override;

private:
    int penWidth_ = 1;
    int penStyle_ = 0;  // PS_SOLID .. PS_DASHDOTDOT
};

// The checked bit lives in the inherited state_, which lets a radio box read and clear it in other
// members through a plain CSkWindow pointer.
class CSkCheckBox : public CSkWindow {
public:
    const char* GetObjectClass() const override { return "check"; }
    HRESULT SetAttribute(const char* name, const char* value, bool loading) override;
    bool NeedRedrawOnStateChange() override { return true; }
    bool ProcessSkMessage(HWND host, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
    // Theme state 1..8 (unchecked normal/hot/pressed/disabled, then checked).
    int ThemeState() const;

protected:
    void OnPaint(HDC dc) override;
    SIZE OnCalcSize(const SIZE* avail) override;
    UINT ClassicState() const;
    // Opened at the first paint, by check and radio boxes alike; themeTried_ limits that to one
    // attempt.
    SkButtonTheme theme_;
    bool themeTried_ = false;
};

// Shares the check box's state and theme numbering, but a click selects instead of toggling. The
// box is listed in its group from Load until it is destroyed.
class CSkRadioBox : public CSkCheckBox {
public:
    ~CSkRadioBox() override;
    const char* GetObjectClass() const override { return "radio"; }
    bool Load(const TiXmlElement* xml) override;
    HRESULT SetAttribute(const char* name, const char* value, bool loading) override;
    bool ProcessSkMessage(HWND host, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
    const std::string& Group() const { return group_; }
    // Checks this box and clears the others of its group, repainting the ones that change.
    void Select();

protected:
    void OnPaint(HDC dc) override;
    SIZE OnCalcSize(const SIZE* avail) override;

private:
    std::string group_;
    // True while handle_ is in the list of group_. Both must change together, or the destructor
    // would leave the wrong list.
    bool joined_ = false;
};

class CSkIconWnd : public CSkWindow {
public:
    ~CSkIconWnd() override;
    const char* GetObjectClass() const override { return "icon"; }
    bool Load(const TiXmlElement* xml) override;
    HRESULT SetAttribute(const char* name, const char* value, bool loading) override;
    HICON GetIcon() const { return icon_; }
    int GetSrc() const { return src_; }

protected:
    void OnPaint(HDC dc) override;
    SIZE OnCalcSize(const SIZE* avail) override;

private:
    void LoadTheIcon();
    void FreeIcon();
    HICON icon_ = nullptr;
    int src_ = -1;
    // The src_ last tried, whether or not it loaded. When it differs from src_, the next paint
    // frees the old icon and loads again.
    int loaded_ = -1;
    int oem_ = 0;
    int size_ = 16;
    bool system_ = false;  // shared system icons are never destroyed
};

// Draws several skins from left to right in index order. The two maps are derived from the lists
// and imagecount_, so BuildMaps must run before they are read.
class CSkImageListHWnd : public CSkImageWnd {
public:
    const char* GetObjectClass() const override { return "imglisth"; }
    bool Load(const TiXmlElement* xml) override;
    HRESULT SetAttribute(const char* name, const char* value, bool loading) override;
    CSkSkinBase* SkinOf(int i) const;
    int SubOf(int i) const;

protected:
    void OnPaint(HDC dc) override;

private:
    void BuildMaps();
    int imagecount_ = 0;
    std::string skinlist_, sublist_;
    std::map<std::string, CSkSkinBase*> skins_;
    std::map<std::string, int> subs_;
};

// Only the picture's address is stored, so its owner must keep it alive for as long as the element
// may paint.
class CSkMemoryImage : public CSkWindow {
public:
    const char* GetObjectClass() const override { return "memimage"; }
    HRESULT SetAttribute(const char* name, const char* value, bool loading) override;
    Gdiplus::Image* GetImage() const { return image_; }

protected:
    void OnPaint(HDC dc) override;

private:
    Gdiplus::Image* image_ = nullptr;  // the caller's; never freed here
};
