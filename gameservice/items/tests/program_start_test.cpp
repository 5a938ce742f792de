// The program start of a game item through the starter and game player stand-ins.
#include <gtest/gtest.h>

#include "data_folders.h"
#include "download_worker.h"
#include "game_item.h"
#include "grydservice.h"
#include "item_doubles.h"
#include "sandbox_version.h"
#include "service_env.h"
#include "item_fixture.h"
#include "shared_helpers.h"

namespace {

using gryd::CGrydGameItem;
using namespace grydtest;

const wchar_t* const kId = kItemId;

BSTR B(const wchar_t* text) { return Bstr(text); }

class JournalShell final : public gryd::ShellSeam {
public:
    void NotifyAssocChanged() override {}
    std::vector<std::wstring> OpenWindowLocations() override { return {}; }
    void OpenFolder(const std::wstring& folder) override { opened.push_back(folder); }
    std::vector<std::wstring> opened;
};

class HostLookup final : public ::GrydHostLookup {
public:
    HRESULT STDMETHODCALLTYPE lookupEntryPath(const wchar_t* host, BSTR entry, BSTR* path) override {
        asked = std::wstring(host ? host : L"") + L"/" + (entry ? entry : L"");
        if (FAILED(answer)) return answer;
        *path = SysAllocString(hostPath.c_str());
        return S_OK;
    }
    HRESULT answer = S_OK;
    std::wstring hostPath;
    std::wstring asked;
};

struct Start : ItemCase {
    void SetUp() override {
        ItemCase::SetUp();
        gryd::SetLibraryFolderOverride(lib.path() + L"\\");
        gryd::SetShellSeam(&shell);
        // The status thread keeps the package of one run open into the next, so a client
        // script written between runs would not be read: these cases run without it.
        gryd::EnableStatusThreadForTest(false);
        starterScript = base.Path(L"starter_script.txt");
        SetEnvironmentVariableW(L"WARELOOM_STARTER_SCRIPT", starterScript.c_str());
        // Like the real starter, the stand-in ends at once; an exit code above 32 is a start.
        ASSERT_TRUE(wltest::WriteWholeFile(starterScript, "exit=100\n"));
        ASSERT_TRUE(CopyFileW(STARTER_EXE, lib.Path(L"starter.exe").c_str(), FALSE));
        links.hostLookup = &hosts;
        game = lib.Path(L"game.exe");
        tool = lib.Path(L"tool.exe");
        client.Write("entries=Game|" + wltest::Utf8(game) + ";Tool|" + wltest::Utf8(tool) +
                     ";Web|C:\\web.swf|AAAAAAAA-0000-4000-8000-000000000009|Player|--swf web.swf\n");
        GrydAppInfo record = Record();
        MakeItem(record);
    }
    void TearDown() override {
        ItemCase::TearDown();
        gryd::SetStarterWaitForTest(0);
        SetEnvironmentVariableW(L"WARELOOM_STARTER_SCRIPT", nullptr);
        gryd::SetShellSeam(nullptr);
        gryd::SetLibraryFolderOverride(L"");
    }
    // Runs with `commandLine` and waits for the start's report.
    std::string RunWith(const wchar_t* commandLine, const wchar_t* arguments = nullptr) {
        sink.Clear();
        LaunchRequest request = {B(commandLine), B(arguments), -1, 1, nullptr, -1, nullptr, nullptr, nullptr, nullptr};
        EXPECT_EQ(S_OK, item->run(&request));
        SysFreeString(request.commandLine);
        SysFreeString(request.arguments);
        EXPECT_TRUE(Idle());
        // The last report of the run; the download-status thread's (type 10) run beside it.
        std::string last;
        for (const auto& s : sink.States())
            if (s.type != 10)
                last = std::to_string(s.type) + " " + std::to_string(s.kind) + " " + std::to_string(s.a) + " " +
                       std::to_string(s.b);
        return last;
    }
    std::vector<std::string> Started() {
        std::string bytes;
        std::vector<std::string> lines;
        if (!wltest::ReadWholeFile(starterScript + L".journal", &bytes)) return lines;
        size_t start = 0;
        for (size_t end; (end = bytes.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(bytes.substr(start, end - start));
        return lines;
    }
    // The journal once it holds `n` lines: a started program may write it after the run's
    // two-second wait has given up on its ending.
    std::vector<std::string> StartedAtLeast(size_t n) {
        std::vector<std::string> lines;
        wltest::WaitFor([&] { return (lines = Started()).size() >= n; }, 30000);
        return lines;
    }
    std::string Quoted(const std::wstring& path) { return "\"" + wltest::Utf8(path) + "\""; }

    wltest::TempFolder lib;
    JournalShell shell;
    HostLookup hosts;
    std::wstring starterScript, game, tool;
};

TEST_F(Start, TheCommandLineSelectsTheEntry) {
    const std::string starter = Quoted(lib.Path(L"starter.exe"));
    struct Case {
        const wchar_t* commandLine;
        const wchar_t* arguments;
        std::string started;
    } cases[] = {
        // The program is quoted with or without arguments: its folder may hold blanks.
        {L"Game_desk", nullptr, starter + " " + Quoted(game)},
        {L"GAME", nullptr, starter + " " + Quoted(game)},
        {L"tool_quick", nullptr, starter + " " + Quoted(tool)},
        {L"Tool_web", L"-w 1", starter + " " + Quoted(tool) + " -w 1"},
        {L"nothing", nullptr, starter + " " + Quoted(game)},
        {L"", nullptr, starter + " " + Quoted(game)},
    };
    size_t seen = 0;
    for (const Case& c : cases) {
        EXPECT_EQ("-2 3 0 0", RunWith(c.commandLine, c.arguments)) << wltest::Utf8(c.commandLine);
        const auto started = StartedAtLeast(seen + 1);
        ASSERT_EQ(seen + 1, started.size());
        EXPECT_EQ(c.started, started[seen++]);
    }
    EXPECT_NE(std::wstring::npos, AppLog().find(ViaAnsi(L"启动程序")));
}

TEST_F(Start, AGamePlayerHostGetsTheNameAndId) {
    hosts.hostPath = lib.Path(L"lwgameplayer.exe");
    EXPECT_EQ("-2 3 0 0", RunWith(L"Web"));
    EXPECT_EQ(L"AAAAAAAA-0000-4000-8000-000000000009/Player", hosts.asked);
    ASSERT_EQ(1u, StartedAtLeast(1).size());
    EXPECT_EQ(Quoted(lib.Path(L"starter.exe")) + " " + Quoted(hosts.hostPath) +
                  " --swf web.swf \"Demo Game\" \"6A1E9F62-3C4B-4D8E-9F10-0123456789AB\"",
              Started()[0]);
    // Another host: no name and id; the case of the player's name counts.
    hosts.hostPath = lib.Path(L"LWGamePlayer.EXE");
    EXPECT_EQ("-2 3 0 0", RunWith(L"Web"));
    ASSERT_EQ(2u, StartedAtLeast(2).size());
    EXPECT_EQ(Quoted(lib.Path(L"starter.exe")) + " " + Quoted(hosts.hostPath) + " --swf web.swf", Started()[1]);
    // A host that cannot be found ends the run without a start report.
    hosts.answer = E_FAIL;
    EXPECT_EQ("-1 3 0 0", RunWith(L"Web"));
    EXPECT_EQ(2u, Started().size());
}

TEST_F(Start, FailedStartsReportTheExitCode) {
    ASSERT_TRUE(wltest::WriteWholeFile(starterScript, "exit=2\n"));
    // The failing starter must be seen ending, however long the loaded machine takes to run it.
    gryd::SetStarterWaitForTest(120000);
    EXPECT_EQ("-2 4 2 0", RunWith(L"Game"));
    gryd::SetStarterWaitForTest(0);
    EXPECT_NE(std::wstring::npos, AppLog().find(ViaAnsi(L"【异常】运行程序失败")));
    EXPECT_EQ(1u, Started().size());

    // A program the package does not take never runs.
    ASSERT_TRUE(wltest::WriteWholeFile(starterScript, "exit=100\n"));
    client.Write("entries=Game|" + wltest::Utf8(game) + "\nadd_process_hr=0x80004005\n");
    EXPECT_EQ("-2 4 0 0", RunWith(L"Game"));
    EXPECT_EQ(1u, Started().size());

    // A command line that does not fit is refused whole.
    client.Write("entries=Game|" + wltest::Utf8(game) + "\n");
    const std::wstring arguments(600, L'x');
    EXPECT_EQ("-2 4 0 0", RunWith(L"Game", arguments.c_str()));
    EXPECT_EQ(1u, Started().size());

    // Without a starter nothing starts and nothing is logged.
    DeleteFileW(lib.Path(L"starter.exe").c_str());
    DeleteFileW((AppFolder() + L"\\app.log").c_str());
    EXPECT_EQ("-2 4 0 0", RunWith(L"Game"));
    EXPECT_EQ(std::wstring(), AppLog());
}

TEST_F(Start, AStarterStillRunningAfterTwoSecondsHasStarted) {
    ASSERT_TRUE(wltest::WriteWholeFile(starterScript, "stay=1\n"));
    EXPECT_EQ("-2 3 0 0", RunWith(L"Game"));
    // The process the package took is the starter's: end it.
    const auto journal = client.Journal();
    DWORD pid = 0;
    for (const auto& line : journal)
        if (line.compare(0, 19, "package.addProcess ") == 0) pid = static_cast<DWORD>(strtoul(line.c_str() + 19, nullptr, 10));
    ASSERT_NE(0u, pid);
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    ASSERT_NE(nullptr, process);
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(process, 0));
    TerminateProcess(process, 0);
    CloseHandle(process);
}

TEST_F(Start, OpenAppDirOpensTheFirstEntrysFolder) {
    EXPECT_EQ("-4 3 0 0", RunWith(L"lw_open_app_dir"));
    EXPECT_EQ(std::vector<std::wstring>{lib.path()}, shell.opened);
    EXPECT_TRUE(Started().empty());
    // Closed first: the download-status thread keeps the application open.
    ASSERT_EQ(S_OK, item->close(1));
    client.Write("open_app=0x80040003\n");
    EXPECT_EQ("-5 3 0 0", RunWith(L"lw_open_app_dir"));
}

TEST_F(Start, APackageWithoutEntriesStartsNothing) {
    client.Write("");
    EXPECT_EQ("-2 3 0 0", RunWith(L"Game"));
    EXPECT_TRUE(Started().empty());
}

// The starter: HKLM "installdir" names the sandbox runtime's folder; without the file there,
// the library's own folder.
struct Starter : ::testing::Test {
    void SetUp() override {
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Lorrow\\zavo", 0, nullptr, 0,
                                                 KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key, nullptr));
        wchar_t value[MAX_PATH] = {};
        DWORD size = sizeof value - sizeof(wchar_t);
        had = RegQueryValueExW(key, L"installdir", nullptr, &type, reinterpret_cast<BYTE*>(value), &size) == ERROR_SUCCESS;
        kept = value;
        gryd::SetLibraryFolderOverride(lib.path() + L"\\");
    }
    void TearDown() override {
        if (had)
            RegSetValueExW(key, L"installdir", 0, type, reinterpret_cast<const BYTE*>(kept.c_str()),
                           static_cast<DWORD>((kept.size() + 1) * sizeof(wchar_t)));
        else
            RegDeleteValueW(key, L"installdir");
        RegCloseKey(key);
        gryd::SetLibraryFolderOverride(L"");
        SetEnvironmentVariableW(L"WL_RUNTIME", nullptr);
    }
    void Name(const std::wstring& folder, DWORD kind = REG_SZ) {
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, L"installdir", 0, kind, reinterpret_cast<const BYTE*>(folder.c_str()),
                                                static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t))));
    }
    std::wstring Found() {
        std::wstring path;
        return gryd::FindStarter(&path) ? path : L"<none>";
    }
    HKEY key = nullptr;
    bool had = false;
    DWORD type = REG_SZ;
    std::wstring kept;
    wltest::TempFolder runtime, lib;
};

TEST_F(Starter, TheInstallDirFolderComesBeforeTheLibrarysOwn) {
    Name(runtime.path());
    EXPECT_EQ(L"<none>", Found());
    ASSERT_TRUE(CopyFileW(STARTER_EXE, lib.Path(L"starter.exe").c_str(), FALSE));
    EXPECT_EQ(lib.Path(L"starter.exe"), Found());  // the named folder lacks it
    ASSERT_TRUE(CopyFileW(STARTER_EXE, runtime.Path(L"starter.exe").c_str(), FALSE));
    EXPECT_EQ(runtime.Path(L"starter.exe"), Found());
    // An expandable value, with its closing backslash.
    SetEnvironmentVariableW(L"WL_RUNTIME", runtime.path().c_str());
    Name(L"%WL_RUNTIME%\\", REG_EXPAND_SZ);
    EXPECT_EQ(runtime.Path(L"starter.exe"), Found());
    RegDeleteValueW(key, L"installdir");
    EXPECT_EQ(lib.Path(L"starter.exe"), Found());
}

}  // namespace
