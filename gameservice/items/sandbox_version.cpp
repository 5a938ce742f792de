/*
 * Asks the client for its version, writes it as text and compares that with a gate. The gate
 * functions keep their answers in separate atomics, so the client is asked again only after a
 * reset.
 */
#include "sandbox_version.h"

#include <atomic>
#include <cwchar>

#include "service_log.h"
#include "zavo_client.h"

namespace gryd {
namespace {

int GateAnswer(std::atomic<int>& kept, const wchar_t* gate) {
    int value = kept.load();
    // Negative means not asked yet. Threads that race here may both compute the answer, then store
    // it one after the other. A failed version query gives 0, which is kept too.
    if (value < 0) {
        value = IsSandboxVersionAtLeast(gate);
        kept.store(value);
    }
    return value;
}

std::atomic<int> g_pathGate{-1}, g_initialBlocksGate{-1}, g_appDataGate{-1};

}  // namespace

int GetSandboxVersionText(wchar_t (&buffer)[260]) {
    DWORD major = 0, minor = 0, build = 0;
    if (FAILED(zavoVersion(&major, &minor, &build))) return 0;
    const int n = _snwprintf(buffer, 260, L"%d.%d.%d.0", static_cast<int>(major & 0xFFFF),
                             static_cast<int>(minor & 0xFFFF), static_cast<int>(build & 0xFFFF));
    // _snwprintf may leave a full or overflowing buffer without a terminator.
    if (n < 0 || n >= 260) {
        buffer[0] = L'\0';
        return 0;
    }
    return 1;
}

int IsSandboxVersionAtLeast(const wchar_t* gate) {
    wchar_t version[260];
    if (!gate || !GetSandboxVersionText(version)) return 0;
    return CompareVersions(version, gate) >= 0 ? 1 : 0;
}

int SandboxHasAppPathProperty() { return GateAnswer(g_pathGate, L"1.2.175.0"); }
int SandboxHasInitialBlocksProperty() { return GateAnswer(g_initialBlocksGate, L"1.2.175.0"); }
int SandboxHasAppDataServerProperty() { return GateAnswer(g_appDataGate, L"1.2.191.0"); }

void ForgetSandboxGatesForTest() {
    g_pathGate.store(-1);
    g_initialBlocksGate.store(-1);
    g_appDataGate.store(-1);
}

}  // namespace gryd
