#include "web_address.h"

#include <cwchar>

namespace wlweb {

bool IsWebAddress(const std::wstring& address) {
    const wchar_t* a = address.c_str();
    if (_wcsnicmp(a, L"http://", 7) != 0 && _wcsnicmp(a, L"https://", 8) != 0) return false;
    for (wchar_t c : address)
        if (c < 0x20 || c == 0x7F) return false;  // a line break or NUL would end what the shell sees
    return true;
}

}  // namespace wlweb
