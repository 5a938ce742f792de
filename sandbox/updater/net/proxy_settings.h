// The proxy record of the update service. The service's settings reader fills it; the HTTP
// client and the download tasks keep copies of it.
#pragma once

#include <cstddef>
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
static_assert(sizeof(ProxySettings) == 328 && offsetof(ProxySettings, port) == 260 &&
                  offsetof(ProxySettings, password) == 296,
              "the settings reader fills this record field by field at these offsets");

}  // namespace zavoupd
