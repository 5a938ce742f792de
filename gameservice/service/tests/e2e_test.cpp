// gryd.dll from dist/ in a program folder made here with the sandbox client's stand-in,
// driven by a client process. The service's cache folder is set before it runs: under
// Wine Z: is the host's root, and the free-space choice could pick it.
#include <gtest/gtest.h>
#include <windows.h>
#include <shlobj.h>
#include <shlwapi.h>
#include <shobjidl.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <iostream>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "service_files.h"
#include "test_env.h"

namespace {

// A value of HKLM "SOFTWARE\\Lorrow\\zavo" as it stood at the start: the setup stand-in and
// the start case write there, and every later run of the service reads what they leave.
class ZavoValue {
public:
    explicit ZavoValue(const wchar_t* name) : name_(name) { present_ = Read(&type_, &bytes_); }
    void Restore() const {
        HKEY key = nullptr;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
            ERROR_SUCCESS)
            return;
        if (present_)
            RegSetValueExW(key, name_, 0, type_, bytes_.data(), static_cast<DWORD>(bytes_.size()));
        else
            RegDeleteValueW(key, name_);
        RegCloseKey(key);
    }
    bool Unchanged() const {
        DWORD type = 0;
        std::vector<BYTE> bytes;
        const bool present = Read(&type, &bytes);
        return present == present_ && (!present || (type == type_ && bytes == bytes_));
    }
    const wchar_t* name() const { return name_; }

private:
    static constexpr const wchar_t* kKey = L"SOFTWARE\\Lorrow\\zavo";
    bool Read(DWORD* type, std::vector<BYTE>* bytes) const {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
        DWORD size = 0;
        bool found = RegQueryValueExW(key, name_, nullptr, type, nullptr, &size) == ERROR_SUCCESS;
        if (found) {
            bytes->resize(size);
            found = RegQueryValueExW(key, name_, nullptr, type, bytes->data(), &size) == ERROR_SUCCESS;
            bytes->resize(size);
        }
        RegCloseKey(key);
        return found;
    }
    const wchar_t* name_;
    bool present_ = false;
    DWORD type_ = 0;
    std::vector<BYTE> bytes_;
};

struct GrydDll : ::testing::Test {
    void SetUp() override {
        ASSERT_FALSE(program.path().empty());
        const std::pair<const wchar_t*, const wchar_t*> files[] = {{GRYD_DLL, L"gryd.dll"},
                                                                   {SIMPLE_LOGGER_DLL, L"simple_logger.dll"},
                                                                   {ZAVOCLIENT_DLL, L"zavoclient.dll"},
                                                                   {E2E_CLIENT, L"client.exe"}};
        for (const auto& f : files) ASSERT_TRUE(CopyFileW(f.first, program.Path(f.second).c_str(), FALSE)) << f.second;
        // [Stratova] of the host "Wareloom" in the real data root names the cache folder.
        wchar_t common[MAX_PATH];
        ASSERT_TRUE(GetEnvironmentVariableW(L"ProgramData", common, MAX_PATH) ||
                    GetEnvironmentVariableW(L"ALLUSERSPROFILE", common, MAX_PATH));
        const std::wstring folder = std::wstring(common) + L"\\Lorrow\\Wareloom";
        CreateDirectoryW((std::wstring(common) + L"\\Lorrow").c_str(), nullptr);
        CreateDirectoryW(folder.c_str(), nullptr);
        WritePrivateProfileStringW(L"Stratova", L"CacheDirectory", L"C:\\WareloomCache",
                                   (folder + L"\\stratova.ini").c_str());
        script = program.Path(L"zavoclient_script.txt");
        SetEnvironmentVariableW(L"ZAVOCLIENT_SCRIPT", script.c_str());
    }
    void TearDown() override {
        SetEnvironmentVariableW(L"ZAVOCLIENT_SCRIPT", nullptr);
        for (const ZavoValue* value : {&installStatus, &installDir})
            EXPECT_TRUE(value->Unchanged()) << wltest::Utf8(value->name()) << " was left changed";
    }
    unsigned long Run(const wchar_t* arguments) {
        bool killed = false;
        const unsigned long code =
            wltest::RunProcess(L"\"" + program.Path(L"client.exe") + L"\" " + arguments, 60000, &killed);
        EXPECT_FALSE(killed);
        return code;
    }
    // The libraries the game library and the web API load by name (from dist/ beside
    // gryd.dll), update.cfg and the server list.
    void LayServiceFiles() {
        const std::wstring dist = std::wstring(GRYD_DLL).substr(0, std::wstring(GRYD_DLL).find_last_of(L'\\') + 1);
        for (const wchar_t* name : {L"libexpatw.dll", L"libcurl.dll", L"7zra.dll"})
            ASSERT_TRUE(CopyFileW((dist + name).c_str(), program.Path(name).c_str(), FALSE)) << wltest::Utf8(name);
        ASSERT_NO_FATAL_FAILURE(wltest::WriteGrydServerFiles(program.Path(L"")));
    }
    // The game-library document with the item; `rest` ends its Item element.
    std::wstring Document(const std::string& rest) {
        const std::wstring document = program.Path(L"gamelib.xml");
        EXPECT_TRUE(wltest::WriteWholeFile(document, std::string("<GameLib Version=\"1\"><GameList><Item i=\"") + kId +
                                                         "\" n=\"Demo Game\" c=\"RPG\" o=\"0\" y=\"1\"" + rest +
                                                         "</GameList></GameLib>"));
        return document;
    }
    static std::wstring Wide(const char* text) { return std::wstring(text, text + strlen(text)); }

    static constexpr const char* kId = "5C0FFEE0-1234-4ABC-8DEF-00112233AABB";
    wltest::TempFolder program;
    std::wstring script;
    const ZavoValue installStatus{L"installstatus"};
    const ZavoValue installDir{L"installdir"};
};

TEST_F(GrydDll, ClientDrivesTheShippedLibrary) {
    ASSERT_TRUE(wltest::WriteWholeFile(script, "version=1.2.200\n"));
    EXPECT_EQ(0u, Run(L""));
    std::string journal;
    ASSERT_TRUE(wltest::ReadWholeFile(script + L".journal", &journal));
    EXPECT_NE(std::string::npos, journal.find("registerSink sink 0x00000000"));
}

TEST_F(GrydDll, UnreachableClientRunsTheSetupAndReportsItsAnswer) {
    ASSERT_TRUE(wltest::WriteWholeFile(script, "service=0x800706BA\n"));
    ASSERT_TRUE(CopyFileW(ZAVO_SETUP_EXE, program.Path(L"zavo_setup.exe").c_str(), FALSE));
    ASSERT_TRUE(wltest::WriteWholeFile(program.Path(L"zavo_setup_script.txt"), "installstatus=-2\n"));
    EXPECT_EQ(0u, Run(L"unreachable"));
    installStatus.Restore();  // the setup stand-in wrote its answer there
    std::string setup;
    ASSERT_TRUE(wltest::ReadWholeFile(program.Path(L"zavo_setup_journal.txt"), &setup));
    EXPECT_NE(std::string::npos, setup.find("zavo_setup.exe\" /S")) << setup;
}

// The install of a virtual item as the catalogue engine does it, in a program folder
// with the files the service reads at its start and a game-library document holding the
// item; the stand-in plays a load of about two seconds.
TEST_F(GrydDll, TheEngineInstallsAndDeletesAVirtualItem) {
    ASSERT_NO_FATAL_FAILURE(LayServiceFiles());
    const std::wstring document = Document("/>");
    ASSERT_TRUE(wltest::WriteWholeFile(
        script, "play=event 0 1 0 0;event 4 1 0 0;sleep 400;event 4 2 1000 250;sleep 400;event 4 2 1000 600;"
                "sleep 400;event 4 2 1000 1000;event 4 3 0 1000;sleep 400;event 7 1 0 0;sleep 400;event 7 3 0 0\n"));
    const DWORD start = GetTickCount();
    EXPECT_EQ(0u, Run((L"install \"" + document + L"\" " + Wide(kId)).c_str()));
    EXPECT_GE(GetTickCount() - start, 2000u);
    std::string journal;
    ASSERT_TRUE(wltest::ReadWholeFile(script + L".journal", &journal));
    const size_t opened = journal.find(std::string("openApp ") + kId + " mode=2 protocol=0x0100000");
    ASSERT_NE(std::string::npos, opened) << journal;
    EXPECT_NE(std::string::npos, journal.find(" url=/v2/ extra1= extra2=\n", opened)) << journal;
    const size_t played = journal.find("app.openPackage ends 0x00000000");
    ASSERT_NE(std::string::npos, played) << journal;
    const size_t closed = journal.find("app.closePackage", played);
    ASSERT_NE(std::string::npos, closed) << journal;
    EXPECT_NE(std::string::npos, journal.find("app.close\n", closed)) << journal;
}

// A link read back through the shell link interface: its program and arguments.
std::pair<std::wstring, std::wstring> LinkTarget(const std::wstring& file) {
    std::pair<std::wstring, std::wstring> out;
    IShellLinkW* link = nullptr;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&link))))
        return out;
    IPersistFile* persist = nullptr;
    if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist))) &&
        SUCCEEDED(persist->Load(file.c_str(), STGM_READ))) {
        wchar_t text[1024];
        if (SUCCEEDED(link->GetPath(text, 1024, nullptr, SLGP_RAWPATH))) out.first = text;
        if (SUCCEEDED(link->GetArguments(text, 1024))) out.second = text;
    }
    if (persist) persist->Release();
    link->Release();
    return out;
}

std::wstring ShellFolder(int csidl) {
    wchar_t path[MAX_PATH] = {};
    return SUCCEEDED(SHGetFolderPathW(nullptr, csidl | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, path)) ? path
                                                                                                            : L"";
}

// The folder lies in the prefix itself, not behind a link to the host's home folder: a
// file written there does not show up in the host's folder of that name.
bool InsidePrefix(const std::wstring& folder, const wchar_t* hostName) {
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return false;
    wchar_t home[MAX_PATH];
    const DWORD n = GetEnvironmentVariableW(L"HOME", home, MAX_PATH);
    if (!n || n >= MAX_PATH) return true;
    std::wstring host = L"Z:" + std::wstring(home) + L"\\" + hostName;
    for (wchar_t& c : host)
        if (c == L'/') c = L'\\';
    const std::wstring probe = L"\\wareloom_probe_" + std::to_wstring(GetCurrentProcessId()) + L".txt";
    if (!wltest::WriteWholeFile(folder + probe, "probe")) return false;
    const bool seen = GetFileAttributesW((host + probe).c_str()) != INVALID_FILE_ATTRIBUTES;
    DeleteFileW((folder + probe).c_str());
    return !seen;
}

// The start and the install into a folder, with the starter in a sandbox runtime folder
// named by HKLM "installdir".
TEST_F(GrydDll, TheEngineStartsAnItemAndInstallsItsFiles) {
    ASSERT_HRESULT_SUCCEEDED(CoInitialize(nullptr));
    const std::wstring desktop = ShellFolder(CSIDL_DESKTOPDIRECTORY), programs = ShellFolder(CSIDL_PROGRAMS);
    ASSERT_TRUE(InsidePrefix(desktop, L"Desktop")) << wltest::Utf8(desktop);
    ASSERT_TRUE(InsidePrefix(ShellFolder(CSIDL_PERSONAL), L"Documents"));
    ASSERT_NO_FATAL_FAILURE(LayServiceFiles());
    const std::wstring links = L"Wareloom E2E " + std::to_wstring(GetCurrentProcessId());
    const std::wstring document =
        Document("><st n=\"" + wltest::Utf8(links) + ".lnk\" t=\"Game_desk\" o=\"2\" d=\"Play it\"/>"
                 "<st n=\"" + wltest::Utf8(links) + "\\Demo Game\" t=\"Game_start\" o=\"1\"/></Item>");
    const std::wstring target = program.Path(L"Installed\\Demo Game");
    const std::wstring game = target + L"\\game.exe";
    ASSERT_TRUE(wltest::WriteWholeFile(
        script, "play=event 4 1 0 0;event 4 2 1000 500;event 4 3 0 1000\nentries=Game|" + wltest::Utf8(game) +
                    "\ninstall_files=game.exe,LWAppHelper.exe,LWAppHelper.ico\n"
                    "install_log=[REG_KEY]|HKEY_CURRENT_USER\\SOFTWARE\\WareloomE2E\n"));
    // The sandbox copy that the install removes.
    const std::wstring sandboxCopy = std::wstring(L"C:\\WareloomCache\\") + Wide(kId);
    CreateDirectoryW(L"C:\\WareloomCache", nullptr);
    CreateDirectoryW(sandboxCopy.c_str(), nullptr);
    ASSERT_TRUE(wltest::WriteWholeFile(sandboxCopy + L"\\data.bin", "data"));

    // The sandbox runtime's folder with the starter; the value is put back afterwards.
    wltest::TempFolder runtime;
    ASSERT_TRUE(CopyFileW(STARTER_EXE, runtime.Path(L"starter.exe").c_str(), FALSE));
    const std::wstring starterScript = runtime.Path(L"starter_script.txt");
    ASSERT_TRUE(wltest::WriteWholeFile(starterScript, "exit=100\n"));
    SetEnvironmentVariableW(L"WARELOOM_STARTER_SCRIPT", starterScript.c_str());
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Lorrow\\zavo", 0, nullptr, 0,
                                             KEY_SET_VALUE, nullptr, &key, nullptr));
    const std::wstring folder = runtime.path();
    RegSetValueExW(key, L"installdir", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                   static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);

    EXPECT_EQ(0u, Run((L"start \"" + document + L"\" " + Wide(kId) + L" \"" + target + L"\"").c_str()));

    installDir.Restore();
    SetEnvironmentVariableW(L"WARELOOM_STARTER_SCRIPT", nullptr);

    // The starter ran with the entry's program after its own path.
    std::string started;
    ASSERT_TRUE(wltest::ReadWholeFile(starterScript + L".journal", &started));
    EXPECT_EQ("\"" + wltest::Utf8(runtime.Path(L"starter.exe")) + "\" \"" + wltest::Utf8(game) + "\"\n", started);
    // The links in the prefix's desktop and programs folders, the log's section, the
    // uninstall link on the helper, the sandbox copy and the status files gone.
    const std::wstring desktopLink = desktop + L"\\" + links + L".lnk";
    const std::wstring startLink = programs + L"\\" + links + L"\\Demo Game.lnk";
    const std::wstring uninstall = programs + L"\\" + links + L"\\卸载 Demo Game.lnk";
    EXPECT_EQ(game, LinkTarget(desktopLink).first);
    EXPECT_EQ(game, LinkTarget(startLink).first);
    EXPECT_EQ(std::make_pair(target + L"\\LWAppHelper.exe", L"/uninstall " + Wide(kId)), LinkTarget(uninstall));
    std::string log;
    ASSERT_TRUE(wltest::ReadWholeFile(target + L"\\LWAppInstall.log", &log));
    std::wstring text(log.size() / 2, L'\0');
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<wchar_t>(static_cast<unsigned char>(log[2 * i]) | static_cast<unsigned char>(log[2 * i + 1]) << 8);
    EXPECT_EQ(L"\xFEFF[REG_KEY]\r\nHKEY_CURRENT_USER\\SOFTWARE\\WareloomE2E\r\n[FILE]\r\n" + desktopLink + L"\r\n" +
                  startLink + L"\r\n" + uninstall + L"\r\n" + programs + L"\\" + links + L"\r\n",
              text);
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(sandboxCopy.c_str()));
    wchar_t common[MAX_PATH];
    ASSERT_TRUE(GetEnvironmentVariableW(L"ProgramData", common, MAX_PATH) ||
                GetEnvironmentVariableW(L"ALLUSERSPROFILE", common, MAX_PATH));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES,
              GetFileAttributesW((std::wstring(common) + L"\\Lorrow\\common\\apps\\" + Wide(kId)).c_str()));

    for (const std::wstring& file : {desktopLink, startLink, uninstall}) DeleteFileW(file.c_str());
    RemoveDirectoryW((programs + L"\\" + links).c_str());
    CoUninitialize();
}

std::wstring Lower(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(towlower(c));
    return text;
}

// Every file and folder below `folder`, links listed but never entered (the prefix's user
// folders may lead to the host's home).
void ListTree(const std::wstring& folder, std::set<std::wstring>* out) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((L"\\\\?\\" + folder + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        if (wcscmp(found.cFileName, L".") == 0 || wcscmp(found.cFileName, L"..") == 0) continue;
        const std::wstring path = folder + L"\\" + found.cFileName;
        out->insert(path);
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
            ListTree(path, out);
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

// The prefix's C: drive, lower case, without the temporary folder, which the suites
// running beside this one fill and empty all the time; of that folder only this test's
// own folder `own` and the uninstaller's copies ("LW*.tmp") are listed.
std::set<std::wstring> PrefixFiles(const std::wstring& temp, const std::wstring& own) {
    std::set<std::wstring> files, listed;
    ListTree(L"C:", &listed);
    for (const std::wstring& path : listed) {
        if (_wcsnicmp(path.c_str(), temp.c_str(), temp.size()) != 0 ||
            _wcsnicmp(path.c_str(), own.c_str(), own.size()) == 0) {
            files.insert(Lower(path));
            continue;
        }
        const std::wstring rest = path.substr(temp.size());
        if (rest.find(L'\\') == std::wstring::npos && _wcsnicmp(rest.c_str(), L"LW", 2) == 0 && rest.size() > 6 &&
            _wcsicmp(rest.c_str() + rest.size() - 4, L".tmp") == 0)
            files.insert(Lower(path));
    }
    return files;
}

std::vector<std::wstring> Minus(const std::set<std::wstring>& a, const std::set<std::wstring>& b) {
    std::vector<std::wstring> out;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
}

// The command line of a running process, read from its process block.
std::wstring CommandLineOf(HANDLE process) {
    PROCESS_BASIC_INFORMATION basic = {};
    if (NtQueryInformationProcess(process, ProcessBasicInformation, &basic, sizeof basic, nullptr) != 0 ||
        !basic.PebBaseAddress)
        return {};
    PEB peb = {};
    RTL_USER_PROCESS_PARAMETERS parameters = {};
    if (!ReadProcessMemory(process, basic.PebBaseAddress, &peb, sizeof peb, nullptr) || !peb.ProcessParameters ||
        !ReadProcessMemory(process, peb.ProcessParameters, &parameters, sizeof parameters, nullptr) ||
        !parameters.CommandLine.Buffer || parameters.CommandLine.Length == 0)
        return {};
    std::wstring text(parameters.CommandLine.Length / sizeof(wchar_t), L'\0');
    if (!ReadProcessMemory(process, parameters.CommandLine.Buffer, &text[0], parameters.CommandLine.Length, nullptr))
        return {};
    return text;
}

// Starts the uninstall link's program with exactly its arguments, hidden, as the shell
// would; waits for both stages and gives the command line the worker copy was started with.
std::wstring RunHiddenUninstall(const std::pair<std::wstring, std::wstring>& link, const std::wstring& folder) {
    std::wstring line = L"\"" + link.first + L"\" " + link.second;
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(link.first.c_str(), &line[0], nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(), &si, &pi))
        return {};
    CloseHandle(pi.hThread);
    // The worker copy waits a moment before it starts its work: look for it meanwhile.
    std::wstring worker;
    HANDLE copy = nullptr;
    for (DWORD waited = 0; !copy && waited < 30000; waited += 5) {
        const bool firstEnded = WaitForSingleObject(pi.hProcess, 0) == WAIT_OBJECT_0;
        HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        PROCESSENTRY32W e = {};
        e.dwSize = sizeof e;
        for (BOOL more = Process32FirstW(snapshot, &e); more && !copy; more = Process32NextW(snapshot, &e)) {
            const size_t n = wcslen(e.szExeFile);
            if (e.th32ParentProcessID != pi.dwProcessId || n < 6 || _wcsnicmp(e.szExeFile, L"LW", 2) != 0 ||
                _wcsicmp(e.szExeFile + n - 4, L".tmp") != 0)
                continue;
            copy = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, e.th32ProcessID);
        }
        CloseHandle(snapshot);
        if (!copy && firstEnded && waited > 5000) break;
        if (!copy) Sleep(5);
    }
    WaitForSingleObject(pi.hProcess, 30000);
    CloseHandle(pi.hProcess);
    if (!copy) return {};
    for (int i = 0; worker.empty() && i < 200 && WaitForSingleObject(copy, 0) == WAIT_TIMEOUT; ++i) {
        worker = CommandLineOf(copy);
        if (worker.empty()) Sleep(5);
    }
    WaitForSingleObject(copy, 30000);
    CloseHandle(copy);
    return worker;
}

// The whole road of an uninstall: the install through the shipped library writes the
// links and the log's section, the uninstall link starts the helper, and the helper removes
// the application, its links and its keys, and nothing else of the prefix. The name it
// shows comes from the platform's uninstall entry when one was written, else its default.
TEST_F(GrydDll, TheUninstallLinkRemovesTheApplicationAndNothingElse) {
    ASSERT_HRESULT_SUCCEEDED(CoInitialize(nullptr));
    const std::wstring desktop = ShellFolder(CSIDL_DESKTOPDIRECTORY), programs = ShellFolder(CSIDL_PROGRAMS);
    ASSERT_TRUE(InsidePrefix(desktop, L"Desktop")) << wltest::Utf8(desktop);
    ASSERT_NO_FATAL_FAILURE(LayServiceFiles());
    const std::wstring dist = std::wstring(GRYD_DLL).substr(0, std::wstring(GRYD_DLL).find_last_of(L'\\') + 1);
    const std::wstring links = L"Wareloom Uninstall " + std::to_wstring(GetCurrentProcessId());
    const std::wstring document =
        Document("><st n=\"" + wltest::Utf8(links) + ".lnk\" t=\"Game_desk\" o=\"2\"/>"
                 "<st n=\"" + wltest::Utf8(links) + "\\Demo Game\" t=\"Game_start\" o=\"1\"/></Item>");
    const std::wstring target = program.Path(L"Installed\\Demo Game");
    const std::wstring regKey = L"SOFTWARE\\WareloomE2EUninstall" + std::to_wstring(GetCurrentProcessId());
    const std::wstring entryKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + Wide(kId);
    wchar_t tempText[MAX_PATH] = {};
    ASSERT_TRUE(GetTempPathW(MAX_PATH, tempText));
    wchar_t longTemp[MAX_PATH] = {};
    ASSERT_TRUE(GetLongPathNameW(tempText, longTemp, MAX_PATH));
    const std::wstring temp = longTemp;
    // The package's own log: its files, its data folder and the folder itself, and its key.
    ASSERT_TRUE(wltest::WriteWholeFile(
        script, "play=event 4 1 0 0;event 4 2 1000 500;event 4 3 0 1000\nentries=Game|" + wltest::Utf8(target) +
                    "\\game.exe\ninstall_files=game.exe,readme.txt,LWAppHelper.exe,LWAppHelper.ico\n"
                    "install_log=[FILE]|" + wltest::Utf8(target) + "\\game.exe|" + wltest::Utf8(target) +
                    "\\readme.txt|" + wltest::Utf8(target) + "|[REG_KEY]|HKEY_CURRENT_USER\\" + wltest::Utf8(regKey) +
                    "\n"));
    struct Case {
        const char* name;
        const wchar_t* entryName;  // the platform's uninstall entry, when one is written
        std::wstring shown;
    } cases[] = {
        {"with the platform's entry", L"Demo Game (platform)", L"Demo Game (platform)"},
        {"without an entry", nullptr, L"\u5e94\u7528\u7a0b\u5e8f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(0u, Run((L"setup \"" + document + L"\" " + Wide(kId) + L" \"" + target + L"\"").c_str()));
        // The package lays the shipped helper among the application's files.
        for (const wchar_t* name : {L"LWAppHelper.exe", L"LWAppHelper.ico"})
            ASSERT_TRUE(CopyFileW((dist + name).c_str(), (target + L"\\" + name).c_str(), FALSE));
        HKEY key = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, (regKey + L"\\Settings").c_str(), 0, nullptr, 0,
                                                 KEY_WRITE, nullptr, &key, nullptr));
        RegCloseKey(key);
        if (c.entryName) {
            ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, entryKey.c_str(), 0, nullptr, 0, KEY_WRITE,
                                                     nullptr, &key, nullptr));
            RegSetValueExW(key, L"DisplayName", 0, REG_SZ, reinterpret_cast<const BYTE*>(c.entryName),
                           static_cast<DWORD>((wcslen(c.entryName) + 1) * sizeof(wchar_t)));
            RegCloseKey(key);
        }

        const std::wstring uninstall = programs + L"\\" + links + L"\\\u5378\u8f7d Demo Game.lnk";
        const std::pair<std::wstring, std::wstring> link = LinkTarget(uninstall);
        ASSERT_EQ(std::make_pair(target + L"\\LWAppHelper.exe", L"/uninstall " + Wide(kId)), link);
        const std::set<std::wstring> before = PrefixFiles(temp, program.path());
        const std::wstring worker = RunHiddenUninstall(link, target);
        const std::set<std::wstring> after = PrefixFiles(temp, program.path());

        int argc = 0;
        wchar_t** argv = CommandLineToArgvW(worker.c_str(), &argc);
        ASSERT_TRUE(argv && argc == 5) << wltest::Utf8(worker);
        const std::wstring shown = argv[4], appFolder = argv[3], logCopy = argv[2], programCopy = argv[0];
        LocalFree(argv);
        EXPECT_EQ(c.shown, shown);
        EXPECT_EQ(target, appFolder);

        // Gone: the application's listed files and folder, the helper's own, the links and
        // their folder. New: only the helper's two temporary copies, kept for the restart.
        const std::vector<std::wstring> removed = Minus(before, after), added = Minus(after, before);
        std::set<std::wstring> expected;
        for (const std::wstring& path :
             {target + L"\\game.exe", target + L"\\readme.txt", target + L"\\LWAppHelper.exe", target + L"\\LWAppHelper.ico",
              target + L"\\LWAppInstall.log", target, desktop + L"\\" + links + L".lnk",
              programs + L"\\" + links + L"\\Demo Game.lnk", uninstall, programs + L"\\" + links})
            expected.insert(Lower(path));
        EXPECT_EQ(std::vector<std::wstring>(expected.begin(), expected.end()), removed);
        std::set<std::wstring> copies = {Lower(programCopy), Lower(logCopy)};
        EXPECT_EQ(std::vector<std::wstring>(copies.begin(), copies.end()), added);
        std::cout << "[ helper  ] shown name: " << wltest::Utf8(shown) << "; prefix files: " << before.size() << " before, "
                  << after.size() << " after, " << removed.size() << " removed, " << added.size() << " added"
                  << std::endl;
        EXPECT_NE(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, regKey.c_str(), 0, KEY_READ, &key));

        for (const std::wstring& copy : {programCopy, logCopy}) {
            DeleteFileW(copy.c_str());
            wltest::DropPendingOperationsUnder(copy);
        }
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, entryKey.c_str());
        SHDeleteKeyW(HKEY_CURRENT_USER, regKey.c_str());
        for (const std::wstring& file : {desktop + L"\\" + links + L".lnk", programs + L"\\" + links + L"\\Demo Game.lnk", uninstall})
            DeleteFileW(file.c_str());
        RemoveDirectoryW((programs + L"\\" + links).c_str());
    }
    CoUninitialize();
}

}  // namespace
