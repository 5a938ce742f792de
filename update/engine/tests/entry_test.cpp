#include <gtest/gtest.h>
#include <windows.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "pending_moves.h"
#include "recorder_journal.h"
#include "window_shot.h"
#include "zel/debug_log.h"
#include "zellivx/index_file.h"
#include "zellivx/signature_merge.h"

namespace {
using namespace ZELUP;
using namespace enginetest;

std::vector<std::string> Lines(const std::string& text) { return wltest::SplitLines(text, true); }

bool Copy(const std::wstring& from, const std::wstring& to) { return CopyFileW(from.c_str(), to.c_str(), FALSE) != 0; }

// A program folder made at test time: the engine from dist/, the stand-in text library, the
// key file, zellive.dat, and zelrun.kid naming Wareloom (present) and Other (no marker), each
// with two channels.
class EngineFolder : public ::testing::Test {
protected:
    void SetUp() override {
        DeleteKey(HKEY_CURRENT_USER, kUpdateKey);
        DeleteKey(HKEY_LOCAL_MACHINE, kUpdateKey);
        folder_ = temp_.MakeFolder(L"Wareloom") + L"\\";
        const std::wstring dist = ENGINE_DIST_DIR L"\\";
        for (const wchar_t* f : {L"zellivx.dll", L"libcurl.dll", L"zellive.key", L"zelrun.exe", L"zelupd.ini"})
            ASSERT_TRUE(Copy(dist + f, folder_ + f)) << std::string(f, f + wcslen(f));
        ASSERT_TRUE(Copy(ENGINE_STANDIN_DIR L"\\zelupco\\zelupco.dll", folder_ + L"zelupco.dll"));
        ASSERT_TRUE(Copy(ENGINE_TESTBIN_DIR L"\\zellivx_host.exe", folder_ + L"zellivx_host.exe"));
        temp_.MakeFolder(L"Wareloom\\ressrc\\chs");
        ASSERT_TRUE(Copy(dist + L"ressrc\\chs\\zellive.dat", folder_ + L"ressrc\\chs\\zellive.dat"));
        std::wstring key;
        ASSERT_EQ(ZELUP::Zel::ReadKeyFile(folder_ + L"zellive.key", &key), 1);
        ASSERT_TRUE(
            WriteEnciphered(folder_ + L"zelrun.kid",
                            "[Install]\r\nUpdateTmpDir=%CurDir%\r\nProductCount=2\r\np0=Wareloom\r\np1=Other\r\n"
                            "[Wareloom]\r\nProductId=0x199\r\nProductName=Wareloom\r\nProgramPath=%CurDir%\r\n"
                            "UpdateSvr=%CurDir%\\zelupdate.kid\r\nProgramName=wareloom\r\n"
                            "[Other]\r\nProductId=12\r\nProductName=Other\r\nProgramPath=%CurDir%\r\n"
                            "UpdateSvr=%CurDir%\\other.kid\r\nProgramName=other\r\n",
                            key));
        const std::string channels =
            "[common]\r\nSvrCount=2\r\n[SvrType0]\r\nSvrType=1\r\nCheckFile=wareloom\r\n"
            "IndexName=main\r\n[SvrType1]\r\nSvrType=2\r\nMethod=drg\r\nIndexName=sig\r\n";
        wltest::WriteWholeFile(folder_ + L"zelupdate.kid", channels);
        wltest::WriteWholeFile(folder_ + L"other.kid", channels);
        wltest::WriteWholeFile(folder_ + L"wareloom.kid", "");
        zelupcoJournal_ = temp_.Path(L"zelupco.journal");
        SetEnvironmentVariableW(L"WARELOOM_ZELUPCO_JOURNAL", zelupcoJournal_.c_str());
    }
    // Names the scripted server's SITE as the product's one server and empties the server's
    // request log (given in `log`); `method` is the channel's "Method".
    bool PointAtSite(const std::string& site, std::wstring* log, const std::string& method = "") {
        int port = wltest::FixturePort(L"zel_update");
        if (port == 0) return false;
        *log = wltest::FixtureFile(L"zel_update", L"requests.log");
        wltest::WriteWholeFile(*log, "");
        return wltest::WriteWholeFile(
            folder_ + L"zelupdate.kid",
            "[common]\r\nSvrCount=1\r\n[SvrType0]\r\nSvrType=1\r\nDescripName=Wareloom\r\nCheckFile=wareloom\r\n"
            "IndexName=wareloom\r\nMethod=" + method + "\r\nTryType=0\r\n[update]\r\nc=1\r\nserver0=http://127.0.0.1:" +
                std::to_string(port) + "/" + site + "/\r\nsvrtype0=1\r\nodds0=100\r\n");
    }
    void TearDown() override {
        SetEnvironmentVariableW(L"WARELOOM_ZELUPCO_JOURNAL", nullptr);
        DeleteKey(HKEY_CURRENT_USER, kUpdateKey);
        DeleteKey(HKEY_LOCAL_MACHINE, kUpdateKey);
    }
    // The host's journal as name -> rest of the line, for lines of the form "name=value ..." or
    // "name rest".
    std::vector<std::string> Host(const wchar_t* scenario) {
        std::wstring journal = temp_.Path(std::wstring(L"host-") + scenario + L".txt");
        std::wstring line = L"\"" + folder_ + L"zellivx_host.exe\" " + scenario + L" \"" + journal + L"\"";
        bool killed = false;
        EXPECT_EQ(wltest::RunProcess(line, 0, &killed, 60000), 0ul)
            << std::string(scenario, scenario + wcslen(scenario));
        std::string text;
        wltest::ReadWholeFile(journal, &text);
        return Lines(text);
    }
    static bool Has(const std::vector<std::string>& lines, const std::string& line) {
        for (const auto& l : lines)
            if (l == line) return true;
        return false;
    }
    static std::string All(const std::vector<std::string>& lines) {
        std::string all;
        for (const auto& l : lines) all += l + "\n";
        return all;
    }

    wltest::TempFolder temp_;
    std::wstring folder_;
    std::wstring zelupcoJournal_;
};

TEST_F(EngineFolder, TheObjectTableAndIndependentUpdateObjects) {
    auto lines = Host(L"ids");
    EXPECT_TRUE(Has(lines, "unknown=80004002 untouched=1")) << All(lines);
    EXPECT_TRUE(Has(lines, "clients=00000000,00000000 sametype=1 distinct=1")) << All(lines);
    EXPECT_TRUE(Has(lines, "cfg.apply=00000000")) << All(lines);
    EXPECT_TRUE(Has(lines, "cfg.release=0")) << All(lines);
    EXPECT_TRUE(Has(lines, "zellive distinct=1 addref=2")) << All(lines);
    EXPECT_TRUE(Has(lines, "z1.init=00000000")) << All(lines);
    EXPECT_TRUE(Has(lines, "z2.setcallback=80004005 z1.setcallback=00000000")) << "each object has its own session\n"
                                                                               << All(lines);
    EXPECT_TRUE(Has(lines, "z1.uninit=00000000")) << All(lines);
}

TEST_F(EngineFolder, QueryProductThroughTheRawTable) {
    auto lines = Host(L"query");
    EXPECT_TRUE(Has(lines, "first-unknown hr=80004005 out=404,7")) << All(lines);
    EXPECT_TRUE(Has(lines, "lower hr=00000000 out=409,0")) << All(lines);
    EXPECT_TRUE(Has(lines, "trailing hr=00000000 out=409,0")) << "no match keeps the code\n" << All(lines);
    EXPECT_TRUE(Has(lines, "unknown-after-known hr=00000000 out=409,0")) << All(lines);
    EXPECT_TRUE(Has(lines, "empty hr=00000000 out=405,0")) << All(lines);
    EXPECT_TRUE(Has(lines, "null hr=00000000 out=405,0")) << All(lines);
    EXPECT_TRUE(Has(lines, "nullout hr=80004005")) << All(lines);
}

// Slot 17 tests only with its argument 4, and not without a proxy (S_FALSE); slot 16 hands its
// copy result on unchanged (11: nothing to copy).
TEST_F(EngineFolder, ReservedSlotsAndTheConnectionTestFail) {
    auto lines = Host(L"slots");
    EXPECT_TRUE(Has(lines, "test0.unconfigured=80004005")) << All(lines);
    EXPECT_TRUE(Has(lines, "init=00000000")) << All(lines);
    EXPECT_TRUE(Has(lines, "slot18=80004005 slot19=80004005 test0=80004005")) << All(lines);
    EXPECT_TRUE(Has(lines, "test4.noproxy=00000001 copy.nothing=0000000b hasindex.null=80004005")) << All(lines);
    EXPECT_TRUE(Has(lines, "uninit=00000000")) << All(lines);
    EXPECT_TRUE(Has(lines, "uninit.again=80004005")) << All(lines);
}

TEST_F(EngineFolder, ASecondInitializeFailsAlsoOnAnotherObject) {
    auto lines = Host(L"second");
    EXPECT_TRUE(Has(lines, "a.init=00000000")) << All(lines);
    EXPECT_TRUE(Has(lines, "a.init.again=80004005")) << All(lines);
    EXPECT_TRUE(Has(lines, "b.init=80004005")) << All(lines);
    EXPECT_TRUE(Has(lines, "a.uninit=00000000")) << All(lines);
    EXPECT_TRUE(Has(lines, "b.init.after=00000000")) << All(lines);
    EXPECT_TRUE(Has(lines, "b.uninit=00000000")) << All(lines);
}

TEST_F(EngineFolder, SettingsReachTheCallbackAndThePasswordNeverTheLog) {
    auto lines = Host(L"report");
    EXPECT_TRUE(Has(lines, "init=00000000")) << All(lines);
    EXPECT_TRUE(Has(lines, "OnSetting 0 type=9 size=16 0.000000")) << All(lines);
    EXPECT_TRUE(Has(lines, "OnSetting 3 type=10 size=396 px.example:8080 tail=0")) << All(lines);
    EXPECT_TRUE(Has(lines, "OnSetting 7 type=9 size=16 1.000000")) << All(lines);
    std::string zelupco;
    wltest::ReadWholeFile(zelupcoJournal_, &zelupco);
    EXPECT_NE(zelupco.find("WriteLog [1311]"), std::string::npos) << zelupco;
    EXPECT_NE(zelupco.find("QueryValue SelfFilter"), std::string::npos) << zelupco;
    EXPECT_FALSE(Zel::IsExistingFile(folder_ + L"zelrun.kid_k"));
    EXPECT_TRUE(GetFileAttributesW((folder_ + L"update").c_str()) & FILE_ATTRIBUTE_DIRECTORY);
    std::wstring logFolder;
    ASSERT_EQ(Zel::DebugLogFile::LogFolder(&logFolder), 1);
    std::string log;
    ASSERT_TRUE(wltest::ReadWholeFile(logFolder + Zel::InstallSpecificNameOf(folder_) + L"ZELLIVX.LOG", &log));
    EXPECT_NE(log.find("-proxypass ****"), std::string::npos) << log;
    EXPECT_EQ(log.find("hidden"), std::string::npos) << log;
}

// zelrun in the program folder, started as the store starts it.
class ZelrunEndToEnd : public EngineFolder {
protected:
    DWORD Start(bool applicationName) {
        std::wstring program = folder_ + L"zelrun.exe";
        std::wstring line = applicationName ? L"-s" : L"\"" + program + L"\" -s";
        return wltest::RunAndWait(applicationName ? program : std::wstring(), line, folder_);
    }
    // The run statistics reports written into `qclt`.
    static std::vector<std::wstring> Reports(const std::wstring& qclt) {
        std::vector<std::wstring> reports;
        WIN32_FIND_DATAW found;
        HANDLE find = FindFirstFileW((qclt + L"\\vesko_update_*.inf").c_str(), &found);
        if (find != INVALID_HANDLE_VALUE) {
            do reports.push_back(qclt + L"\\" + found.cFileName);
            while (FindNextFileW(find, &found));
            FindClose(find);
        }
        return reports;
    }
    std::wstring CommonDataFolder() {
        wchar_t buffer[MAX_PATH] = {};
        SHGetSpecialFolderPathW(nullptr, buffer, CSIDL_COMMON_APPDATA, FALSE);
        return std::wstring(buffer) + L"\\quorvane\\";
    }
};

TEST_F(ZelrunEndToEnd, BothStoreStartsRunTheEngineSilentlyToItsEnd) {
    std::wstring qclt = CommonDataFolder() + L"QCLT";
    CreateDirectoryW(CommonDataFolder().c_str(), nullptr);
    wltest::RemoveTree(qclt);
    ASSERT_TRUE(CreateDirectoryW(qclt.c_str(), nullptr));
    for (bool applicationName : {false, true}) {
        SCOPED_TRACE(applicationName ? "path as the application name" : "quoted path");
        DeleteFileW(zelupcoJournal_.c_str());
        DeleteKey(HKEY_CURRENT_USER, kUpdateKey);
        DeleteKey(HKEY_LOCAL_MACHINE, kUpdateKey);
        EXPECT_EQ(Start(applicationName), 1u);
        std::string zelupco;
        wltest::ReadWholeFile(zelupcoJournal_, &zelupco);
        for (const char* text : {"WriteLog [1311]", "WriteLog [1312]", "WriteLog [1315]", "WriteLog [1314]"})
            EXPECT_NE(zelupco.find(text), std::string::npos) << text << "\n" << zelupco;
        EXPECT_NE(GetDword(HKEY_CURRENT_USER, kUpdateKey, L"Update Method", 99), 99u)
            << "the settings are written back";
        DWORD type = 0;
        std::string data;
        EXPECT_TRUE(GetValue(HKEY_LOCAL_MACHINE, kUpdateKey, L"LastUpdateTime", &type, &data));
        EXPECT_EQ(data.size(), 16u);
        EXPECT_FALSE(Zel::IsExistingFile(folder_ + L"zelrun.kid_k"));
        EXPECT_TRUE(GetFileAttributesW((folder_ + L"update").c_str()) & FILE_ATTRIBUTE_DIRECTORY);
    }
    // One report per run.
    std::vector<std::wstring> reports = Reports(qclt);
    ASSERT_EQ(reports.size(), 2u);
    for (const auto& report : reports) {
        std::string text = DecodeReport(report);
        for (const char* pair : {"&start=1&", "&klstart=2&", "&ver=409&", "&logm=1&"})
            EXPECT_NE(("&" + text + "&").find(pair), std::string::npos) << pair << "\n" << text;
    }
    wltest::RemoveTree(qclt);
}

// A full check of the program folder's product against the scripted server's "tree" site, and
// the download stage that fetches the files it listed into the update folder.
TEST_F(EngineFolder, ACheckFetchesTheIndexTreeAndListsTheProductsFiles) {
    std::wstring log;
    ASSERT_TRUE(PointAtSite("tree", &log));
    auto lines = Host(L"check");
    const std::vector<std::string> expected = {
        "init=00000000",
        "OnNotify 9 type=0 size=0 ",
        "OnNotify 3 type=9 size=16 1.000000",
        "OnNotify 5 type=9 size=16 3.000000",
        "OnAnalyzeError 2 type=9 size=16 10.000000",
        "OnAnalyzeError 2 type=9 size=16 54.000000",
        "OnAnalyzeError 2 type=9 size=16 98.000000",
        "OnNotify 11 type=0 size=0 ",
        "check=00000000",
        "OnNotify 12 type=0 size=0 ",
        "OnNotify 6 type=9 size=16 99.000000",
        "OnNotify 8 type=9 size=16 100.000000",
        "OnNotify 13 type=0 size=0 ",
        "OnNotify 14 type=0 size=0 ",
        "download=00000000",
    };
    std::vector<std::string> seen;
    for (const auto& l : lines)
        if (l.rfind("OnNotify", 0) == 0 || l.rfind("OnAnalyzeError", 0) == 0 || l.rfind("init=", 0) == 0 ||
            l.rfind("check=", 0) == 0 || l.rfind("download=", 0) == 0)
            seen.push_back(l);
    EXPECT_EQ(seen, expected) << All(lines);
    std::string requests;
    wltest::ReadWholeFile(log, &requests);
    size_t count = 0;
    for (const char* path : {"/tree/wareloom.dat", "/tree/app/index.dat", "/tree/oem/index.dat", "/tree/lang/index.dat",
                             "/tree/lang/chs/index.dat", "/tree/app/app.txt", "/tree/lang/chs/chs.txt"}) {
        EXPECT_NE(requests.find(std::string("\"path\": \"") + path + "\""), std::string::npos) << path << requests;
        ++count;
    }
    EXPECT_EQ(std::count(requests.begin(), requests.end(), '\n'), static_cast<long>(count)) << requests;
    EXPECT_TRUE(Zel::IsExistingFile(folder_ + L"update\\wareloom\\lang\\chs\\index.txt"));
    std::string ready;
    EXPECT_TRUE(wltest::ReadWholeFile(folder_ + L"update\\wareloom\\app\\app.txt", &ready));
    EXPECT_EQ(ready, "new app\r\n");
    EXPECT_TRUE(Has(lines, "OnDownloadError 4 type=6 size=12 ")) << All(lines);

    // A second run in custom mode: only the root is fetched, and the channel is reported.
    wltest::WriteWholeFile(log, "");
    lines = Host(L"custom");
    size_t reports = 0;
    for (const auto& l : lines)
        if (l.rfind("OnNotify 22 ", 0) == 0) {
            ++reports;
            EXPECT_EQ(l.rfind("OnNotify 22 type=11 size=268 1001 ", 0), 0u) << l;
            EXPECT_EQ(l.substr(l.size() - 4), " 268") << l;
        }
    EXPECT_EQ(reports, 1u) << "one report per channel with updates\n" << All(lines);
    EXPECT_TRUE(Has(lines, "check=00000000")) << All(lines);
    wltest::ReadWholeFile(log, &requests);
    EXPECT_NE(requests.find("\"path\": \"/tree/wareloom.dat\""), std::string::npos) << requests;
    EXPECT_EQ(std::count(requests.begin(), requests.end(), '\n'), 1) << requests;
}

// "-exitthread" with the download worker's id, given from another thread while the second file
// starts: the walk ends at the next stop test, the stage fails without its closing 14.
TEST_F(EngineFolder, AStopFromAnotherThreadEndsTheDownloadWithoutItsClosingEvent) {
    std::wstring log;
    ASSERT_TRUE(PointAtSite("transfer", &log));
    auto lines = Host(L"stop");
    EXPECT_TRUE(Has(lines, "check=00000000")) << All(lines);
    EXPECT_TRUE(Has(lines, "download=80004005")) << All(lines);
    EXPECT_FALSE(Has(lines, "OnNotify 14 type=0 size=0 ")) << All(lines);
    size_t starts = 0, results = 0;
    for (const auto& l : lines) {
        starts += l.rfind("OnDownloadError 3 ", 0) == 0;
        results += l.rfind("OnDownloadError 4 ", 0) == 0;
    }
    EXPECT_EQ(starts, 2u) << All(lines);
    EXPECT_EQ(results, 1u) << "the stopped file reports no result\n" << All(lines);
    std::string requests;
    wltest::ReadWholeFile(log, &requests);
    EXPECT_EQ(requests.find("b_zlib.bin"), std::string::npos) << requests;
    EXPECT_NE(requests.find("a_plain.txt"), std::string::npos) << requests;
}

// A whole online run through the host against the "e2e" site, twice: the first applies the
// out-of-date files and ends with the results of a finished update (text 1233); the second
// finds the product up to date and the apply stage has nothing to apply (3).
TEST_F(EngineFolder, AnUpdateRunReportsItsResultsAndASecondRunFindsNothingToApply) {
    const std::wstring product = std::wstring(UPDATE_TESTDATA_DIR) + L"\\e2e\\product\\";
    for (const wchar_t* f : {L"engine.dll", L"readme.txt", L"data.bin"})
        ASSERT_TRUE(Copy(product + f, folder_ + f)) << wltest::Utf8(f);
    std::wstring log;
    ASSERT_TRUE(PointAtSite("e2e", &log));
    auto updateEvents = [](const std::vector<std::string>& lines) {
        std::vector<std::string> events;
        for (const auto& l : lines)
            if (l.rfind("OnUpdateEvent", 0) == 0) events.push_back(l);
        return events;
    };
    auto codes = [](const std::vector<std::string>& events) {
        std::vector<int> out;
        for (const auto& e : events) out.push_back(std::atoi(e.c_str() + strlen("OnUpdateEvent ")));
        return out;
    };
    auto lines = Host(L"update");
    EXPECT_TRUE(Has(lines, "update=00000000")) << All(lines);
    auto events = updateEvents(lines);
    // Work (0), each of the five files (4, 5), the re-update pass with nothing pending (40, 41),
    // then the results of a finished update.
    EXPECT_EQ(codes(events), (std::vector<int>{0, 4, 5, 4, 5, 4, 5, 4, 5, 4, 5, 40, 41, 1, 12, 10, 14, 17}))
        << All(lines);
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const std::string& e) {
        return e.rfind("OnUpdateEvent 10 type=8 ", 0) == 0 && e.size() > 6 && e.substr(e.size() - 6) == "[1233]";
    })) << All(lines);
    std::string installed;
    wltest::ReadWholeFile(folder_ + L"readme.txt", &installed);
    EXPECT_EQ(installed, "the new readme\r\n");

    lines = Host(L"update");
    EXPECT_TRUE(Has(lines, "update=00000000")) << All(lines);
    events = updateEvents(lines);
    ASSERT_FALSE(events.empty()) << All(lines);
    EXPECT_EQ(events.front(), "OnUpdateEvent 3 type=0 size=0 ") << All(lines);
    EXPECT_EQ(codes(events), (std::vector<int>{3, 1, 12, 10, 18, 17})) << All(lines);
}

// zelrun's silent run against the scripted site: the same index tree arrives in the update
// folder as with the host.
TEST_F(ZelrunEndToEnd, ASilentRunChecksTheProductAgainstItsSite) {
    std::wstring log;
    ASSERT_TRUE(PointAtSite("tree", &log));
    EXPECT_EQ(Start(false), 1u);
    std::string requests;
    wltest::ReadWholeFile(log, &requests);
    for (const char* path : {"/tree/wareloom.dat", "/tree/app/index.dat", "/tree/lang/chs/index.dat"})
        EXPECT_NE(requests.find(std::string("\"path\": \"") + path + "\""), std::string::npos) << path << requests;
    EXPECT_TRUE(Zel::IsExistingFile(folder_ + L"update\\wareloom\\app\\index.txt"));
}

}  // namespace


namespace {
// A program folder whose files are out of date against the "e2e" site, with the stand-in
// version-check component allowing patch downloads (key 4): a silent run downloads every file
// into the update folder, one of them as a patch on the installed file, and the apply stage puts
// each of them in place of the installed one (or adds it, when the product had none).
TEST_F(ZelrunEndToEnd, ASilentRunDownloadsAndReplacesEveryOutOfDateFileOneOfThemAsAPatch) {
    const std::wstring product = std::wstring(UPDATE_TESTDATA_DIR) + L"\\e2e\\product\\";
    for (const wchar_t* f : {L"engine.dll", L"readme.txt", L"data.bin"})
        ASSERT_TRUE(Copy(product + f, folder_ + f)) << wltest::Utf8(f);
    ASSERT_TRUE(Copy(ENGINE_STANDIN_DIR L"\\zelupcs3\\zelupcs3.dll", folder_ + L"zelupcs3.dll"));
    const std::wstring ini = temp_.Path(L"zelupcs3.ini"), calls = temp_.Path(L"zelupcs3.journal");
    ASSERT_TRUE(wltest::WriteWholeFile(ini, "[Query]\r\n4=1\r\n"));
    SetEnvironmentVariableW(L"WARELOOM_ZELUPCS3_INI", ini.c_str());
    SetEnvironmentVariableW(L"WARELOOM_ZELUPCS3_JOURNAL", calls.c_str());
    std::wstring qclt = CommonDataFolder() + L"QCLT";
    CreateDirectoryW(CommonDataFolder().c_str(), nullptr);
    wltest::RemoveTree(qclt);
    ASSERT_TRUE(CreateDirectoryW(qclt.c_str(), nullptr));
    std::wstring log;
    ASSERT_TRUE(PointAtSite("e2e", &log));
    // The recorder plays the add-in helper; the clean-temp setting is on.
    ASSERT_TRUE(Copy(ENGINE_STANDIN_DIR L"\\zeladdin.exe", folder_ + L"zeladdin.exe"));
    RecorderJournal helper;
    SetDword(HKEY_CURRENT_USER, kUpdateKey, L"Clean Temp Dir", 1);
    const std::wstring addin = CommonDataFolder() + L"zel\\upvane\\addin.dat";
    DeleteFileW(addin.c_str());

    EXPECT_EQ(Start(false), 1u);
    SetEnvironmentVariableW(L"WARELOOM_ZELUPCS3_INI", nullptr);
    SetEnvironmentVariableW(L"WARELOOM_ZELUPCS3_JOURNAL", nullptr);

    // The session's end wrote the run's values and started the helper with the finishing
    // command: the apply stage ran with success, so the temp folder is to be cleaned and the
    // index files backed up (channel 0 and the product's channel).
    const std::wstring quoted = addin.find(L' ') == std::wstring::npos ? addin : L"\"" + addin + L"\"";
    EXPECT_EQ(helper.WaitForLines(1), std::vector<std::string>{wltest::Utf8(
                                          L"\"" + folder_ + L"zeladdin.exe\" -zellive -f " + quoted +
                                          L" -hotfix -infoc -cleantemp")});
    const struct {
        const wchar_t *section, *key, *value;
    } values[] = {
        {L"common", L"autorun", L"0"},  // the store starts zelrun as a run of its own, not an automatic one
        {L"common", L"IsTryPath", L"0"},
        {L"common", L"updateself", L"0"},
        {L"common", L"UpdateFileStatus", L"1"},
        {L"backupindex", L"enable", L"1"},
        {L"backupindex", L"count", L"2"},
    };
    for (const auto& v : values) {
        wchar_t got[MAX_PATH] = {};
        GetPrivateProfileStringW(v.section, v.key, L"<none>", got, MAX_PATH, addin.c_str());
        EXPECT_EQ(std::wstring(got), v.value) << wltest::Utf8(v.key);
    }
    wchar_t src[MAX_PATH] = {}, dst[MAX_PATH] = {};
    GetPrivateProfileStringW(L"backupindex", L"src1", L"", src, MAX_PATH, addin.c_str());
    GetPrivateProfileStringW(L"backupindex", L"dst1", L"", dst, MAX_PATH, addin.c_str());
    EXPECT_EQ(std::wstring(src), folder_ + L"update\\wareloom\\wareloom.txt");
    EXPECT_EQ(std::wstring(dst), folder_ + L"backup\\wareloom.txt");

    const std::wstring channel = folder_ + L"update\\wareloom\\";
    struct File {
        const wchar_t* ready;
        const wchar_t* index;
        const char* section;
    } files[] = {
        {L"engine.dll", L"wareloom.txt", "engine.dll"},
        {L"readme.txt", L"wareloom.txt", "readme.txt"},
        {L"data.bin", L"wareloom.txt", "data.bin"},
        {L"skin.bin", L"wareloom.txt", "skin.bin"},
        {L"page.bin", L"wareloom.txt", "page.bin"},
    };
    for (const auto& f : files) {
        wchar_t crc[32] = {};
        std::wstring section(f.section, f.section + strlen(f.section));
        GetPrivateProfileStringW(section.c_str(), L"C", L"", crc, 32, (channel + f.index).c_str());
        EXPECT_NE(crc[0], 0) << f.section;
        EXPECT_TRUE(FileMatchesCrc(channel + f.ready, crc)) << f.section << ": ready and whole";
        EXPECT_TRUE(FileMatchesCrc(folder_ + f.ready, crc)) << f.section << ": installed with the new bytes";
        std::string installed, ready;
        wltest::ReadWholeFile(folder_ + f.ready, &installed);
        wltest::ReadWholeFile(channel + f.ready, &ready);
        EXPECT_TRUE(installed == ready) << f.section;
    }
    WIN32_FIND_DATAW found;
    HANDLE leftover = FindFirstFileW((folder_ + L"*.ztmp*").c_str(), &found);
    EXPECT_EQ(leftover, INVALID_HANDLE_VALUE) << "no temporary copy is left beside the installed files";
    if (leftover != INVALID_HANDLE_VALUE) FindClose(leftover);
    DWORD type = 0;
    std::string completed;
    EXPECT_TRUE(GetValue(HKEY_LOCAL_MACHINE, kUpdateKey, L"LastUpdateCompleteTime", &type, &completed))
        << "a run that applied its files records when it completed";
    EXPECT_EQ(completed.size(), 16u);

    std::string requests;
    wltest::ReadWholeFile(log, &requests);
    EXPECT_NE(requests.find("\"path\": \"/e2e/engine.dll_"), std::string::npos) << requests;
    EXPECT_EQ(requests.find("\"path\": \"/e2e/engine.dll\""), std::string::npos) << "no whole-file request\n" << requests;
    for (const char* whole : {"/e2e/readme.txt", "/e2e/data.bin", "/e2e/skin.bin", "/e2e/page.bin"})
        EXPECT_NE(requests.find(std::string("\"path\": \"") + whole + "\""), std::string::npos) << whole;

    std::vector<std::wstring> reports = Reports(qclt);
    ASSERT_EQ(reports.size(), 1u);
    std::string text = DecodeReport(reports[0]);
    EXPECT_NE(("&" + text + "&").find("&dfCount=1&"), std::string::npos) << text;
    wltest::RemoveTree(qclt);

    std::string zelupco;
    wltest::ReadWholeFile(zelupcoJournal_, &zelupco);
    EXPECT_NE(zelupco.find("WriteLog [1277]"), std::string::npos) << "the patch is logged as applied\n" << zelupco;
    std::string journal;
    wltest::ReadWholeFile(calls, &journal);
    for (const char* call : {"Initialize ", "BeginCheck ", "Query 4", "PreDownload ", "DownloadEnded", "Uninitialize 0"})
        EXPECT_NE(journal.find(call), std::string::npos) << call << "\n" << journal;
}
}  // namespace

namespace {
// A product with a signature channel against the "sig" site, with the stand-in merge library
// in the engine's folder: it needs two signature files, which a silent run of zelrun fetches
// together with the three information files; its merge produces a third (the bytes the index
// lists) and drops the two from the list, and the apply stage puts the produced file and the
// information files in place. A run through the host then reports the new version text.
TEST_F(ZelrunEndToEnd, ASilentRunMergesTheSignaturesAndReplacesTheProducedFile) {
    const std::wstring product = std::wstring(UPDATE_TESTDATA_DIR) + L"\\sig\\product\\";
    CreateDirectoryW((folder_ + L"drg").c_str(), nullptr);
    for (const wchar_t* f : {L"signs.ini", L"drg\\a.sig", L"drg\\b.sig", L"drg\\c.sig", L"drg\\merged.sig"})
        ASSERT_TRUE(Copy(product + f, folder_ + f)) << wltest::Utf8(f);
    ASSERT_TRUE(Copy(ENGINE_STANDIN_DIR L"\\drgmerge\\DRGMerge.DLL", folder_ + L"DRGMerge.DLL"));
    const std::wstring script = temp_.Path(L"drgmerge.ini"), calls = temp_.Path(L"drgmerge.journal");
    ASSERT_TRUE(wltest::WriteWholeFile(script,
                                       "[Needed]\r\nCount=2\r\nFile1=a.sig\r\nFile2=b.sig\r\n"
                                       "[Produced]\r\nCount=1\r\nFile1=merged.sig\r\nText1=merged signature set\r\n"));
    SetEnvironmentVariableW(L"WARELOOM_DRGMERGE_INI", script.c_str());
    SetEnvironmentVariableW(L"WARELOOM_DRGMERGE_JOURNAL", calls.c_str());
    std::string oldA;
    wltest::ReadWholeFile(folder_ + L"drg\\a.sig", &oldA);
    std::wstring log;
    ASSERT_TRUE(PointAtSite("sig", &log, "drg"));

    EXPECT_EQ(Start(false), 1u);

    std::string requests;
    wltest::ReadWholeFile(log, &requests);
    for (const char* path : {"/sig/wareloom.dat", "/sig/drg/index.dat", "/sig/drg/signs.ini", "/sig/drg/filelist.ini",
                             "/sig/drg/vinfo.ini", "/sig/drg/a.sig", "/sig/drg/b.sig"})
        EXPECT_NE(requests.find(std::string("\"path\": \"") + path + "\""), std::string::npos) << path << requests;
    for (const char* path : {"/sig/drg/merged.sig", "/sig/drg/c.sig", "/sig/drg/indexall.dat"})
        EXPECT_EQ(requests.find(std::string("\"path\": \"") + path + "\""), std::string::npos) << path << requests;

    const std::wstring index = folder_ + L"update\\wareloom\\drg\\index.txt";
    wchar_t crc[32] = {};
    GetPrivateProfileStringW(L"merged.sig", L"C", L"", crc, 32, index.c_str());
    ASSERT_NE(crc[0], 0);
    std::string merged;
    wltest::ReadWholeFile(folder_ + L"drg\\merged.sig", &merged);
    EXPECT_EQ(merged, "merged signature set");
    EXPECT_TRUE(FileMatchesCrc(folder_ + L"drg\\merged.sig", crc)) << "the produced file replaced the installed one";
    std::string a;
    wltest::ReadWholeFile(folder_ + L"drg\\a.sig", &a);
    EXPECT_TRUE(a == oldA) << "the merge took the needed files; they are not installed as they came";
    std::wstring version;
    EXPECT_TRUE(LOGICAL::SignatureVersionTextOf(folder_ + L"signs.ini", &version));
    EXPECT_EQ(wltest::Utf8(version), "2026.12.17.03") << "the information files are installed";
    for (const wchar_t* info : {L"filelist.ini", L"vinfo.ini"})
        EXPECT_TRUE(Zel::IsExistingFile(folder_ + info)) << wltest::Utf8(info);

    std::string journal;
    wltest::ReadWholeFile(calls, &journal);
    for (const char* call : {"Init ", "PrepareSignatures\n", "Merge\n",
                             "RemoveGarbageFile ", "End\n", "Release\n"})
        EXPECT_NE(journal.find(call), std::string::npos) << call << "\n" << journal;

    auto lines = Host(L"update");
    SetEnvironmentVariableW(L"WARELOOM_DRGMERGE_INI", nullptr);
    SetEnvironmentVariableW(L"WARELOOM_DRGMERGE_JOURNAL", nullptr);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("OnUpdateEvent 13 type=16 size=", 0) == 0 && l.find(" 2026.12.17.03 ") != std::string::npos;
    })) << All(lines);
}
}  // namespace

namespace {
// The processes of this machine whose program file is named `name`.
std::vector<DWORD> ProcessesNamed(const wchar_t* name) {
    std::vector<DWORD> ids;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return ids;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snap, &entry); more; more = Process32NextW(snap, &entry))
        if (_wcsicmp(entry.szExeFile, name) == 0) ids.push_back(entry.th32ProcessID);
    CloseHandle(snap);
    return ids;
}

// The engine's debug log of the program folder (every run appends to it).
std::string EngineDebugLog(const std::wstring& folder) {
    std::wstring logFolder;
    std::string log;
    if (Zel::DebugLogFile::LogFolder(&logFolder))
        wltest::ReadWholeFile(logFolder + Zel::InstallSpecificNameOf(folder) + L"ZELLIVX.LOG", &log);
    return log;
}

// The "selfup" site has a new file for the updater itself ("UR" 1): the run hands it to the
// helper, zelrun ends, the helper copies it once zelrun.exe is free and starts zelrun again to
// go on where it stopped.
class SelfUpdateEndToEnd : public ZelrunEndToEnd {
protected:
    void SetUp() override {
        ZelrunEndToEnd::SetUp();
        const std::wstring product = std::wstring(UPDATE_TESTDATA_DIR) + L"\\selfup\\product\\";
        ASSERT_TRUE(Copy(product + L"zelself.bin", target()));
        const std::wstring index = std::wstring(UPDATE_TESTDATA_DIR) + L"\\selfup\\channel\\wareloom.txt";
        wchar_t crc[32] = {};
        GetPrivateProfileStringW(L"zelself.bin", L"C", L"", crc, 32, index.c_str());
        crc_ = crc;
        ASSERT_FALSE(crc_.empty());
        ASSERT_FALSE(FileMatchesCrc(target(), crc_));
        std::wstring log;
        ASSERT_TRUE(PointAtSite("selfup", &log));
        logBefore_ = EngineDebugLog(folder_).size();
    }
    void TearDown() override {
        // The test never leaves a helper or a restarted run behind.
        wltest::WaitFor([] { return ProcessesNamed(L"ZelliveSelf.DAT").empty() && ProcessesNamed(L"zelrun.exe").empty(); },
                        90000);
        wltest::DropPendingOperationsUnder(folder_);
        ZelrunEndToEnd::TearDown();
    }
    std::wstring target() const { return folder_ + L"zelself.bin"; }
    // What the runs since SetUp wrote to the engine's debug log.
    std::string NewLog() const { return EngineDebugLog(folder_).substr(logBefore_); }

    std::wstring crc_;
    size_t logBefore_ = 0;
};

TEST_F(SelfUpdateEndToEnd, TheHelperReplacesTheUpdatersFileAndStartsItAgain) {
    EXPECT_EQ(Start(false), 1u);
    // The first run ended; its helper waits for zelrun.exe, copies, and starts the next run.
    ASSERT_TRUE(wltest::WaitFor([this] { return NewLog().find("/CONTINUE") != std::string::npos; }, 90000))
        << NewLog();
    ASSERT_TRUE(wltest::WaitFor([] { return ProcessesNamed(L"zelrun.exe").empty(); }, 90000));
    EXPECT_TRUE(FileMatchesCrc(target(), crc_)) << "the new bytes are installed";
    const std::string log = NewLog();
    // zelrun hands the engine its whole command line, its own path first.
    const size_t restarted = log.find("zelrun.exe\" /CONTINUE ");
    ASSERT_NE(restarted, std::string::npos) << log;
    const size_t start = log.rfind('\n', restarted) + 1;
    const std::string line = log.substr(start, log.find('\n', restarted) - start);
    EXPECT_NE(line.find("Initialize: "), std::string::npos) << line;
    for (const char* word : {" -s ", " /OMITCHECKVER", " /OMITINDEX ", " /SelfCs3"})
        EXPECT_NE(line.find(word), std::string::npos) << word << "\n" << line;
    EXPECT_EQ(GetFileAttributesW((target() + L"_QV").c_str()), INVALID_FILE_ATTRIBUTES);
}

// A destination still in use when the helper runs: its copy waits as "_QV" for the next restart,
// zelrun is not started again, and the failure box shows unless the run was automatic.
TEST_F(SelfUpdateEndToEnd, AHeldFileWaitsForTheRestartAndTheUpdaterStaysStopped) {
    for (bool autorun : {false, true}) {
        SCOPED_TRACE(autorun ? "automatic run" : "user's run");
        DeleteFileW((target() + L"_QV").c_str());
        wltest::DropPendingOperationsUnder(folder_);
        logBefore_ = EngineDebugLog(folder_).size();
        HANDLE held = CreateFileW(target().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        std::wstring program = folder_ + L"zelrun.exe";
        std::wstring line = L"\"" + program + L"\" -s" + (autorun ? L" -AutoRun" : L"");
        EXPECT_EQ(wltest::RunProcess(line, 0, nullptr, 90000), 1ul);
        HWND box = nullptr;
        if (!autorun) {
            ASSERT_TRUE(wltest::WaitFor(
                [&] { return (box = FindWindowW(L"#32770", L"[1209]")) != nullptr && IsWindowVisible(box); }, 60000));
            Sleep(500);  // let it paint for the screenshot
            wchar_t text[64] = {};
            GetDlgItemTextW(box, 0xFFFF, text, 64);
            EXPECT_STREQ(text, L"[1210]");
            wltest::SaveShot(box, L"selfupdate_failure_box");
            PostMessageW(box, WM_COMMAND, IDOK, 0);
        }
        const std::wstring copyPath = target() + L"_QV";
        EXPECT_TRUE(wltest::WaitFor(
            [&] {
                return GetFileAttributesW(copyPath.c_str()) != INVALID_FILE_ATTRIBUTES &&
                       ProcessesNamed(L"ZelliveSelf.DAT").empty();
            },
            60000));
        CloseHandle(held);
        EXPECT_TRUE(FileMatchesCrc(copyPath, crc_));
        EXPECT_FALSE(FileMatchesCrc(target(), crc_)) << "the installed file waits for the restart";
        EXPECT_TRUE(movestest::HasMove(movestest::PendingMovesBelow(folder_), copyPath, target()))
            << "a move over the installed file at the next restart";
        EXPECT_EQ(NewLog().find("/CONTINUE"), std::string::npos) << "zelrun is not started again";
        EXPECT_FALSE(autorun && FindWindowW(L"#32770", L"[1209]")) << "an automatic run shows no box";
    }
}
}  // namespace

namespace {
// The holder journal's "start <pid> <loaded> <command line>" lines, as (pid, loaded) pairs.
std::vector<std::pair<DWORD, int>> HolderStarts(const std::wstring& journal) {
    std::string text;
    wltest::ReadWholeFile(journal, &text);
    std::vector<std::pair<DWORD, int>> starts;
    for (const std::string& line : Lines(text)) {
        unsigned long pid = 0;
        int loaded = 0;
        if (sscanf(line.c_str(), "start %lu %d", &pid, &loaded) == 2) starts.emplace_back(pid, loaded);
    }
    return starts;
}

void EndProcess(DWORD pid) {
    HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    if (!h) return;
    TerminateProcess(h, 9);
    WaitForSingleObject(h, 30000);
    CloseHandle(h);
}

// The product's engine.dll is loaded by the tray program (loomtray.exe, "killprocess" and
// "cmd" in dist's program table) when zelrun runs: the file cannot be copied, so the re-update
// pass ends the tray, moves the new file in and starts the tray again. The run ends as a
// finished update (text 1233), and the next run finds nothing to apply (text 1223).
TEST_F(ZelrunEndToEnd, AFileHeldByTheTrayIsFreedReplacedAndTheTrayStartedAgain) {
    const std::wstring product = std::wstring(UPDATE_TESTDATA_DIR) + L"\\e2e\\product\\";
    for (const wchar_t* f : {L"engine.dll", L"readme.txt", L"data.bin"})
        ASSERT_TRUE(Copy(product + f, folder_ + f)) << wltest::Utf8(f);
    ASSERT_TRUE(Copy(ENGINE_TESTBIN_DIR L"\\zel_module_holder.exe", folder_ + L"loomtray.exe"));
    const std::wstring journal = temp_.Path(L"holder.journal");
    SetEnvironmentVariableW(L"WARELOOM_HOLDER_JOURNAL", journal.c_str());
    std::wstring log;
    ASSERT_TRUE(PointAtSite("e2e", &log));
    DeleteKey(HKEY_LOCAL_MACHINE, kUpdateKey);

    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::wstring line = L"\"" + folder_ + L"loomtray.exe\" \"" + folder_ + L"engine.dll\" --seconds 120";
    ASSERT_TRUE(CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, folder_.c_str(), &si, &pi));
    CloseHandle(pi.hThread);
    ASSERT_TRUE(wltest::WaitFor([&] { return !HolderStarts(journal).empty(); }, 30000));
    ASSERT_EQ(HolderStarts(journal)[0], std::make_pair(pi.dwProcessId, 1)) << "the tray has the library loaded";
    ASSERT_TRUE(Zel::IsFileInUse(folder_ + L"engine.dll"));

    EXPECT_EQ(Start(false), 1u);
    const bool ended = WaitForSingleObject(pi.hProcess, 30000) == WAIT_OBJECT_0;
    if (!ended) TerminateProcess(pi.hProcess, 9);
    CloseHandle(pi.hProcess);
    EXPECT_TRUE(ended) << "the tray was ended";
    std::vector<std::pair<DWORD, int>> starts;
    EXPECT_TRUE(wltest::WaitFor([&] { return (starts = HolderStarts(journal)).size() >= 2; }, 30000))
        << "the tray was started again";
    for (size_t i = 1; i < starts.size(); ++i) {
        EXPECT_EQ(starts[i].second, 0) << "started as the table says, without the library";
        EndProcess(starts[i].first);
    }
    SetEnvironmentVariableW(L"WARELOOM_HOLDER_JOURNAL", nullptr);

    wchar_t crc[32] = {};
    GetPrivateProfileStringW(L"engine.dll", L"C", L"", crc, 32, (folder_ + L"update\\wareloom\\wareloom.txt").c_str());
    EXPECT_TRUE(FileMatchesCrc(folder_ + L"engine.dll", crc)) << "the held file has its new bytes";
    EXPECT_EQ(GetFileAttributesW((folder_ + L"engine.dll0").c_str()), INVALID_FILE_ATTRIBUTES)
        << "no copy is left waiting for a restart";
    // The deferral's registration stays, but its numbered copy is gone: a restart changes nothing.
    for (const auto& move : movestest::PendingMovesBelow(folder_))
        EXPECT_EQ(GetFileAttributesW(move.first.c_str()), INVALID_FILE_ATTRIBUTES) << wltest::Utf8(move.first);
    std::string zelupco;
    wltest::ReadWholeFile(zelupcoJournal_, &zelupco);
    EXPECT_NE(zelupco.find("WriteLog [1233]"), std::string::npos) << "a finished update\n" << zelupco;
    DWORD type = 0;
    std::string completed;
    EXPECT_TRUE(GetValue(HKEY_LOCAL_MACHINE, kUpdateKey, L"LastUpdateCompleteTime", &type, &completed));

    // The second run: up to date, nothing to apply.
    DeleteFileW(zelupcoJournal_.c_str());
    EXPECT_EQ(Start(false), 1u);
    wltest::ReadWholeFile(zelupcoJournal_, &zelupco);
    EXPECT_NE(zelupco.find("WriteLog [1223]"), std::string::npos) << "nothing to apply\n" << zelupco;
    EXPECT_EQ(zelupco.find("WriteLog [1233]"), std::string::npos) << zelupco;
    movestest::PendingMovesBelow(folder_, true);
}
}  // namespace

namespace {
// The re-update pass of an update run against programs that really hold the product's file:
// engine.dll, loaded by a copy of the module holder under a name of dist's program table. The
// tray ("killprocess", "cmd") is ended and started again and the file moves in; the store
// ("ui") has a window, so the user is asked to close it (43, shown, naming it) and the file
// stays for later.
TEST_F(EngineFolder, TheReUpdatePassFreesWhatTheTableLetsItEndAndAsksForTheRest) {
    struct Case {
        const char* what;
        const wchar_t* program;
        bool window;
        std::vector<std::string> passEvents;  // from 40 to 41
        bool replaced;
        bool startedAgain;
    } cases[] = {
        {"the tray", L"loomtray.exe", false,
         {"40 type=0", "42 type=9 0.000000", "42 type=9 100.000000", "42 type=9 100.000000", "44 type=14 0 1",
          "41 type=0"},
         true, true},
        {"the store with its window", L"wareloom.exe", true,
         {"40 type=0", "42 type=9 0.000000", "42 type=9 100.000000",
          "43 type=12 0 1 [1272]|    1\xe3\x80\x81wareloom.exe||[1273]", "44 type=14 0 0", "41 type=0"},
         false, false},
    };
    const std::wstring product = std::wstring(UPDATE_TESTDATA_DIR) + L"\\e2e\\product\\";
    const std::wstring journal = temp_.Path(L"holder.journal");
    SetEnvironmentVariableW(L"WARELOOM_HOLDER_JOURNAL", journal.c_str());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeleteFileW(journal.c_str());
        for (const wchar_t* f : {L"engine.dll", L"readme.txt", L"data.bin"})
            ASSERT_TRUE(Copy(product + f, folder_ + f)) << wltest::Utf8(f);
        ASSERT_TRUE(Copy(ENGINE_TESTBIN_DIR L"\\zel_module_holder.exe", folder_ + c.program));
        std::wstring log;
        ASSERT_TRUE(PointAtSite("e2e", &log));
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        std::wstring line = L"\"" + folder_ + c.program + L"\" \"" + folder_ + L"engine.dll\" --seconds 120" +
                            (c.window ? L" --window \"Wareloom store\"" : L"");
        ASSERT_TRUE(CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, folder_.c_str(), &si, &pi));
        CloseHandle(pi.hThread);
        ASSERT_TRUE(wltest::WaitFor([&] { return !HolderStarts(journal).empty(); }, 30000));
        if (c.window) {
            HWND wnd = nullptr;
            ASSERT_TRUE(wltest::WaitFor(
                [&] { return (wnd = FindWindowW(L"WareloomModuleHolder", nullptr)) && IsWindowVisible(wnd); }, 30000));
        }

        const std::vector<std::string> lines = Host(L"update");
        std::vector<std::string> pass;
        bool inPass = false;
        for (const std::string& l : lines) {
            if (l.rfind("OnUpdateEvent ", 0) != 0) continue;
            std::string e = l.substr(strlen("OnUpdateEvent "));
            // "code type=T size=S value": the size is the record's, not part of the story here.
            const size_t size = e.find(" size=");
            if (size != std::string::npos) {
                const size_t end = e.find(' ', size + 6);
                e = e.substr(0, size) + (end == std::string::npos ? std::string() : e.substr(end));
            }
            while (!e.empty() && e.back() == ' ') e.pop_back();
            if (e.rfind("40 ", 0) == 0) inPass = true;
            if (inPass) pass.push_back(e);
            if (e.rfind("41 ", 0) == 0) inPass = false;
        }
        EXPECT_EQ(pass, c.passEvents) << All(lines);
        // Slot 14 answers only in a configured run; at the prompt, from the caller's thread, it
        // flashes the programs the user is asked to close.
        EXPECT_TRUE(Has(lines, "flash-early=80004005")) << All(lines);
        EXPECT_EQ(Has(lines, "flash=00000000"), c.window) << All(lines);

        const bool ended = WaitForSingleObject(pi.hProcess, c.startedAgain ? 30000 : 0) == WAIT_OBJECT_0;
        EXPECT_EQ(ended, c.startedAgain) << "only the tray is ended";
        if (!ended) TerminateProcess(pi.hProcess, 9);
        WaitForSingleObject(pi.hProcess, 30000);
        CloseHandle(pi.hProcess);
        std::vector<std::pair<DWORD, int>> starts;
        if (c.startedAgain) {
            EXPECT_TRUE(wltest::WaitFor([&] { return (starts = HolderStarts(journal)).size() >= 2; }, 30000));
        }
        starts = HolderStarts(journal);
        EXPECT_EQ(starts.size(), c.startedAgain ? 2u : 1u);
        for (size_t i = 1; i < starts.size(); ++i) EndProcess(starts[i].first);

        wchar_t crc[32] = {};
        GetPrivateProfileStringW(L"engine.dll", L"C", L"", crc, 32,
                                 (folder_ + L"update\\wareloom\\wareloom.txt").c_str());
        EXPECT_EQ(FileMatchesCrc(folder_ + L"engine.dll", crc), c.replaced);
        EXPECT_EQ(GetFileAttributesW((folder_ + L"engine.dll0").c_str()) != INVALID_FILE_ATTRIBUTES, !c.replaced)
            << "what stays held waits as its numbered copy";
        movestest::PendingMovesBelow(folder_, true);
        DeleteFileW((folder_ + c.program).c_str());
        DeleteFileW((folder_ + L"engine.dll0").c_str());
    }
    SetEnvironmentVariableW(L"WARELOOM_HOLDER_JOURNAL", nullptr);
}
}  // namespace
