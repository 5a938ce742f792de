// gryd.dll from dist/ in a program folder made here with the sandbox client's stand-in,
// driven by a client process. The service's cache folder is set before it runs: under
// Wine Z: is the host's root, and the free-space choice could pick it.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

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

}  // namespace
