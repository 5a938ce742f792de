// The client configuration files: update.cfg beside the library (server addresses) and
// server_option.ini in the common data folder (the HTTP proxy).
#pragma once
#include <string>

namespace gryd {

// `out` = the default (empty for null); then, when update.cfg is loaded and holds
// update_cfg/<element> with a value for `attribute`, that value and true. The file is
// loaded on the first query that finds it readable and kept for the rest of the process.
bool ReadUpdateCfg(const wchar_t* defaultText, std::wstring* out, const wchar_t* element, const wchar_t* attribute);

// [Proxy] of server_option.ini, read anew on every call. The integer readers answer
// whether the key is present (`*out` 0 otherwise); the text readers the text's length.
bool ReadProxyType(int* out);
int ReadProxyServer(std::wstring* out);
bool ReadProxyPort(int* out);
int ReadProxyUserName(std::wstring* out);
int ReadProxyPassword(std::wstring* out);

// What the transfers make of the proxy settings.
struct ProxySetting {
    bool use = false;
    bool http = true;         // else SOCKS5
    std::string address;      // "server:port", ANSI
    std::string credentials;  // "user:password", ANSI; empty when not both are set
};
ProxySetting ReadProxySetting();

// True when the stream of `path` starts with the PXBF header.
bool HasPxbfHeader(const wchar_t* path);

}  // namespace gryd
