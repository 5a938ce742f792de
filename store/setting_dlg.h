// The settings dialog (layout 9001): one page, the cache folder. The folder list offers the
// current folder's name on every fixed disk; OK writes the choice through the engine's
// settings object. UI thread.
#pragma once

#include <windows.h>

#include <functional>
#include <map>
#include <string>

#include "shelvant.h"
#include "sk_dialog.h"
#include "store_callbacks.h"
#include "type_list_box.h"

// The machine's drives as the dialog sees them; tests offer their own.
struct DriveSource {
    // The logical drive strings: "C:\", "D:\", ... in order.
    std::function<std::vector<std::wstring>()> drives;
    // 3 a fixed disk on a known bus, 2 removable or USB, 0 unknown or not openable.
    std::function<int(const std::wstring& drive)> probe;
    // Free bytes for the caller on the drive root "C:\"; false when it cannot be asked.
    std::function<bool(const std::wstring& root, ULONGLONG* bytes)> freeBytes;
    static DriveSource System();
};

// The probe of one device "\\.\C:" by its storage descriptor (removable flag and bus type).
int ProbeDriveDevice(const std::wstring& drive);
// "%.2fGB" above 1 GiB, else "%dMB" of the bytes shifted right by 20.
std::wstring FreeSpaceText(ULONGLONG bytes);
// Creates a folder and all its missing parents; paths of 260 characters or more fail.
bool CreateFolderWithParents(const std::wstring& path);

class CShelvantSettingDlg : public CSkDialogImpl<CShelvantSettingDlg>, public IClickCallback {
public:
    enum : int { kLayout = 9001, kPageList = 100, kFolderList = 222 };

    CShelvantSettingDlg();
    ~CShelvantSettingDlg() override;

    void SetSettingObject(const std::wstring& settingPath, IShelvantSetting* setting);
    // 1 after OK, 2 after cancel or close.
    INT_PTR ShowDialog(HWND owner);
    void SetDriveSource(DriveSource source) { drives_ = std::move(source); }
    // Tests: open a folder and show a message box without the shell and a real box.
    void SetShell(std::function<bool(const std::wstring& folder)> fn) { shell_ = std::move(fn); }
    void SetMessageBox(std::function<void(const std::wstring& text, const std::wstring& caption)> fn) {
        messageBox_ = std::move(fn);
    }
    void SetFade(bool fade) { fade_ = fade; }

    HWND FolderList() const { return combo_; }
    CTypeListBox& PageList() { return pages_; }
    const std::map<int, std::wstring>& FolderEntries() const { return entries_; }
    std::wstring FolderText() const;
    std::wstring FreeSpaceShown();

    void OnClick(int listId, CTypeListItemData* item) override;
    BOOL ProcessWindowMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result,
                              DWORD mapId) override;

private:
    void OnInitDialog();
    void FillFolderList();
    void ShowFreeSpace();
    void Apply();
    void FadeOut(INT_PTR result);
    void OpenFolder();
    void Reset();
    void UpdateRegion();

    CTypeListBox pages_;
    HWND combo_ = nullptr;
    IShelvantSetting* setting_ = nullptr;
    std::map<int, std::wstring> entries_;
    DriveSource drives_;
    std::function<bool(const std::wstring& folder)> shell_;
    std::function<void(const std::wstring& text, const std::wstring& caption)> messageBox_;
    bool fade_ = true;
    std::wstring freeText_;
};
