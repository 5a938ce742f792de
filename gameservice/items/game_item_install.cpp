// The install of a game item into a folder of its own: the sandbox client copies the
// application out, the item makes the desktop and start-menu shortcuts the game library
// lists and the uninstall shortcut, appends what it made to the application's install
// log (which the uninstall helper replays), and removes the sandbox copy. Also the
// application images: the icon and the shortcuts' images, fetched through the download
// worker into the application folder.
#include "game_item.h"

#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <cwchar>
#include <memory>
#include <new>
#include <string>

#include "client_config.h"
#include "data_folders.h"
#include "download_worker.h"
#include "package_callback.h"
#include "service_env.h"
#include "shared_helpers.h"

namespace gryd {
namespace {

bool Empty(const wchar_t* text) { return !text || !*text; }
bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Characters no file name may hold; ':' also rules out drives and streams.
bool HasInvalidNameCharacter(const std::wstring& text) {
    for (wchar_t c : text)
        if (c < 32 || wcschr(L"<>:\"|?*", c)) return true;
    return false;
}

// A part of a path that names the folder itself or its parent, or that Windows would
// strip to nothing.
bool IsDotPart(const std::wstring& part) {
    return part.find_first_not_of(L". ") == std::wstring::npos;
}

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// The install log, opened only when the package install left one; lines are UTF-16LE.
class InstallLog {
public:
    explicit InstallLog(const std::wstring& path) {
        file_ = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file_ != INVALID_HANDLE_VALUE) SetFilePointer(file_, 0, nullptr, FILE_END);
    }
    ~InstallLog() {
        if (file_ != INVALID_HANDLE_VALUE) {
            FlushFileBuffers(file_);
            CloseHandle(file_);
        }
    }
    InstallLog(const InstallLog&) = delete;
    InstallLog& operator=(const InstallLog&) = delete;
    void Line(const std::wstring& text) {
        if (file_ == INVALID_HANDLE_VALUE) return;
        const std::wstring line = text + L"\r\n";
        std::string bytes;
        bytes.reserve(line.size() * 2);
        for (wchar_t c : line) {
            bytes += static_cast<char>(c & 0xFF);
            bytes += static_cast<char>((c >> 8) & 0xFF);
        }
        DWORD written = 0;
        WriteFile(file_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    }

private:
    HANDLE file_ = INVALID_HANDLE_VALUE;
};

// Tells a getIcon caller's completion object that the image it waits for has come, then
// lets go of it.
class ImageSinkAdapter final : public DownloadSink {
public:
    explicit ImageSinkAdapter(IGrydImageSink* sink) : sink_(sink) { sink_->AddRef(); }
    HRESULT onDownloadDone(int code, const wchar_t* jobName, const wchar_t* destination) override {
        sink_->onImageDone(code, jobName, destination);
        sink_->Release();
        delete this;
        return S_OK;
    }

private:
    ~ImageSinkAdapter() = default;
    IGrydImageSink* sink_;
};

}  // namespace

bool IsSafeLinkName(const wchar_t* name) {
    if (Empty(name)) return false;
    const std::wstring text = name;
    if (IsSeparator(text[0]) || HasInvalidNameCharacter(text)) return false;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find_first_of(L"\\/", start);
        const std::wstring part = text.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
        if (part.empty() || IsDotPart(part)) return false;
        if (end == std::wstring::npos) return true;
        start = end + 1;
    }
}

bool IsBareFileName(const wchar_t* name) {
    if (Empty(name)) return false;
    const std::wstring text = name;
    return text.find_first_of(L"\\/") == std::wstring::npos && !IsDotPart(text) && !HasInvalidNameCharacter(text);
}

int CreateShortcut(const wchar_t* program, const wchar_t* arguments, const wchar_t* linkFile, const wchar_t* icon,
                   const wchar_t* description, const wchar_t* workingFolder, std::wstring* saved) {
    if (saved) saved->clear();
    if (Empty(linkFile)) return 0;
    std::wstring link = linkFile;
    if (link.find(L".lnk") == std::wstring::npos) link += L".lnk";
    IShellLinkW* shellLink = nullptr;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&shellLink))) ||
        !shellLink)
        return 0;
    if (program) shellLink->SetPath(program);
    if (arguments) shellLink->SetArguments(arguments);
    if (description) shellLink->SetDescription(description);
    if (icon) shellLink->SetIconLocation(icon, 0);
    if (workingFolder) shellLink->SetWorkingDirectory(workingFolder);
    shellLink->SetShowCmd(SW_SHOWNORMAL);
    CreateParentDirectory(link.c_str());
    IPersistFile* file = nullptr;
    bool ok = SUCCEEDED(shellLink->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))) && file &&
              SUCCEEDED(file->Save(link.c_str(), TRUE));
    ReleaseField(file);
    shellLink->Release();
    if (ok) {
        Shell().NotifyPathChanged(link);
        if (saved) *saved = link;
    }
    return ok ? 1 : 0;
}

void CGrydGameItem::ReportPhase(int phase, int step) {
    if (eventSink_) eventSink_->onProgress(this, phase, step, 0, 0);
}

STDMETHODIMP CGrydGameItem::install(const wchar_t* folder, int wait) {
    InterlockedExchange(&cancelled_, 0);
    InterlockedExchange(&downloadPaused_, 0);
    // A close still ending (the stop that came before the install fires its event before its
    // thread is gone) would otherwise turn the install away while the caller is told it ran.
    WaitForWorkerEnd(true);
    return StartWorker(Work::Install, false, wait, [&] {
        if (folder) installFolder_ = folder;
        ReportPhase(-2, 1);
    });
}

HRESULT CGrydGameItem::runInstall() {
    CPackageCallback* callback = CPackageCallback::Create();
    if (!callback) {
        ReportPhase(0, 4);
        return E_OUTOFMEMORY;
    }
    callback->bind(this, eventSink_);
    IZavoApp* app = nullptr;
    IZavoPackage* package = nullptr;
    HRESULT hr = loadApp(&app, 0, nullptr, 2);
    if (SUCCEEDED(hr)) {
        {
            // Holds the download-status thread off the package while it is reopened.
            Hold hold(statusLock_);
            app->closePackage();
            hr = app->openPackage(OpenFlags() | 0x200u, GetCurrentProcessId(),
                                  static_cast<IZavoPackageCallback*>(callback));
            if (SUCCEEDED(hr)) {
                hr = app->getPackage(&package);
                if (SUCCEEDED(hr) && !package) hr = E_FAIL;
            }
        }
        if (SUCCEEDED(hr)) {
            InterlockedExchange(&packageOpen_, 1);
            hr = installPackage(app, package, callback->installTable());
        }
        app->closePackage();
    }
    ReportPhase(0, SUCCEEDED(hr) ? 3 : 4);
    ReleaseField(package);
    ReleaseField(app);
    callback->Release();
    return hr;
}

HRESULT CGrydGameItem::installPackage(IZavoApp* app, IZavoPackage* package, IZavoInstallCallback* callback) {
    const std::wstring name = info_.name ? info_.name : L"";
    const std::wstring target = installFolder_.empty() ? name : installFolder_;
    InstallRequest request = {};
    request.size = sizeof request;
    request.targetFolder = SysAllocString(target.c_str());
    request.displayName = SysAllocString(name.c_str());
    GUID current = {};
    if (SUCCEEDED(app->getCurrentPackageId(&current))) {
        const GuidWords w = SplitGuid(current);
        BSTR second = nullptr;
        app->getPackageVersion(w.w[0], w.w[1], w.w[2], w.w[3], &request.version, &second);
        SysFreeString(second);
    }
    BSTR icon = nullptr;
    if (FAILED(getIcon(&icon, nullptr))) icon = nullptr;
    request.iconPath = icon;
    const HRESULT hr = package->install(0, &request, callback);
    for (BSTR text : {request.targetFolder, request.iconPath, request.displayName, request.version})
        SysFreeString(text);
    if (FAILED(hr)) return hr;

    makeShortcuts(package);
    ReportPhase(-1, 1);
    removeLocalData();
    ReportPhase(-1, 3);
    // The entry list's end is no failure: the install's result is the package install's.
    return hr;
}

void CGrydGameItem::makeShortcuts(IZavoPackage* package) {
    std::wstring desktop, programs;
    if (!Shell().DesktopFolder(&desktop)) desktop.clear();
    if (!Shell().ProgramsFolder(&programs)) programs.clear();
    const std::wstring name = info_.name ? info_.name : L"";

    BSTR entryName = nullptr, path = nullptr, third = nullptr;
    EntryLaunch launch = {};
    auto freeEntry = [&] {
        for (BSTR* text : {&entryName, &path, &third, &launch.hostAppId, &launch.hostEntryName, &launch.launchArguments}) {
            SysFreeString(*text);
            *text = nullptr;
        }
    };
    std::wstring programFolder;
    if (SUCCEEDED(package->enumEntries(0, &entryName, &path, &third, &launch)) && !Empty(path))
        programFolder = ParentOf(path);
    freeEntry();
    std::unique_ptr<InstallLog> log;
    if (!programFolder.empty()) {
        const std::wstring logPath = programFolder + L"\\LWAppInstall.log";
        if (Exists(logPath)) {
            log.reset(new InstallLog(logPath));
            log->Line(L"[FILE]");
        }
    }

    std::wstring lastStartFolder, description;
    for (int index = 0; SUCCEEDED(package->enumEntries(index, &entryName, &path, &third, &launch)) && !Empty(path);
         ++index) {
        const std::wstring entry = entryName ? entryName : L"";
        for (std::uint32_t i = 0; i < info_.shortcutCount; ++i) {
            const ShortcutEntry& s = info_.shortcuts[i];
            const wchar_t* suffix = s.kind == 2 ? L"_desk" : s.kind == 1 ? L"_start" : nullptr;
            const std::wstring& base = s.kind == 2 ? desktop : programs;
            if (!suffix || base.empty() || !s.target || _wcsicmp(s.target, (entry + suffix).c_str()) != 0) continue;
            if (!Empty(s.description)) description = s.description;
            // Names come from the game library: a link only ever lands under its folder.
            std::wstring link, full;
            if (!IsSafeLinkName(s.name) || !FullPath(base + L"\\" + s.name, &full) ||
                !IsPathSameOrBelow(base.c_str(), full.c_str()) || full.size() <= base.size() + 1)
                continue;
            if (!CreateShortcut(path, nullptr, full.c_str(), path, s.description, programFolder.c_str(), &link))
                continue;
            if (s.kind == 1) lastStartFolder = ParentOf(link);
            if (log) log->Line(link);
        }
        freeEntry();
    }
    freeEntry();

    // Without a start-menu link the uninstall link gets a folder of the application's own.
    if (programFolder.empty() || programs.empty()) return;
    if (lastStartFolder.empty()) {
        if (!IsBareFileName(name.c_str())) return;
        lastStartFolder = programs + L"\\" + name;
    }
    if (!IsBareFileName((L"卸载 " + name).c_str())) return;
    // The helper takes the application's identifier as its one word (GUID text needs no
    // quotes) and finds the application's folder as its own.
    GUID guid;
    if (!ParseGuid(Id(), &guid)) return;
    std::wstring uninstall;
    if (CreateShortcut((programFolder + L"\\LWAppHelper.exe").c_str(), (L"/uninstall " + GuidToString(guid)).c_str(),
                       (lastStartFolder + L"\\卸载 " + name + L".lnk").c_str(),
                       (programFolder + L"\\LWAppHelper.ico").c_str(), description.c_str(), programFolder.c_str(),
                       &uninstall) &&
        log) {
        log->Line(uninstall);
        log->Line(lastStartFolder);
    }
}

// --- application images

HRESULT CGrydGameItem::fetchAppImage(const wchar_t* fileName, std::wstring* out, IUnknown* completion) {
    out->clear();
    if (!links_.configure || !links_.downloadWorker || !fileName) return E_INVALIDARG;
    // A name from the game library: only a file of the application folder itself.
    if (!IsBareFileName(fileName)) return E_INVALIDARG;
    std::wstring address;
    if (!ReadUpdateCfg(nullptr, &address, L"apps", L"url") || address.empty()) return E_FAIL;
    std::wstring local;
    if (!AppDataFilePath(&local, fileName, Id(), true)) return E_FAIL;
    if (Exists(local)) {
        *out = local;
        return S_OK;
    }
    const std::string encoded = UrlEncode(fileName);
    const std::wstring url = address + Id() + L"/" + std::wstring(encoded.begin(), encoded.end());
    IGrydImageSink* sink = nullptr;
    if (completion && FAILED(completion->QueryInterface(IID_IGrydImageSink, reinterpret_cast<void**>(&sink))))
        sink = nullptr;
    ImageSinkAdapter* adapter = sink ? new (std::nothrow) ImageSinkAdapter(sink) : nullptr;
    ReleaseField(sink);
    if (FAILED(links_.downloadWorker->Post(url.c_str(), local.c_str(), Id(), 0, 0, adapter)) && adapter)
        adapter->onDownloadDone(kDownloadFailed, Id(), local.c_str());
    return E_FAIL;  // not there yet
}

STDMETHODIMP CGrydGameItem::getIcon(BSTR* out, IUnknown* completion) {
    if (out) *out = nullptr;
    std::wstring path;
    HRESULT hr = fetchAppImage(info_.iconFile, &path, completion);
    if (SUCCEEDED(hr) && out) {
        *out = SysAllocString(path.c_str());
        if (!*out) hr = E_OUTOFMEMORY;
    }
    for (std::uint32_t i = 0; i < info_.shortcutCount; ++i)
        if (info_.shortcuts[i].kind == 2 && info_.shortcuts[i].iconFile) {
            std::wstring ignored;
            fetchAppImage(info_.shortcuts[i].iconFile, &ignored, nullptr);
        }
    return hr;
}

}  // namespace gryd
