// IGrydAppManager of the service object: one state entry per application, the busy and
// record marks, and the hand-over of every request to the application's game item.
//
// Locks: serviceLock_ for every lookup or change of states_, an entry's entryLock inside
// it for a record copy; neither is held while the item, the game manager, the account or
// the caller's callback is called.
#include <cwchar>

#include "account_calls.h"
#include "data_folders.h"
#include "game_item.h"
#include "grydservice.h"
#include "sandbox_version.h"
#include "shared_helpers.h"
#include "zavo_client.h"

namespace gryd {
namespace {

constexpr size_t kKeyChars = 260;  // 259 and the terminator

// Only GUID text names an application: any other id would build a path or a key from
// whatever a host passes ("..\x", "C:\x").
bool IsAppId(const wchar_t* id) { return id && wcslen(id) < kKeyChars && ParseGuid(id, nullptr); }

// The key of an id: upper case. False for an id that is not GUID text.
bool MakeKey(const wchar_t* id, std::wstring* key) {
    if (!IsAppId(id)) return false;
    *key = UpperCaseId(id);
    return true;
}

BSTR Copy(const wchar_t* text) { return text ? SysAllocString(text) : nullptr; }

bool NamesExistingPath(const VARIANT& value) {
    return value.vt == VT_BSTR && value.bstrVal && *value.bstrVal &&
           GetFileAttributesW(value.bstrVal) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

void CGrydService::SetAccountForTest(IUnknown* account) {
    if (account) account->AddRef();
    ReleaseField(account_);
    account_ = account;
    createdAccount_ = nullptr;
}

template <class Call>
HRESULT CGrydService::WithManager(Call call) {
    wlcom::ComPtr<IGrydGameManager> manager;
    const HRESULT hr = connection_->getGameManager(manager.Out());
    if (FAILED(hr)) return hr;
    if (!manager) return E_FAIL;
    return call(manager.Get());
}

HRESULT CGrydService::GetItem(const std::wstring& key, IGrydGameItem** out) {
    *out = nullptr;
    if (!connection_) return E_FAIL;
    return WithManager([&](IGrydGameManager* manager) {
        HRESULT hr = manager->getItem(key.c_str(), out);
        if (SUCCEEDED(hr) && !*out) hr = E_FAIL;
        return hr;
    });
}

CGrydService::FoundItem CGrydService::FindItem(const wchar_t* id) {
    FoundItem found;
    found.hr = EnsureConnection();
    if (FAILED(found.hr)) return found;
    if (!MakeKey(id, &found.key)) {
        found.hr = E_INVALIDARG;
        return found;
    }
    found.hr = GetItem(found.key, found.item.Out());
    return found;
}

void CGrydService::MarkStopping(const std::wstring& key) {
    Hold service(serviceLock_);
    auto it = states_.find(key);
    if (it == states_.end()) return;
    AppStateEntry& entry = *it->second;
    entry.progress.state = 1;
    entry.progressEx.state = 1;
    entry.overall.state = 1;
    // A removal under way stays marked: a stop must not let the next open load while the
    // removal deletes the data.
    if (entry.busy == kEntryIdle) entry.busy = kEntryStopping;
}

// The start shared by openApp, updateApp and installAppFiles: the connection, the key, the
// entry made or reset, the refusal while a removal runs (event 2 again), then the item. An
// open or update also clears a stop's mark; an install resets the overall record instead.
CGrydService::FoundItem CGrydService::BeginLoad(const wchar_t* id, Load kind) {
    FoundItem found;
    HRESULT fallback = E_FAIL;
    if (!connection_) fallback = EnsureConnection();
    if (!id || !connection_) {
        // An open of no id that made the connection ends as the item lookup of no key does.
        found.hr = kind == Load::Install || FAILED(fallback) ? fallback : E_INVALIDARG;
        return found;
    }
    std::wstring key;
    if (!MakeKey(id, &key)) {
        found.hr = E_INVALIDARG;
        return found;
    }
    bool deleting = false;
    {
        Hold service(serviceLock_);
        auto& slot = states_[key];
        if (!slot) {
            slot.reset(new AppStateEntry());
        } else {
            slot->progress.state = 0;
            deleting = slot->busy == kEntryDeleting;
            if (kind == Load::Install) {
                slot->overall.state = 0;
            } else {
                slot->progressEx.state = 0;
                if (slot->busy == kEntryStopping) slot->busy = kEntryIdle;
            }
        }
    }
    if (deleting) {
        fireEvent(kGrydEventStopRequest, const_cast<wchar_t*>(key.c_str()));
        found.hr = kind == Load::Install ? S_FALSE : E_FAIL;
        return found;
    }
    return FindItem(key.c_str());
}

STDMETHODIMP CGrydService::openApp(const wchar_t* id, OpenAppParams* params) {
    FoundItem found = BeginLoad(id, Load::Open);
    if (!found.item) return found.hr;
    LaunchRequest request = {nullptr, nullptr, -1, 1, nullptr, -1, nullptr, nullptr, nullptr, nullptr};
    if (params) {
        request.commandLine = Copy(params->commandLine);
        request.arguments = Copy(params->arguments);
        request.runAfterLoad = params->run;
        request.serverExtra1 = Copy(params->serverExtra1);
        request.initialBlocksServer = Copy(params->initialBlocksServer);
    }
    if (found.item->run(&request) != S_OK) fireEvent(kGrydEventStartRefused, const_cast<wchar_t*>(found.key.c_str()));
    found.item.Release();
    if (IGrydAccount* account = AccountCallsOf(account_)) {
        account->syncSoftware(found.key.c_str(), params ? params->commandLine : nullptr);
        account->Release();
    }
    for (BSTR text : {request.commandLine, request.arguments, request.serverExtra1, request.initialBlocksServer})
        SysFreeString(text);
    return S_OK;
}

STDMETHODIMP CGrydService::deleteApp(const wchar_t* id) {
    if (!id) return E_INVALIDARG;
    FoundItem found = FindItem(id);
    if (!found.item) return found.hr;
    found.item->cancel();
    found.item.Release();
    WriteAppInitialized(id, 0);
    const wchar_t* ids[] = {id};
    const HRESULT hr = WithManager([&](IGrydGameManager* manager) { return manager->removeApps(ids, 1); });
    if (FAILED(hr)) return hr;
    if (IGrydAccount* account = AccountCallsOf(account_)) {
        account->deleteSyncedSoftware(id, nullptr);
        account->Release();
    }
    {
        Hold service(serviceLock_);
        auto it = states_.find(found.key);
        if (it != states_.end()) {
            it->second->progress.state = 1;
            it->second->progressEx.state = 1;
            it->second->busy = kEntryDeleting;
        }
    }
    return hr;
}

STDMETHODIMP_(int) CGrydService::isAppInitialized(const wchar_t* id) {
    if (!IsAppId(id)) return 0;
    return ReadAppInitialized(id);
}

STDMETHODIMP CGrydService::updateApp(const wchar_t* id) {
    FoundItem found = BeginLoad(id, Load::Update);
    if (!found.item) return found.hr;
    found.item->update(1);
    return S_OK;
}

STDMETHODIMP CGrydService::getAppPath(const wchar_t* id, BSTR* path) {
    if (!path) return E_INVALIDARG;
    *path = nullptr;
    GUID guid;
    if (!IsAppId(id) || !ParseGuid(id, &guid)) return E_INVALIDARG;
    if (!SandboxHasAppPathProperty()) return E_NOTIMPL;
    IUnknown* rootObject = nullptr;
    HRESULT hr = zavoGetService(nullptr, &rootObject);
    if (FAILED(hr)) return hr;
    if (!rootObject) return E_FAIL;
    IZavoService* root = static_cast<IZavoService*>(rootObject);
    const GuidWords g = SplitGuid(guid);
    VARIANT value;
    VariantInit(&value);
    hr = root->getAppProperty(g.w[0], g.w[1], g.w[2], g.w[3], L"path", &value);
    root->Release();
    if (SUCCEEDED(hr) && NamesExistingPath(value)) {
        *path = value.bstrVal;
        value.vt = VT_EMPTY;
        value.bstrVal = nullptr;
        hr = S_OK;
    } else {
        hr = E_FAIL;
    }
    VariantClear(&value);
    return hr;
}

template <class Copied, class Pick>
HRESULT CGrydService::CopyRecord(const wchar_t* id, Copied* out, Pick pick) {
    if (!id || !out) return S_FALSE;
    Hold service(serviceLock_);
    auto it = states_.find(id);  // exactly as the caller passes it: entries are upper case
    if (it == states_.end()) return S_FALSE;
    Hold hold(it->second->entryLock);
    *out = pick(*it->second);
    return S_OK;
}

STDMETHODIMP CGrydService::getAppProgress(const wchar_t* id, AppProgress* out) {
    return CopyRecord(id, out, [](const AppStateEntry& e) { return e.progress; });
}

STDMETHODIMP CGrydService::getAppProgressEx(const wchar_t* id, AppProgress* out) {
    return CopyRecord(id, out, [](const AppStateEntry& e) { return e.progressEx; });
}

STDMETHODIMP CGrydService::getAppOverallState(const wchar_t* id, AppOverallState* out) {
    return CopyRecord(id, out, [](const AppStateEntry& e) { return e.overall; });
}

STDMETHODIMP CGrydService::cancelApp(const wchar_t* id) {
    if (!id) return E_INVALIDARG;
    FoundItem found = FindItem(id);
    if (!found.item) return found.hr;
    MarkStopping(found.key);
    switch (ReadDownloadStatus(id)) {
    case 0:
    case 1:
    case 2:
        return found.item->cancel();
    case 3:
        // The program runs; only its background download pauses.
        return found.item->pauseDownload();
    default:
        return found.hr;
    }
}

STDMETHODIMP CGrydService::stopApp(const wchar_t* id) {
    if (!id) return E_INVALIDARG;
    FoundItem found = FindItem(id);
    if (!found.item) return found.hr;
    MarkStopping(found.key);
    return found.item->close(0);
}

STDMETHODIMP CGrydService::reloadApp(const wchar_t* id) {
    if (!id) return E_INVALIDARG;
    HRESULT hr = EnsureConnection();
    if (FAILED(hr)) return hr;
    std::wstring key;
    if (!MakeKey(id, &key)) return E_INVALIDARG;
    if (ReadDownloadStatus(id) == 3) {
        FoundItem found = FindItem(id);
        if (!found.item) return found.hr;
        found.item->resumeDownload();
    }
    {
        Hold service(serviceLock_);
        auto it = states_.find(key);
        if (it != states_.end()) {
            it->second->progress.state = 0;
            it->second->progressEx.state = 0;
            it->second->overall.state = 0;
            it->second->busy = kEntryIdle;
        }
    }
    OpenAppParams params = {nullptr, nullptr, nullptr, -1, 0, nullptr, nullptr};
    return openApp(key.c_str(), &params);
}

STDMETHODIMP CGrydService::setAppValue(const wchar_t* id, const wchar_t* text) {
    if (!id || !text) return E_INVALIDARG;
    FoundItem found = FindItem(id);
    if (!found.item) return found.hr;
    return found.item->setPackageValue(SysAllocString(text));
}

STDMETHODIMP CGrydService::setAppProperty(const wchar_t* id, const wchar_t* name, const wchar_t* value) {
    if (!id || !name || !value) return E_INVALIDARG;
    FoundItem found = FindItem(id);
    if (!found.item) return found.hr;
    return found.item->setPackageProperty(SysAllocString(name), SysAllocString(value));
}

STDMETHODIMP CGrydService::getAppProperty(const wchar_t* id, const wchar_t* name, int* out) {
    if (!id || !name || !out) return E_INVALIDARG;
    FoundItem found = FindItem(id);
    if (!found.item) return found.hr;
    return found.item->getPackageProperty(SysAllocString(name), out);
}

STDMETHODIMP CGrydService::isAppReady(const wchar_t* id, short* out) {
    if (!id || !out) return E_INVALIDARG;
    FoundItem found = FindItem(id);
    if (!found.item) return found.hr;
    *out = static_cast<short>(found.item->isReady());
    return found.hr;
}

STDMETHODIMP CGrydService::getRunningApps(int* count) {
    if (!count || !connection_) return E_INVALIDARG;
    return WithManager([&](IGrydGameManager* manager) { return manager->countRunningApps(count); });
}

STDMETHODIMP CGrydService::copyRunningApps(unsigned count, wchar_t* entries) {
    if (!entries || !connection_) return E_INVALIDARG;
    return WithManager([&](IGrydGameManager* manager) { return manager->copyRunningApps(count, entries); });
}

STDMETHODIMP CGrydService::stopAllApps() {
    const HRESULT hr = EnsureConnection();
    if (FAILED(hr)) return hr;
    return WithManager([](IGrydGameManager* manager) { return manager->stopAll(); });
}

STDMETHODIMP CGrydService::getAppRunState(const wchar_t* id, int* out) {
    if (!id || !out) return E_INVALIDARG;
    if (!connection_) return E_NOINTERFACE;  // asking the state is no reason to connect
    FoundItem found = FindItem(id);
    if (!found.item) return found.hr;
    return found.item->getLoadState(out);
}

STDMETHODIMP CGrydService::getSandboxVersion(BSTR* out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    HRESULT hr = EnsureConnection();
    if (FAILED(hr)) return hr;
    DWORD major = 0, minor = 0, build = 0;
    hr = connection_->getVersion(&major, &minor, &build);
    wchar_t text[64];
    _snwprintf(text, 64, L"%d.%d.%d.0", static_cast<int>(major & 0xFFFF), static_cast<int>(minor & 0xFFFF),
               static_cast<int>(build & 0xFFFF));
    text[63] = L'\0';
    *out = SysAllocString(text);
    return hr;
}

STDMETHODIMP CGrydService::getAppStatus(const wchar_t* id, AppStatus* out) {
    if (!id || !*id || !out) return E_FAIL;
    if (!IsAppId(id)) return E_INVALIDARG;
    std::int64_t total = 0, initBlocks = 0, done = 0;
    out->downloadStatus = ReadDownloadStatus(id);
    if (!ReadInitBlockSize(id, &initBlocks)) initBlocks = 0;
    if (!ReadTotalCacheSize(id, &total)) total = 0;
    out->initBlockSize = static_cast<std::uint64_t>(initBlocks);
    out->totalCacheSize = static_cast<std::uint64_t>(total);
    out->downloadedSize = 0;  // the caller's record is never left holding an old value
    switch (out->downloadStatus) {
    case 1:
    case 2:
        if (ReadCompleteInitBlockSize(id, &done)) out->downloadedSize = static_cast<std::uint64_t>(done);
        break;
    case 3:
    case 4: {
        int percent = 0;
        if (!ReadCachePercentage(id, &percent)) percent = 0;
        // Split so that no product of a 63-bit size and a percentage overflows.
        out->downloadedSize = static_cast<std::uint64_t>(total / 100 * percent + total % 100 * percent / 100);
        break;
    }
    default:
        break;
    }
    return S_OK;
}

STDMETHODIMP CGrydService::queryAppsInfo(wchar_t** ids, unsigned count, void** triples) {
    const HRESULT hr = EnsureConnection();
    if (FAILED(hr)) return hr;
    return WithManager([&](IGrydGameManager* manager) { return manager->queryAppsInfo(ids, count, triples); });
}

STDMETHODIMP CGrydService::installAppFiles(const wchar_t* id, const wchar_t* folder, int wait) {
    // No folder ends the call as no id does.
    FoundItem found = BeginLoad(folder ? id : nullptr, Load::Install);
    if (!found.item) return found.hr;
    const HRESULT started = found.item->install(folder, wait);
    found.item.Release();
    if (started == E_INVALIDARG) {
        // A load or another request still runs on the item: nothing was installed, and the
        // caller hears it as it hears a refused open.
        fireEvent(kGrydEventStartRefused, const_cast<wchar_t*>(found.key.c_str()));
        return started;
    }
    return S_OK;
}

STDMETHODIMP CGrydService::verifyAppInstalled(const wchar_t* id) {
    if (!IsAppId(id)) return E_INVALIDARG;
    BSTR path = nullptr;
    if (FAILED(getAppPath(id, &path))) RemoveAppStatus(id);
    SysFreeString(path);
    return S_OK;
}

STDMETHODIMP CGrydService::setAppInitialized(const wchar_t* id) {
    if (!IsAppId(id)) return E_INVALIDARG;
    WriteAppInitialized(id, 1);
    return S_OK;
}

}  // namespace gryd
