// The shipped gryd.dll in a program folder of its own, with the libraries it loads, an
// update.cfg that points "gamelib" at the scripted server and a data-server list, driven
// by a host process. Works in the machine's real common data folder.
#include <windows.h>

#include <string>

#include "data_folders.h"
#include "grydgamelib.h"
#include "library_test_env.h"
#include "pxbf_streams.h"

namespace {

using namespace grydtest;

const wchar_t kArchiveItem[] = L"7A2B0C4D-1111-4222-8333-944455556666";

struct ProgramFolder : ::testing::Test {
    void SetUp() override {
        ASSERT_FALSE(program.path().empty());
        for (const wchar_t* name : {L"gryd.dll", L"libcurl.dll", L"libexpatw.dll", L"7zra.dll"})
            ASSERT_TRUE(CopyFileW((std::wstring(DIST_DIR) + L"\\" + name).c_str(), program.Path(name).c_str(), FALSE))
                << name;
        ASSERT_TRUE(CopyFileW(E2E_CLIENT, program.Path(L"client.exe").c_str(), FALSE));
        // The sandbox client's stand-in (reachable without a script), and a cache folder of
        // the service's own: under Wine Z: is the host's root, which the free-space choice
        // could pick.
        ASSERT_TRUE(CopyFileW(ZAVOCLIENT_DLL, program.Path(L"zavoclient.dll").c_str(), FALSE));
        std::wstring stratova;
        ASSERT_TRUE(gryd::HostDataFilePath(&stratova, L"stratova.ini", L"Wareloom"));
        WritePrivateProfileStringW(L"Stratova", L"CacheDirectory", L"C:\\WareloomCache", stratova.c_str());
        tag = Tag();
        serverFolder = wltest::FixtureFile(L"gryd_http", (L"lib\\" + Wide(tag)).c_str());
        ASSERT_TRUE(CreateDirectoryW(serverFolder.c_str(), nullptr));
        ASSERT_TRUE(CopyFileW(wltest::FixtureFile(L"gryd_http", L"built\\gamelib3.7z").c_str(),
                              (serverFolder + L"\\gamelib3.7z").c_str(), FALSE));
        const std::string cfg = "<update_cfg><gamelib url=\"http://127.0.0.1:" +
                                std::to_string(wltest::FixturePort(L"gryd_http")) + "/lib/" + tag + "/\"/></update_cfg>";
        ASSERT_TRUE(wltest::WriteWholeFile(program.Path(L"update.cfg"), cfg));
        const std::string list =
            "<ServerChannels><G Name=\"a\"><DataServer><E GroupName=\"a\" ServerUrl=\"ds\" UserName=\"u\" "
            "Password=\"p\" ProtocolType=\"1\"/></DataServer><UPSServer><U ServerUrl=\"ups\"/></UPSServer></G>"
            "</ServerChannels>";
        xmlcfg::PXBFFileOutputStream out;
        ASSERT_TRUE(out.Open(program.Path(L"data_server_list.dat").c_str()));
        ASSERT_TRUE(out.Write(list.data(), static_cast<std::uint32_t>(list.size())));
        ASSERT_TRUE(out.Close());
        // No common document: the first update comes 5 s after the start.
        std::wstring apps;
        ASSERT_TRUE(gryd::GetAppsFolder(&apps));
        common = apps + L"gamelib3.xml";
        DeleteFileW(common.c_str());
        ASSERT_FALSE(Exists(common));
    }
    void TearDown() override {
        DeleteFileW(common.c_str());
        const std::wstring kept = gryd::FolderOf(common) + L"sub\\kept.txt";
        SetFileAttributesW(kept.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(kept.c_str());
        RemoveDirectoryW((gryd::FolderOf(common) + L"sub").c_str());
    }
    unsigned long Run(const std::wstring& arguments) {
        bool killed = false;
        return wltest::RunProcess(L"\"" + program.Path(L"client.exe") + L"\" " + arguments, 60000, &killed);
    }
    std::string ArchivePath() const { return "/lib/" + tag + "/gamelib3.7z"; }
    wltest::TempFolder program;
    std::string tag;
    std::wstring serverFolder;
    std::wstring common;
};

TEST_F(ProgramFolder, TheServiceUpdatesItsGameLibraryFromTheArchive) {
    const DWORD start = GetTickCount();
    EXPECT_EQ(0u, Run(std::wstring(L"update ") + kArchiveItem));
    const auto asked = RequestLines(L"gryd_http", ArchivePath());
    ASSERT_EQ(1u, asked.size());
    // About five seconds after the start, on the real clock.
    EXPECT_LT(GetTickCount() - start, 15000u);
    EXPECT_TRUE(Exists(common));

    // The next round finds the archive no newer than what it left: 304, nothing touched.
    // (Run in this process: a real run would wait two minutes for its first update.)
    const std::int64_t dated = LastWrite(common);
    gryd::SetLibraryFolderOverride(program.path());
    {
        SteppedClock clock;
        Ref<gryd::CGrydGameList> list(new gryd::CGrydGameList());
        ASSERT_EQ(S_OK, list->Open(nullptr));
        GrydAppInfo* info = nullptr;
        ASSERT_EQ(S_OK, list->getAppInfo(kArchiveItem, &info));
        list->freeAppInfo(info);
        clock.Advance(121000);
        ASSERT_TRUE(WaitForRequests(L"gryd_http", ArchivePath(), 2, 10000));
        Sleep(300);
    }
    gryd::SetLibraryFolderOverride(L"");
    const auto again = RequestLines(L"gryd_http", ArchivePath());
    ASSERT_EQ(2u, again.size());
    EXPECT_EQ(std::string::npos, again[1].find("\"ims\": null")) << again[1];
    EXPECT_EQ(dated, LastWrite(common));
}

TEST_F(ProgramFolder, TheEnginesDocumentIsLoadedOnceAndNothingIsAsked) {
    const std::string doc = "<GameLib Version=\"1\"><GameList><Item i=\"ABCD\" n=\"engine\"/></GameList></GameLib>";
    ASSERT_TRUE(wltest::WriteWholeFile(program.Path(L"gamelib.xml"), doc));
    EXPECT_EQ(0u, Run(L"path \"" + program.Path(L"gamelib.xml") + L"\" ABCD"));
    EXPECT_TRUE(RequestLines(L"gryd_http", ArchivePath()).empty());
    EXPECT_FALSE(Exists(common));
}

}  // namespace
