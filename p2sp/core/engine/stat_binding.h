// The optional statistics library tallycast.dll: loaded by full path from swarmget's own
// folder by P2SP::Init, freed by P2SP::Quit. A missing library or function leaves its
// pointer null and the call is skipped.
#pragma once

#include <cstdint>

namespace p2s {

struct StatFunctions {
    int(__cdecl* initialize)() = nullptr;
    void(__cdecl* terminate)() = nullptr;
    int(__cdecl* isAlive)() = nullptr;
    int(__cdecl* setProduct)(int, int) = nullptr;
    int(__cdecl* setP2SVersion)(uint32_t, uint32_t) = nullptr;
    int(__cdecl* setP2PVersion)(uint32_t, uint32_t) = nullptr;
    void(__cdecl* taskCreate)(int) = nullptr;
    void(__cdecl* taskFinish)(int) = nullptr;
    void(__cdecl* taskError)(int) = nullptr;
    int(__cdecl* taskP2S)(int, int, const void*, int) = nullptr;
};

StatFunctions& Stat();
bool StatisticsBound();
// "1.0.1.4" in inet_addr's byte order.
uint32_t OwnPackedVersion();
uint32_t OwnBuildNumber();

void StatTaskCreate();
void StatTaskFinish();
void StatTaskError();

}  // namespace p2s
