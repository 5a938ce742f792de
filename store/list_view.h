// The owner-drawn catalogue list: one SoftItemData per 55-pixel row (icon, name with
// badges, description, size, and an install button or the running download's controls),
// and a paging row at the end. Clicks go to the controller through IShelvantCallBack_CN.
#pragma once

#include <windows.h>

#include <vector>

#include "list_chrome.h"
#include "sk_dialog.h"
#include "store_callbacks.h"
#include "window.h"

class CShelvantListView : public wlwin::CWindowBase, public ItemRowLayout {
public:
    enum : int { kRowHeight = 55, kPageSize = 50, kButtons = 12 };
    // Controls of a catalogue row, as hit testing names them.
    enum Control : int {
        kNone = 0, kName, kIcon, kDesc, kCancel, kPause, kInstall, kStateText, kRetry, kFeedback
    };

    CShelvantListView();
    ~CShelvantListView() override;

    HWND Create(HWND parent, UINT id);
    void InitListView();
    void SetCallback(IShelvantCallBack_CN* cb) { callback_ = cb; }
    int AddItem(int rowId, SoftItemData* item);
    SoftItemData* FindItem(int rowId) const;
    void DeleteAllItems();
    int GetItemCount() const { return static_cast<int>(items_.size()); }
    // The text the list's tooltip holds now (empty: none shows).
    const std::wstring& TipText() const { return chrome_.TipText(); }
    bool ContainsSoft(const SoftItemData* item) const;
    void SetPageInfo(int current, int total);
    void ShowOverlay(bool show);
    void RedrawItem(int row);
    // Inserts an empty list item at the end and holds `item` for it; -1 when the item is held.
    int AppendItem(SoftItemData* item);

    // Paging state, for the controller and for tests.
    int CurrentPage() const { return page_; }
    int TotalItems() const { return total_; }
    int PageCount() const { return (total_ + kPageSize - 1) / kPageSize; }
    int ButtonCount() const;
    bool ButtonEnabled(int i) const { return enabled_[i]; }
    int ButtonPage(int i) const { return pages_[i]; }
    // The label a paging button shows ("<<", ">>" or the page number).
    std::wstring ButtonLabel(int i) const;
    const RECT& ButtonRect(int i) const { return buttonRc_[i]; }
    // The control of a catalogue row under a point in row coordinates.
    Control HitRow(const SoftItemData& item, POINT pt, int width) const;
    static int InstallButtonImage(const SoftItemData& item);
    static int IdleStateString(const SoftItemData& item);
    CSkDialogView& Overlay() { return chrome_.overlay; }
    const std::vector<SoftItemData*>& Items() const { return items_; }

    BOOL ProcessWindowMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result,
                              DWORD mapId) override;

private:
    void DrawItem(const DRAWITEMSTRUCT* dis);
    void DrawCatalogueRow(HDC dc, const RECT& rc, SoftItemData& item, bool selected);
    void DrawPagingRow(HDC dc, const RECT& rc, bool selected);
    void LayoutButtons(int rowTop);
    int OuterWidth() const;
    // The width a row's background fills, from the outer width.
    int FillWidth(int outer) const;
    int HitRowIndex(POINT pt, RECT* rowRc) const;
    void OnMouseMove(POINT pt);

    std::vector<SoftItemData*> items_;
    IShelvantCallBack_CN* callback_ = nullptr;
    ListChrome chrome_;
    RowPointer pointer_;
    HFONT font_ = nullptr, bold_ = nullptr, underline_ = nullptr;
    // paging
    SoftItemData paging_;
    int page_ = 1;
    int total_ = 0;
    RECT buttonRc_[kButtons] = {};
    bool enabled_[kButtons] = {};
    int pages_[kButtons] = {};
    bool ready_ = false;
};
