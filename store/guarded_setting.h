// The engine's settings object takes no lock of its own, yet download threads read the cache
// folder while the settings dialog changes and saves it on the UI thread. The controller hands
// out only this wrapper, which lets one call at a time through to the object.
#pragma once

#include <windows.h>

#include "shelvant.h"

class CGuardedSetting : public IShelvantSetting {
public:
    // Takes a reference of its own to `inner`.
    explicit CGuardedSetting(IShelvantSetting* inner);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    HRESULT STDMETHODCALLTYPE LoadSetting(BSTR path) override;
    HRESULT STDMETHODCALLTYPE SaveSetting() override;
    HRESULT STDMETHODCALLTYPE GetCachePath(BSTR* path) override;
    HRESULT STDMETHODCALLTYPE SetCachePath(BSTR path) override;
    HRESULT STDMETHODCALLTYPE GetDefaultCachePath(BSTR* path) override;
    HRESULT STDMETHODCALLTYPE GetTaskCount(ULONG* count) override;
    HRESULT STDMETHODCALLTYPE SetTaskCount(ULONG count) override;

private:
    virtual ~CGuardedSetting();
    template <typename Call>
    HRESULT Guarded(Call call);

    IShelvantSetting* inner_;
    CRITICAL_SECTION lock_;
    LONG refs_ = 1;
};
