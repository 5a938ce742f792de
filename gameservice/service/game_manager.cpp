/*
 * Keeps one live item per application id and carries out requests on those items. A lookup
 * searches the list first, then builds an item from the game library's record or from a default
 * one; the list and the caller each hold a reference. Ids to remove go into a queue: a starter
 * thread runs one worker at a time, and a worker handles the ids queued when it began. Both
 * threads hold a reference to the manager while they work. Running applications must be counted
 * before they are copied, because the copy is checked against the last count.
 */
#include "game_manager.h"

#include <objbase.h>

#include <algorithm>
#include <cwchar>
#include <new>

#include "data_folders.h"
#include "grydservice.h"
#include "service_log.h"
#include "shared_helpers.h"
#include "zavo_client.h"

namespace gryd {
namespace {

constexpr size_t kKeyLength = 259;  // ids are GUID texts; the key buffer holds 259 characters

// Null and empty texts both become a null BSTR, so a null result does not by itself mean that
// memory ran out.
BSTR Text(const wchar_t* text) { return text && *text ? SysAllocString(text) : nullptr; }

// The comparison ignores case because RemovalPass passes ids as the caller wrote them, while
// getItem passes upper-cased keys. An item that cannot give its id matches nothing.
bool SameId(IGrydGameItem* item, const std::wstring& key) {
    BSTR id = nullptr;
    const bool same = SUCCEEDED(item->getAppId(&id)) && id && _wcsicmp(id, key.c_str()) == 0;
    SysFreeString(id);
    return same;
}

// Keeps a deep copy of the first record of a type; 0 stops the walk there.
class TypeCollector final : public IGrydAppVisitor {
public:
    // The record has no initialisers, so it must be cleared before CopyFrom or Free may release
    // what it holds. The type text is only borrowed and must outlive the collector.
    explicit TypeCollector(const wchar_t* type) : type_(type) { found_.Clear(); }
    ~TypeCollector() { found_.Free(); }
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_GrydTypeCollector)) {
            *out = static_cast<IGrydAppVisitor*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // Lives on the caller's stack.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    // The counts are constants and nothing is ever deleted here, so a list must not keep the
    // visitor after findApp returns.
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP visit(GrydAppInfo* record) override {
        // 1 lets the walk go on; records without a type are passed over.
        if (!record || !record->type || _wcsicmp(record->type, type_) != 0) return 1;
        // If the copy fails, the walk still stops and FoundId answers null, as if nothing had
        // matched.
        if (!kept_) kept_ = found_.CopyFrom(*record);
        return 0;
    }
    // The text belongs to the collector and ends with it, so the caller has to copy it.
    const wchar_t* FoundId() const { return kept_ ? found_.appId : nullptr; }

private:
    const wchar_t* type_;
    GrydAppInfo found_;
    bool kept_ = false;
};

// The last reference may go on the removal thread itself: that one is not waited for.
void JoinAndClose(HANDLE& thread, DWORD threadId, DWORD waitMs) {
    if (!thread) return;
    if (threadId != GetCurrentThreadId() && WaitForSingleObject(thread, waitMs) == WAIT_TIMEOUT)
        TerminateThread(thread, 1);
    CloseHandle(thread);
    thread = nullptr;
}

}  // namespace

bool MakeDefaultAppRecord(const wchar_t* id, GrydAppInfo* out) {
    out->Clear();
    // An empty id gives a null appId below, so it fails the same way as lack of memory, and the
    // texts already made are freed.
    const std::wstring key = UpperCaseId(id);
    out->appId = Text(key.c_str());
    out->name = Text(L"LW试玩游戏");
    out->iconFile = Text(L"appicon.ico");
    out->imageFile = Text(L"48.png");
    out->openOptions = Text(L"0");
    out->sText = Text(L"0");
    out->sizeText = Text(L"5 M");
    out->pText = Text(L"0");
    if (!out->appId || !out->name || !out->iconFile || !out->imageFile || !out->openOptions || !out->sText ||
        !out->sizeText || !out->pText) {
        out->Free();
        return false;
    }
    return true;
}

HRESULT GrydGameManager::Create(SandboxSinkPair* sinks, IUnknown* configure, DownloadWorker* downloadWorker,
                                IUnknown* service, GrydGameManager** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (!sinks || !configure || !downloadWorker || !service) return E_FAIL;
    GrydGameManager* manager = new (std::nothrow) GrydGameManager();
    if (!manager) return E_FAIL;
    // The four links are stored without AddRef, so they must outlive the manager.
    manager->sinks_ = sinks;
    manager->configure_ = configure;
    manager->downloadWorker_ = downloadWorker;
    manager->service_ = service;
    *out = manager;
    return S_OK;
}

GrydGameManager::~GrydGameManager() {
    // Each removal thread holds a reference until its final Release, so at this point a thread has
    // at most that call and its exit left.
    JoinAndClose(removalStarter_, starterId_, 3000);
    JoinAndClose(removalWorker_, workerId_, 3000);
    // Gives back the list's references. No lock is taken, since nobody else holds the manager any
    // more.
    for (IGrydGameItem* item : items_) item->Release();
}

IGrydGameItem* GrydGameManager::FindLocked(const std::wstring& key) {
    for (IGrydGameItem* item : items_)
        if (SameId(item, key)) {
            item->AddRef();
            return item;
        }
    return nullptr;
}

HRESULT GrydGameManager::MakeItem(const GrydAppInfo* record, IGrydGameItem** out) {
    GameItemLinks links;
    links.sinks = sinks_;
    links.configure = configure_;
    links.downloadWorker = downloadWorker_;
    // Items find other applications' entry paths through this pointer, which ends in
    // lookupEntryPath.
    links.hostLookup = this;
    links.service = service_;
    return CreateGameItem(links, record, out);
}

STDMETHODIMP GrydGameManager::getItem(const wchar_t* id, IGrydGameItem** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (!id || !*id || wcslen(id) > kKeyLength) return E_INVALIDARG;
    const std::wstring key = UpperCaseId(id);
    {
        Hold hold(itemsLock_);
        // A listed item answers S_OK even if it was first made from the default record; S_FALSE
        // comes only from the call that added it.
        if ((*out = FindLocked(key)) != nullptr) return S_OK;
    }
    if (!sinks_->gameLib) return E_FAIL;
    IGrydGameList* list = nullptr;
    if (FAILED(sinks_->gameLib->getGameList(reinterpret_cast<void**>(&list))) || !list) return E_FAIL;

    IGrydGameItem* made = nullptr;
    HRESULT result = S_OK;
    GrydAppInfo* record = nullptr;
    // The record is the list's copy and goes back through freeAppInfo before the list is released.
    // The key is already upper case, as the library's ids are.
    if (SUCCEEDED(list->getAppInfo(key.c_str(), &record)) && record) {
        if (FAILED(MakeItem(record, &made))) made = nullptr;
        list->freeAppInfo(record);
    }
    list->Release();
    // Reached when the library does not know the id, and also when an item could not be made from
    // its record.
    if (!made) {
        GrydAppInfo fallback;
        if (MakeDefaultAppRecord(key.c_str(), &fallback)) {
            if (FAILED(MakeItem(&fallback, &made))) made = nullptr;
            fallback.Free();
        }
        result = S_FALSE;
    }
    if (!made) return E_FAIL;

    // Made outside the lock: another thread may have added one for the same id meanwhile.
    // One item drives one package, so the first one added is kept.
    Hold hold(itemsLock_);
    // FindLocked has already added the caller's reference, so only the surplus item is released.
    if (IGrydGameItem* existing = FindLocked(key)) {
        made->Release();
        *out = existing;
        return S_OK;
    }
    made->AddRef();  // the list's reference
    items_.push_back(made);
    *out = made;
    return result;
}

STDMETHODIMP GrydGameManager::removeApps(const wchar_t** ids, unsigned count) {
    if (!ids || count == 0) return E_INVALIDARG;
    Hold hold(removalLock_);
    for (unsigned i = 0; i < count; ++i)
        if (ids[i]) removalQueue_.emplace_back(ids[i]);
    // The starter looks at the queue again before it ends (it clears the mark under this
    // lock when it finds the queue empty), so it sees these ids.
    if (starterActive_) return S_OK;
    // Waiting with removalLock_ held cannot block the old starter: it cleared starterActive_ under
    // this lock and does not take it again.
    if (removalStarter_) {
        WaitForSingleObject(removalStarter_, INFINITE);  // it has decided to end
        CloseHandle(removalStarter_);
        removalStarter_ = nullptr;
    }
    AddRef();  // the starter's reference
    removalStarter_ = CreateThread(nullptr, 0, StarterThread, this, 0, &starterId_);
    // The ids stay queued after a failure, and the next removeApps call tries again with them.
    if (!removalStarter_) {
        Release();
        return E_FAIL;
    }
    // Set after the thread exists, yet in time: the starter needs removalLock_, still held here,
    // before it can clear the mark.
    starterActive_ = true;
    return S_OK;
}

DWORD WINAPI GrydGameManager::StarterThread(void* self) {
    auto* manager = static_cast<GrydGameManager*>(self);
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    manager->StarterLoop();
    // CoUninitialize must match a successful CoInitializeEx only.
    if (SUCCEEDED(com)) CoUninitialize();
    manager->Release();
    return 0;
}

void GrydGameManager::StarterLoop() {
    for (;;) {
        // The wait is outside the lock because the worker needs removalLock_ to take ids and to
        // finish. While a starter runs, it alone replaces this handle.
        if (removalWorker_) WaitForSingleObject(removalWorker_, INFINITE);
        Hold hold(removalLock_);
        // The empty check and the cleared mark share one hold, so an id is either seen here or
        // makes removeApps start a new starter.
        if (removalQueue_.empty()) {
            starterActive_ = false;
            return;
        }
        if (removalWorker_) CloseHandle(removalWorker_);
        AddRef();  // the worker's reference
        removalWorker_ = CreateThread(nullptr, 0, WorkerThread, this, 0, &workerId_);
        if (!removalWorker_) {
            Release();
            starterActive_ = false;
            return;
        }
    }
}

DWORD WINAPI GrydGameManager::WorkerThread(void* self) {
    auto* manager = static_cast<GrydGameManager*>(self);
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    manager->RemovalPass();
    if (SUCCEEDED(com)) CoUninitialize();
    manager->Release();
    return 0;
}

void GrydGameManager::RemovalPass() {
    size_t n;
    {
        Hold hold(removalLock_);
        // The pass covers only the ids present now. With 3 queued and 2 more added meanwhile, the
        // first 3 are erased at the end and the starter launches another worker for the other 2.
        n = removalQueue_.size();
    }
    for (size_t i = 0; i < n; ++i) {
        std::wstring id;
        {
            Hold hold(removalLock_);
            // Copied so that the lock is not held during the removal. The index stays valid
            // because new ids go to the back and nothing is erased before the pass ends.
            id = removalQueue_[i];
        }
        // An id that cannot be reached is dropped alone; the others of the pass go on.
        IGrydGameItem* item = nullptr;
        // An id not in the list gets an item made for it, so data of an application not used in
        // this session can be removed too.
        HRESULT hr = getItem(id.c_str(), &item);
        if (FAILED(hr) || !item) {
            LogPrintf(L"GrydGameManager::__threadRemove", 2, L"getItem failed for appid=%ls, hr=%d", id.c_str(),
                      static_cast<int>(hr));
            continue;
        }
        BSTR itemId = nullptr;
        // Only the result matters here; the text is freed at once.
        hr = item->getAppId(&itemId);
        SysFreeString(itemId);
        if (FAILED(hr)) {
            LogPrintf(L"GrydGameManager::__threadRemove", 2, L"getAppId failed for appid=%ls, hr=%d", id.c_str(),
                      static_cast<int>(hr));
            item->Release();
            continue;
        }
        item->removeData(1);
        {
            Hold hold(itemsLock_);
            for (auto it = items_.begin(); it != items_.end(); ++it)
                if (SameId(*it, id)) {
                    (*it)->Release();
                    items_.erase(it);
                    break;
                }
        }
        // The list's reference is gone by now; the one from getItem keeps the item alive until the
        // report is done.
        if (sinks_->eventSink) sinks_->eventSink->onDeleteDone(3, id.c_str());
        item->Release();
    }
    Hold hold(removalLock_);
    removalQueue_.erase(removalQueue_.begin(), removalQueue_.begin() + static_cast<std::ptrdiff_t>(n));
}

STDMETHODIMP GrydGameManager::stopAll() {
    // The mark stays up for the whole round of closing and is taken down whatever the items
    // answer.
    SetStopAllRequested(true);
    bool any;
    {
        Hold hold(itemsLock_);
        any = !items_.empty();
        for (IGrydGameItem* item : items_) item->close(1);  // E_INVALIDARG (still busy) is passed over
    }
    if (any) Shell().NotifyAssocChanged();
    SetStopAllRequested(false);
    return S_OK;
}

STDMETHODIMP GrydGameManager::countRunningApps(int* count) {
    if (!count) return E_INVALIDARG;
    std::vector<IGrydGameItem*> copy;
    {
        Hold hold(itemsLock_);
        copy = items_;
        // The extra references keep the items alive while they are questioned without itemsLock_,
        // even if a removal drops them from the list.
        for (IGrydGameItem* item : copy) item->AddRef();
    }
    {
        Hold hold(runningLock_);
        running_.clear();
        for (IGrydGameItem* item : copy) {
            int idle = 1;
            // An item that fails to answer is treated as idle and not counted.
            if (FAILED(item->isIdle(&idle)) || idle != 0) continue;
            BSTR id = nullptr;
            // Ids are cut to 259 characters so that each one fits a slot of copyRunningApps with
            // its terminator.
            if (SUCCEEDED(item->getAppId(&id)) && id)
                running_.emplace_back(id, std::min<size_t>(SysStringLen(id), kKeyLength));
            SysFreeString(id);
        }
        *count = static_cast<int>(running_.size());
    }
    for (IGrydGameItem* item : copy) item->Release();
    return S_OK;
}

STDMETHODIMP GrydGameManager::copyRunningApps(unsigned count, wchar_t* entries) {
    if (!entries) return E_INVALIDARG;
    Hold hold(runningLock_);
    // Another count in between may have changed the list; a different size means the caller's
    // buffer no longer fits it.
    if (count != running_.size()) return E_NOINTERFACE;
    for (unsigned i = 0; i < count; ++i) {
        // Slots are 260 characters wide, so entry 2 starts at character 520. Zeroing the slot
        // first supplies the terminator.
        wchar_t* slot = entries + static_cast<size_t>(i) * (kKeyLength + 1);
        wmemset(slot, 0, kKeyLength + 1);
        wmemcpy(slot, running_[i].data(), running_[i].size());
    }
    return S_OK;
}

STDMETHODIMP GrydGameManager::findAppIdByType(const wchar_t* type, BSTR* id) {
    if (!type || !id || !sinks_->gameLib) return E_FAIL;
    IGrydGameList* list = nullptr;
    if (FAILED(sinks_->gameLib->getGameList(reinterpret_cast<void**>(&list))) || !list) return E_FAIL;
    TypeCollector collector(type);
    list->findApp(&collector);
    list->Release();
    // The id is copied while the collector still owns its text. When no record matches, S_OK is
    // returned and *id is left as it was.
    if (const wchar_t* found = collector.FoundId()) *id = SysAllocString(found);
    return S_OK;
}

STDMETHODIMP GrydGameManager::queryAppsInfo(wchar_t** ids, unsigned count, void** triples) {
    if (!ids || !triples || count == 0) return E_FAIL;
    IUnknown* rootObject = nullptr;
    HRESULT hr = zavoGetService(nullptr, &rootObject);
    if (FAILED(hr)) return hr;
    IZavoService* root = static_cast<IZavoService*>(rootObject);
    IGrydSettings* settings = nullptr;
    if (!sinks_->gameLib || FAILED(sinks_->gameLib->getSettings(reinterpret_cast<void**>(&settings))) || !settings) {
        root->Release();
        // Without settings the answer is still S_OK, and the caller's records are untouched.
        return S_OK;
    }
    PackageServerInfo servers = {};
    int protocol = 0;
    settings->getProtocolType(&protocol);
    servers.protocol = static_cast<std::uint32_t>(protocol);
    settings->getUpsServer(&servers.upsServer);
    settings->getDataServer(&servers.dataServers);
    settings->Release();

    auto* records = reinterpret_cast<GrydAppTriple*>(triples);
    GUID* guids = new (std::nothrow) GUID[count];
    ZavoAppAnswer* answers = new (std::nothrow) ZavoAppAnswer[count];
    if (!guids || !answers) {
        hr = E_OUTOFMEMORY;
    } else {
        for (unsigned i = 0; i < count; ++i) {
            // A missing or malformed id becomes a zero GUID instead of being skipped, so answer i
            // still belongs to record i.
            if (!ids[i] || !ParseGuid(ids[i], &guids[i])) guids[i] = GUID{};
            // Written before the query, so the caller has id texts to free even when the query
            // fails.
            records[i].id = Text(ids[i]);
            answers[i] = ZavoAppAnswer{};
        }
        hr = root->queryAppsInfo(&servers, count, guids, answers);
        if (SUCCEEDED(hr)) {
            for (unsigned i = 0; i < count; ++i) {
                records[i].status = answers[i].word5;
                records[i].detail = answers[i].word11;
                // The two texts are not passed on to the caller, so they are freed here.
                SysFreeString(answers[i].text6);
                SysFreeString(answers[i].text12);
            }
        }
    }
    delete[] guids;
    delete[] answers;
    SysFreeString(servers.upsServer);
    SysFreeString(servers.dataServers);
    root->Release();
    return hr;
}

HRESULT STDMETHODCALLTYPE GrydGameManager::lookupEntryPath(const wchar_t* hostAppId, BSTR entryName, BSTR* path) {
    IGrydGameItem* item = nullptr;
    const HRESULT hr = getItem(hostAppId, &item);
    // S_FALSE passes this test, so an item made from the default record is asked as well.
    if (FAILED(hr)) return hr;
    const HRESULT result = item->getEntryPath(entryName, path);
    item->Release();
    return result;
}

void GrydGameManager::WaitForRemovalThreads(DWORD ms) {
    // The starter first: it may still start a worker for ids queued meanwhile.
    for (int which = 0; which < 2; ++which) {
        HANDLE thread = nullptr;
        DWORD id = 0;
        {
            Hold hold(removalLock_);
            HANDLE kept = which == 0 ? removalStarter_ : removalWorker_;
            id = which == 0 ? starterId_ : workerId_;
            // The wait uses a duplicate because removeApps or the starter may close the kept
            // handle meanwhile. It happens outside the lock, which both threads need in order to
            // finish.
            if (kept) DuplicateHandle(GetCurrentProcess(), kept, GetCurrentProcess(), &thread, SYNCHRONIZE, FALSE, 0);
        }
        if (!thread) continue;
        // A thread waiting for itself would only run into the timeout. With ms at 3000, both waits
        // together take at most 6 seconds.
        if (id != GetCurrentThreadId()) WaitForSingleObject(thread, ms);
        CloseHandle(thread);
    }
}

size_t GrydGameManager::ItemCountForTest() {
    Hold hold(itemsLock_);
    return items_.size();
}

bool GrydGameManager::RemovalRunningForTest() {
    Hold hold(removalLock_);
    // The mark covers the worker too, since the starter clears it only after the worker has ended
    // or could not be started.
    return starterActive_;
}

}  // namespace gryd
