// Connecting an event sink to an object's connection point and taking it off again.
#pragma once
#include <windows.h>
#include <ocidl.h>

namespace wlcom {

// Finds the connection point of `source` for `iid` and advises `sink` to it. On success
// *point holds the point (a reference) and *cookie the connection; on failure both are
// cleared and the point is let go.
HRESULT AdviseSink(IUnknown* source, const IID& iid, IUnknown* sink, IConnectionPoint** point, DWORD* cookie) noexcept;

// Ends a connection AdviseSink made and lets go of the point; both are cleared. A null
// point or a zero cookie is fine.
void UnadviseSink(IConnectionPoint** point, DWORD* cookie) noexcept;

}  // namespace wlcom
