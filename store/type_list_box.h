// The vertical list of categories: a LISTBOX drawn by its owner code, with scroll arrows
// of its own in 20-pixel bands at the top and bottom instead of a scroll bar.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "store_callbacks.h"
#include "window.h"

// Whether the left mouse button is down, asked by the arrows' repeat timer (tests script it).
extern bool (*g_typeListButtonState)();

class CTypeListItemData {
public:
    CTypeListItemData(int indent, int typeId, COLORREF textColour, const std::wstring& text, int count)
        : indent(indent), text(text), textColour(textColour), typeId(typeId), count(count) {}
    virtual ~CTypeListItemData() = default;

    int indent;
    std::wstring text;
    COLORREF textColour;
    int typeId;
    int count;  // -1: no count shown
};

class CTypeListBox : public wlwin::CWindowBase {
public:
    enum : int { kArrowBand = 20, kTimerUp = 1, kTimerDown = 2, kRepeatMs = 150 };

    CTypeListBox();
    ~CTypeListBox() override;

    // Creates the LISTBOX (style 0: child, visible, clip siblings and children) and takes it over.
    HWND Create(HWND parent, const RECT* rc, const wchar_t* name, DWORD style, DWORD exStyle, UINT id);
    // -1 when an item with the same type id is stored already.
    int AttachItemData(int row, CTypeListItemData* item);
    CTypeListItemData* GetTypeItem(int row) const;
    void DeleteAllItems();

    // Adds a row with its item; the row's height follows. Returns the row index or -1.
    int AddRow(CTypeListItemData* item, int height);

    void SetClickCallback(IClickCallback* cb, int id) { callback_ = cb; callbackId_ = id; }
    size_t ItemCount() const { return items_.size(); }
    const std::vector<CTypeListItemData*>& Items() const { return items_; }
    bool ArrowsShown() const { return arrows_; }
    int LastTopIndex() const { return lastTop_; }
    int PressedRow() const { return pressed_; }
    // The frame (0-3) each arrow was last drawn with; -1 before the first draw.
    int UpArrowFrame() const { return upFrame_; }
    int DownArrowFrame() const { return downFrame_; }
    // Recalculates the frame (arrows or not) as a size change does.
    void RecalcFrame();
    // The row text as drawn: "text" or "text(count)".
    static std::wstring RowText(const CTypeListItemData& item);
    // RowText as it fits `width` pixels in the font selected into `dc`: when it is too wide
    // the name is shortened with "…" and the count stays whole (a selected row is bold).
    static std::wstring FittedRowText(HDC dc, const CTypeListItemData& item, int width);
    // The fonts rows are drawn in: regular, and bold for the selected row.
    HFONT RowFont(bool selected) const { return selected ? bold_ : font_; }

    BOOL ProcessWindowMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result,
                              DWORD mapId) override;

private:
    void DrawRow(const DRAWITEMSTRUCT* dis);
    void DrawArrow(bool up, int state);
    void DrawArrows(int upState, int downState);
    void DrawRightBorder(HDC dc, const RECT& client);
    void ScrollLine(bool up);
    int RowAt(POINT pt) const;
    HBRUSH Background();

    std::vector<CTypeListItemData*> items_;
    IClickCallback* callback_ = nullptr;
    int callbackId_ = 0;
    HBRUSH bg_ = nullptr;
    HFONT font_ = nullptr, bold_ = nullptr;
    int pressed_ = -1;
    RECT hover_ = {0, 2000, 0, 2000};
    RECT lastHover_ = {0, 2000, 0, 2000};
    bool arrows_ = false;
    int fullHeight_ = 0;
    int lastTop_ = -1;
    bool tracking_ = false, frameTracking_ = false, upHot_ = false, downHot_ = false;
    int upFrame_ = -1, downFrame_ = -1;
    bool inRecalc_ = false;
};
