// Stand-in for the runtime setup. Reads "zavo_setup_script.txt" beside itself, else one
// folder up; its lines (all optional):
//   exit=N          exit code (default 0)
//   run_ms=N        how long the "installation" takes (default 0)
//   version=a.b.c.d written to HKLM "Software\Lorrow\zavo" "version"
//   journal=PATH    where the run is journaled (default: zavo_setup_journal.txt beside the script)
//   installstatus=N the outcome left in HKLM "Software\Lorrow\zavo" "installstatus" (REG_DWORD);
//                   "none" deletes the value; without the line it is left as it is
//   client_reachable=1  appends "service=0" to the sandbox client stand-in's script
//                   (%ZAVOCLIENT_SCRIPT%), so that the next connection reaches it
// Each run appends "<own path>\t<command line>" as one UTF-8 line to the journal.
#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

std::string utf8(const std::wstring& w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), &s[0], n, nullptr, nullptr);
    return s;
}

std::wstring wide(const std::string& s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.c_str(), static_cast<int>(s.size()), &w[0], n);
    return w;
}

std::wstring folderOf(const std::wstring& path) {
    const size_t slash = path.rfind(L'\\');
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    wchar_t self[MAX_PATH];
    const DWORD len = GetModuleFileNameW(nullptr, self, MAX_PATH);
    if (len == 0 || len >= MAX_PATH) return 1;
    const std::wstring selfPath(self, len);
    std::wstring scriptFolder = folderOf(selfPath);
    std::ifstream script((scriptFolder + L"\\zavo_setup_script.txt").c_str());
    if (!script) {
        scriptFolder = folderOf(scriptFolder);
        script.open((scriptFolder + L"\\zavo_setup_script.txt").c_str());
    }
    int exitCode = 0;
    DWORD runMs = 0;
    std::string version, installStatus;
    bool reachClient = false;
    std::wstring journal = scriptFolder + L"\\zavo_setup_journal.txt";
    for (std::string line; std::getline(script, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "exit") exitCode = atoi(value.c_str());
        if (key == "run_ms") runMs = static_cast<DWORD>(strtoul(value.c_str(), nullptr, 10));
        if (key == "version") version = value;
        if (key == "journal") journal = wide(value);
        if (key == "installstatus") installStatus = value;
        if (key == "client_reachable") reachClient = value == "1";
    }
    const std::string entry = utf8(selfPath) + "\t" + utf8(GetCommandLineW()) + "\n";
    HANDLE f = CreateFileW(journal.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(f, entry.data(), static_cast<DWORD>(entry.size()), &written, nullptr);
        CloseHandle(f);
    }
    if (runMs) Sleep(runMs);
    if (!version.empty()) {
        HKEY key;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Lorrow\\zavo", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                            nullptr) == ERROR_SUCCESS) {
            const std::wstring v = wide(version);
            RegSetValueExW(key, L"version", 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                           static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
            RegCloseKey(key);
        }
    }
    if (!installStatus.empty()) {
        HKEY key;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Lorrow\\zavo", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                            nullptr) == ERROR_SUCCESS) {
            if (installStatus == "none") {
                RegDeleteValueW(key, L"installstatus");
            } else {
                const DWORD status = static_cast<DWORD>(strtol(installStatus.c_str(), nullptr, 0));
                RegSetValueExW(key, L"installstatus", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&status),
                               sizeof status);
            }
            RegCloseKey(key);
        }
    }
    if (reachClient) {
        wchar_t clientScript[MAX_PATH * 2];
        const DWORD n = GetEnvironmentVariableW(L"ZAVOCLIENT_SCRIPT", clientScript, MAX_PATH * 2);
        if (n && n < MAX_PATH * 2) {
            HANDLE f = CreateFileW(clientScript, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (f != INVALID_HANDLE_VALUE) {
                const char line[] = "\nservice=0\n";
                DWORD written = 0;
                WriteFile(f, line, sizeof line - 1, &written, nullptr);
                CloseHandle(f);
            }
        }
    }
    return exitCode;
}
