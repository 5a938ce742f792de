// A scripted zellivx.dll for zelrun's tests. It journals every call (and its own unload) to
// %WARELOOM_ZELDOUBLE_JOURNAL% and plays %WARELOOM_ZELDOUBLE_SCRIPT%, one word a line:
//   check|download|update <event>...   what that stage sends before it returns, each event
//                                       one of notify:N, update:N, self:FOLDER (event 26 with
//                                       the folder), retry30 (OnDownloadError 30 until 0),
//                                       stay (block until the event
//                                       "WareloomZelDoubleRelease" is set), sleep:MS
//   fail query|init|callback            that call fails
#include <windows.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "zellivx/zellive.h"

namespace {
using namespace ZELUP;

// The first call only measures. The length is passed without the closing null, so the result has
// exactly n bytes; the empty string returns early because the conversion fails on a length of 0.
std::string Utf8(const std::wstring& w) {
    if (w.empty()) return std::string();
    int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), &s[0], n, nullptr, nullptr);
    return s;
}

// An unset variable and a value that does not fit in 1023 characters both come back empty, which
// the callers take as "no journal" or "no script".
std::wstring Env(const wchar_t* name) {
    wchar_t buffer[1024];
    DWORD n = GetEnvironmentVariableW(name, buffer, 1024);
    return n && n < 1024 ? std::wstring(buffer, n) : std::wstring();
}

void Journal(const std::string& line) {
    std::wstring path = Env(L"WARELOOM_ZELDOUBLE_JOURNAL");
    if (path.empty()) return;
    // Opened and closed for each line, so a test can read the journal while the engine is still
    // loaded. Append access puts each write at the end of the file, and sharing lets another
    // process have it open too.
    HANDLE f = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return;
    std::string text = "double\t" + line + "\n";
    DWORD written = 0;
    WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(f);
}

// The first word of a line is the key and the others are added in order: "update notify:5
// sleep:100" gives "update" the two events. Lines with the same first word add up. A missing
// script gives an empty map, so nothing is played and nothing fails.
std::map<std::string, std::vector<std::string>> Script() {
    std::map<std::string, std::vector<std::string>> script;
    std::wstring path = Env(L"WARELOOM_ZELDOUBLE_SCRIPT");
    if (path.empty()) return script;
    std::string body;
    HANDLE f =
        CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return script;
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(f, chunk, sizeof(chunk), &got, nullptr) && got > 0) body.append(chunk, got);
    CloseHandle(f);
    std::istringstream in(body);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream words(line);
        std::string head, word;
        words >> head;
        while (words >> word) script[head].push_back(word);
    }
    return script;
}

bool Fails(const char* what) {
    auto script = Script();
    // Indexing adds an empty list when the script has no "fail" line, so the loop simply ends.
    for (const auto& w : script["fail"])
        if (w == what) return true;
    return false;
}

// The engine object that zelrun drives. CheckUpdate, DownloadFiles and UpdateFiles share Stage,
// which plays the script against the callback set before; the other methods give fixed answers,
// apart from the three that a "fail" line can turn into E_FAIL.
class Double final : public IZellive {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        // Written before the count drops, because no member may be touched once the object has
        // deleted itself.
        Journal("Release");
        if (--refs_ == 0) {
            delete this;
            return 0;
        }
        return refs_;
    }
    void STDMETHODCALLTYPE Destroy(int) override {}
    HRESULT STDMETHODCALLTYPE QueryProduct(const wchar_t* id, int32_t* out, int32_t) override {
        // Notes the value the caller left in out[0], or -1 for a null pointer. On success two
        // numbers are written, so `out` needs room for both; on a scripted failure it is left as
        // it was.
        Journal("QueryProduct " + Utf8(id ? id : L"") + " " + std::to_string(out ? out[0] : -1));
        if (Fails("query")) return E_FAIL;
        out[0] = 409;
        out[1] = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Initialize(const wchar_t* text) override {
        Journal("Initialize " + Utf8(text ? text : L""));
        return Fails("init") ? E_FAIL : S_OK;
    }
    HRESULT STDMETHODCALLTYPE Uninitialize() override {
        Journal("Uninitialize");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetCallBack(IKUpvaneCallBack* callback) override {
        Journal("SetCallBack");
        // Kept as a bare pointer with no reference taken, so the callback must outlive the stages
        // that use it.
        callback_ = callback;
        return Fails("callback") ? E_FAIL : S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetOption(const wchar_t* text) override {
        Journal("SetOption " + Utf8(text ? text : L""));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ReportSettings() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE CheckUpdate() override { return Stage("check"); }
    HRESULT STDMETHODCALLTYPE DownloadFiles() override { return Stage("download"); }
    HRESULT STDMETHODCALLTYPE UpdateFiles() override { return Stage("update"); }
    HRESULT STDMETHODCALLTYPE ReUpdate(int32_t) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE FlashPrograms() override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE HasIndexFile(const wchar_t*) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE CopyToFolder(const wchar_t*) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE TestConnection(int32_t) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE Reserved18(int32_t, int32_t) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE Reserved19(int32_t, int32_t) override { return E_FAIL; }

private:
    // Plays its events on the caller's thread and returns after the last one, so a "stay" or
    // "sleep" holds up the caller. The thread id in the journal shows where the stage ran. The
    // answer is S_OK whatever the callback said.
    HRESULT Stage(const char* name) {
        Journal(std::string(name) + " begins on " + std::to_string(GetCurrentThreadId()));
        auto script = Script();
        for (const auto& event : script[name]) Play(event);
        Journal(std::string(name) + " returns");
        return S_OK;
    }
    // Words it does not know are passed over, and so are the callback events while no callback is
    // set.
    void Play(const std::string& event) {
        UpdateEventData empty{0, nullptr, 0};
        if (event.rfind("notify:", 0) == 0 && callback_) {
            // "notify:" and "update:" are both 7 characters long, so "notify:26" leaves "26". The
            // rest must be a number, or std::stoi throws.
            int code = std::stoi(event.substr(7));
            Journal("OnNotify " + std::to_string(code) + " = " + std::to_string(callback_->OnNotify(code, &empty)));
        } else if (event.rfind("update:", 0) == 0 && callback_) {
            int code = std::stoi(event.substr(7));
            Journal("OnUpdateEvent " + std::to_string(code) + " = " +
                    std::to_string(callback_->OnUpdateEvent(code, &empty)));
        } else if (event.rfind("self:", 0) == 0 && callback_) {
            std::string folder = event.substr(5);
            // Widened one char at a time, which is right for ASCII only. The folder cannot contain
            // a blank either, as the script is split at blanks.
            std::wstring wide(folder.begin(), folder.end());
            EventText text{8, wide.c_str()};
            // `data` points at `text`, and `text` at `wide`; all are locals, so the callback can
            // rely on them only during the call.
            UpdateEventData data{8, &text, static_cast<int32_t>(sizeof(text))};
            Journal("OnNotify 26 = " + std::to_string(callback_->OnNotify(26, &data)));
        } else if (event == "retry30" && callback_) {
            IKDownloadCallBack* download = callback_;
            // Repeats until the callback answers 0, at most ten times, so a callback that never
            // gives up cannot hang the test.
            for (int i = 0; i < 10; ++i) {
                int answer = download->OnDownloadError(30, &empty);
                Journal("OnDownloadError 30 = " + std::to_string(answer));
                if (!answer) break;
            }
        } else if (event.rfind("sleep:", 0) == 0) {
            Sleep(static_cast<DWORD>(std::stoul(event.substr(6))));
        } else if (event == "stay") {
            // Creates the event or opens the one a test has already made. It is manual-reset, so
            // once set it stays set and a later "stay" passes at once while some handle keeps it
            // alive.
            HANDLE release = CreateEventW(nullptr, TRUE, FALSE, L"WareloomZelDoubleRelease");
            // Written once the event exists, so a test that reads "staying" can open it by name.
            Journal("staying");
            WaitForSingleObject(release, INFINITE);
            CloseHandle(release);
            Journal("released");
        }
    }
    ULONG refs_ = 0;
    IKUpvaneCallBack* callback_ = nullptr;
};
}  // namespace

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID, REFIID iid, void** out) {
    if (!IsEqualIID(iid, kIidZellive)) return E_NOINTERFACE;
    // The object starts with a count of 0, and the AddRef below gives the caller the one reference
    // it must release. The caller gets the engine itself here, not a class factory.
    auto* d = new Double();
    d->AddRef();
    *out = static_cast<IZellive*>(d);
    Journal("DllGetClassObject");
    return S_OK;
}

extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow() { return S_OK; }

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    // Sent for FreeLibrary and at process end alike, so it is the line's place in the journal that
    // tells when the engine went.
    if (reason == DLL_PROCESS_DETACH) Journal("unloaded");
    return TRUE;
}
