/*
 * Hands out the COM-style component and the downloaders it creates. GetDownloaderObject makes a
 * component with one reference; CreateDownloader lists each new downloader under the lock, and
 * ReleaseDownloader takes it off the list before deleting it. A module-wide counter, changed with
 * interlocked calls, tells whether objects are still alive. Callers must release their downloaders
 * before the component's last reference.
 */
#include <curl/curl.h>

#include "component.h"

#include <new>

#include "multi_download.h"

namespace zeldl {

namespace {
volatile LONG g_liveObjects = 0;
}  // namespace

void AddLiveObject() { InterlockedIncrement(&g_liveObjects); }
void RemoveLiveObject() { InterlockedDecrement(&g_liveObjects); }
// Exchanging 0 for 0 changes nothing and returns the current value as an atomic read.
LONG LiveObjectCount() { return InterlockedCompareExchange(&g_liveObjects, 0, 0); }

ZelDownloaderImpl::ZelDownloaderImpl() { AddLiveObject(); }

ZelDownloaderImpl::~ZelDownloaderImpl() {
    {
        // The caller releases its downloaders first; what is left is only forgotten.
        ZELUP::Zel::KLockGuard guard(lock_);
        downloaders_.clear();
    }
    RemoveLiveObject();
}

HRESULT ZelDownloaderImpl::QueryInterface(REFIID iid, void** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IZelDownloader)) {
        AddRef();
        *out = static_cast<IZelDownloader*>(this);
        return S_OK;
    }
    return E_NOINTERFACE;
}

ULONG ZelDownloaderImpl::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }

ULONG ZelDownloaderImpl::Release() {
    LONG n = InterlockedDecrement(&refs_);
    // The count is kept in n because refs_ is gone once the object deletes itself.
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
}

HRESULT ZelDownloaderImpl::CreateDownloader(IDownloader** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    // The nothrow form turns lack of memory into an HRESULT, so no exception from the allocation
    // crosses the DLL boundary.
    auto* d = new (std::nothrow) KMultiTaskDownload;
    if (!d) return E_OUTOFMEMORY;
    {
        ZELUP::Zel::KLockGuard guard(lock_);
        downloaders_.push_back(d);
    }
    *out = d;
    return S_OK;
}

HRESULT ZelDownloaderImpl::ReleaseDownloader(IDownloader* downloader) {
    if (!downloader) return E_INVALIDARG;
    {
        ZELUP::Zel::KLockGuard guard(lock_);
        auto it = downloaders_.begin();
        while (it != downloaders_.end() && *it != downloader) ++it;
        // Pointers are only compared, so one that is not in the list gives E_FAIL without being
        // touched.
        if (it == downloaders_.end()) return E_FAIL;
        downloaders_.erase(it);
    }
    delete downloader;  // outside the lock: it cleans up a libcurl multi handle
    return S_OK;
}

HRESULT GetDownloaderObject(REFIID iid, void** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (!IsEqualGUID(iid, IID_IZelDownloader)) return E_NOINTERFACE;
    auto* c = new (std::nothrow) ZelDownloaderImpl;
    if (!c) return E_OUTOFMEMORY;
    // refs_ starts at 0; this makes it 1, the reference the caller owns.
    c->AddRef();
    *out = static_cast<IZelDownloader*>(c);
    return S_OK;
}

}  // namespace zeldl
