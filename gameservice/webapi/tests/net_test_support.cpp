/*
 * Lets a test see from a fixture server's log what was asked of it, and drive timed code without
 * long real waits. WaitForRequests polls RequestLines, which reads the whole log anew on each
 * call, and Field takes a number out of a line found that way. SteppedClock keeps one tick value
 * under a lock; waiting threads look at it in short real-time slices, and Advance moves it and
 * wakes them.
 */
#include "net_test_support.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "test_env.h"

namespace grydtest {

std::string Tag() {
    static LONG counter = 0;
    char text[64];
    snprintf(text, sizeof text, "t%lu-%lu-%ld", GetCurrentProcessId(), GetTickCount(), InterlockedIncrement(&counter));
    return text;
}

// Widens byte by byte, so it suits ASCII text alone.
std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

std::wstring FixtureUrl(const wchar_t* fixture, const std::string& path) {
    return L"http://127.0.0.1:" + std::to_wstring(wltest::FixturePort(fixture)) + Wide(path);
}

std::vector<std::string> RequestLines(const wchar_t* fixture, const std::string& needle) {
    std::string text;
    std::vector<std::string> lines;
    if (!wltest::ReadWholeFile(wltest::FixtureFile(fixture, L"requests.log"), &text)) return lines;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        if (end == std::string::npos) break;  // a line the server is still writing
        std::string line = text.substr(at, end - at);
        if (line.find(needle) != std::string::npos) lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

bool WaitForRequests(const wchar_t* fixture, const std::string& needle, size_t count, DWORD ms) {
    const DWORD start = GetTickCount();
    for (;;) {
        if (RequestLines(fixture, needle).size() >= count) return true;
        // The unsigned difference stays right when the tick count wraps.
        if (GetTickCount() - start > ms) return false;
        ::Sleep(50);
    }
}

double Field(const std::string& line, const char* name) {
    const std::string key = std::string("\"") + name + "\": ";
    const size_t at = line.find(key);
    if (at == std::string::npos) return -1;
    return atof(line.c_str() + at + key.size());
}

DWORD SteppedClock::Ticks() {
    std::lock_guard<std::mutex> hold(lock_);
    return now_;
}

void SteppedClock::Sleep(DWORD ms) {
    std::unique_lock<std::mutex> hold(lock_);
    const DWORD end = now_ + ms;
    // The signed difference makes the comparison hold across a wrap of now_.
    moved_.wait_for(hold, std::chrono::milliseconds(20), [&] { return static_cast<LONG>(now_ - end) >= 0; });
}

bool SteppedClock::Wait(DWORD ms, bool (*stop)(void*), void* context) {
    std::unique_lock<std::mutex> hold(lock_);
    const DWORD end = now_ + ms;
    for (;;) {
        // This runs with lock_ held, so the stop function must not call back into this clock.
        if (stop && stop(context)) return false;
        if (static_cast<LONG>(now_ - end) >= 0) return true;
        // The 20 ms limit lets a stop be noticed although nothing signals it.
        moved_.wait_for(hold, std::chrono::milliseconds(20));
    }
}

void SteppedClock::Advance(DWORD ms) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        now_ += ms;
    }
    moved_.notify_all();
}

}  // namespace grydtest
