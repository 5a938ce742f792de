// The game item over the sandbox client's stand-in: the load, the update, close, removal
// and the package's properties, read from the stand-in's journal and the status files.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "data_folders.h"
#include "download_worker.h"
#include "game_item.h"
#include "grydservice.h"
#include "item_doubles.h"
#include "sandbox_version.h"
#include "service_env.h"
#include "item_fixture.h"
#include "virtual_clock.h"

namespace {

using gryd::CGrydGameItem;
using namespace grydtest;

const wchar_t* const kId = kItemId;
const char kIdText[] = "6A1E9F62-3C4B-4D8E-9F10-0123456789AB";
const char kLatest[] = "22222222-0000-4000-8000-000000000002";

BSTR B(const wchar_t* text) { return Bstr(text); }

// A line shorter than the prefix does not match, since compare then sees a shorter text.
bool Has(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.compare(0, prefix.size(), prefix) == 0; });
}

// Starting at `from` lets a test demand an order: it passes the position of one call to look for
// the next call after it. npos means that no such line follows.
size_t IndexOf(const std::vector<std::string>& lines, const std::string& prefix, size_t from = 0) {
    for (size_t i = from; i < lines.size(); ++i)
        if (lines[i].compare(0, prefix.size(), prefix) == 0) return i;
    return std::string::npos;
}

// Journal lines that are exactly `line`.
int Exactly(const std::vector<std::string>& lines, const std::string& line) {
    // Needed for names that begin other names: a prefix search for "app.close" would also find
    // "app.closePackage".
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

// The marker keeps a missing key apart from one that holds an empty text.
std::wstring Status(const wchar_t* key) {
    std::wstring value;
    return gryd::ReadStatusValue(kId, key, &value) ? value : L"<absent>";
}

// A case writes the client's script, builds the item with Make and starts a load with Run. The
// load goes on after Run returns, so Idle has to succeed before the journal, the states and the
// status values are compared.
struct Item : ItemCase {
    void SetUp() override {
        ItemCase::SetUp();
        // These cases check the loads themselves; the status thread has its own.
        gryd::EnableStatusThreadForTest(false);
    }
    void Make(const wchar_t* id = kId, int yValue = 0) {
        GrydAppInfo record = Record(id);
        record.category = B(L"RPG");
        record.yValue = yValue;
        MakeItem(record);
    }
    // Returns what run itself answered, which is only whether the load was started. How the load
    // ended shows in the last state the sink received.
    HRESULT Run(int runAfterLoad = 0, const wchar_t* initialBlocks = nullptr) {
        LaunchRequest request = {B(kId), nullptr, -1, runAfterLoad, nullptr, -1, B(L"extra-1"), nullptr, nullptr,
                                 B(initialBlocks)};
        const HRESULT hr = item->run(&request);
        // Freed as soon as run returns, although the load may still be going on.
        for (BSTR t : {request.commandLine, request.serverExtra1, request.initialBlocksServer}) SysFreeString(t);
        return hr;
    }
    // Loads the package (the first sequence) and forgets what that showed.
    void Load(const std::string& script) {
        // The script must be in place before the load starts, since it decides what the client
        // plays and answers.
        client.Write(script);
        Make();
        ASSERT_EQ(S_OK, Run());
        ASSERT_TRUE(Idle());
        // "-1 3 0 0" is the state that ends a successful load; a failed one has another second
        // number, such as 20 after a cancel.
        ASSERT_EQ("-1 3 0 0", sink.StateTexts().back());
        sink.Clear();
        // With the journal and the sink emptied, later counts and positions speak only of the
        // calls the test makes itself.
        DeleteFileW((client.path() + L".journal").c_str());
    }

    // Waits asked of the service clock show here as tick differences, which lets a case check
    // their length.
    VirtualClock clock;
};

TEST_F(Item, TheFirstLoadOpensTheApplicationAndItsPackage) {
    client.Write("version=1.2.191\nplay=event 4 1 0 0;event 4 2 100 40;event 4 3 0 100\n");
    Make();
    // Set to 2 beforehand, so the 3 expected below proves that the load wrote the status.
    gryd::WriteDownloadStatus(kId, 2);
    ASSERT_EQ(S_OK, Run(0, L"http://blocks/"));
    ASSERT_TRUE(Idle());
    const auto journal = client.Journal();
    const std::string open = std::string("openApp ") + kIdText +
                             " mode=2 protocol=0x01000003 ups=http://127.0.0.1/ups/ data=http://127.0.0.1/data/ "
                             "url=/v2/ extra1=extra-1 extra2=";
    EXPECT_TRUE(Has(journal, open)) << journal.front();
    // "path" pointed nowhere: it becomes the cache folder and the id.
    EXPECT_TRUE(Has(journal, "setAppProperty " + std::string(kIdText) + " path=" + wltest::Utf8(configure.cache) +
                                 "\\" + kIdText));
    EXPECT_TRUE(Has(journal, "setAppProperty " + std::string(kIdText) + " initial_blocks_server=http://blocks/"));
    EXPECT_TRUE(Has(journal, "app.openPackage flags=0x5 pid=self"));
    EXPECT_TRUE(Has(journal, "package.activate"));
    // The application has to be open before its package can be.
    EXPECT_LT(IndexOf(journal, "openApp "), IndexOf(journal, "app.openPackage"));
    // The three middle lines are the scripted events, passed on by the callback with their numbers
    // unchanged. The lines around them mark the start and the successful end of the load.
    EXPECT_EQ((std::vector<std::string>{"0 1 0 0", "4 1 0 0", "4 2 100 40", "4 3 0 100", "-1 3 0 0"}),
              sink.StateTexts());
    EXPECT_EQ(L"1", Status(L"Initialized"));
    EXPECT_EQ(L"Demo Game", Status(L"AppName"));
    EXPECT_EQ(L"RPG", Status(L"AppType"));
    EXPECT_EQ(L"3", Status(L"DownloadStatus"));
    EXPECT_EQ(L"11111111-0000-4000-8000-000000000001", Status(L"CurrentPackageID"));
    int state = -1;
    EXPECT_EQ(S_OK, item->getLoadState(&state));
    // 0 after the load has ended; a case below sees 1 while one is under way.
    EXPECT_EQ(0, state);

    // A second load finds the package open and only attaches the new callback.
    sink.Clear();
    ASSERT_EQ(S_OK, Run());
    ASSERT_TRUE(Idle());
    // Still one open after two loads. The scripted events are not played again, so the second load
    // shows only its start and end lines.
    EXPECT_EQ(1, client.Count("package.open callback 0"));
    EXPECT_EQ((std::vector<std::string>{"0 1 0 0", "-1 3 0 0"}), sink.StateTexts());
}

TEST_F(Item, ThePropertiesFollowTheClientsVersion) {
    // Without a configured server the 1.2.191 row would have no address to look for.
    gameLib.settings.appDataServer = L"http://appdata/";
    struct Case {
        const char* version;
        bool path, initialBlocks, appData;
    } cases[] = {
        {"1.2.174", false, false, false},
        {"1.2.175", true, true, false},
        {"1.2.191", true, true, true},
    };
    Make();
    for (const Case& c : cases) {
        // The gates keep their answers for the life of the process, so without this the first
        // row's version would decide the other rows too.
        gryd::ForgetSandboxGatesForTest();
        client.Write(std::string("version=") + c.version + "\n");
        // Removed for each row; otherwise a property call from the row before could satisfy this
        // one's check.
        DeleteFileW((client.path() + L".journal").c_str());
        ASSERT_EQ(S_OK, Run(0, L"http://blocks/"));
        ASSERT_TRUE(Idle());
        const auto journal = client.Journal();
        EXPECT_EQ(c.path, Has(journal, "getAppProperty " + std::string(kIdText) + " path")) << c.version;
        EXPECT_EQ(c.initialBlocks, Has(journal, "setAppProperty " + std::string(kIdText) + " initial_blocks_server="))
            << c.version;
        EXPECT_EQ(c.appData, Has(journal, "setAppProperty " + std::string(kIdText) + " app_data_server=http://appdata/"))
            << c.version;
        // The gates decide only about properties; the application is opened at any of these
        // versions.
        EXPECT_TRUE(Has(journal, "openApp ")) << c.version;
        EXPECT_EQ("-1 3 0 0", sink.StateTexts().back());
    }
}

TEST_F(Item, ARunWhileLoadingIsRefusedAndACancelEndsTheLoadAsAnAbort) {
    // The process id keeps test processes that run at the same time from sharing one named event.
    const std::wstring gate = L"i17_gate_" + std::to_wstring(GetCurrentProcessId());
    // Manual reset and not signalled: the client's play stops at the gate after its first event
    // and stays there until SetEvent.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, gate.c_str());
    client.Write("play=event 4 1 0 0;gate " + wltest::Utf8(gate) + ";event 4 2 100 10\n");
    Make();
    ASSERT_EQ(S_OK, Run());
    // Once the first event has been answered the load is surely under way, so the state and the
    // refused run below do not depend on timing.
    ASSERT_TRUE(wltest::WaitFor([&] { return client.Count("cb event 4 1 0 0") == 1; }));
    int state = 0;
    item->getLoadState(&state);
    EXPECT_EQ(1, state);
    EXPECT_EQ(E_INVALIDARG, Run());
    // The order matters: the item is cancelled while the client is held at the gate, so the next
    // event already meets the cancel and the callback answers 0x80004004, which is E_ABORT.
    item->cancel();
    SetEvent(event);
    ASSERT_TRUE(Idle());
    CloseHandle(event);
    // One open only, so the refused run did not reach the client.
    EXPECT_EQ(1, client.Count("openApp "));
    EXPECT_EQ(1, client.Count("cb event 4 2 100 10 -> 0x80004004"));
    EXPECT_EQ("-1 20 0 0", sink.StateTexts().back());
    // A failed load closes what it opened.
    EXPECT_EQ(1, client.Count("app.closePackage"));
    EXPECT_EQ(1, Exactly(client.Journal(), "app.close"));
    // -2147467260 is 0x80004004 read as a signed 32-bit number.
    EXPECT_NE(std::wstring::npos, AppLog().find(ViaAnsi(L"【异常】打开数据终止(-2147467260)")));

    // The same abort without a cancel is the client's own failure: kind 23.
    sink.Clear();
    client.Write("play=event 4 1 0 0;fail 0x80004004\n");
    // A run is accepted again after the cancelled load, and the earlier cancel no longer colours
    // its result.
    ASSERT_EQ(S_OK, Run());
    ASSERT_TRUE(Idle());
    EXPECT_EQ("-1 23 0 0", sink.StateTexts().back());
}

TEST_F(Item, AnIdThatIsNoGuidFailsBeforeTheClientOpensAnything) {
    Make(L"NOT-A-GUID");
    // The start succeeds even with a bad id; the failure comes later, as the state "-1 4 0 0".
    // loadApp, called directly, returns E_FAIL at once and leaves the pointer null.
    ASSERT_EQ(S_OK, Run());
    ASSERT_TRUE(Idle());
    EXPECT_EQ(0, client.Count("openApp "));
    EXPECT_EQ((std::vector<std::string>{"0 1 0 0", "-1 4 0 0"}), sink.StateTexts());
    IZavoApp* app = nullptr;
    EXPECT_EQ(E_FAIL, item->loadApp(&app, 0, nullptr, 2));
    EXPECT_EQ(nullptr, app);
}

TEST_F(Item, LostApplicationDataDropsTheStaleFolder) {
    const std::wstring stale = base.MakeFolder(L"stale");
    // A file inside makes sure that the folder is removed with its contents, since a plain
    // RemoveDirectory fails on one that is not empty.
    ASSERT_TRUE(wltest::WriteWholeFile(stale + L"\\block.dat", "x"));
    // The open fails with 0x80040007, which ends the load with kind 27 below.
    client.Write("open_app=0x80040007\nprop.path=" + wltest::Utf8(stale) + "\n");
    Make();
    ASSERT_EQ(S_OK, Run());
    ASSERT_TRUE(Idle());
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(stale.c_str()));
    const auto journal = client.Journal();
    ASSERT_FALSE(journal.empty());
    // The last call empties the stored path, so the next load does not find the deleted folder
    // there.
    EXPECT_EQ("setAppProperty " + std::string(kIdText) + " path=", journal.back());
    EXPECT_EQ(std::string::npos, IndexOf(journal, "setAppProperty " + std::string(kIdText) + " path=C"));
    EXPECT_EQ("-1 27 0 0", sink.StateTexts().back());
}

TEST(ErrorKind, FollowsTheClientsFailureCodes) {
    // From 0x80040005 to 0x80040010 the rows give 20 plus the low part: 5 gives 25, 0xA gives 30,
    // 0x10 gives 36. The codes 1 to 4 do not follow that sum, as 1 gives 22 and 2 gives 21.
    // 0x80040000 and 0x80040011 lie just outside the range and fall back to 4, like the general
    // Windows codes.
    const std::pair<std::uint32_t, int> cases[] = {
        {0x80004004, 20}, {0x80040001, 22}, {0x80040002, 21}, {0x80040003, 24}, {0x80040004, 23},
        {0x80040005, 25}, {0x80040006, 26}, {0x8004000A, 30}, {0x80040010, 36}, {0x80040011, 4},
        {0x80040000, 4},  {0x80004005, 4},  {0x80070005, 4},
    };
    for (const auto& c : cases) EXPECT_EQ(c.second, gryd::ErrorKindFromResult(static_cast<HRESULT>(c.first))) << c.first;
}

TEST_F(Item, AnUpdateWithTheSamePackageOpensItPlainly) {
    // The script names no latest package, so the update finds the current one still valid.
    Load("play=event 4 1 0 0\n");
    ASSERT_EQ(S_OK, item->update(1));
    ASSERT_TRUE(Idle());
    const auto journal = client.Journal();
    // The update opens the application with mode 0, where the first load used mode 2.
    EXPECT_TRUE(Has(journal, "openApp " + std::string(kIdText) + " mode=0"));
    EXPECT_TRUE(Has(journal, "app.openPackage flags=0x5 pid=self"));
    // No preparation open, no change of the current id and no upgrade line in the log: these three
    // mark an update to a new package.
    EXPECT_FALSE(Has(journal, "app.openPackage flags=0x80"));
    EXPECT_FALSE(Has(journal, "app.setCurrentPackageId"));
    EXPECT_EQ(std::wstring::npos, AppLog().find(ViaAnsi(L"版本升级")));
    EXPECT_EQ((std::vector<std::string>{"4 1 0 0", "-1 3 0 0"}), sink.StateTexts());
}

TEST_F(Item, AnUpdateToANewPackageMakesItCurrent) {
    Load(std::string("play=event 4 1 0 0\nlatest_package=") + kLatest + "\npackage_version." + kLatest +
         "=2.0.1,beta\n");
    ASSERT_EQ(S_OK, item->update(1));
    ASSERT_TRUE(Idle());
    const auto journal = client.Journal();
    // The positions are chained. The new package is first opened with 0x80 to prepare it, then
    // made current, and only then opened with 0x105; opening before the switch would fail the last
    // search.
    const size_t prepare = IndexOf(journal, "app.openPackage flags=0x80 pid=self");
    ASSERT_NE(std::string::npos, prepare);
    const size_t current = IndexOf(journal, std::string("app.setCurrentPackageId ") + kLatest, prepare);
    ASSERT_NE(std::string::npos, current);
    EXPECT_NE(std::string::npos, IndexOf(journal, "app.closePackage", prepare));
    EXPECT_NE(std::string::npos, IndexOf(journal, "app.openPackage flags=0x105 pid=self", current));
    EXPECT_EQ(L"22222222-0000-4000-8000-000000000002", Status(L"CurrentPackageID"));
    // The client gives "2.0.1,beta", and the log shows only the part before the comma.
    EXPECT_NE(std::wstring::npos, AppLog().find(ViaAnsi(L"版本升级(2.0.1)")));
    // The preparation open reports nothing; the update's open does.
    EXPECT_EQ((std::vector<std::string>{"4 1 0 0", "-1 3 0 0"}), sink.StateTexts());
}

TEST_F(Item, CloseReportsTheFlowAndTheRunningPrograms) {
    Load("processes=301\nflow=10,20,30,40\n");
    // With 1 the call returns after the close is done, so the journal can be read without waiting.
    // The last case passes 0 and has to wait.
    ASSERT_EQ(S_OK, item->close(1));
    const auto journal = client.Journal();
    const size_t closed = IndexOf(journal, "app.closePackage");
    ASSERT_NE(std::string::npos, closed);
    // The search starts one line later because "app.close" is also the beginning of the
    // "app.closePackage" line just found.
    EXPECT_NE(std::string::npos, IndexOf(journal, "app.close", closed + 1));
    // The counters are read while the package is still open.
    EXPECT_LT(IndexOf(journal, "flow.getCounters"), closed);
    EXPECT_EQ((std::vector<std::string>{"-10 3 -1 -1"}), sink.StateTexts());
    EXPECT_NE(std::wstring::npos, AppLog().find(ViaAnsi(L"退出程序")));
    const auto records = FlowRecords(base.path());
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(std::wstring(kId), records[0].id);
    // The client's four flow numbers fill counters 2 to 5. Counters 0 and 1, the callback's byte
    // account, stay 0 because the script plays no download.
    EXPECT_EQ((std::vector<std::uint32_t>{0, 0, 10, 20, 30, 40, 0, 0}),
              std::vector<std::uint32_t>(records[0].counters, records[0].counters + 8));
    // Closing leaves the item cancelled.
    EXPECT_EQ(1, item->isCancelled());
}

TEST_F(Item, SettingThePackageValueEndsItsProgramsFirst) {
    struct Case {
        const char* stubborn;
        int terminations;
        DWORD waited;
    } cases[] = {{"0", 2, 0}, {"1", 20, 9 * 500}};
    Load("processes=7,8\n");
    for (const Case& c : cases) {
        // Each case opens a new package with the two programs.
        client.Write(std::string("processes=7,8\nstubborn=") + c.stubborn + "\n");
        // The package from the round before is closed, so that setPackageValue opens one under the
        // new script.
        ASSERT_EQ(S_OK, item->close(1));
        DeleteFileW((client.path() + L".journal").c_str());
        const DWORD before = clock.Ticks();
        EXPECT_EQ(S_OK, item->setPackageValue(B(L"quality=high")));
        EXPECT_EQ(c.terminations, client.Count("package.terminateProcess ")) << c.stubborn;
        EXPECT_EQ(c.waited, clock.Ticks() - before) << c.stubborn;
        const auto journal = client.Journal();
        // The value must not change under running programs, so the first termination has to come
        // before it.
        EXPECT_LT(IndexOf(journal, "package.terminateProcess"), IndexOf(journal, "package.setValueText quality=high"));
    }
}

TEST_F(Item, PackagePropertiesAndEntries) {
    Load("entries=Game|C:\\g\\game.exe;Tool|C:\\g\\tool.exe\npackage_number.level=42\nprocesses=5\n");
    EXPECT_EQ(S_OK, item->setPackageProperty(B(L"lang"), B(L"ja")));
    EXPECT_EQ(1, client.Count("package.setTextProperty lang=ja"));
    int number = 0;
    EXPECT_EQ(S_OK, item->getPackageProperty(B(L"level"), &number));
    EXPECT_EQ(42, number);
    EXPECT_EQ(E_FAIL, item->getPackageProperty(B(L"unknown"), &number));

    // Names match without regard to case, so "tool" finds "Tool". An empty or unknown name gives
    // the first entry and still returns S_OK.
    const std::pair<const wchar_t*, const wchar_t*> entries[] = {
        {L"tool", L"C:\\g\\tool.exe"}, {L"", L"C:\\g\\game.exe"}, {L"none", L"C:\\g\\game.exe"}};
    for (const auto& e : entries) {
        BSTR name = B(e.first), path = nullptr;
        EXPECT_EQ(S_OK, item->getEntryPath(name, &path));
        EXPECT_STREQ(e.second, path) << e.first;
        SysFreeString(name);
        SysFreeString(path);
    }

    int idle = -1;
    EXPECT_EQ(S_OK, item->isIdle(&idle));
    // One program is running, so the item is not idle.
    EXPECT_EQ(0, idle);
    client.Write("process_count_hr=0x80093001\n");
    EXPECT_EQ(S_OK, item->isIdle(&idle));
    // If the client cannot count the programs, the item is reported as busy and the call still
    // succeeds.
    EXPECT_EQ(0, idle);
    ASSERT_EQ(S_OK, item->close(1));
    EXPECT_EQ(S_OK, item->isIdle(&idle));
    // With the package closed nothing can be running, so the failing count no longer matters.
    EXPECT_EQ(1, idle);
}

TEST_F(Item, ReadinessFollowsTheRecord) {
    for (int y : {0, 1, 2}) {
        Make(kId, y);
        // Only the value 1 means ready; 2 gives 0, so the field is not a plain nonzero flag.
        EXPECT_EQ(y == 1 ? 1 : 0, item->isReady()) << y;
        item->Release();
        item = nullptr;
    }
}

TEST_F(Item, RemovalDeletesOnlyThePrefetchedFilesItOwns) {
    const std::wstring data = base.MakeFolder(L"data\\app");
    const std::wstring outside = base.MakeFolder(L"outside");
    const std::wstring cacheOther = base.MakeFolder(L"cache\\other");
    // Four places, one file each: in the application's own folder, outside, beside the
    // application's folder, and in the cache under another name.
    for (const std::wstring& f : {data + L"\\in.txt", outside + L"\\out.txt", base.Path(L"data\\escape.txt"),
                                  cacheOther + L"\\c.txt"})
        ASSERT_TRUE(wltest::WriteWholeFile(f, "x"));
    // The spaces around the first path and the empty line check that the reader trims and skips.
    // The third path passes through the application's folder but its ".." leads to
    // data\escape.txt, so a comparison of the beginning alone would wrongly accept it.
    std::wstring list = L"  " + data + L"\\in.txt \r\n\r\n" + outside + L"\\out.txt\r\n" + data +
                        L"\\..\\escape.txt\r\n" + cacheOther + L"\\c.txt\r\n";
    // The list is stored as raw UTF-16 text, two bytes for each wchar_t on Windows, hence the
    // doubled length.
    ASSERT_TRUE(wltest::WriteWholeFile(data + L"\\install_prefetch.log",
                                       std::string(reinterpret_cast<const char*>(list.data()), list.size() * 2)));
    Load("version=1.2.191\nprop.path=" + wltest::Utf8(data) + "\nflow=1,2,3,4\n");
    std::wstring appFolder;
    ASSERT_TRUE(gryd::AppDataFilePath(&appFolder, nullptr, kId, false));
    // The folder must exist now, or its absence after the removal would prove nothing.
    ASSERT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(appFolder.c_str()));

    ASSERT_EQ(S_OK, item->removeData(1));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(data.c_str()));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(appFolder.c_str()));
    // A listed file under the cache folder goes even though it lies in another subfolder, while
    // the files outside both folders stay.
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW((cacheOther + L"\\c.txt").c_str()));
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW((outside + L"\\out.txt").c_str()));
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(base.Path(L"data\\escape.txt").c_str()));
    EXPECT_GE(client.Count("app.closePackage"), 1);
    EXPECT_GE(Exactly(client.Journal(), "app.close"), 1);
    // A removal writes the flow record once, as a close does.
    EXPECT_EQ(1u, FlowRecords(base.path()).size());
}

// A host may pass any text as the id: one that is not GUID text names no folder, and its
// removal deletes nothing beside the cache folder.
TEST_F(Item, ARemovalOfAnIdThatIsNoGuidDeletesNothing) {
    // The cache folder has to exist so that "..\Victim" would really lead from it to the folder
    // beside it.
    base.MakeFolder(L"cache");
    const std::wstring victim = base.MakeFolder(L"Victim");
    ASSERT_TRUE(wltest::WriteWholeFile(victim + L"\\precious.txt", "p"));
    Make(L"..\\Victim");
    // Refusing the id is not an error for the caller: the result is S_OK and the file is still
    // there.
    EXPECT_EQ(S_OK, item->removeData(1));
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW((victim + L"\\precious.txt").c_str()));
}

TEST_F(Item, ADeletionWaitsForACloseThatIsStillEnding) {
    // A stop asked while the application is being deleted starts a close; the deletion's
    // removal must wait for it, not give up after its short settle and leave the data.
    const std::wstring gate = L"i17_close_" + std::to_wstring(GetCurrentProcessId());
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, gate.c_str());
    Load("version=1.2.191\nclose_gate=" + wltest::Utf8(gate) + "\n");
    std::wstring appFolder;
    ASSERT_TRUE(gryd::AppDataFilePath(&appFolder, nullptr, kId, false));
    // Returns while the close is still running, held by the gate in the script.
    ASSERT_EQ(S_OK, item->close(0));
    // The removal may start only once the close has reached the client, or it might run first and
    // meet no close at all.
    ASSERT_TRUE(wltest::WaitFor([&] { return Exactly(client.Journal(), "app.close") == 1; }));

    // A value that a finished removal is not expected to return, so it shows below that the thread
    // is still waiting.
    HRESULT removed = E_PENDING;
    std::thread removal([&] { removed = item->removeData(1); });
    // Longer than the settle a plain close or removal allows a running worker.
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(event, 1500));
    EXPECT_EQ(E_PENDING, removed);
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(appFolder.c_str()));
    // Lets the close end, which frees the removal to go on and delete the folder.
    SetEvent(event);
    // Joined before the result is read, so that the thread has finished writing it.
    removal.join();
    CloseHandle(event);
    EXPECT_EQ(S_OK, removed);
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(appFolder.c_str()));
}

}  // namespace
