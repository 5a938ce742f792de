// CheckZavoSvcDLL's exports (amd64-ansi build) on a sandbox runtime laid out in the
// prefix: services run as stand-ins, repairs are recorded.
#include "plugin_harness.h"
#include "test_env.h"
#include "zavo_machine.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// One loaded plug-in serves the whole suite, while each test gets its own folder and a freshly
// laid out runtime. TearDown clears that runtime, the service key and the pending operations, all
// of which live in machine-wide state that the next test would otherwise see.
class CheckZavoTest : public ::testing::Test {
protected:
    // A failed load is not noticed here; SetUp asserts Loaded() before each test and prints the
    // path.
    static void SetUpTestSuite() { plugin_ = new harness::Plugin(L"amd64-ansi", L"CheckZavoSvcDLL.dll"); }
    static void TearDownTestSuite() {
        delete plugin_;
        plugin_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(plugin_->Loaded()) << "cannot load " << std::string(plugin_->Path().begin(), plugin_->Path().end());
        ASSERT_FALSE(folder_.path().empty());
        // The list belongs to the machine and not to the test, so it is copied here and written
        // back in TearDown.
        savedRenames_ = wltest::PendingOperations();
        std::wstring error;
        ASSERT_TRUE(zavotest::LayOut(folder_.path(), &error)) << std::string(error.begin(), error.end());
    }
    void TearDown() override {
        zavotest::Clear(folder_.path());
        zavotest::DeleteMachineTree(L"SYSTEM\\CurrentControlSet\\services\\ZAVOSVC");
        wltest::SetPendingOperations(savedRenames_);
    }

    // The export's $R0 after a call with `argument` pushed (none when null).
    std::string Call(const char* name, const char* argument = nullptr) {
        harness::StackExport function = plugin_->Export(name);
        // A missing export becomes a text that matches no expected result, so the test fails with
        // a readable message and no null pointer is called.
        if (!function) return "<no export>";
        harness::Installer installer;
        // The marker lies under the argument. An export that pops too much takes it, one that pops
        // too little leaves its argument on it, and in both cases the depth is no longer 1.
        installer.Push("below");
        if (argument) installer.Push(argument);
        // A value that no test expects: an export that never writes its result shows up as "unset"
        // and not as an old answer.
        installer.SetVariable(10, "unset");
        installer.Call(function);
        EXPECT_EQ(1u, installer.Depth()) << name << " must pop exactly its argument";
        return installer.R0();
    }

    static harness::Plugin* plugin_;
    wltest::TempFolder folder_;
    std::vector<std::wstring> savedRenames_;
};

harness::Plugin* CheckZavoTest::plugin_ = nullptr;

TEST_F(CheckZavoTest, VersionTexts) {
    struct Case {
        const char* text;
        const char* result;
    } cases[] = {
        {"1.2.204.1", "0"},  // the intact set at its own version
        {"1.2.204", "0"},    // three parts: the fourth is 0, older than registered
        {"1.2.203.9", "0"},
        {"1.2.204.2", "1"},  // newer than registered: install
        {"1.3", "1"},        // two parts do not parse
        {"abc", "1"},
        {"", "1"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.result, Call("CheckZavoSvcVersion", c.text)) << c.text;
    // On an empty stack the argument reads as the empty text.
    harness::Installer installer;
    // Called without the fixture's Call(), which would put its marker on the stack; the export
    // would then take the marker as its argument.
    installer.Call(plugin_->Export("CheckZavoSvcVersion"));
    EXPECT_EQ("1", installer.R0());
}

TEST_F(CheckZavoTest, EachBrokenPartOfTheSetAsksForAnInstall) {
    const std::wstring folder = folder_.path();
    const std::wstring newer = harness::StandinPath(L"standin_service_next.exe");
    // Each entry damages one part of the set and returns whether the damage was really done.
    // std::function is needed because some of the lambdas capture the folder and others capture
    // nothing.
    struct Case {
        const char* name;
        std::function<bool()> breakIt;
    } cases[] = {
        {"installdir missing", [] { return zavotest::DeleteMachineValue(zavotest::kRuntimeKey, L"installdir"); }},
        {"repair tool missing", [&] { return DeleteFileW((folder + L"\\diag_repair.exe").c_str()) != FALSE; }},
        {"zavosvc.exe missing", [&] { return DeleteFileW((folder + L"\\zavosvc.exe").c_str()) != FALSE; }},
        {"zavoupd.exe of another build",
         [&] { return CopyFileW(newer.c_str(), (folder + L"\\zavoupd.exe").c_str(), FALSE) != FALSE; }},
        {"zavodrv.sys without a version", [&] {
             // The file is still there but carries no version information, which is a different
             // case from a missing file.
             return wltest::WriteWholeFile(folder + L"\\zavodrv.sys", "MZ not a program");
         }},
        {"ZAVODRV not a service", [] { return zavotest::DeleteService(L"ZAVODRV"); }},
        {"sandbox class missing", [] { return zavotest::DeleteMachineTree(zavotest::kComKeys[0]); }},
        {"sandbox application missing", [] { return zavotest::DeleteMachineTree(zavotest::kComKeys[1]); }},
        {"update class missing", [] { return zavotest::DeleteMachineTree(zavotest::kComKeys[2]); }},
        {"update application missing", [] { return zavotest::DeleteMachineTree(zavotest::kComKeys[3]); }},
        {"version unreadable", [] { return zavotest::DeleteMachineValue(zavotest::kRuntimeKey, L"version"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A break outlasts its round, so the set is cleared and laid out again for each case.
        zavotest::Clear(folder);
        std::wstring error;
        ASSERT_TRUE(zavotest::LayOut(folder, &error));
        // The intact set must answer "0" first. 1.2.204 is older than the registered version, so
        // the version alone asks for nothing and the "1" after the break can only come from the
        // break.
        ASSERT_EQ("0", Call("CheckZavoSvcVersion", "1.2.204"));
        ASSERT_TRUE(c.breakIt());
        EXPECT_EQ("1", Call("CheckZavoSvcVersion", "1.2.204"));
    }
}

TEST_F(CheckZavoTest, RestartFollowsTheDriverState) {
    ASSERT_TRUE(zavotest::StartService(L"ZAVODRV"));
    EXPECT_EQ(SERVICE_RUNNING, zavotest::ServiceState(L"ZAVODRV"));
    EXPECT_EQ("0", Call("CheckZavoSvcNeedReboot", "1.2.204.1"));  // same version: no restart
    EXPECT_EQ("1", Call("CheckZavoSvcNeedReboot", "1.2.204"));    // differs in the fourth part
    // A text that does not parse counts as a different version, so a running driver still asks for
    // the restart.
    EXPECT_EQ("1", Call("CheckZavoSvcNeedReboot", "nonsense"));
    ASSERT_TRUE(zavotest::StopService(L"ZAVODRV"));
    EXPECT_EQ(SERVICE_STOPPED, zavotest::ServiceState(L"ZAVODRV"));
    // The same argument gave "1" while the driver ran. Stopped, and later deleted, it gives "0": a
    // different version matters only while the driver is running.
    EXPECT_EQ("0", Call("CheckZavoSvcNeedReboot", "1.2.204"));
    ASSERT_TRUE(zavotest::DeleteService(L"ZAVODRV"));
    EXPECT_EQ("0", Call("CheckZavoSvcNeedReboot", "1.2.204"));
}

TEST_F(CheckZavoTest, PendingUninstallBlocksAnInstall) {
    // An empty list to start with, so that an entry already waiting on the machine cannot decide
    // the answer.
    wltest::SetPendingOperations({});
    EXPECT_EQ("1", Call("CheckCanInstall"));
    // Entries come in pairs of source and target, and an empty target means that the source is
    // deleted at the next start. A pair for some other file does not block.
    wltest::SetPendingOperations({L"\\??\\C:\\windows\\temp\\other.tmp", L""});
    EXPECT_EQ("1", Call("CheckCanInstall"));
    wltest::SetPendingOperations(
        {L"\\??\\C:\\windows\\temp\\other.tmp", L"", L"\\??\\C:\\Program Files\\zavo\\zavouninst.tmp", L""});
    // The entry that blocks is in the second pair, so looking at the first pair alone would not
    // pass this test.
    EXPECT_EQ("0", Call("CheckCanInstall"));
}

TEST_F(CheckZavoTest, RegisteredAppsBlockAnUninstall) {
    EXPECT_EQ("1", Call("CheckCanUninstall"));  // the service key has no Apps subkey
    ASSERT_TRUE(zavotest::SetMachineString(zavotest::kAppsKey, L"{app}", L"x"));
    EXPECT_EQ("0", Call("CheckCanUninstall"));
    // Only the value goes and the key stays, which shows that the answer depends on the values and
    // not on the key being there.
    ASSERT_TRUE(zavotest::DeleteMachineValue(zavotest::kAppsKey, L"{app}"));
    EXPECT_EQ("1", Call("CheckCanUninstall"));  // the key without values
}

TEST_F(CheckZavoTest, SystemFacts) {
    EXPECT_EQ("6", Call("CheckOSVersion"));
    EXPECT_EQ("9", Call("CheckProcessorArch"));
}

TEST_F(CheckZavoTest, RepairRunsTheToolAndGivesItsExitCode) {
    const std::wstring journal = folder_.Path(L"repair.log");
    // The tool started by the export inherits these variables; they tell it where to write its
    // record and which code to exit with.
    SetEnvironmentVariableW(L"WARELOOM_RECORDER_JOURNAL", journal.c_str());
    SetEnvironmentVariableW(L"WARELOOM_RECORDER_EXIT_CODE", L"7");
    std::string folder(folder_.path().begin(), folder_.path().end());
    const std::string tool = folder + "\\diag_repair.exe";
    EXPECT_EQ("7", Call("RepairZavoService", tool.c_str()));
    std::string lines;
    ASSERT_TRUE(wltest::ReadWholeFile(journal, &lines));
    // A journal line holds the program's path, a tab, and the full command line with the program
    // in quotes.
    EXPECT_EQ(tool + "\t\"" + tool + "\" /repair /nowait\n", lines);

    // A path of more than 199 characters is cut: the first 199 name the tool.
    const std::string deep = folder + "\\" + std::string(199 - folder.size() - 1 - 16, 'd');
    // The 16 in the line above is the length of "\diag_repair.exe". With a folder of 40 characters
    // the name gets 199 - 40 - 1 - 16 = 142 letters, and 40 + 1 + 142 + 16 is 199 again.
    ASSERT_TRUE(CreateDirectoryA(deep.c_str(), nullptr));
    const std::string deepTool = deep + "\\diag_repair.exe";
    ASSERT_EQ(199u, deepTool.size());
    ASSERT_TRUE(CopyFileA(tool.c_str(), deepTool.c_str(), FALSE));
    // The extra text starts at character 200 and is cut off, leaving the copied tool. Without the
    // cut the path would name no file and the result would be "0", as for missing.exe below.
    EXPECT_EQ("7", Call("RepairZavoService", (deepTool + "-and-more").c_str()));

    // A quote would end the quoted program name early: nothing starts.
    DeleteFileW(journal.c_str());
    EXPECT_EQ("0", Call("RepairZavoService", (tool + "\" /other \"x").c_str()));
    // The journal was deleted before the call, so its absence proves that no tool ran; the "0"
    // alone would not tell.
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(journal.c_str()));
    EXPECT_EQ("0", Call("RepairZavoService", (folder + "\\missing.exe").c_str()));
    // The environment belongs to the whole test process, so values left here would reach the
    // programs started by later tests.
    SetEnvironmentVariableW(L"WARELOOM_RECORDER_EXIT_CODE", nullptr);
    SetEnvironmentVariableW(L"WARELOOM_RECORDER_JOURNAL", nullptr);
}

}  // namespace
