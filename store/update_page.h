// The update page: a scrolling frame (the only window the controller talks to) around a
// host as tall as its four group lists (ignored, ordinary, beta and paid updates), which
// paints the group headers. Each group list is an owner-drawn twin of the catalogue list
// with a check box per row. Everything runs on the UI thread.
#pragma once

#include <windows.h>

#include <vector>

#include "list_chrome.h"
#include "store_callbacks.h"
#include "window.h"

// Notices inside the update page (WM_USER + 100 to 103).
enum : UINT {
    WM_UPDATE_ROW_SELECTED = WM_USER + 100,   // wParam: the list that selected a row
    WM_UPDATE_CHECK_CHANGED = WM_USER + 101,  // wParam: the list; lParam: new check state
    WM_UPDATE_CHECK_ALL = WM_USER + 102,      // wParam 0 all groups, 1 group 2; lParam 1 check
    WM_UPDATE_QUERY_CHECKED = WM_USER + 103,  // wParam 7: 1 when every group is fully checked
};

class CShelvantUpdateListView : public wlwin::CWindowBase, public ItemRowLayout {
public:
    enum : int { kRowHeight = 55 };
    enum Control : int { kNone = 0, kCheck, kName, kIcon, kCancel, kPause, kUpdate, kStateText, kRetry, kFeedback };

    CShelvantUpdateListView();
    ~CShelvantUpdateListView() override;
    HWND Create(HWND host, UINT id);
    void SetCallback(IShelvantUpdateCallback* cb) { callback_ = cb; }
    // Appends a row for `item` (its group row id: the count before); -1 when that row id is held.
    int AddItem(SoftItemData* item);
    SoftItemData* FindItem(int row) const;
    const std::vector<SoftItemData*>& Items() const { return items_; }
    void DeleteAllItems();
    int Count() const { return static_cast<int>(items_.size()); }
    // 0 none checked, 1 all checked (or no rows), 2 some.
    int CheckState() const;
    void SetAllChecked(bool checked);
    void RedrawRow(int row);
    void RedrawProgress(int row);
    void RedrawIcon(int row);
    int RowAt(POINT client) const;
    static int UpdateButtonImage(const SoftItemData& item);
    Control HitRow(const SoftItemData& item, POINT pt, int width) const;
    // Before a scroll of the frame: the row under the pointer; after it, that row's and the
    // new row's progress columns are repainted.
    void NoteRowUnderPointer();
    void RepaintNotedProgress();

    BOOL ProcessWindowMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result, DWORD mapId) override;

private:
    void DrawItem(const DRAWITEMSTRUCT* dis);
    void DrawRow(HDC dc, const RECT& rc, SoftItemData& item, bool selected);
    void OnMouseMove(POINT pt);
    RECT RowRect(int row) const;

    std::vector<SoftItemData*> items_;
    IShelvantUpdateCallback* callback_ = nullptr;
    ListChrome chrome_;
    RowPointer pointer_;
    HFONT font_ = nullptr, bold_ = nullptr, underline_ = nullptr;
    bool ready_ = false;
    int noted_ = -1;
};

class CShelvantUpdateHostWnd : public wlwin::CWindowImpl<CShelvantUpdateHostWnd> {
public:
    enum : int { kGroups = 4, kHeader = 27 };
    static const wchar_t* GetWndClassName() { return L"Loom_HolderWnd_by_Rask11"; }
    ~CShelvantUpdateHostWnd() override;
    CShelvantUpdateListView& List(int group) { return lists_[group]; }  // 0..3
    // Places the lists; the total height of the groups that have rows.
    int Layout();
    int TotalHeight() const;
    void SetNotifyWindow(HWND wnd) { notify_ = wnd; }
    HWND NotifyWindow() const;
    static const int kListIds[kGroups];

    BOOL ProcessWindowMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result, DWORD mapId) override;

private:
    void Paint(HDC dc);
    bool AllFullyChecked() const;
    CShelvantUpdateListView lists_[kGroups];
    HFONT headerFont_ = nullptr;
    HWND notify_ = nullptr;
};

class CShelvantUpdateRollWnd : public wlwin::CWindowImpl<CShelvantUpdateRollWnd> {
public:
    enum : int { kLine = 55 };
    static const wchar_t* GetWndClassName() { return L"Loom_RollWnd_by_Rask11"; }
    HWND CreatePane(HWND parent, UINT id);
    ~CShelvantUpdateRollWnd() override;
    void SetNotifyWindow(HWND wnd);
    void SetUpdateCallback(IShelvantUpdateCallback* cb);
    // Group 1 ignored, else 4 paid, else 3 beta, else 2 (1-based).
    static int GroupOf(const SoftItemData& item);
    void AddUpdateItem(SoftItemData* item);
    void Relayout();
    SoftItemData* GetItem(int row, HWND list) const;
    void RedrawProgress(const std::wstring& id);
    void RedrawSoft(const std::wstring& id);
    void UpdateChecked();
    void DeleteAllItems();
    int GetCheckState() const;
    size_t Count() const;
    CShelvantUpdateHostWnd& Host() { return host_; }
    int ScrollOffset() const { return offset_; }

    BOOL ProcessWindowMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result, DWORD mapId) override;

private:
    void ScrollTo(int pos);
    bool FindRow(const std::wstring& id, int* group, int* row) const;
    CShelvantUpdateHostWnd host_;
    IShelvantUpdateCallback* callback_ = nullptr;
    int offset_ = 0;
};
