/*
 * Tests a whole update run from outside: Initialize reads the command words and the configuration,
 * SetOption changes settings while the run is open, ReportSettings sends them to a callback, and
 * Uninitialize closes the run. The results are read from process-wide objects such as
 * Environment(), Selection() and StateMap(), and from the registry. Only one run can be open in a
 * process, so each test must close its session before the next one starts. The last two tests
 * check command-line masking and the environment helpers without a session.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "engine_folders.h"
#include "zellivx/environment.h"
#include "zellivx/products.h"
#include "zellivx/session.h"
#include "zellivx/state_map.h"

namespace {
using namespace ZELUP;
using namespace enginetest;

// Journals OnSetting calls: code, type, size and the payload decoded.
class SettingsJournal : public IKUpvaneCallBack {
public:
    // One OnSetting call; the fields that do not fit its type stay 0 or empty.
    struct Call {
        int code, type, size;
        double number;
        std::wstring text;
        std::string block;
    };
    std::vector<Call> calls;
    // The other notifications are accepted with 1 and not recorded, so the journal holds settings
    // alone.
    int32_t STDMETHODCALLTYPE OnAnalyzeError(int32_t, UpdateEventData*) override { return 1; }
    int32_t STDMETHODCALLTYPE OnDownloadError(int32_t, UpdateEventData*) override { return 1; }
    int32_t STDMETHODCALLTYPE OnUpdateEvent(int32_t, UpdateEventData*) override { return 1; }
    int32_t STDMETHODCALLTYPE OnNotify(int32_t, UpdateEventData*) override { return 1; }
    int32_t STDMETHODCALLTYPE OnSetting(int32_t code, UpdateEventData* d) override {
        Call c{code, d->type, d->size, 0, L"", ""};
        // The type tells what value points to: 9 a number, 8 a text, 10 a raw block of size bytes.
        // The content is copied here, so the journal does not depend on the sender's memory after
        // the call.
        if (d->type == 9) c.number = static_cast<EventNumber*>(d->value)->number;
        if (d->type == 8) c.text = static_cast<EventText*>(d->value)->text;
        if (d->type == 10) c.block.assign(static_cast<const char*>(d->value), d->size);
        calls.push_back(c);
        return 1;
    }
};

// A product folder with its marker and update-configuration file, an engine folder with
// zellive.dat, and the enciphered configuration file that names the product.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        MakeEngineFolders(temp_, &program_, &engine_);
        ASSERT_TRUE(
            WriteEnciphered(engine_ + L"ressrc\\chs\\zellive.dat", "[ZELLIVE]\r\nEnableInfoC=1\r\nTryNo=3\r\n"));
        // The marker that CheckFile=wareloom asks for; without it Initialize fails, as a later
        // test shows.
        wltest::WriteWholeFile(program_ + L"wareloom.kid", "");
        // SvrCount=2 with its two sections is what gives the records 1001 and 1002.
        wltest::WriteWholeFile(program_ + L"zelupdate.kid",
                               "[common]\r\nSvrCount=2\r\n[SvrType0]\r\nSvrType=1\r\nCheckFile=wareloom\r\n"
                               "IndexName=wareloom\r\n[SvrType1]\r\nSvrType=2\r\nMethod=drg\r\n");
        ASSERT_TRUE(WriteProductConfig(temp_, &cfg_));
        // Comes last, when the files that a session will look for are in place.
        UseEngineFolders(program_, engine_);
    }
    // The folder override and the registry keys outlast the fixture, so both are removed for the
    // next test.
    void TearDown() override {
        ForgetEngineFolders();
        DeleteUpdateKeys();
    }
    // The extra words come last, so a word in them can override the -Product given here.
    std::wstring Words(const std::wstring& more) const { return L"-cfg " + cfg_ + L" -Product Wareloom " + more; }

    wltest::TempFolder temp_;
    std::wstring program_, engine_, cfg_;
};

TEST_F(SessionTest, ARunOpensAndClosesAndASecondOpenFails) {
    UpdateSession session;
    ASSERT_TRUE(session.Initialize(Words(L"-s").c_str()));
    EXPECT_TRUE(session.Configured());
    // The 3 is TryNo from the enciphered file that SetUp wrote, so it also proves that the file
    // was deciphered.
    EXPECT_EQ(DatSettings().tryCount, 3) << "zellive.dat from ressrc\\chs\\ (no Lang value)";
    EXPECT_EQ(Products().UpdateFolder(), program_ + L"update\\");
    EXPECT_TRUE(StateMap().Ready());
    EXPECT_TRUE(StateMap().HasRecord(1001));
    EXPECT_TRUE(StateMap().HasRecord(1002));
    EXPECT_TRUE(Zel::IsExistingFile(cfg_ + L"_k"));
    // 0x199 is 409, the product code that the command word test selects for most of its rows.
    EXPECT_EQ(Counters()->productIds[1], 0x199);

    UpdateSession other;
    // The refused open must leave the first run alone: session can still be closed normally below.
    EXPECT_FALSE(other.Initialize(Words(L"").c_str())) << "one run per process";
    EXPECT_FALSE(session.Initialize(Words(L"").c_str()));

    EXPECT_TRUE(session.Uninitialize());
    EXPECT_FALSE(session.Configured());
    EXPECT_FALSE(Zel::IsExistingFile(cfg_ + L"_k")) << "the plain copy is removed";
    EXPECT_FALSE(StateMap().Ready());
    // Written back on closing to the current user's key, while LastUpdateTime below goes to the
    // machine's key.
    EXPECT_EQ(GetDword(HKEY_CURRENT_USER, kUpdateKey, L"Update Mode"), 0u);
    DWORD type = 0;
    std::string data;
    ASSERT_TRUE(GetValue(HKEY_LOCAL_MACHINE, kUpdateKey, L"LastUpdateTime", &type, &data));
    EXPECT_EQ(data.size(), 16u);
    EXPECT_FALSE(session.Uninitialize()) << "not configured any more";

    ASSERT_TRUE(other.Initialize(Words(L"").c_str())) << "open again once closed";
    EXPECT_TRUE(other.Uninitialize());
}

// A failed Initialize can still leave the session configured, so a caller has to call Uninitialize
// in that case too.
TEST_F(SessionTest, AMissingProductFailsButLeavesTheSessionToClose) {
    DeleteFileW((program_ + L"wareloom.kid").c_str());
    UpdateSession session;
    EXPECT_FALSE(session.Initialize(Words(L"").c_str()));
    EXPECT_TRUE(session.Configured());
    EXPECT_TRUE(session.Uninitialize());
}

TEST_F(SessionTest, CommandWordsSetTheirFields) {
    using Check = std::function<void(const UpdateEnvironment&)>;
    // productCode is put into Selection() before the run opens, because the effect of some words
    // depends on it; check then looks at the shared environment.
    struct Case {
        const wchar_t* words;
        int productCode;
        Check check;
    } cases[] = {
        {L"", 409, [](const UpdateEnvironment& e) { EXPECT_EQ(e.continueFlag, 0); }},
        {L"-continue -lan -omitindex 7", 409,
         [](const UpdateEnvironment& e) {
             EXPECT_EQ(e.continueFlag, 1);
             // -lan counts here because -continue is there too; in the next row, -lan alone leaves
             // updateMethod at 0.
             EXPECT_EQ(e.updateMethod, 1);
             EXPECT_EQ(e.updateMode, 1);
             EXPECT_EQ(e.omitIndex, 7);
         }},
        {L"-lan", 409, [](const UpdateEnvironment& e) { EXPECT_EQ(e.updateMethod, 0); }},
        {L"-notestaddr -testaddr 10.0.0.1", 409, [](const UpdateEnvironment& e) { EXPECT_EQ(e.testMode, 0); }},
        {L"-testaddr 10.0.0.1", 409,
         [](const UpdateEnvironment& e) {
             EXPECT_EQ(e.testMode, 1);
             EXPECT_EQ(e.testAddress, L"10.0.0.1");
             // Naming a test address also skips the pre-download. In the row above, -notestaddr
             // keeps test mode off although an address follows.
             EXPECT_EQ(e.skipPreDownload, 1);
         }},
        {L"-WinSyn", 409, [](const UpdateEnvironment& e) { EXPECT_EQ(e.updateMethod, 0); }},
        {L"-WinSyn", 406,
         [](const UpdateEnvironment& e) {
             // -WinSyn takes effect for product code 406; the same word with 409 changes nothing.
             EXPECT_EQ(e.updateMethod, 3);
             EXPECT_EQ(e.autorun, 1);
         }},
        {L"-AutoRun -Srv -RunOnTop", 409,
         [](const UpdateEnvironment& e) {
             EXPECT_EQ(e.autorun, 1);
             EXPECT_EQ(e.serviceStart, 1);
             EXPECT_EQ(e.runOnTop, 1);
         }},
        {L"-SyncUpd D:\\lan", 409,
         [](const UpdateEnvironment& e) {
             // One word sets three fields: the LAN method, autorun, and the folder taken from the
             // word after it.
             EXPECT_EQ(e.updateMethod, 1);
             EXPECT_EQ(e.autorun, 1);
             EXPECT_EQ(e.lanFolder, L"D:\\lan");
         }},
        {L"-Policy 5 -omitbw -SelfCs3 -ReUpdate -disabledsleep -winpe", 409,
         [](const UpdateEnvironment& e) {
             EXPECT_EQ(e.policy, 1);
             // The number after -Policy is kept and switches the policy on; -Policy 0, in the next
             // row, leaves it off.
             EXPECT_EQ(e.policyNumber, 5);
             // No word of this row names this field, so it is set as a side effect of one of them.
             EXPECT_EQ(e.skipVersionCheck, 1);
             EXPECT_EQ(e.skipPreDownload, 1);
             EXPECT_EQ(e.selfCs3, 1);
             EXPECT_EQ(e.reUpdate, 1);
             // The one word here that switches something off instead of on.
             EXPECT_EQ(e.sleepEnabled, 0);
             EXPECT_EQ(e.winPe, 1);
         }},
        {L"-Policy 0", 409, [](const UpdateEnvironment& e) { EXPECT_EQ(e.policy, 0); }},
        {L"-make", 409,
         [](const UpdateEnvironment& e) {
             EXPECT_EQ(e.make, 1);
             // -make is the last word and has no name after it, so the product from -Product
             // stays; in the next row -make Other replaces it.
             EXPECT_EQ(e.productName, L"Wareloom");
         }},
        {L"-Channel wareloom -File a.txt -make Other", 409,
         [](const UpdateEnvironment& e) {
             EXPECT_EQ(e.channel, L"wareloom");
             EXPECT_EQ(e.file, L"a.txt");
             EXPECT_EQ(e.productName, L"Other");
         }},
    };
    for (const auto& c : cases) {
        DeleteKey(HKEY_CURRENT_USER, kUpdateKey);  // what the last run wrote back
        Selection().productCode = c.productCode;
        UpdateSession session;
        // The result is not checked: a row is about the fields that its words set.
        session.Initialize(Words(c.words).c_str());
        SCOPED_TRACE(std::string(c.words, c.words + wcslen(c.words)));
        // Checked while the run is still open, before closing can change the environment.
        c.check(Environment());
        EXPECT_TRUE(session.Uninitialize());
    }
    UpdateSession session;
    session.Initialize(L"-cfg relative.kid");
    // A relative configuration name is completed with the engine folder, not with the current
    // directory.
    EXPECT_EQ(Selection().configFile, engine_ + L"relative.kid");
    session.Uninitialize();
    // Selection() is shared and would otherwise pass this name on to the next test.
    Selection().configFile.clear();
}

TEST_F(SessionTest, OptionWordsProxyCutsAndStopEntries) {
    UpdateSession session;
    EXPECT_FALSE(session.SetOption(L"-online")) << "not configured";
    ASSERT_TRUE(session.Initialize(Words(L"").c_str()));
    EXPECT_FALSE(session.SetOption(nullptr));
    UpdateEnvironment& env = Environment();
    // Within SetOption, -custom lets -lan count, as -continue does at the start.
    ASSERT_TRUE(session.SetOption(L"-custom -lan"));
    EXPECT_EQ(env.updateMethod, 1);
    EXPECT_EQ(env.updateMode, 1);
    ASSERT_TRUE(session.SetOption(L"-online -lan"));
    // With -online the method goes back to 0 although -lan stands beside it.
    EXPECT_EQ(env.updateMethod, 0);
    ASSERT_TRUE(session.SetOption(L"-showwindow -noself -onlydrg -lanpath E:\\x"));
    EXPECT_EQ(env.showWindow, 1);
    EXPECT_EQ(env.autorun, 0);
    EXPECT_EQ(env.noSelfUpdate, 1);
    EXPECT_EQ(env.signatureMergeOnly, 1);
    EXPECT_EQ(env.lanFolder, L"E:\\x");

    // No host has been given yet in this run, so the port is dropped and not kept for later.
    ASSERT_TRUE(session.SetOption(L"-proxyport 8080"));
    EXPECT_EQ(env.proxy.port, 0u) << "the port counts only with a host";
    // Both are longer than their fields: 100 characters are cut to 80 for the host, and 60 to 50
    // for the user.
    std::wstring host(100, L'h'), user(60, L'u');
    ASSERT_TRUE(session.SetOption((L"-proxyhost " + host + L" -proxyport 8080 -proxyuser " + user +
                                   L" -proxypass secret -proxymethod 2 -proxymode 4")
                                      .c_str()));
    EXPECT_EQ(std::wstring(env.proxy.host), std::wstring(80, L'h'));
    EXPECT_EQ(std::wstring(env.proxy.user), std::wstring(50, L'u'));
    EXPECT_EQ(env.proxy.port, 8080u);
    EXPECT_EQ(env.proxy.use, 1u);
    EXPECT_EQ(env.proxy.mode, 4u);
    DWORD type = 0;
    std::string stored;
    ASSERT_TRUE(GetValue(HKEY_CURRENT_USER, kUpdateKey, L"Update Proxy Host", &type, &stored));
    // The registry holds the cut host, not the one given: 81 wide characters of 2 bytes make 162.
    EXPECT_EQ(stored.size(), 81u * 2) << "80 characters and the NUL";

    ASSERT_TRUE(session.SetOption(L"-channelnotupdate 1001"));
    EXPECT_EQ(StateMap().Record(1001).notToUpdate, 1);

    // 0 names no thread and must not create an entry.
    ASSERT_TRUE(session.SetOption(L"-exitthread 0"));
    EXPECT_EQ(StopEvents::Count(), 0u);
    ASSERT_TRUE(session.SetOption(L"-exitthread 4242"));
    EXPECT_TRUE(StopEvents::Has(4242));
    // The request is kept by thread number, so it can come before a download starts on that
    // thread; 4243 shows that other threads are not affected.
    EXPECT_TRUE(StopEvents::IsStopRequested(4242)) << "a later download on that thread stops at once";
    EXPECT_FALSE(StopEvents::IsStopRequested(4243));
    EXPECT_TRUE(session.Uninitialize());
    // Closing the run drops its stop requests, so they cannot stop a download of the next run.
    EXPECT_EQ(StopEvents::Count(), 0u);
}

TEST_F(SessionTest, ReportSettingsSendsTheRecordPlusFourZeroBytes) {
    SettingsJournal journal;
    UpdateSession session;
    ASSERT_TRUE(session.Initialize(Words(L"-RunOnTop").c_str()));
    ASSERT_TRUE(session.SetCallBack(&journal));
    ASSERT_TRUE(session.SetOption(L"-proxyhost px -proxyport 81 -proxymethod 2"));
    ASSERT_TRUE(session.ReportSettings());
    std::vector<int> codes;
    for (const auto& c : journal.calls) codes.push_back(c.code);
    // The order of sending is part of the check. The indexes below are positions in this list, not
    // codes: calls[4] is code 3, the proxy record, and calls[3] is code 10.
    EXPECT_EQ(codes, (std::vector<int>{0, 1, 2, 10, 3, 4, 5, 7}));
    const auto& block = journal.calls[4];
    EXPECT_EQ(block.type, 10);
    // 392 bytes of the proxy record and the four zero bytes after it.
    ASSERT_EQ(block.size, 396);
    KPROXY_SETTING expected;
    memcpy(&expected, &Environment().proxy, sizeof(expected));
    // Compared as raw bytes, so padding and unused characters must match as well as the fields.
    EXPECT_EQ(block.block.substr(0, 392), std::string(reinterpret_cast<char*>(&expected), 392));
    EXPECT_EQ(block.block.substr(392), std::string(4, '\0'));
    EXPECT_EQ(journal.calls[7].type, 9);
    EXPECT_EQ(journal.calls[7].size, 16);
    EXPECT_EQ(journal.calls[7].number, 1.0) << "run on top";
    EXPECT_EQ(journal.calls[3].type, 8);
    // The structure holds a pointer, so its size depends on the build and is not written as a
    // fixed number.
    EXPECT_EQ(journal.calls[3].size, static_cast<int>(sizeof(EventText))) << "8 on the 32-bit product";
    EXPECT_TRUE(session.Uninitialize());

    SettingsJournal again;
    UpdateSession reupdate;
    ASSERT_TRUE(reupdate.Initialize(Words(L"-ReUpdate").c_str()));
    reupdate.SetCallBack(&again);
    ASSERT_TRUE(reupdate.ReportSettings());
    codes.clear();
    for (const auto& c : again.calls) codes.push_back(c.code);
    // Opened with -ReUpdate and with no proxy set, the report ends after code 10: neither the
    // proxy block nor codes 4, 5 and 7 are sent.
    EXPECT_EQ(codes, (std::vector<int>{0, 1, 2, 10}));
    EXPECT_EQ(again.calls[2].number, 1.0);
    EXPECT_TRUE(reupdate.Uninitialize());
}

TEST(SessionLogText, TheProxyPasswordIsMaskedInTheLoggedCommandLine) {
    EXPECT_EQ(MaskedCommandLine(L"-proxyhost h -proxypass s3cret -proxyuser u"),
              L"-proxyhost h -proxypass **** -proxyuser u");
    // Each word up to the next switch is masked, so a password with a space in it does not leak
    // its second half. The mask is four stars whatever the length, and the switch keeps its sign
    // and case.
    EXPECT_EQ(MaskedCommandLine(L"/PROXYPASS two words -x"), L"/PROXYPASS **** **** -x");
    EXPECT_EQ(MaskedCommandLine(L"-s"), L"-s");
}

TEST(Environment, FoldersWaitTimeAndTheDefaultLanguage) {
    UpdateEnvironment env;
    // The flag is 0 in a new environment, and setting it by hand below stands in for an open run.
    EXPECT_EQ(EnvironmentWork::FillFolders(&env), 0) << "only while a run is open";
    env.initialised = 1;
    ASSERT_EQ(EnvironmentWork::FillFolders(&env), 1);
    EXPECT_EQ(env.windowsFolder.back(), L'\\');
    // The first three characters are the drive letter, the colon and the backslash.
    EXPECT_EQ(env.systemDriveRoot, env.windowsFolder.substr(0, 3));
    // 9 is the length of "quorvane" with its backslash.
    EXPECT_EQ(env.commonDataFolder.substr(env.commonDataFolder.size() - 9), L"quorvane\\");
    EXPECT_EQ(env.addinFile, env.commonDataFolder + L"zel\\upvane\\addin.dat");
    EXPECT_EQ(env.tempFolder.back(), L'\\');
    // The next two calls differ only in the last argument, which makes the difference between 100
    // and 15.
    EXPECT_EQ(EnvironmentWork::WaitTime(16, 1, 1), 100u);
    EXPECT_EQ(EnvironmentWork::WaitTime(16, 1, 0), 15u);
    EXPECT_EQ(EnvironmentWork::WaitTime(0, 0, 0), 0u);
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Quorvane\\zelcommon", 0, KEY_WRITE, &key) == ERROR_SUCCESS) {
        // The default language shows only when no Lang value is stored. If the key cannot be
        // opened for writing, this step is skipped.
        RegDeleteValueW(key, L"Lang");
        RegCloseKey(key);
    }
    EXPECT_EQ(EnvironmentWork::SettingsLanguage(), L"chs");
    ZelliveDatSettings settings;
    // The load fails, but the settings still get the path that was tried and their default values.
    EXPECT_EQ(EnvironmentWork::LoadDatSettings(L"C:\\nowhere\\", &settings), 0);
    EXPECT_EQ(settings.path, L"C:\\nowhere\\ressrc\\chs\\zellive.dat");
    EXPECT_EQ(settings.rebootTimeSpan, 259200000u) << "defaults when missing";
    EXPECT_EQ(settings.enableInfoC, 1);
}

}  // namespace
