/*
 * Supplies time through one replaceable source, which is the system clock by default, and turns
 * tick counts into pause lengths.
 */
#include "zel/clock.h"

namespace ZELUP {
namespace Zel {

namespace {
class SystemClock : public IClockSource {
public:
    uint32_t TickCount() override { return GetTickCount(); }
    void Sleep(uint32_t ms) override { ::Sleep(ms); }
    uint32_t TimeIncrement100ns() override {
        DWORD adjustment = 0, increment = 0;
        BOOL disabled = FALSE;
        if (!GetSystemTimeAdjustment(&adjustment, &increment, &disabled)) return 156250;
        return increment;
    }
};

SystemClock g_system;
IClockSource* g_source = &g_system;
}  // namespace

IClockSource& Clock() { return *g_source; }
// Null restores the system clock. The source is not owned and must outlive its use.
void SetClockSource(IClockSource* source) { g_source = source ? source : &g_system; }

uint32_t GetClockTickMs() { return Clock().TimeIncrement100ns() / 10000; }

// One millisecond less than the ticks span: with 15 ms ticks, 2 give 29. The cap stays below
// INFINITE.
uint32_t PauseMs(uint32_t ticks) {
    uint64_t total = static_cast<uint64_t>(GetClockTickMs()) * ticks;
    if (total == 0) return 0;
    total -= 1;
    return total > 0xFFFFFFFEu ? 0xFFFFFFFEu : static_cast<uint32_t>(total);
}

}  // namespace Zel
}  // namespace ZELUP
