#include "game_item.h"

#include <new>

namespace gryd {
namespace {

HRESULT MakeRealItem(const GameItemLinks& links, const GrydAppInfo* record, IGrydGameItem** out) {
    CGrydGameItem* item = nullptr;
    const HRESULT hr = CGrydGameItem::Create(links, record, &item);
    if (SUCCEEDED(hr)) *out = item;
    return hr;
}

GameItemFactory g_factory = MakeRealItem;
volatile LONG g_stopAll = 0;

HRESULT CopyText(BSTR text, BSTR* out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (!text) return S_OK;
    *out = SysAllocStringLen(text, SysStringLen(text));
    return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

CGrydGameItem::CGrydGameItem(const GameItemLinks& links) : links_(links) { info_.Clear(); }

CGrydGameItem::~CGrydGameItem() {
    // A worker that does not end within a second is cut off: the item is going and no
    // one waits for its result.
    if (workerThread_) {
        if (WaitForSingleObject(workerThread_, 1000) == WAIT_TIMEOUT) TerminateThread(workerThread_, 1);
        CloseHandle(workerThread_);
    }
    if (statusThread_) {
        if (WaitForSingleObject(statusThread_, 0) == WAIT_TIMEOUT) TerminateThread(statusThread_, 1);
        CloseHandle(statusThread_);
    }
    info_.Free();
}

HRESULT CGrydGameItem::Create(const GameItemLinks& links, const GrydAppInfo* record, CGrydGameItem** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (!links.sinks || !links.configure || !links.downloadWorker || !links.hostLookup || !record) return E_INVALIDARG;
    CGrydGameItem* item = new (std::nothrow) CGrydGameItem(links);
    if (!item) return E_OUTOFMEMORY;
    if (!item->info_.CopyFrom(*record)) {
        item->Release();
        return E_OUTOFMEMORY;
    }
    *out = item;
    return S_OK;
}

STDMETHODIMP CGrydGameItem::QueryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IGrydGameItem)) {
        *out = static_cast<IGrydGameItem*>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CGrydGameItem::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }

STDMETHODIMP_(ULONG) CGrydGameItem::Release() {
    const LONG n = InterlockedDecrement(&refs_);
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
}

STDMETHODIMP CGrydGameItem::getAppId(BSTR* out) { return CopyText(info_.appId, out); }
STDMETHODIMP CGrydGameItem::getAppName(BSTR* out) { return CopyText(info_.name, out); }

STDMETHODIMP CGrydGameItem::getLoadState(int* out) {
    if (!out) return E_INVALIDARG;
    *out = loading_;
    return S_OK;
}

STDMETHODIMP CGrydGameItem::cancel() {
    InterlockedExchange(&cancelled_, 1);
    return S_OK;
}

STDMETHODIMP CGrydGameItem::isCancelled() { return cancelled_; }

STDMETHODIMP CGrydGameItem::setDownloadActive(int value) {
    InterlockedExchange(&downloadActive_, value);
    return S_OK;
}

STDMETHODIMP CGrydGameItem::pauseDownload() {
    InterlockedExchange(&downloadPaused_, 1);
    return S_OK;
}

STDMETHODIMP CGrydGameItem::resumeDownload() {
    InterlockedExchange(&downloadPaused_, 0);
    return S_OK;
}

HRESULT CreateGameItem(const GameItemLinks& links, const GrydAppInfo* record, IGrydGameItem** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    return g_factory(links, record, out);
}

void SetGameItemFactory(GameItemFactory factory) { g_factory = factory ? factory : MakeRealItem; }

bool StopAllRequested() { return InterlockedCompareExchange(&g_stopAll, 0, 0) != 0; }
void SetStopAllRequested(bool on) { InterlockedExchange(&g_stopAll, on ? 1 : 0); }

}  // namespace gryd
