// The one clock and sleep of the update family. Waits, retries and age checks read the
// tick count and sleep through here, so that tests can put a virtual clock in its place.
#pragma once

#include <windows.h>

#include <cstdint>

namespace ZELUP {
namespace Zel {

class IClockSource {
public:
    virtual ~IClockSource() = default;
    virtual uint32_t TickCount() = 0;  // milliseconds, wraps like GetTickCount
    virtual void Sleep(uint32_t ms) = 0;
    virtual uint32_t TimeIncrement100ns() = 0;  // the system clock's increment
};

// The source in use (the real one unless a test set another).
IClockSource& Clock();
// Puts a source in place for the whole process; null puts the real one back. Not locked:
// tests set it before the code under test starts threads.
void SetClockSource(IClockSource* source);

inline uint32_t TickCount() { return Clock().TickCount(); }
inline void Sleep(uint32_t ms) { Clock().Sleep(ms); }

// The clock's time increment in whole milliseconds (truncated); the poll interval of waits
// that pump messages.
uint32_t GetClockTickMs();

// The engine's pauses: `ticks` clock increments less 1 ms, never below 0 (an increment under
// 1 ms would otherwise give a sleep of 0xFFFFFFFF ms).
uint32_t PauseMs(uint32_t ticks);
inline uint32_t OneTickPauseMs() { return PauseMs(1); }
inline uint32_t FiveTickPauseMs() { return PauseMs(5); }

}  // namespace Zel
}  // namespace ZELUP
