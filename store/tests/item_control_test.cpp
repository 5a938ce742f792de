// Item control in process: the engine queue's limit, continue, pause and cancel by type,
// flash downloads and the player's command line, the icon cache, launching and
// uninstalling, the settings dialog, and the icon window.
#include <gtest/gtest.h>

#include <windows.h>

#include <shellapi.h>
#include <tlhelp32.h>

// clang-format off
#include <objidl.h>
#include <gdiplus.h>
// clang-format on

#include <atomic>
#include <mutex>
#include <set>

#include "install_records.h"
#include "retry_pace.h"
#include "setting_dlg.h"
#include "sk_notify.h"
#include "store_test_support.h"
#include "test_env.h"
#include "unst_dlg.h"

using namespace storetest;

namespace {

// Builds one catalogue row in the single category "cat0". An empty name becomes "Soft " plus the
// id, so Row(L"1", L"v") is named "Soft 1"; fields not set here keep the FakeRow defaults, such as
// the size 1048576 and version 1.0 as both current and newest.
FakeRow Row(const std::wstring& id, const std::wstring& type, const std::wstring& name = L"") {
    FakeRow r;
    r.id = id;
    r.type = type;
    r.name = name.empty() ? L"Soft " + id : name;
    r.category = L"cat0";
    r.categoryId = L"0";
    return r;
}

SoftItemData* Item(CShelvantUIHandler& c, const wchar_t* id) { return c.FindSoftInMap(id); }

// The caller owns the string and releases it with SysFreeString after the callback it was made for
// has returned.
BSTR Id(const wchar_t* id) { return SysAllocString(id); }

// Plays the engine's progress report by calling the callback directly on the test's thread. For an
// item that still waits for its first report, this is what gives its place in the queue to the
// next one.
void Progress(CShelvantUIHandler& c, const wchar_t* id, double p) {
    BSTR b = Id(id);
    c.CBProgress(b, p, nullptr);
    SysFreeString(b);
}

bool Has(Journal& j, const std::string& line) { return j.Find(line) >= 0; }
// Counts in a copy taken under the journal's lock, so the store's threads may go on adding lines
// meanwhile.
long Count(Journal& j, const std::string& line) {
    const std::vector<std::string> lines = j.Lines();
    return static_cast<long>(std::count(lines.begin(), lines.end(), line));
}

// Sends the notification of a click on skin item `id` to the dialog. SendMessageW returns after
// the dialog's handler has run, so a test can check the effect on the next line.
void SendClick(HWND dlg, int id) {
    NMSKCLICK nm = {};
    nm.hdr.hwndFrom = dlg;
    nm.hdr.code = SKN_CLICK;
    nm.hdr.idFrom = SK_VIEW_CONTROL_ID;
    nm.id = id;
    SendMessageW(dlg, WM_NOTIFY, SK_VIEW_CONTROL_ID, reinterpret_cast<LPARAM>(&nm));
}

// Splits a command line by the system's own rules, to show what a started program would receive. A
// made-up program name goes in front because CommandLineToArgvW parses the first word by different
// quoting rules; the loop then leaves that word out.
std::vector<std::wstring> SplitArgs(const std::wstring& line) {
    int n = 0;
    // The first word is the program; the player's line starts with a blank.
    std::wstring full = L"loomfplayer.exe" + line;
    LPWSTR* argv = CommandLineToArgvW(full.c_str(), &n);
    std::vector<std::wstring> out;
    for (int i = 1; i < n; ++i) out.emplace_back(argv[i]);
    // The array and its strings are one block, so this one call frees both, and it has to come
    // after the strings were copied.
    LocalFree(argv);
    return out;
}

// Key under HKEY_LOCAL_MACHINE for the "ExePath" and "Uninstall" values that catalogue rows point
// to. The tests writing it delete it at their end, so that a value left behind does not decide a
// later run.
const wchar_t kTestKey[] = L"SOFTWARE\\WareloomTests\\ItemControl";

// Ends every process descending from this one (the uninstall commands a case started) and
// names them with their ids: what a case that waited in vain reports, after which the
// uninstall's wait for its process tree ends too.
std::string EndProcessesStartedHere() {
    std::vector<PROCESSENTRY32W> all;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return "(no process list)";
    PROCESSENTRY32W pe = {};
    // Process32FirstW fails unless the structure's size is filled in first.
    pe.dwSize = sizeof pe;
    for (BOOL ok = Process32FirstW(snap, &pe); ok; ok = Process32NextW(snap, &pe)) all.push_back(pe);
    CloseHandle(snap);
    // Starts with this process as the root of the tree. Being in the set already, it is skipped by
    // the loop below and so is not terminated.
    std::set<DWORD> ours = {GetCurrentProcessId()};
    std::string named;
    // The snapshot need not list a parent before its child, so passes repeat until one adds
    // nothing. With a grandchild listed before its parent, the first pass takes the parent, the
    // second the grandchild and the third ends the loop. Terminating a parent on the way hides no
    // child, as the parent ids come from the snapshot.
    for (bool grew = true; grew;) {
        grew = false;
        for (const PROCESSENTRY32W& p : all) {
            if (ours.count(p.th32ProcessID) || !ours.count(p.th32ParentProcessID)) continue;
            ours.insert(p.th32ProcessID);
            grew = true;
            named += " " + wltest::Utf8(p.szExeFile) + " (" + std::to_string(p.th32ProcessID) + ")";
            // A process that has ended meanwhile or refuses the access is still named, just not
            // terminated.
            if (HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, p.th32ProcessID)) {
                TerminateProcess(h, 1);
                CloseHandle(h);
            }
        }
    }
    // The blank in front matches the one before each named process, since the caller appends this
    // straight after a colon.
    return named.empty() ? " none" : named;
}

}  // namespace

// The limit is on items that were started but have not reported yet, not on running downloads: a
// first progress or a result frees the place while the item itself may go on. The second half
// shows that a setup item's `connecting` flag takes a place as well.
TEST(EngineQueue, StartsTwoAtOnceOfAnyTypeAndTheNextOnlyAfterProgress) {
    Journal j;
    FakeConfig cfg;
    cfg.journal = &j;
    cfg.rows = {Row(L"1", L"v"), Row(L"2", L"v"), Row(L"3", L"v"), Row(L"4", L"n")};
    StoreWindow w(&cfg);
    CShelvantUIHandler& c = w.C();
    for (const wchar_t* id : {L"1", L"2", L"3"}) c.InstallByType(Item(c, id));
    c.QueueEngineItem(Item(c, L"3"));  // a second click on a queued item changes nothing
    ASSERT_TRUE(PumpUntil([&] { return Has(j, "Checker.InstallSoft 2"); }));
    // Gives a wrongly started third item time to reach the journal; checking at once would pass
    // even without a limit.
    Pump(300);
    EXPECT_FALSE(Has(j, "Checker.InstallSoft 3"));
    // Item 3 was queued by its install and again by the second click, yet it counts once.
    EXPECT_EQ(c.EngineQueueLength(), 1u);
    // `busy` and `downloading` are set as soon as an item starts, before its first progress, while
    // a queued item is not `connecting` yet.
    EXPECT_TRUE(Item(c, L"3")->connecting == false && Item(c, L"1")->busy && Item(c, L"1")->downloading);
    Progress(c, L"1", 5);
    ASSERT_TRUE(PumpUntil([&] { return Has(j, "Checker.InstallSoft 3"); }));
    EXPECT_LT(j.Find("Checker.InstallSoft 1"), j.Find("Checker.InstallSoft 2"));
    EXPECT_EQ(c.EngineQueueLength(), 0u);
    // Two still wait for their first report: the thread holds until one comes, then ends.
    Pump(200);
    EXPECT_TRUE(c.EngineThreadRunning());
    // A result without any progress before it also counts as the first report, so the engine
    // thread has nothing left to wait for.
    for (const wchar_t* id : {L"2", L"3"}) {
        BSTR b = Id(id);
        c.CBInstallResult(b, 1, 0);
        SysFreeString(b);
    }
    ASSERT_TRUE(PumpUntil([&] { return !c.EngineThreadRunning(); }));
    // Checked only after the thread has ended, when a duplicate entry from the second click would
    // have been started too.
    EXPECT_EQ(Count(j, "Checker.InstallSoft 3"), 1);

    // A setup item waiting for its first progress counts against the limit.
    Item(c, L"4")->connecting = true;
    // Sets items 1 and 2 up for another round by hand. `updatable` makes the install of item 1 an
    // UpdateSoft call, and clearing the flags of item 2 makes its next start a plain InstallSoft
    // again.
    Item(c, L"1")->connecting = false;
    Item(c, L"1")->updatable = true;
    Item(c, L"2")->updatable = false;
    Item(c, L"2")->installed = false;
    c.InstallByType(Item(c, L"1"));
    ASSERT_TRUE(PumpUntil([&] { return Has(j, "Checker.UpdateSoft 1"); }));
    c.QueueEngineItem(Item(c, L"2"));
    Pump(300);
    // Items 4 and 1 hold the two places, so the count is still the one call from the first half.
    EXPECT_EQ(Count(j, "Checker.InstallSoft 2"), 1) << "the second waits";
    Item(c, L"4")->connecting = false;  // its first progress
    Progress(c, L"1", 1);
    ASSERT_TRUE(PumpUntil([&] { return Count(j, "Checker.InstallSoft 2") == 2; }));
    // Item 2 is now the one waiting for its first report; without this call the engine thread
    // would hold and the wait below would run out.
    Progress(c, L"2", 1);
    ASSERT_TRUE(c.WaitSetupThreads(10000));
}

// The fake reports the failure from inside InstallSoft, before that call has returned to the
// engine thread. If the start set its flags after the call, they would overwrite the result: items
// 1 and 2 would keep both places and item 3 would not start.
TEST(EngineQueue, AResultReportedDuringTheInstallCallEndsTheItemAndFreesItsPlace) {
    Journal j;
    FakeConfig cfg;
    cfg.journal = &j;
    cfg.rows = {Row(L"1", L"v"), Row(L"2", L"v"), Row(L"3", L"v")};
    cfg.failWhileInstalling = {L"1", L"2"};
    StoreWindow w(&cfg);
    CShelvantUIHandler& c = w.C();
    for (const wchar_t* id : {L"1", L"2", L"3"}) c.InstallByType(Item(c, id));
    // The first two failed at once: the third needs no progress of theirs to start.
    ASSERT_TRUE(PumpUntil([&] { return Has(j, "Checker.InstallSoft 3"); }));
    for (const wchar_t* id : {L"1", L"2"}) {
        SoftItemData* it = Item(c, id);
        EXPECT_FALSE(it->connecting || it->busy) << "item " << id << " stays started";
    }
    // Item 3 did not fail, so the thread still holds for its first report.
    Progress(c, L"3", 1);
    ASSERT_TRUE(PumpUntil([&] { return !c.EngineThreadRunning(); }));
}

// Control calls reach the checker from another thread, hence the waits for journal lines. Whether
// they reach it at all depends on the item being among the running ids, which the second half
// shows with an item that merely looks busy.
TEST(ItemControl, ContinuePauseCancelByTypeAndForWorkThatEnded) {
    Journal j;
    FakeConfig cfg;
    cfg.journal = &j;
    cfg.rows = {Row(L"1", L"v"), Row(L"2", L"n"), Row(L"3", L"v")};
    StoreWindow w(&cfg);
    CShelvantUIHandler& c = w.C();
    SoftItemData* v = Item(c, L"1");
    c.QueueEngineItem(v);
    // Waits until the item is registered as running; a pause before that would be taken as one for
    // ended work and do nothing.
    ASSERT_TRUE(PumpUntil([&] { return c.RunningIds().size() == 1; }));
    c.PauseItem(v);
    ASSERT_TRUE(PumpUntil([&] { return Has(j, "Checker.PauseInstall 1"); }));
    // A paused item stays busy, as its work still exists in the engine; only `downloading` is
    // dropped.
    EXPECT_TRUE(v->paused && v->busy && !v->downloading);
    c.ContinueItem(v);
    ASSERT_TRUE(PumpUntil([&] { return Has(j, "Checker.ResumeInstall 1"); }));
    EXPECT_TRUE(!v->paused && v->busy && v->downloading);
    // A value other than zero, so that the reset by the cancel can be seen below.
    v->progress = 40;
    c.CancelItem(v);
    ASSERT_TRUE(PumpUntil([&] { return Has(j, "Checker.StopInstall 1"); }));
    ASSERT_TRUE(PumpUntil([&] { return c.RunningIds().empty(); }));
    // The request flag outlives the cancel while the item's running state, progress and start time
    // are cleared.
    EXPECT_TRUE(v->cancelRequested && !v->busy && v->progress == 0 && v->startTick == 0);

    // The work has ended: a pause or a continue through the control thread does nothing,
    // a cancel is done at once on the UI thread, a continue goes back to the engine queue.
    j.Add("--");
    SoftItemData* idle = Item(c, L"3");
    // Flags set by hand without a start: the item looks busy but is not among the running ids.
    idle->busy = idle->connecting = true;
    c.PauseItem(idle);
    c.CancelItem(idle);
    // No wait before this check, because without running work the cancel changes the item before
    // it returns.
    EXPECT_TRUE(idle->cancelRequested && !idle->busy && !idle->connecting);
    // Lets the control threads end first, since a call made late would otherwise escape the two
    // negative checks.
    ASSERT_TRUE(c.WaitSetupThreads(10000));
    EXPECT_FALSE(Has(j, "Checker.PauseInstall 3"));
    EXPECT_FALSE(Has(j, "Checker.StopInstall 3"));
    EXPECT_FALSE(idle->paused);
    // `cancelRequested` is still set from the cancel above and must not keep the item from being
    // started again.
    c.ContinueItem(idle);
    ASSERT_TRUE(PumpUntil([&] { return Has(j, "Checker.InstallSoft 3"); }));
    EXPECT_FALSE(idle->downloadWaiting);
    {
        // The result ends the wait for a first report, so that the engine thread can finish within
        // the wait below.
        BSTR b = Id(L"3");
        c.CBInstallResult(b, 1, 0);
        SysFreeString(b);
    }
    EXPECT_TRUE(c.WaitSetupThreads(10000));
}

// Follows a flash item from a download of the wrong size to its records, then through the check at
// the next start and its removal. The size in the row, 10, is what the length of the downloaded
// file is compared with.
TEST(FlashItems, AShortFileIsFetchedAgainThenInstalledAndRecorded) {
    wltest::TempFolder tmp;
    FakeConfig cfg;
    FakeRow r = Row(L"3001", L"f", L"Flash Game");
    r.size = L"10";
    cfg.rows = {r};
    // None of these folders exists, so the install has to create the whole path before the file
    // can be written.
    cfg.cachePath = tmp.Path(L"no\\such\\cache");
    std::vector<std::wstring> urls;
    std::mutex m;
    // Runs on the store's download thread, so the list of addresses is shared under the mutex. The
    // first call writes 9 bytes and still answers 1: only the comparison of sizes can find the
    // file short.
    cfg.download = [&](const std::wstring& url, const std::wstring& target, IDownloadCallBack*, void*, LONG*) {
        std::lock_guard<std::mutex> g(m);
        urls.push_back(url);
        // The first answer is one byte short.
        return wltest::WriteWholeFile(target, std::string(urls.size() == 1 ? 9 : 10, 'x')) ? 1 : 0;
    };
    // A key left by an earlier run would make the recorded path found below prove nothing.
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, ItemRegistryKey(L"3001").c_str());
    StoreWindow w(&cfg);
    CShelvantUIHandler& c = w.C();
    c.SetFlashServer(L"http://127.0.0.1:1/f/");
    std::vector<DWORD> waits;
    // Takes the place of the real pause between tries: it notes the length asked for and returns
    // at once.
    c.SetRetryWait([&](DWORD ms, const std::function<bool()>&) { waits.push_back(ms); });
    SoftItemData* it = Item(c, L"3001");
    c.InstallByType(it);
    // The download thread may not have started yet when the click returns: wait for both
    // requests before waiting for the thread to end.
    for (int waited = 0; waited < 30000; waited += 50) {
        {
            std::lock_guard<std::mutex> g(m);
            if (urls.size() >= 2) break;
        }
        Pump(50);
    }
    ASSERT_TRUE(c.WaitSetupThreads(30000));
    Pump(50);
    // Read without the mutex, as the download thread has ended by now.
    ASSERT_EQ(urls.size(), 2u);
    EXPECT_EQ(waits, std::vector<DWORD>{1000}) << "the same pace as a failed setup download";
    // The file lies in a subfolder taken from the id: item 3001 is fetched from "30/3001.swf".
    EXPECT_EQ(urls[0], L"http://127.0.0.1:1/f/30/3001.swf");
    // In the cache each flash item has a folder named by its id, here "3001\3001.swf".
    const std::wstring file = cfg.cachePath + L"\\3001\\3001.swf";
    EXPECT_EQ(it->localFile, file);
    EXPECT_TRUE(it->installed);
    wchar_t buf[260] = {};
    DWORD bytes = sizeof buf;
    // Recorded at the end of the install result, which can trail the item's flag on a busy machine.
    ASSERT_TRUE(PumpUntil(
        [&] {
            // The size is both input and output, so a failed try may have changed it; each try has
            // to offer the full buffer again.
            bytes = sizeof buf;
            return ReadRegistryValue(HKEY_LOCAL_MACHINE, ItemRegistryKey(L"3001"), L"file_path", buf, &bytes) ==
                   ERROR_SUCCESS;
        },
        30000));
    EXPECT_EQ(std::wstring(buf), file);
    EXPECT_EQ(InstallDat(w.Folder()).List(), (std::vector<std::wstring>{L"3001"}));

    // At the next start the recorded file is found again; once it is gone, it is not.
    it->installed = false;
    // The flag was cleared first, so only the path recorded in the registry together with the
    // existing file can set it again.
    c.CheckInstalledByFilePath(it);
    EXPECT_TRUE(it->installed);
    DeleteFileW(file.c_str());
    c.CheckInstalledByFilePath(it);
    EXPECT_FALSE(it->installed);

    // Removing a flash item takes its file, its emptied folder and its key.
    ASSERT_TRUE(wltest::WriteWholeFile(file, "0123456789"));
    EXPECT_EQ(c.RemoveFlashItem(it), 1);
    EXPECT_EQ(GetFileAttributesW(file.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetFileAttributesW((cfg.cachePath + L"\\3001").c_str()), INVALID_FILE_ATTRIBUTES);
    HKEY k = nullptr;
    // The open is expected to fail, which leaves no key handle to close.
    EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, ItemRegistryKey(L"3001").c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
    EXPECT_EQ(c.RemoveFlashItem(nullptr), 0);
}

// Each download claims success with 9 of 10 bytes. Tries one and two are followed by waits of 1000
// and 2000 ms; the third equal mismatch ends the install with a message instead of another wait.
TEST(FlashItems, AFileThatKeepsComingBackAtTheSameWrongSizeFailsAfterThreeTries) {
    FakeConfig cfg;
    FakeRow r = Row(L"3002", L"f", L"Short Game");
    r.size = L"10";
    cfg.rows = {r};
    std::atomic<int> calls{0};
    cfg.download = [&](const std::wstring&, const std::wstring& target, IDownloadCallBack*, void*, LONG*) {
        ++calls;
        return wltest::WriteWholeFile(target, std::string(9, 'x')) ? 1 : 0;
    };
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, ItemRegistryKey(L"3002").c_str());
    StoreWindow w(&cfg);
    CShelvantUIHandler& c = w.C();
    c.SetFlashServer(L"http://127.0.0.1:1/f/");
    std::vector<DWORD> waits;
    c.SetRetryWait([&](DWORD ms, const std::function<bool()>&) { waits.push_back(ms); });
    SoftItemData* it = Item(c, L"3002");
    c.InstallByType(it);
    // The message is shown through the UI thread, so messages must be pumped for it to appear; a
    // plain wait for the threads would not bring it.
    ASSERT_TRUE(PumpUntil([&] { return !w.boxes.empty(); }, 30000)) << calls.load() << " downloads, no box";
    ASSERT_TRUE(c.WaitSetupThreads(30000));
    EXPECT_EQ(calls.load(), 3);
    EXPECT_EQ(waits, (std::vector<DWORD>{1000, 2000}));
    EXPECT_EQ(w.boxes, (std::vector<std::wstring>{SkFormatMarkup(S(1002), {}, {L"Short Game"}) + S(1001)}));
    EXPECT_FALSE(it->installed);
    EXPECT_FALSE(it->busy);
    // The short file must not stay in the cache, where it could be taken for the item's program.
    EXPECT_EQ(GetFileAttributesW((cfg.cachePath + L"\\3002\\3002.swf").c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(RetryPace, DoublesToAMinuteAndGivesUpOnTheThirdEqualMismatch) {
    RetryPace pace;
    std::vector<DWORD> delays;
    for (int i = 0; i < 9; ++i) delays.push_back(pace.NextDelay());
    // Doubling would give 64000 after 32000, which the ceiling cuts to 60000, where it stays.
    EXPECT_EQ(delays, (std::vector<DWORD>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}));
    // Sizes in turn, and whether that try ends the install.
    const struct {
        long long got;
        bool fails;
    } sizes[] = {{9, false}, {9, false}, {8, false}, {8, false}, {9, false}, {9, false}, {9, true}};
    RetryPace counted;
    // Equal sizes count only in an unbroken row. Two of 9, then two of 8, then 9 starts from one
    // again: the last entry is the third 9 in a row and fails, although it is the fifth 9 overall.
    for (const auto& s : sizes) EXPECT_EQ(counted.Mismatch(s.got), s.fails) << s.got;
}

// Each case is put together and split again by the system's rules. Two are traps: a backslash
// right before a closing quote must be doubled, or it escapes that quote, and a name holding two
// backslashes and a quote needs five backslashes before the quote. Escaped wrongly, "-x" would
// arrive as an argument of its own.
TEST(FlashItems, ThePlayerGetsTheFileAndTheNameAsOneWordEach) {
    struct Case {
        std::wstring file, name;
    } cases[] = {
        {L"C:\\cache with spaces\\3001\\3001.swf", L"Plain"},
        {L"C:\\c\\3001.swf", L"A \"quoted\" name"},
        {L"C:\\c\\3001.swf", L"ends in a slash\\"},
        {L"C:\\c\\", L"\\\\\" -x evil"},
    };
    for (const Case& c : cases) {
        const std::wstring line = CShelvantUIHandler::PlayerCommandLine(c.file, c.name);
        EXPECT_EQ(line.substr(0, 4), L" -u ");
        EXPECT_EQ(SplitArgs(line), (std::vector<std::wstring>{L"-u", c.file, L"-n", c.name + L"--Wareloom"})) << line;
    }
    // Fixes the exact text too: the name is quoted even though it has no blank.
    EXPECT_EQ(CShelvantUIHandler::PlayerCommandLine(L"C:\\a b\\x.swf", L"N"), L" -u \"C:\\a b\\x.swf\" -n \"N--Wareloom\"");
}

// Icon requests are served by a thread of their own from a queue. The test holds that thread at a
// gate to look at the queue, then counts attempts, and at last compares a broken file with a good
// one.
TEST(Icons, FourAttemptsAtMostOneQueueEntryPerItemAndBrokenFilesDeleted) {
    FakeConfig cfg;
    cfg.rows = {Row(L"10", L"v"), Row(L"11", L"v"), Row(L"12", L"v")};
    std::atomic<int> downloads{0};
    std::vector<std::wstring> urls;
    std::mutex m;
    // A manual-reset event: once set it stays open, so later downloads in this test pass without
    // waiting.
    HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const std::wstring png = StoreProgramFolder() + L"\\..\\dist\\icon\\soft.png";
    std::atomic<bool> armed{false};
    cfg.iconDownload = [&](const std::wstring& url, const std::wstring& target, IDownloadCallBack*, void* cookie, LONG*) {
        if (!armed) return 0;  // the requests of the list's first drawing
        WaitForSingleObject(gate, 10000);
        {
            std::lock_guard<std::mutex> g(m);
            urls.push_back(url);
        }
        ++downloads;
        EXPECT_EQ(cookie, nullptr);
        if (url.find(L"/12.png") != std::wstring::npos) return CopyFileW(png.c_str(), target.c_str(), FALSE) ? 1 : 0;
        // Leaves part of a file and then fails, which is the remainder the store has to delete.
        wltest::WriteWholeFile(target, "partial");
        return 0;
    };
    StoreWindow w(&cfg);
    CShelvantUIHandler& c = w.C();
    c.SetIconServer(L"http://127.0.0.1:1/i/");
    SoftItemData* a = Item(c, L"10");
    SoftItemData* b = Item(c, L"11");
    // A visible list asks for icons whenever it paints, which would add downloads to those counted
    // here. The wait after it lets requests already made run out.
    ShowWindow(c.CatalogueList().m_hWnd, SW_HIDE);
    ASSERT_TRUE(c.WaitIconThread(10000));
    // The first drawing used up attempts of these items, so the counters start from zero again.
    for (SoftItemData* it : c.AllItems()) {
        it->iconAttempts = 0;
        it->iconLoaded = false;
    }
    armed = true;
    // Two views asking for one missing icon while it waits queue it once.
    a->iconLoaded = false;
    c.OnLoadSoftIcon(L"10");
    c.OnLoadSoftIcon(L"10");
    c.OnLoadSoftIcon(L"11");
    EXPECT_EQ(c.IconQueueLength(), 2u);
    // `iconLoaded` is set as soon as the request is queued, with the default picture in place. It
    // keeps a second request from queueing the item again and does not mean that the file has
    // arrived.
    EXPECT_TRUE(a->iconLoaded);
    EXPECT_EQ(a->icon, c.DefaultIcon());
    SetEvent(gate);
    ASSERT_TRUE(c.WaitIconThread(10000));
    EXPECT_EQ(downloads.load(), 2);
    EXPECT_EQ(urls[0], L"http://127.0.0.1:1/i/apps/10.png");
    EXPECT_EQ(GetFileAttributesW((w.Folder() + L"\\icon\\10.png").c_str()), INVALID_FILE_ATTRIBUTES)
        << "a failed download leaves no file";
    // One attempt of item 10 is already used, so the first three rounds bring it to four and the
    // last two download nothing.
    for (int i = 0; i < 5; ++i) {
        c.OnLoadSoftIcon(L"10");
        ASSERT_TRUE(c.WaitIconThread(10000));
    }
    EXPECT_EQ(a->iconAttempts, 4);
    EXPECT_EQ(downloads.load(), 5) << "four attempts of 10 in all, one of 11";
    c.OnLoadSoftIcon(L"10");
    EXPECT_EQ(c.IconQueueLength(), 0u) << "a fifth request queues nothing";

    // A broken file is deleted and the default shown; a good one becomes the item's icon.
    const std::wstring broken = w.Folder() + L"\\icon\\11.png";
    ASSERT_TRUE(wltest::WriteWholeFile(broken, "not a png"));
    // Cleared so that the default icon found below must have been set by this request.
    b->icon = nullptr;
    c.OnLoadSoftIcon(L"11");
    EXPECT_EQ(GetFileAttributesW(broken.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(b->icon, c.DefaultIcon());
    SoftItemData* g = Item(c, L"12");
    c.OnLoadSoftIcon(L"12");
    // The request returns before the download ends, so the item has a picture to draw in the
    // meantime.
    EXPECT_EQ(g->icon, c.DefaultIcon()) << "the default while it is fetched";
    ASSERT_TRUE(c.WaitIconThread(10000));
    // Once the file is there it replaces the default without another request of the rows.
    ASSERT_TRUE(PumpUntil([&] { return g->icon && g->icon != c.DefaultIcon(); }, 10000));
    EXPECT_TRUE(g->iconLoaded);
    // The downloads wait on this handle, so it is closed only after the last of them has ended.
    CloseHandle(gate);
}

// The program is a copy of a recorder that writes its current folder to a file. It is found as for
// a real setup item: the row names a registry value, and the value holds the path.
TEST(Launch, ASetupItemsProgramStartsInItsOwnFolder) {
    wltest::TempFolder tmp;
    const std::wstring folder = tmp.Path(L"Some Program");
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    const std::wstring program = folder + L"\\prog.exe";
    ASSERT_TRUE(CopyFileW(STORE_RECORDER_EXE, program.c_str(), FALSE));
    ASSERT_EQ(WriteRegistryString(HKEY_LOCAL_MACHINE, kTestKey, L"ExePath", program), ERROR_SUCCESS);
    FakeConfig cfg;
    FakeRow n = Row(L"22", L"n", L"Setup Twenty-two");
    // The last part of this path is the name of the value, the part before it the key.
    n.exe = std::wstring(L"HKEY_LOCAL_MACHINE\\") + kTestKey + L"\\ExePath";
    cfg.rows = {n};
    StoreWindow w(&cfg);
    const std::wstring journal = tmp.Path(L"folders.txt");
    // A started process inherits this process's environment, which is how the recorder learns its
    // output file. It has its own copy once started, so the variable can be removed right after
    // the launch.
    SetEnvironmentVariableW(L"WARELOOM_RECORDER_FOLDER_JOURNAL", journal.c_str());
    EXPECT_EQ(w.C().RunSetupItemProgram(Item(w.C(), L"22")), 1);
    SetEnvironmentVariableW(L"WARELOOM_RECORDER_FOLDER_JOURNAL", nullptr);
    std::string started;
    // The file can exist before its text is written, so an empty one counts as not ready.
    ASSERT_TRUE(PumpUntil([&] { return wltest::ReadWholeFile(journal, &started) && !started.empty(); }, 20000));
    // The folder as the program sees it, with or without its last backslash.
    while (!started.empty() && (started.back() == '\n' || started.back() == '\\')) started.pop_back();
    EXPECT_EQ(started, wltest::Utf8(folder));
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, kTestKey);
}

// The uninstall dialog is replaced by a function that notes its arguments and answers `outcome`.
// That leaves the code around it to be tested: when a confirmation is asked, what is passed on,
// and which records change after success or failure.
TEST(Uninstall, ConfirmationByTypeAndTheRecordsAfterwards) {
    Journal j;
    FakeConfig cfg;
    cfg.journal = &j;
    FakeRow n = Row(L"20", L"n", L"Setup Twenty");
    n.exe = std::wstring(L"HKEY_LOCAL_MACHINE\\") + kTestKey + L"\\ExePath";
    n.unins = std::wstring(L"HKEY_LOCAL_MACHINE\\") + kTestKey + L"\\Uninstall";
    cfg.rows = {n, Row(L"21", L"v", L"Engine One")};
    cfg.installed = {L"20", L"21"};
    StoreWindow w(&cfg);
    CShelvantUIHandler& c = w.C();
    InstallDat(w.Folder()).AddSoft(L"20");
    InstallDat(w.Folder()).AddSoft(L"21");
    // The program's path contains a blank and is quoted; the command must reach the dialog
    // unchanged, quotes and arguments included.
    WriteRegistryString(HKEY_LOCAL_MACHINE, kTestKey, L"Uninstall", L"\"C:\\un inst.exe\" /S");
    struct Seen {
        std::wstring type, command, exeKey, id;
        ISoftChecker* checker;
    };
    std::vector<Seen> seen;
    int outcome = 1;
    // Captures `outcome` by reference, so each step below can choose how the next uninstall ends.
    c.SetUninstallDialog([&](ISoftChecker* checker, const std::wstring&, const std::wstring& id, const std::wstring& type,
                             const std::wstring& exeKey, const std::wstring& command) {
        seen.push_back({type, command, exeKey, id, checker});
        return outcome;
    });
    InstalledSoftEntry e;
    e.softId = L"20";
    e.name = L"Setup Twenty";
    e.fileType = L"n";
    e.exePath = n.exe;
    // Any answer but 1 ends it; a hidden entry asks nothing.
    w.answer = 2;
    // With 1 as the first argument the user is asked; the answer 2 stops before the dialog is
    // reached.
    c.OnUninstallSoft(1, &e);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(w.boxes, (std::vector<std::wstring>{SkFormatMarkup(S(9022), {}, {L"Setup Twenty"})}));
    w.answer = 1;
    c.OnUninstallSoft(3, &e);  // a click on the icon
    EXPECT_EQ(w.boxes.size(), 1u);
    outcome = 0;  // the uninstaller failed: the row stays
    c.OnUninstallSoft(1, &e);
    // Neither the declined confirmation nor the click on the icon got as far as the dialog.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].command, L"\"C:\\un inst.exe\" /S");
    EXPECT_EQ(seen[0].exeKey, n.exe);
    EXPECT_FALSE(e.hidden);
    EXPECT_EQ(InstallDat(w.Folder()).List().size(), 2u);
    outcome = 1;
    c.OnUninstallSoft(1, &e);
    // Success hides the entry, clears the item's `installed` flag and takes its id out of the
    // install records; item 21 stays recorded.
    EXPECT_TRUE(e.hidden);
    EXPECT_FALSE(Item(c, L"20")->installed);
    EXPECT_EQ(InstallDat(w.Folder()).List(), (std::vector<std::wstring>{L"21"}));
    const size_t boxes = w.boxes.size();
    c.OnUninstallSoft(1, &e);
    EXPECT_EQ(w.boxes.size(), boxes) << "hidden: no confirmation";

    InstalledSoftEntry v;
    v.softId = L"21";
    v.name = L"Engine One";
    v.fileType = L"v";
    c.OnUninstallSoft(1, &v);
    // Two calls for item 20, one failed and one successful, and one for item 21. The hidden entry
    // added none.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].id, L"21");
    // An engine item is removed through the checker, so the dialog must get the store's own.
    EXPECT_EQ(seen[2].checker, c.Checker());
    EXPECT_EQ(InstallDat(w.Folder()).List(), std::vector<std::wstring>());
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, kTestKey);
}

TEST(Uninstall, CommandsSplitIntoProgramAndArguments) {
    wltest::TempFolder tmp;
    // The file must exist, since an unquoted path with a blank is ambiguous: "un inst.exe /quiet"
    // can only be split after the program by looking at what is on the disk.
    ASSERT_TRUE(wltest::WriteWholeFile(tmp.Path(L"un inst.exe"), "MZ"));
    const std::wstring spaced = tmp.Path(L"un inst.exe");
    struct Case {
        std::wstring command, program, arguments;
    } cases[] = {
        {L"\"C:\\a b\\u.exe\" /S /x", L"C:\\a b\\u.exe", L"/S /x"},
        {L"  \"C:\\a b\\u.exe\"", L"C:\\a b\\u.exe", L""},
        {L"C:\\u.exe /S", L"C:\\u.exe", L"/S"},
        {spaced + L" /quiet", spaced, L"/quiet"},
        {spaced, spaced, L""},
        {L"\"C:\\open", L"C:\\open", L""},
        {L"", L"", L""},
    };
    // Quotes are removed from the program, and blanks around it do not reach the arguments. A
    // quote that is not closed takes the rest of the line as the program, and an empty command
    // gives two empty parts.
    for (const Case& c : cases) {
        std::wstring p, a;
        CWareloomUnstDlg::SplitCommand(c.command, &p, &a);
        EXPECT_EQ(p, c.program) << c.command;
        EXPECT_EQ(a, c.arguments) << c.command;
    }
}

// Success means that the "ExePath" value is gone, whatever the command returned: "reg query" runs
// without an error but leaves the value, so it counts as a failure just as a program that cannot
// be started.
TEST(Uninstall, TheDialogRunsTheCommandAndJudgesByTheProgramValue) {
    EnsureSkin();
    const std::wstring exeKey = std::wstring(L"HKEY_LOCAL_MACHINE\\") + kTestKey + L"\\ExePath";
    wchar_t sys[MAX_PATH];
    GetSystemDirectoryW(sys, MAX_PATH);
    const std::wstring reg = std::wstring(L"\"") + sys + L"\\reg.exe\"";
    struct Case {
        std::wstring command;
        bool success;
    } cases[] = {
        {reg + L" delete HKLM\\" + kTestKey + L" /v ExePath /f", true},  // arguments and all
        {reg + L" query HKLM\\" + kTestKey, false},                     // leaves the value
        {L"C:\\no\\such\\uninstaller.exe /S", false},
    };
    for (const Case& c : cases) {
        // Written anew for each case, because the first one deletes it and the later ones would
        // then seem to succeed.
        WriteRegistryString(HKEY_LOCAL_MACHINE, kTestKey, L"ExePath", L"C:\\x.exe");
        CWareloomUnstDlg dlg(nullptr, L"Setup Twenty", L"", L"n");
        dlg.SetSetupInfo(exeKey, c.command);
        dlg.SetFade(false);
        HWND wnd = dlg.Create(nullptr);
        ASSERT_NE(wnd, nullptr);
        ShowWindow(wnd, SW_SHOW);
        // Item 20002 belongs to the busy state and 20005 to the finished one; the checks after the
        // outcome expect them the other way round.
        EXPECT_TRUE(dlg.IsItemVisible(20002, false));
        // The window's text is the message: what tests and screen readers read of it.
        auto windowText = [&] {
            wchar_t t[256] = L"";
            GetWindowTextW(wnd, t, 256);
            return std::wstring(t);
        };
        EXPECT_EQ(windowText(), L"Setup Twentyをアンインストール中");
        SendClick(wnd, 10002);
        SendClick(wnd, 2);
        EXPECT_EQ(dlg.EndCode(), 0) << "nothing ends it while busy";
        // The outcome comes once the command's processes have ended (under load a start of
        // reg.exe and its console host takes seconds). A case that waits in vain fails here,
        // naming what still ran, and not in the dialog's end, which waits for its thread.
        if (!PumpUntil([&] { return dlg.Done(); }, 30000)) {
            ADD_FAILURE() << wltest::Utf8(c.command) << ": no outcome within 30 s; still running:"
                          << EndProcessesStartedHere();
            // With the processes ended, the dialog's thread can finish. It gets time for that
            // before the window is destroyed, which would otherwise wait for it.
            PumpUntil([&] { return dlg.Done(); }, 10000);
            DestroyWindow(wnd);
            break;
        }
        EXPECT_EQ(dlg.Success(), c.success) << c.command;
        EXPECT_EQ(windowText(), c.success ? L"Setup Twentyを正常にアンインストールしました"
                                          : L"Setup Twentyのアンインストールに失敗しました。");
        EXPECT_FALSE(dlg.IsItemVisible(20002, false));
        EXPECT_TRUE(dlg.IsItemVisible(20005, false));
        SendClick(wnd, 10002);
        // The same button that was ignored while busy now closes the dialog, with 1 after a
        // failure as well: the outcome is read from Success, not from the end code.
        EXPECT_EQ(dlg.EndCode(), 1);
        DestroyWindow(wnd);
    }
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, kTestKey);
}

TEST(SettingsDialog, FixedDisksOnlyFreeSpaceTextsAndWhatOkAndCancelSave) {
    EnsureSkin();
    Journal j;
    FakeConfig cfg;
    cfg.journal = &j;
    cfg.cachePath = L"D:\\Cache";
    cfg.defaultCachePath = L"c:\\cache";
    StoreWindow w(&cfg);
    // Runs one dialog from creation to its end: checks the initial state, optionally selects an
    // entry (-1 leaves the selection alone), clicks `button` and returns the end code. The current
    // cache path must be on drive D each time.
    auto run = [&](int button, int select) {
        CShelvantSettingDlg dlg;
        dlg.SetFade(false);
        DriveSource d;
        d.drives = [] { return std::vector<std::wstring>{L"C:\\", L"D:\\", L"E:\\", L"F:\\"}; };
        // 3 is the system's type for a fixed disk and 2 for a removable one, so E and F must not
        // appear in the list. The drive comes here without its backslash, but with it in the
        // function for the free space.
        d.probe = [](const std::wstring& drive) { return drive == L"E:" || drive == L"F:" ? 2 : 3; };
        // The two disks lie on either side of the limit between units: exactly 1 GB on C, one byte
        // more on D.
        d.freeBytes = [](const std::wstring& root, ULONGLONG* b) {
            *b = root == L"C:\\" ? (1ull << 30) : (1ull << 30) + 1;
            return true;
        };
        dlg.SetDriveSource(d);
        dlg.SetSettingObject(L"", w.C().Setting());
        HWND wnd = dlg.Create(w.Wnd());
        EXPECT_NE(wnd, nullptr);
        std::map<int, std::wstring> expected = {{0, L"C:\\Cache"}, {1, L"D:\\Cache"}};
        EXPECT_EQ(dlg.FolderEntries(), expected);
        EXPECT_EQ(dlg.FolderText(), L"D:\\Cache");
        EXPECT_EQ(dlg.FreeSpaceShown(), L"1.00GB");
        if (select >= 0) {
            SendMessageW(dlg.FolderList(), CB_SETCURSEL, select, 0);
            // CB_SETCURSEL does not notify the parent, so the message a user's choice would cause
            // is sent by hand; without it the free space text would stay that of the old entry.
            SendMessageW(GetParent(dlg.FolderList()), WM_COMMAND, MAKEWPARAM(222, CBN_SELCHANGE),
                         reinterpret_cast<LPARAM>(dlg.FolderList()));
            EXPECT_EQ(dlg.FreeSpaceShown(), select == 0 ? L"1024MB" : L"1.00GB");
        }
        SendClick(wnd, button);
        const INT_PTR code = dlg.EndCode();
        DestroyWindow(wnd);
        return code;
    };
    // Confirming without a change saves the settings but does not set the cache path again.
    EXPECT_EQ(run(1, -1), 1);
    EXPECT_EQ(Count(j, "Setting.SaveSetting"), 1);
    EXPECT_FALSE(Has(j, "Setting.SetCachePath"));
    // An entry is selected, but both ways of leaving without OK discard it: the path and the
    // number of saves stay as they were.
    EXPECT_EQ(run(2, 0), 2);
    EXPECT_EQ(run(60001, 0), 2);
    EXPECT_EQ(cfg.cachePath, L"D:\\Cache");
    EXPECT_EQ(Count(j, "Setting.SaveSetting"), 1);
    EXPECT_EQ(run(1, 0), 1);
    EXPECT_EQ(cfg.cachePath, L"C:\\Cache");
    EXPECT_EQ(Count(j, "Setting.SaveSetting"), 2);
    // Reset picks the engine's default among the entries.
    cfg.cachePath = L"D:\\Cache";
    {
        CShelvantSettingDlg dlg;
        DriveSource d;
        d.drives = [] { return std::vector<std::wstring>{L"C:\\", L"D:\\"}; };
        d.probe = [](const std::wstring&) { return 3; };
        d.freeBytes = [](const std::wstring&, ULONGLONG* b) { return *b = 5ull << 20, true; };
        dlg.SetDriveSource(d);
        dlg.SetSettingObject(L"", w.C().Setting());
        HWND wnd = dlg.Create(w.Wnd());
        // The engine's default is "c:\cache" and the entry "C:\Cache", so the match must ignore
        // case.
        SendClick(wnd, 204);
        EXPECT_EQ(dlg.FolderText(), L"C:\\Cache");
        EXPECT_EQ(dlg.FreeSpaceShown(), L"5MB");
        DestroyWindow(wnd);
    }
    struct Case {
        ULONGLONG bytes;
        const wchar_t* text;
    } cases[] = {{1ull << 30, L"1024MB"}, {(1ull << 30) + 1, L"1.00GB"}, {0, L"0MB"}, {5ull << 31, L"10.00GB"}};
    // Exactly 1 GB is still shown in MB, and GB starts one byte above it. 5 << 31 bytes are 10
    // times 1 << 30, hence "10.00GB".
    for (const Case& c : cases) EXPECT_EQ(FreeSpaceText(c.bytes), c.text);
}

TEST(SettingsDialog, TheSettingsButtonOpensItAndOpenFolderCreatesTheFolder) {
    wltest::TempFolder tmp;
    FakeConfig cfg;
    cfg.cachePath = tmp.Path(L"new\\deep\\Cache");
    StoreWindow w(&cfg);
    // The timer's callback is a plain function pointer and can capture nothing, so it reaches the
    // dialog through a static.
    static CShelvantSettingDlg* shown = nullptr;
    std::vector<std::wstring> opened, boxes;
    w.C().SetSettingDialog([&](CShelvantSettingDlg& dlg) {
        shown = &dlg;
        dlg.SetFade(false);
        DriveSource d;
        // The first three characters are the drive's root, such as "C:\", which makes the
        // temporary folder's drive the only one offered.
        const std::wstring root = cfg.cachePath.substr(0, 3);
        d.drives = [root] { return std::vector<std::wstring>{root}; };
        d.probe = [](const std::wstring&) { return 3; };
        d.freeBytes = [](const std::wstring&, ULONGLONG* b) { return *b = 0, true; };
        dlg.SetDriveSource(d);
        dlg.SetShell([&](const std::wstring& f) { return opened.push_back(f), true; });
        dlg.SetMessageBox([&](const std::wstring& text, const std::wstring&) { boxes.push_back(text); });
        // Once the modal loop runs: open the folder, then cancel.
        SetTimer(nullptr, 0, 100, [](HWND, UINT, UINT_PTR t, DWORD) {
            // The timer would fire again every 100 ms, so it is stopped before the clicks, which
            // may open a message or end the dialog.
            KillTimer(nullptr, t);
            HWND wnd = shown->m_hWnd;
            NMSKCLICK nm = {};
            nm.hdr.code = SKN_CLICK;
            nm.hdr.idFrom = SK_VIEW_CONTROL_ID;
            nm.id = 201;
            SendMessageW(wnd, WM_NOTIFY, SK_VIEW_CONTROL_ID, reinterpret_cast<LPARAM>(&nm));
            // Ends the modal loop; without this click the OnSkNotify call below would not return.
            nm.id = 2;
            SendMessageW(wnd, WM_NOTIFY, SK_VIEW_CONTROL_ID, reinterpret_cast<LPARAM>(&nm));
        });
    });
    NMSKCLICK nm = {};
    nm.hdr.code = SKN_CLICK;
    nm.hdr.idFrom = SK_VIEW_CONTROL_ID;
    nm.id = 8102;
    // Returns once the dialog has closed, so its effects can be checked directly afterwards.
    EXPECT_TRUE(w.C().OnSkNotify(&nm.hdr));
    ASSERT_NE(shown, nullptr);
    // The list offers "<drive>\Cache" (a deeper current path is not among the entries, so
    // nothing is selected and the open-folder link has no folder to open); Cancel saves nothing.
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(boxes, (std::vector<std::wstring>{SkFormatMarkup(S(8045), {}, {L""})}));
    EXPECT_EQ(cfg.cachePath, tmp.Path(L"new\\deep\\Cache"));
    // The dialog no longer exists, so the static must not keep pointing to it.
    shown = nullptr;
    EXPECT_TRUE(CreateFolderWithParents(tmp.Path(L"x\\y\\z\\")));
    EXPECT_NE(GetFileAttributesW(tmp.Path(L"x\\y\\z").c_str()), INVALID_FILE_ATTRIBUTES);
    // A single name of 260 characters is longer than the file system allows, so the failure has to
    // be reported.
    EXPECT_FALSE(CreateFolderWithParents(tmp.Path(std::wstring(260, L'a'))));
}

// The window is asked to draw into a bitmap filled with red: red that is still there shows that
// nothing was painted.
TEST(IconWindow, PaintsNothingWithoutAPictureAndTheBackgroundWithOne) {
    EnsureSkin();
    HWND parent = CreateWindowExW(0, L"STATIC", L"", WS_POPUP | WS_VISIBLE, 0, 0, 64, 64, nullptr, nullptr, nullptr, nullptr);
    CDetailShelvantDlg icon;
    ASSERT_NE(icon.CreatePane(parent, 8122), nullptr);
    HDC screen = GetDC(nullptr);
    HDC dc = CreateCompatibleDC(screen);
    // Made from the screen's device context, because a bitmap compatible with a new memory context
    // would be monochrome and could not hold the red.
    HBITMAP bmp = CreateCompatibleBitmap(screen, 32, 32);
    HGDIOBJ old = SelectObject(dc, bmp);
    RECT rc = {0, 0, 32, 32};
    HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
    FillRect(dc, &rc, red);
    SendMessageW(icon.m_hWnd, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), PRF_CLIENT);
    EXPECT_EQ(GetPixel(dc, 5, 5), RGB(255, 0, 0));
    icon.SetIcon(LoadIconW(nullptr, IDI_APPLICATION));
    SendMessageW(icon.m_hWnd, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), PRF_CLIENT);
    // A pixel in the bottom left corner, to see the background drawn around the icon.
    EXPECT_NE(GetPixel(dc, 0, 31), RGB(255, 0, 0));
    // A bitmap cannot be deleted while it is selected, so the old one goes back first.
    SelectObject(dc, old);
    DeleteObject(bmp);
    DeleteObject(red);
    DeleteDC(dc);
    ReleaseDC(nullptr, screen);
    DestroyWindow(icon.m_hWnd);
    DestroyWindow(parent);
}

TEST(SettingsDialog, ThePageListPaintsItsSelectedRow) {
    EnsureSkin();
    FakeConfig cfg;
    cfg.cachePath = L"C:\\Cache";
    StoreWindow w(&cfg);
    CShelvantSettingDlg dlg;
    dlg.SetFade(false);
    dlg.SetSettingObject(L"", w.C().Setting());
    HWND wnd = dlg.Create(w.Wnd());
    ASSERT_NE(wnd, nullptr);
    ShowWindow(wnd, SW_SHOW);
    HWND list = dlg.PageList().m_hWnd;
    RECT rc;
    GetClientRect(list, &rc);
    // The pixel checked below relies on this width and on the row height of 28: the point (50, 3)
    // then lies in the first row, which is the selected one.
    ASSERT_EQ(rc.right, 100);
    EXPECT_EQ(SendMessageW(list, LB_GETITEMHEIGHT, 0, 0), 28);
    EXPECT_EQ(SendMessageW(list, LB_GETCURSEL, 0, 0), 0);
    // Drawn through the list's owner (the skin view), which hands the row back to the list;
    // a print of it, as the screen can be covered by other tests' windows.
    HDC screen = GetDC(nullptr);
    HDC dc = CreateCompatibleDC(screen);
    HBITMAP bmp = CreateCompatibleBitmap(screen, rc.right, rc.bottom);
    HGDIOBJ old = SelectObject(dc, bmp);
    // The list draws into the bitmap before this call returns, so the pixel can be read at once.
    SendMessageW(list, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), PRF_CLIENT);
    EXPECT_EQ(GetPixel(dc, 50, 3), RGB(112, 154, 196));
    SelectObject(dc, old);
    DeleteObject(bmp);
    DeleteDC(dc);
    ReleaseDC(nullptr, screen);
    DestroyWindow(wnd);
}
