// The source probe of a task with a reference time: asks the source server over WinINet for
// the remote file's modification time. WinINet is reached through a table of entry points
// so that tests can put their own in place (a connect that never returns, for one).
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <wininet.h>

#include <cstdint>
#include <string>

namespace front {

struct InternetApi {
    HINTERNET(WINAPI* open)(LPCWSTR agent, DWORD access, LPCWSTR proxy, LPCWSTR bypass, DWORD flags);
    HINTERNET(WINAPI* connect)(HINTERNET internet, LPCWSTR server, INTERNET_PORT port, LPCWSTR user,
                               LPCWSTR password, DWORD service, DWORD flags, DWORD_PTR context);
    HINTERNET(WINAPI* openRequest)(HINTERNET connection, LPCWSTR verb, LPCWSTR object, LPCWSTR version,
                                   LPCWSTR referrer, LPCWSTR* accept, DWORD flags, DWORD_PTR context);
    BOOL(WINAPI* sendRequest)(HINTERNET request, LPCWSTR headers, DWORD headersLength, LPVOID optional,
                              DWORD optionalLength);
    BOOL(WINAPI* queryInfo)(HINTERNET request, DWORD level, LPVOID buffer, LPDWORD length, LPDWORD index);
    BOOL(WINAPI* setOption)(HINTERNET handle, DWORD option, LPVOID buffer, DWORD length);
    BOOL(WINAPI* readFile)(HINTERNET handle, LPVOID buffer, DWORD size, LPDWORD read);
    BOOL(WINAPI* ftpCommand)(HINTERNET connection, BOOL expectResponse, DWORD flags, LPCWSTR command,
                             DWORD_PTR context, HINTERNET* response);
    BOOL(WINAPI* lastResponse)(LPDWORD error, LPWSTR buffer, LPDWORD length);
    BOOL(WINAPI* closeHandle)(HINTERNET handle);
};

// The entries in force; the system's WinINet until a test replaces some.
InternetApi& ProbeApi();
void RestoreProbeApi();

struct ProbeProxy {
    bool inUse = false;
    std::wstring host;
    int port = 0;
    std::wstring user;
    std::wstring password;
};

struct ProbeUrl {
    bool http = true;  // else ftp
    std::wstring host;
    int port = 0;
    std::wstring user;
    std::wstring password;
    std::wstring path;
};

// False for a URL without "://" or with a scheme other than http and ftp.
bool SplitProbeUrl(const std::wstring& url, ProbeUrl* out);

// The remote time (FILETIME units for http, seconds since 1970 for ftp), or 0 when none was
// found or `stopEvent` fired. Waits at most six times a second for the stop event and a
// second for the connection, so a server that never answers costs about 12 s.
uint64_t ProbeRemoteTime(const std::wstring& url, const ProbeProxy& proxy, HANDLE stopEvent);

// "213 YYYYMMDDhhmmss[.fff]" as local time, in seconds since 1970; 0 when malformed.
uint64_t MdtmReplyToTime(const std::wstring& reply);

}  // namespace front
