/*
 * Stands in for the host in tests: grydCoreEvent records each event under one lock, then acts out
 * the host's answer with the lock released. Count, Total and LastText read the same two maps under
 * that lock, so a test may poll them while other threads report events. LoadGrydBesideProgram
 * shares no state with the callback; it gives a test the library and its entry point.
 */
#include "test_callback.h"

#include <cwchar>

namespace grydtest {

STDMETHODIMP TestCallback::QueryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IGrydCoreCallback)) {
        *out = static_cast<IGrydCoreCallback*>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP TestCallback::grydCoreEvent(int code, void* param) {
    // Only for these codes is param read as a wide string. With others it can be something else,
    // such as the GrydDependencyRecord of kGrydEventDepInstall, so a code missing here leaves
    // LastText empty.
    const bool textParam = code == kGrydEventDeleteFinished || code == kGrydEventStopRequest ||
                           code == kGrydEventProcessCreated || (code >= 4 && code <= 8) || code == 11 || code == 12 ||
                           code == 13 || code == 407;
    {
        // The scope ends before the calls below: stopApp or onProgress could raise an event on
        // this thread, and one thread must not lock a std::mutex twice.
        std::lock_guard<std::mutex> hold(lock_);
        ++counts_[code];
        if (textParam && param) texts_[code] = static_cast<const wchar_t*>(param);
    }
    if (code == kGrydEventDeleteFinished && param) {
        const std::wstring name = std::wstring(static_cast<const wchar_t*>(param)) + L"_DeleteEvent";
        // OpenEventW finds only an event that already exists, so nothing is signalled unless
        // someone created it first.
        if (HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str())) {
            SetEvent(event);
            CloseHandle(event);
        }
    } else if (code == kGrydEventStopRequest && param && service_) {
        IGrydAppManager* apps = nullptr;
        if (SUCCEEDED(service_->QueryInterface(IID_IGrydAppManager, reinterpret_cast<void**>(&apps)))) {
            apps->stopApp(static_cast<const wchar_t*>(param));
            apps->Release();
        }
        IGrydCoreEventSink* sink = nullptr;
        if (SUCCEEDED(service_->QueryInterface(IID_IGrydCoreEventSink, reinterpret_cast<void**>(&sink)))) {
            BSTR name = nullptr;
            sink->getAppName(&name);
            SysFreeString(name);
            sink->onProgress(static_cast<const wchar_t*>(param), 1.0, 4, 1, 0, 0);
            sink->Release();
        }
    } else if (code == kGrydEventDepInstall && param) {
        static_cast<GrydDependencyRecord*>(param)->answer = 0;
    }
    return S_OK;
}

int TestCallback::Count(int code) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = counts_.find(code);
    return it == counts_.end() ? 0 : it->second;
}

int TestCallback::Total() {
    std::lock_guard<std::mutex> hold(lock_);
    int n = 0;
    for (const auto& c : counts_) n += c.second;
    return n;
}

std::wstring TestCallback::LastText(int code) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = texts_.find(code);
    return it == texts_.end() ? std::wstring() : it->second;
}

HMODULE LoadGrydBesideProgram(GrydGetServiceFunc* entry) {
    *entry = nullptr;
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring folder = self;
    folder.resize(folder.find_last_of(L'\\') + 1);
    HMODULE module = LoadLibraryExW((folder + L"gryd.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module) return nullptr;
    FARPROC found = GetProcAddress(module, "GrydGetService");
    *entry = reinterpret_cast<GrydGetServiceFunc>(reinterpret_cast<void*>(found));
    return module;
}

}  // namespace grydtest
