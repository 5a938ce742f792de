/*
 * Holds the one module object its callers share and reads its path, returning empty text for a
 * path cut short.
 */
#include "module.h"

namespace wlcom {

ComModule& Module() noexcept {
    static ComModule module;
    return module;
}

std::wstring ComModule::Path() const {
    wchar_t buffer[MAX_PATH * 2];
    DWORD n = GetModuleFileNameW(module_, buffer, sizeof buffer / sizeof buffer[0]);
    if (n == 0 || n >= sizeof buffer / sizeof buffer[0]) return std::wstring();
    return std::wstring(buffer, n);
}

}  // namespace wlcom
