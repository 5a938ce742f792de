/*
 * Hands out one shared clock: a replacement published through an atomic pointer, or, while that
 * pointer is null, a process-wide object that forwards to Win32; a replacement is neither owned
 * nor deleted here.
 */
#include "engine_clock.h"
#include <atomic>

namespace {

class RealClock final : public EngineClock {
public:
    ULONGLONG Now() override { return GetTickCount(); }  // XP has no GetTickCount64
    void Sleep(DWORD ms) override { ::Sleep(ms); }
    DWORD WaitAny(const HANDLE* handles, DWORD count, DWORD ms) override {
        return WaitForMultipleObjects(count, handles, FALSE, ms);
    }
};

RealClock g_real;
std::atomic<EngineClock*> g_clock{nullptr};

}  // namespace

EngineClock& CurrentEngineClock() noexcept {
    EngineClock* clock = g_clock.load();
    return clock ? *clock : g_real;
}

void SetEngineClock(EngineClock* clock) noexcept { g_clock.store(clock); }
