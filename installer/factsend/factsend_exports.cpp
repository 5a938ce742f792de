// factsend's two exports: one report each, on the installer's thread.
#include "report.h"

namespace {

HMODULE g_module = nullptr;

std::wstring SettingsPath() {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(g_module, path, MAX_PATH);
    // A result equal to MAX_PATH means the path was cut, so it counts as a failure.
    if (n == 0 || n >= MAX_PATH) return {};
    std::wstring full(path, n);
    const size_t slash = full.rfind(L'\\');
    // Keeps the backslash: C:\a\x.dll becomes C:\a\factsend.ini.
    return full.substr(0, slash == std::wstring::npos ? 0 : slash + 1) + L"factsend.ini";
}

factsend::Reporter& ProcessReporter() {
    // Built on the first report and kept for later ones. `facts` comes first because the reporter
    // is given its address, and statics are destroyed in reverse order.
    static factsend::MachineFacts facts;
    static factsend::Reporter reporter(&facts);
    return reporter;
}

void Send(const wchar_t* path) noexcept {
    try {
        factsend::ReportSettings settings;
        const std::wstring ini = SettingsPath();
        if (ini.empty() || !factsend::ReadReportSettings(ini, &settings)) return;
        ProcessReporter().Report(settings, path, nullptr, nullptr);
    } catch (...) {
    }
}

}  // namespace

extern "C" void WINAPI ReportInstall() { Send(L"/install/installok_loom.php?b="); }
extern "C" void WINAPI ReportUnInstall() { Send(L"/install/uninstallok_loom.php?b="); }

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, void*) {
    if (reason == DLL_PROCESS_ATTACH) {
        // Stored for SettingsPath: a null module would name the host program's folder instead of
        // this DLL's.
        g_module = instance;
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}
