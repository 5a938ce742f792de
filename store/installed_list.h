// The owner-drawn list of installed programs: one 52-pixel row per InstalledSoftEntry
// (icon, name, description, size, uninstall button). The controller sorts and filters
// the row array and asks the list to rebuild its rows.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "list_chrome.h"
#include "sk_dialog.h"
#include "store_callbacks.h"
#include "window.h"

class CShelvantUniExpandListView : public wlwin::CWindowBase {
public:
    enum : int { kRowHeight = 52 };
    struct Row {
        int index = 0;
        InstalledSoftEntry* entry = nullptr;  // not owned
        RECT iconRc = {}, nameRc = {}, descRc = {}, buttonRc = {};
        bool expanded = true;
        bool nameHover = false;
    };

    CShelvantUniExpandListView();
    ~CShelvantUniExpandListView() override;

    HWND Create(HWND parent, UINT id);
    void InitListView();
    void SetCallback(ILstSoftUniExpandCallback* cb) { callback_ = cb; }
    void AddItem(InstalledSoftEntry* entry);
    void DeleteAllItems();
    void RebuildRows();
    void RedrawItem(int row);
    void RedrawSoft(const wchar_t* softId);
    std::vector<Row*>& Rows() { return rows_; }
    // The hit result of a point in client coordinates: -1 none, 0 row, 1 button, 3 icon,
    // 4 name, 5 description.
    int HitTest(POINT pt, int* row);
    // Counts the repaints of rows and of the whole list, for tests and the benchmark.
    int RowsDrawn() const { return rowsDrawn_; }
    int LastRedrawnRow() const { return lastRedrawn_; }
    static std::wstring DescriptionText(const InstalledSoftEntry& e);
    // The uninstall button's rectangle in a row W pixels wide.
    static RECT ButtonRect(const InstalledSoftEntry& e, int W, int shift);
    CSkDialogView& Overlay() { return chrome_.overlay; }

    BOOL ProcessWindowMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result,
                              DWORD mapId) override;

private:
    void DrawItem(const DRAWITEMSTRUCT* dis);
    void SetTip(const std::wstring& text, const InstalledSoftEntry* entry);
    Row* RowAt(int index) const;

    std::vector<Row*> rows_;
    ILstSoftUniExpandCallback* callback_ = nullptr;
    ListChrome chrome_;
    HFONT font_ = nullptr, bold_ = nullptr;
    // The row and hit under the pointer and the press of an uninstall button: only the rows
    // whose look changes are repainted.
    RowPointer pointer_;
    int rowsDrawn_ = 0;
    int lastRedrawn_ = -1;
};
