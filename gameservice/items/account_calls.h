// The two account calls the application manager makes: the software list is synchronised
// when an application is opened and an application leaves it when it is deleted. They are
// made only when the service has an account object; AccountCallsOf is the one place that
// reaches that object's interface.
#pragma once
#include <windows.h>
#include <unknwn.h>

// {5B0E7F31-6C2A-4E59-9D4B-2F8A61C3E7D0}
inline constexpr GUID IID_IAppAccountCalls = {
    0x5B0E7F31, 0x6C2A, 0x4E59, {0x9D, 0x4B, 0x2F, 0x8A, 0x61, 0xC3, 0xE7, 0xD0}};

struct IAppAccountCalls : public IUnknown {
    // The application `id` (upper case) was opened with `commandLine`.
    STDMETHOD(syncSoftware)(const wchar_t* id, const wchar_t* commandLine) = 0;
    // The application `id` (as the caller named it) was deleted.
    STDMETHOD(deleteSyncedSoftware)(const wchar_t* id, int flag) = 0;
};

namespace gryd {

// The account calls of the service's account object (a new reference), or null when
// there is no account object or it does not offer them.
IAppAccountCalls* AccountCallsOf(IUnknown* account);

}  // namespace gryd
