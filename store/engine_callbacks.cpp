// What the catalogue engine's reports and the store's own install results do to the model
// and the views, and the update page that they fill.
#include <algorithm>

#include "install_records.h"
#include "main_dlg.h"
#include "ui_handler.h"
#include "ui_util.h"

using namespace storeutil;

namespace {

bool Holds(const std::vector<SoftItemData*>& set, const SoftItemData* item) {
    return std::find(set.begin(), set.end(), item) != set.end();
}

void Drop(std::vector<SoftItemData*>& set, const SoftItemData* item) {
    set.erase(std::remove(set.begin(), set.end(), item), set.end());
}

// Ids are ordered as decimal numbers, so "9" comes before "10", which plain text order would
// reverse. Text that does not start with a number counts as 0.
unsigned long long IdValue(const std::wstring& id) { return wcstoull(id.c_str(), nullptr, 10); }

}  // namespace

// Shared path of CBInstalled and CBInstalledCache, which differ in the set they fill and in
// `confirmed`. Only a confirmed report sets installedSeen_ and reaches install.dat; a cached one
// changes just the model and the view. An unknown id is ignored with S_OK, and an item reported
// twice still stands in its set once.
HRESULT CShelvantUIHandler::MarkInstalled(BSTR softId, std::vector<SoftItemData*>& set, bool confirmed) {
    SoftItemData* item = FindSoftInMap(softId);
    if (!item) return S_OK;
    EnterCriticalSection(&lock_);
    item->installed = true;
    if (confirmed) installedSeen_ = true;
    if (!Holds(set, item)) set.push_back(item);
    LeaveCriticalSection(&lock_);
    // The view message and the file write come after LeaveCriticalSection, so slow disk work does
    // not keep other threads waiting for lock_.
    PostSoftChanged(item->softId);
    if (confirmed) InstallDat(folder_).AddSoft(item->softId);
    return S_OK;
}

HRESULT CShelvantUIHandler::CBInstalled(BSTR softId) { return MarkInstalled(softId, confirmedInstalled_, true); }

HRESULT CShelvantUIHandler::CBInstalledCache(BSTR softId) { return MarkInstalled(softId, cachedInstalled_, false); }

// Copies both versions from the row into the item, then decides whether it has an update. A cached
// row counts as an update without any comparison. For a fresh row, "1.0" against "1.2" lists the
// item in updates_results_, while a later "1.2" against "1.2" takes it out again and records it in
// updatedList_.
HRESULT CShelvantUIHandler::TakeUpdateRow(IUnknown* row, bool cached) {
    if (!row) return E_INVALIDARG;
    Bstr id;
    AsIterator(row)->GetSoftID(&id);
    EnterCriticalSection(&lock_);
    SoftItemData* item = FindSoftInMap(id.get());
    if (!item) {
        LeaveCriticalSection(&lock_);
        return S_OK;
    }
    {
        Bstr cur, nw;
        AsIterator(row)->GetVersion(&cur, &nw);
        item->curVersion = cur.str();
        item->newVersion = nw.str();
    }
    // An item that is busy, not waiting for its download and not finished is really at work, so it
    // keeps both flags; in the other cases they are left over and are cleared.
    if (!item->busy || item->downloadWaiting || item->finished) {
        item->busy = false;
        item->installing = false;
    }
    item->installWaiting = false;
    bool nowUpdated = false;
    if (cached) {
        item->updatable = true;
        if (!Holds(cachedUpdates_, item)) cachedUpdates_.push_back(item);
    } else if (!SameText(item->curVersion, item->newVersion)) {
        item->updatable = true;
        if (!Holds(updates_results_, item)) updates_results_.push_back(item);
    } else {
        // The old flag has to be read before it is cleared: only an item that was updatable until
        // this report goes into updatedList_, not one that was current all along.
        nowUpdated = item->updatable;
        item->updatable = false;
        Drop(updates_results_, item);
    }
    LeaveCriticalSection(&lock_);
    // The list's own lock is never taken under the controller's.
    if (nowUpdated) updatedList_.Add(item->softId);
    PostSoftChanged(item->softId);
    return S_OK;
}

HRESULT CShelvantUIHandler::CBUpdated(IUnknown* row) { return TakeUpdateRow(row, false); }

HRESULT CShelvantUIHandler::CBUpdatedCache(IUnknown* row) { return TakeUpdateRow(row, true); }

HRESULT CShelvantUIHandler::CBUnInstalled(IUnknown* row) {
    if (!row) return E_INVALIDARG;
    Bstr id;
    AsIterator(row)->GetSoftID(&id);
    SoftItemData* item = FindSoftInMap(id.get());
    // An id missing from the model gives E_FAIL here, where the other item reports answer S_OK.
    if (!item) return E_FAIL;
    AddInstalledEntry(item);
    return S_OK;
}

// Updates each item in all_ whose id matches, ignoring case, not just the first. The percentage is
// cut to a whole number, so 57.9 is stored as 57. `stop` is set to 0 on each call, so this
// callback never asks the engine to stop.
HRESULT CShelvantUIHandler::CBProgress(BSTR softId, double progress, LONG* stop) {
    if (stop) *stop = 0;
    if (!softId) return S_OK;
    std::vector<std::wstring> changed;
    for (SoftItemData* it : all_) {
        if (_wcsicmp(it->softId.c_str(), softId) != 0) continue;
        it->busy = true;
        it->finished = false;
        it->installing = true;
        it->connecting = false;
        it->failed = false;
        it->progress = static_cast<int>(progress);
        changed.push_back(it->softId);
    }
    // Posted after the loop, when all matching items already carry their new state. The event is
    // set even if nothing matched.
    for (const std::wstring& id : changed) PostSoftChanged(id);
    if (engineWake_) SetEvent(engineWake_);
    return S_OK;
}

// Success marks the item installed, records it in install.dat and takes it out of the running and
// update lists. Failure clears the activity flags and, unless the user side asked for the cancel,
// posts a message for the UI thread to show.
HRESULT CShelvantUIHandler::CBInstallResult(BSTR softId, LONG success, LONG error) {
    SoftItemData* item = FindSoftInMap(softId);
    if (!item) return S_OK;
    // The destructor sets engineWake_ on each return below, the paused one included, and only
    // after the flags have been changed. Whoever waits on the event therefore wakes to the final
    // state.
    struct Wake {
        HANDLE e;
        ~Wake() {
            if (e) SetEvent(e);
        }
    } wake{engineWake_};
    if (success) {
        item->finished = true;
        item->downloading = false;
        item->paused = false;
        item->connecting = false;
        item->progress = 100;
        item->busy = false;
        item->installWaiting = false;
        item->installed = true;
        item->installing = false;
        InstallDat(folder_).AddSoft(item->softId);
        // The update page is rebuilt only when no other listed update is running unpaused. If A
        // finishes while B still runs, just A's row is refreshed; when B finishes too, the rebuild
        // removes both rows, since both have left updates_results_ by then.
        bool rebuild = false;
        EnterCriticalSection(&lock_);
        running_.erase(std::remove_if(running_.begin(), running_.end(),
                                      [&](const std::wstring& r) { return SameText(r, item->softId); }),
                       running_.end());
        if (item->updatable && Holds(updates_results_, item)) {
            item->updatable = false;
            Drop(updates_results_, item);
            rebuild = true;
            for (SoftItemData* other : updates_results_)
                for (const std::wstring& r : running_)
                    if (SameText(r, other->softId) && !other->paused) rebuild = false;
        }
        LeaveCriticalSection(&lock_);
        if (rebuild)
            PostMessageW(MainWnd(), WM_STORE_REBUILD_UPDATES, 0, 0);
        else
            PostSoftChanged(item->softId);
        // An entry already in installed_ is made visible again instead of being added a second
        // time. AddInstalledEntry is called after the lock is released.
        bool listed = false;
        EnterCriticalSection(&lock_);
        for (InstalledSoftEntry* e : installed_) {
            if (SameText(e->softId, item->softId)) {
                e->hidden = false;
                listed = true;
            }
        }
        LeaveCriticalSection(&lock_);
        if (!listed) AddInstalledEntry(item, false);
        PostMessageW(MainWnd(), WM_STORE_FILL_INSTALLED, 0, 0);
        // CheckInstalledByFilePath reads this value back to find the file and to decide whether
        // the item is still installed.
        if (item->fileType == L"f")
            WriteRegistryString(HKEY_LOCAL_MACHINE, ItemRegistryKey(item->softId), L"file_path", item->localFile);
        return S_OK;
    }
    // A paused item keeps its flags and its row, and no failure is shown.
    if (item->paused) return S_OK;
    item->busy = false;
    item->finished = false;
    item->installing = false;
    item->connecting = false;
    item->failed = false;
    if (!item->cancelRequested) {
        std::wstring detail;
        if (errors_) {
            Bstr msg;
            errors_->GetErrorMsg(error, &msg);
            detail = msg.str();
        }
        // The message always has a reason: the engine's text for `error`, or string 1001 when
        // there is no error object or its text is empty.
        if (detail.empty()) detail = Str(1001);
        const std::wstring text = SkFormatMarkup(Str(item->updatable ? 1003 : 1002), {}, {item->name.c_str()}) + detail;
        // Shown by the UI thread: this may be a download or engine thread.
        auto* copy = new std::wstring(text);
        if (!PostMessageW(MainWnd(), WM_STORE_INSTALL_FAILED, 0, reinterpret_cast<LPARAM>(copy))) delete copy;
    }
    PostSoftChanged(item->softId);
    return S_OK;
}

HRESULT CShelvantUIHandler::CBProcessCreated(BSTR softId) {
    SoftItemData* item = FindSoftInMap(softId);
    if (item && owner_) {
        const std::wstring text = SkFormatMarkup(Str(1004), {}, {item->name.c_str()});
        UiCallRemoveStatus(text);
    }
    return S_OK;
}

// The name travels through launchFailureName_ because the message carries no parameters.
// SendMessageW waits for the window procedure, so lock_ must be free by then: a handler on another
// thread that takes it, as ReportLaunchFailure does, would otherwise deadlock with this one.
HRESULT CShelvantUIHandler::CBProcessCreatedFailed(BSTR softId) {
    SoftItemData* item = FindSoftInMap(softId);
    if (!item) return S_OK;
    if (owner_) UiCallRemoveStatus(SkFormatMarkup(Str(1004), {}, {item->name.c_str()}));
    EnterCriticalSection(&lock_);
    launchFailureName_ = item->name;
    LeaveCriticalSection(&lock_);
    SendMessageW(MainWnd(), WM_STORE_LAUNCH_FAILED, 0, 0);
    return S_OK;
}

// Builds the text under the lock but opens the box after releasing it, since the box can stay open
// for as long as the user likes.
void CShelvantUIHandler::ReportLaunchFailure() {
    std::wstring text;
    EnterCriticalSection(&lock_);
    if (!launchFailureName_.empty())
        text = SkFormatMarkup(Str(1005), {}, {launchFailureName_.c_str(), launchFailureName_.c_str()});
    LeaveCriticalSection(&lock_);
    if (!text.empty() && messageBox_) messageBox_(text, Str(1), MB_OK | MB_ICONHAND);
}

// ---------------------------------------------------------------------------------------
// Update page

void CShelvantUIHandler::SortByIdValue(std::vector<SoftItemData*>& items) {
    // Stable, so ids of equal value, such as "7" and "07", keep the order in which they were
    // reported.
    std::stable_sort(items.begin(), items.end(), [](const SoftItemData* a, const SoftItemData* b) {
        return IdValue(a->softId) < IdValue(b->softId);
    });
}

// Returns a copy, so callers can sort and walk it without lock_ while reports change the original.
// The items themselves are still shared.
std::vector<SoftItemData*> CShelvantUIHandler::UpdateResults() {
    EnterCriticalSection(&lock_);
    std::vector<SoftItemData*> v = updates_results_;
    LeaveCriticalSection(&lock_);
    return v;
}

std::vector<SoftItemData*> CShelvantUIHandler::CachedUpdateResults() {
    EnterCriticalSection(&lock_);
    std::vector<SoftItemData*> v = cachedUpdates_;
    LeaveCriticalSection(&lock_);
    return v;
}

void CShelvantUIHandler::ShowUpdateGroups(bool any) {
    CSkDialogView& v = View();
    v.SetItemVisible(8280, !any);
    v.SetItemVisible(8256, any);
    v.SetItemVisible(8258, false);
    PlaceRealWindow(kItemUpdatePage);
}

// Fills the page from the cached results; RebuildUpdatePage fills it from the fresh ones.
void CShelvantUIHandler::FillUpdateList() {
    CSkDialogView& v = View();
    updates_.DeleteAllItems();
    v.SetItemVisible(8221, false);
    v.EnableItem(8272, false);
    v.SetItemCheck(8260, false);
    std::vector<SoftItemData*> results = CachedUpdateResults();
    SortByIdValue(results);
    int shown = 0;
    for (SoftItemData* it : results)
        if (!it->updateIgnored) ++shown;
    ShowUpdateGroups(shown > 0);
    if (shown > 0) {
        for (SoftItemData* it : results) {
            // TakeUpdateRow adds a now current item to updatedList_ but leaves it in
            // cachedUpdates_, so it has to be filtered out here.
            if (it->updateIgnored || updatedList_.Contains(it->softId)) continue;
            if (!it->icon) it->icon = defaultIcon_;
            updates_.AddUpdateItem(it);
        }
        updates_.Relayout();
    }
    PostMessageW(MainWnd(), WM_STORE_UPDATE_COUNT, 0, 0);
}

void CShelvantUIHandler::RefreshUpdates() {
    CSkDialogView& v = View();
    v.SetItemVisible(8221, false);
    v.EnableItem(8272, false);
    v.SetItemCheck(8260, false);
    RebuildUpdatePage();
    // From now on OnIgnoreUpdate acts; before the first fresh results it returns without doing
    // anything.
    updateResultsIn_ = true;
}

void CShelvantUIHandler::RebuildUpdatePage() {
    CSkDialogView& v = View();
    updates_.DeleteAllItems();
    std::vector<SoftItemData*> results = UpdateResults();
    SortByIdValue(results);
    if (!results.empty()) {
        ShowUpdateGroups(true);
        v.SetItemVisible(8290, true);
        v.SetItemVisible(8286, false);
    } else {
        ShowUpdateGroups(false);
        v.SetItemVisible(8221, false);
    }
    for (SoftItemData* it : results) {
        if (!it->icon) it->icon = defaultIcon_;
        updates_.AddUpdateItem(it);
    }
    updates_.Relayout();
    PostMessageW(MainWnd(), WM_STORE_UPDATE_COUNT, 0, 0);
}

void CShelvantUIHandler::OnIgnoreUpdate(int row, HWND list) {
    if (!updateResultsIn_) return;
    SoftItemData* item = updates_.GetItem(row, list);
    if (!item || item->updateIgnored) return;
    item->updateIgnored = true;
    RebuildUpdatePage();
}

void CShelvantUIHandler::OnSelectAllUpdates() {
    const bool checked = View().GetItemCheck(8260) != 0;
    // Sent, not posted: the list has changed its boxes before GetCheckState reads them on the next
    // line.
    if (updates_.Host().m_hWnd) SendMessageW(updates_.Host().m_hWnd, WM_UPDATE_CHECK_ALL, 0, checked ? 1 : 0);
    const int s = updates_.GetCheckState();
    View().EnableItem(8272, s == 1 || s == 2);
}

// Only wParam 0 carries a new state for box 8260, in lParam. Other values just work out again
// whether 8272 is enabled.
void CShelvantUIHandler::SyncUpdateSelection(WPARAM wParam, LPARAM lParam) {
    if (wParam == 0) View().SetItemCheck(8260, lParam != 0);
    const int s = updates_.GetCheckState();
    View().EnableItem(8272, s == 1 || s == 2);
}

void CShelvantUIHandler::ShowUpdatePage() {
    SetFocus(updates_.m_hWnd);
    View().SetItemVisible(8258, false);
    View().SetItemVisible(8256, true);
}

void CShelvantUIHandler::UpdateAllChecked() { updates_.UpdateChecked(); }
