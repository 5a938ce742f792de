// Starting installed items and removing them, by file type: setup items from their program
// file and through their own uninstaller, flash items in the player and by deleting their
// file and key, other items through the catalogue engine. UI thread.
#include <algorithm>

#include "install_records.h"
#include "main_dlg.h"
#include "ui_handler.h"
#include "ui_util.h"
#include "unst_dlg.h"

using namespace storeutil;

namespace {

// Compares pointers and removes every occurrence; an item that is not in the set changes nothing.
// The caller holds lock_ where other threads use the set.
void Drop(std::vector<SoftItemData*>& set, const SoftItemData* item) {
    set.erase(std::remove(set.begin(), set.end(), item), set.end());
}

}  // namespace

// Reads the program's path afresh from the registry value named by exePath at each start and keeps
// it in localFile. The result is 0 only for a null item; it does not tell whether a process
// started.
int CShelvantUIHandler::RunSetupItemProgram(SoftItemData* item) {
    if (!item) return 0;
    item->localFile = ReadMachinePathValue(item->exePath);
    // CreateProcessW may write to its command line, so it needs a writable buffer, here just a
    // terminator; the program is named by the first argument, where spaces need no quotes.
    std::vector<wchar_t> line(1, L'\0');
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    // In its own folder, as a shortcut would start it: programs find their files beside them.
    const size_t slash = item->localFile.find_last_of(L"\\/");
    const std::wstring folder = slash == std::wstring::npos ? std::wstring() : item->localFile.substr(0, slash + 1);
    if (!item->localFile.empty() &&
        CreateProcessW(item->localFile.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                       folder.empty() ? nullptr : folder.c_str(), &si, &pi)) {
        // Closing the handles does not end the program; keeping them would leak two per start.
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    BstrIn b(item->softId);
    CBProcessCreated(b.get());
    return 1;
}

int CShelvantUIHandler::RemoveFlashItem(SoftItemData* item) {
    if (!item) return 0;
    const std::wstring key = ItemRegistryKey(item->softId);
    wchar_t buf[260] = {};
    // One character is held back: 518 of 520 bytes, so the zeroed buffer stays terminated even if
    // the stored text has no NUL. A longer path fails to read, and then only the key is deleted.
    DWORD bytes = sizeof buf - sizeof(wchar_t);
    std::wstring file;
    if (ReadRegistryValue(HKEY_LOCAL_MACHINE, key, L"file_path", buf, &bytes) == ERROR_SUCCESS)
        file.assign(buf, wcsnlen(buf, 259));
    // Only after the path has been read, since the value goes with its key.
    DeleteRegistryKey(HKEY_LOCAL_MACHINE, key);
    if (!file.empty()) {
        DeleteFileW(file.c_str());
        const size_t slash = file.find_last_of(L'\\');
        if (slash != std::wstring::npos) RemoveDirectoryW(file.substr(0, slash).c_str());  // only when empty
    }
    return 1;
}

void CShelvantUIHandler::OnRunSoft(int row) {
    SoftItemData* item = list_.FindItem(row);
    if (!item || !item->installed) return;
    if (owner_) {
        owner_->AddStatusText(SkFormatMarkup(Str(1004), {}, {item->name.c_str()}));
        owner_->StartStatusAnimation();
    }
    if (item->fileType == L"f") {
        PlayFlashItem(item);
    } else if (item->fileType == L"n") {
        RunSetupItemProgram(item);
    } else if (checker_) {
        BstrIn id(item->softId), target(item->target);
        checker_->LaunchSoft(id.get(), target.get());
    }
}

void CShelvantUIHandler::OnRunSoft(InstalledSoftEntry* entry) {
    if (!entry) return;
    if (owner_) {
        owner_->AddStatusText(SkFormatMarkup(Str(1004), {}, {entry->name.c_str()}));
        owner_->StartStatusAnimation();
    }
    if (entry->fileType == L"f" || entry->fileType == L"n") {
        // Flash and setup items need the catalogue's record, found by id; engine items start from
        // the entry's own id and target.
        SoftItemData* item = FindSoftInMap(entry->softId.c_str());
        if (!item) return;
        if (entry->fileType == L"f")
            PlayFlashItem(item);
        else
            RunSetupItemProgram(item);
    } else if (checker_) {
        BstrIn id(entry->softId), target(entry->target);
        checker_->LaunchSoft(id.get(), target.get());
    }
}

void CShelvantUIHandler::OnUninstallSoft(int action, InstalledSoftEntry* entry) {
    // The installed list also reports clicks on the icon (3) and the name (4); these do nothing
    // here.
    if (action == 1) UninstallEntry(entry);
}

void CShelvantUIHandler::UninstallEntry(InstalledSoftEntry* entry) {
    // A hidden entry has already been removed, so a further click on its row is ignored.
    if (!entry || entry->hidden) return;
    const std::wstring question = SkFormatMarkup(Str(9022), {}, {entry->name.c_str()});
    // Bit 31: the box shows the controller's two buttons (strings 18 and 19, ids 1 and 2).
    if (!messageBox_ || messageBox_(question, L"", 0x80000020u) != 1) return;
    SoftItemData* item = FindSoftInMap(entry->softId.c_str());
    if (!item) return;
    // Status text is removed by its content, so this must be built exactly as OnRunSoft builds it,
    // from string 1004 and the name.
    if (owner_) owner_->RemoveStatusText(SkFormatMarkup(Str(1004), {}, {item->name.c_str()}));

    // Runs the removal dialog, or the function set in its place, and returns non-zero on success.
    // Flash and setup items pass no engine and an empty id.
    auto run = [this](ISoftChecker* checker, const std::wstring& name, const std::wstring& id, const std::wstring& type,
                      const std::wstring& exeKey, const std::wstring& command) -> int {
        if (uninstallDialog_) return uninstallDialog_(checker, name, id, type, exeKey, command);
        CWareloomUnstDlg dlg(checker, name, id, type);
        dlg.SetSetupInfo(exeKey, command);
        dlg.DoModal(MainWnd());
        return dlg.Success() ? 1 : 0;
    };
    if (entry->fileType == L"f") {
        // The file and key are gone before the dialog opens, so its result is not used and the
        // entry is hidden in either case.
        RemoveFlashItem(item);
        entry->hidden = true;
        run(nullptr, entry->name, L"", entry->fileType, L"", L"");
    } else if (entry->fileType == L"n") {
        const std::wstring command = ReadMachinePathValue(item->uninsPath);
        entry->hidden = run(nullptr, entry->name, L"", entry->fileType, entry->exePath, command) != 0;
    } else {
        entry->hidden = run(checker_, entry->name, entry->softId, entry->fileType, L"", L"") != 0;
    }
    // A removal that failed or was cancelled leaves the lists, flags and install.dat as they were.
    if (!entry->hidden) return;

    installedList_.RedrawSoft(entry->softId.c_str());
    if (!entry->softId.empty()) {
        bool rebuild = false;
        // Control threads walk updates_results_ under this lock, so erasing from it without the
        // lock could invalidate their iteration.
        EnterCriticalSection(&lock_);
        Drop(confirmedInstalled_, item);
        Drop(cachedInstalled_, item);
        if (std::find(updates_results_.begin(), updates_results_.end(), item) != updates_results_.end()) {
            Drop(updates_results_, item);
            rebuild = true;
        }
        LeaveCriticalSection(&lock_);
        // Posted rather than sent: this runs inside the list's mouse handler and the entry is
        // still read below, so the refill has to wait until both are done.
        PostMessageW(MainWnd(), WM_STORE_FILL_INSTALLED, 0, 0);
        // Cleared before the refresh, so the catalogue row is redrawn from the new state.
        item->installed = false;
        item->updatable = false;
        RefreshSoftRow(item->softId);
        if (rebuild) RebuildUpdatePage();
    }
    InstallDat(folder_).RemoveSoft(entry->softId);
}
