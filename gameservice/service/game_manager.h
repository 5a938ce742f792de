// GrydGameManager: the registry of game items, one per application id. The sandbox
// connection makes it and owns it; the application manager asks it for the item of an
// application before every request, and to remove, stop, list and query applications.
//
// Threads: callers' threads use the three independent locks below; removal runs on a
// starter thread and a worker thread of its own, each in the multithreaded apartment.
#pragma once
#include <windows.h>

#include <deque>
#include <string>
#include <vector>

#include "com_object.h"
#include "critical_section.h"
#include "game_item.h"

// {54344AF1-4C71-424B-B282-CFB1DFD36F13}
inline constexpr GUID IID_GrydGameManager = {
    0x54344AF1, 0x4C71, 0x424B, {0xB2, 0x82, 0xCF, 0xB1, 0xDF, 0xD3, 0x6F, 0x13}};
// {CFB76D93-7469-4094-82FB-9335A68DACCD}
inline constexpr GUID IID_GrydTypeCollector = {
    0xCFB76D93, 0x7469, 0x4094, {0x82, 0xFB, 0x93, 0x35, 0xA6, 0x8D, 0xAC, 0xCD}};

struct IGrydGameManager : public IUnknown {
    // S_OK with the item (AddRef); 1 when it was made from the default record.
    STDMETHOD(getItem)(const wchar_t* id, IGrydGameItem** out) = 0;
    STDMETHOD(removeApps)(const wchar_t** ids, unsigned count) = 0;
    STDMETHOD(stopAll)() = 0;
    STDMETHOD(countRunningApps)(int* count) = 0;
    // E_NOINTERFACE when `count` is not the last count's.
    STDMETHOD(copyRunningApps)(unsigned count, wchar_t* entries) = 0;
    STDMETHOD(findAppIdByType)(const wchar_t* type, BSTR* id) = 0;
    // `triples`: `count` GrydAppTriple records.
    STDMETHOD(queryAppsInfo)(wchar_t** ids, unsigned count, void** triples) = 0;
};

namespace gryd {

class DownloadWorker;

class GrydGameManager final : public wlcom::RefCounted<GrydGameManager, IGrydGameManager>, public GrydHostLookup {
public:
    // One reference; E_FAIL when a link is missing.
    static HRESULT Create(SandboxSinkPair* sinks, IUnknown* configure, DownloadWorker* downloadWorker,
                          IUnknown* service, GrydGameManager** out);

    bool Answers(REFIID iid) const { return IsEqualIID(iid, IID_GrydGameManager); }

    STDMETHODIMP getItem(const wchar_t* id, IGrydGameItem** out) override;
    STDMETHODIMP removeApps(const wchar_t** ids, unsigned count) override;
    STDMETHODIMP stopAll() override;
    STDMETHODIMP countRunningApps(int* count) override;
    STDMETHODIMP copyRunningApps(unsigned count, wchar_t* entries) override;
    STDMETHODIMP findAppIdByType(const wchar_t* type, BSTR* id) override;
    STDMETHODIMP queryAppsInfo(wchar_t** ids, unsigned count, void** triples) override;

    HRESULT STDMETHODCALLTYPE lookupEntryPath(const wchar_t* hostAppId, BSTR entryName, BSTR* path) override;

    // Waits (at most `ms` each) for the removal threads to end, so that the library can be
    // unloaded after the service was shut down.
    void WaitForRemovalThreads(DWORD ms);

    size_t ItemCountForTest();
    // Whether a removal pass or its starter still runs.
    bool RemovalRunningForTest();

private:
    GrydGameManager() = default;
    friend class wlcom::RefCounted<GrydGameManager, IGrydGameManager>;
    ~GrydGameManager();
    static DWORD WINAPI StarterThread(void* self);
    static DWORD WINAPI WorkerThread(void* self);
    void StarterLoop();
    void RemovalPass();
    HRESULT MakeItem(const GrydAppInfo* record, IGrydGameItem** out);
    // The item of `key` in the list (AddRef), or null. Under itemsLock_.
    IGrydGameItem* FindLocked(const std::wstring& key);

    std::vector<IGrydGameItem*> items_;
    SandboxSinkPair* sinks_ = nullptr;
    IUnknown* configure_ = nullptr;
    DownloadWorker* downloadWorker_ = nullptr;
    IUnknown* service_ = nullptr;
    CriticalSection itemsLock_;
    std::deque<std::wstring> removalQueue_;
    HANDLE removalWorker_ = nullptr;
    HANDLE removalStarter_ = nullptr;
    DWORD workerId_ = 0, starterId_ = 0;
    bool starterActive_ = false;  // under removalLock_: the starter will look at the queue again
    CriticalSection removalLock_;
    std::vector<std::wstring> running_;
    CriticalSection runningLock_;
};

// The record an application unknown to the game library gets (its id upper-cased).
bool MakeDefaultAppRecord(const wchar_t* id, GrydAppInfo* out);

}  // namespace gryd
