// What the game service's transfer and library tests share: the scripted server's request
// log, unique tags, and a clock that moves only when the test moves it.
#pragma once
#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "service_env.h"

namespace grydtest {

// A text unique to this process and call, for request paths that parallel tests never share.
std::string Tag();
std::wstring Wide(const std::string& text);

// "http://127.0.0.1:<port of the fixture>" + path.
std::wstring FixtureUrl(const wchar_t* fixture, const std::string& path);
// The lines of the fixture's requests.log that contain `needle`.
std::vector<std::string> RequestLines(const wchar_t* fixture, const std::string& needle);
// Waits up to `ms` for at least `count` such lines.
bool WaitForRequests(const wchar_t* fixture, const std::string& needle, size_t count, DWORD ms);
// A float field ("start", "end") of a log line; -1 when missing.
double Field(const std::string& line, const char* name);

// A service clock that stands still until Advance; Sleep returns once the clock has
// passed its end, or after 20 ms of real time (so that a stopping thread is never held).
class SteppedClock final : public gryd::Clock {
public:
    SteppedClock() { gryd::SetServiceClock(this); }
    ~SteppedClock() override { gryd::SetServiceClock(nullptr); }
    DWORD Ticks() override;
    void Sleep(DWORD ms) override;
    // A background wait lasts until the clock has been moved past its end, or `stop`.
    bool Wait(DWORD ms, bool (*stop)(void*), void* context) override;
    void Advance(DWORD ms);

private:
    std::mutex lock_;
    std::condition_variable moved_;
    DWORD now_ = 1000;
};

}  // namespace grydtest
