// A window that hosts one ActiveX control in place: the window class "AtlAxWin90", whose
// window text names the control by ProgID or "{CLSID}". A host made without text stays
// empty until AxHostCreateControl gives it one. The host keeps the control sized to its
// client area and deactivates, closes and releases it when the window is destroyed.
// Events stay the caller's business, through the control's own connection points.
// UI thread only; COM must be initialised (apartment) on that thread.
#pragma once

#include <windows.h>
#include <unknwn.h>

namespace wlwin {

constexpr const wchar_t* kAxHostClassName = L"AtlAxWin90";

// Registers the host class for the process; repeats are fine. True when it is registered.
bool AxHostRegister() noexcept;

// Creates the control named by `name` (ProgID or "{CLSID}") in process, sites it and
// activates it in place. Fails when the host already holds a control or the control
// cannot be created; the host then stays as it was.
HRESULT AxHostCreateControl(HWND host, const wchar_t* name) noexcept;

// The hosted control's IUnknown, with a reference for the caller. E_FAIL when empty.
HRESULT AxHostGetControl(HWND host, IUnknown** out) noexcept;

}  // namespace wlwin
