// STAND-IN for the sandbox client library zavoclient.dll, for tests only (never shipped).
// The script is the file named by %ZAVOCLIENT_SCRIPT%, read again at every zavoGetService
// and zavoVersion; its "key=value" lines are all optional and a later line wins:
//   service=HR              result of zavoGetService (default 0: reachable)
//   version=A.B.C           what zavoVersion gives (default 1.2.191); version_hr=HR
//   register_sink=HR        result of registerSink (S_OK or 0x80040006)
//   settings=HR             result of getSettings
//   proxy=A,B,C,D,E         the five values of the settings' slot 5; proxy_hr=HR
//   put_proxy_hr=HR, setting_hr=HR, switch_hr=HR   results of the settings' slots 6, 9, 10
//   apps_info=W5,W11        queryAppsInfo answers word 5 = W5 + i, word 11 = W11 + i and the
//                           texts "info6-<i>" and "info12-<i>" for application i; query_hr=HR
//   register_process=HR     result of the process registration
//   journal=PATH            default: the script's path + ".journal"
// Every call is journalled as one UTF-8 line: its name, then its arguments.
#include <windows.h>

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

std::mutex g_lock;
std::vector<IUnknown*> g_sinks;  // kept for the process's life, as the client's service does

std::string Utf8(const wchar_t* w) {
    if (!w || !*w) return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, &s[0], n, nullptr, nullptr);
    return s;
}

std::wstring ScriptPath() {
    wchar_t path[MAX_PATH * 2];
    const DWORD n = GetEnvironmentVariableW(L"ZAVOCLIENT_SCRIPT", path, MAX_PATH * 2);
    return n && n < MAX_PATH * 2 ? std::wstring(path, n) : std::wstring();
}

struct Script {
    std::map<std::string, std::string> values;
    std::wstring journal;

    std::string Text(const char* key, const char* fallback) const {
        auto it = values.find(key);
        return it == values.end() ? fallback : it->second;
    }
    HRESULT Result(const char* key, HRESULT fallback = S_OK) const {
        auto it = values.find(key);
        return it == values.end() ? fallback : static_cast<HRESULT>(strtoul(it->second.c_str(), nullptr, 0));
    }
};

Script ReadScript() {
    Script script;
    const std::wstring path = ScriptPath();
    if (path.empty()) return script;
    script.journal = path + L".journal";
    std::ifstream in(path.c_str());
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t eq = line.find('=');
        if (eq != std::string::npos) script.values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    auto it = script.values.find("journal");
    if (it != script.values.end()) {
        const int n = MultiByteToWideChar(CP_UTF8, 0, it->second.c_str(), -1, nullptr, 0);
        std::wstring w(static_cast<size_t>(n > 0 ? n - 1 : 0), L'\0');
        if (n > 1) MultiByteToWideChar(CP_UTF8, 0, it->second.c_str(), -1, &w[0], n);
        script.journal = w;
    }
    return script;
}

void Journal(const std::string& line) {
    const Script script = ReadScript();
    if (script.journal.empty()) return;
    std::lock_guard<std::mutex> hold(g_lock);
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
            if (!*out) return Other(iid, out);
        }
        this->AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    STDMETHODIMP_(ULONG) Release() override {
        const LONG n = InterlockedDecrement(&refs_);
        if (n == 0) delete this;
        return static_cast<ULONG>(n);
    }

protected:
    virtual HRESULT Other(REFIID, void**) { return E_NOINTERFACE; }

private:
    std::vector<GUID> ids_;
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
        if (FAILED(hr)) return hr;
        if (!out) return E_POINTER;
        *out = ServerProxyInfo{};
        std::istringstream values(script.Text("proxy", ""));
        std::string item;
        for (int i = 0; i < 5 && std::getline(values, item, ','); ++i)
            out->values[i] = static_cast<std::uint32_t>(strtoul(item.c_str(), nullptr, 0));
        return hr;
    }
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

class Root final : public Object<IZavoService> {
public:
    Root() : Object({}) {}
    STDMETHODIMP registerSink(IUnknown* sink) override {
        const HRESULT hr = ReadScript().Result("register_sink");
        Journal("registerSink " + std::string(sink ? "sink " : "null ") + Hex(hr));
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
    STDMETHODIMP openApp(UINT32, UINT32, UINT32, UINT32, PackageServerInfo*, int, IZavoApp** out) override {
        Journal("openApp E_NOTIMPL");
        if (out) *out = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP queryAppsInfo(PackageServerInfo* servers, unsigned count, GUID* ids, ZavoAppAnswer* answers) override {
        const Script script = ReadScript();
        std::ostringstream line;
        line << "queryAppsInfo";
        if (servers)
            line << " protocol=" << servers->protocol << " ups=" << Utf8(servers->upsServer)
                 << " data=" << Utf8(servers->dataServers);
        line << " count=" << count << " ids=";
        for (unsigned i = 0; ids && i < count; ++i) line << (i ? "," : "") << GuidText(ids[i]);
        Journal(line.str());
        const HRESULT hr = script.Result("query_hr");
        if (FAILED(hr)) return hr;
        if (!ids || !answers) return E_POINTER;
        const std::string info = script.Text("apps_info", "0,0");
        const UINT32 w5 = static_cast<UINT32>(strtoul(info.c_str(), nullptr, 0));
        const size_t comma = info.find(',');
        const UINT32 w11 =
            comma == std::string::npos ? 0 : static_cast<UINT32>(strtoul(info.c_str() + comma + 1, nullptr, 0));
        for (unsigned i = 0; i < count; ++i) {
            answers[i].word5 = w5 + i;
            answers[i].word11 = w11 + i;
            answers[i].text6 = SysAllocString((L"info6-" + std::to_wstring(i)).c_str());
            answers[i].text12 = SysAllocString((L"info12-" + std::to_wstring(i)).c_str());
        }
        return hr;
    }
    STDMETHODIMP getAppProperty(UINT32, UINT32, UINT32, UINT32, const wchar_t*, VARIANT*) override {
        Journal("getAppProperty E_NOTIMPL");
        return E_NOTIMPL;
    }
    STDMETHODIMP setAppProperty(UINT32, UINT32, UINT32, UINT32, const wchar_t*, VARIANT*) override {
        Journal("setAppProperty E_NOTIMPL");
        return E_NOTIMPL;
    }

protected:
    HRESULT Other(REFIID iid, void** out) override;
};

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
    const HRESULT hr = ReadScript().Result("service");
    Journal(std::string("zavoGetService ") + (reserved ? "nonnull " : "null ") + Hex(hr));
    if (!root) return E_POINTER;
    *root = nullptr;
    if (FAILED(hr)) return hr;
    *root = static_cast<IZavoService*>(new Root());
    return S_OK;
}

extern "C" HRESULT WINAPI zavoVersion(DWORD* major, DWORD* minor, DWORD* build) {
    const Script script = ReadScript();
    const HRESULT hr = script.Result("version_hr");
    Journal("zavoVersion " + Hex(hr));
    if (FAILED(hr)) return hr;
    unsigned a = 0, b = 0, c = 0;
    sscanf(script.Text("version", "1.2.191").c_str(), "%u.%u.%u", &a, &b, &c);
    if (major) *major = a;
    if (minor) *minor = b;
    if (build) *build = c;
    return hr;
}
