// STAND-IN for the update engine's outside text library zelupco.dll, for tests only (never
// shipped). DllGetClassObject hands out its three objects: the language object, the filter
// and group objects.
//
// Texts: %WARELOOM_ZELUPCO_TEXTS% names a UTF-8 table file of "number=text" and "key=text"
// lines; a number or key missing from it is unknown (negative answer). Without the variable
// every number N reads "[N]" and every key K "[K]". A text that does not fit the caller's
// buffer answers negative, so callers must grow it.
// Script: %WARELOOM_ZELUPCO_SCRIPT% names a file of words, one per line:
//   init=fail        the language object's Initialize answers E_FAIL
//   texts=fail       every lookup answers negative
//   writelog=fail    WriteLog answers E_FAIL
//   load=fail        group Load answers 1
//   verify=fail      group Verify answers 1
//   enter=fail       group Enter and Leave answer E_FAIL
//   filter=NAME      QueryValue answers 0 for NAME (every other name answers 1)
//   noobject=IID     DllGetClassObject refuses that object (lang, filter or group)
// Journal: every WriteLog, QueryValue, SetValue and group call appends one UTF-8 line to
// %WARELOOM_ZELUPCO_JOURNAL%.
#include <windows.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "zellivx/zelupco.h"

#include "standin_journal.h"

namespace {

LONG g_objects = 0;

std::wstring Env(const wchar_t* name) {
    wchar_t buffer[1024];
    DWORD n = GetEnvironmentVariableW(name, buffer, 1024);
    return n > 0 && n < 1024 ? std::wstring(buffer, n) : std::wstring();
}

std::string ReadFileBytes(const std::wstring& path) {
    std::string bytes;
    HANDLE f =
        CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return bytes;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(f, buffer, sizeof(buffer), &got, nullptr) && got > 0) bytes.append(buffer, got);
    CloseHandle(f);
    return bytes;
}

std::vector<std::wstring> Lines(const std::wstring& path) {
    std::vector<std::wstring> lines;
    if (path.empty()) return lines;
    std::wstring text = standin::FromUtf8(ReadFileBytes(path));
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find_first_of(L"\r\n", pos);
        if (end == std::wstring::npos) end = text.size();
        if (end > pos) lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

bool Scripted(const std::wstring& word) {
    for (auto& line : Lines(Env(L"WARELOOM_ZELUPCO_SCRIPT")))
        if (line == word) return true;
    return false;
}

void Journal(const std::wstring& line) {
    std::wstring path = Env(L"WARELOOM_ZELUPCO_JOURNAL");
    if (path.empty()) return;
    HANDLE f = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0,
                           nullptr);
    if (f == INVALID_HANDLE_VALUE) return;
    std::string bytes = standin::ToUtf8(line) + "\n";
    DWORD written = 0;
    WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(f);
}

// The text of a number or key: 0 and the text, or a negative answer.
HRESULT LookUp(const std::wstring& id, wchar_t* buffer, int capacity) {
    if (Scripted(L"texts=fail")) return E_FAIL;
    std::wstring table = Env(L"WARELOOM_ZELUPCO_TEXTS");
    std::wstring text;
    bool found = false;
    if (table.empty()) {
        text = L"[" + id + L"]";
        found = true;
    } else {
        for (auto& line : Lines(table)) {
            size_t eq = line.find(L'=');
            if (eq != std::wstring::npos && line.compare(0, eq, id) == 0) {
                text = line.substr(eq + 1);
                found = true;
                break;
            }
        }
    }
    if (!found) return E_INVALIDARG;
    if (!buffer || capacity <= 0 || text.size() + 1 > static_cast<size_t>(capacity)) {
        return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    }
    wcscpy(buffer, text.c_str());
    return S_OK;
}

template <class Interface>
class Object : public Interface {
public:
    Object() { InterlockedIncrement(&g_objects); }
    virtual ~Object() { InterlockedDecrement(&g_objects); }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
        if (!out) return E_INVALIDARG;
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    void STDMETHODCALLTYPE Destroy(int deleteFlag) override {
        if (deleteFlag) delete this;
    }

private:
    ULONG refs_ = 1;
};

class LangCall final : public Object<ZELUP::IZelLangCall> {
public:
    HRESULT STDMETHODCALLTYPE Initialize() override { return Scripted(L"init=fail") ? E_FAIL : S_OK; }
    HRESULT STDMETHODCALLTYPE Uninitialize() override {
        Journal(L"Uninitialize");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTextByKey(wchar_t* buffer, int capacity, const wchar_t* key) override {
        return key ? LookUp(key, buffer, capacity) : E_INVALIDARG;
    }
    HRESULT STDMETHODCALLTYPE GetTextById(wchar_t* buffer, int capacity, int number) override {
        return LookUp(std::to_wstring(number), buffer, capacity);
    }
    HRESULT STDMETHODCALLTYPE WriteLog(const wchar_t* line) override {
        Journal(L"WriteLog " + std::wstring(line ? line : L""));
        return Scripted(L"writelog=fail") ? E_FAIL : S_OK;
    }
};

class Filter final : public Object<ZELUP::IPolicyFilter> {
public:
    HRESULT STDMETHODCALLTYPE Reserved4() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved5() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE QueryValue(const wchar_t* name, void*) override {
        std::wstring n = name ? name : L"";
        Journal(L"QueryValue " + n);
        return Scripted(L"filter=" + n) ? 0 : 1;
    }
    HRESULT STDMETHODCALLTYPE SetValue(const wchar_t* name, const wchar_t* value) override {
        Journal(L"SetValue " + std::wstring(name ? name : L"") + L" " + (value ? value : L""));
        return S_OK;
    }
};

class Group final : public Object<ZELUP::IGroupFile> {
public:
    HRESULT STDMETHODCALLTYPE Reserved4() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Load(const wchar_t* path) override {
        Journal(L"Load " + std::wstring(path ? path : L""));
        return Scripted(L"load=fail") ? 1 : 0;
    }
    HRESULT STDMETHODCALLTYPE Unload() override {
        Journal(L"Unload");
        return 0;
    }
    HRESULT STDMETHODCALLTYPE Verify() override {
        Journal(L"Verify");
        return Scripted(L"verify=fail") ? 1 : 0;
    }
    HRESULT STDMETHODCALLTYPE Reserved8() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE NotifyFile(const wchar_t* path) override {
        Journal(L"NotifyFile " + std::wstring(path ? path : L""));
        return 0;
    }
    HRESULT STDMETHODCALLTYPE Enter() override {
        Journal(L"Enter");
        return Scripted(L"enter=fail") ? E_FAIL : S_OK;
    }
    HRESULT STDMETHODCALLTYPE Leave() override {
        Journal(L"Leave");
        return Scripted(L"enter=fail") ? E_FAIL : S_OK;
    }
};

}  // namespace

extern "C" HRESULT WINAPI DllGetClassObject(REFCLSID, REFIID iid, void** out) {
    if (!out) return E_INVALIDARG;
    if (IsEqualGUID(iid, ZELUP::kIidZelLangCall)) {
        if (Scripted(L"noobject=lang")) return E_NOINTERFACE;
        *out = static_cast<ZELUP::IZelLangCall*>(new LangCall);
        return S_OK;
    }
    if (IsEqualGUID(iid, ZELUP::kIidPolicyFilter)) {
        if (Scripted(L"noobject=filter")) return E_NOINTERFACE;
        *out = static_cast<ZELUP::IPolicyFilter*>(new Filter);
        return S_OK;
    }
    if (IsEqualGUID(iid, ZELUP::kIidGroupFile)) {
        if (Scripted(L"noobject=group")) return E_NOINTERFACE;
        *out = static_cast<ZELUP::IGroupFile*>(new Group);
        return S_OK;
    }
    return E_NOINTERFACE;
}

extern "C" HRESULT WINAPI DllCanUnloadNow() { return g_objects == 0 ? S_OK : S_FALSE; }
