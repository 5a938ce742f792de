/*
 * Loads the optional statistics library, fills one shared table of function pointers from it and
 * sends the task counts through that table. Binding hands over the versions and the product after
 * the library's own initialization. The module handle doubles as the mark that binding was done,
 * so a second call changes nothing. Without the library the pointers stay null and the counting
 * calls do nothing.
 */
#include "stat_binding.h"

#include "engine_bindings.h"
#include "engine_settings.h"
#include "p2s_file.h"
#include "peerweave.h"

#include <winsock2.h>
#include <windows.h>

namespace p2s {
namespace {

HMODULE g_module = nullptr;

// GetProcAddress gives null for a missing export, and the slot takes that null, which is why
// callers test a pointer before using it.
template <typename T> void Bind(T* slot, const char* name) {
    *slot = reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(g_module, name)));
}

}  // namespace

StatFunctions& Stat() {
    static StatFunctions functions;
    return functions;
}

bool StatisticsBound() { return g_module != nullptr; }

uint32_t OwnPackedVersion() { return inet_addr("1.0.1.4"); }

uint32_t OwnBuildNumber() {
    uint16_t v[4] = {};
    return OwnModuleVersion(v) ? v[3] : 0;
}

int BindStatistics() {
    const uint32_t version = OwnPackedVersion();
    const uint32_t build = OwnBuildNumber();
    uint32_t peerVersion = 0;
    int peerBuild = 0;
    get_p2p_version(&peerVersion, &peerBuild);
    if (g_module) return 0;
    // By full path: a tallycast.dll that merely lies on the search path (the current folder
    // among them) is never loaded into the process.
    const std::wstring path = OwnModuleFolder() + L"tallycast.dll";
    g_module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!g_module) return 0;
    StatFunctions& f = Stat();
    Bind(&f.initialize, "Stat_Initialize");
    Bind(&f.terminate, "Stat_Terminate");
    Bind(&f.isAlive, "Stat_IsAlive");
    Bind(&f.setProduct, "Stat_Set_Product");
    Bind(&f.setP2SVersion, "Stat_Set_P2SVersion");
    Bind(&f.setP2PVersion, "Stat_Set_P2PVersion");
    Bind(&f.taskCreate, "Stat_Task_Create");
    Bind(&f.taskFinish, "Stat_Task_Finish");
    Bind(&f.taskError, "Stat_Task_Error");
    Bind(&f.taskP2S, "Stat_Task_P2S");
    // The result is 0 as well when the library is missing, already bound or without this export.
    const int result = f.initialize ? f.initialize() : 0;
    if (f.setP2SVersion) f.setP2SVersion(version, build);
    if (f.setP2PVersion) f.setP2PVersion(peerVersion, static_cast<uint32_t>(peerBuild));
    const EngineSettings& e = Engine();
    if (f.setProduct) f.setProduct(e.product, e.channel);
    return result;
}

void UnbindStatistics() {
    if (!g_module) return;
    if (Stat().terminate) Stat().terminate();
    // The pointers go back to null before the library is unloaded, so a later count is skipped
    // instead of jumping into unmapped code.
    Stat() = StatFunctions();
    FreeLibrary(g_module);
    g_module = nullptr;
}

void StatTaskCreate() {
    if (Stat().taskCreate) Stat().taskCreate(1);
}
void StatTaskFinish() {
    if (Stat().taskFinish) Stat().taskFinish(1);
}
void StatTaskError() {
    if (Stat().taskError) Stat().taskError(1);
}

}  // namespace p2s
