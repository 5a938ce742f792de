// STAND-IN for the game service library gryd.dll, for tests only (never shipped).
//
// It serves IGrydCore, IGrydAppManager and GrydConfigure from gryd_core.h and plays a
// script whose path %WARELOOM_GRYD_SCRIPT% names, read at every initGrydCore. Every call
// is journaled, one UTF-8 line each, to %WARELOOM_GRYD_JOURNAL% (or the script's
// "journal" line). Script lines, tab- or blank-separated, "#" starts a comment:
//   journal <path>                      where the journal goes
//   initfail <hex HRESULT>              initGrydCore answers it
//   initialised <id>                    isAppInitialized answers 1 for the id
//   poll <id> <percent> <state> <kind>  the next getAppProgress record for the id (the last repeats)
//   poll <id> fail                      the next getAppProgress answers E_FAIL
//   openfail <id> <hex HRESULT>         openApp answers it
//   firstpollwait <id> <ms>             the first getAppProgress for the id answers only after
//                                       <ms>, journaling "answered <id>" when it does
//   deletefail <id> <count>             the first <count> deleteApp calls answer E_FAIL
//   deletedone <id> never               no event 1 after deleteApp (by default it comes
//                                       before deleteApp returns)
//   onopen <id> <code> [text]           openApp fires event 2, 3, 9 (text: the dependency's
//                                       name) or 10 on the calling thread
//   cache <folder>                      the configured cache folder
// Without a script every install (openApp with run 0) plays 30, 70 and 100 percent, after
// which the application counts as initialised.
#include "gryd_core.h"
#include <cstdio>
#include <cwchar>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "standin_journal.h"

namespace {

std::wstring Env(const wchar_t* name) {
    wchar_t buffer[1024];
    const DWORD n = GetEnvironmentVariableW(name, buffer, 1024);
    return n && n < 1024 ? std::wstring(buffer, n) : std::wstring();
}

std::wstring Text(const wchar_t* text) { return text ? text : L"(null)"; }

struct Poll {
    bool fail = false;
    AppProgress record{-1.0, 0, 0, 0, 0, 0, 0, 0};
};

struct AppScript {
    bool initialised = false;
    std::deque<Poll> polls;
    HRESULT openResult = S_OK;
    int deleteFailures = 0;
    DWORD firstPollWait = 0;
    bool deleteEvent = true;
    std::vector<std::pair<int, std::wstring>> openEvents;
};

class Journal {
public:
    void SetPath(const std::wstring& path) {
        std::lock_guard<std::mutex> hold(lock_);
        path_ = path;
    }
    void Line(const std::wstring& line) {
        std::lock_guard<std::mutex> hold(lock_);
        if (path_.empty()) return;
        FILE* f = _wfopen(path_.c_str(), L"ab");
        if (!f) return;
        const std::string bytes = standin::ToUtf8(line) + "\n";
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }

private:
    std::mutex lock_;
    std::wstring path_;
};

Journal g_journal;

class Service;

class Configure final : public GrydConfigure {
public:
    explicit Configure(Service* owner);  // holds a reference to the service
    ~Configure();
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_GrydConfigure)) return E_NOINTERFACE;
        *out = static_cast<GrydConfigure*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    STDMETHODIMP_(ULONG) Release() override {
        const LONG n = InterlockedDecrement(&refs_);
        if (n == 0) delete this;
        return static_cast<ULONG>(n);
    }
    STDMETHODIMP ensureCacheDirectory() override { return S_OK; }
    STDMETHODIMP setCacheDirectory(const wchar_t* path) override;
    STDMETHODIMP getCacheDirectory(BSTR* out, int create) override;
    STDMETHODIMP getServerProxyInfo(ServerProxyInfo*) override { return E_NOTIMPL; }
    STDMETHODIMP putServerProxyInfo(ServerProxyInfo*) override { return E_NOTIMPL; }
    STDMETHODIMP putSandboxSetting(LONG_PTR) override { return E_NOTIMPL; }
    STDMETHODIMP setSandboxSwitch(int) override { return E_NOTIMPL; }

private:
    Service* owner_;
    LONG refs_ = 0;
};

class Service final : public IGrydCore, public IGrydAppManager {
public:
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IGrydCore))
            *out = static_cast<IGrydCore*>(this);
        else if (IsEqualIID(iid, IID_IGrydAppManager))
            *out = static_cast<IGrydAppManager*>(this);
        else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    STDMETHODIMP_(ULONG) Release() override {
        const LONG n = InterlockedDecrement(&refs_);
        if (n == 0) {
            g_journal.Line(L"release service");
            delete this;
        }
        return static_cast<ULONG>(n);
    }

    // --- IGrydCore
    STDMETHODIMP initGrydCore(IGrydCoreCallback* callback, const wchar_t* appName, const wchar_t* gameLibPath) override {
        LoadScript();
        const bool exists = gameLibPath && GetFileAttributesW(gameLibPath) != INVALID_FILE_ATTRIBUTES;
        g_journal.Line(L"initGrydCore callback=" + std::wstring(callback ? L"set" : L"null") + L" app=" + Text(appName) +
                       L" lib=" + Text(gameLibPath) + L" exists=" + (exists ? L"1" : L"0"));
        IGrydCoreCallback* old = nullptr;
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (callback != callback_) {
                if (callback) callback->AddRef();
                old = callback_;
                callback_ = callback;
            }
            gameLibReady_ = exists;
        }
        if (old) old->Release();
        return initResult_;
    }
    STDMETHODIMP uninitGrydCore() override {
        g_journal.Line(L"uninitGrydCore");
        std::lock_guard<std::mutex> hold(lock_);
        apps_.clear();
        gameLibReady_ = false;
        return S_OK;
    }
    STDMETHODIMP getGameLib(IUnknown** out) override {
        g_journal.Line(L"getGameLib");
        if (!out || !gameLibReady_) return E_FAIL;
        *out = static_cast<IGrydCore*>(this);  // any object does: the host only keeps it
        AddRef();
        return S_OK;
    }
    STDMETHODIMP getConfigure(IUnknown** out) override {
        g_journal.Line(L"getConfigure");
        if (!out) return E_FAIL;
        auto* configure = new Configure(this);
        return configure->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(out));
    }
    STDMETHODIMP getAccount(IUnknown**) override { return E_FAIL; }
    STDMETHODIMP getSandboxConnection(IUnknown**) override { return E_FAIL; }

    // --- IGrydAppManager
    STDMETHODIMP openApp(const wchar_t* id, OpenAppParams* params) override {
        g_journal.Line(L"openApp " + Text(id) + L" cmd=" + Text(params ? params->commandLine : nullptr) +
                       L" run=" + std::to_wstring(params ? params->run : -99));
        if (!id) return E_FAIL;
        HRESULT result;
        std::vector<std::pair<int, std::wstring>> events;
        {
            std::lock_guard<std::mutex> hold(lock_);
            AppScript& app = App(id);
            result = app.openResult;
            events = app.openEvents;
            if (!scripted_ && params && params->run == 0 && app.polls.empty()) {
                for (double percent : {30.0, 70.0, 100.0}) {
                    Poll poll;
                    poll.record.percent = percent;
                    app.polls.push_back(poll);
                }
            }
        }
        for (const auto& event : events) Fire(id, event.first, event.second);
        return result;
    }
    STDMETHODIMP deleteApp(const wchar_t* id) override {
        g_journal.Line(L"deleteApp " + Text(id));
        if (!id) return E_INVALIDARG;
        bool fire = false;
        {
            std::lock_guard<std::mutex> hold(lock_);
            AppScript& app = App(id);
            if (app.deleteFailures > 0) {
                --app.deleteFailures;
                return E_FAIL;
            }
            app.initialised = false;
            fire = app.deleteEvent;
        }
        if (fire) Fire(id, kGrydEventDeleteFinished, L"");
        return S_OK;
    }
    STDMETHODIMP_(int) isAppInitialized(const wchar_t* id) override {
        g_journal.Line(L"isAppInitialized " + Text(id));
        if (!id || !*id) return 0;
        std::lock_guard<std::mutex> hold(lock_);
        return App(id).initialised ? 1 : 0;
    }
    STDMETHODIMP updateApp(const wchar_t* id) override {
        g_journal.Line(L"updateApp " + Text(id));
        return S_OK;
    }
    STDMETHODIMP getAppProgress(const wchar_t* id, AppProgress* out) override {
        g_journal.Line(L"getAppProgress " + Text(id));
        if (!id || !out) return S_FALSE;
        DWORD wait = 0;
        {
            std::lock_guard<std::mutex> hold(lock_);
            wait = App(id).firstPollWait;
            App(id).firstPollWait = 0;
        }
        if (wait) {
            Sleep(wait);  // outside the lock: the other applications go on meanwhile
            g_journal.Line(L"answered " + Text(id));
        }
        std::lock_guard<std::mutex> hold(lock_);
        AppScript& app = App(id);
        if (app.polls.empty()) return S_FALSE;
        const Poll poll = app.polls.front();
        if (app.polls.size() > 1) app.polls.pop_front();
        if (poll.fail) return E_FAIL;
        *out = poll.record;
        if (poll.record.percent == 100.0 && !scripted_) app.initialised = true;
        return S_OK;
    }
    STDMETHODIMP stopApp(const wchar_t* id) override {
        g_journal.Line(L"stopApp " + Text(id));
        return S_OK;
    }
    STDMETHODIMP getAppPath(const wchar_t*, BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP cancelApp(const wchar_t*) override { return E_NOTIMPL; }
    STDMETHODIMP setAppValue(const wchar_t*, const wchar_t*) override { return E_NOTIMPL; }
    STDMETHODIMP setAppProperty(const wchar_t*, const wchar_t*, const wchar_t*) override { return E_NOTIMPL; }
    STDMETHODIMP getAppProperty(const wchar_t*, const wchar_t*, int*) override { return E_NOTIMPL; }
    STDMETHODIMP isAppReady(const wchar_t*, short*) override { return E_NOTIMPL; }
    STDMETHODIMP getRunningApps(int*) override { return E_NOTIMPL; }
    STDMETHODIMP copyRunningApps(unsigned, wchar_t*) override { return E_NOTIMPL; }
    STDMETHODIMP stopAllApps() override { return E_NOTIMPL; }
    STDMETHODIMP getAppRunState(const wchar_t*, int*) override { return E_NOTIMPL; }
    STDMETHODIMP getSandboxVersion(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP getAppStatus(const wchar_t*, AppStatus*) override { return E_NOTIMPL; }
    STDMETHODIMP queryAppsInfo(wchar_t**, unsigned, void**) override { return E_NOTIMPL; }
    STDMETHODIMP installAppFiles(const wchar_t*, const wchar_t*, int) override { return E_NOTIMPL; }
    STDMETHODIMP getAppOverallState(const wchar_t*, AppOverallState*) override { return E_NOTIMPL; }
    STDMETHODIMP getAppProgressEx(const wchar_t*, AppProgress*) override { return E_NOTIMPL; }
    STDMETHODIMP reloadApp(const wchar_t*) override { return E_NOTIMPL; }
    STDMETHODIMP verifyAppInstalled(const wchar_t*) override { return E_NOTIMPL; }
    STDMETHODIMP setAppInitialized(const wchar_t*) override { return E_NOTIMPL; }

    std::wstring CacheFolder() {
        std::lock_guard<std::mutex> hold(lock_);
        return cache_;
    }
    void SetCacheFolder(const std::wstring& folder) {
        std::lock_guard<std::mutex> hold(lock_);
        cache_ = folder;
    }

private:
    ~Service() {
        if (callback_) callback_->Release();
    }

    // Under lock_.
    AppScript& App(const std::wstring& id) { return apps_[id]; }

    void Fire(const std::wstring& id, int code, const std::wstring& text) {
        IGrydCoreCallback* callback;
        {
            std::lock_guard<std::mutex> hold(lock_);
            callback = callback_;
            if (callback) callback->AddRef();
        }
        g_journal.Line(L"event " + std::to_wstring(code) + L" " + id);
        if (!callback) return;
        if (code == kGrydEventDepInstall) {
            GrydDependencyEntry entry{text.empty() ? nullptr : text.c_str(), {}};
            GrydDependencyRecord record{-7, 1, text.empty() ? nullptr : &entry};
            callback->grydCoreEvent(code, &record);
            g_journal.Line(L"event 9 answer=" + std::to_wstring(record.answer));
        } else if (code == kGrydEventProcessFailed) {
            GrydProcessFailedRecord record{id.c_str(), 0};
            callback->grydCoreEvent(code, &record);
        } else {
            callback->grydCoreEvent(code, const_cast<wchar_t*>(id.c_str()));
        }
        callback->Release();
    }

    void LoadScript() {
        std::lock_guard<std::mutex> hold(lock_);
        apps_.clear();
        initResult_ = S_OK;
        cache_.clear();
        scripted_ = false;
        const std::wstring journal = Env(L"WARELOOM_GRYD_JOURNAL");
        if (!journal.empty()) g_journal.SetPath(journal);
        const std::wstring script = Env(L"WARELOOM_GRYD_SCRIPT");
        if (script.empty()) return;
        FILE* f = _wfopen(script.c_str(), L"rb");
        if (!f) return;
        scripted_ = true;
        char line[2048];
        while (fgets(line, sizeof line, f)) {
            std::vector<std::wstring> words;
            std::wstring current;
            for (wchar_t c : standin::FromUtf8(line)) {
                if (c == L'#') break;
                if (c == L' ' || c == L'\t' || c == L'\r' || c == L'\n') {
                    if (!current.empty()) words.push_back(current);
                    current.clear();
                } else {
                    current += c;
                }
            }
            if (!current.empty()) words.push_back(current);
            if (words.empty()) continue;
            const std::wstring& verb = words[0];
            auto number = [&](size_t i) { return i < words.size() ? wcstol(words[i].c_str(), nullptr, 0) : 0; };
            if (verb == L"journal" && words.size() > 1 && journal.empty()) {
                g_journal.SetPath(words[1]);
            } else if (verb == L"initfail") {
                initResult_ = static_cast<HRESULT>(wcstoul(words.size() > 1 ? words[1].c_str() : L"0", nullptr, 16));
            } else if (verb == L"cache" && words.size() > 1) {
                cache_ = words[1];
            } else if (words.size() > 1) {
                AppScript& app = App(words[1]);
                if (verb == L"initialised") {
                    app.initialised = true;
                } else if (verb == L"poll") {
                    Poll poll;
                    if (words.size() > 2 && words[2] == L"fail") {
                        poll.fail = true;
                    } else {
                        poll.record.percent = words.size() > 2 ? wcstod(words[2].c_str(), nullptr) : -1.0;
                        poll.record.state = number(3);
                        poll.record.kind = number(4);
                    }
                    app.polls.push_back(poll);
                } else if (verb == L"openfail") {
                    app.openResult = static_cast<HRESULT>(wcstoul(words.size() > 2 ? words[2].c_str() : L"0", nullptr, 16));
                } else if (verb == L"firstpollwait") {
                    app.firstPollWait = static_cast<DWORD>(number(2));
                } else if (verb == L"deletefail") {
                    app.deleteFailures = number(2);
                } else if (verb == L"deletedone") {
                    app.deleteEvent = !(words.size() > 2 && words[2] == L"never");
                } else if (verb == L"onopen") {
                    app.openEvents.emplace_back(number(2), words.size() > 3 ? words[3] : std::wstring());
                }
            }
        }
        fclose(f);
    }

    LONG refs_ = 0;
    std::mutex lock_;
    IGrydCoreCallback* callback_ = nullptr;
    std::map<std::wstring, AppScript> apps_;
    HRESULT initResult_ = S_OK;
    std::wstring cache_;
    bool scripted_ = false;
    bool gameLibReady_ = false;
};

Configure::Configure(Service* owner) : owner_(owner) { static_cast<IGrydCore*>(owner_)->AddRef(); }
Configure::~Configure() { static_cast<IGrydCore*>(owner_)->Release(); }

STDMETHODIMP Configure::setCacheDirectory(const wchar_t* path) {
    g_journal.Line(L"setCacheDirectory " + Text(path));
    if (!path || !((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z'))) return E_INVALIDARG;
    owner_->SetCacheFolder(path);
    return S_OK;
}

STDMETHODIMP Configure::getCacheDirectory(BSTR* out, int create) {
    g_journal.Line(L"getCacheDirectory create=" + std::to_wstring(create));
    const std::wstring folder = owner_->CacheFolder();
    if (!out || folder.empty()) return E_FAIL;
    if (create) CreateDirectoryW(folder.c_str(), nullptr);
    *out = SysAllocString(folder.c_str());
    return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

extern "C" HRESULT STDAPICALLTYPE GrydGetService(REFIID iid, void** out) {
    if (!IsEqualIID(iid, IID_IGrydCore)) return E_INVALIDARG;
    if (!out) return E_POINTER;
    auto* service = new (std::nothrow) Service;
    if (!service) return E_INVALIDARG;
    g_journal.SetPath(Env(L"WARELOOM_GRYD_JOURNAL"));
    g_journal.Line(L"GrydGetService");
    return service->QueryInterface(iid, out);
}
