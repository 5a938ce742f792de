// STAND-IN for an outside service, for tests only (never shipped).
//   service_holder.exe NAME [--hold DLL] [--journal FILE]
// Runs as the service NAME under the service control manager. While running it holds DLL
// loaded; it appends "start NAME", "hold DLL <ok|failed>" and "stop NAME" to FILE.
#include <windows.h>

#include <string>

namespace {
// Set by wmain before the dispatcher starts and only read afterwards, so the service threads use
// them without a lock.
std::wstring g_name, g_hold, g_journal;
SERVICE_STATUS_HANDLE g_status = nullptr;
HANDLE g_stop = nullptr;

void Journal(const std::wstring& line) {
    if (g_journal.empty()) return;
    HANDLE f = CreateFileW(g_journal.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return;
    // The count includes the terminator: "ab" gives n = 3, so two bytes are allocated and the
    // newline is added behind them. Text and newline then go out in a single append.
    int n = WideCharToMultiByte(CP_UTF8, 0, line.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string bytes(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, line.c_str(), -1, &bytes[0], n, nullptr, nullptr);
    bytes += "\n";
    DWORD written = 0;
    WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(f);
}

void Report(DWORD state) {
    SERVICE_STATUS s = {};
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = state;
    // Stop is accepted only while running, so the manager sends none while ServiceMain is still
    // loading the DLL.
    s.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
    SetServiceStatus(g_status, &s);
}

DWORD WINAPI Handler(DWORD control, DWORD, void*, void*) {
    if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
        // Pending must be reported before the event is set; otherwise ServiceMain could report
        // STOPPED first and this would overwrite it.
        Report(SERVICE_STOP_PENDING);
        SetEvent(g_stop);
    }
    return NO_ERROR;
}

void WINAPI ServiceMain(DWORD, wchar_t**) {
    g_status = RegisterServiceCtrlHandlerExW(g_name.c_str(), Handler, nullptr);
    if (!g_status) return;
    // Manual reset: the event stays set, so a stop that arrives before the wait isn't lost.
    g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Report(SERVICE_START_PENDING);
    HMODULE held = nullptr;
    if (!g_hold.empty()) {
        held = LoadLibraryW(g_hold.c_str());
        Journal(L"hold " + g_hold + (held ? L" ok" : L" failed"));
    }
    // Journaled before RUNNING is reported, so whoever sees the service running can already read
    // the hold and start lines.
    Journal(L"start " + g_name);
    Report(SERVICE_RUNNING);
    WaitForSingleObject(g_stop, INFINITE);
    if (held) FreeLibrary(held);
    Journal(L"stop " + g_name);
    Report(SERVICE_STOPPED);
}
}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    g_name = argv[1];
    for (int i = 2; i + 1 < argc; i += 2) {
        std::wstring option = argv[i];
        if (option == L"--hold") g_hold = argv[i + 1];
        if (option == L"--journal") g_journal = argv[i + 1];
    }
    // The table wants a writable name, hence &g_name[0]. The dispatcher call blocks until the
    // service has stopped.
    SERVICE_TABLE_ENTRYW table[] = {{&g_name[0], ServiceMain}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherW(table) ? 0 : 1;
}
