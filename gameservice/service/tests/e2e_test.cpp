// gryd.dll from dist/ in a program folder made here with the sandbox client's stand-in,
// driven by a client process. The service's cache folder is set before it runs: under
// Wine Z: is the host's root, and the free-space choice could pick it.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "pxbf_streams.h"
#include "test_env.h"

namespace {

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
    void TearDown() override { SetEnvironmentVariableW(L"ZAVOCLIENT_SCRIPT", nullptr); }
    unsigned long Run(const wchar_t* arguments) {
        bool killed = false;
        const unsigned long code =
            wltest::RunProcess(L"\"" + program.Path(L"client.exe") + L"\" " + arguments, 60000, &killed);
        EXPECT_FALSE(killed);
        return code;
    }
    wltest::TempFolder program;
    std::wstring script;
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
    std::string setup;
    ASSERT_TRUE(wltest::ReadWholeFile(program.Path(L"zavo_setup_journal.txt"), &setup));
    EXPECT_NE(std::string::npos, setup.find("zavo_setup.exe\" /S")) << setup;
}

// The install of a virtual item as the catalogue engine does it, in a program folder
// with the files the service reads at its start and a game-library document holding the
// item; the stand-in plays a load of about two seconds.
TEST_F(GrydDll, TheEngineInstallsAndDeletesAVirtualItem) {
    const char id[] = "5C0FFEE0-1234-4ABC-8DEF-00112233AABB";
    // The libraries the game library and the web API load by name, from dist/ beside gryd.dll.
    const std::wstring dist = std::wstring(GRYD_DLL).substr(0, std::wstring(GRYD_DLL).find_last_of(L'\\') + 1);
    for (const wchar_t* name : {L"libexpatw.dll", L"libcurl.dll", L"7zra.dll"})
        ASSERT_TRUE(CopyFileW((dist + name).c_str(), program.Path(name).c_str(), FALSE)) << wltest::Utf8(name);
    ASSERT_TRUE(wltest::WriteWholeFile(program.Path(L"update.cfg"),
                                       "<update_cfg><gamelib url=\"http://127.0.0.1:9/lib/\"/></update_cfg>"));
    const std::string list =
        "<ServerChannels><G Name=\"a\"><DataServer><E GroupName=\"a\" ServerUrl=\"http://ds.example/\" "
        "UserName=\"u\" Password=\"p\" ProtocolType=\"1\"/></DataServer><UPSServer><U "
        "ServerUrl=\"http://ups.example/\"/></UPSServer></G></ServerChannels>";
    xmlcfg::PXBFFileOutputStream out;
    ASSERT_TRUE(out.Open(program.Path(L"data_server_list.dat").c_str()));
    ASSERT_TRUE(out.Write(list.data(), static_cast<std::uint32_t>(list.size())));
    ASSERT_TRUE(out.Close());
    const std::wstring document = program.Path(L"gamelib.xml");
    ASSERT_TRUE(wltest::WriteWholeFile(document, std::string("<GameLib Version=\"1\"><GameList><Item i=\"") + id +
                                                     "\" n=\"Demo Game\" c=\"RPG\" o=\"0\" y=\"1\"/></GameList></GameLib>"));
    ASSERT_TRUE(wltest::WriteWholeFile(
        script, "play=event 0 1 0 0;event 4 1 0 0;sleep 400;event 4 2 1000 250;sleep 400;event 4 2 1000 600;"
                "sleep 400;event 4 2 1000 1000;event 4 3 0 1000;sleep 400;event 7 1 0 0;sleep 400;event 7 3 0 0\n"));
    const DWORD start = GetTickCount();
    EXPECT_EQ(0u, Run((L"install \"" + document + L"\" " + std::wstring(id, id + sizeof id - 1)).c_str()));
    EXPECT_GE(GetTickCount() - start, 2000u);
    std::string journal;
    ASSERT_TRUE(wltest::ReadWholeFile(script + L".journal", &journal));
    const size_t opened = journal.find(std::string("openApp ") + id + " mode=2 protocol=0x0100000");
    ASSERT_NE(std::string::npos, opened) << journal;
    EXPECT_NE(std::string::npos, journal.find(" url=/v2/ extra1= extra2=\n", opened)) << journal;
    const size_t played = journal.find("app.openPackage ends 0x00000000");
    ASSERT_NE(std::string::npos, played) << journal;
    const size_t closed = journal.find("app.closePackage", played);
    ASSERT_NE(std::string::npos, closed) << journal;
    EXPECT_NE(std::string::npos, journal.find("app.close\n", closed)) << journal;
}

}  // namespace
