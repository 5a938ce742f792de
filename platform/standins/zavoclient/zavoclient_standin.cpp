// STAND-IN for the sandbox client library zavoclient.dll, for tests only (never shipped).
// The script is the file named by %ZAVOCLIENT_SCRIPT%, read again at every zavoGetService
// and zavoVersion; its "key=value" lines are all optional and a later line wins:
//   service=HR              result of zavoGetService (default 0: reachable)
//   service_gate=EVENTNAME  zavoGetService journals "zavoGetService gate", then waits for
//                           the test to set that event
//   version=A.B.C           what zavoVersion gives (default 1.2.191); version_hr=HR
//   register_sink=HR        result of registerSink (S_OK or 0x80040006)
//   settings=HR             result of getSettings
//   proxy=A,B,C,D,E         the five values of the settings' slot 5; proxy_hr=HR
//   put_proxy_hr=HR, setting_hr=HR, switch_hr=HR   results of the settings' slots 6, 9, 10
//   apps_info=W5,W11        queryAppsInfo answers word 5 = W5 + i, word 11 = W11 + i and the
//                           texts "info6-<i>" and "info12-<i>" for application i; query_hr=HR
//   register_process=HR     result of the process registration
//   journal=PATH            default: the script's path + ".journal"
// Applications and packages (a key may carry ".<APPLICATION ID>" for one application):
//   open_app=HR             result of openApp; prop.NAME=TEXT seeds an application property
//   get_property_hr=HR      result of getAppProperty (properties are kept per application
//                           for the process's life, per script file)
//   current_package=GUID, latest_package=GUID   package ids (default: both the same)
//   package_version.GUID=FIRST,SECOND           version texts of a package id
//   play=STEP;STEP;...      what openPackage plays on a thread of its own before it answers:
//                             event T K A B | sleep MS | comm PID | component C | entries N
//                             | query A B X C | signal | notify | deps NAME,NAME | fail HR
//                             | gate EVENTNAME (waits for the test to set that event)
//                           an event answered E_ABORT ends it with 0x80004004, a component
//                           answered with abort ends it with component_abort (0x80004004)
//   open_package=HR         result of openPackage when the play ran through
//   package_open_hr=HR, activate_hr=HR, set_current_hr=HR
//   close_gate=EVENTNAME    IZavoApp::close waits for the test to set that event
//   stats=TOTAL:F,F,...     getStatistics: each call the next fraction (the last one stays)
//   flow=A,B,C,D            the flow counters and the fourth value
//   processes=ID,ID         the package's processes; stubborn=1 keeps them alive when
//                           terminated; process_count_hr=HR
//   entries=NAME|PATH|HOSTID|HOSTENTRY|ARGS;... the package's program entries
//   package_number.NAME=N   what the property object reads for NAME
//   add_process_hr=HR       result of addProcess
//   install_hr=HR           result of the package install; before it answers, the install
//                           writes install_files=NAME,NAME ("stand-in NAME" each) and, for
//                           install_log=LINE|LINE, LWAppInstall.log (UTF-16LE with its
//                           byte-order mark) into the target folder, calling the callback's
//                           onProgress once per file, then onQueryA and onQueryB
// Every call is journalled as one UTF-8 line: its name, then its arguments.
#include <windows.h>
#include <shlobj.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "zavo_client.h"

namespace {

// Guards g_sinks, g_apps with its AppState values, the process list and statistics position of
// each Package, and the writing of the journal. It is a plain std::mutex, which one thread cannot
// take twice, and Journal takes it. So a method must leave its locked block before it calls
// Journal; ReadScript takes no lock and may be called with it held.
std::mutex g_lock;
std::vector<IUnknown*> g_sinks;  // kept for the process's life, as the client's service does

// Null and empty input both give an empty string, so the journal shows a null text argument the
// same way as an empty one.
std::string Utf8(const wchar_t* w) {
    if (!w || !*w) return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    // With length -1 the conversion counts the terminating zero: for L"ab" n is 3 and the string
    // gets 2 characters. The second call writes all 3, the last zero landing on the string's own
    // terminator. A failed conversion gives n = 0 and an empty string.
    std::string s(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, &s[0], n, nullptr, nullptr);
    return s;
}

// A return of 0 means the variable is unset or empty. A value too long for the buffer makes the
// call return the size needed, which is not below MAX_PATH * 2, so that case gives an empty path
// too, and ReadScript then works with defaults and no journal.
std::wstring ScriptPath() {
    wchar_t path[MAX_PATH * 2];
    const DWORD n = GetEnvironmentVariableW(L"ZAVOCLIENT_SCRIPT", path, MAX_PATH * 2);
    return n && n < MAX_PATH * 2 ? std::wstring(path, n) : std::wstring();
}

// A snapshot of the script at one moment. A method that reads it once sees consistent values even
// if the test rewrites the file meanwhile; a second ReadScript in the same method may see newer
// ones.
struct Script {
    std::map<std::string, std::string> values;
    std::wstring journal;

    std::string Text(const char* key, const char* fallback) const {
        auto it = values.find(key);
        return it == values.end() ? fallback : it->second;
    }
    // Base 0 takes decimal and 0x forms. strtoul is needed because failure codes have the top bit
    // set: "0x80040006" fits an unsigned long but would be clamped to 0x7FFFFFFF by strtol, which
    // is a success code. A key that is present with an empty or non-numeric value gives 0, not the
    // fallback.
    HRESULT Result(const char* key, HRESULT fallback = S_OK) const {
        auto it = values.find(key);
        return it == values.end() ? fallback : static_cast<HRESULT>(strtoul(it->second.c_str(), nullptr, 0));
    }
    // "key.<app>" first, then "key".
    std::string AppText(const std::string& key, const std::string& app, const char* fallback) const {
        // A key for one application wins even when its value is empty, so "play.<id>=" silences a
        // general "play=" for that application. The id must be spelled as GuidText writes it, in
        // upper-case hex without braces, since the map compares keys exactly.
        auto it = values.find(key + "." + app);
        if (it != values.end()) return it->second;
        return Text(key.c_str(), fallback);
    }
    // Unlike Result, an empty value counts as absent here and yields the fallback.
    HRESULT AppResult(const std::string& key, const std::string& app, HRESULT fallback = S_OK) const {
        const std::string text = AppText(key, app, "");
        return text.empty() ? fallback : static_cast<HRESULT>(strtoul(text.c_str(), nullptr, 0));
    }
};

// A missing or unreadable file is no error: the loop finds no lines, the values stay empty and
// callers get their defaults, while the journal path is still derived from the script's path.
Script ReadScript() {
    Script script;
    const std::wstring path = ScriptPath();
    if (path.empty()) return script;
    script.journal = path + L".journal";
    std::ifstream in(path.c_str());
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The split is at the first "=", so the value may hold more of them: "prop.Url=a=b" stores
        // "a=b" under "prop.Url". Lines without "=" are skipped. Neither side is trimmed, so a
        // space before "=" becomes part of the key.
        const size_t eq = line.find('=');
        if (eq != std::string::npos) script.values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    auto it = script.values.find("journal");
    // An explicit "journal=" with no text leaves the journal path empty, which makes Journal
    // return without writing.
    if (it != script.values.end()) {
        const int n = MultiByteToWideChar(CP_UTF8, 0, it->second.c_str(), -1, nullptr, 0);
        std::wstring w(static_cast<size_t>(n > 0 ? n - 1 : 0), L'\0');
        if (n > 1) MultiByteToWideChar(CP_UTF8, 0, it->second.c_str(), -1, &w[0], n);
        script.journal = w;
    }
    return script;
}

// Reads the script again for the path, so a changed "journal" key takes effect with the next line.
// If no path is set or the file cannot be opened, the line is dropped and the call being
// journalled carries on as usual.
void Journal(const std::string& line) {
    const Script script = ReadScript();
    if (script.journal.empty()) return;
    // Taken after the script has been read and held until the handle is closed, so lines from the
    // play thread and the calling thread do not mix. The caller must not hold g_lock here.
    std::lock_guard<std::mutex> hold(g_lock);
    // FILE_APPEND_DATA without FILE_WRITE_DATA puts each write at the end of the file, and
    // OPEN_ALWAYS creates it on first use. Sharing read and write lets a test read the journal
    // while the process is still running.
    HANDLE f = CreateFileW(script.journal.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return;
    const std::string entry = line + "\n";
    DWORD written = 0;
    WriteFile(f, entry.data(), static_cast<DWORD>(entry.size()), &written, nullptr);
    CloseHandle(f);
}

std::string Hex(HRESULT hr) {
    char text[16];
    snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
    return text;
}

// The text serves both as journal output and as key: application ids in g_apps and in ".<id>"
// script keys, and package ids in "package_version.<id>". Changing the letter case or the dashes
// would stop those keys from matching. It has 36 characters and a terminator, so 40 bytes are
// enough.
std::string GuidText(const GUID& g) {
    char text[40];
    snprintf(text, sizeof text, "%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
             static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
             g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

// A COM object with one reference count; answers IUnknown and the ids it is given.
template <class Interface>
class Object : public Interface {
public:
    // The ids are those answered besides IUnknown. Most classes below pass an empty list, so they
    // are reached through typed pointers and not through QueryInterface.
    explicit Object(std::vector<GUID> ids) : ids_(std::move(ids)) {}
    virtual ~Object() = default;
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (IsEqualIID(iid, IID_IUnknown)) {
            *out = static_cast<Interface*>(this);
        } else {
            for (const GUID& id : ids_)
                if (IsEqualIID(iid, id)) *out = static_cast<Interface*>(this);
            // Other hands out an object that already carries the caller's reference, so this
            // returns before the AddRef below. Falling through would add a reference to this
            // object that nobody releases.
            if (!*out) return Other(iid, out);
        }
        this->AddRef();
        return S_OK;
    }
    // Interlocked because references are taken and dropped from more than one thread.
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    STDMETHODIMP_(ULONG) Release() override {
        const LONG n = InterlockedDecrement(&refs_);
        // The new count is kept in n, since refs_ is gone once the object has deleted itself.
        if (n == 0) delete this;
        return static_cast<ULONG>(n);
    }

protected:
    // Hook for interfaces that live on a separate object. An override must set *out to a pointer
    // with a reference already counted, or leave it null and return a failure.
    virtual HRESULT Other(REFIID, void**) { return E_NOINTERFACE; }

private:
    std::vector<GUID> ids_;
    // An object is born with one reference, which belongs to whoever called new. Methods that
    // return a fresh object pass that reference on without calling AddRef.
    LONG refs_ = 1;
};

class Settings final : public Object<IZavoSettings> {
public:
    Settings() : Object({}) {}
    STDMETHODIMP reserved3() override { return E_NOTIMPL; }
    STDMETHODIMP reserved4() override { return E_NOTIMPL; }
    STDMETHODIMP getServerProxy(ServerProxyInfo* out) override {
        const Script script = ReadScript();
        const HRESULT hr = script.Result("proxy_hr");
        Journal("getServerProxy " + Hex(hr));
        // The scripted failure is tested before the pointer, so a failing call leaves *out
        // untouched, and a null pointer shows only when the script lets the call succeed.
        if (FAILED(hr)) return hr;
        if (!out) return E_POINTER;
        *out = ServerProxyInfo{};
        std::istringstream values(script.Text("proxy", ""));
        std::string item;
        // Values not given keep the zero set above and values after the fifth are ignored:
        // "1,0x10" gives 1, 16, 0, 0, 0.
        for (int i = 0; i < 5 && std::getline(values, item, ','); ++i)
            out->values[i] = static_cast<std::uint32_t>(strtoul(item.c_str(), nullptr, 0));
        return hr;
    }
    // The values go to the journal and are not kept; getServerProxy goes on answering from the
    // script's "proxy" key.
    STDMETHODIMP putServerProxy(UINT32 a, UINT32 b, UINT32 c, UINT32 d, UINT32 e) override {
        std::ostringstream line;
        line << "putServerProxy " << a << ',' << b << ',' << c << ',' << d << ',' << e;
        Journal(line.str());
        return ReadScript().Result("put_proxy_hr");
    }
    STDMETHODIMP reserved7() override { return E_NOTIMPL; }
    STDMETHODIMP reserved8() override { return E_NOTIMPL; }
    STDMETHODIMP putSetting(LONG_PTR value) override {
        Journal("putSetting " + std::to_string(static_cast<long long>(value)));
        return ReadScript().Result("setting_hr");
    }
    STDMETHODIMP setSwitch(int value) override {
        Journal("setSwitch " + std::to_string(value));
        return ReadScript().Result("switch_hr");
    }
};

std::wstring Wide(const std::string& s) {
    if (s.empty()) return std::wstring();
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
    std::wstring w(static_cast<size_t>(n > 0 ? n - 1 : 0), L'\0');
    if (n > 1) MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, &w[0], n);
    return w;
}

// Succeeds when all 11 hex groups are read and leaves *out unchanged otherwise, which callers rely
// on for their fallback. Either letter case is accepted, but braces are not.
bool ParseGuidText(const std::string& text, GUID* out) {
    unsigned long d1 = 0;
    unsigned d2 = 0, d3 = 0, b[8] = {};
    // Each "%2x" is read into a full unsigned and narrowed afterwards, because scanning straight
    // into the byte array would write past each byte.
    if (sscanf(text.c_str(), "%8lx-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &d1, &d2, &d3, &b[0], &b[1], &b[2], &b[3], &b[4],
               &b[5], &b[6], &b[7]) != 11)
        return false;
    out->Data1 = d1;
    out->Data2 = static_cast<unsigned short>(d2);
    out->Data3 = static_cast<unsigned short>(d3);
    for (int i = 0; i < 8; ++i) out->Data4[i] = static_cast<unsigned char>(b[i]);
    return true;
}

// Empty parts in the middle are kept and a trailing one is dropped: "a,,b" gives "a", "", "b",
// while "a," gives just "a". Empty text gives no parts at all, so callers must check before
// indexing.
std::vector<std::string> Split(const std::string& text, char by) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, by)) parts.push_back(part);
    return parts;
}

std::string Trim(const std::string& text) {
    const size_t a = text.find_first_not_of(" \t");
    // Text made only of blanks must leave here, as the subtraction below needs a real first and
    // last position.
    if (a == std::string::npos) return std::string();
    return text.substr(a, text.find_last_not_of(" \t") - a + 1);
}

// The current package id when the script names none or names one that does not parse. It must
// itself parse, because CurrentId does not check the result of that last attempt.
const char kDefaultPackage[] = "11111111-0000-4000-8000-000000000001";

class Package;

// What the client's service keeps of one application, per script file.
struct AppState {
    // Set at the first access, so script properties are loaded once and later edits of "prop."
    // lines do not overwrite what setAppProperty stored.
    bool seeded = false;
    std::map<std::string, std::string> properties;
    // Tells whether current holds an id from setCurrentPackageId. Until then current is all zero
    // and the id comes from the script.
    bool currentSet = false;
    GUID current = {};
    Package* package = nullptr;  // the open package (a reference), or null
};

std::map<std::wstring, AppState> g_apps;  // key: script path + "|" + application id; under g_lock

// Finds or creates the state of one application; the caller must hold g_lock for the call and for
// as long as it uses the reference. The key is built from the journal path, so two scripts naming
// the same journal share their state.
AppState& StateLocked(const Script& script, const std::string& app) {
    AppState& state = g_apps[script.journal + L"|" + Wide(app)];
    if (!state.seeded) {
        state.seeded = true;
        for (const auto& v : script.values) {
            // Keys that do not begin with "prop." are passed over; the five characters compared
            // are also the ones cut off on the next line.
            if (v.first.compare(0, 5, "prop.") != 0) continue;
            std::string name = v.first.substr(5);
            const size_t dot = name.find('.');
            // A dot after the name marks a value for one application: "prop.Lang.<id>" is stored
            // as "Lang" for that id and skipped for others. A property name therefore cannot
            // contain a dot itself, since what follows the first dot is taken as the id.
            if (dot != std::string::npos) {
                if (name.substr(dot + 1) != app) continue;
                name = name.substr(0, dot);
            } else if (script.values.count(v.first + "." + app)) {
                continue;  // the application's own value wins
            }
            state.properties[name] = v.second;
        }
    }
    return state;
}

class FlowCounters final : public Object<IZavoFlowCounters> {
public:
    // The resize makes indexes 0 to 3 valid whatever the script gave: "flow=5,6" yields the
    // counters 5, 6, 0 and a fourth value of 0. The values are fixed here, so a script changed
    // later shows only in a newly fetched object.
    explicit FlowCounters(std::vector<UINT32> values) : Object({}), values_(std::move(values)) { values_.resize(4); }
    STDMETHODIMP reserved3() override { return E_NOTIMPL; }
    STDMETHODIMP getCounters(UINT32* a, UINT32* b, UINT32* c) override {
        Journal("flow.getCounters");
        if (!a || !b || !c) return E_POINTER;
        *a = values_[0];
        *b = values_[1];
        *c = values_[2];
        return S_OK;
    }
    STDMETHODIMP reserved5() override { return E_NOTIMPL; }
    STDMETHODIMP getValue(UINT32* d) override {
        Journal("flow.getValue");
        if (!d) return E_POINTER;
        *d = values_[3];
        return S_OK;
    }

private:
    std::vector<UINT32> values_;
};

class PackageProperties final : public Object<IZavoPackageProperties> {
public:
    explicit PackageProperties(std::string app) : Object({}), app_(std::move(app)) {}
    // Setters on this object leave a journal line and nothing more; getNumber reads the script and
    // does not see them.
    STDMETHODIMP setTextProperty(BSTR name, BSTR value) override {
        Journal("package.setTextProperty " + Utf8(name) + "=" + Utf8(value));
        return S_OK;
    }
    STDMETHODIMP setValueText(BSTR text) override {
        Journal("package.setValueText " + Utf8(text));
        return S_OK;
    }
    STDMETHODIMP getNumber(BSTR name, int* out) override {
        Journal("package.getNumber " + Utf8(name));
        if (!out) return E_POINTER;
        const std::string value = ReadScript().AppText("package_number." + Utf8(name), app_, "");
        // A number that the script does not give is a failure, not zero, and *out keeps its value.
        // An explicit "0" succeeds.
        if (value.empty()) return E_FAIL;
        *out = static_cast<int>(strtol(value.c_str(), nullptr, 0));
        return S_OK;
    }

private:
    std::string app_;
};

// One program entry, its texts still in UTF-8; they become BSTRs each time an entry is asked for.
struct EntryText {
    std::string name, path, host, hostEntry, args;
};

// The open package of one application. openPackage creates it after a successful play and AppState
// keeps a reference, so the process list and the statistics position last until the package is
// closed and start afresh with the next one.
class Package final : public Object<IZavoPackage> {
public:
    explicit Package(std::string app) : Object({}), app_(std::move(app)) {
        const Script script = ReadScript();
        // The process list is read from the script once, here. After that addProcess and
        // terminateProcess change it, and edits to "processes" wait for the next package.
        for (const std::string& id : Split(script.AppText("processes", app_, ""), ','))
            if (!Trim(id).empty()) processes_.push_back(static_cast<DWORD>(strtoul(id.c_str(), nullptr, 0)));
        for (const std::string& entry : Split(script.AppText("entries", app_, ""), ';')) {
            const std::vector<std::string> f = Split(entry, '|');
            // An entry without a name is dropped and takes no index, so "A|a.exe;;B|b.exe" gives A
            // index 0 and B index 1.
            if (f.empty() || Trim(f[0]).empty()) continue;
            EntryText e;
            e.name = f[0];
            // Later fields are optional and stay empty when cut short. Skipping one in the middle
            // needs its bars: "A|a.exe||Main" leaves host empty and sets hostEntry to "Main".
            if (f.size() > 1) e.path = f[1];
            if (f.size() > 2) e.host = f[2];
            if (f.size() > 3) e.hostEntry = f[3];
            if (f.size() > 4) e.args = f[4];
            entries_.push_back(e);
        }
    }
    STDMETHODIMP reserved3() override { return E_NOTIMPL; }
    STDMETHODIMP addProcess(DWORD id) override {
        Journal("package.addProcess " + std::to_string(id));
        std::lock_guard<std::mutex> hold(g_lock);
        // The id is added before the scripted result is looked up, so even a failing
        // "add_process_hr" leaves the process in the list.
        processes_.push_back(id);
        return ReadScript().AppResult("add_process_hr", app_);
    }
    // Touches the list and no real process. An id that is not in the list still gives S_OK, so a
    // caller learns the effect from getProcessCount or getProcessIds.
    STDMETHODIMP terminateProcess(DWORD id) override {
        Journal("package.terminateProcess " + std::to_string(id));
        // Success is reported while the list stays as it is, which lets a test see how the caller
        // copes with a process that does not go away.
        if (ReadScript().AppText("stubborn", app_, "0") == "1") return S_OK;
        std::lock_guard<std::mutex> hold(g_lock);
        for (auto it = processes_.begin(); it != processes_.end(); ++it)
            if (*it == id) {
                processes_.erase(it);
                // Erasing invalidates the iterator, so the loop has to end here. If an id was
                // added twice, one call removes one of the two.
                break;
            }
        return S_OK;
    }
    STDMETHODIMP getProcessCount(int* out) override {
        const HRESULT hr = ReadScript().AppResult("process_count_hr", app_);
        std::lock_guard<std::mutex> hold(g_lock);
        if (!out) return E_POINTER;
        *out = static_cast<int>(processes_.size());
        // The count is written even when the scripted result is a failure, so a caller must look
        // at the result before using it.
        return hr;
    }
    STDMETHODIMP getProcessIds(int capacity, DWORD* ids, int* count) override {
        std::lock_guard<std::mutex> hold(g_lock);
        if (!ids || !count) return E_POINTER;
        int n = 0;
        for (DWORD id : processes_)
            if (n < capacity) ids[n++] = id;
        *count = n;
        return S_OK;
    }
    STDMETHODIMP reserved8() override { return E_NOTIMPL; }
    STDMETHODIMP reserved9() override { return E_NOTIMPL; }
    STDMETHODIMP getEntry(int index, BSTR* name, BSTR* path, BSTR* third) override {
        Journal("package.getEntry " + std::to_string(index));
        // The failure past the last index is what tells a caller that counts upward to stop.
        // entries_ is filled in the constructor and not changed afterwards, so it is read without
        // the lock.
        if (index < 0 || static_cast<size_t>(index) >= entries_.size()) return E_FAIL;
        const EntryText& e = entries_[static_cast<size_t>(index)];
        // Each text is a new BSTR that the caller frees; a null pointer skips that output.
        if (name) *name = SysAllocString(Wide(e.name).c_str());
        if (path) *path = SysAllocString(Wide(e.path).c_str());
        if (third) *third = nullptr;
        return S_OK;
    }
    STDMETHODIMP reserved11() override { return E_NOTIMPL; }
    STDMETHODIMP setTransferLimit(int which, DWORD value) override {
        Journal("package.setTransferLimit " + std::to_string(which) + " " + std::to_string(value));
        return S_OK;
    }
    STDMETHODIMP activate() override {
        Journal("package.activate");
        return ReadScript().AppResult("activate_hr", app_);
    }
    STDMETHODIMP open(IUnknown* callback, int flags) override {
        Journal(std::string("package.open ") + (callback ? "callback " : "null ") + std::to_string(flags));
        return ReadScript().AppResult("package_open_hr", app_);
    }
    STDMETHODIMP getStatistics(void* record) override {
        const Script script = ReadScript();
        const std::string text = script.AppText("stats", app_, "0:0");
        const size_t colon = text.find(':');
        // Text without a colon counts as a total with the single fraction "0".
        const std::vector<std::string> steps =
            Split(colon == std::string::npos ? std::string("0") : text.substr(colon + 1), ',');
        PackageStatistics stats = {};
        // strtoull stops at the colon, so the same text serves for the total: "1000:0.25,0.5"
        // gives 1000 here.
        stats.totalBytes = strtoull(text.c_str(), nullptr, 0);
        {
            std::lock_guard<std::mutex> hold(g_lock);
            // Picks the step for this call and stays on the last: "1000:0.25,0.5" gives 0.25, then
            // 0.5, then 0.5 again. For an empty list size() - 1 wraps to a huge index, which the
            // empty check on the next line keeps from being used.
            const size_t i = statsRead_ < steps.size() ? statsRead_ : steps.size() - 1;
            stats.fraction = steps.empty() ? 0 : strtod(steps[i].c_str(), nullptr);
            ++statsRead_;
        }
        // Comes after the block above because Journal takes g_lock itself. The step has been used
        // up by now, even if record is null.
        Journal("package.getStatistics");
        if (!record) return E_POINTER;
        // The caller passes untyped memory, which must hold at least a whole PackageStatistics.
        memcpy(record, &stats, sizeof stats);
        return S_OK;
    }
    STDMETHODIMP reserved16() override { return E_NOTIMPL; }
    STDMETHODIMP reserved17() override { return E_NOTIMPL; }
    STDMETHODIMP getFlowCounters(IUnknown** out) override {
        Journal("package.getFlowCounters");
        if (!out) return E_POINTER;
        std::vector<UINT32> values;
        for (const std::string& v : Split(ReadScript().AppText("flow", app_, "0,0,0,0"), ','))
            values.push_back(static_cast<UINT32>(strtoul(v.c_str(), nullptr, 0)));
        *out = new FlowCounters(values);
        return S_OK;
    }
    // Works like getEntry but can also fill the launch record, which tells how an entry is started
    // through another application's entry.
    STDMETHODIMP enumEntries(int index, BSTR* name, BSTR* path, BSTR* third, void* launch) override {
        Journal("package.enumEntries " + std::to_string(index));
        if (index < 0 || static_cast<size_t>(index) >= entries_.size()) return E_FAIL;
        const EntryText& e = entries_[static_cast<size_t>(index)];
        if (name) *name = SysAllocString(Wide(e.name).c_str());
        if (path) *path = SysAllocString(Wide(e.path).c_str());
        if (third) *third = nullptr;
        if (launch) {
            auto* l = static_cast<EntryLaunch*>(launch);
            // An absent text becomes null rather than an empty BSTR, so the caller can test the
            // pointer to see whether a host is given. Each field is overwritten without freeing,
            // so a reused record must have been released first.
            l->hostAppId = e.host.empty() ? nullptr : SysAllocString(Wide(e.host).c_str());
            l->hostEntryName = e.hostEntry.empty() ? nullptr : SysAllocString(Wide(e.hostEntry).c_str());
            l->launchArguments = e.args.empty() ? nullptr : SysAllocString(Wide(e.args).c_str());
        }
        return S_OK;
    }
    STDMETHODIMP reserved20() override { return E_NOTIMPL; }
    STDMETHODIMP getPropertyObject(IUnknown** out) override {
        Journal("package.getPropertyObject");
        if (!out) return E_POINTER;
        *out = new PackageProperties(app_);
        return S_OK;
    }
    STDMETHODIMP reserved22() override { return E_NOTIMPL; }
    // Copies the scripted files into the request's target folder, telling the callback
    // its progress and asking its two questions on the way.
    STDMETHODIMP install(int reserved, void* record, IUnknown* callbackObject) override {
        const Script script = ReadScript();
        if (!record) return E_POINTER;
        const InstallRequest& request = *static_cast<const InstallRequest*>(record);
        Journal("package.install " + std::to_string(reserved) + " size=" + std::to_string(request.size) +
                " target=" + Utf8(request.targetFolder) + " icon=" + Utf8(request.iconPath) +
                " name=" + Utf8(request.displayName) + " version=" + Utf8(request.version) +
                " callback=" + (callbackObject ? "set" : "null"));
        const HRESULT hr = script.AppResult("install_hr", app_);
        // A scripted failure ends the install before the folder, the files or the callbacks, and
        // leaves just the journal line above.
        if (FAILED(hr)) return hr;
        // A plain cast with no QueryInterface: the caller must pass a pointer that really is an
        // IZavoInstallCallback. Null is allowed and skips the callbacks.
        auto* callback = static_cast<IZavoInstallCallback*>(callbackObject);
        const std::wstring target = request.targetFolder ? request.targetFolder : L"";
        if (!target.empty()) SHCreateDirectoryExW(nullptr, target.c_str(), nullptr);
        std::vector<std::string> files = Split(script.AppText("install_files", app_, ""), ',');
        const std::string log = script.AppText("install_log", app_, "");
        // Added to the list like any other file, so the log is written last and is counted in the
        // total that onProgress reports.
        if (!log.empty()) files.push_back("LWAppInstall.log");
        int done = 0;
        for (const std::string& name : files) {
            if (Trim(name).empty()) continue;
            std::string bytes;
            if (name == "LWAppInstall.log") {
                // UTF-16LE with its byte-order mark; "|" separates the lines.
                std::wstring text = L"\xFEFF";
                for (const std::string& line : Split(log, '|')) text += Wide(line) + L"\r\n";
                for (wchar_t c : text) {
                    // Low byte first gives UTF-16LE whatever the host does: the mark 0xFEFF
                    // becomes FF FE and "A" becomes 41 00. The bytes are collected so that both
                    // kinds of file go through one write.
                    bytes += static_cast<char>(c & 0xFF);
                    bytes += static_cast<char>((c >> 8) & 0xFF);
                }
            } else {
                bytes = "stand-in " + name;
            }
            const std::wstring path = target + L"\\" + Wide(name);
            HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (f != INVALID_HANDLE_VALUE) {
                DWORD written = 0;
                WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
                CloseHandle(f);
            }
            // Counts names handled, not files created: progress goes on when a file could not be
            // opened.
            ++done;
            if (callback)
                Journal("install.onProgress " + std::to_string(done) + " -> " +
                        Hex(callback->onProgress(1, 2, static_cast<int>(files.size()), done)));
        }
        if (callback) {
            // The 7 shows up again in the journal as "answer=7" if the callback leaves the answer
            // unwritten.
            int a = 7, b = 7;
            const HRESULT ha = callback->onQueryA(1, &a);
            const HRESULT hb = callback->onQueryB(2, &b);
            Journal("install.onQueryA -> " + Hex(ha) + " answer=" + std::to_string(a) + "; onQueryB -> " + Hex(hb) +
                    " answer=" + std::to_string(b));
        }
        return hr;
    }

private:
    std::string app_;
    std::vector<DWORD> processes_;  // under g_lock
    std::vector<EntryText> entries_;
    size_t statsRead_ = 0;
};

// Waits (30 s at most) for the test to set the named event.
void WaitForGate(const std::string& name) {
    HANDLE gate = nullptr;
    // Two stages: up to 1500 tries 20 ms apart, about 30 s, for the event to exist, then up to 30
    // s more for it to be set. The test may thus create the event after the wait began. Running
    // out of time is not reported; the caller carries on as if the gate had opened.
    for (int i = 0; i < 1500 && !gate; ++i)
        if (!(gate = OpenEventW(SYNCHRONIZE, FALSE, Wide(name).c_str()))) Sleep(20);
    if (gate) {
        WaitForSingleObject(gate, 30000);
        CloseHandle(gate);
    }
}

// Plays the script's callback steps against the package callback; the load's result.
HRESULT PlaySteps(IUnknown* callbackObject, const std::string& app) {
    const Script script = ReadScript();
    // The pointer is cast, not queried, so openPackage's caller must pass an IZavoPackageCallback.
    // Null has been turned away there before the thread starts.
    IZavoPackageCallback* callback = static_cast<IZavoPackageCallback*>(callbackObject);
    // Steps run in the order written, and one with an unknown verb does nothing. Numbers left out
    // of a step stay 0: "event 3 1" calls onPackageEvent(3, 1, 0, 0). A step cannot contain ";",
    // even inside a name.
    for (const std::string& raw : Split(script.AppText("play", app, ""), ';')) {
        const std::string step = Trim(raw);
        if (step.empty()) continue;
        std::istringstream in(step);
        std::string verb;
        in >> verb;
        if (verb == "sleep") {
            unsigned long ms = 0;
            in >> ms;
            Sleep(ms);
        } else if (verb == "event") {
            int t = 0, k = 0, a = 0, b = 0;
            in >> t >> k >> a >> b;
            const HRESULT hr = callback->onPackageEvent(t, k, a, b);
            Journal("cb event " + std::to_string(t) + " " + std::to_string(k) + " " + std::to_string(a) + " " +
                    std::to_string(b) + " -> " + Hex(hr));
            // E_ABORT alone stops the play; other failures from the callback are journalled and
            // the next step follows.
            if (hr == E_ABORT) return E_ABORT;
        } else if (verb == "comm") {
            int pid = 0, choice = 0;
            in >> pid;
            const HRESULT hr = callback->onCommError(pid, &choice);
            Journal("cb comm " + std::to_string(pid) + " -> " + Hex(hr) + " choice=" + std::to_string(choice));
        } else if (verb == "component") {
            int c = 0, choice = 0;
            in >> c;
            const HRESULT hr = callback->onComponentDownloadError(c, 0, &choice);
            Journal("cb component " + std::to_string(c) + " -> " + Hex(hr) + " choice=" + std::to_string(choice));
            // Here the choice decides and not the returned HRESULT. The result can be scripted, so
            // "component_abort=0" makes an aborted download end in success and a package is
            // opened.
            if (choice == kZavoChoiceAbort) return script.AppResult("component_abort", app, E_ABORT);
        } else if (verb == "entries") {
            unsigned n = 0;
            in >> n;
            // Passes n blocks of 16 equal bytes, so "entries 3" hands over 48 bytes. The buffer
            // lives until the callback returns and must not be kept.
            std::vector<unsigned char> entries(static_cast<size_t>(n) * 16, 0x5A);
            short answer = 7;
            const HRESULT hr = callback->onEntries(n, entries.data(), &answer);
            Journal("cb entries " + std::to_string(n) + " -> " + Hex(hr) + " answer=" + std::to_string(answer));
        } else if (verb == "query") {
            int a = 0, b = 0, c = 0;
            double x = 0;
            in >> a >> b >> x >> c;
            short answer = 7;
            const HRESULT hr = callback->onQuery(a, b, x, c, &answer);
            Journal("cb query -> " + Hex(hr) + " answer=" + std::to_string(answer));
        } else if (verb == "signal") {
            short answer = 7;
            const HRESULT hr = callback->onSignal(&answer);
            Journal("cb signal -> " + Hex(hr) + " answer=" + std::to_string(answer));
        } else if (verb == "notify") {
            Journal("cb notify -> " + Hex(callback->onNotify()));
        } else if (verb == "deps") {
            std::string names;
            in >> names;
            std::vector<std::wstring> texts;
            // The texts are all in place before their addresses are taken in the next loop. Taking
            // c_str() while the vector still grows could leave pointers to strings that have
            // moved.
            for (const std::string& n : Split(names, ',')) texts.push_back(Wide(n));
            std::vector<GrydDependencyEntry> entries(texts.size());
            for (size_t i = 0; i < texts.size(); ++i) entries[i] = GrydDependencyEntry{texts[i].c_str(), {1, 2, 3}};
            IZavoDependencyCallback* deps = nullptr;
            int answer = 7;
            // The dependency interface is optional. A callback without it makes the query's
            // failure code appear in the journal with answer=7, and the play goes on.
            HRESULT hr = callback->QueryInterface(IID_IZavoDependencyCallback, reinterpret_cast<void**>(&deps));
            if (SUCCEEDED(hr) && deps) {
                hr = deps->onDependencies(static_cast<int>(entries.size()), entries.data(), &answer);
                deps->Release();
            }
            Journal("cb deps " + std::to_string(entries.size()) + " -> " + Hex(hr) + " answer=" + std::to_string(answer));
            if (hr == E_ABORT) return E_ABORT;
        } else if (verb == "gate") {
            std::string name;
            in >> name;
            WaitForGate(name);
            Journal("cb gate " + name);
        } else if (verb == "fail") {
            std::string code;
            in >> code;
            // Ends the play at once with the given code, skipping the steps behind it and
            // "open_package". The code may also be a success: "fail 0" opens the package.
            return static_cast<HRESULT>(strtoul(code.c_str(), nullptr, 0));
        }
    }
    // Reached when the steps have run out, also when "play" is empty or absent, in which case this
    // alone decides the load.
    return script.AppResult("open_package", app);
}

// Handed to the thread by address from openPackage's stack, which works because openPackage does
// not return before the thread has ended. For the same reason the callback needs no extra
// reference.
struct PlayStart {
    IUnknown* callback;
    std::string app;
    HRESULT result;
};

DWORD WINAPI PlayThread(void* param) {
    auto* start = static_cast<PlayStart*>(param);
    start->result = PlaySteps(start->callback, start->app);
    return 0;
}

// A thin handle for one application id. What must last is in g_apps, so two App objects with the
// same id see the same open package, and releasing one does not close it.
class App final : public Object<IZavoApp> {
public:
    explicit App(std::string id) : Object({}), id_(std::move(id)) {}
    STDMETHODIMP reserved3() override { return E_NOTIMPL; }
    STDMETHODIMP reserved4() override { return E_NOTIMPL; }
    STDMETHODIMP getPackageVersion(UINT32 g0, UINT32 g1, UINT32 g2, UINT32 g3, BSTR* first, BSTR* second) override {
        const std::string package = GuidText(JoinGuid(g0, g1, g2, g3));
        Journal("app.getPackageVersion " + package);
        // "package_version.<id>=1.0,1.1" gives "1.0" and "1.1". A text not given comes back as
        // null with S_OK, so the caller must test the pointers. The strings given are the caller's
        // to free.
        const std::vector<std::string> texts = Split(ReadScript().Text(("package_version." + package).c_str(), ""), ',');
        if (first) *first = texts.size() > 0 ? SysAllocString(Wide(texts[0]).c_str()) : nullptr;
        if (second) *second = texts.size() > 1 ? SysAllocString(Wide(texts[1]).c_str()) : nullptr;
        return S_OK;
    }
    STDMETHODIMP getLatestPackageId(GUID* out) override {
        Journal("app.getLatestPackageId");
        if (!out) return E_POINTER;
        const Script script = ReadScript();
        GUID current;
        // Fetched before *out is written, so a missing or unreadable "latest_package" falls back
        // to the current id, including one set by setCurrentPackageId. Latest and current then
        // agree, meaning no update is due.
        CurrentId(script, &current);
        const std::string latest = script.AppText("latest_package", id_, "");
        if (latest.empty() || !ParseGuidText(latest, out)) *out = current;
        return S_OK;
    }
    STDMETHODIMP getCurrentPackageId(GUID* out) override {
        Journal("app.getCurrentPackageId");
        if (!out) return E_POINTER;
        CurrentId(ReadScript(), out);
        return S_OK;
    }
    STDMETHODIMP setCurrentPackageId(UINT32 g0, UINT32 g1, UINT32 g2, UINT32 g3) override {
        const GUID id = JoinGuid(g0, g1, g2, g3);
        Journal("app.setCurrentPackageId " + GuidText(id));
        const Script script = ReadScript();
        const HRESULT hr = script.AppResult("set_current_hr", id_);
        // A scripted failure leaves the stored id alone, so getCurrentPackageId goes on giving the
        // previous one.
        if (FAILED(hr)) return hr;
        std::lock_guard<std::mutex> hold(g_lock);
        AppState& state = StateLocked(script, id_);
        state.current = id;
        state.currentSet = true;
        return hr;
    }
    STDMETHODIMP openPackage(DWORD flags, DWORD processId, IUnknown* callback) override {
        char text[64];
        snprintf(text, sizeof text, "app.openPackage flags=0x%lX pid=%s", static_cast<unsigned long>(flags),
                 processId == GetCurrentProcessId() ? "self" : "other");
        const Script script = ReadScript();
        bool attached;
        {
            std::lock_guard<std::mutex> hold(g_lock);
            // The answer is copied out and the lock released, because both paths below write to
            // the journal.
            attached = StateLocked(script, id_).package != nullptr;
        }
        if (attached) {
            Journal(std::string(text) + " attached");
            // With a package already open nothing is played and the callback is not called; it may
            // even be null in this case.
            return S_OK;
        }
        Journal(text);
        if (!callback) return E_POINTER;
        // The client calls back on threads of its own.
        PlayStart start{callback, id_, E_FAIL};
        HANDLE thread = CreateThread(nullptr, 0, PlayThread, &start, 0, nullptr);
        if (!thread) return E_FAIL;
        // Blocks without pumping messages and without holding g_lock. A callback may therefore
        // call back into the library, but it must not wait for the thread that called openPackage,
        // or neither would go on.
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        const HRESULT hr = start.result == E_ABORT ? static_cast<HRESULT>(0x80004004) : start.result;
        Journal("app.openPackage ends " + Hex(hr));
        if (SUCCEEDED(hr)) {
            Package* package = new Package(id_);
            std::lock_guard<std::mutex> hold(g_lock);
            AppState& state = StateLocked(script, id_);
            // Another thread may have opened the same application during the play, since the
            // attached check was made under an earlier lock. Its package is released here so that
            // its reference is not lost.
            if (state.package) state.package->Release();
            state.package = package;
        }
        return hr;
    }
    STDMETHODIMP getPackage(IZavoPackage** out) override {
        if (!out) return E_POINTER;
        const Script script = ReadScript();
        std::lock_guard<std::mutex> hold(g_lock);
        *out = StateLocked(script, id_).package;
        // Counted while the lock is held, so a closePackage on another thread cannot free the
        // package between the read and the AddRef. With nothing open the caller gets null and
        // S_OK.
        if (*out) (*out)->AddRef();
        return S_OK;
    }
    STDMETHODIMP closePackage() override {
        Journal("app.closePackage");
        Drop();
        return S_OK;
    }
    STDMETHODIMP close() override {
        Journal("app.close");
        const std::string gateName = ReadScript().AppText("close_gate", id_, "");
        // The package is dropped after the wait, so while the gate is shut getPackage still
        // returns it. The "app.close" line is already written by then and tells the test that the
        // call has arrived.
        if (!gateName.empty()) WaitForGate(gateName);
        Drop();  // a closed application has no package open
        return S_OK;
    }

private:
    // An id set through setCurrentPackageId wins over the script; next comes "current_package",
    // then the default. Takes g_lock itself, so it must be called without it.
    void CurrentId(const Script& script, GUID* out) {
        {
            std::lock_guard<std::mutex> hold(g_lock);
            AppState& state = StateLocked(script, id_);
            if (state.currentSet) {
                *out = state.current;
                return;
            }
        }
        if (!ParseGuidText(script.AppText("current_package", id_, kDefaultPackage), out))
            ParseGuidText(kDefaultPackage, out);
    }
    void Drop() {
        const Script script = ReadScript();
        Package* package;
        {
            std::lock_guard<std::mutex> hold(g_lock);
            AppState& state = StateLocked(script, id_);
            package = state.package;
            // The pointer is taken out of the state under the lock and released after it, so a
            // second Drop finds null and does nothing. Callers that still hold a reference from
            // getPackage keep the object alive.
            state.package = nullptr;
        }
        if (package) package->Release();
    }
    std::string id_;
};

// Holds no data of its own: sinks and application state are global, so Root objects from different
// zavoGetService calls are interchangeable.
class Root final : public Object<IZavoService> {
public:
    Root() : Object({}) {}
    STDMETHODIMP registerSink(IUnknown* sink) override {
        const HRESULT hr = ReadScript().Result("register_sink");
        Journal("registerSink " + std::string(sink ? "sink " : "null ") + Hex(hr));
        // The sink is kept even when the scripted result is a failure, and the same sink
        // registered twice is held twice. The reference is taken before the pointer is stored.
        if (sink) {
            sink->AddRef();
            std::lock_guard<std::mutex> hold(g_lock);
            g_sinks.push_back(sink);
        }
        return hr;
    }
    STDMETHODIMP getSettings(IZavoSettings** out) override {
        const HRESULT hr = ReadScript().Result("settings");
        Journal("getSettings " + Hex(hr));
        if (!out) return E_POINTER;
        *out = nullptr;
        if (FAILED(hr)) return hr;
        *out = new Settings();
        return S_OK;
    }
    STDMETHODIMP openApp(UINT32 g0, UINT32 g1, UINT32 g2, UINT32 g3, PackageServerInfo* servers, int mode,
                         IZavoApp** out) override {
        const std::string id = GuidText(JoinGuid(g0, g1, g2, g3));
        std::ostringstream line;
        line << "openApp " << id << " mode=" << mode;
        // The server record is optional; without it the line ends after the mode. Null texts
        // inside it appear as empty.
        if (servers) {
            char protocol[16];
            snprintf(protocol, sizeof protocol, "0x%08X", static_cast<unsigned>(servers->protocol));
            line << " protocol=" << protocol << " ups=" << Utf8(servers->upsServer) << " data="
                 << Utf8(servers->dataServers) << " url=" << Utf8(servers->urlPath) << " extra1="
                 << Utf8(servers->serverExtra1) << " extra2=" << Utf8(servers->serverExtra2);
        }
        Journal(line.str());
        if (!out) return E_POINTER;
        *out = nullptr;
        // The result can differ per application, with "open_app.<id>" tried before "open_app". On
        // failure *out is null, as set above.
        const HRESULT hr = ReadScript().AppResult("open_app", id);
        if (FAILED(hr)) return hr;
        *out = new App(id);
        return hr;
    }
    STDMETHODIMP queryAppsInfo(PackageServerInfo* servers, unsigned count, GUID* ids, ZavoAppAnswer* answers) override {
        const Script script = ReadScript();
        std::ostringstream line;
        line << "queryAppsInfo";
        if (servers)
            line << " protocol=" << servers->protocol << " ups=" << Utf8(servers->upsServer)
                 << " data=" << Utf8(servers->dataServers);
        line << " count=" << count << " ids=";
        // The ids test inside the condition keeps a null array from being read, so the call is
        // journalled even with bad arguments; these are refused further down.
        for (unsigned i = 0; ids && i < count; ++i) line << (i ? "," : "") << GuidText(ids[i]);
        Journal(line.str());
        const HRESULT hr = script.Result("query_hr");
        if (FAILED(hr)) return hr;
        if (!ids || !answers) return E_POINTER;
        const std::string info = script.Text("apps_info", "0,0");
        // Parsing stops at the comma, so the whole text can be passed. For "10,20" the application
        // at index 2 gets word5 = 12, word11 = 22 and the texts "info6-2" and "info12-2", which
        // shows whether answers were matched to the right ids.
        const UINT32 w5 = static_cast<UINT32>(strtoul(info.c_str(), nullptr, 0));
        const size_t comma = info.find(',');
        const UINT32 w11 =
            comma == std::string::npos ? 0 : static_cast<UINT32>(strtoul(info.c_str() + comma + 1, nullptr, 0));
        for (unsigned i = 0; i < count; ++i) {
            answers[i].word5 = w5 + i;
            answers[i].word11 = w11 + i;
            // New BSTRs that the caller frees; earlier pointers in the records are overwritten
            // without being released.
            answers[i].text6 = SysAllocString((L"info6-" + std::to_wstring(i)).c_str());
            answers[i].text12 = SysAllocString((L"info12-" + std::to_wstring(i)).c_str());
        }
        return hr;
    }
    STDMETHODIMP getAppProperty(UINT32 g0, UINT32 g1, UINT32 g2, UINT32 g3, const wchar_t* name,
                                VARIANT* value) override {
        const std::string id = GuidText(JoinGuid(g0, g1, g2, g3));
        const Script script = ReadScript();
        const HRESULT hr = script.AppResult("get_property_hr", id);
        Journal("getAppProperty " + id + " " + Utf8(name) + " " + Hex(hr));
        if (!value) return E_POINTER;
        // VariantInit sets the type to empty without freeing, so the caller must not pass a
        // variant that still owns something. A failing call and an unknown property both leave it
        // empty; the latter returns S_OK.
        VariantInit(value);
        if (FAILED(hr)) return hr;
        std::lock_guard<std::mutex> hold(g_lock);
        const AppState& state = StateLocked(script, id);
        auto it = state.properties.find(Utf8(name));
        if (it != state.properties.end()) {
            value->vt = VT_BSTR;
            value->bstrVal = SysAllocString(Wide(it->second).c_str());
        }
        return hr;
    }
    STDMETHODIMP setAppProperty(UINT32 g0, UINT32 g1, UINT32 g2, UINT32 g3, const wchar_t* name,
                                VARIANT* value) override {
        const std::string id = GuidText(JoinGuid(g0, g1, g2, g3));
        // A value that is null or not a BSTR is stored as an empty text. The property then exists,
        // and getAppProperty answers an empty BSTR instead of an empty variant.
        const std::string text = value && value->vt == VT_BSTR ? Utf8(value->bstrVal) : std::string();
        Journal("setAppProperty " + id + " " + Utf8(name) + "=" + text);
        const Script script = ReadScript();
        std::lock_guard<std::mutex> hold(g_lock);
        StateLocked(script, id).properties[Utf8(name)] = text;
        return S_OK;
    }

protected:
    // Defined after ProcessRegistry, because it creates one and needs the complete class.
    HRESULT Other(REFIID iid, void** out) override;
};

// Reached by asking Root for IID_IZavoProcessRegistry. It has its own reference count and does not
// lead back: asking it for other service interfaces gives E_NOINTERFACE.
class ProcessRegistry final : public Object<IZavoProcessRegistry> {
public:
    ProcessRegistry() : Object({IID_IZavoProcessRegistry}) {}
    STDMETHODIMP registerProcess(DWORD processId, int reserved, UINT32 a, UINT32 b, UINT32 c, UINT32 d,
                                 UINT32 e) override {
        std::ostringstream line;
        line << "registerProcess " << (processId == GetCurrentProcessId() ? "self" : std::to_string(processId)) << ' '
             << reserved << ' ' << a << ' ' << b << ' ' << c << ' ' << d << ' ' << e;
        Journal(line.str());
        return ReadScript().Result("register_process");
    }
};

HRESULT Root::Other(REFIID iid, void** out) {
    if (!IsEqualIID(iid, IID_IZavoProcessRegistry)) return E_NOINTERFACE;
    // A separate object; its first reference is the caller's.
    *out = static_cast<IZavoProcessRegistry*>(new ProcessRegistry());
    return S_OK;
}

}  // namespace

extern "C" HRESULT WINAPI zavoGetService(void* reserved, IUnknown** root) {
    // One snapshot serves the whole call, so the result was fixed before the gate: changing
    // "service" while the call waits takes effect with the next call.
    const Script script = ReadScript();
    const std::string gate = script.Text("service_gate", "");
    if (!gate.empty()) {
        // Written before the wait so that a test can see the call has arrived and then set the
        // event. A gated call therefore leaves two journal lines, a plain one leaves one.
        Journal("zavoGetService gate");
        WaitForGate(gate);
    }
    const HRESULT hr = script.Result("service");
    Journal(std::string("zavoGetService ") + (reserved ? "nonnull " : "null ") + Hex(hr));
    if (!root) return E_POINTER;
    *root = nullptr;
    // On failure *root is null, never a leftover. On success the caller owns the single reference
    // of a new Root.
    if (FAILED(hr)) return hr;
    *root = static_cast<IZavoService*>(new Root());
    return S_OK;
}

extern "C" HRESULT WINAPI zavoVersion(DWORD* major, DWORD* minor, DWORD* build) {
    const Script script = ReadScript();
    const HRESULT hr = script.Result("version_hr");
    Journal("zavoVersion " + Hex(hr));
    if (FAILED(hr)) return hr;
    // Parts that the text leaves out stay 0: "2.5" gives 2, 5, 0.
    unsigned a = 0, b = 0, c = 0;
    sscanf(script.Text("version", "1.2.191").c_str(), "%u.%u.%u", &a, &b, &c);
    // Each output may be null if the caller does not want it. When "version_hr" is a failure the
    // method has already returned and none of them is written.
    if (major) *major = a;
    if (minor) *minor = b;
    if (build) *build = c;
    return hr;
}
