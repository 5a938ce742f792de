// ZelDownloaderImpl: the component the store gets from DllGetClassObject.
#pragma once

#include <list>

#include "downloader.h"
#include "zel/klocker.h"

namespace zeldl {

class ZelDownloaderImpl : public IZelDownloader {
public:
    ZelDownloaderImpl();
    ~ZelDownloaderImpl() override;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE Initialize() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE UnInitialize() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetOption(LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateDownloader(IDownloader** out) override;
    HRESULT STDMETHODCALLTYPE ReleaseDownloader(IDownloader* downloader) override;

private:
    volatile LONG refs_ = 0;
    // Downloaders are created and released from several threads at once.
    ZELUP::Zel::KLocker lock_;
    std::list<IDownloader*> downloaders_;
};

// Components and downloaders alive in this module: DllCanUnloadNow answers S_FALSE while
// any exists (their code would vanish under the caller).
void AddLiveObject();
void RemoveLiveObject();
LONG LiveObjectCount();

// The body of the DllGetClassObject export.
HRESULT GetDownloaderObject(REFIID iid, void** out);

}  // namespace zeldl
