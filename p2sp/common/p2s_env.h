// What the P2SP family takes from its surroundings, in one place so that tests can replace
// it: the clock behind every tick, sleep and timed wait; the fixed 60 s network waits; the
// user's language and locale; host-name lookups; the adapter list and the volume serial.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace p2s {

// Every tick, sleep and timed wait of the family goes through the installed clock.
class Clock {
public:
    virtual ~Clock() = default;
    virtual uint32_t TickMs() = 0;
    virtual void SleepMs(uint32_t ms) = 0;
    // WaitForMultipleObjectsEx's contract (any one of the handles, alertable as asked).
    virtual DWORD Wait(DWORD count, const HANDLE* handles, DWORD ms, bool alertable) = 0;
};

Clock& GetClock();
// nullptr puts the system clock back. The clock must outlive every thread that uses it.
void SetClock(Clock* clock);

inline uint32_t TickMs() { return GetClock().TickMs(); }
inline void SleepMs(uint32_t ms) { GetClock().SleepMs(ms); }
DWORD WaitOne(HANDLE handle, DWORD ms, bool alertable = false);

// A clock that moves only when someone waits or sleeps on it: a wait that finds nothing
// signalled moves time forward by its whole time-out (after a very short real wait, so that
// real threads still make progress).
class VirtualClock : public Clock {
public:
    explicit VirtualClock(uint32_t start = 1000000) : now_(start) {}
    uint32_t TickMs() override;
    void SleepMs(uint32_t ms) override;
    DWORD Wait(DWORD count, const HANDLE* handles, DWORD ms, bool alertable) override;
    void Advance(uint32_t ms);

private:
    volatile LONG now_;
};

// The network waits that are a fixed minute in the product: connect, accept and each byte
// of a line. Tests may shorten them.
struct NetTimeouts {
    DWORD connectMs = 60000;
    DWORD acceptMs = 60000;
    DWORD lineByteMs = 60000;
    DWORD proxyMessageMs = 60000;
};
NetTimeouts& Timeouts();

// Host-name lookup: fills the IPv4 addresses (network order) of a name; false when none.
using LookupFunction = bool (*)(const char* name, std::vector<uint32_t>* addresses);

// One network adapter as the system lists it.
struct AdapterEntry {
    std::string description;
    std::string address;  // dotted IPv4 text
    std::string gateway;  // first gateway, dotted text
    std::vector<unsigned char> mac;
};
using AdapterListFunction = bool (*)(std::vector<AdapterEntry>* adapters);
using VolumeSerialFunction = uint32_t (*)();

struct SystemHooks {
    LANGID (*userLanguage)() = nullptr;     // GetUserDefaultLangID
    LCID (*userLocale)() = nullptr;         // GetUserDefaultLCID
    LookupFunction lookup = nullptr;        // the system's name lookup
    AdapterListFunction adapters = nullptr;  // IP Helper's adapter list
    VolumeSerialFunction volumeSerial = nullptr;  // serial of the system volume
};

// The hooks in force; a null member means the system's own function.
SystemHooks& Hooks();
LANGID UserLanguage();
LCID UserLocale();
bool LookupHost(const char* name, std::vector<uint32_t>* addresses);
bool ListAdapters(std::vector<AdapterEntry>* adapters);
uint32_t SystemVolumeSerial();

// A lookup for tests: dotted texts and "localhost" only; no name server is asked.
bool LoopbackOnlyLookup(const char* name, std::vector<uint32_t>* addresses);

}  // namespace p2s
