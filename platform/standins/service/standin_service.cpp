// STAND-IN for the services of the sandbox runtime, for tests only (never shipped).
//
// "standin_service.exe NAME" runs as the Windows service NAME until it is stopped. A
// service gets the service manager's environment, not the test's, so it is scripted by
// a file beside it: its own path with the extension ".script" (zavosvc.exe reads
// zavosvc.script), read at start and again at each stop request. Lines, "#" a comment:
//   journal <path>    where the journal goes (default: its own path with ".journal")
//   stop pending      a stop request leaves the service in STOP_PENDING until it is killed
// Journal lines (UTF-8): "start NAME <pid>", "stop-request NAME", "stopped NAME".
// Started outside the service manager it journals "no-dispatcher NAME" and exits with 1.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

struct Script {
    std::wstring journal;
    bool stayPending = false;
};

std::wstring g_name = L"STANDIN";
SERVICE_STATUS_HANDLE g_status = nullptr;
HANDLE g_stop = nullptr;

std::wstring OwnPathWith(const wchar_t* extension) {
    wchar_t self[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self, n < MAX_PATH ? n : 0);
    const size_t dot = path.rfind(L'.');
    const size_t slash = path.rfind(L'\\');
    if (dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash)) path.resize(dot);
    return path + extension;
}

std::wstring Trim(const std::wstring& text) {
    const size_t first = text.find_first_not_of(L" \t\r\n");
    if (first == std::wstring::npos) return std::wstring();
    const size_t last = text.find_last_not_of(L" \t\r\n");
    return text.substr(first, last - first + 1);
}

Script ReadScript() {
    Script script;
    script.journal = OwnPathWith(L".journal");
    FILE* f = _wfopen(OwnPathWith(L".script").c_str(), L"rb");
    if (!f) return script;
    char line[1024];
    while (fgets(line, sizeof(line), f)) {
        wchar_t wide[1024];
        const int n = MultiByteToWideChar(CP_UTF8, 0, line, -1, wide, 1024);
        if (n <= 0) continue;
        const std::wstring text = Trim(wide);
        if (text.empty() || text[0] == L'#') continue;
        if (text.compare(0, 8, L"journal ") == 0) {
            script.journal = Trim(text.substr(8));
        } else if (text == L"stop pending") {
            script.stayPending = true;
        }
    }
    fclose(f);
    return script;
}

void Journal(const std::wstring& line) {
    const Script script = ReadScript();
    char bytes[2048];
    const int n = WideCharToMultiByte(CP_UTF8, 0, (line + L"\n").c_str(), -1, bytes, sizeof(bytes), nullptr, nullptr);
    if (n <= 1) return;
    HANDLE f = CreateFileW(script.journal.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(f, bytes, static_cast<DWORD>(n - 1), &written, nullptr);
    CloseHandle(f);
}

void Report(DWORD state) {
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    status.dwWaitHint = state == SERVICE_STOP_PENDING ? 30000 : 0;
    SetServiceStatus(g_status, &status);
}

DWORD WINAPI Control(DWORD control, DWORD, void*, void*) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
            Journal(L"stop-request " + g_name);
            Report(SERVICE_STOP_PENDING);
            if (!ReadScript().stayPending) SetEvent(g_stop);
            return NO_ERROR;
        case SERVICE_CONTROL_INTERROGATE: return NO_ERROR;
        default: return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI ServiceMain(DWORD, wchar_t**) {
    g_status = RegisterServiceCtrlHandlerExW(g_name.c_str(), Control, nullptr);
    if (!g_status) return;
    g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Report(SERVICE_RUNNING);
    Journal(L"start " + g_name + L" " + std::to_wstring(GetCurrentProcessId()));
    WaitForSingleObject(g_stop, INFINITE);
    Journal(L"stopped " + g_name);
    Report(SERVICE_STOPPED);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc > 1 && argv[1][0]) g_name = argv[1];
    static wchar_t name[256];
    wcsncpy(name, g_name.c_str(), 255);
    SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
        Journal(L"no-dispatcher " + g_name);
        return 1;
    }
    return 0;
}
