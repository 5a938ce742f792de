#include "shared_event.h"

#include <sddl.h>

#include <string>

#include "service_env.h"

namespace gryd {
namespace {

// SYSTEM and Administrators: all rights; Authenticated Users: wait, set and reset.
const wchar_t kEventAccess[] = L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00100002;;;AU)";

}  // namespace

HANDLE OpenOrCreateSharedEvent(const wchar_t* name, bool manualReset, bool* existed) {
    if (existed) *existed = false;
    const std::wstring full = KernelObjectName(name);
    for (int round = 0; round < 2; ++round) {
        HANDLE event = OpenEventW(kSharedEventRights, FALSE, full.c_str());
        if (event) {
            if (existed) *existed = true;
            return event;
        }
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kEventAccess, SDDL_REVISION_1, &descriptor,
                                                                  nullptr))
            return nullptr;
        SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, FALSE};
        event = CreateEventW(&attributes, manualReset ? TRUE : FALSE, FALSE, full.c_str());
        const DWORD error = GetLastError();
        LocalFree(descriptor);
        if (event && error != ERROR_ALREADY_EXISTS) return event;
        // Made by another process between the two calls: open it with the shared rights.
        if (event) CloseHandle(event);
    }
    return nullptr;
}

}  // namespace gryd
