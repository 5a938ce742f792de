/*
 * Keeps a catalogue of applications read from gamelib3.xml and refreshes it from a downloaded
 * archive. The parser drives StartElement and EndElement, which build records in parsed_; LoadFile
 * then swaps that map into live_ under lock_, the lock the lookups take. When Open gets no path, a
 * thread calls UpdateGameLib at intervals, and its download ends in onDownloadDone, which unpacks,
 * loads and installs the new document. A machine-wide event marks an update under way, so other
 * processes wait and reload instead of downloading too. CGrydGameLib pairs the list with a host's
 * settings and hands out both.
 */
#include "grydgamelib.h"

#include <cwchar>
#include <cwctype>
#include <new>

#include "archive_client.h"
#include "client_config.h"
#include "data_folders.h"
#include "service_env.h"
#include "service_log.h"
#include "shared_event.h"
#include "xmlcfg.h"

namespace gryd {

const wchar_t kGameLibEvent[] = L"Global\\LW_GAMELIB3_EVENT_{340FAF72-98FF-4b14-885C-2582D31480CA}";

namespace {

// Where the archive is published when update.cfg names no address: a placeholder, and
// without the configured address no update runs at all.
const wchar_t kDefaultLibraryUrl[] = L"http://update.wareloom.invalid/lib/";

// Element and attribute names are compared without regard to case, so "I" and "i" are the same
// attribute.
bool Is(const wchar_t* name, const wchar_t* wanted) { return _wcsicmp(name, wanted) == 0; }

// An empty value becomes a null field, which later tests such as the one on webUrl rely on. The
// old text is freed first, so `value` must not point into `field`. A limit of 0 means no limit.
void SetText(BSTR& field, const wchar_t* value, size_t limit = 0) {
    SysFreeString(field);
    size_t n = wcslen(value);
    if (limit && n > limit) n = limit;
    field = n ? SysAllocStringLen(value, static_cast<UINT>(n)) : nullptr;
}

std::int32_t Decimal(const wchar_t* value) { return static_cast<std::int32_t>(wcstol(value, nullptr, 10)); }

// The search goes on behind the inserted text, so a replacement that contains `what` is not
// replaced again and the loop ends.
std::wstring Replace(std::wstring text, const std::wstring& what, const std::wstring& with) {
    for (size_t at = text.find(what); at != std::wstring::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

bool FileExists(const std::wstring& path) {
    const DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// Last-write time in seconds since 1970 (UTC), 0 when the file is missing.
std::int64_t LastWriteSeconds(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
    // File times count 100-nanosecond ticks from 1601; 11,644,473,600 seconds lie between that and
    // 1970. A tick count of 116,444,736,000,000,000 therefore gives 0.
    const ULONGLONG ticks =
        (static_cast<ULONGLONG>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
    return static_cast<std::int64_t>(ticks / 10000000ULL) - 11644473600LL;
}

bool CopyLastWriteTime(const std::wstring& from, const std::wstring& to) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(from.c_str(), GetFileExInfoStandard, &data)) return false;
    HANDLE file = CreateFileW(to.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool set = SetFileTime(file, nullptr, nullptr, &data.ftLastWriteTime) != FALSE;
    CloseHandle(file);
    return set;
}

// Empty when the folder cannot be had; callers must test for that before using the path.
std::wstring AppsFilePath(const wchar_t* name) {
    std::wstring folder;
    if (!GetAppsFolder(&folder)) return std::wstring();
    return folder + name;
}

}  // namespace

// --- CGrydGameList

CGrydGameList::CGrydGameList() : RefCounted(0) {
    item_.Clear();
    entry_.Clear();
    std::wstring path;
    if (CommonDataFilePath(&path, L"testsetting.ini"))
        backgroundOption_ = static_cast<int>(GetPrivateProfileIntW(L"Option", L"BackgroundDownload", -1, path.c_str()));
}

CGrydGameList::~CGrydGameList() {
    InterlockedExchange(&stop_, 1);
    if (thread_) {
        if (WaitForSingleObject(thread_, 2000) != WAIT_OBJECT_0) TerminateThread(thread_, 1);
        CloseHandle(thread_);
    }
    // The worker is stopped before the event and the maps go, because its onDownloadDone callback
    // uses them.
    worker_.Stop();
    if (event_) CloseHandle(event_);
    FreeMap(&live_);
    ResetParse();
}

void CGrydGameList::FreeMap(Map* map) {
    for (auto& entry : *map) entry.second.Free();
    map->clear();
}

// Drops everything a parse may have left half built: finished records, the open item and its
// shortcuts. The list in use is not touched. LoadFile calls this with parseLock_ held.
void CGrydGameList::ResetParse() {
    FreeMap(&parsed_);
    parsedVersion_.clear();
    item_.Free();
    entry_.Free();
    for (ShortcutEntry& e : pending_) e.Free();
    pending_.clear();
    inItem_ = false;
}

HRESULT CGrydGameList::Open(const wchar_t* path) {
    path_.clear();
    // A given path means a fixed list: its load result is the answer, and neither the event nor
    // the update thread is set up.
    if (path) {
        const HRESULT loaded = LoadFile(path);
        path_ = path;
        return loaded;
    }
    const std::wstring common = AppsFilePath(L"gamelib3.xml");
    // A shared document that does not load is deleted, with its attributes cleared if the first
    // try fails. UpdateGameLib then finds no local file and asks for the archive with time 0.
    // Meanwhile the copy in the library folder serves, and the first update comes after 5 seconds.
    if (common.empty() || !FileExists(common) || FAILED(LoadFile(common))) {
        if (!common.empty() && !DeleteFileW(common.c_str())) {
            SetFileAttributesW(common.c_str(), FILE_ATTRIBUTE_NORMAL);
            DeleteFileW(common.c_str());
        }
        firstDelay_ = 5000;
        LoadFile(LibraryFolder() + L"gamelib3.xml");
    }
    event_ = OpenOrCreateSharedEvent(kGameLibEvent, true, nullptr);
    // Counted from here, not from whenever the thread first runs.
    startTick_ = ServiceClock().Ticks();
    // Without the event updates could not be coordinated between processes, so no thread is
    // started and the list stays as loaded.
    if (event_) thread_ = CreateThread(nullptr, 0, &CGrydGameList::UpdateThread, this, 0, nullptr);
    return S_OK;
}

HRESULT CGrydGameList::LoadFile(const std::wstring& path) {
    // Parsing holds parseLock_ alone, so lookups go on with the old list while a long document is
    // read. lock_ is taken second and only for the swap; keep that order.
    std::lock_guard<std::mutex> parsing(parseLock_);
    // Nothing of an earlier parse may carry over into this one.
    ResetParse();
    bool parsed = false;
    // The header, not the file extension, decides how the file is read. Both streams feed the same
    // element callbacks.
    if (HasPxbfHeader(path.c_str())) {
        xmlcfg::PXBFFileInputStream in;
        parsed = in.Open(path.c_str()) && xmlcfg::ParseStream(in, this);
    } else {
        xmlcfg::FileInputStream in;
        parsed = in.Open(path.c_str()) && xmlcfg::ParseStream(in, this);
    }
    // A document without a single usable item counts as a failure, so it cannot empty a working
    // list.
    if (!parsed || parsed_.empty()) {
        ResetParse();
        return E_INVALIDARG;
    }
    {
        std::lock_guard<std::mutex> hold(lock_);
        // The old records are freed before the swap, which leaves parsed_ empty, so the ResetParse
        // below cannot free the records now in use. A document without a version keeps the former
        // one.
        FreeMap(&live_);
        live_.swap(parsed_);
        if (!parsedVersion_.empty()) version_ = parsedVersion_;
    }
    ResetParse();
    return S_OK;
}

void CGrydGameList::StartElement(const wchar_t* name, const wchar_t** attributes) {
    if (Is(name, L"GameLib")) {
        for (const wchar_t** a = attributes; a && a[0] && a[1]; a += 2)
            if (Is(a[0], L"Version")) parsedVersion_ = a[1];
    } else if (Is(name, L"Item")) {
        // Clears what an earlier item without a proper end may have left, so that its shortcuts do
        // not pass to this one.
        item_.Free();
        for (ShortcutEntry& e : pending_) e.Free();
        pending_.clear();
        inItem_ = true;
        const wchar_t* tes = nullptr;
        // Attributes come as name and value pairs closed by a null. "rb" is scaled by 1024, so
        // 2048 becomes 2,097,152; the product is unsigned because a signed overflow would be
        // undefined.
        for (const wchar_t** a = attributes; a && a[0] && a[1]; a += 2) {
            const wchar_t* key = a[0];
            const wchar_t* value = a[1];
            if (Is(key, L"i")) {
                SetText(item_.appId, value, 259);
                if (item_.appId) CharUpperBuffW(item_.appId, SysStringLen(item_.appId));
            } else if (Is(key, L"n")) SetText(item_.name, value);
            else if (Is(key, L"o")) SetText(item_.openOptions, value);
            else if (Is(key, L"s")) SetText(item_.sText, value);
            else if (Is(key, L"l")) SetText(item_.lText, value);
            else if (Is(key, L"z")) SetText(item_.sizeText, value);
            else if (Is(key, L"p")) SetText(item_.pText, value);
            else if (Is(key, L"c")) SetText(item_.category, value);
            else if (Is(key, L"t")) SetText(item_.type, value);
            else if (Is(key, L"e")) item_.eValue = Decimal(value);
            else if (Is(key, L"y")) item_.yValue = Decimal(value);
            else if (Is(key, L"r")) item_.rValue = Decimal(value);
            else if (Is(key, L"rb")) item_.sizeBytes = static_cast<std::int32_t>(static_cast<std::uint32_t>(Decimal(value)) * 1024u);
            else if (Is(key, L"wgrl")) SetText(item_.webUrl, value);
            else if (Is(key, L"ln")) item_.lnValue = Decimal(value);
            else if (Is(key, L"ww")) item_.webWidth = Decimal(value);
            else if (Is(key, L"wh")) item_.webHeight = Decimal(value);
            else if (Is(key, L"tes")) tes = value;
        }
        // Done after the loop so that the test setting wins over the "o" attribute wherever it
        // stands; -1 means no such setting.
        if (backgroundOption_ != -1) SetText(item_.openOptions, std::to_wstring(backgroundOption_).c_str());
        item_.isGame = item_.category && wcsstr(item_.category, L"游戏") ? 1 : 0;
        // Decided after the loop because "wgrl" and "tes" may come in either order. Bit 8 of "tes"
        // switches the mark off: 12 contains it and gives 0, 4 does not and gives 1.
        item_.isWebGame = item_.webUrl && !(tes && (Decimal(tes) & 8)) ? 1 : 0;
        SetText(item_.iconFile, L"appicon.ico");
        SetText(item_.imageFile, L"48.png");
    } else if (Is(name, L"st")) {
        entry_.Free();
        // Defaults for a shortcut without an "i" attribute; they are set first so that the
        // attribute can replace them.
        SetText(entry_.iconFile, L"appicon.ico");
        SetText(entry_.imageFile, L"48.png");
        for (const wchar_t** a = attributes; a && a[0] && a[1]; a += 2) {
            const wchar_t* key = a[0];
            const wchar_t* value = a[1];
            if (Is(key, L"n")) SetText(entry_.name, value);
            else if (Is(key, L"t")) SetText(entry_.target, value);
            else if (Is(key, L"p")) SetText(entry_.parameters, value);
            else if (Is(key, L"d")) SetText(entry_.description, value);
            else if (Is(key, L"o")) entry_.kind = Decimal(value);
            else if (Is(key, L"i")) {
                SetText(entry_.iconFile, value);
                // The picture's name follows from the icon's: "tool.ico" gives "tool_48.png". A
                // value without ".ico" is used unchanged for both.
                SetText(entry_.imageFile, Replace(value, L".ico", L"_48.png").c_str());
            }
        }
    }
}

void CGrydGameList::EndElement(const wchar_t* name) {
    if (Is(name, L"st")) {
        // pending_ gets texts of its own, since entry_ is freed right after. A shortcut that
        // cannot be copied is left out and the item goes on without it.
        ShortcutEntry copy;
        copy.Clear();
        if (copy.CopyFrom(entry_)) pending_.push_back(copy);
        entry_.Free();
    } else if (Is(name, L"Item") && inItem_) {
        inItem_ = false;
        if (!pending_.empty()) {
            item_.shortcuts = new (std::nothrow) ShortcutEntry[pending_.size()];
            if (item_.shortcuts) {
                // The record takes the pending entries' texts over.
                for (size_t i = 0; i < pending_.size(); ++i) item_.shortcuts[i] = pending_[i];
                item_.shortcutCount = static_cast<std::uint32_t>(pending_.size());
            } else {
                for (ShortcutEntry& e : pending_) e.Free();
            }
            pending_.clear();
        }
        // An item without an id cannot be looked up: it is dropped, as a duplicate is.
        if (item_.appId && parsed_.find(item_.appId) == parsed_.end()) {
            parsed_.emplace(std::wstring(item_.appId), item_);
            // The map's record now owns the texts, so item_ is cleared and not freed; freeing it
            // would leave the map with dangling pointers. Of two items with the same id the first
            // stays.
            item_.Clear();
        } else {
            item_.Free();
        }
    }
}

STDMETHODIMP CGrydGameList::getVersion(wchar_t* buffer, int count) {
    if (!buffer || count <= 0) return E_INVALIDARG;
    std::lock_guard<std::mutex> hold(lock_);
    // The terminator needs room too: a version of 5 characters takes a count of at least 6.
    // Nothing is cut to fit.
    if (version_.size() >= static_cast<size_t>(count)) return E_INVALIDARG;
    wmemcpy(buffer, version_.c_str(), version_.size() + 1);
    return S_OK;
}

STDMETHODIMP CGrydGameList::findApp(IGrydAppVisitor* visitor) {
    if (!visitor) return E_INVALIDARG;
    // The visitor runs with lock_ held and gets the live record. It must not call back into this
    // list, whose lock is not recursive, and must not keep the pointer after it returns. Returning
    // 0 ends the search with S_OK.
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& entry : live_)
        if (visitor->visit(&entry.second) == 0) return S_OK;
    return S_FALSE;
}

STDMETHODIMP CGrydGameList::getAppInfo(const wchar_t* appId, GrydAppInfo** out) {
    if (!appId || !out) return E_INVALIDARG;
    std::lock_guard<std::mutex> hold(lock_);
    auto it = live_.find(appId);
    if (it == live_.end()) return E_FAIL;
    // The caller gets a copy with its own texts, which outlives a reload of the list and has to go
    // back through freeAppInfo.
    auto* copy = new (std::nothrow) GrydAppInfo;
    if (!copy) return E_OUTOFMEMORY;
    copy->Clear();
    if (!copy->CopyFrom(it->second)) {
        delete copy;
        return E_OUTOFMEMORY;
    }
    *out = copy;
    return S_OK;
}

STDMETHODIMP CGrydGameList::freeAppInfo(GrydAppInfo* record) {
    if (!record) return S_FALSE;
    record->Free();
    delete record;
    return S_OK;
}

STDMETHODIMP CGrydGameList::forEachApp(IGrydAppVisitor* visitor) {
    if (!visitor) return E_INVALIDARG;
    // As in findApp the lock is held throughout, but the visitor's answer is ignored and every
    // record is visited.
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& entry : live_) visitor->visit(&entry.second);
    return S_OK;
}

DWORD WINAPI CGrydGameList::UpdateThread(void* self) {
    static_cast<CGrydGameList*>(self)->UpdateLoop();
    return 0;
}

void CGrydGameList::UpdateLoop() {
    Clock& clock = ServiceClock();
    const DWORD start = startTick_;
    bool ran = false;
    DWORD last = 0;
    while (!stop_) {
        clock.Sleep(1000);
        if (stop_) break;
        const DWORD now = clock.Ticks();
        // The first run waits firstDelay_ from the opening, later ones at least 10,800,000 ms,
        // three hours, from the end of the last. The unsigned differences stay right when the tick
        // count wraps: from 0xFFFFFF00 to 0x100 is 512.
        if (!ran ? now - start >= firstDelay_ : now - last > 10799999) {
            UpdateGameLib();
            ran = true;
            last = clock.Ticks();
        }
    }
}

HRESULT CGrydGameList::UpdateGameLib() {
    LogPrintf(L"CGrydGameLib", 5, L"start UpdateGameLib");
    std::wstring url;
    if (!ReadUpdateCfg(kDefaultLibraryUrl, &url, L"gamelib", L"url")) return E_FAIL;
    url += L"gamelib3.7z";
    const std::wstring local = AppsFilePath(L"gamelib3.xml");
    if (local.empty() || !event_) return E_FAIL;
    // The document carries the archive's date, given to it by onDownloadDone, so this is the age
    // of the archive last installed. It travels to the worker as a low and a high half.
    const std::int64_t since = FileExists(local) ? LastWriteSeconds(local) : 0;
    const std::wstring archive = FolderOf(local) + L"gamelib3.7z";
    // A zero wait merely looks at the event: signalled means that someone is updating. Whoever
    // finds it clear sets it and downloads; onDownloadDone clears it again.
    if (WaitForSingleObject(event_, 0) != WAIT_OBJECT_0) {
        SetEvent(event_);  // an update is under way, for every process of the machine
        return worker_.Post(url.c_str(), archive.c_str(), L"download_gamelib", static_cast<DWORD>(since),
                            static_cast<DWORD>(static_cast<std::uint64_t>(since) >> 32), this);
    }
    // Another thread or process updates: reload once it is done.
    while (!stop_) {
        // The event has been cleared, so the other side has finished with the shared document,
        // whether it was replaced or not.
        if (WaitForSingleObject(event_, 0) == WAIT_TIMEOUT) return LoadFile(local);
        ServiceClock().Sleep(1000);
    }
    return S_OK;
}

HRESULT CGrydGameList::onDownloadDone(int code, const wchar_t* jobName, const wchar_t* destination) {
    if (!jobName || wcscmp(jobName, L"download_gamelib") != 0) return E_FAIL;
    if (code == kDownloadDone && destination) {
        const std::wstring archivePath = destination;
        const std::wstring folder = FolderOf(archivePath);
        // Only the document leaves the archive, and only into a folder of its own: nothing
        // else an archive carries may land among the applications' files.
        const std::wstring staging = folder + L"~gamelib3." + std::to_wstring(GetCurrentProcessId()) + L"\\";
        const std::wstring unpacked = staging + L"gamelib3.7z.xml";
        const std::wstring local = folder + L"gamelib3.xml";
        HRESULT extracted = CreateDirectoryW(staging.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS
                                ? S_OK
                                : HRESULT_FROM_WIN32(GetLastError());
        if (SUCCEEDED(extracted)) {
            archive::CArchiveReader reader;
            archive::ReaderOptions options;
            options.dropReadOnly = true;  // the document is replaced by the next update
            extracted = reader.Open(archivePath.c_str(), staging.c_str(), options);
            if (SUCCEEDED(extracted)) {
                extracted = reader.ExtractDocument(L"gamelib3.7z.xml", [](void*, const wchar_t* item) {
                    LogPrintf(L"CGrydGameLib", 3, L"gamelib archive entry <%ls> skipped", item);
                });
            }
        }
        // Any other success code also counts as not extracted. The document in place and the list
        // in use then stay as they are.
        if (extracted != S_OK) {
            LogPrintf(L"CGrydGameLib", 2, L"gamelib archive not extracted: 0x%08lX",
                      static_cast<unsigned long>(extracted));
        } else if (SUCCEEDED(LoadFile(unpacked))) {
            // Dated before the move, so the document is never seen newer than its archive.
            CopyLastWriteTime(archivePath, unpacked);
            // The document was loaded before this move, so one that does not parse never replaces
            // the shared file. The second try covers a target that is read-only.
            if (!MoveFileExW(unpacked.c_str(), local.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
                SetFileAttributesW(local.c_str(), FILE_ATTRIBUTE_NORMAL);
                MoveFileExW(unpacked.c_str(), local.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
            }
        }
        // Runs after success and failure alike. The file must go first, since RemoveDirectoryW
        // takes only an empty folder; after a successful move there is nothing left to delete
        // here.
        DeleteFileW(unpacked.c_str());
        RemoveDirectoryW(staging.c_str());
        DeleteFileW(archivePath.c_str());
    }
    // Last on purpose: waiting processes reload the shared document as soon as the event is clear,
    // so the move has to be over. It also runs after a failed download, or they would wait on.
    if (event_) ResetEvent(event_);
    return S_OK;
}

// --- CGrydGameLib

HRESULT CGrydGameLib::Create(IUnknown* service, const wchar_t* gameLibPath, CGrydGameLib** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!service) return E_FAIL;
    IGrydCoreEventSink* sink = nullptr;
    HRESULT hr = service->QueryInterface(IID_IGrydCoreEventSink, reinterpret_cast<void**>(&sink));
    if (FAILED(hr)) return hr;
    BSTR name = nullptr;
    hr = sink->getAppName(&name);
    sink->Release();
    if (FAILED(hr)) return hr;
    const std::wstring host = name ? name : L"";
    SysFreeString(name);

    auto* lib = new (std::nothrow) CGrydGameLib();
    if (!lib) return E_OUTOFMEMORY;
    // From here on the reference taken by AddRef owns the object: a failure path just calls
    // Release, and the destructor lets go of whatever parts exist.
    lib->AddRef();
    std::wstring settingsPath;
    HostDataFilePath(&settingsPath, L"setting.ini", host.c_str());
    lib->settings_ = new (std::nothrow) CGrydSettings();
    // Missing settings are tolerated, and getSettings then answers E_NOINTERFACE. A missing list
    // makes the creation fail.
    if (lib->settings_) {
        lib->settings_->AddRef();
        lib->settings_->Open(settingsPath);
    }
    lib->list_ = new (std::nothrow) CGrydGameList();
    if (!lib->list_) {
        lib->Release();
        return E_OUTOFMEMORY;
    }
    lib->list_->AddRef();
    // This can fail only when a path was given; without one Open answers S_OK even if no document
    // could be loaded, and a later update may fill the list.
    hr = lib->list_->Open(gameLibPath);
    if (FAILED(hr)) {
        lib->Release();
        return hr;
    }
    *out = lib;
    return S_OK;
}

CGrydGameLib::~CGrydGameLib() {
    if (list_) list_->Release();
    if (settings_) settings_->Release();
}

STDMETHODIMP CGrydGameLib::getGameList(void** out) {
    if (!out) return E_INVALIDARG;
    if (!list_) return E_NOINTERFACE;
    // QueryInterface adds the reference the caller has to release.
    return list_->QueryInterface(IID_IGrydGameList, out);
}

STDMETHODIMP CGrydGameLib::getSettings(void** out) {
    if (!out) return E_INVALIDARG;
    if (!settings_) return E_NOINTERFACE;
    return settings_->QueryInterface(IID_IGrydSettings, out);
}

}  // namespace gryd
