// Flash items (downloaded .swf files played in the flash player) and the icon cache: one
// PNG per item in the program's icon folder, downloaded on one background thread.
//
// Threads: the flash and icon queues change under lock_ on the UI thread and the worker
// threads; icons are loaded on the UI thread when a view draws an item.
#include <algorithm>

// clang-format off
#include <objidl.h>
#include <gdiplus.h>
// clang-format on

#include "command_line.h"
#include "install_records.h"
#include "ui_handler.h"
#include "ui_util.h"

using namespace storeutil;

namespace {

// Download attempts of one icon, over the whole run of the program.
const int kIconAttempts = 4;

}  // namespace

// The suffix is added before quoting, so it stays inside the name argument: "Game" is quoted as
// "Game--Wareloom". The line holds no program name, because PlayFlashItem passes the player's path
// separately.
std::wstring CShelvantUIHandler::PlayerCommandLine(const std::wstring& file, const std::wstring& name) {
    return L" -u " + wlwin::QuoteArgument(file) + L" -n " + wlwin::QuoteArgument(name + L"--Wareloom");
}

void CShelvantUIHandler::QueueFlashItem(SoftItemData* item) {
    if (item && EnqueueDownload(flashQueue_, item)) StartDownloadThread(&FlashDownloadThreadProc);
}

// Takes an item as installed if the file named by its file_path value can be opened for reading.
// Success goes through CBInstalled, so it is marked and recorded just like an engine report;
// failure only clears the flag.
void CShelvantUIHandler::CheckInstalledByFilePath(SoftItemData* item) {
    if (!item) return;
    wchar_t buf[260] = {};
    DWORD bytes = sizeof buf - sizeof(wchar_t);  // room for the NUL the value may lack
    std::wstring path;
    // The 518 bytes offered hold 259 characters. A longer value makes the read fail, `path` stays
    // empty and the item counts as not installed.
    if (ReadRegistryValue(HKEY_LOCAL_MACHINE, ItemRegistryKey(item->softId), L"file_path", buf, &bytes) == ERROR_SUCCESS)
        path.assign(buf, wcsnlen(buf, 259));
    HANDLE h = path.empty() ? INVALID_HANDLE_VALUE
                            : CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                          FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        item->installed = false;
        return;
    }
    CloseHandle(h);
    item->localFile = path;
    BstrIn b(item->softId);
    CBInstalled(b.get());
}

int CShelvantUIHandler::PlayFlashItem(SoftItemData* item) {
    if (!item) return 0;
    const std::wstring player = folder_ + L"\\loomfplayer.exe";
    std::wstring line = PlayerCommandLine(item->localFile, item->name);
    // CreateProcessW may write into its command line, so it gets a writable copy with its own
    // terminating NUL.
    std::vector<wchar_t> writable(line.begin(), line.end());
    writable.push_back(L'\0');
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (CreateProcessW(player.c_str(), writable.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        // Closing the handles does not end the player; nothing here waits for it.
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    } else {
        wchar_t text[96];
        swprintf(text, 96, L"loomfplayer.exe run tray failed ---- errcode : %lu \n", GetLastError());
        OutputDebugStringW(text);
    }
    BstrIn b(item->softId);
    CBProcessCreated(b.get());
    return 1;
}

// ---------------------------------------------------------------------------------------
// Icons

size_t CShelvantUIHandler::IconQueueLength() {
    EnterCriticalSection(&lock_);
    const size_t n = iconQueue_.size();
    LeaveCriticalSection(&lock_);
    return n;
}

// Polls every 10 ms and dispatches window messages meanwhile, so the calling thread's windows keep
// responding. True means that the worker has left its loop, though the thread itself may still be
// ending. With `ms` 0 the state is checked once.
bool CShelvantUIHandler::WaitIconThread(DWORD ms) {
    const DWORD start = GetTickCount();
    for (;;) {
        EnterCriticalSection(&lock_);
        const bool running = iconRunning_;
        LeaveCriticalSection(&lock_);
        if (!running) return true;
        // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10
        // gives 32 ms.
        if (GetTickCount() - start >= ms) return false;
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
        Sleep(10);
    }
}

// Loads the icon from the icon folder if its PNG is there, else queues a download and shows the
// default picture. The id becomes part of a file name and a URL, hence the check first.
void CShelvantUIHandler::OnLoadSoftIcon(const wchar_t* softId) {
    SoftItemData* item = FindSoftInMap(softId);
    if (!item || !IsValidSoftId(item->softId)) return;
    const std::wstring file = folder_ + L"\\icon\\" + item->softId + L".png";
    if (GetFileAttributesW(file.c_str()) != INVALID_FILE_ATTRIBUTES) {
        Gdiplus::Image* image = Gdiplus::Image::FromFile(file.c_str(), TRUE);
        if (!image || image->GetLastStatus() != Gdiplus::Ok) {
            delete image;  // the file stays locked while its image lives
            item->icon = defaultIcon_;
            DeleteFileW(file.c_str());  // fetched again at the next request
            return;
        }
        // The item and its installed entries share this one image, and loadedIcons_ keeps hold of
        // it even if item->icon is later replaced.
        loadedIcons_.push_back(image);
        item->icon = image;
        item->iconLoaded = true;
        RefreshSoftRow(item->softId);
        EnterCriticalSection(&lock_);
        for (InstalledSoftEntry* e : installed_)
            if (SameText(e->softId, item->softId)) e->icon = image;
        LeaveCriticalSection(&lock_);
        if (installedList_.m_hWnd) InvalidateRect(installedList_.m_hWnd, nullptr, FALSE);
        return;
    }
    EnterCriticalSection(&lock_);
    const bool queued = std::find(iconQueue_.begin(), iconQueue_.end(), item) != iconQueue_.end();
    bool start = false;
    if (!queued && item->iconAttempts < kIconAttempts && !stopping_) {
        // iconRunning_ is set before the thread exists, so a second request cannot start another.
        // The worker clears it under the same lock in which it finds the queue empty, so an item
        // added here is either seen by the running worker or starts a new one.
        if (!iconRunning_) {
            iconQueue_.clear();
            iconRunning_ = true;
            start = true;
        }
        iconQueue_.push_back(item);
    }
    LeaveCriticalSection(&lock_);
    if (start) {
        DWORD tid = 0;
        HANDLE t = CreateThread(nullptr, 0, &IconDownloadThreadProc, this, 0, &tid);
        EnterCriticalSection(&lock_);
        if (iconThread_) CloseHandle(iconThread_);  // the one before has ended
        iconThread_ = t;
        // Without a thread nobody would clear the flag, and no later request could start one.
        if (!t) {
            iconRunning_ = false;
            iconQueue_.clear();
        }
        LeaveCriticalSection(&lock_);
    }
    if (!queued) {
        item->icon = defaultIcon_;
        item->iconLoaded = true;
    }
}

DWORD WINAPI CShelvantUIHandler::IconDownloadThreadProc(void* self) {
    static_cast<CShelvantUIHandler*>(self)->IconDownloadThread();
    return 0;
}

void CShelvantUIHandler::IconDownloadThread() {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const std::wstring folder = folder_ + L"\\icon";
    CreateDirectoryW(folder.c_str(), nullptr);
    for (;;) {
        EnterCriticalSection(&lock_);
        // stopping_ is looked at only between downloads; the rest of the queue is then dropped.
        if (iconQueue_.empty() || stopping_) {
            iconQueue_.clear();
            iconRunning_ = false;
            LeaveCriticalSection(&lock_);
            break;
        }
        // The item stays in the queue during its download, so OnLoadSoftIcon finds it there and
        // does not add it twice.
        SoftItemData* item = iconQueue_.front();
        LeaveCriticalSection(&lock_);
        const std::wstring target = folder + L"\\" + item->softId + L".png";
        std::wstring server = servers_.icon;
        while (!server.empty() && server.back() == L'/') server.pop_back();
        const std::wstring url = server + L"/apps/" + item->softId + L".png";
        // Counted before the attempt, so a downloader that could not be created uses up a try too.
        ++item->iconAttempts;
        IDownloader* d = nullptr;
        if (downloader_) downloader_->CreateDownloader(&d);
        int ok = 0;
        if (d) {
            static_cast<IMultiDownloader*>(d)->SetConnectionCount(1);
            d->SetCallBack(static_cast<IDownloadCallBack*>(this), nullptr);  // no cookie: progress ignored
            ok = d->Download(url.c_str(), target.c_str(), nullptr);
            if (downloader_) downloader_->ReleaseDownloader(d);
        }
        // A partial file must go, because OnLoadSoftIcon takes any existing file for a finished
        // icon.
        if (!ok) DeleteFileW(target.c_str());
        EnterCriticalSection(&lock_);
        iconQueue_.erase(std::remove(iconQueue_.begin(), iconQueue_.end(), item), iconQueue_.end());
        LeaveCriticalSection(&lock_);
        if (ok) {
            // The rows drew the default picture meanwhile and will not ask again by themselves.
            auto* copy = new std::wstring(item->softId);
            if (!PostMessageW(MainWnd(), WM_STORE_ICON_READY, reinterpret_cast<WPARAM>(copy), 0)) delete copy;
        }
    }
    CoUninitialize();
}
