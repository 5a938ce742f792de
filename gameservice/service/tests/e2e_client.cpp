// A client of gryd.dll as the catalogue engine drives it: loads the library by full path
// from its own folder, creates and initialises the service, reads the host name back,
// fires event 1 and sees its callback set the "<id>_DeleteEvent" it waits on, then shuts
// down. Exit code 0 on success, else the number of the step that failed.
#include <windows.h>

#include <cwchar>
#include <string>

#include "gryd_core.h"
#include "test_callback.h"

int wmain() {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring folder = self;
    folder.resize(folder.find_last_of(L'\\') + 1);

    HMODULE module = LoadLibraryExW((folder + L"gryd.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module) return 1;
    auto entry =
        reinterpret_cast<GrydGetServiceFunc>(reinterpret_cast<void*>(GetProcAddress(module, "GrydGetService")));
    if (!entry) return 2;
    if (reinterpret_cast<void*>(GetProcAddress(module, MAKEINTRESOURCEA(2))) != reinterpret_cast<void*>(entry))
        return 3;

    IGrydCore* core = nullptr;
    if (entry(IID_IGrydCore, reinterpret_cast<void**>(&core)) != S_OK || !core) return 4;
    {
        grydtest::TestCallback callback;
        callback.SetService(core);
        if (core->initGrydCore(&callback, L"Wareloom", nullptr) != S_OK) return 5;

        IGrydCoreEventSink* sink = nullptr;
        if (core->QueryInterface(IID_IGrydCoreEventSink, reinterpret_cast<void**>(&sink)) != S_OK) return 6;
        BSTR name = nullptr;
        sink->getAppName(&name);
        const bool named = name && wcscmp(name, L"Wareloom") == 0;
        SysFreeString(name);
        if (!named) return 7;

        wchar_t id[] = L"6A1E9F62-3C4B-4D8E-9F10-0123456789AB";
        HANDLE deleted = CreateEventW(nullptr, TRUE, FALSE, (std::wstring(id) + L"_DeleteEvent").c_str());
        if (!deleted) return 8;
        sink->fireEvent(kGrydEventDeleteFinished, id);
        const DWORD seen = WaitForSingleObject(deleted, 5000);
        CloseHandle(deleted);
        if (seen != WAIT_OBJECT_0 || callback.Count(kGrydEventDeleteFinished) != 1) return 9;
        sink->Release();

        if (core->uninitGrydCore() != S_OK) return 10;
        if (core->Release() != 0) return 11;
        if (callback.refs() != 0) return 12;  // the service let go of the callback
    }
    if (!FreeLibrary(module)) return 13;
    return 0;
}
