/*
 * Stands in for the store's engine: a backend hands out COM-style objects that answer from one
 * FakeConfig and write selected calls to its journal, so a test sets the results first and reads
 * the calls afterwards. The objects keep the config as a plain pointer, so it must outlive the
 * backend and everything made from it. Rows travel as linked chains of iterators; catalogue chains
 * go back through EndGet, while the checker releases the single rows it reports itself. The
 * checker's reports run on the calling thread, inside the call, and need SetCallBack first. Gates
 * and a settings delay let a test hold a call open.
 */
#include "fake_engine.h"

#include <cwctype>

namespace storetest {
namespace {

// Passes the length, so an empty string becomes a zero-length BSTR and not a null one. The
// receiver owns the result and frees it with SysFreeString.
BSTR B(const std::wstring& s) { return SysAllocStringLen(s.c_str(), static_cast<UINT>(s.size())); }

// Lower-cases copies of both strings one character at a time and looks for a plain substring; a
// star in the key is an ordinary character. An empty key is found in every text.
bool ContainsNoCase(const std::wstring& text, const std::wstring& key) {
    std::wstring a = text, b = key;
    for (auto& c : a) c = static_cast<wchar_t>(std::towlower(c));
    for (auto& c : b) c = static_cast<wchar_t>(std::towlower(c));
    return a.find(b) != std::wstring::npos;
}

// Reference counting shared by the fake COM objects. The count starts at 1, so whoever receives a
// new object owns that reference and must not add one for it.
template <typename I>
class Unknown : public I {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
        *out = this;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The new count is kept in a local because refs_ is gone once the object has deleted
        // itself.
        LONG r = --refs_;
        if (r == 0) delete this;
        return static_cast<ULONG>(r);
    }
    // Must be virtual: Release deletes through this base, and the derived destructors write the
    // "Release" lines to the journal.
    virtual ~Unknown() = default;

private:
    LONG refs_ = 1;
};

// One catalogue row, reachable through two interfaces. It holds its own copy of the FakeRow, so
// the source row may go away while the iterator lives.
class Iterator : public Unknown<ISoftIterator>, public ISoftColumns {
public:
    explicit Iterator(const FakeRow& r) : r_(r) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        // The ISoftColumns part lies at another address than the ISoftIterator part, so the
        // pointer has to come from a cast and not from the plain object address.
        if (IsEqualIID(iid, IID_ISoftColumns)) {
            *out = static_cast<ISoftColumns*>(this);
            AddRef();
            return S_OK;
        }
        *out = static_cast<ISoftIterator*>(this);
        return S_OK;
    }
    // AddRef and Release are forwarded so that both interfaces share the one count; a reference
    // taken through ISoftColumns is dropped through either.
    ULONG STDMETHODCALLTYPE AddRef() override { return Unknown<ISoftIterator>::AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return Unknown<ISoftIterator>::Release(); }
    // Knows the single column "sha256". Another name, or a null one, yields an empty string and
    // still S_OK.
    HRESULT STDMETHODCALLTYPE GetColumn(BSTR name, BSTR* v) override {
        *v = B(name && wcscmp(name, L"sha256") == 0 ? r_.sha256 : L"");
        return S_OK;
    }
    // A plain link that holds no reference. Each row of a chain lives by its own first reference
    // until EndGet or the reporting code releases it.
    Iterator* next = nullptr;
    HRESULT STDMETHODCALLTYPE GetFileType(BSTR* v) override { *v = B(r_.type); return S_OK; }
    HRESULT STDMETHODCALLTYPE GetExePath(BSTR* v) override { *v = B(r_.exe); return S_OK; }
    HRESULT STDMETHODCALLTYPE GetUnInsPath(BSTR* v) override { *v = B(r_.unins); return S_OK; }
    HRESULT STDMETHODCALLTYPE GetSoftID(BSTR* v) override { *v = B(r_.id); return S_OK; }
    HRESULT STDMETHODCALLTYPE GetSoftName(BSTR* v) override { *v = B(r_.name); return S_OK; }
    HRESULT STDMETHODCALLTYPE GetTarget(BSTR* v) override { *v = B(r_.target); return S_OK; }
    HRESULT STDMETHODCALLTYPE GetDesc(BSTR* v) override { *v = B(r_.desc); return S_OK; }
    HRESULT STDMETHODCALLTYPE GetFlag(LONG* v) override { *v = 0; return S_OK; }
    HRESULT STDMETHODCALLTYPE GetVSize(BSTR* v) override { *v = B(r_.size); return S_OK; }
    HRESULT STDMETHODCALLTYPE GetRSize(BSTR* v) override { *v = B(r_.size); return S_OK; }
    HRESULT STDMETHODCALLTYPE GetType(BSTR* v) override { *v = B(r_.category); return S_OK; }
    HRESULT STDMETHODCALLTYPE GetTypeID(BSTR* v) override { *v = B(r_.categoryId); return S_OK; }
    HRESULT STDMETHODCALLTYPE GetIcon(BSTR* v) override { *v = B(L""); return S_OK; }
    HRESULT STDMETHODCALLTYPE GetDate(BSTR* v) override { *v = B(L""); return S_OK; }
    HRESULT STDMETHODCALLTYPE GetVersion(BSTR* c, BSTR* n) override {
        *c = B(r_.cur);
        *n = B(r_.newest);
        return S_OK;
    }
    // Hands out the link as it is, without adding a reference. The last row gives null with S_OK,
    // so the end shows in the pointer and not in the result code.
    HRESULT STDMETHODCALLTYPE GetNext(ISoftIterator** out) override {
        *out = next;
        return S_OK;
    }

private:
    FakeRow r_;
};

// Builds one iterator per row, linked in the order given, and returns the first. No rows give a
// null pointer, which the catalogue calls pass on together with S_OK.
IUnknown* Chain(const std::vector<const FakeRow*>& rows) {
    Iterator* first = nullptr;
    Iterator* last = nullptr;
    for (const FakeRow* r : rows) {
        auto* it = new Iterator(*r);
        if (last) last->next = it;
        else first = it;
        last = it;
    }
    // Going through ISoftIterator settles which base supplies the IUnknown, and it is the pointer
    // that EndGet later casts back.
    return static_cast<ISoftIterator*>(first);
}

// The catalogue: categories, counts, rows and search, all worked out from the config's rows at the
// time of each call.
class Shelvant : public Unknown<IShelvant> {
public:
    explicit Shelvant(FakeConfig* c) : c_(c) {}
    HRESULT STDMETHODCALLTYPE Initialize(BSTR) override { j("Shelvant.Initialize"); return S_OK; }
    HRESULT STDMETHODCALLTYPE UnInitialize() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetCallBack(IShelvantCallBack*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetCategroy(BSTR* names, ULONG* count) override {
        *names = B(c_->categories);
        // Counts names as commas plus one, with zero for an empty string. "cat1,empty,cat0,CAT1"
        // has three commas and gives 4; repeated names and names without rows count too.
        ULONG n = c_->categories.empty() ? 0 : 1;
        for (wchar_t ch : c_->categories) n += ch == L',';
        *count = n;
        return S_OK;
    }
    // Uses the same test as GetAllSoft, so the count agrees with the length of the chain: a null
    // category takes every row, others compare without regard to case. With seven rows over two
    // categories, "cat1" gives 3.
    HRESULT STDMETHODCALLTYPE GetSoftCount(BSTR category, ULONG* count) override {
        ULONG n = 0;
        for (const FakeRow& r : c_->rows)
            if (!category || _wcsicmp(category, r.category.c_str()) == 0) ++n;
        *count = n;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetAllSoft(BSTR category, IUnknown** out) override {
        std::vector<const FakeRow*> rows;
        for (const FakeRow& r : c_->rows)
            if (!category || _wcsicmp(category, r.category.c_str()) == 0) rows.push_back(&r);
        *out = Chain(rows);
        return S_OK;
    }
    // Matches the name only, in row order, and stops adding at 100 rows. A null key finds nothing.
    // Among "Soft 0" to "Soft 29" the key "Soft 2" finds 11: Soft 2 and Soft 20 to 29.
    HRESULT STDMETHODCALLTYPE SearchSoft(BSTR key, IUnknown** out) override {
        j("Shelvant.SearchSoft");
        std::vector<const FakeRow*> rows;
        for (const FakeRow& r : c_->rows)
            if (key && ContainsNoCase(r.name, key) && rows.size() < 100) rows.push_back(&r);
        *out = Chain(rows);
        return S_OK;
    }
    // Takes the first row of a chain from GetAllSoft or SearchSoft; the cast back is unchecked.
    // Starting at a later row would leave the earlier ones alive.
    HRESULT STDMETHODCALLTYPE EndGet(LONG* token) override {
        for (Iterator* it = reinterpret_cast<Iterator*>(token); it;) {
            // The link is read first, since Release normally deletes the row that holds it.
            Iterator* next = it->next;
            it->Release();
            it = next;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE UpdateCache() override {
        // Keeps the load unfinished until the test sets the event. After 20 s it goes on
        // regardless, so a forgotten event delays a test but does not hang it.
        if (c_->gate) WaitForSingleObject(c_->gate, 20000);
        return S_OK;
    }
    // Journalled from the destructor, so the line marks the last release and not each call of
    // Release.
    ~Shelvant() override { j("Shelvant.Release"); }

private:
    // The journal is optional; without one the calls go unrecorded.
    void j(const char* s) {
        if (c_->journal) c_->journal->Add(s);
    }
    FakeConfig* c_;
};

// Installation state and updates. Requests are written to the journal with their id, and the
// CheckAll calls replay lists from the config through the callback.
class Checker : public Unknown<ISoftChecker> {
public:
    explicit Checker(FakeConfig* c) : c_(c) {}
    HRESULT STDMETHODCALLTYPE Initialize(BSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE UnInitialize() override { j("Checker.UnInitialize"); return S_OK; }
    // Keeps the callback as a plain pointer without a reference, so it must stay alive as long as
    // the checker may report.
    HRESULT STDMETHODCALLTYPE SetCallBack(IShelvantCallBack* cb) override { cb_ = cb; return S_OK; }
    HRESULT STDMETHODCALLTYPE InstallSoft(BSTR id) override {
        const HRESULT hr = jid("Checker.InstallSoft", id);
        // An id listed here gets its result callback before InstallSoft returns, so the caller
        // must cope with an answer that arrives inside its own request. The request is already in
        // the journal by then.
        for (const std::wstring& f : c_->failWhileInstalling)
            if (id && f == id && cb_) cb_->CBInstallResult(id, 0, 0);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE ReInstallSoft(BSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE UpdateSoft(BSTR id) override { return jid("Checker.UpdateSoft", id); }
    HRESULT STDMETHODCALLTYPE StopInstall(BSTR id) override { return jid("Checker.StopInstall", id); }
    HRESULT STDMETHODCALLTYPE PauseInstall(BSTR id) override { return jid("Checker.PauseInstall", id); }
    HRESULT STDMETHODCALLTYPE ResumeInstall(BSTR id) override { return jid("Checker.ResumeInstall", id); }
    HRESULT STDMETHODCALLTYPE UnInstallSoft(BSTR id) override {
        jid("Checker.UnInstallSoft", id);
        // The journal line is written whatever the configured result is, so a test can see a
        // refused uninstall as well.
        return c_->uninstallResult;
    }
    HRESULT STDMETHODCALLTYPE LaunchSoft(BSTR id, BSTR) override { return jid("Checker.LaunchSoft", id); }
    HRESULT STDMETHODCALLTYPE CheckAllInstalled() override {
        for (const std::wstring& id : c_->installed) {
            // The BSTR lives only for the callback; a receiver that needs the id later has to copy
            // it.
            BSTR b = B(id);
            cb_->CBInstalled(b);
            SysFreeString(b);
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CheckAllInstalledCache() override {
        for (const std::wstring& id : c_->cachedInstalled) {
            BSTR b = B(id);
            cb_->CBInstalledCache(b);
            SysFreeString(b);
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CheckOneInstalled(BSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE MakeInstallCache() override { j("Checker.MakeInstallCache"); return S_OK; }
    HRESULT STDMETHODCALLTYPE CheckAllUpdate() override {
        // Holds the live check open for up to 20 s, while the cached check below has no gate. A
        // test can thus look at the cached updates before the live ones come in.
        if (c_->updateGate) WaitForSingleObject(c_->updateGate, 20000);
        Report(c_->updates, &IShelvantCallBack::CBUpdated);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CheckAllUpdateCache() override {
        Report(c_->cachedUpdates, &IShelvantCallBack::CBUpdatedCache);
        return S_OK;
    }
    // Serves the live and the cached check, which differ only in the list and the callback method
    // passed in. Each update becomes a row with just its id and two versions; the other fields
    // keep their defaults.
    void Report(const std::vector<FakeUpdate>& list, HRESULT (STDMETHODCALLTYPE IShelvantCallBack::*cb)(IUnknown*)) {
        for (const FakeUpdate& u : list) {
            FakeRow r;
            r.id = u.id;
            r.cur = u.cur;
            r.newest = u.newest;
            // The iterator copies r, so pointing at the local is enough. The Release after the
            // callback drops the row's first reference, and a receiver that keeps the row must
            // have added its own.
            IUnknown* row = Chain({&r});
            (cb_->*cb)(row);
            row->Release();
        }
    }
    HRESULT STDMETHODCALLTYPE MakeUpdateCache() override { j("Checker.MakeUpdateCache"); return S_OK; }
    HRESULT STDMETHODCALLTYPE CheckAllUnInstall() override {
        j("Checker.CheckAllUnInstall");
        for (const std::wstring& id : c_->uninstallReports) {
            for (const FakeRow& r : c_->rows) {
                // Ids are compared exactly here, case included. An id without a row reports
                // nothing, and two rows with the same id report twice.
                if (r.id != id) continue;
                IUnknown* row = Chain({&r});
                cb_->CBUnInstalled(row);
                row->Release();
            }
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CheckOneUnInstall(BSTR, BSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE MakeUnInstallCache() override { return S_OK; }
    ~Checker() override { j("Checker.Release"); }

private:
    void j(const char* s) {
        if (c_->journal) c_->journal->Add(s);
    }
    // Writes the call and the id on one line, such as "Checker.StopInstall id4". Each character is
    // cut to a char, so only ASCII ids read back unchanged; a null id leaves just the call and a
    // space.
    HRESULT jid(const char* s, BSTR id) {
        std::string line = std::string(s) + " ";
        for (const wchar_t* p = id; p && *p; ++p) line += static_cast<char>(*p);
        if (c_->journal) c_->journal->Add(line);
        return S_OK;
    }
    FakeConfig* c_;
    IShelvantCallBack* cb_ = nullptr;
};

// One download, played by a function from the config on the calling thread. It has no reference
// count: CreateDownloader makes it and ReleaseDownloader ends it.
class OneDownload : public IMultiDownloader {
public:
    explicit OneDownload(FakeConfig* c) : c_(c) {}
    int STDMETHODCALLTYPE Download(const wchar_t* url, const wchar_t* target, LONG* result) override {
        // Clears the status of an earlier run; the script may write a new one, which
        // GetErrorStatus then returns.
        status_ = 0;
        // Icons that the lists ask for while drawing go their own way, so that a test's
        // download script sees only the downloads it is about.
        const std::wstring u = url ? url : L"";
        // An address counts as an icon if it contains "/apps/" and ends in ".png". The size test
        // comes before compare, because size() - 4 would wrap round for a shorter address.
        const bool icon = u.find(L"/apps/") != std::wstring::npos && u.size() > 4 &&
                          u.compare(u.size() - 4, 4, L".png") == 0;
        const FakeDownload& d = icon ? c_->iconDownload : c_->download;
        // A script that is not set counts as a failed download: with only iconDownload given, any
        // other address returns 0 and sets the result to 22.
        const int ok = d ? d(url, target, cb_, cookie_, &status_) : 0;
        if (result) *result = ok ? 0 : 22;
        return ok;
    }
    int STDMETHODCALLTYPE Pause() override { return 1; }
    int STDMETHODCALLTYPE Resume() override { return 1; }
    int STDMETHODCALLTYPE Stop() override {
        stopped = true;
        return 1;
    }
    void STDMETHODCALLTYPE SetCallBack(IDownloadCallBack* cb, void* cookie) override {
        cb_ = cb;
        cookie_ = cookie;
    }
    void STDMETHODCALLTYPE SetConnectionCount(LONG) override {}
    LONG STDMETHODCALLTYPE GetErrorStatus() override { return status_; }
    bool stopped = false;

private:
    FakeConfig* c_;
    IDownloadCallBack* cb_ = nullptr;
    void* cookie_ = nullptr;
    LONG status_ = 0;
};

class Downloader : public Unknown<IZelDownloader> {
public:
    explicit Downloader(FakeConfig* c) : c_(c) {}
    HRESULT STDMETHODCALLTYPE Initialize() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE UnInitialize() override { j("Downloader.UnInitialize"); return S_OK; }
    HRESULT STDMETHODCALLTYPE SetOption(LONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE CreateDownloader(IDownloader** out) override {
        *out = (c_->download || c_->iconDownload) ? new OneDownload(c_) : nullptr;
        // With neither script set there is no download object at all, and the caller gets
        // E_NOTIMPL with a null pointer.
        return *out ? S_OK : E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ReleaseDownloader(IDownloader* d) override {
        delete d;
        return S_OK;
    }
    ~Downloader() override { j("Downloader.Release"); }

private:
    void j(const char* s) {
        if (c_->journal) c_->journal->Add(s);
    }
    FakeConfig* c_;
};

class Errors : public Unknown<IErrorContainer> {
public:
    explicit Errors(FakeConfig* c) : c_(c) {}
    HRESULT STDMETHODCALLTYPE GetLastError(LONG* v) override { *v = 0; return S_OK; }
    HRESULT STDMETHODCALLTYPE GetErrorMsg(LONG, BSTR* v) override { *v = B(c_->errorText); return S_OK; }
    HRESULT STDMETHODCALLTYPE SetLastError(LONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetupErrorInfo() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE FreeErrorInfo() override { j("Errors.FreeErrorInfo"); return S_OK; }
    ~Errors() override { j("Errors.Release"); }

private:
    void j(const char* s) {
        if (c_->journal) c_->journal->Add(s);
    }
    FakeConfig* c_;
};

// Settings over the config's cache path. The three methods that open with a Call are watched for
// overlapping use from several threads; the others are not.
class Setting : public Unknown<IShelvantSetting> {
public:
    explicit Setting(FakeConfig* c) : c_(c) {}
    HRESULT STDMETHODCALLTYPE LoadSetting(BSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SaveSetting() override {
        Call call(c_);
        j("Setting.SaveSetting");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetCachePath(BSTR* v) override {
        Call call(c_);
        *v = B(c_->cachePath);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetCachePath(BSTR p) override {
        Call call(c_);
        // Takes the length from the BSTR itself; a null path is stored as an empty one.
        c_->cachePath = p ? std::wstring(p, SysStringLen(p)) : std::wstring();
        j("Setting.SetCachePath");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDefaultCachePath(BSTR* v) override { *v = B(c_->defaultCachePath); return S_OK; }
    HRESULT STDMETHODCALLTYPE GetTaskCount(ULONG* v) override { *v = 2; return S_OK; }
    HRESULT STDMETHODCALLTYPE SetTaskCount(ULONG) override { return S_OK; }
    ~Setting() override { j("Setting.Release"); }

private:
    // Marks the time spent inside one settings call, from construction to the end of the method.
    // The counters sit in the config, so calls through different Setting objects are counted
    // together.
    struct Call {
        explicit Call(FakeConfig* c) : c_(c) {
            // InterlockedIncrement returns the new value: a first caller gets 1, and a second
            // arriving before it leaves gets 2 and adds one overlap.
            if (InterlockedIncrement(&c_->settingInside) > 1) InterlockedIncrement(&c_->settingOverlaps);
            // Waiting while counted as inside widens the window in which another thread's call can
            // be caught.
            if (c_->settingCallMs) Sleep(c_->settingCallMs);
        }
        ~Call() { InterlockedDecrement(&c_->settingInside); }
        FakeConfig* c_;
    };
    void j(const char* s) {
        if (c_->journal) c_->journal->Add(s);
    }
    FakeConfig* c_;
};

// Creates the fakes on request. The fail switches are read at each call, so a test can change them
// between two attempts.
class Backend : public StoreBackend {
public:
    explicit Backend(FakeConfig* c) : c_(c) {}
    HRESULT CreateShelvant(IShelvant** out) override {
        // Answers like COM does for a class that is not registered, and leaves the out pointer
        // untouched.
        if (c_->failShelvant) return REGDB_E_CLASSNOTREG;
        *out = new Shelvant(c_);
        return S_OK;
    }
    HRESULT CreateSoftChecker(ISoftChecker** out) override {
        if (c_->failChecker) return REGDB_E_CLASSNOTREG;
        *out = new Checker(c_);
        return S_OK;
    }
    IZelDownloader* LoadDownloader(const std::wstring&) override {
        return c_->noDownloader ? nullptr : new Downloader(c_);
    }
    HRESULT CreateErrorContainer(IErrorContainer** out) override {
        *out = new Errors(c_);
        return S_OK;
    }
    HRESULT CreateSetting(IShelvantSetting** out) override {
        *out = new Setting(c_);
        return S_OK;
    }

private:
    FakeConfig* c_;
};

}  // namespace

std::unique_ptr<StoreBackend> MakeFakeBackend(FakeConfig* config) { return std::unique_ptr<StoreBackend>(new Backend(config)); }

// Makes rows numbered from 0 and deals them to the categories in turn: MakeRows(7, 2) puts rows 0,
// 2, 4 and 6 in cat0 and 1, 3 and 5 in cat1. The number of categories must not be 0 when rows are
// wanted, as it is the divisor.
std::vector<FakeRow> MakeRows(int count, int categories) {
    std::vector<FakeRow> rows;
    for (int i = 0; i < count; ++i) {
        FakeRow r;
        r.id = L"id" + std::to_wstring(i);
        r.name = L"Soft " + std::to_wstring(i);
        r.desc = L"Description of soft " + std::to_wstring(i);
        r.category = L"cat" + std::to_wstring(i % categories);
        r.categoryId = std::to_wstring(i % categories);
        // Gives every row its own size: "1000" for row 0, "5000" for row 4.
        r.size = std::to_wstring(1000 * (i + 1));
        rows.push_back(r);
    }
    return rows;
}

}  // namespace storetest
