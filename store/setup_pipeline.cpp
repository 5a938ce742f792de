// The road of a setup item: queue, download thread, install run, install check.
#include <algorithm>

#include "install_records.h"
#include "retry_pace.h"
#include "run_installer.h"
#include "ui_handler.h"
#include "ui_util.h"

using namespace storeutil;

namespace {

// Waits in slices of 50 ms, so a stop request is noticed soon after it is made rather than at the
// end of a long delay. The tick subtraction is unsigned and survives the counter's wrap: from
// 0xFFFFFFF0 to 0x10 it gives 32 ms.
void SleepUnless(DWORD ms, const std::function<bool()>& stop) {
    const DWORD start = GetTickCount();
    while (!stop() && GetTickCount() - start < ms) Sleep(50);
}

}  // namespace

// Returns true only for a new entry. QueueSetupItem starts a thread on true, and each thread takes
// one entry, so a duplicate must add neither an entry nor a thread.
bool CShelvantUIHandler::EnqueueDownload(std::deque<SoftItemData*>& queue, SoftItemData* item) {
    EnterCriticalSection(&lock_);
    const bool queued = std::find(queue.begin(), queue.end(), item) != queue.end();
    if (!queued) {
        item->downloadWaiting = false;
        item->BeginDownload(GetTickCount());
        // A request left over from an earlier run would make OnProgress stop the new download at
        // its first report.
        item->pauseRequested = false;
        item->cancelRequested = false;
        queue.push_back(item);
    }
    LeaveCriticalSection(&lock_);
    return !queued;
}

void CShelvantUIHandler::QueueSetupItem(SoftItemData* item) {
    if (item && EnqueueDownload(setupQueue_, item)) StartDownloadThread(&SetupDownloadThreadProc);
}

// The thread gets the raw `this`, so the controller must stay alive until its threads have ended;
// WaitSetupThreads checks for that.
void CShelvantUIHandler::StartDownloadThread(LPTHREAD_START_ROUTINE proc) {
    DWORD tid = 0;
    HANDLE t = CreateThread(nullptr, 0, proc, this, 0, &tid);
    if (!t) return;
    EnterCriticalSection(&lock_);
    // Ended threads are forgotten here; the rest are waited for at shutdown.
    for (auto it = setupThreads_.begin(); it != setupThreads_.end();) {
        // A timeout of zero only asks whether the thread has ended. The handle is closed after
        // that answer, and erase supplies the next position.
        if (WaitForSingleObject(*it, 0) == WAIT_OBJECT_0) {
            CloseHandle(*it);
            it = setupThreads_.erase(it);
        } else {
            ++it;
        }
    }
    setupThreads_.push_back(t);
    if (proc == &FlashDownloadThreadProc) flashThread_ = t;
    LeaveCriticalSection(&lock_);
}

// The false flag selects the .exe name, the setup server and the digest and install path in
// ItemDownloadThread.
DWORD WINAPI CShelvantUIHandler::SetupDownloadThreadProc(void* self) {
    auto* c = static_cast<CShelvantUIHandler*>(self);
    c->ItemDownloadThread(c->setupQueue_, false);
    return 0;
}

DWORD WINAPI CShelvantUIHandler::FlashDownloadThreadProc(void* self) {
    auto* c = static_cast<CShelvantUIHandler*>(self);
    c->ItemDownloadThread(c->flashQueue_, true);
    EnterCriticalSection(&c->lock_);
    // The value -1 marks a flash run that has ended, as opposed to a handle that can be waited on.
    c->flashThread_ = reinterpret_cast<HANDLE>(-1);
    LeaveCriticalSection(&c->lock_);
    return 0;
}

// Hands out a copy made under the lock, so the caller can walk it while download threads add to
// running_.
std::vector<std::wstring> CShelvantUIHandler::RunningIds() {
    EnterCriticalSection(&lock_);
    std::vector<std::wstring> ids = running_;
    LeaveCriticalSection(&lock_);
    return ids;
}

// Counts waiting entries only; an item leaves the queue when its thread picks it up, before the
// download starts.
size_t CShelvantUIHandler::SetupQueueLength() {
    EnterCriticalSection(&lock_);
    const size_t n = setupQueue_.size();
    LeaveCriticalSection(&lock_);
    return n;
}

// Polls until no worker runs or the time is up. The lock is dropped before messages are pumped,
// because ending workers may need it. Pumping also lets a worker finish a SendMessage to a window
// of this thread, which would otherwise block both.
bool CShelvantUIHandler::WaitSetupThreads(DWORD ms) {
    const DWORD start = GetTickCount();
    for (;;) {
        EnterCriticalSection(&lock_);
        bool running = controlThreads_ != 0;
        for (HANDLE t : setupThreads_) running = running || WaitForSingleObject(t, 0) == WAIT_TIMEOUT;
        for (HANDLE t : {engineThread_, iconThread_})
            running = running || (t && WaitForSingleObject(t, 0) == WAIT_TIMEOUT);
        LeaveCriticalSection(&lock_);
        if (!running) return true;
        // The time is checked after the threads, so a wait of 0 ms still makes one full check.
        if (GetTickCount() - start >= ms) return false;
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
        Sleep(20);
    }
}

// Takes one item from the queue and stays with it until it succeeds, is stopped or is given up.
// Each try makes its folder, uses a new downloader and judges the result; a try that settles
// nothing waits for the pace's delay and loops.
void CShelvantUIHandler::ItemDownloadThread(std::deque<SoftItemData*>& queue, bool flash) {
    EnterCriticalSection(&lock_);
    if (queue.empty()) {
        LeaveCriticalSection(&lock_);
        return;
    }
    SoftItemData* item = queue.front();
    queue.pop_front();
    LeaveCriticalSection(&lock_);
    // Paired with CoUninitialize after the loop, which is why the loop is left by break and never
    // by return.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const std::wstring id = item->softId;
    auto stopAsked = [this, item] { return item->cancelRequested || item->pauseRequested || stopping_ != 0; };
    // A pause or cancel ends this thread; the request is done with once it has.
    auto stopped = [&] {
        if (!stopAsked()) return false;
        item->cancelRequested = false;
        item->pauseRequested = false;
        return true;
    };
    RetryPace pace;
    for (;;) {
        std::wstring cache;
        // The cache path is asked for on every try, not remembered from the first.
        if (setting_) {
            Bstr path;
            setting_->GetCachePath(&path);
            cache = path.str();
        }
        while (!cache.empty() && (cache.back() == L'\\' || cache.back() == L'/')) cache.pop_back();
        const std::wstring folder = cache + L"\\" + id;
        // All missing parents too: a cache folder whose parent is gone would fail every try.
        CreateFolderTree(folder);
        const wchar_t* ext = flash ? L".swf" : L".exe";
        const std::wstring target = folder + L"\\" + id + ext;
        item->localFile = target;
        // The id's first two characters name a subfolder: "ab12" gives ab/ab12.exe after the
        // server address. No slash is put between them, so the configured address must end in one.
        const std::wstring url = (flash ? servers_.flash : servers_.setup) + id.substr(0, 2) + L"/" + id + ext;

        IDownloader* d = nullptr;
        if (downloader_) downloader_->CreateDownloader(&d);
        // The downloader gets this local's address as its callback cookie, so it has to be
        // released before the try's scope ends.
        DownloadContext context{id, d};
        if (d) {
            static_cast<IMultiDownloader*>(d)->SetConnectionCount(1);
            d->SetCallBack(static_cast<IDownloadCallBack*>(this), &context);
        }
        EnterCriticalSection(&lock_);
        // A retry finds its id already listed and adds no second entry.
        if (std::find_if(running_.begin(), running_.end(), [&](const std::wstring& r) { return SameText(r, id); }) ==
            running_.end())
            running_.push_back(id);
        LeaveCriticalSection(&lock_);

        LONG result = 0;
        const int ok = d ? d->Download(url.c_str(), target.c_str(), &result) : 0;
        // Read before the downloader is released. Without a downloader both values are 0, which
        // counts as a failed try and leads to a retry.
        const LONG status = d ? static_cast<IMultiDownloader*>(d)->GetErrorStatus() : 0;
        if (d && downloader_) downloader_->ReleaseDownloader(d);
        if (ok && flash) {
            // A flash file is whole only at the catalogue's size; anything else is fetched again.
            LONGLONG got = -1;
            HANDLE h = CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
            if (h != INVALID_HANDLE_VALUE) {
                LARGE_INTEGER size;
                if (GetFileSizeEx(h, &size)) got = size.QuadPart;
                CloseHandle(h);
            }
            if (got == static_cast<LONGLONG>(item->size)) {
                BstrIn b(id);
                CBInstallResult(b.get(), 1, 0);
                break;
            }
            DeleteFileW(target.c_str());
            // Checked before the mismatch is counted, so a pause or cancel ends the thread without
            // reporting a failed install.
            if (stopped()) break;
            if (pace.Mismatch(got)) {
                // The server keeps sending this very file: another try would fetch it again.
                BstrIn b(id);
                CBInstallResult(b.get(), 0, 0);
                break;
            }
        } else if (ok) {
            int outcome = 0;
            // Only type "n" is installed here; any other type on this path reports outcome 0.
            if (item->fileType == L"n") {
                item->finished = true;
                item->installing = true;
                item->installed = false;
                item->progress = 100;
                PostSoftChanged(id);
                outcome = InstallDownloadedSetup(item);
            }
            BstrIn b(id);
            CBInstallResult(b.get(), outcome, 0);
            break;
        } else {
            DeleteFileW(target.c_str());
            if (stopped()) break;
            // A 404 ends the item at once, while a 503 or a status of 0 goes on to the delay and
            // another try.
            if (status >= 400 && status < 500) {
                // The server says the file is not there for us: no later try can mend that.
                BstrIn b(id);
                CBInstallResult(b.get(), 0, 0);
                break;
            }
        }
        const DWORD delay = pace.NextDelay();
        // The wait gets stopAsked, which only looks; stopped would clear the flags, and the check
        // after the wait would miss them.
        if (retryWait_)
            retryWait_(delay, stopAsked);
        else
            SleepUnless(delay, stopAsked);
        if (stopped()) break;
    }
    CoUninitialize();
}

// Checks the digest, runs the setup and then looks for the installed program. RunInstaller's own
// result is not used: CheckInstalledByExePath decides.
int CShelvantUIHandler::InstallDownloadedSetup(SoftItemData* item) {
    if (!item) return 0;
    // Copied first, because CheckInstalledByExePath replaces localFile with the installed
    // program's path.
    const std::wstring setup = item->localFile;
    const size_t slash = setup.find_last_of(L'\\');
    const std::wstring folder = slash == std::wstring::npos ? std::wstring() : setup.substr(0, slash);
    // A downloaded program runs only when it is the one the catalogue names.
    const std::wstring digest = FileSha256(setup);
    // A missing digest on either side counts as a mismatch, so an item without one in the
    // catalogue is never run.
    if (item->sha256.empty() || digest.empty() || !SameText(digest, item->sha256)) {
        DeleteFileW(setup.c_str());
        item->installed = false;
        return 0;
    }
    RunInstaller(setup, L"", false, true, true);
    DeleteFileW(setup.c_str());
    const int installed = CheckInstalledByExePath(item);
    if (installed) {
        WriteAppDsc(folder, AppDscText(item->softId, item->name, item->newVersion, item->desc));
        WriteRegistryString(HKEY_LOCAL_MACHINE, ItemRegistryKey(item->softId), L"path", folder);
    }
    return installed;
}

// The item counts as present when the file named by its registry path can be opened; nothing is
// read from it.
int CShelvantUIHandler::CheckInstalledByExePath(SoftItemData* item) {
    if (!item) return 0;
    const std::wstring path = ReadMachinePathValue(item->exePath);
    HANDLE h = path.empty() ? INVALID_HANDLE_VALUE
                            : CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                          FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        item->installed = false;
        return 0;
    }
    item->localFile = path;
    CloseHandle(h);
    BstrIn b(item->softId);
    CBInstalled(b.get());
    // The answer is the flag as it stands after CBInstalled, since this method sets it only to
    // false.
    return item->installed ? 1 : 0;
}

HRESULT CShelvantUIHandler::OnSpeed(LONG, double*, void*) { return S_OK; }

// Runs during Download with the cookie set in ItemDownloadThread. It reports 512 of 2048 bytes as
// 25.0, but leaves 100 unreported because the thread announces the end itself.
HRESULT CShelvantUIHandler::OnProgress(ULONG total, ULONG received, void* cookie) {
    auto* context = static_cast<DownloadContext*>(cookie);
    if (!context) return S_OK;
    SoftItemData* item = FindSoftInMap(context->softId.c_str());
    // The flags are left set here, so the thread can still see why its download ended.
    if (item && context->downloader && (item->cancelRequested || item->pauseRequested || stopping_)) {
        context->downloader->Stop();
        return S_OK;
    }
    // An unknown total of 0 would make the division below meaningless.
    if (context->softId.empty() || total == 0) return S_OK;
    const double percent = static_cast<double>(received) * 100.0 / static_cast<double>(total);
    if (percent < 100.0) {
        BstrIn b(context->softId);
        CBProgress(b.get(), percent, nullptr);
    }
    return S_OK;
}
