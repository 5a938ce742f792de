// The game library: CGrydGameList keeps one GrydAppInfo per application read from the
// game-library document and, without a caller's document, keeps the common gamelib3.xml
// current from the library endpoint's archive; CGrydGameLib hands the list and the
// settings out.
//
// Threads: callers read the live map under the list's lock; the update thread (on the
// service clock) and the download worker's thread (onDownloadDone) replace it under the
// same lock. Between processes the named update event is signalled while one of them
// downloads and extracts, and reset when it is done.
#pragma once
#include <windows.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "com_object.h"
#include "download_worker.h"
#include "grydsettings.h"
#include "gryd_core.h"
#include "xml_reader.h"

namespace gryd {

class CGrydGameList final : public wlcom::RefCounted<CGrydGameList, IGrydGameList>,
                            public xmlcfg::XmlHandler,
                            public DownloadSink {
public:
    CGrydGameList();
    CGrydGameList(const CGrydGameList&) = delete;
    CGrydGameList& operator=(const CGrydGameList&) = delete;

    // With a path: loads it once (its result). Without: the common document (or the copy
    // beside the library) and the update thread; S_OK.
    HRESULT Open(const wchar_t* path);
    // Parses a document into the live map; E_INVALIDARG for a failed parse or no item
    // (the live map and the version stay).
    HRESULT LoadFile(const std::wstring& path);
    // One update round (see the thread); E_FAIL without an address in update.cfg.
    HRESULT UpdateGameLib();

    DWORD FirstUpdateDelay() const { return firstDelay_; }
    bool UpdateThreadRunning() const { return thread_ != nullptr; }

    bool Answers(REFIID iid) const { return IsEqualIID(iid, IID_IGrydGameList); }

    STDMETHODIMP getVersion(wchar_t* buffer, int count) override;
    STDMETHODIMP findApp(IGrydAppVisitor* visitor) override;
    STDMETHODIMP getAppInfo(const wchar_t* appId, GrydAppInfo** out) override;
    STDMETHODIMP freeAppInfo(GrydAppInfo* record) override;
    STDMETHODIMP forEachApp(IGrydAppVisitor* visitor) override;

    HRESULT onDownloadDone(int code, const wchar_t* jobName, const wchar_t* destination) override;

    void StartElement(const wchar_t* name, const wchar_t** attributes) override;
    void EndElement(const wchar_t* name) override;
    void CharacterData(const wchar_t*, int) override {}

private:
    friend class wlcom::RefCounted<CGrydGameList, IGrydGameList>;
    ~CGrydGameList();
    using Map = std::map<std::wstring, GrydAppInfo>;
    static void FreeMap(Map* map);
    static DWORD WINAPI UpdateThread(void* self);
    void UpdateLoop();
    void ResetParse();

    std::mutex lock_;  // the live map and the version
    std::wstring version_ = L"1.0.0.1";
    Map live_;
    // The parse in progress (one at a time: parseLock_).
    std::mutex parseLock_;
    Map parsed_;
    std::wstring parsedVersion_;
    bool inItem_ = false;
    GrydAppInfo item_;
    ShortcutEntry entry_;
    std::vector<ShortcutEntry> pending_;
    int backgroundOption_ = -1;
    std::wstring path_;
    HANDLE event_ = nullptr;
    HANDLE thread_ = nullptr;
    volatile LONG stop_ = 0;
    DWORD firstDelay_ = 120000;
    DWORD startTick_ = 0;
    DownloadWorker worker_;
};

class CGrydGameLib final : public wlcom::RefCounted<CGrydGameLib, IGrydGameLib> {
public:
    // Asks the service for its host name, opens the settings and the game list. A game
    // list that does not open makes no game library (its error).
    static HRESULT Create(IUnknown* service, const wchar_t* gameLibPath, CGrydGameLib** out);

    bool Answers(REFIID iid) const { return IsEqualIID(iid, IID_IGrydGameLib); }
    STDMETHODIMP getGameList(void** out) override;
    STDMETHODIMP getSettings(void** out) override;

    CGrydGameList* GameList() const { return list_; }

private:
    CGrydGameLib() : RefCounted(0) {}
    friend class wlcom::RefCounted<CGrydGameLib, IGrydGameLib>;
    ~CGrydGameLib();

    CGrydGameList* list_ = nullptr;
    CGrydSettings* settings_ = nullptr;
};

// The name of the update event (before the test suffix).
extern const wchar_t kGameLibEvent[];

}  // namespace gryd
