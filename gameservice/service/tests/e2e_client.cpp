// A client of gryd.dll as the catalogue engine drives it: loads the library by full path
// from its own folder, creates and initialises the service, reads the host name back,
// fires event 1 and sees its callback set the "<id>_DeleteEvent" it waits on, then shuts
// down. Exit code 0 on success, else the number of the step that failed.
//   client.exe             the sandbox client is reachable (its stand-in beside gryd.dll)
//   client.exe unreachable the client fails and the runtime setup answers -2
//   client.exe install DOCUMENT ID   installs ID as the catalogue engine does (openApp with
//                          run 0, getAppProgress every 500 ms until 100), checks the
//                          status files, deletes it and waits for "<ID>_DeleteEvent"
//   client.exe start DOCUMENT ID TARGET   the same load, then starts the "Game_desk"
//                          program (run 1), stops it and installs the files into TARGET
#include <windows.h>

#include <cwchar>
#include <string>

#include "gryd_core.h"
#include "test_callback.h"

// The sandbox connection's first slot after IUnknown, as a host reaches it. With external
// linkage: for a class only this file can see, the compiler takes the pure method for one
// nobody overrides.
struct SandboxConnectionVersion : IUnknown {
    STDMETHOD(getVersion)(DWORD* major, DWORD* minor, DWORD* build) = 0;
};

namespace {

// Reachable: the connection's version and the cache folder through the configuration
// object. 0 or the failing step (20-29).
int CheckConnected(IGrydCore* core) {
    IUnknown* out = nullptr;
    if (core->getSandboxConnection(&out) != S_OK || !out) return 20;
    DWORD major = 0, minor = 0, build = 0;
    const HRESULT hr = static_cast<SandboxConnectionVersion*>(out)->getVersion(&major, &minor, &build);
    out->Release();
    if (hr != S_OK || major != 1 || minor != 2 || build != 200) return 21;
    if (core->getConfigure(&out) != S_OK || !out) return 22;
    GrydConfigure* configure = nullptr;
    const HRESULT qi = out->QueryInterface(IID_GrydConfigure, reinterpret_cast<void**>(&configure));
    out->Release();
    if (FAILED(qi)) return 23;
    int result = 0;
    BSTR path = nullptr;
    if (configure->setCacheDirectory(L"C:\\x") != S_OK)
        result = 24;
    else if (configure->getCacheDirectory(&path, 0) != S_OK || !path || wcscmp(path, L"C:\\WareloomCache") != 0)
        result = 25;
    else if (!(GetFileAttributesW(L"C:\\WareloomCache") & FILE_ATTRIBUTE_DIRECTORY))
        result = 26;
    SysFreeString(path);
    configure->Release();
    return result;
}

std::wstring StatusValue(const std::wstring& file, const wchar_t* key) {
    wchar_t value[260];
    GetPrivateProfileStringW(L"Status", key, L"<absent>", value, 260, file.c_str());
    return value;
}

// The callback's count of `code` reaches `count` within `ms`.
bool WaitForEvent(grydtest::TestCallback& callback, int code, int count, DWORD ms) {
    for (DWORD waited = 0; callback.Count(code) < count; waited += 50) {
        if (waited >= ms) return false;
        Sleep(50);
    }
    return true;
}

std::wstring AppFolder(const wchar_t* id) {
    wchar_t common[MAX_PATH];
    if (!GetEnvironmentVariableW(L"ProgramData", common, MAX_PATH) &&
        !GetEnvironmentVariableW(L"ALLUSERSPROFILE", common, MAX_PATH))
        return std::wstring();
    return std::wstring(common) + L"\\Lorrow\\common\\apps\\" + id;
}

HRESULT Open(IGrydAppManager* apps, const wchar_t* id, const wchar_t* commandLine, int run) {
    BSTR command = SysAllocString(commandLine);
    OpenAppParams params = {command, nullptr, nullptr, -1, run, nullptr, nullptr};
    const HRESULT hr = apps->openApp(id, &params);
    SysFreeString(command);
    return hr;
}

// The first load as the engine runs it: openApp with run 0, the progress polled every
// 500 ms until 100. 0 or the failing step (41-47, 53).
int Load(IGrydAppManager* apps, grydtest::TestCallback& callback, const wchar_t* id) {
    int result = 0;
    if (Open(apps, id, id, 0) != S_OK) result = 41;
    // The engine's progress thread: every 500 ms until 100, a failure or a minute.
    AppProgress progress = {};
    for (int i = 0; result == 0 && i < 120; ++i) {
        if (apps->getAppProgress(id, &progress) == S_OK && (progress.percent >= 100 || progress.state != 0)) break;
        Sleep(500);
    }
    if (result == 0 && (progress.percent < 100 || progress.state != 0)) result = 42;
    if (result == 0 && (callback.Count(kGrydEventDownloadStart) != 1 || callback.Count(kGrydEventDownloadEnd) != 1))
        result = 43;
    const std::wstring folder = AppFolder(id);
    if (result == 0 && folder.empty()) result = 44;
    const std::wstring status = folder + L"\\status.ini";
    if (result == 0 && (StatusValue(status, L"Initialized") != L"1" || StatusValue(status, L"AppName") != L"Demo Game" ||
                        StatusValue(status, L"AppType") != L"RPG"))
        result = 45;
    // The load reports its success before its thread turns "DownloadStatus" 2 into 3.
    for (int i = 0; result == 0 && i < 100 && StatusValue(status, L"DownloadStatus") != L"3"; ++i) Sleep(100);
    if (result == 0 && StatusValue(status, L"DownloadStatus") != L"3") result = 53;
    if (result == 0 && GetFileAttributesW((folder + L"\\app.log").c_str()) == INVALID_FILE_ATTRIBUTES) result = 46;
    if (result == 0 && apps->isAppInitialized(id) != 1) result = 47;
    return result;
}

// Load, then the engine's DeleteApp: the request, then the named event set by event 1.
// 0 or the failing step (40-59).
int Install(IGrydCore* core, grydtest::TestCallback& callback, const wchar_t* id) {
    IGrydAppManager* apps = nullptr;
    if (core->QueryInterface(IID_IGrydAppManager, reinterpret_cast<void**>(&apps)) != S_OK) return 40;
    int result = Load(apps, callback, id);
    if (result == 0) {
        HANDLE deleted = CreateEventW(nullptr, TRUE, FALSE, (std::wstring(id) + L"_DeleteEvent").c_str());
        if (!deleted)
            result = 48;
        else if (apps->deleteApp(id) != S_OK)
            result = 49;
        else if (WaitForSingleObject(deleted, 60000) != WAIT_OBJECT_0)
            result = 50;
        if (deleted) CloseHandle(deleted);
    }
    if (result == 0 && GetFileAttributesW(AppFolder(id).c_str()) != INVALID_FILE_ATTRIBUTES) result = 51;
    if (result == 0 && apps->isAppInitialized(id) != 0) result = 52;
    apps->Release();
    return result;
}

// Load, start the program of the "Game_desk" shortcut (event 3) when asked, stop (event 7),
// then install the files into `target` and wait for it. 0 or the failing step (40-47, 53,
// 60-69).
int StartAndInstall(IGrydCore* core, grydtest::TestCallback& callback, const wchar_t* id, const wchar_t* target,
                    bool start) {
    IGrydAppManager* apps = nullptr;
    if (core->QueryInterface(IID_IGrydAppManager, reinterpret_cast<void**>(&apps)) != S_OK) return 40;
    int result = Load(apps, callback, id);
    if (!start) {
        if (result == 0 && apps->installAppFiles(id, target, 1) != S_OK) result = 65;
        apps->Release();
        return result;
    }
    if (result == 0 && Open(apps, id, L"Game_desk", 1) != S_OK) result = 60;
    if (result == 0 && !WaitForEvent(callback, kGrydEventProcessCreated, 1, 30000)) result = 61;
    if (result == 0 && callback.Count(kGrydEventProcessFailed) != 0) result = 62;
    if (result == 0 && apps->stopApp(id) != S_OK) result = 63;
    if (result == 0 && !WaitForEvent(callback, kGrydEventPackageClosed, 1, 30000)) result = 64;
    if (result == 0 && apps->installAppFiles(id, target, 1) != S_OK) result = 65;
    AppOverallState state = {};
    if (result == 0 && (apps->getAppOverallState(id, &state) != S_OK || state.percent != 100.0 || state.state != 0))
        result = 66;
    apps->Release();
    return result;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const bool unreachable = argc > 1 && wcscmp(argv[1], L"unreachable") == 0;
    const bool install = argc == 4 && wcscmp(argv[1], L"install") == 0;
    const bool start = argc == 5 && wcscmp(argv[1], L"start") == 0;
    const bool setup = argc == 5 && wcscmp(argv[1], L"setup") == 0;  // the install into a folder alone
    GrydGetServiceFunc entry = nullptr;
    HMODULE module = grydtest::LoadGrydBesideProgram(&entry);
    if (!module) return 1;
    if (!entry) return 2;
    if (reinterpret_cast<void*>(GetProcAddress(module, MAKEINTRESOURCEA(2))) != reinterpret_cast<void*>(entry))
        return 3;

    IGrydCore* core = nullptr;
    if (entry(IID_IGrydCore, reinterpret_cast<void**>(&core)) != S_OK || !core) return 4;
    {
        grydtest::TestCallback callback;
        callback.SetService(core);
        const HRESULT init = core->initGrydCore(&callback, L"Wareloom", install || start || setup ? argv[2] : nullptr);
        if (install || start || setup) {
            const int failed = init != S_OK ? 39
                               : install    ? Install(core, callback, argv[3])
                                            : StartAndInstall(core, callback, argv[3], argv[4], start);
            core->uninitGrydCore();
            core->Release();
            FreeLibrary(module);
            return failed;
        }
        if (unreachable) {
            if (init != static_cast<HRESULT>(0x800706BA)) return 30;
            if (callback.Count(kGrydEventSetupFailed2) != 1 || callback.Total() != 1) return 31;
            IUnknown* out = nullptr;
            if (core->getGameLib(&out) != S_OK) return 32;
            out->Release();
            if (core->getConfigure(&out) != S_OK) return 33;
            out->Release();
        } else {
            if (init != S_OK) return 5;
            if (const int failed = CheckConnected(core)) return failed;
        }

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
