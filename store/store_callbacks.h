// The store's own callback interfaces, through which the views reach the controller. They
// have no interface ids and no reference counts; the controller outlives every view.
#pragma once

#include <windows.h>

#include "shelvant.h"
#include "soft_item.h"

// Rows here belong to the one catalogue list, so a row number alone names the item.
class IShelvantCallBack_CN {
public:
    virtual void OnRunSoft(int row) = 0;
    virtual void OnInstallSoft(int row) = 0;
    virtual void OnContinueSoft(int row) = 0;
    virtual void OnPauseSoft(int row) = 0;
    virtual void OnCancelSoft(int row) = 0;
    virtual void OnLoadSoftIcon(const wchar_t* softId) = 0;
    virtual void OnOpenForum(int row) = 0;
    virtual void OnRetrySoft(int row) = 0;
    virtual void OnPageChanged(int button, int page) = 0;

protected:
    // Protected and not virtual: a view cannot delete the controller through this pointer, and the
    // compiler rejects an attempt.
    ~IShelvantCallBack_CN() = default;
};

class ILstSoftUniExpandCallback {
public:
    virtual void OnLoadSoftIcon(const wchar_t* softId) = 0;
    // action: 1 uninstall button, 3 icon, 4 name
    virtual void OnUninstallSoft(int action, InstalledSoftEntry* entry) = 0;
    // Takes the record itself instead of a row, so the call does not depend on the list's current
    // order.
    virtual void OnRunSoft(InstalledSoftEntry* entry) = 0;

protected:
    ~ILstSoftUniExpandCallback() = default;
};

// Each row comes with its list window, because the update page numbers rows within a group and the
// same number can occur in several lists.
class IShelvantUpdateCallback {
public:
    virtual void OnItemClick(int row, HWND list) = 0;
    // The view asks for the record when it needs it; the pointer stays the controller's and must
    // not be freed.
    virtual SoftItemData* GetSoftItem(int row, HWND list) = 0;
    virtual void OnUpdateSoft(int row, HWND list) = 0;
    virtual void OnContinueSoft(int row, HWND list) = 0;
    virtual void OnPauseSoft(int row, HWND list) = 0;
    virtual void OnCancelSoft(int row, HWND list) = 0;
    virtual void OnLoadSoftIcon(const wchar_t* softId) = 0;
    virtual void OnOpenForum(int row, HWND list) = 0;
    virtual void OnRetrySoft(int row, HWND list) = 0;
    virtual void OnIgnoreUpdate(int row, HWND list) = 0;

protected:
    ~IShelvantUpdateCallback() = default;
};

// A forward declaration is enough, as OnClick only passes a pointer.
class CTypeListItemData;
class IClickCallback {
public:
    virtual void OnClick(int listId, CTypeListItemData* item) = 0;

protected:
    ~IClickCallback() = default;
};

class IEditCallBack {
public:
    virtual void OnEditReturn(int editId) = 0;
    virtual void OnMouseWheel(WPARAM wParam, LPARAM lParam) = 0;

protected:
    ~IEditCallBack() = default;
};
