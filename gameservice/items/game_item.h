// CGrydGameItem: the object that stands for one application inside the service. The game
// manager makes one per application id from its game-library record and reaches it only
// through IGrydGameItem. This file holds the interface, the item's construction and
// destruction and its identity; its package work (load, run, close, remove, update,
// install) answers E_NOTIMPL until it is built.
//
// Threads: the item's links are plain pointers into the connection and the service,
// which outlive it; threadLock guards the worker thread handle.
#pragma once
#include <windows.h>
#include <unknwn.h>

#include <string>

#include "gryd_core.h"
#include "critical_section.h"
#include "sandbox_sink.h"

namespace gryd {
class DownloadWorker;
}

// {F1D28B02-DEC3-4783-A943-2B41FFCD1CAE}
inline constexpr GUID IID_IGrydGameItem = {
    0xF1D28B02, 0xDEC3, 0x4783, {0xA9, 0x43, 0x2B, 0x41, 0xFF, 0xCD, 0x1C, 0xAE}};

// The item's own copy of a request to load and run; texts are BSTRs owned by the record.
struct LaunchRequest {
    BSTR commandLine;
    BSTR arguments;
    std::int32_t openOptionsOverride;  // -1: the record's openOptions
    std::int32_t runAfterLoad;         // 1 start the program after the load
    BSTR dataServers;
    std::int32_t protocol;  // -1: the settings' (used only with dataServers)
    BSTR serverExtra1;
    BSTR serverExtra2;
    BSTR upsServer;
    BSTR initialBlocksServer;
};

// The game manager's second interface: lets one item find another's program.
struct GrydHostLookup {
    virtual HRESULT STDMETHODCALLTYPE lookupEntryPath(const wchar_t* hostAppId, BSTR entryName, BSTR* path) = 0;

protected:
    ~GrydHostLookup() = default;
};

struct IGrydGameItem : public IUnknown {
    STDMETHOD(getAppId)(BSTR* out) = 0;
    STDMETHOD(getAppName)(BSTR* out) = 0;
    STDMETHOD(getLoadState)(int* out) = 0;
    STDMETHOD(run)(LaunchRequest* request) = 0;
    STDMETHOD(isIdle)(int* out) = 0;
    STDMETHOD(close)(int wait) = 0;
    STDMETHOD(removeData)(int wait) = 0;
    STDMETHOD(cancel)() = 0;
    STDMETHOD(isCancelled)() = 0;
    STDMETHOD(update)(int wait) = 0;
    STDMETHOD(getEntryPath)(BSTR name, BSTR* out) = 0;
    STDMETHOD(setDownloadActive)(int value) = 0;
    STDMETHOD(isReady)() = 0;
    STDMETHOD(setPackageProperty)(BSTR name, BSTR value) = 0;
    STDMETHOD(setPackageValue)(BSTR text) = 0;
    STDMETHOD(getPackageProperty)(BSTR name, int* out) = 0;
    STDMETHOD(install)(const wchar_t* folder, int wait) = 0;
    STDMETHOD(pauseDownload)() = 0;
    STDMETHOD(resumeDownload)() = 0;
    STDMETHOD(getIcon)(BSTR* out, IUnknown* completion) = 0;
};

namespace gryd {

// What every item is made with. All but `service` are required.
struct GameItemLinks {
    SandboxSinkPair* sinks = nullptr;
    IUnknown* configure = nullptr;  // GrydConfigure
    DownloadWorker* downloadWorker = nullptr;
    GrydHostLookup* hostLookup = nullptr;
    IUnknown* service = nullptr;
};

class CGrydGameItem final : public IGrydGameItem {
public:
    // A new item with one reference and a deep copy of `record`; E_INVALIDARG when a
    // required link or the record is missing, E_OUTOFMEMORY when the copy fails.
    static HRESULT Create(const GameItemLinks& links, const GrydAppInfo* record, CGrydGameItem** out);

    STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    STDMETHODIMP getAppId(BSTR* out) override;
    STDMETHODIMP getAppName(BSTR* out) override;
    STDMETHODIMP getLoadState(int* out) override;
    STDMETHODIMP run(LaunchRequest*) override { return E_NOTIMPL; }
    STDMETHODIMP isIdle(int*) override { return E_NOTIMPL; }
    STDMETHODIMP close(int) override { return E_NOTIMPL; }
    STDMETHODIMP removeData(int) override { return E_NOTIMPL; }
    STDMETHODIMP cancel() override;
    STDMETHODIMP isCancelled() override;
    STDMETHODIMP update(int) override { return E_NOTIMPL; }
    STDMETHODIMP getEntryPath(BSTR, BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP setDownloadActive(int value) override;
    STDMETHODIMP isReady() override { return E_NOTIMPL; }
    STDMETHODIMP setPackageProperty(BSTR, BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP setPackageValue(BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP getPackageProperty(BSTR, int*) override { return E_NOTIMPL; }
    STDMETHODIMP install(const wchar_t*, int) override { return E_NOTIMPL; }
    STDMETHODIMP pauseDownload() override;
    STDMETHODIMP resumeDownload() override;
    STDMETHODIMP getIcon(BSTR*, IUnknown*) override { return E_NOTIMPL; }

private:
    CGrydGameItem(const GameItemLinks& links);
    ~CGrydGameItem();

    LONG refs_ = 1;
    GameItemLinks links_;
    GrydAppInfo info_;
    volatile LONG packageOpen_ = 0;
    volatile LONG loading_ = 0;
    volatile LONG cancelled_ = 0;
    volatile LONG entryFound_ = 1;
    volatile LONG downloadPaused_ = 0;
    volatile LONG downloadActive_ = -1;
    CriticalSection threadLock_;  // guards workerThread_
    HANDLE workerThread_ = nullptr;
    HANDLE statusThread_ = nullptr;
    std::wstring installFolder_;
    DWORD idleSince_ = 0;
    int lastProcessCount_ = 0;
};

// How the game manager makes items; tests put doubles in their place. The factory answers
// like CGrydGameItem::Create, with a new reference in `out`.
using GameItemFactory = HRESULT (*)(const GameItemLinks& links, const GrydAppInfo* record, IGrydGameItem** out);
HRESULT CreateGameItem(const GameItemLinks& links, const GrydAppInfo* record, IGrydGameItem** out);
// Null restores CGrydGameItem.
void SetGameItemFactory(GameItemFactory factory);

// The process-wide stop-all flag, set only while the game manager stops every item: the
// items' threads then return at once and their package callbacks answer E_ABORT.
bool StopAllRequested();
void SetStopAllRequested(bool on);

}  // namespace gryd
