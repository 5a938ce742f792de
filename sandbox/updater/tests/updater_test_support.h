// What the update service's tests share: fixture logs as JSON lines, the served pattern, and
// a capture of the download layer's diagnostics.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace updtest {

// Byte i of every file the scripted server sends.
inline unsigned char patternByte(uint64_t i) { return static_cast<unsigned char>((i * 7 + i / 65536) & 255); }
std::string pattern(uint64_t start, size_t count);

// The lines of a fixture's requests.log (STATE/NAME/requests.log) that contain `needle`.
std::vector<std::string> logLines(const wchar_t* fixture, const std::string& needle);
// A JSON field of one log line: its text (strings unescaped for \" \\ \r \n), "" for null.
std::string field(const std::string& line, const char* name);
long long number(const std::string& line, const char* name);

// A port stored in a fixture's state folder (e.g. second.port), or 0.
int statePort(const wchar_t* fixture, const wchar_t* file);
// A port of ports.json in a fixture's state folder, or 0.
int jsonPort(const wchar_t* fixture, const char* key);

// Collects what the download layer prints (diagnostics) while alive.
class DiagCapture {
public:
    DiagCapture();
    ~DiagCapture();
    std::string text() const;
};

// The Last-Modified time every scripted file carries.
SYSTEMTIME servedTime();
// Runs zavoupd_fetch.exe (beside the test) with `args`; kills it after `killAfterMs` when
// that is not 0. Gives its exit code.
DWORD runFetchDriver(const std::wstring& args, DWORD killAfterMs, bool* killed);
// The same, killed as soon as `killWhen` answers true (polled while it runs, for 2 minutes).
DWORD runFetchDriverUntil(const std::wstring& args, const std::function<bool()>& killWhen, bool* killed);
// A file's last-write time in whole seconds since 1601, 0 when it cannot be read.
uint64_t writeSeconds(const std::wstring& path);
// servedTime() in the same unit.
uint64_t servedSeconds();

// A unique tag for URLs, so each test finds its own requests in the shared logs.
std::string uniqueTag(const char* name);

// A copy of the service stand-in `standinExe`, laid in `folder` with `script` beside it and
// registered (own process, demand start) and started as service `name`; true once it runs.
bool startStandInService(const std::wstring& name, const std::wstring& standinExe, const std::wstring& folder,
                         const std::string& script);
// Stops and deletes service `name` if it exists; a copy left in STOP_PENDING is ended by its
// process id first.
void removeStandInService(const std::wstring& name);

}  // namespace updtest
