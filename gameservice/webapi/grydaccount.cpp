/*
 * Puts a COM interface over the account state: the public methods check their arguments, pass the
 * work to state_ and copy results into strings and arrays that the caller frees. Callbacks such as
 * onResult go the other way, and Fire turns them into events on the sink it asks service_ for. The
 * desktop library lives beside the state: the sync calls edit it, a successful server list
 * replaces it, and getDesktopApps joins it with the host's game library. Objects are made through
 * Create, which sets up paths and partner codes before handing them out.
 */
#include "grydaccount.h"

#include <cstdlib>
#include <new>
#include <vector>

#include "data_folders.h"
#include "gryd_configure.h"
#include "service_secrets.h"

namespace gryd {
namespace {

// Empty text becomes a null BSTR, which COM treats as equal to an empty one. A failed allocation
// gives null too, so the two look alike to the caller.
BSTR TextOrNull(const std::wstring& text) {
    return text.empty() ? nullptr : SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

void FreeText(BSTR* text) {
    if (*text) {
        // The records carry a password and tokens, so the characters are overwritten before the
        // memory goes back. The size has to be in bytes: 5 characters take 10.
        SecureZeroMemory(*text, SysStringByteLen(*text));
        SysFreeString(*text);
    }
    *text = nullptr;
}

// Has to name each BSTR that getLoginInfo fills; one left out would leak whenever a record is
// filled again.
void FreeRecordTexts(LoginInfoRecord* r) {
    for (BSTR* t : {&r->userName, &r->password, &r->expiration, &r->nickname, &r->token, &r->tokenSecret,
                    &r->machineName, &r->maxage, &r->points, &r->lwid, &r->face})
        FreeText(t);
}

// The block of getDesktopApps: the 32-bit count, then the records.
constexpr size_t kBlockHeader = 4;
// calloc memory is aligned for more than 4 bytes, so an address 4 bytes into it suits records that
// need an alignment of 4 or less.
static_assert(alignof(GrydAppInfo) <= kBlockHeader, "records follow the 4-byte count");

}  // namespace

HRESULT CGrydAccount::Create(IUnknown* service, CGrydAccount** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    CGrydAccount* account = new (std::nothrow) CGrydAccount();
    if (!account) return E_OUTOFMEMORY;
    if (!account->state_) {
        // Deleted directly, because no reference has been taken yet.
        delete account;
        return E_OUTOFMEMORY;
    }
    LoadServerUrls(account->state_);
    // Held across Initialize, which passes this object on as a callback. On success the reference
    // goes to the caller; on failure the Release below gives it back.
    account->AddRef();
    const HRESULT hr = account->Initialize(service);
    if (FAILED(hr)) {
        account->Release();
        return hr;
    }
    *out = account;
    return S_OK;
}

// A null service is accepted: the application name stays empty, and Fire later answers E_FAIL.
HRESULT CGrydAccount::Initialize(IUnknown* service) {
    service_ = service;
    unsigned code = 0;
    int code1 = 0;
    GetPartnerCodes(&code, &code1);
    // A zero code leaves the text form as it was, while the numeric fields below are set in either
    // case.
    if (code) state_->partnerMain = std::to_wstring(code);
    if (code1) state_->partnerSecond = std::to_wstring(code1);
    state_->partnerCode = code;
    state_->partnerCode1 = static_cast<std::uint32_t>(code1);
    std::wstring appName;
    IGrydCoreEventSink* sink = nullptr;
    if (service && SUCCEEDED(service->QueryInterface(IID_IGrydCoreEventSink, reinterpret_cast<void**>(&sink)))) {
        BSTR name = nullptr;
        sink->getAppName(&name);
        if (name) appName.assign(name, SysStringLen(name));
        // SysFreeString accepts null, so a sink that gave no name needs no special case.
        SysFreeString(name);
        sink->Release();
    }
    state_->InitPaths(static_cast<CAccountCallback*>(this), appName.c_str());
    std::wstring desktop;
    if (HostDataFilePath(&desktop, L"desktoplib.xml", appName.c_str())) desktop_.Load(appName.c_str(), desktop.c_str());
    return S_OK;
}

STDMETHODIMP CGrydAccount::QueryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    // COM identity requires the same IUnknown pointer whichever interface is asked, so IUnknown is
    // always answered through IGrydAccount.
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IGrydAccount)) {
        *out = static_cast<IGrydAccount*>(this);
    } else if (IsEqualIID(iid, IID_IGrydAccountReport)) {
        *out = static_cast<IGrydAccountReport*>(this);
    } else {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) CGrydAccount::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }

STDMETHODIMP_(ULONG) CGrydAccount::Release() {
    // The count is kept in a local because refs_ is gone once the object has deleted itself.
    const LONG n = InterlockedDecrement(&refs_);
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
}

// The sink is held only for the length of one call. `param` is passed through as it is, and its
// meaning depends on the event code.
HRESULT CGrydAccount::Fire(int code, void* param) {
    if (!service_) return E_FAIL;
    IGrydCoreEventSink* sink = nullptr;
    HRESULT hr = service_->QueryInterface(IID_IGrydCoreEventSink, reinterpret_cast<void**>(&sink));
    if (FAILED(hr) || !sink) return hr;
    hr = sink->fireEvent(code, param);
    sink->Release();
    return hr;
}

int CGrydAccount::onResult(int type, int value) {
    // The number itself travels in the pointer, not its address: 3 arrives as (void*)3, and the
    // host must cast it back, not follow it. Going through INT_PTR keeps -1 as -1 on 64-bit too.
    void* param = reinterpret_cast<void*>(static_cast<INT_PTR>(value));
    switch (type) {
        // Both types raise the same login event, so the host can tell them apart only by the
        // value.
        case 2:
        case 3: Fire(kGrydEventLogin, param); break;
        case 6: Fire(kGrydEventLogout, param); break;
        case 17: Fire(kGrydEventUserInfo, param); break;
        case 9: {
            // Only a list the server gave replaces the desktop library: a failed request
            // must not wipe it. The host hears of every request.
            if (value == 0) {
                std::vector<DesktopLibEntry> entries;
                for (const AppTarget& app : state_->CopyServerApps()) entries.push_back({app.appId, app.target});
                desktop_.ReplaceApps(entries);
                desktop_.Save();
            }
            Fire(kGrydEventSyncList, nullptr);
            break;
        }
        default: break;
    }
    return 0;
}

// The local library is edited first and the edit stays even if queueing the change fails. Without
// a target the local edit is skipped, but the id is still passed on.
STDMETHODIMP CGrydAccount::syncSoftware(const wchar_t* id, const wchar_t* target) {
    if (id && target) desktop_.AddApp(id, target);
    return state_->QueueSyncChange(0, id);
}

STDMETHODIMP CGrydAccount::deleteSyncedSoftware(const wchar_t* id, const wchar_t* target) {
    if (id && target) desktop_.RemoveApp(id, target);
    // The 1 marks a removal, where syncSoftware passes 0 for an addition.
    return state_->QueueSyncChange(1, id);
}

STDMETHODIMP CGrydAccount::setOAuthServer(const wchar_t* address) {
    // Null and empty are turned away, so the address set before stays in use.
    if (!address || !*address) return E_FAIL;
    state_->SetOAuthServer(address);
    return S_OK;
}

STDMETHODIMP CGrydAccount::login(const wchar_t* userName, const wchar_t* password) {
    return state_->StartLogin(userName, password, false);
}

STDMETHODIMP CGrydAccount::logout() { return state_->StartLogout(); }

STDMETHODIMP CGrydAccount::getSyncAppStatus() {
    state_->StartSyncStatusThread();
    return S_OK;
}

// The record must be zeroed or filled by an earlier call, because its old texts are freed before
// the new ones go in; uninitialized pointers would be freed as strings.
STDMETHODIMP CGrydAccount::getLoginInfo(LoginInfoRecord* out) {
    if (!out) return E_FAIL;
    LoginInfo l = state_->CopyLogin();
    FreeRecordTexts(out);
    out->loggedIn = l.loggedIn;
    out->savedLogin = l.savedLogin;
    out->userName = TextOrNull(l.userName);
    out->password = TextOrNull(l.password);
    out->expiration = TextOrNull(l.expiration);
    out->nickname = TextOrNull(l.nickname);
    out->token = TextOrNull(l.token);
    out->tokenSecret = TextOrNull(l.tokenSecret);
    out->machineName = TextOrNull(l.machineName);
    out->maxage = TextOrNull(l.maxage);
    out->points = TextOrNull(l.points);
    out->lwid = TextOrNull(std::to_wstring(l.lwid));
    out->face = TextOrNull(l.face);
    out->task = l.task;
    out->rank = l.rank;
    out->sun = l.sun;
    out->moon = l.moon;
    out->star = l.star;
    out->noticeCount = l.noticeCount;
    // The caller's record has its own copies by now, so these two can be wiped before the strings
    // give up their memory.
    WipeSecret(&l.password);
    WipeSecret(&l.tokenSecret);
    return S_OK;
}

STDMETHODIMP CGrydAccount::freeLoginInfo(LoginInfoRecord* record) {
    if (record) {
        FreeRecordTexts(record);
        record->loggedIn = record->savedLogin = 0;
        record->task = record->rank = record->sun = record->moon = record->star = record->noticeCount = 0;
    }
    return E_NOTIMPL;
}

STDMETHODIMP CGrydAccount::getAutoLogin(int* out) {
    if (!out) return E_INVALIDARG;
    *out = state_->ReadAutoLogin();
    return S_OK;
}

STDMETHODIMP CGrydAccount::setAutoLogin(int value) { return state_->SetAutoLogin(value); }

// Prefers a saved name and password and falls back to the token pair; half a pair does not count.
// S_FALSE means there was nothing to log in with.
STDMETHODIMP CGrydAccount::autoLogin() {
    LoginInfo l = state_->CopyLogin();
    HRESULT hr = S_FALSE;
    if (l.savedLogin) {
        if (!l.userName.empty() && !l.password.empty())
            hr = state_->StartLogin(l.userName.c_str(), l.password.c_str(), true);
        else if (!l.token.empty() && !l.tokenSecret.empty())
            hr = state_->StartTokenLogin(l.token.c_str(), l.tokenSecret.c_str());
    }
    // Only after the start calls, which are given pointers into these strings.
    WipeSecret(&l.password);
    WipeSecret(&l.tokenSecret);
    return hr;
}

// Goes from service to core to game library to list and releases each object once the next is in
// hand. The array has to be returned through freeAppInfoArray: it starts inside an allocation, so
// no other free function fits.
STDMETHODIMP CGrydAccount::getDesktopApps(unsigned* count, GrydAppInfo** out) {
    if (!service_ || !count || !out) return E_FAIL;
    *count = 0;
    *out = nullptr;
    IGrydCore* core = nullptr;
    HRESULT hr = service_->QueryInterface(IID_IGrydCore, reinterpret_cast<void**>(&core));
    if (FAILED(hr)) return hr;
    IUnknown* libraryUnknown = nullptr;
    hr = core->getGameLib(&libraryUnknown);
    core->Release();
    // A success code without an object becomes E_FAIL, so that success is not returned for a list
    // that was never read.
    if (FAILED(hr) || !libraryUnknown) return FAILED(hr) ? hr : E_FAIL;
    IGrydGameLib* library = nullptr;
    hr = libraryUnknown->QueryInterface(IID_IGrydGameLib, reinterpret_cast<void**>(&library));
    libraryUnknown->Release();
    if (FAILED(hr)) return hr;
    IGrydGameList* list = nullptr;
    hr = library->getGameList(reinterpret_cast<void**>(&list));
    library->Release();
    if (FAILED(hr) || !list) return FAILED(hr) ? hr : E_FAIL;

    const LoginInfo l = state_->CopyLogin();
    std::vector<DesktopLibEntry> entries;
    // With nobody logged in and no saved login the list stays empty, and the caller gets count 0,
    // a null array and a success code.
    if (l.loggedIn || l.savedLogin) desktop_.CopyApps(&entries);
    *count = static_cast<unsigned>(entries.size());
    if (entries.empty()) {
        list->Release();
        return hr;
    }
    // One allocation holds the count and the records: 3 entries take 4 + 3 * sizeof(GrydAppInfo)
    // bytes, and the caller's pointer is the start plus 4.
    unsigned char* block = static_cast<unsigned char*>(std::calloc(1, kBlockHeader + sizeof(GrydAppInfo) * entries.size()));
    if (!block) {
        list->Release();
        *count = 0;
        return E_OUTOFMEMORY;
    }
    *reinterpret_cast<std::uint32_t*>(block) = static_cast<std::uint32_t>(entries.size());
    GrydAppInfo* records = reinterpret_cast<GrydAppInfo*>(block + kBlockHeader);
    // All slots are cleared before the first is filled, because freeAppInfoArray calls Free on
    // each of them, including those that stay empty.
    for (size_t i = 0; i < entries.size(); ++i) records[i].Clear();
    for (size_t i = 0; i < entries.size(); ++i) {
        // An id the game library does not know leaves its slot empty; it fails nothing.
        GrydAppInfo* found = nullptr;
        if (SUCCEEDED(list->getAppInfo(entries[i].appId.c_str(), &found)) && found) {
            // The target comes from the desktop library, not the game library, so it replaces the
            // text in `found` before the copy is made. The old string is freed first, or it would
            // leak.
            SysFreeString(found->text13);
            found->text13 = TextOrNull(entries[i].target);
            // The loop goes on after a failed copy and the array is still handed out, so the
            // caller has to free it even with E_OUTOFMEMORY when `out` is not null.
            if (!records[i].CopyFrom(*found)) hr = E_OUTOFMEMORY;
            list->freeAppInfo(found);
        }
    }
    list->Release();
    *out = records;
    return hr;
}

STDMETHODIMP CGrydAccount::freeAppInfoArray(GrydAppInfo* records) {
    if (!records) return E_INVALIDARG;
    // Steps back over the count to the start of the allocation. Only a pointer from getDesktopApps
    // will do; one to a later record would read the count from the wrong place.
    unsigned char* block = reinterpret_cast<unsigned char*>(records) - kBlockHeader;
    const std::uint32_t count = *reinterpret_cast<std::uint32_t*>(block);
    for (std::uint32_t i = 0; i < count; ++i) records[i].Free();
    std::free(block);
    return S_OK;
}

STDMETHODIMP CGrydAccount::getLoginJumpUrl(const wchar_t* callback, BSTR* out) {
    if (!out) return E_FAIL;
    const std::wstring url = state_->BuildLoginJumpUrl(callback);  // a null callback counts as empty
    *out = SysAllocStringLen(url.data(), static_cast<UINT>(url.size()));
    return S_OK;
}

int CGrydAccount::onAuthorizationStep(const wchar_t* callbackText, const wchar_t* key) {
    // The record lives on this stack frame and borrows the caller's texts, so a sink must copy
    // what it wants to keep.
    GrydOAuthRecord record = {callbackText, key, 0};
    return Fire(kGrydEventOAuthRequestToken, &record);
}

int CGrydAccount::onAuthorizationEnd(int code, const wchar_t* key) {
    // The same record type as in the step before, now with no callback text and with the result
    // code filled in.
    GrydOAuthRecord record = {nullptr, key, code};
    return Fire(kGrydEventOAuthAccessToken, &record);
}

int CGrydAccount::onInfoPush(int status, InfoPushRecord* record) {
    // Other statuses and a missing record are dropped without an event, and the answer is 0 either
    // way.
    if (status == 0 && record) Fire(kGrydEventInfoPush, record);
    return 0;
}

STDMETHODIMP CGrydAccount::getArchives(int* count, int* result) {
    if (!count) return E_FAIL;
    {
        // Emptied before the request, so that a failed one does not leave the previous list to be
        // counted. The inner scope releases the lock before GetArchives runs.
        Hold hold(state_->archiveLock);
        state_->archives.clear();
    }
    const int status = state_->GetArchives();
    // The outcome of the request is found only here; the method itself answers S_OK even if it
    // failed. The count tells the caller how many records to provide for getArchiveList.
    if (result) *result = status;
    *count = static_cast<int>(state_->CopyArchives().size());
    return S_OK;
}

STDMETHODIMP CGrydAccount::getArchiveList(int count, ArchiveRecord* records, int* result) {
    if (result) *result = 0;
    if (count <= 0) return S_OK;
    if (!records) return E_FAIL;
    const std::vector<ArchiveEntry> list = state_->CopyArchives();
    // `count` is the room in the caller's array. With room for 5 and 3 archives, 3 records are
    // filled and the last 2 stay untouched; with room for 2, the third archive is left out.
    const size_t n = static_cast<size_t>(count) < list.size() ? static_cast<size_t>(count) : list.size();
    for (size_t i = 0; i < n; ++i) {
        ArchiveRecord& r = records[i];
        // Old texts are freed first, so the array can be reused, but it must be zeroed before its
        // first use.
        for (BSTR* t : {&r.appId, &r.versionName, &r.size, &r.updateTime}) {
            SysFreeString(*t);
            *t = nullptr;
        }
        r.appId = TextOrNull(list[i].appId);
        r.versionName = TextOrNull(list[i].versionName);
        r.size = TextOrNull(list[i].size);
        r.updateTime = TextOrNull(list[i].updateTime);
    }
    return S_OK;
}

// As in the three methods after it, the return value is S_OK whatever happens, and the status goes
// to `result`, which may be null.
STDMETHODIMP CGrydAccount::comparisonDownload(const wchar_t* appId, const wchar_t* target, int* result) {
    const int status = state_->ComparisonDownload(appId, target);
    if (result) *result = status;
    return S_OK;
}

STDMETHODIMP CGrydAccount::downloadArchive(const wchar_t* appId, const wchar_t* target, int* result) {
    const int status = state_->DownloadArchive(appId, target);
    if (result) *result = status;
    return S_OK;
}

STDMETHODIMP CGrydAccount::uploadArchive(const wchar_t* appId, const wchar_t* firstFile, const wchar_t* archiveFile,
                                         const wchar_t* versionName, int* result) {
    const int status = state_->UploadArchive(appId, firstFile, archiveFile, versionName);
    if (result) *result = status;
    return S_OK;
}

STDMETHODIMP CGrydAccount::changeVersionName(const wchar_t* appId, const wchar_t* versionName, int* result) {
    const int status = state_->ChangeVersionName(appId, versionName);
    if (result) *result = status;
    return S_OK;
}

STDMETHODIMP CGrydAccount::setReportText(const wchar_t* text) {
    // Null keeps the current text, while an empty string replaces it. The text is set under the
    // login lock.
    if (text) {
        Hold hold(state_->loginLock);
        state_->reportText = text;
    }
    return S_OK;
}

}  // namespace gryd
