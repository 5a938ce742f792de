// A client process of the registered shelvant.dll that binds the classes as the store does
// (Shelvant, SoftChecker, ErrorContainer, ShelvantSetting) and runs one scenario, writing
// what the callbacks received to a report file, one UTF-8 line per call:
//   store_client first  <program folder> <report> <virtual id>
//   store_client second <program folder> <report> [ids to uninstall...]
// "first" checks what is installed, installs the virtual item, saves the install cache and
// the settings and uninitialises; "second" replays the install cache.
#include "shelvant.h"
#include <windows.h>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Guards g_lines, because callbacks may run on a thread other than the one in wmain; Note and
// WriteReport both take it.
std::mutex g_lock;
std::vector<std::wstring> g_lines;
// Created in wmain as a manual-reset event, initially unset, and set by CBInstallResult. It stays
// set, so a result that arrives before the wait begins is not lost.
HANDLE g_resultEvent = nullptr;

void Note(const std::wstring& line) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_lines.push_back(line);
}

// A null BSTR is legal, but building a wstring from a null pointer is undefined. The marker also
// keeps null apart from an allocated empty string in the report.
std::wstring Text(BSTR text) { return text ? text : L"(null)"; }

// Receives the checker's calls and turns each into a report line. The one instance sits on wmain's
// stack, outside the block that uses the interfaces, so it outlives the checker's UnInitialize and
// Release.
class Callback final : public IShelvantCallBack {
public:
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IShelvantCallBack)) {
            *out = static_cast<IShelvantCallBack*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // The counts are constants because the object is not heap-allocated: a Release must not delete
    // it. QueryInterface can therefore hand out the pointer without calling AddRef.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP CBInstalled(BSTR id) override { return Say(L"CBInstalled " + Text(id)); }
    STDMETHODIMP CBInstalledCache(BSTR id) override { return Say(L"CBInstalledCache " + Text(id)); }
    STDMETHODIMP CBUpdated(IUnknown*) override { return Say(L"CBUpdated"); }
    STDMETHODIMP CBUpdatedCache(IUnknown*) override { return Say(L"CBUpdatedCache"); }
    STDMETHODIMP CBUnInstalled(IUnknown*) override { return Say(L"CBUnInstalled"); }
    // The answer slot is optional and gets 0 when given. The cast drops the fraction, so 99.9 is
    // reported as 99.
    STDMETHODIMP CBProgress(BSTR id, double percent, LONG* answer) override {
        if (answer) *answer = 0;
        return Say(L"CBProgress " + Text(id) + L" " + std::to_wstring(static_cast<int>(percent)));
    }
    // The line is noted before the event is set, so it stands in the report ahead of the "result
    // came" line that wmain adds after waking.
    STDMETHODIMP CBInstallResult(BSTR id, LONG success, LONG error) override {
        Say(L"CBInstallResult " + Text(id) + L" " + std::to_wstring(success) + L" " + std::to_wstring(error));
        SetEvent(g_resultEvent);
        return S_OK;
    }
    STDMETHODIMP CBProcessCreated(BSTR id) override { return Say(L"CBProcessCreated " + Text(id)); }
    STDMETHODIMP CBProcessCreatedFailed(BSTR id) override { return Say(L"CBProcessCreatedFailed " + Text(id)); }

private:
    static HRESULT Say(const std::wstring& line) {
        Note(line);
        return S_OK;
    }
};

// Notes the HRESULT before testing it, so a failed creation is reported too. It is written as a
// signed decimal: 0x80040154, class not registered, appears as -2147221164. Failure gives null.
template <class T>
T* Create(REFCLSID clsid, REFIID iid) {
    T* object = nullptr;
    const HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, reinterpret_cast<void**>(&object));
    Note(L"create " + std::to_wstring(static_cast<long>(hr)));
    return SUCCEEDED(hr) ? object : nullptr;
}

bool WriteReport(const std::wstring& path) {
    FILE* f = _wfopen(path.c_str(), L"wb");
    if (!f) return false;
    std::lock_guard<std::mutex> hold(g_lock);
    for (const auto& line : g_lines) {
        // Length -1 makes the count include the terminator: "CBUpdated" gives 10 bytes, and the
        // tenth, the zero, is overwritten with the newline below. An empty line still yields one
        // byte, so back() is valid.
        const int n = WideCharToMultiByte(CP_UTF8, 0, line.c_str(), -1, nullptr, 0, nullptr, nullptr);
        std::string bytes(static_cast<size_t>(n), '\0');
        WideCharToMultiByte(CP_UTF8, 0, line.c_str(), -1, &bytes[0], n, nullptr, nullptr);
        bytes.back() = '\n';
        fwrite(bytes.data(), 1, bytes.size(), f);
    }
    fclose(f);
    return true;
}

}  // namespace

// Exit codes: 0 when the report was written, 2 for too few arguments, 3 when a class could not be
// created, 4 when the report file could not be opened.
int wmain(int argc, wchar_t** argv) {
    if (argc < 4) return 2;
    const std::wstring mode = argv[1], report = argv[3];
    std::wstring folder = argv[2];
    // The settings path below is formed by plain appending, so the folder must end in a backslash.
    if (folder.empty() || folder.back() != L'\\') folder += L'\\';
    g_resultEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    CoInitialize(nullptr);
    Callback callback;
    {
        IShelvant* shelvant = Create<IShelvant>(CLSID_Shelvant, IID_IShelvant);
        ISoftChecker* checker = Create<ISoftChecker>(CLSID_SoftChecker, IID_ISoftChecker);
        IErrorContainer* errors = Create<IErrorContainer>(CLSID_ErrorContainer, IID_IErrorContainer);
        IShelvantSetting* setting = Create<IShelvantSetting>(CLSID_ShelvantSetting, IID_IShelvantSetting);
        if (!shelvant || !checker || !errors || !setting) return 3;
        BSTR text = SysAllocString(folder.c_str());
        shelvant->Initialize(text);
        SysFreeString(text);
        shelvant->UpdateCache();
        checker->Initialize(nullptr);
        // Set before any check or install, so that their callbacks reach the report.
        checker->SetCallBack(&callback);
        errors->SetupErrorInfo();
        text = SysAllocString((folder + L"data\\setting.xml").c_str());
        setting->LoadSetting(text);
        SysFreeString(text);
        // Without a virtual id, "first" matches neither branch and goes straight to the clean-up.
        if (mode == L"first" && argc >= 5) {
            checker->CheckAllInstalled();
            text = SysAllocString(argv[4]);
            checker->InstallSoft(text);
            SysFreeString(text);
            // Waits at most 20 seconds; on a timeout the scenario still goes on and the report
            // says "no result".
            Note(WaitForSingleObject(g_resultEvent, 20000) == WAIT_OBJECT_0 ? L"result came" : L"no result");
            checker->MakeInstallCache();
            text = SysAllocString(L"D:\\WareloomCache");
            setting->SetCachePath(text);
            SysFreeString(text);
            setting->SaveSetting();
            BSTR cache = nullptr;
            // The returned string belongs to the caller. Reading it back puts the path the
            // settings object now holds into the report.
            setting->GetCachePath(&cache);
            Note(L"cache " + Text(cache));
            SysFreeString(cache);
            checker->UnInitialize();
            shelvant->UnInitialize();
            Note(L"uninitialised");
        } else if (mode == L"second") {
            checker->CheckAllInstalledCache();
            // The store takes S_OK as a finished uninstall: only a deletion the service
            // reported as done may give it.
            for (int i = 4; i < argc; ++i) {
                // Ids start at the fifth word; with none given, only the cache replay is run.
                text = SysAllocString(argv[i]);
                Note(L"UnInstallSoft " + std::wstring(argv[i]) + L" " + std::to_wstring(static_cast<long>(checker->UnInstallSoft(text))));
                SysFreeString(text);
            }
            checker->UnInitialize();
        }
        errors->FreeErrorInfo();
        // The interfaces must be released before CoUninitialize, which may unload the library
        // behind them.
        setting->Release();
        errors->Release();
        checker->Release();
        shelvant->Release();
    }
    CoUninitialize();
    // Written last, so lines noted during clean-up are included.
    return WriteReport(report) ? 0 : 4;
}
