// Whether an address from outside (a setting, a layout, a server's answer) may be handed to
// the shell or fetched as a web page: "open" starts any program or file it is given.
#pragma once

#include <string>

namespace wlweb {

// True for an http:// or https:// address (scheme in any case) with no control characters.
bool IsWebAddress(const std::wstring& address);

}  // namespace wlweb
