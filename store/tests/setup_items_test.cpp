// Setup items in process: the install records, the download thread over a scripted
// downloader, the install run over a process tree, the engine callbacks, the updated-items
// list, the update page and the page actions.
#include <gtest/gtest.h>

#include <windows.h>

#include <commctrl.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "install_records.h"
#include "pxbf_streams.h"
#include "run_installer.h"
#include "setting_dlg.h"
#include "sk_notify.h"
#include "store_test_support.h"
#include "test_env.h"
#include "xml_document.h"

using namespace storetest;

namespace {

// Reads the container's content in 4 KB pieces until a read fails or gives nothing. A file that
// does not open yields a marker text that no expected payload equals.
std::string Payload(const std::wstring& pxbf) {
    xmlcfg::PXBFFileInputStream in;
    std::string bytes;
    if (!in.Open(pxbf.c_str())) return "<no pxbf>";
    char buf[4096];
    std::uint32_t n = 0;
    while (in.Read(buf, sizeof buf, &n) && n > 0) bytes.append(buf, n);
    return bytes;
}

// Gives the characters' raw memory: two bytes each on Windows, low byte first, without byte-order
// mark or terminator. L"A" becomes 41 00.
std::string Utf16(const std::wstring& w) {
    return std::string(reinterpret_cast<const char*>(w.data()), w.size() * sizeof(wchar_t));
}

std::string FileBytes(const std::wstring& path) {
    std::string b;
    wltest::ReadWholeFile(path, &b);
    return b;
}

// A setup row of the fake catalogue whose program value lies under a test key.
FakeRow SetupRow(const std::wstring& id, const std::wstring& name) {
    FakeRow r;
    r.id = id;
    r.type = L"n";
    r.name = name;
    r.category = L"cat0";
    r.categoryId = L"0";
    // The catalogue writes root, key and value name as one path. For id 2001 the key ends in
    // "\2001" and the last part, ExePath, names the value inside it.
    r.exe = L"HKEY_LOCAL_MACHINE\\SOFTWARE\\WareloomTests\\" + id + L"\\ExePath";
    r.cur = L"1.0";
    r.newest = L"1.2";
    return r;
}

// Hands the controller the notification that a click on a view item would bring. The call is
// direct, so the handler has finished when it returns, with no message loop needed.
void Click(CShelvantUIHandler& c, int id) {
    NMSKCLICK nm = {};
    nm.hdr.code = SKN_CLICK;
    nm.hdr.idFrom = SK_VIEW_CONTROL_ID;
    nm.id = id;
    c.OnSkNotify(&nm.hdr);
}

SoftItemData* Item(CShelvantUIHandler& c, const wchar_t* id) { return c.FindSoftInMap(id); }

// Runs the full check away from the UI thread, so that the engine's callbacks enter the controller
// from a foreign thread.
DWORD WINAPI CheckUpdatesThread(void* checker) { return static_cast<ISoftChecker*>(checker)->CheckAllUpdate(); }

// RunningIds() is called for the lock it takes; the count is of no interest. The caller only looks
// at whether the thread ends in time.
DWORD WINAPI TakeLockThread(void* controller) {
    return static_cast<DWORD>(static_cast<CShelvantUIHandler*>(controller)->RunningIds().size());
}

// Runs the setup thread for one queued item to its end.
void RunQueued(StoreWindow& w, SoftItemData* item) {
    w.C().QueueSetupItem(item);
    // A fatal assertion leaves only this helper, not the test that called it. The pump afterwards
    // lets the window handle what the thread posted before it ended.
    ASSERT_TRUE(w.C().WaitSetupThreads(10000));
    Pump(30);
}

}  // namespace

TEST(InstallRecords, InstallDatListsEachIdOnceInOrderAndChangesOnlyWhenItMust) {
    wltest::TempFolder tmp;
    tmp.MakeFolder(L"data");
    InstallDat dat(tmp.path());
    dat.RemoveSoft(L"A");
    EXPECT_EQ(GetFileAttributesW(dat.Path().c_str()), INVALID_FILE_ATTRIBUTES) << "a removal creates nothing";
    ASSERT_TRUE(dat.AddSoft(L"A"));
    ASSERT_TRUE(dat.AddSoft(L"B"));
    // The payload is compared byte for byte: the byte-order mark first, then UTF-16 text with CR
    // LF line ends and one element for each id in the order of adding.
    const std::string expected =
        "\xFF\xFE" + Utf16(
                         L"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<install>\r\n<soft id=\"A\">\r\n</soft>\r\n"
                         L"<soft id=\"B\">\r\n</soft>\r\n</install>\r\n");
    EXPECT_EQ(Payload(dat.Path()), expected);
    const std::string before = FileBytes(dat.Path());
    // Adding a listed id counts as success without a write. The comparison below covers the whole
    // file, container included, so even a rewrite with the same list would show if it changed a
    // byte.
    EXPECT_TRUE(dat.AddSoft(L"a"));  // listed in other case
    dat.RemoveSoft(L"C");            // not listed
    EXPECT_EQ(FileBytes(dat.Path()), before);
    // Removal ignores case just as adding does: "b" takes out "B".
    dat.RemoveSoft(L"b");
    EXPECT_EQ(dat.List(), (std::vector<std::wstring>{L"A"}));
    // The new list is written beside the old one under ".new"; none of that may remain after a
    // finished change.
    EXPECT_EQ(GetFileAttributesW((dat.Path() + L".new").c_str()), INVALID_FILE_ATTRIBUTES);
    // A damaged file is neither read nor repaired.
    ASSERT_TRUE(wltest::WriteWholeFile(dat.Path(), "not pxbf"));
    // An add that wrote a fresh list here would lose whatever the damaged file still held, so it
    // must fail and leave the bytes alone.
    EXPECT_FALSE(dat.AddSoft(L"D"));
    EXPECT_EQ(FileBytes(dat.Path()), "not pxbf");
}

// Takes ownership of the handle and closes it after 300 ms, so the test must not close it as well.
DWORD WINAPI CloseLaterThread(void* handle) {
    Sleep(300);
    CloseHandle(handle);
    return 0;
}

TEST(InstallRecords, AListHeldByAnotherReaderIsReplacedOnceItIsLetGo) {
    wltest::TempFolder tmp;
    tmp.MakeFolder(L"data");
    InstallDat dat(tmp.path());
    ASSERT_TRUE(dat.AddSoft(L"A"));
    auto hold = [&] {
        // Sharing only for reading means that, while this handle is open, others may read the list
        // but can neither write, delete nor replace it.
        return CreateFileW(dat.Path().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    };
    // Held for a moment (an installer plug-in reading it): the change waits and lands.
    HANDLE reader = hold();
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    HANDLE closer = CreateThread(nullptr, 0, &CloseLaterThread, reader, 0, nullptr);
    ASSERT_NE(closer, nullptr);
    // The add starts while the handle is normally still open, so it has to keep trying for the 300
    // ms or so until the thread closes it.
    EXPECT_TRUE(dat.AddSoft(L"B"));
    WaitForSingleObject(closer, 10000);
    CloseHandle(closer);
    EXPECT_EQ(dat.List(), (std::vector<std::wstring>{L"A", L"B"}));
    // Held for good: the add fails, the old list stays whole and nothing is left beside it.
    reader = hold();
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    // This time the test closes the handle itself, and only after the call, so no amount of
    // retrying can succeed.
    EXPECT_FALSE(dat.AddSoft(L"C"));
    CloseHandle(reader);
    EXPECT_EQ(dat.List(), (std::vector<std::wstring>{L"A", L"B"}));
    EXPECT_EQ(GetFileAttributesW((dat.Path() + L".new").c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(InstallRecords, AppDscEscapesValuesReadsBackUnchangedAndEndsWithOneNul) {
    wltest::TempFolder tmp;
    // The name holds an ampersand, quotes and angle brackets, which would break the attribute or
    // the element if they were written unescaped.
    const std::wstring name = L"Tom & \"Jerry\" <2>";
    ASSERT_TRUE(WriteAppDsc(tmp.path(), AppDscText(L"2001", name, L"1.2", L"a&b")));
    std::string bytes = FileBytes(tmp.Path(L"app.dsc"));
    ASSERT_GE(bytes.size(), 4u);
    // Two zero bytes are one UTF-16 NUL.
    EXPECT_EQ(bytes.substr(bytes.size() - 2), std::string(2, '\0'));
    // The closing tag has 11 characters, so 22 bytes. With the 2 bytes of the NUL it starts 24
    // bytes before the end, which also shows that nothing, not even a line break, stands between
    // tag and NUL.
    EXPECT_EQ(bytes.substr(bytes.size() - 24, 22), Utf16(L"</ZAVO_App>"));
    EXPECT_NE(bytes.substr(0, 2), "\xFF\xFE") << "no byte-order mark";
    // The engine reads up to the NUL.
    bytes.resize(bytes.size() - 2);
    ASSERT_TRUE(wltest::WriteWholeFile(tmp.Path(L"read.xml"), bytes));
    xmlcfg::FileInputStream in;
    ASSERT_TRUE(in.Open(tmp.Path(L"read.xml").c_str()));
    xmlcfg::XmlDocument doc;
    ASSERT_TRUE(doc.Load(in));
    const xmlcfg::XmlNode* app = doc.FindElement(L"ZAVO_App");
    ASSERT_NE(app, nullptr);
    const wchar_t* v = nullptr;
    ASSERT_TRUE(app->GetAttributeValue(L"name", &v));
    EXPECT_EQ(std::wstring(v), name);
    const xmlcfg::XmlNode* pkg = doc.FindElement(L"ZAVO_App.PackageList.Package");
    ASSERT_NE(pkg, nullptr);
    ASSERT_TRUE(pkg->GetAttributeValue(L"version", &v));
    EXPECT_EQ(std::wstring(v), L"1.2");
}

TEST(RunInstaller, WaitsForTheChildAndTheGrandchild) {
    wltest::TempFolder tmp;
    const std::wstring setup = tmp.Path(L"9001.exe");
    // The copy's name carries the id: 9001 comes back in the installed program's path, in the
    // journal line and in the registry keys deleted at the end.
    ASSERT_TRUE(CopyFileW((StoreProgramFolder() + L"\\fake_setup.exe").c_str(), setup.c_str(), FALSE));
    const std::wstring journal = tmp.Path(L"journal.txt");
    // Environment variables reach the setup and its descendants by inheritance, so they are set in
    // the test's own process and must be cleared again for the tests that follow.
    SetEnvironmentVariableW(L"WARELOOM_FAKE_SETUP_JOURNAL", journal.c_str());
    SetEnvironmentVariableW(L"WARELOOM_FAKE_SETUP_ROOT", tmp.Path(L"programs").c_str());
    SetEnvironmentVariableW(L"WARELOOM_FAKE_SETUP_DELAY_MS", L"1200");
    for (const wchar_t* mode : {L"child", L"grandchild"}) {
        SetEnvironmentVariableW(L"WARELOOM_FAKE_SETUP_MODE", mode);
        // The first pass leaves the program behind. Without this deletion the second pass could
        // find that file and prove nothing.
        DeleteFileW(tmp.Path(L"programs\\9001\\9001.exe").c_str());
        const DWORD start = GetTickCount();
        EXPECT_TRUE(RunInstaller(setup, L"", false, true, true));
        // The delay is 1200 ms and the limit 1100, because GetTickCount moves in steps of several
        // milliseconds. The unsigned subtraction stays right even if the counter wraps in between.
        EXPECT_GE(GetTickCount() - start, 1100u) << mode;
        // Written by the last process of the tree, after the setup itself had ended.
        EXPECT_NE(GetFileAttributesW(tmp.Path(L"programs\\9001\\9001.exe").c_str()), INVALID_FILE_ATTRIBUTES) << mode;
    }
    EXPECT_FALSE(RunInstaller(tmp.Path(L"missing.exe"), L"", false, true, true));
    const std::string lines = FileBytes(journal);
    EXPECT_NE(lines.find("relay 9001"), std::string::npos) << lines;
    for (const wchar_t* v : {L"WARELOOM_FAKE_SETUP_JOURNAL", L"WARELOOM_FAKE_SETUP_ROOT",
                             L"WARELOOM_FAKE_SETUP_DELAY_MS", L"WARELOOM_FAKE_SETUP_MODE"})
        SetEnvironmentVariableW(v, nullptr);
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\WareloomSamples\\9001");
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\WareloomSample9001");
}

TEST(RunInstaller, AReusedIdBringsNoOlderProcessIntoTheTree) {
    // The setup (id 40) started at time 100.
    const ProcessTree setup = {{40, 100}};
    struct Row {
        const char* what;
        std::vector<ProcessEntry> snapshot;
        ProcessTree expected;
    };
    // A matching parent id is not enough, since Windows reuses ids. {12, 40, 20} names 40 as its
    // parent but started at 20, before the setup's 100, so it belongs to an earlier process 40. A
    // start of 0 means unknown; a time already known is kept, which is why 40 stays at 100.
    const Row rows[] = {
        {"the setup runs on", {{40, 8, 100}}, {{40, 100}}},
        {"its child, started after it", {{52, 40, 130}}, {{52, 130}}},
        {"a program whose long-gone parent had the setup's id", {{12, 40, 20}}, {}},
        {"an older process under the setup's id", {{40, 8, 90}}, {}},
        {"a newer process under the setup's id, started by another", {{40, 7, 150}}, {}},
        {"start times unknown are taken on trust", {{52, 40, 0}, {40, 8, 0}}, {{52, 0}, {40, 100}}},
        {"nothing of the tree left", {{77, 3, 500}}, {}},
        {"the child of a newer process under the setup's id", {{40, 7, 150}, {61, 40, 160}}, {}},
    };
    for (const Row& row : rows) EXPECT_EQ(row.expected, NextProcessTree(setup, row.snapshot)) << row.what;
    // Followed through a grandchild whose parent has ended meanwhile.
    const ProcessTree child = NextProcessTree(setup, {{52, 40, 130}});
    // Process 52 is missing from this snapshot, yet the tree handed in still knows it, so 60
    // (started at 140, after 130) is accepted as its child. Process 12 started at 20 and is
    // refused.
    EXPECT_EQ((ProcessTree{{60, 140}}), NextProcessTree(child, {{60, 52, 140}, {12, 52, 20}}));
    // A child that could not be asked for its start (it was ending, as a console host does
    // just after its program) stays on trust while unknown, but the next program to get its
    // id is not it.
    const ProcessTree unread = NextProcessTree(setup, {{52, 40, 0}});
    EXPECT_EQ((ProcessTree{{52, 0}}), unread);
    EXPECT_EQ(unread, NextProcessTree(unread, {{52, 40, 0}}));
    // The tree holds 52 with an unknown start. A 52 that now reports 300 counts as a different
    // program, so its child 63 is refused too and the tree ends up empty.
    EXPECT_EQ(ProcessTree{}, NextProcessTree(unread, {{52, 9, 300}, {63, 52, 310}}));
}

TEST(RunInstaller, TwoDigestsAtOnceEachSeeOnlyTheirOwnFile) {
    wltest::TempFolder tmp;
    // Several buffers long, so that two hashes interleave their reads.
    const std::wstring files[2] = {tmp.Path(L"a.exe"), tmp.Path(L"b.exe")};
    ASSERT_TRUE(wltest::WriteWholeFile(files[0], std::string(640 * 1024, 'a')));
    ASSERT_TRUE(wltest::WriteWholeFile(files[1], std::string(640 * 1024, 'b')));
    // The reference digests are taken one after the other, before any thread exists, so no second
    // hash can disturb them.
    const std::wstring alone[2] = {FileSha256(files[0]), FileSha256(files[1])};
    // SHA-256 gives 32 bytes, which make 64 hexadecimal digits.
    ASSERT_EQ(alone[0].size(), 64u);
    ASSERT_NE(alone[0], alone[1]);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    // Two threads share each file: 0 and 2 hash the first, 1 and 3 the second, 15 times each, 60
    // digests in all. The index is captured by value because the loop changes it while threads
    // run.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i)
                if (FileSha256(files[t % 2]) != alone[t % 2]) ++wrong;
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(SetupDownload, ProgressNoticesBecomeRowPercentagesBelowAHundred) {
    FakeConfig cfg;
    cfg.rows = {SetupRow(L"2001", L"one")};
    StoreWindow w(&cfg);
    SoftItemData* it = Item(w.C(), L"2001");
    ASSERT_NE(it, nullptr);
    // The context travels through the downloader as the cookie, and its id leads the callback back
    // to the item.
    DownloadContext ctx{L"2001", nullptr};
    // A total of 0 has no percentage, and a complete transfer gives no notice, so a row does not
    // reach 100 this way. 379 of 1000 is cut to 37, not rounded to 38. In the last case 2000000000
    // * 100 exceeds 32 bits and needs wider arithmetic to give 50.
    struct Case {
        ULONG total, received;
        int progress;  // -1: no notice
    } cases[] = {{0, 10, -1}, {1000, 1000, -1}, {1000, 379, 37}, {4000000000u, 2000000000u, 50}};
    for (const Case& c : cases) {
        // Both fields are put back before each case, so a value left by the case before cannot
        // pass for a new notice.
        it->progress = -1;
        it->connecting = true;
        w.C().OnProgress(c.total, c.received, &ctx);
        EXPECT_EQ(it->progress, c.progress) << c.total << " " << c.received;
        // The first usable percentage also ends the connecting state; a notice that is dropped
        // leaves it on.
        EXPECT_EQ(it->connecting, c.progress < 0);
    }
    // A null cookie, and below it a null id, must simply be passed over.
    w.C().OnProgress(10, 5, nullptr);  // icon downloads carry no cookie
    EXPECT_EQ(w.C().CBProgress(nullptr, 10, nullptr), S_OK);
}

TEST(SetupDownload, FailedDownloadsWaitLongerEachTimeAndEndOnAClientErrorWithTheBox) {
    wltest::TempFolder tmp;
    FakeConfig cfg;
    cfg.rows = {SetupRow(L"2001", L"one"), SetupRow(L"2002", L"two")};
    // Neither the cache folder nor its parents exist yet, and the path holds blanks, so the
    // download has to create the whole chain itself.
    cfg.cachePath = tmp.Path(L"cache with spaces\\a\\b");
    std::vector<std::wstring> urls;
    std::mutex m;
    int calls = 0;
    bool folderMade = true;
    cfg.download = [&](const std::wstring& url, const std::wstring& target, IDownloadCallBack*, void*, LONG* status) {
        // The callback runs on the setup thread while the test's own thread owns these variables,
        // hence the lock.
        std::lock_guard<std::mutex> g(m);
        urls.push_back(url);
        // The item's folder exists, missing parents and all.
        folderMade = folderMade && GetFileAttributesW(target.substr(0, target.find_last_of(L'\\')).c_str()) !=
                                       INVALID_FILE_ATTRIBUTES;
        *status = ++calls < 4 ? 503 : 404;
        return 0;
    };
    StoreWindow w(&cfg);
    w.C().SetSetupServer(L"http://127.0.0.1:1/s/");
    std::vector<DWORD> waits;
    // The wait is replaced by a recorder that returns at once; otherwise the three pauses would
    // hold the test for seven seconds.
    w.C().SetRetryWait([&](DWORD ms, const std::function<bool()>&) { waits.push_back(ms); });
    SoftItemData* it = Item(w.C(), L"2001");
    RunQueued(w, it);
    // The wait doubles after each 503. The 404 adds no fourth entry, because a client error ends
    // the attempts.
    EXPECT_EQ(waits, (std::vector<DWORD>{1000, 2000, 4000}));
    EXPECT_TRUE(folderMade);
    ASSERT_EQ(urls.size(), 4u);
    // On the server the file of 2001 lies in a folder named 20, while in the local cache the
    // folder carries the whole id.
    EXPECT_EQ(urls[0], L"http://127.0.0.1:1/s/20/2001.exe");
    EXPECT_EQ(it->localFile, cfg.cachePath + L"\\2001\\2001.exe");
    ASSERT_TRUE(PumpUntil([&] { return !w.boxes.empty(); }, 3000));
    // The box appears once, after the last attempt and not after each, and joins the text that
    // holds the item's name with text 1001.
    EXPECT_EQ(w.boxes, (std::vector<std::wstring>{SkFormatMarkup(S(1002), {}, {L"one"}) + S(1001)}));
    EXPECT_EQ(w.captions[0], S(1000));
    EXPECT_FALSE(it->busy);
    EXPECT_FALSE(it->installed);
    EXPECT_EQ(InstallDat(w.Folder()).List(), std::vector<std::wstring>());
}

TEST(SetupDownload, SettingsSavedWhileDownloadsStartAreUsedOneCallAtATime) {
    FakeConfig cfg;
    // Eight items, 2101 to 2108, give eight setup threads that each ask for the cache folder while
    // the loop below changes it.
    for (int i = 0; i < 8; ++i) cfg.rows.push_back(SetupRow(std::to_wstring(2101 + i), L"item"));
    cfg.settingCallMs = 3;
    cfg.download = [&](const std::wstring&, const std::wstring&, IDownloadCallBack*, void*, LONG* status) {
        *status = 404;
        return 0;
    };
    StoreWindow w(&cfg);
    IShelvantSetting* setting = w.C().Setting();
    ASSERT_NE(setting, nullptr);
    for (int i = 0; i < 8; ++i) w.C().QueueSetupItem(Item(w.C(), std::to_wstring(2101 + i).c_str()));
    // What the settings dialog's OK does, on the UI thread, while each thread reads the folder.
    for (int i = 0; i < 40; ++i) {
        // The two paths alternate so that each call really changes the setting. The test owns the
        // string and frees it after the call.
        BSTR folder = SysAllocString(i % 2 ? L"C:\\cache" : L"C:\\cache2");
        setting->SetCachePath(folder);
        SysFreeString(folder);
        setting->SaveSetting();
    }
    ASSERT_TRUE(w.C().WaitSetupThreads(30000));
    // Zero means that no two settings calls ran at the same time. The count is read only after all
    // setup threads have ended, so none can still change it.
    EXPECT_EQ(cfg.settingOverlaps, 0);
}

TEST(SetupDownload, PauseOrCancelEndsTheThreadWithoutABox) {
    FakeConfig cfg;
    cfg.rows = {SetupRow(L"2001", L"one")};
    std::atomic<int> stops{0};
    // The download callback captures this by reference, since the item exists only once the window
    // has been built. It is filled in before the first download is queued.
    SoftItemData* item = nullptr;
    bool cancel = false;
    cfg.download = [&](const std::wstring&, const std::wstring&, IDownloadCallBack* cb, void* cookie, LONG*) {
        // The user asks during the transfer: the next notice stops the download.
        (cancel ? item->cancelRequested : item->pauseRequested) = true;
        // The notice would mean 10 percent. With a stop already requested it must not reach the
        // row, so progress stays at 0.
        cb->OnProgress(100, 10, cookie);
        ++stops;
        return 0;
    };
    StoreWindow w(&cfg);
    item = Item(w.C(), L"2001");
    int waits = 0;
    w.C().SetRetryWait([&](DWORD, const std::function<bool()>&) { ++waits; });
    // The same item runs twice, first paused and then cancelled, so the first run has to leave it
    // fit for another.
    for (bool c : {false, true}) {
        cancel = c;
        item->progress = 0;
        RunQueued(w, item);
        // A stop is not a failed attempt, so the retry wait must not be entered.
        EXPECT_EQ(waits, 0);
        // The thread clears the request it obeyed; left standing, it would stop the next download
        // of this item at once.
        EXPECT_FALSE(item->pauseRequested || item->cancelRequested);
        EXPECT_EQ(item->progress, 0) << "a stopped transfer reports nothing";
    }
    EXPECT_EQ(stops.load(), 2);
    Pump(50);
    EXPECT_TRUE(w.boxes.empty());
    // A paused setup item keeps its place in the running list.
    EXPECT_EQ(w.C().RunningIds(), (std::vector<std::wstring>{L"2001"}));
    // And a failed install of a paused item or after a cancel shows nothing either.
    BSTR id = SysAllocString(L"2001");
    item->paused = true;
    // The second argument is the outcome: 0 is a failed install, which would normally bring up a
    // box.
    w.C().CBInstallResult(id, 0, 0);
    item->paused = false;
    item->cancelRequested = true;
    w.C().CBInstallResult(id, 0, 0);
    SysFreeString(id);
    Pump(50);
    EXPECT_TRUE(w.boxes.empty());
}

TEST(SetupDownload, ASetupWithoutTheCatalogueDigestNeverRuns) {
    wltest::TempFolder tmp;
    FakeConfig cfg;
    cfg.rows = {SetupRow(L"2001", L"one"), SetupRow(L"2002", L"two")};
    // A digest of two digits can never equal the 64 of a real one. The first row is given no
    // digest at all, so both a missing and a wrong one are covered.
    cfg.rows[1].sha256 = L"00";
    cfg.cachePath = tmp.path();
    cfg.download = [&](const std::wstring&, const std::wstring& target, IDownloadCallBack*, void*, LONG*) {
        // The download itself succeeds with a file that could really run, so only the digest check
        // stands between it and a start.
        return CopyFileW((StoreProgramFolder() + L"\\fake_setup.exe").c_str(), target.c_str(), FALSE) ? 1 : 0;
    };
    const std::wstring journal = tmp.Path(L"journal.txt");
    // The setup program writes this journal when it runs, so the file's absence afterwards is the
    // proof that neither item was started.
    SetEnvironmentVariableW(L"WARELOOM_FAKE_SETUP_JOURNAL", journal.c_str());
    StoreWindow w(&cfg);
    for (const wchar_t* id : {L"2001", L"2002"}) RunQueued(w, Item(w.C(), id));
    ASSERT_TRUE(PumpUntil([&] { return w.boxes.size() == 2; }, 3000));
    SetEnvironmentVariableW(L"WARELOOM_FAKE_SETUP_JOURNAL", nullptr);
    EXPECT_EQ(GetFileAttributesW(journal.c_str()), INVALID_FILE_ATTRIBUTES) << FileBytes(journal);
    for (const wchar_t* id : {L"2001", L"2002"}) {
        // The refused file is removed from the cache and no app.dsc is left beside it, so a later
        // run finds nothing it could take for a finished download.
        EXPECT_EQ(GetFileAttributesW((tmp.path() + L"\\" + id + L"\\" + id + L".exe").c_str()),
                  INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(GetFileAttributesW((tmp.path() + L"\\" + id + L"\\app.dsc").c_str()), INVALID_FILE_ATTRIBUTES);
    }
}

TEST(SetupDownload, ExePathKeysCountOnlyUnderTheMachineRootAndWhole) {
    wltest::TempFolder tmp;
    const std::wstring file = tmp.Path(L"prog.exe");
    ASSERT_TRUE(wltest::WriteWholeFile(file, "x"));
    FakeConfig cfg;
    cfg.rows = {SetupRow(L"2001", L"one")};
    StoreWindow w(&cfg);
    SoftItemData* it = Item(w.C(), L"2001");
    // A key of its own: the other cases' items (also 2001) read theirs while this one runs.
    const std::wstring key = L"SOFTWARE\\WareloomTests\\ExePathCases\\2001";
    // The name is filled up to 259 characters, the longest path that fits MAX_PATH with its
    // terminator. The 5 stands for the backslash and ".exe": a folder path of 40 characters takes
    // 214 letters, and 40 + 1 + 214 + 4 = 259.
    const std::wstring padded = tmp.path() + L"\\" + std::wstring(259 - tmp.path().size() - 5, L'p') + L".exe";
    ASSERT_TRUE(CopyFileW(file.c_str(), padded.c_str(), FALSE));
    ASSERT_EQ(padded.size(), 259u);
    // The root's name may be in any case but must match as a whole, so a trailing X is refused.
    // The value with one more character would, if cut to 259, name an existing file; it has to
    // count as not installed instead.
    struct Case {
        const wchar_t* root;
        std::wstring value;
        int installed;
    } cases[] = {{L"HKEY_LOCAL_MACHINE", file, 1},
                 {L"HKEY_CURRENT_USER", file, 0},
                 {L"hkey_local_machine", padded, 1},
                 {L"HKEY_LOCAL_MACHINE", padded + L"x", 0},
                 {L"HKEY_LOCAL_MACHINE", tmp.Path(L"gone.exe"), 0},
                 {L"HKEY_LOCAL_MACHINEX", file, 0}};
    for (const Case& c : cases) {
        // The value is written under both roots, so a refusal of HKEY_CURRENT_USER is due to the
        // root's name and not to a missing value.
        WriteRegistryString(HKEY_LOCAL_MACHINE, key, L"ExePath", c.value);
        WriteRegistryString(HKEY_CURRENT_USER, key, L"ExePath", c.value);
        it->exePath = std::wstring(c.root) + L"\\" + key + L"\\ExePath";
        // The flag starts out opposite to the expected answer, so the call has to set it in one
        // direction and clear it in the other.
        it->installed = !c.installed;
        EXPECT_EQ(w.C().CheckInstalledByExePath(it), c.installed) << c.root << " " << c.value.size();
        EXPECT_EQ(it->installed, c.installed != 0);
    }
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
    RegDeleteKeyW(HKEY_CURRENT_USER, key.c_str());
    // Two cases found the program and the id is listed once; the later cases that did not find it
    // have not taken it out.
    EXPECT_EQ(InstallDat(w.Folder()).List(), (std::vector<std::wstring>{L"2001"}));
}

TEST(EngineCallbacks, UpdateReportsChangeFlagsResultsAndTheUpdatedList) {
    FakeConfig cfg;
    cfg.rows = {SetupRow(L"2001", L"one"), SetupRow(L"2002", L"two")};
    StoreWindow w(&cfg);
    CShelvantUIHandler& c = w.C();
    // The window runs an update check of its own at the start. Its results must be in first, or
    // they could mix with the reports made below.
    ASSERT_TRUE(PumpUntil([&] { return c.UpdateResultsIn(); }, 5000));
    SoftItemData* one = Item(c, L"2001");
    SoftItemData* two = Item(c, L"2002");
    // Leaves exactly one report in one of the two lists and runs the matching check on this
    // thread, so its callbacks are done when the call returns.
    auto report = [&](const wchar_t* id, const wchar_t* cur, const wchar_t* nw, bool cached) {
        cfg.updates.clear();
        cfg.cachedUpdates.clear();
        (cached ? cfg.cachedUpdates : cfg.updates).push_back(FakeUpdate{id, cur, nw});
        if (cached)
            c.Checker()->CheckAllUpdateCache();
        else
            c.Checker()->CheckAllUpdate();
    };
    report(L"2001", L"1.0", L"1.1", false);
    EXPECT_TRUE(one->updatable);
    EXPECT_EQ(c.UpdateResults(), std::vector<SoftItemData*>{one});
    // Equal versions from the full check mean the item is now current: it loses its flag, leaves
    // the results and is remembered as updated.
    report(L"2001", L"1.0", L"1.0", false);
    EXPECT_FALSE(one->updatable);
    EXPECT_TRUE(c.UpdateResults().empty());
    EXPECT_TRUE(c.UpdatedList().Contains(L"2001"));
    // The same kind of report from the cached check is read differently: equal versions still mark
    // the item as updatable, and nothing goes into the updated list.
    report(L"2002", L"2.0", L"2.0", true);
    EXPECT_TRUE(two->updatable);
    EXPECT_EQ(c.CachedUpdateResults(), std::vector<SoftItemData*>{two});
    EXPECT_FALSE(c.UpdatedList().Contains(L"2002"));
    // An id the catalogue lacks, from another thread, leaves the controller's lock free.
    cfg.updates = {FakeUpdate{L"9999", L"1", L"2"}};
    HANDLE t = CreateThread(nullptr, 0, &CheckUpdatesThread, c.Checker(), 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
    CloseHandle(t);
    // The lock is tried from a second thread with a limit of three seconds, so a lock left behind
    // fails the test instead of hanging it.
    HANDLE probe = CreateThread(nullptr, 0, &TakeLockThread, &c, 0, nullptr);
    EXPECT_EQ(WaitForSingleObject(probe, 3000), WAIT_OBJECT_0);
    CloseHandle(probe);
    EXPECT_EQ(c.CBUpdated(nullptr), E_INVALIDARG);
}

TEST(UpdatedList, KeepsADayOldEntriesAndComparesNumbersByValue) {
    wltest::TempFolder tmp;
    tmp.MakeFolder(L"AppData");
    const std::uint32_t now = 1800000000u;
    // The file is a flat row of id, tab, time, tab. An entry exactly 86400 seconds old is kept and
    // one a second older is dropped, so 100 stays and 101 goes.
    const std::string text = "100\t" + std::to_string(now - 86400) + "\t101\t" + std::to_string(now - 86401) +
                             "\t{5A3E0C1D-7B2F-4C11-9E00-000000001001}\t" + std::to_string(now) + "\t";
    ASSERT_TRUE(wltest::WriteWholeFile(tmp.Path(L"AppData\\loomsoft_updated_list"), text));
    UpdatedSoftList list;
    // The clock has to be set before Load, because that is where the ages are judged.
    list.SetClock([&] { return now; });
    list.Load(tmp.path());
    EXPECT_EQ(list.Size(), 2u);
    // Numeric ids are compared as numbers, so "0100" finds 100. GUIDs are compared as text without
    // regard to case.
    EXPECT_TRUE(list.Contains(L"0100"));
    EXPECT_FALSE(list.Contains(L"101"));
    EXPECT_TRUE(list.Contains(L"{5a3e0c1d-7b2f-4c11-9e00-000000001001}"));
    EXPECT_FALSE(list.Contains(L"{5A3E0C1D-7B2F-4C11-9E00-000000001002}")) << "GUIDs are not all worth 0";
    list.Add(L"2001");
    list.Save();
    // The dropped 101 is gone from the saved file too. Kept entries retain their times and order,
    // and the new one follows at the end with the current time.
    EXPECT_EQ(FileBytes(list.Path()), "100\t" + std::to_string(now - 86400) +
                                          "\t{5A3E0C1D-7B2F-4C11-9E00-000000001001}\t" + std::to_string(now) +
                                          "\t2001\t" + std::to_string(now) + "\t");
    // Without AppData the list makes it.
    wltest::TempFolder bare;
    UpdatedSoftList fresh;
    fresh.Load(bare.path());
    fresh.Add(L"7");
    fresh.Save();
    EXPECT_NE(FileBytes(bare.Path(L"AppData\\loomsoft_updated_list")).find("7\t"), std::string::npos);
}

TEST(UpdatePage, GroupsHeightsCheckStatesAndScrolling) {
    FakeConfig cfg;
    for (int i = 0; i < 12; ++i) cfg.rows.push_back(SetupRow(std::to_wstring(3000 + i), L"soft " + std::to_wstring(i)));
    StoreWindow w(&cfg);
    CShelvantUIHandler& c = w.C();
    ASSERT_TRUE(PumpUntil([&] { return c.UpdateResultsIn(); }, 5000));
    w.Dlg().SetTabCurSel(CWareloomMainDlg::kTabControl, 2);
    Pump(30);
    CShelvantUpdateRollWnd& page = c.UpdatePage();
    // A fixed frame of 600 by 300 makes the scrolling below independent of the main window's size.
    SetWindowPos(page.m_hWnd, nullptr, 0, 0, 600, 300, SWP_NOZORDER | SWP_NOMOVE);
    page.DeleteAllItems();
    page.Relayout();
    RECT hr;
    GetWindowRect(page.Host().m_hWnd, &hr);
    EXPECT_EQ(hr.bottom - hr.top, 0) << "no groups: no height";

    SoftItemData* ignored = Item(c, L"3000");
    ignored->updateIgnored = ignored->paid = ignored->beta = true;
    SoftItemData* paid = Item(c, L"3001");
    paid->paid = paid->beta = true;
    SoftItemData* beta = Item(c, L"3002");
    beta->beta = true;
    // One item goes to one group even when several flags are set: ignored wins over paid and paid
    // over beta, and an item with none of them lands in group 2.
    EXPECT_EQ(CShelvantUpdateRollWnd::GroupOf(*ignored), 1);
    EXPECT_EQ(CShelvantUpdateRollWnd::GroupOf(*paid), 4);
    EXPECT_EQ(CShelvantUpdateRollWnd::GroupOf(*beta), 3);
    EXPECT_EQ(CShelvantUpdateRollWnd::GroupOf(*Item(c, L"3003")), 2);

    // Group 2 alone, every row checked: the all-groups notice says checked, the state says some.
    for (int i = 3; i < 12; ++i) page.AddUpdateItem(Item(c, std::to_wstring(3000 + i).c_str()));
    page.Relayout();
    GetWindowRect(page.Host().m_hWnd, &hr);
    // One group heading of 27 pixels and nine rows of 55 make 522. The three empty groups add
    // nothing.
    EXPECT_EQ(hr.bottom - hr.top, 27 + 9 * 55);
    for (int i = 3; i < 12; ++i) Item(c, std::to_wstring(3000 + i).c_str())->checked = true;
    // The flags were set directly on the items, so the page learns of the change only through this
    // message.
    SendMessageW(page.Host().m_hWnd, WM_UPDATE_CHECK_CHANGED, 0, 1);
    Pump(50);
    EXPECT_EQ(w.Dlg().View().GetItemCheck(8260), 1);
    EXPECT_EQ(page.GetCheckState(), 2);
    EXPECT_EQ(SendMessageW(page.Host().m_hWnd, WM_UPDATE_QUERY_CHECKED, 7, 0), 1);

    // Bottom, then one line up: the rows move by one row.
    SendMessageW(page.m_hWnd, WM_VSCROLL, SB_BOTTOM, 0);
    GetWindowRect(page.Host().m_hWnd, &hr);
    const LONG bottomTop = hr.top;
    SendMessageW(page.m_hWnd, WM_VSCROLL, SB_LINEUP, 0);
    GetWindowRect(page.Host().m_hWnd, &hr);
    // The content is 522 high in a frame of 300, so there is room to move up a whole row.
    // Scrolling up moves the host window down, hence the positive difference.
    EXPECT_EQ(hr.top - bottomTop, 55);

    // A page shorter than the frame does not scroll on the wheel.
    page.DeleteAllItems();
    page.AddUpdateItem(Item(c, L"3003"));
    page.Relayout();
    RECT before;
    GetWindowRect(page.Host().m_hWnd, &before);
    // One notch of the wheel towards the user. Heading and row take 27 + 55 = 82 pixels, well
    // inside the frame, so the offset must stay 0.
    SendMessageW(page.m_hWnd, WM_MOUSEWHEEL, MAKEWPARAM(0, -120), 0);
    GetWindowRect(page.Host().m_hWnd, &hr);
    EXPECT_EQ(hr.top, before.top);
    EXPECT_EQ(page.ScrollOffset(), 0);
}

TEST(UpdatePage, FillsFromTheChecksLeavesOutRecentUpdatesAndIgnoresOnlyAfterTheFullCheck) {
    FakeConfig cfg;
    cfg.rows = {SetupRow(L"30", L"thirty"), SetupRow(L"4", L"four"), SetupRow(L"100", L"hundred")};
    cfg.cachedUpdates = {FakeUpdate{L"30", L"1", L"2"}, FakeUpdate{L"4", L"1", L"2"}, FakeUpdate{L"100", L"1", L"1"}};
    cfg.updates = {FakeUpdate{L"30", L"1", L"2"}};
    StoreWindow w(&cfg);
    CShelvantUIHandler& c = w.C();
    ASSERT_TRUE(PumpUntil([&] { return c.UpdateResultsIn(); }, 5000));
    // Now rebuild as after the cached check, with 100 updated within the day.
    c.UpdatedList().Add(L"100");
    SendMessageW(w.Wnd(), WM_STORE_FILL_UPDATES, 0, 0);
    // Lists are counted from 0, so List(1) holds group 2.
    const auto& rows = c.UpdatePage().Host().List(1).Items();
    ASSERT_EQ(rows.size(), 2u);
    // The reports came as 30, 4, 100 and text order would put "30" first, so 4 before 30 shows
    // that ids are sorted by value.
    EXPECT_EQ(rows[0]->softId, L"4");
    EXPECT_EQ(rows[1]->softId, L"30");
    EXPECT_TRUE(w.Dlg().View().IsItemVisible(8256, false));

    // This message rebuilds the page from the full check, which reported only 30, so item 4
    // disappears.
    SendMessageW(w.Wnd(), WM_STORE_REFRESH_UPDATES, 0, 0);
    ASSERT_EQ(c.UpdatePage().Count(), 1u);
    HWND group2 = c.UpdatePage().Host().List(1).m_hWnd;
    // The row is named by its index and by the window of the group it is in, because each group
    // counts its own rows.
    c.OnIgnoreUpdate(0, group2);
    EXPECT_EQ(c.UpdatePage().Host().List(0).Count(), 1) << "ignored rows go to the first group";
    // A successful update of the last result leaves the up-to-date panel.
    c.CBInstallResult(SysAllocString(L"30"), 1, 0);
    Pump(50);
    EXPECT_EQ(c.UpdatePage().Count(), 0u);
    EXPECT_TRUE(w.Dlg().View().IsItemVisible(8280, false));
}

TEST(UpdatePage, IgnoreBeforeTheFullCheckDoesNothing) {
    FakeConfig cfg;
    cfg.rows = {SetupRow(L"30", L"thirty")};
    cfg.cachedUpdates = {FakeUpdate{L"30", L"1", L"2"}};
    // The event is of the manual-reset kind and starts closed. Once set it stays open, so setting
    // it a second time in the destructor changes nothing.
    cfg.updateGate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The full check holds its thread until the gate opens: open it on every way out, before
    // the window goes, or its teardown waits on that thread and then leaves it running.
    struct GateOpener {
        HANDLE gate;
        ~GateOpener() { SetEvent(gate); }
    };
    // Locals are destroyed in reverse order: the opener sets the event, then the window goes and
    // waits for its threads, and only then does this one close the handle. Declared after the
    // window, it would close the handle while a thread might still be waiting on it.
    struct GateCloser {
        HANDLE gate;
        ~GateCloser() { CloseHandle(gate); }
    } closer{cfg.updateGate};
    StoreWindow w(&cfg);
    GateOpener opener{cfg.updateGate};
    CShelvantUIHandler& c = w.C();
    // The update check starts only once the start-up is over: wait for that first.
    ASSERT_TRUE(PumpUntil([&] { return !c.StartupRunning(); })) << "the start-up ends";
    ASSERT_TRUE(PumpUntil([&] { return c.UpdatePage().Count() == 1; }, 5000)) << "the cached results show first";
    c.OnIgnoreUpdate(0, c.UpdatePage().Host().List(1).m_hWnd);
    // The cached row is on the page, but until the full check is in, the request must leave the
    // item's flag as it was.
    EXPECT_FALSE(Item(c, L"30")->updateIgnored);
    SetEvent(cfg.updateGate);
    EXPECT_TRUE(PumpUntil([&] { return c.UpdateResultsIn(); }, 5000));
}

TEST(PageActions, HelpFolderWheelInstalledSwitchAndRefresh) {
    Journal journal;
    FakeConfig cfg;
    cfg.rows = MakeRows(60, 3);
    cfg.categories = L"cat0,cat1,cat2";
    cfg.journal = &journal;
    StoreWindow w(&cfg);
    CShelvantUIHandler& c = w.C();
    std::vector<std::wstring> opened;
    // The replacement records verb and file and reports success, so no help viewer or folder
    // window really opens.
    c.SetShell([&](const wchar_t* verb, const std::wstring& file) {
        opened.push_back(std::wstring(verb) + L" " + file);
        return true;
    });
    Click(c, 8009);
    EXPECT_EQ(opened, (std::vector<std::wstring>{L"open " + w.Folder() + L"\\help.chm"}));
    // The settings button opens the dialog (closed here by its cancel as soon as it shows).
    static CShelvantSettingDlg* settings = nullptr;
    c.SetSettingDialog([&](CShelvantSettingDlg& d) {
        settings = &d;
        d.SetFade(false);
        // The timer belongs to no window and fires from the dialog's own message loop. It stops
        // itself first, so that the cancel is posted once; without it the click on 8102 would not
        // return.
        SetTimer(nullptr, 0, 50, [](HWND, UINT, UINT_PTR t, DWORD) {
            KillTimer(nullptr, t);
            PostMessageW(settings->m_hWnd, WM_COMMAND, IDCANCEL, 0);
        });
    });
    Click(c, 8102);
    EXPECT_NE(settings, nullptr);
    settings = nullptr;
    Click(c, 9206);  // the detail page's uninstall button: nothing here

    // The installed tab asks the engine once, however often it is shown.
    for (int i = 0; i < 2; ++i) {
        w.Dlg().SetTabCurSel(CWareloomMainDlg::kTabControl, 0);
        Pump(30);
        w.Dlg().SetTabCurSel(CWareloomMainDlg::kTabControl, 1);
        Pump(30);
    }
    int asked = 0;
    for (const std::string& l : journal.Lines()) asked += l == "Checker.CheckAllUnInstall";
    EXPECT_EQ(asked, 1);

    // A folder that is gone: 8045 with the path, under 8046.
    SoftItemData* first = c.AllItems()[0];
    // The folder does not exist, so the click on 9205 has to end in a box and must not reach the
    // shell.
    first->localFile = w.Folder() + L"\\gone";
    c.AddInstalledEntry(first);
    w.Dlg().SetTabCurSel(CWareloomMainDlg::kTabControl, 0);
    SendMessageW(w.Wnd(), WM_STORE_FILL_INSTALLED, 0, 0);
    LVITEMW lvi = {};
    lvi.state = lvi.stateMask = LVIS_SELECTED;
    // The button works on the selected row. This message reads only the state and its mask from
    // the structure; the row number, 0, travels as the first parameter.
    SendMessageW(c.InstalledList().m_hWnd, LVM_SETITEMSTATE, 0, reinterpret_cast<LPARAM>(&lvi));
    Click(c, 9205);
    ASSERT_EQ(w.boxes.size(), 1u);
    EXPECT_EQ(w.boxes[0], SkFormatMarkup(S(8045), {}, {(w.Folder() + L"\\gone").c_str()}));
    EXPECT_EQ(w.captions[0], S(8046));
    // The path is set on the catalogue item and on the installed entry, so the outcome does not
    // depend on which of them the click reads.
    first->localFile = w.Folder();
    c.InstalledEntries()[0]->localFile = w.Folder();
    Click(c, 9205);
    EXPECT_EQ(opened.back(), L"open " + w.Folder());

    // The sort arrow follows its column when the window grows.
    c.SortInstalledBySecondKey();
    const int arrow = c.SortArrowX();
    RECT wr;
    GetWindowRect(w.Wnd(), &wr);
    SetWindowPos(w.Wnd(), nullptr, 0, 0, wr.right - wr.left + 100, wr.bottom - wr.top, SWP_NOMOVE | SWP_NOZORDER);
    Pump(100);
    // The second column's arrow keeps its distance from the right edge, so it moves by the full
    // 100 pixels. The first column's would move by half of that.
    EXPECT_EQ(c.SortArrowX(), arrow + 100);

    // The wheel goes to the list under the pointer on its tab, and nowhere on the update tab.
    w.Dlg().SetTabCurSel(CWareloomMainDlg::kTabControl, 1);
    Pump(30);
    RECT lr;
    GetWindowRect(c.CatalogueList().m_hWnd, &lr);
    // The point is the middle of the list in screen coordinates, as a real wheel message carries
    // it.
    const LPARAM over = MAKELPARAM((lr.left + lr.right) / 2, (lr.top + lr.bottom) / 2);
    const int top = static_cast<int>(SendMessageW(c.CatalogueList().m_hWnd, LVM_GETTOPINDEX, 0, 0));
    c.RouteMouseWheel(MAKEWPARAM(0, -120), over);
    Pump(30);
    EXPECT_GT(SendMessageW(c.CatalogueList().m_hWnd, LVM_GETTOPINDEX, 0, 0), top);
    const int scrolled = static_cast<int>(SendMessageW(c.CatalogueList().m_hWnd, LVM_GETTOPINDEX, 0, 0));
    w.Dlg().SetTabCurSel(CWareloomMainDlg::kTabControl, 2);
    Pump(30);
    c.RouteMouseWheel(MAKEWPARAM(0, -120), over);
    Pump(30);
    // The pointer is where it was, but the update tab is showing now, so the hidden catalogue list
    // must not scroll.
    EXPECT_EQ(SendMessageW(c.CatalogueList().m_hWnd, LVM_GETTOPINDEX, 0, 0), scrolled);

    // A refresh of the catalogue keeps the category.
    w.Dlg().SetTabCurSel(CWareloomMainDlg::kTabControl, 1);
    Pump(30);
    w.ClickCategory(L"cat1");
    c.RefreshCurrentPage();
    EXPECT_EQ(c.CurrentCategory(), L"cat1");
    // The 60 rows are spread evenly over three categories, which leaves 20 for cat1. A refresh
    // that fell back to the full catalogue would show more.
    EXPECT_EQ(c.CatalogueList().GetItemCount(), 20);
}
