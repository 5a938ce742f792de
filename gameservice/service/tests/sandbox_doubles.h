// Doubles for the sandbox side of the service: a game library with a list and settings of
// the test's own, game items that journal the manager's calls, a core event sink that
// records every report, and the sandbox client stand-in's script.
#pragma once
#include <windows.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "game_item.h"
#include "gryd_core.h"
#include "client_script.h"
#include "test_env.h"

namespace grydtest {

// A COM base that counts references and never deletes (the doubles live on the stack).
template <class Interface>
class StackObject : public Interface {
public:
    // The count starts at 0 because nobody owns the object through it; it only shows whether
    // references were taken and given back in pairs.
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    // Reaching 0 deletes nothing. The owner must keep the object alive for as long as others hold
    // its address.
    STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(InterlockedDecrement(&refs_)); }
    LONG refs() const { return refs_; }

protected:
    volatile LONG refs_ = 0;
};

// Fixed answers for the settings. Strings are allocated anew for each call and belong to the
// caller; tests can change only the app data server.
class FakeSettings final : public StackObject<IGrydSettings> {
public:
    STDMETHODIMP QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    STDMETHODIMP getDataServer(BSTR* out) override { return Text(L"http://127.0.0.1/data/", out); }
    STDMETHODIMP getUpsServer(BSTR* out) override { return Text(L"http://127.0.0.1/ups/", out); }
    STDMETHODIMP getAppDataServer(BSTR* out) override {
        // Text writes null for an unset server, and its own S_OK is dropped so that the answer can
        // be S_FALSE.
        Text(appDataServer, out);
        return appDataServer ? S_OK : S_FALSE;
    }
    STDMETHODIMP getUserName(BSTR* out) override { return Text(nullptr, out); }
    STDMETHODIMP getPassword(BSTR* out) override { return Text(nullptr, out); }
    STDMETHODIMP getProtocolType(int* out) override {
        *out = 3;
        return S_OK;
    }
    STDMETHODIMP getEnableDataSync(int* out) override {
        *out = 0;
        return S_OK;
    }
    STDMETHODIMP setEnableDataSync(int) override { return S_OK; }
    STDMETHODIMP getServerChannel(BSTR* out) override { return Text(nullptr, out); }
    STDMETHODIMP setServerChannel(BSTR channel) override {
        // This method takes over the string it is given, so a caller must not free it again.
        SysFreeString(channel);
        return S_OK;
    }
    STDMETHODIMP getServerGroupCount(int* out) override {
        *out = 0;
        return S_OK;
    }
    STDMETHODIMP getServerGroups(DataServerGroup*, int) override { return E_OUTOFMEMORY; }

    // The pointer is kept without a copy, so the text must stay valid as long as these settings
    // are used.
    const wchar_t* appDataServer = nullptr;  // S_FALSE and null while not set

private:
    // Null text gives a null string and still S_OK, which is how the user name, the password and
    // the channel are answered.
    static HRESULT Text(const wchar_t* text, BSTR* out) {
        *out = text ? SysAllocString(text) : nullptr;
        return S_OK;
    }
};

// Records by upper-case id; visits in id order.
class FakeGameList final : public StackObject<IGrydGameList> {
public:
    // The records hold plain strings that the map does not free by itself.
    ~FakeGameList() {
        for (auto& r : records_) r.second.Free();
    }
    // The id serves as the key exactly as written, so it must be given in upper case, and each id
    // once. Copying the record into the map hands its strings over to the list, and for that
    // reason the local one is not freed.
    void Add(const wchar_t* id, const wchar_t* name, const wchar_t* type) {
        GrydAppInfo record;
        record.Clear();
        record.appId = SysAllocString(id);
        record.name = SysAllocString(name);
        record.type = type ? SysAllocString(type) : nullptr;
        records_[id] = record;
    }
    STDMETHODIMP QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    STDMETHODIMP getVersion(wchar_t*, int) override { return E_NOTIMPL; }
    // Visits by id, whatever the order of adding. A visitor that returns 0 ends the walk with
    // S_OK; a walk to the end, or an empty list, gives S_FALSE. The visitor sees the list's own
    // record and must not free it.
    STDMETHODIMP findApp(IGrydAppVisitor* visitor) override {
        for (auto& r : records_)
            if (visitor->visit(&r.second) == 0) return S_OK;
        return S_FALSE;
    }
    // Looks the id up in its exact case and hands out a separate copy, which has to go back
    // through freeAppInfo. An unknown id gives E_FAIL and leaves the output as it was.
    STDMETHODIMP getAppInfo(const wchar_t* appId, GrydAppInfo** out) override {
        auto it = records_.find(appId);
        if (it == records_.end()) return E_FAIL;
        *out = new GrydAppInfo;
        (*out)->Clear();
        (*out)->CopyFrom(it->second);
        return S_OK;
    }
    // The counterpart of getAppInfo: it frees the strings first and then the record, which was
    // made with new.
    STDMETHODIMP freeAppInfo(GrydAppInfo* record) override {
        record->Free();
        delete record;
        return S_OK;
    }
    STDMETHODIMP forEachApp(IGrydAppVisitor* visitor) override { return findApp(visitor); }

private:
    std::map<std::wstring, GrydAppInfo> records_;
};

class FakeGameLib final : public StackObject<IGrydGameLib> {
public:
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IGrydGameLib)) {
            *out = static_cast<IGrydGameLib*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    // The switch is read at every call, so a test can take the list away in the middle. Each
    // success adds a reference that the caller must release.
    STDMETHODIMP getGameList(void** out) override {
        if (!withList) return E_FAIL;
        list.AddRef();
        *out = &list;
        return S_OK;
    }
    STDMETHODIMP getSettings(void** out) override {
        if (!withSettings) return E_FAIL;
        settings.AddRef();
        *out = &settings;
        return S_OK;
    }
    // The list and the settings are part of the library object, so pointers to them are valid only
    // as long as it lives.
    FakeGameList list;
    FakeSettings settings;
    bool withList = true;
    bool withSettings = true;
};

// What the items tell the test; items made by ItemDoubles::Factory journal here.
struct ItemJournal {
    // Guards calls, busy and failing, which tests and worker threads may use at the same time. The
    // gate and onMake are read without it, so they must be set before any thread can reach them.
    std::mutex lock;
    std::vector<std::wstring> calls;  // "close ID", "removeData ID", "isIdle ID"
    std::set<std::wstring> busy;      // ids whose isIdle answers 0
    std::set<std::wstring> failing;   // ids whose getAppId fails
    std::atomic<int> made{0};
    // Raised and lowered by the items themselves, so 0 means that every item made has also been
    // deleted.
    std::atomic<int> alive{0};
    HANDLE removeGate = nullptr;   // when set, removeData waits for it
    std::function<void()> onMake;  // runs inside the factory (tests widen races with it)
    // Takes the lock itself and must not be called with it held, because std::mutex cannot be
    // locked twice by one thread.
    void Add(const std::wstring& call) {
        std::lock_guard<std::mutex> hold(lock);
        calls.push_back(call);
    }
    // Returns a copy, so a test can walk through it while other threads go on adding.
    std::vector<std::wstring> Calls() {
        std::lock_guard<std::mutex> hold(lock);
        return calls;
    }
};

class ItemDouble final : public IGrydGameItem {
public:
    // Keeps its own copy of the record, so the caller may free the one it passed in. The journal
    // is only pointed to and has to outlive the item.
    ItemDouble(ItemJournal* journal, const GrydAppInfo* record) : journal_(journal) {
        info_.Clear();
        info_.CopyFrom(*record);
        ++journal_->alive;
    }
    ~ItemDouble() {
        info_.Free();
        --journal_->alive;
    }
    std::wstring Id() const { return info_.appId ? info_.appId : L""; }

    STDMETHODIMP QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    // The new count is kept in a local, because the object may be gone by the time it is returned.
    STDMETHODIMP_(ULONG) Release() override {
        const LONG n = InterlockedDecrement(&refs_);
        if (n == 0) delete this;
        return static_cast<ULONG>(n);
    }
    // An id in the failing set gives E_FAIL and no string. The set is looked at on every call, so
    // a test can make an existing item fail.
    STDMETHODIMP getAppId(BSTR* out) override {
        bool fail;
        {
            std::lock_guard<std::mutex> hold(journal_->lock);
            fail = journal_->failing.count(Id()) != 0;
        }
        if (fail) return E_FAIL;
        *out = SysAllocString(info_.appId);
        return S_OK;
    }
    STDMETHODIMP getAppName(BSTR* out) override {
        *out = SysAllocString(info_.name);
        return S_OK;
    }
    STDMETHODIMP getLoadState(int*) override { return E_NOTIMPL; }
    STDMETHODIMP run(LaunchRequest*) override { return E_NOTIMPL; }
    STDMETHODIMP isIdle(int* out) override {
        // Comes before the lock below because Add takes the same one; the other way round the call
        // would block itself.
        journal_->Add(L"isIdle " + Id());
        std::lock_guard<std::mutex> hold(journal_->lock);
        *out = journal_->busy.count(Id()) ? 0 : 1;
        return S_OK;
    }
    STDMETHODIMP close(int wait) override {
        journal_->Add(L"close " + Id() + L" " + std::to_wstring(wait));
        return S_OK;
    }
    // The line goes into the journal before the wait, so a test can see that a removal has begun.
    // No lock is held while waiting, so other items can still write. The wait ends after 30
    // seconds even if the gate stays shut.
    STDMETHODIMP removeData(int wait) override {
        journal_->Add(L"removeData " + Id() + L" " + std::to_wstring(wait));
        if (journal_->removeGate) WaitForSingleObject(journal_->removeGate, 30000);
        return S_OK;
    }
    STDMETHODIMP cancel() override {
        journal_->Add(L"cancel " + Id());
        return S_OK;
    }
    STDMETHODIMP isCancelled() override { return 0; }
    STDMETHODIMP update(int) override { return E_NOTIMPL; }
    STDMETHODIMP getEntryPath(BSTR, BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP setDownloadActive(int) override { return S_OK; }
    STDMETHODIMP isReady() override { return 0; }
    STDMETHODIMP setPackageProperty(BSTR, BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP setPackageValue(BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP getPackageProperty(BSTR, int*) override { return E_NOTIMPL; }
    STDMETHODIMP install(const wchar_t*, int) override { return E_NOTIMPL; }
    STDMETHODIMP pauseDownload() override { return S_OK; }
    STDMETHODIMP resumeDownload() override { return S_OK; }
    STDMETHODIMP getIcon(BSTR*, IUnknown*) override { return E_NOTIMPL; }

private:
    // Starts at 1, unlike the stack doubles: the factory passes this first reference to its
    // caller, and the item deletes itself when the last one goes.
    LONG refs_ = 1;
    ItemJournal* journal_;
    GrydAppInfo info_;
};

// Installs the item double factory for its lifetime.
class ItemDoubles {
public:
    // The journal is set before the factory is installed, because the factory uses it without a
    // check. The destructor goes the other way round. As the pointer is shared by the class, only
    // one ItemDoubles may exist at a time.
    ItemDoubles() {
        current_ = &journal;
        gryd::SetGameItemFactory(Factory);
    }
    ~ItemDoubles() {
        gryd::SetGameItemFactory(nullptr);
        current_ = nullptr;
    }
    ItemJournal journal;

private:
    // Refuses when one of these links or the record is missing, so each item that a test receives
    // also shows that the manager filled them in.
    static HRESULT Factory(const gryd::GameItemLinks& links, const GrydAppInfo* record, IGrydGameItem** out) {
        if (!links.sinks || !links.configure || !links.downloadWorker || !links.hostLookup || !record)
            return E_INVALIDARG;
        // Runs before the item exists and outside any lock, possibly on several threads at once; a
        // Sleep here holds both racing requests at the same point.
        if (current_->onMake) current_->onMake();
        ++current_->made;
        *out = new ItemDouble(current_, record);
        return S_OK;
    }
    static inline ItemJournal* current_ = nullptr;
};

// A core event sink that records every report and answers event 9 with `depAnswer`.
class RecordingCoreSink final : public StackObject<IGrydCoreEventSink> {
public:
    // One shape for all reports: a and b hold type and kind for progress, phase and step for a
    // state, and for an event a holds the code and b is 0.
    struct Report {
        std::string what;  // "progress", "progressEx", "state", "event"
        std::wstring id;
        double value;
        int a, b;
        UINT32 total, done;
        // The bare pointer of the event. What it points to may be gone after the call, so later
        // checks should use the copied text.
        void* param;
    };
    STDMETHODIMP QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    // A null id is recorded as empty text, since a std::wstring cannot be made from null.
    STDMETHODIMP onProgress(const wchar_t* id, double value, int type, int kind, UINT32 total, UINT32 done) override {
        return Add({"progress", id ? id : L"", value, type, kind, total, done, nullptr});
    }
    STDMETHODIMP onAppState(const wchar_t* id, double percent, int phase, int step, UINT32 total,
                            UINT32 done) override {
        return Add({"state", id ? id : L"", percent, phase, step, total, done, nullptr});
    }
    STDMETHODIMP onProgressEx(const wchar_t* id, double value, int type, int kind, UINT32 total, UINT32 done) override {
        return Add({"progressEx", id ? id : L"", value, type, kind, total, done, nullptr});
    }
    STDMETHODIMP fireEvent(int code, void* param) override {
        std::wstring text;
        if (code == kGrydEventDepInstall) {
            auto* record = static_cast<GrydDependencyRecord*>(param);
            // Copied before the answer is written, so depSeen shows the record as it arrived. The
            // pointers inside are copied as they are; the first name is therefore kept separately
            // as a string.
            depSeen = *record;
            depFirstName = record->count && record->entries && record->entries[0].name ? record->entries[0].name : L"";
            // The answer goes back through the caller's record, and the caller can read it as soon
            // as fireEvent returns.
            record->answer = depAnswer;
        } else if (code == kGrydEventProcessFailed) {
            auto* record = static_cast<GrydProcessFailedRecord*>(param);
            text = record->id ? record->id : L"";
            processFailedValue = record->value;
        } else if (param && code != kGrydEventServiceRefused && (code < 401 || code > 406)) {
            // The remaining codes are taken to carry text. The refusal event and codes 401 to 406
            // are left out, so their parameter is recorded only as a pointer and is not read.
            text = static_cast<const wchar_t*>(param);
        }
        return Add({"event", text, 0, code, 0, 0, 0, param});
    }
    STDMETHODIMP getAppName(BSTR* out) override {
        *out = SysAllocString(L"Wareloom");
        return S_OK;
    }
    // A copy made under the lock, so callers can count at leisure while other threads report.
    std::vector<Report> Reports() {
        std::lock_guard<std::mutex> hold(lock_);
        return reports_;
    }
    // The event codes alone, in the order in which they arrived.
    std::vector<int> Events() {
        std::vector<int> codes;
        for (const auto& r : Reports())
            if (r.what == "event") codes.push_back(r.a);
        return codes;
    }
    // Empties only the list of reports; depSeen, depFirstName and processFailedValue keep their
    // last values.
    void Clear() {
        std::lock_guard<std::mutex> hold(lock_);
        reports_.clear();
    }
    int depAnswer = 1;
    GrydDependencyRecord depSeen{};
    std::wstring depFirstName;
    std::int32_t processFailedValue = 0;

private:
    // Every report, from whatever thread, is added here under the lock and answered with S_OK, so
    // this sink does not make a sender fail.
    HRESULT Add(Report r) {
        std::lock_guard<std::mutex> hold(lock_);
        reports_.push_back(r);
        return S_OK;
    }
    std::mutex lock_;
    std::vector<Report> reports_;
};

}  // namespace grydtest
