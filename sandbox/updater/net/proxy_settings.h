// The proxy record of the update service. The service's settings reader fills it; the HTTP
// client and the download tasks keep copies of it.
#pragma once

#include <cstdint>

namespace zavoupd {

enum ProxyType : uint32_t { kProxyNone = 0, kProxyHttp = 1, kProxySocks5 = 2 };

struct ProxySettings {
    uint32_t type;  // ProxyType; any other nonzero value fails every connection
    char server[256];
    uint32_t port;
    char user[32];
    char password[32];
};

}  // namespace zavoupd
