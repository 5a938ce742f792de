/*
 * Connects a sink by going from the source to its container, then to the point for the wanted
 * interface, and undoes this with the point and cookie that the caller kept.
 */
#include "connection_point.h"

#include "com_ptr.h"

namespace wlcom {

HRESULT AdviseSink(IUnknown* source, const IID& iid, IUnknown* sink, IConnectionPoint** point, DWORD* cookie) noexcept {
    if (!point || !cookie) return E_POINTER;
    *point = nullptr;
    *cookie = 0;
    if (!source || !sink) return E_POINTER;
    ComPtr<IConnectionPointContainer> container;
    HRESULT hr = source->QueryInterface(IID_IConnectionPointContainer, container.OutVoid());
    if (FAILED(hr)) return hr;
    if (!container) return E_NOINTERFACE;
    ComPtr<IConnectionPoint> found;
    hr = container->FindConnectionPoint(iid, found.Out());
    if (FAILED(hr)) return hr;
    if (!found) return E_NOINTERFACE;
    DWORD made = 0;
    hr = found->Advise(sink, &made);
    // On this return the holder releases the point; only the Detach below passes its reference to
    // the caller.
    if (FAILED(hr)) return hr;
    *point = found.Detach();
    *cookie = made;
    return S_OK;
}

void UnadviseSink(IConnectionPoint** point, DWORD* cookie) noexcept {
    if (point && *point) {
        // Unadvise needs the point, so it comes before the release.
        if (cookie && *cookie) (*point)->Unadvise(*cookie);
        ReleaseField(*point);
    }
    if (cookie) *cookie = 0;
}

}  // namespace wlcom
