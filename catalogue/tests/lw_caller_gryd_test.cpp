// The game-service client against the shipped gryd.dll: the install and delete of a
// virtual item of the sample game library as the store asks for it, with the sandbox
// client's stand-in beside the service. Real time: the service's own threads run.
#include "lw_caller.h"
#include "service_files.h"
#include "service_test_support.h"
#include "test_env.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <mutex>

using namespace cattest;
using namespace svctest;

namespace {

// Item 1001 of the sample catalogue, a virtual item of category 1.
const wchar_t kId[] = L"{5A3E0C1D-7B2F-4C11-9E00-000000001001}";
const char kPlainId[] = "5A3E0C1D-7B2F-4C11-9E00-000000001001";

std::wstring StatusValue(const std::wstring& file, const wchar_t* key) {
    wchar_t value[260];
    GetPrivateProfileStringW(L"Status", key, L"<absent>", value, 260, file.c_str());
    return value;
}

using wltest::ViaAnsi;

class GameServiceThroughGryd : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        const std::wstring folder = program.root.Path();
        const std::wstring dist = std::wstring(GRYD_DLL).substr(0, std::wstring(GRYD_DLL).find_last_of(L'\\') + 1);
        const std::pair<std::wstring, const wchar_t*> files[] = {
            {GRYD_DLL, L"gryd.dll"},           {SIMPLE_LOGGER_DLL, L"simple_logger.dll"},
            {ZAVOCLIENT_DLL, L"zavoclient.dll"}, {dist + L"libexpatw.dll", L"libexpatw.dll"},
            {dist + L"libcurl.dll", L"libcurl.dll"}, {dist + L"7zra.dll", L"7zra.dll"}};
        for (const auto& f : files) ASSERT_TRUE(CopyTo(f.first, folder + f.second)) << Utf8(f.second);
        // Run by tests/setup/local_site_test.sh: the server configuration of a laid-out
        // program folder whose servers run on this machine.
        wchar_t site[MAX_PATH];
        const DWORD siteLength = GetEnvironmentVariableW(L"WARELOOM_LOCAL_SITE", site, MAX_PATH);
        if (siteLength > 0 && siteLength < MAX_PATH) {
            for (const wchar_t* name : {L"update.cfg", L"data_server_list.dat", L"gryd_secrets.ini"})
                ASSERT_TRUE(CopyTo(std::wstring(site) + L"\\" + name, folder + name)) << Utf8(name);
        } else {
            ASSERT_NO_FATAL_FAILURE(wltest::WriteGrydServerFiles(folder));
        }
        // The service's cache folder, named for the host "Wareloom" in the common data root:
        // left to choose, it could pick Wine's Z: (the host's root).
        wchar_t common[MAX_PATH];
        ASSERT_TRUE(GetEnvironmentVariableW(L"ProgramData", common, MAX_PATH) ||
                    GetEnvironmentVariableW(L"ALLUSERSPROFILE", common, MAX_PATH));
        commonData = common;
        CreateDirectoryW((commonData + L"\\Lorrow").c_str(), nullptr);
        CreateDirectoryW((commonData + L"\\Lorrow\\Wareloom").c_str(), nullptr);
        WritePrivateProfileStringW(L"Stratova", L"CacheDirectory", L"C:\\WareloomCache",
                                   (commonData + L"\\Lorrow\\Wareloom\\stratova.ini").c_str());
        script = folder + L"zavoclient_script.txt";
        SetEnvironmentVariableW(L"ZAVOCLIENT_SCRIPT", script.c_str());
        CLWCaller::SetServiceFolder(folder);
    }
    void TearDown() override {
        ServiceTest::TearDown();
        SetEnvironmentVariableW(L"ZAVOCLIENT_SCRIPT", nullptr);
    }
    std::string Journal() {
        std::string text;
        wltest::ReadWholeFile(script + L".journal", &text);
        return text;
    }

    std::wstring commonData;
    std::wstring script;
};

TEST_F(GameServiceThroughGryd, InstallsAndDeletesAVirtualItem) {
    // A load of about two seconds: download start, three steps, end, then the start report.
    ASSERT_TRUE(wltest::WriteWholeFile(
        script, "play=event 0 1 0 0;event 4 1 0 0;sleep 400;event 4 2 1000 250;sleep 400;event 4 2 1000 600;"
                "sleep 400;event 4 2 1000 1000;event 4 3 0 1000;sleep 400;event 7 1 0 0;sleep 400;event 7 3 0 0\n"));
    std::mutex lock;
    std::vector<double> percents;
    struct Context {
        std::mutex* lock;
        std::vector<double>* percents;
    } context{&lock, &percents};
    CLWCaller* client = CLWCaller::GetInstance();
    ASSERT_TRUE(client && client->IsInitialized());
    client->SetCallBack(&callback);
    client->SetProgressFunction(
        [](const wchar_t*, double percent, void* c) -> long {
            auto* self = static_cast<Context*>(c);
            std::lock_guard<std::mutex> hold(*self->lock);
            self->percents->push_back(percent);
            return 0;
        },
        &context);

    EXPECT_EQ(0, client->InstallApp(kId));
    ASSERT_TRUE(callback.WaitForResults(1, 60000));
    client->ClearProgressFunction(&context);
    const auto calls = callback.Calls();
    EXPECT_NE(calls.end(), std::find(calls.begin(), calls.end(), std::wstring(L"CBInstallResult ") + kId + L" 1 0"));
    ASSERT_FALSE(percents.empty());
    EXPECT_EQ(100.0, percents.back());
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    // Every 500 ms while the stand-in played: more than one poll before the end.
    EXPECT_GE(percents.size(), 3u);

    const std::wstring appFolder = commonData + L"\\Lorrow\\common\\apps\\" + kId;
    const std::wstring status = appFolder + L"\\status.ini";
    EXPECT_EQ(L"1", StatusValue(status, L"Initialized"));
    // status.ini is an ANSI profile file: the names come back through the code page.
    EXPECT_EQ(ViaAnsi(L"星海の航路"), StatusValue(status, L"AppName"));
    EXPECT_EQ(ViaAnsi(L"ゲーム"), StatusValue(status, L"AppType"));
    EXPECT_TRUE(FileExists(appFolder + L"\\app.log"));
    EXPECT_EQ(1, client->IsAppInstalled(kId));

    const std::string journal = Journal();
    const size_t opened = journal.find(std::string("openApp ") + kPlainId + " mode=2 protocol=0x0100000");
    ASSERT_NE(std::string::npos, opened) << journal;
    const size_t played = journal.find("app.openPackage ends 0x00000000", opened);
    ASSERT_NE(std::string::npos, played) << journal;

    // The store's delete: the request, then the named event the service's event 1 sets.
    EXPECT_EQ(0, client->DeleteApp(kId));
    EXPECT_FALSE(FileExists(appFolder)) << Utf8(appFolder);
    EXPECT_EQ(0, client->IsAppInstalled(kId));
    const std::string after = Journal();
    const size_t closed = after.find("app.closePackage", played);
    ASSERT_NE(std::string::npos, closed) << after;
    EXPECT_NE(std::string::npos, after.find("app.close\n", closed)) << after;
}

// Every install the store starts ends in one result: a refused id at once and without a
// follow, a lower-case id the service took followed to its end under the service's key.
TEST_F(GameServiceThroughGryd, EveryInstallEndsInOneResult) {
    ASSERT_TRUE(wltest::WriteWholeFile(script, "play=event 4 1 0 0;event 4 2 1000 1000;event 4 3 0 1000\n"));
    std::wstring lower = kId;
    CharLowerBuffW(&lower[0], static_cast<DWORD>(lower.size()));
    const std::wstring tooLong = L"{" + std::wstring(298, L'A') + L"}";
    const struct {
        std::wstring id;
        bool taken;
    } cases[] = {{tooLong, false}, {lower, true}};
    CLWCaller* client = CLWCaller::GetInstance();
    ASSERT_TRUE(client && client->IsInitialized());
    client->SetCallBack(&callback);
    size_t results = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(Utf8(c.id));
        const DWORD start = GetTickCount();
        const long answer = client->InstallApp(c.id.c_str());
        EXPECT_EQ(c.taken, answer == 0);
        ASSERT_TRUE(callback.WaitForResults(++results, 60000));
        EXPECT_LT(GetTickCount() - start, 30000u);
        const std::wstring end = L"CBInstallResult " + c.id + (c.taken ? L" 1 0" : L" 0 " + std::to_wstring(answer));
        const auto calls = callback.Calls();
        EXPECT_EQ(1, std::count(calls.begin(), calls.end(), end)) << Utf8(end);
    }
    EXPECT_EQ(1, client->IsAppInstalled(kId));
}

}  // namespace
