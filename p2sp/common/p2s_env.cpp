/*
 * Supplies time, waits, locale, name lookups, adapters and the volume serial through replaceable
 * process-wide settings. Callers reach the installed clock through GetClock, while the lookup
 * functions take a hook when one is set and the system's function otherwise. Hooks and time-outs
 * are plain globals without a lock, so set them before starting threads that read them.
 */
#include "p2s_env.h"

#include <iphlpapi.h>

#include <cstring>

namespace p2s {
namespace {

class SystemClock : public Clock {
public:
    uint32_t TickMs() override { return GetTickCount(); }
    void SleepMs(uint32_t ms) override { Sleep(ms); }
    DWORD Wait(DWORD count, const HANDLE* handles, DWORD ms, bool alertable) override {
        return WaitForMultipleObjectsEx(count, handles, FALSE, ms, alertable ? TRUE : FALSE);
    }
};

SystemClock g_systemClock;
Clock* volatile g_clock = &g_systemClock;
NetTimeouts g_timeouts;
SystemHooks g_hooks;

// Winsock must be started before this runs. The returned host entry belongs to Winsock, so the
// addresses are copied out, already in network order.
bool SystemLookup(const char* name, std::vector<uint32_t>* addresses) {
    const hostent* host = gethostbyname(name);
    if (!host || host->h_addrtype != AF_INET || host->h_length != 4) return false;
    for (int i = 0; host->h_addr_list[i]; ++i) {
        uint32_t a;
        memcpy(&a, host->h_addr_list[i], 4);
        addresses->push_back(a);
    }
    return !addresses->empty();
}

bool SystemAdapters(std::vector<AdapterEntry>* adapters) {
    ULONG size = 0;
    // The call without a buffer only asks for the size, so ERROR_BUFFER_OVERFLOW is the answer
    // that lets the work go on.
    if (GetAdaptersInfo(nullptr, &size) != ERROR_BUFFER_OVERFLOW || size == 0) return false;
    std::vector<unsigned char> buffer(size);
    auto* info = reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data());
    if (GetAdaptersInfo(info, &size) != NO_ERROR) return false;
    for (const IP_ADAPTER_INFO* a = info; a; a = a->Next) {
        AdapterEntry e;
        e.description = a->Description;
        e.address = a->IpAddressList.IpAddress.String;
        e.gateway = a->GatewayList.IpAddress.String;
        e.mac.assign(a->Address, a->Address + (a->AddressLength > 8 ? 8 : a->AddressLength));
        adapters->push_back(e);
    }
    return true;
}

uint32_t SystemSerial() {
    wchar_t folder[MAX_PATH] = {};
    if (!GetSystemDirectoryW(folder, MAX_PATH) || wcslen(folder) < 3) return 0;
    // GetVolumeInformationW wants a root folder with its closing backslash.
    folder[3] = 0;  // "C:\"
    DWORD serial = 0;
    if (!GetVolumeInformationW(folder, nullptr, 0, &serial, nullptr, nullptr, nullptr, 0)) return 0;
    return serial;
}

}  // namespace

Clock& GetClock() { return *g_clock; }
void SetClock(Clock* clock) { g_clock = clock ? clock : &g_systemClock; }

DWORD WaitOne(HANDLE handle, DWORD ms, bool alertable) { return GetClock().Wait(1, &handle, ms, alertable); }

// Exchanging 0 for 0 never changes the value; it serves as an atomic read.
uint32_t VirtualClock::TickMs() { return static_cast<uint32_t>(InterlockedCompareExchange(&now_, 0, 0)); }
void VirtualClock::Advance(uint32_t ms) { InterlockedExchangeAdd(&now_, static_cast<LONG>(ms)); }
void VirtualClock::SleepMs(uint32_t ms) {
    Sleep(0);
    Advance(ms);
}
DWORD VirtualClock::Wait(DWORD count, const HANDLE* handles, DWORD ms, bool alertable) {
    // An endless wait has no time-out to add, so it is a real wait and virtual time stands still.
    if (ms == INFINITE) return WaitForMultipleObjectsEx(count, handles, FALSE, INFINITE, alertable ? TRUE : FALSE);
    // A 60000 ms wait with nothing signalled takes about 1 ms of real time and moves the clock by
    // 60000. Any other result returns without moving it.
    const DWORD r = WaitForMultipleObjectsEx(count, handles, FALSE, ms ? 1 : 0, alertable ? TRUE : FALSE);
    if (r != WAIT_TIMEOUT) return r;
    Advance(ms);
    return WAIT_TIMEOUT;
}

NetTimeouts& Timeouts() { return g_timeouts; }
SystemHooks& Hooks() { return g_hooks; }

LANGID UserLanguage() { return g_hooks.userLanguage ? g_hooks.userLanguage() : GetUserDefaultLangID(); }
LCID UserLocale() { return g_hooks.userLocale ? g_hooks.userLocale() : GetUserDefaultLCID(); }

bool LookupHost(const char* name, std::vector<uint32_t>* addresses) {
    // SystemLookup and LoopbackOnlyLookup append, so old entries must go first.
    addresses->clear();
    if (!name || !*name) return false;
    return (g_hooks.lookup ? g_hooks.lookup : SystemLookup)(name, addresses);
}

bool ListAdapters(std::vector<AdapterEntry>* adapters) {
    adapters->clear();
    return (g_hooks.adapters ? g_hooks.adapters : SystemAdapters)(adapters);
}

uint32_t SystemVolumeSerial() { return (g_hooks.volumeSerial ? g_hooks.volumeSerial : SystemSerial)(); }

bool LoopbackOnlyLookup(const char* name, std::vector<uint32_t>* addresses) {
    const unsigned long a = inet_addr(name);
    if (a != INADDR_NONE || strcmp(name, "255.255.255.255") == 0) {
        addresses->push_back(a);
        return true;
    }
    if (_stricmp(name, "localhost") == 0) {
        addresses->push_back(htonl(INADDR_LOOPBACK));
        return true;
    }
    return false;
}

}  // namespace p2s
