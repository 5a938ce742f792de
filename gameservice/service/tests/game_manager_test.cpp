// The game manager over item doubles and a game library of the test's own, and the shared
// helpers.
#include <gtest/gtest.h>
#include <windows.h>

#include <thread>

#include "data_folders.h"
#include "download_worker.h"
#include "game_manager.h"
#include "sandbox_doubles.h"
#include "sandbox_event_sink.h"
#include "service_env.h"
#include "shared_helpers.h"

namespace {

using namespace grydtest;
using gryd::GrydGameManager;

const wchar_t kA[] = L"6A1E9F62-3C4B-4D8E-9F10-0123456789AB";
const wchar_t kB[] = L"7B2F0A73-4D5C-4E9F-8A21-123456789ABC";
const wchar_t kC[] = L"8C301B84-5E6D-4FA0-9B32-23456789ABCD";

// Polls about every 10 ms and returns as soon as the condition holds, so a generous limit costs a
// passing test nothing. Only the sleeps are counted: 30000 allows 3000 rounds, and the real time
// can be longer when the condition itself is slow.
template <class Condition>
bool WaitFor(Condition done, DWORD ms = 30000) {
    for (DWORD waited = 0; waited < ms; waited += 10) {
        if (done()) return true;
        Sleep(10);
    }
    // One last look, since the condition may have come true during the final sleep.
    return done();
}

// Puts itself in place as the shell seam for its own lifetime. The destructor sets the seam to
// null and does not restore an earlier one, so two of these must not be nested. The locations are
// handed out without a lock, so a test fills them before the code under test asks.
class CountingShell final : public gryd::ShellSeam {
public:
    CountingShell() { gryd::SetShellSeam(this); }
    ~CountingShell() override { gryd::SetShellSeam(nullptr); }
    void NotifyAssocChanged() override { ++notified; }
    std::vector<std::wstring> OpenWindowLocations() override { return locations; }
    std::atomic<int> notified{0};
    std::vector<std::wstring> locations;
};

// A bare IUnknown for the links that the manager needs but that these tests do not exercise. It
// must outlive the manager, because releasing it does not delete it.
struct DummyObject final : StackObject<IUnknown> {
    STDMETHODIMP QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
};

struct Manager : ::testing::Test {
    // The folder override comes before anything is created, so that the sink and the manager start
    // with the temporary folder in place. The sink wraps the recording core, which is how reports
    // end up where DeleteEvents can count them.
    void SetUp() override {
        ASSERT_FALSE(temp.path().empty());
        gryd::SetBaseFolderOverride(temp.path());
        sink = gryd::SandboxEventSink::Create(&core);
        pair = SandboxSinkPair{sink, &gameLib};
        ASSERT_EQ(S_OK, GrydGameManager::Create(&pair, &configure, &worker, &service, &manager));
    }
    // The order matters: removal threads finish first, then the manager goes, and only then are
    // the items counted. A test that forgets to release an item it got from getItem fails here,
    // not in its own body.
    void TearDown() override {
        if (manager) {
            // A removal pass that reported its last id may still be on its way out.
            manager->WaitForRemovalThreads(30000);
            // A result of 0 shows that no thread or item still holds the manager after the wait.
            EXPECT_EQ(0u, manager->Release());
        }
        EXPECT_EQ(0, items.journal.alive.load());  // the manager let go of every item
        // Drops the reference that Create gave in SetUp; the manager is gone by now and can no
        // longer report through it.
        sink->Release();
        gryd::SetBaseFolderOverride(L"");
    }
    std::wstring Id(IGrydGameItem* item) {
        BSTR id = nullptr;
        item->getAppId(&id);
        std::wstring text = id ? id : L"";
        SysFreeString(id);
        return text;
    }
    // Counts the finished reports for one id. The recording sink files the event code in a and the
    // text parameter in id; the comparison is exact, so the id must be in the case in which it is
    // reported.
    int DeleteEvents(const std::wstring& id) {
        int n = 0;
        for (const auto& r : core.Reports()) n += r.what == "event" && r.a == kGrydEventDeleteFinished && r.id == id;
        return n;
    }

    // Members are destroyed in reverse order: the worker goes before the doubles declared above
    // it, and the temporary folder goes last.
    wltest::TempFolder temp;
    ItemDoubles items;
    RecordingCoreSink core;
    gryd::SandboxEventSink* sink = nullptr;
    FakeGameLib gameLib;
    SandboxSinkPair pair{};
    DummyObject configure, service;
    gryd::DownloadWorker worker;
    GrydGameManager* manager = nullptr;
};

TEST_F(Manager, UnknownIdGetsTheDefaultRecordAndAnyCaseFindsTheItem) {
    // Only kB is in the list, so kA takes the path of the default record and is answered with
    // S_FALSE, while kB gets S_OK and the name from the list.
    gameLib.list.Add(kB, L"Known game", nullptr);
    IGrydGameItem* first = nullptr;
    ASSERT_EQ(S_FALSE, manager->getItem(kA, &first));
    BSTR name = nullptr;
    first->getAppName(&name);
    EXPECT_STREQ(L"LW试玩游戏", name);
    SysFreeString(name);
    // Only the letters change, so 6A1E9F62 becomes 6a1e9f62; the id must still lead to the item
    // already made.
    std::wstring lower = kA;
    for (wchar_t& c : lower) c = static_cast<wchar_t>(towlower(c));
    IGrydGameItem* again = nullptr;
    ASSERT_EQ(S_OK, manager->getItem(lower.c_str(), &again));
    EXPECT_EQ(first, again);
    IGrydGameItem* known = nullptr;
    ASSERT_EQ(S_OK, manager->getItem(kB, &known));
    known->getAppName(&name);
    EXPECT_STREQ(L"Known game", name);
    SysFreeString(name);
    // Three successful requests have made two items, one for kA and one for kB.
    EXPECT_EQ(2u, manager->ItemCountForTest());
    // Each successful getItem gave a reference of its own. The object behind first and again is
    // therefore released twice, and the manager's reference still keeps it alive for the lookup
    // further down.
    for (IGrydGameItem* item : {first, again, known}) item->Release();

    IGrydGameItem* out = nullptr;
    EXPECT_EQ(E_INVALIDARG, manager->getItem(L"", &out));
    EXPECT_EQ(E_INVALIDARG, manager->getItem(nullptr, &out));
    EXPECT_EQ(E_INVALIDARG, manager->getItem(kA, nullptr));
    gameLib.withList = false;  // existing items are still found, new ones cannot be made
    EXPECT_EQ(E_FAIL, manager->getItem(kC, &out));
    ASSERT_EQ(S_OK, manager->getItem(kA, &out));
    out->Release();

    // The default record stores the id in upper case, abc becoming ABC. Its strings belong to the
    // record, so it has to be freed by hand.
    GrydAppInfo record;
    ASSERT_TRUE(gryd::MakeDefaultAppRecord(L"abc", &record));
    EXPECT_STREQ(L"ABC", record.appId);
    EXPECT_STREQ(L"5 M", record.sizeText);
    EXPECT_STREQ(L"appicon.ico", record.iconFile);
    EXPECT_STREQ(L"48.png", record.imageFile);
    EXPECT_EQ(nullptr, record.lText);
    EXPECT_EQ(0, record.yValue);
    record.Free();
}

TEST_F(Manager, ConcurrentRequestsForOneNewIdShareOneItem) {
    // Each item is made slowly, so that both threads make one before either adds it.
    items.journal.onMake = [] { Sleep(100); };
    IGrydGameItem* got[2] = {};
    HRESULT hr[2] = {};
    std::thread a([&] { hr[0] = manager->getItem(kA, &got[0]); });
    std::thread b([&] { hr[1] = manager->getItem(kA, &got[1]); });
    a.join();
    b.join();
    // Which thread wins is open, and a new item answers S_FALSE while a found one answers S_OK, so
    // only success is required of both.
    ASSERT_TRUE(SUCCEEDED(hr[0]) && SUCCEEDED(hr[1]));
    EXPECT_EQ(got[0], got[1]);
    EXPECT_EQ(1u, manager->ItemCountForTest());
    got[0]->Release();
    got[1]->Release();
    EXPECT_EQ(1, items.journal.alive.load());  // the second one made was let go
}

TEST_F(Manager, IdsQueuedDuringAPassAreRemovedByTheNext) {
    // Manual reset, so that one SetEvent lets the waiting removal and both later ones through.
    HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Set before the first removeApps, because the items read the handle without a lock on the
    // removal thread.
    items.journal.removeGate = gate;
    const wchar_t* first[] = {kA};
    ASSERT_EQ(S_OK, manager->removeApps(first, 1));
    // removeData writes its journal line before it waits at the gate. One line therefore means
    // that the pass is held inside kA, and that kB and kC are sure to arrive while it is running.
    ASSERT_TRUE(WaitFor([&] { return items.journal.Calls().size() >= 1; }));
    const wchar_t* more[] = {kB, kC};
    ASSERT_EQ(S_OK, manager->removeApps(more, 2));
    SetEvent(gate);
    ASSERT_TRUE(WaitFor([&] { return DeleteEvents(kA) && DeleteEvents(kB) && DeleteEvents(kC); }));
    ASSERT_TRUE(WaitFor([&] { return !manager->RemovalRunningForTest(); }));
    // Exactly one report for each id: the second pass must not take kA again, and no queued id may
    // be lost.
    EXPECT_EQ(1, DeleteEvents(kA));
    EXPECT_EQ(1, DeleteEvents(kB));
    EXPECT_EQ(1, DeleteEvents(kC));
    const auto calls = items.journal.Calls();
    ASSERT_EQ(3u, calls.size());
    // The trailing 1 is the wait argument that the manager passed to removeData.
    EXPECT_EQ(std::wstring(L"removeData ") + kA + L" 1", calls[0]);
    EXPECT_EQ(0u, manager->ItemCountForTest());
    // Closed only after the pass has ended, since every removeData waits on this handle.
    CloseHandle(gate);
}

TEST_F(Manager, AnIdThatCannotBeReachedIsDroppedAlone) {
    {
        // getAppId reads the failing set under this lock, possibly on the removal thread.
        std::lock_guard<std::mutex> hold(items.journal.lock);
        items.journal.failing.insert(kB);
    }
    const wchar_t* ids[] = {kA, kB, kC};
    ASSERT_EQ(S_OK, manager->removeApps(ids, 3));
    ASSERT_TRUE(WaitFor([&] { return DeleteEvents(kA) && DeleteEvents(kC); }));
    // An absent report proves something only once the pass is over; before that, one for kB could
    // still be on its way.
    ASSERT_TRUE(WaitFor([&] { return !manager->RemovalRunningForTest(); }));
    EXPECT_EQ(0, DeleteEvents(kB));
    for (const auto& call : items.journal.Calls()) EXPECT_EQ(std::wstring::npos, call.find(kB)) << call;
    // The queue is empty again: a later removal starts a fresh pass.
    const wchar_t* again[] = {kA};
    ASSERT_EQ(S_OK, manager->removeApps(again, 1));
    // The recorder keeps the report of the first pass, so the second removal of kA shows as a
    // count of 2.
    ASSERT_TRUE(WaitFor([&] { return DeleteEvents(kA) == 2; }));
    EXPECT_EQ(E_INVALIDARG, manager->removeApps(nullptr, 1));
    EXPECT_EQ(E_INVALIDARG, manager->removeApps(ids, 0));
    ASSERT_TRUE(WaitFor([&] { return !manager->RemovalRunningForTest(); }));
}

TEST_F(Manager, StopAllClosesEveryItemAndNotifiesTheShellOnlyForSome) {
    CountingShell shell;
    // With no items there is nothing to close, and the shell is left alone.
    EXPECT_EQ(S_OK, manager->stopAll());
    EXPECT_EQ(0, shell.notified.load());
    IGrydGameItem* a = nullptr;
    IGrydGameItem* b = nullptr;
    manager->getItem(kA, &a);
    manager->getItem(kB, &b);
    EXPECT_EQ(S_OK, manager->stopAll());
    EXPECT_EQ(1, shell.notified.load());
    const auto calls = items.journal.Calls();
    ASSERT_EQ(2u, calls.size());
    // The calls come in the order kA, kB, which is both the order of the ids and the order in
    // which the items were made. The trailing 1 is the wait argument.
    EXPECT_EQ(std::wstring(L"close ") + kA + L" 1", calls[0]);
    EXPECT_EQ(std::wstring(L"close ") + kB + L" 1", calls[1]);
    // The stop request does not outlast the call, although both items still exist.
    EXPECT_FALSE(gryd::StopAllRequested());
    a->Release();
    b->Release();
}

TEST_F(Manager, RunningListIsCopiedOnlyForTheCountItGave) {
    IGrydGameItem* made[3] = {};
    const wchar_t* ids[] = {kA, kB, kC};
    for (int i = 0; i < 3; ++i) manager->getItem(ids[i], &made[i]);
    {
        std::lock_guard<std::mutex> hold(items.journal.lock);
        // A busy id makes isIdle answer 0, and that is what the manager counts as running.
        items.journal.busy = {kA, kC};
    }
    int count = -1;
    ASSERT_EQ(S_OK, manager->countRunningApps(&count));
    ASSERT_EQ(2, count);
    // Each entry is 260 characters wide, so the second id starts at index 260. The # filling
    // exposes an entry that was not written or not terminated.
    std::vector<wchar_t> entries(2 * 260, L'#');
    ASSERT_EQ(S_OK, manager->copyRunningApps(2, entries.data()));
    EXPECT_STREQ(kA, &entries[0]);
    EXPECT_STREQ(kC, &entries[260]);
    {
        std::lock_guard<std::mutex> hold(items.journal.lock);
        // Now one item runs instead of two, so a copy that asks for 2 must be refused.
        items.journal.busy = {kB};
    }
    ASSERT_EQ(S_OK, manager->countRunningApps(&count));
    EXPECT_EQ(1, count);
    EXPECT_EQ(E_NOINTERFACE, manager->copyRunningApps(2, entries.data()));  // the stale count
    EXPECT_EQ(E_INVALIDARG, manager->copyRunningApps(1, nullptr));
    EXPECT_EQ(E_INVALIDARG, manager->countRunningApps(nullptr));
    for (IGrydGameItem* item : made) item->Release();
}

TEST_F(Manager, FindsTheFirstIdOfATypeInAnyCase) {
    // Added in the order C, B, A, but the list visits by id: kA is a tool and is passed over, kB
    // matches in another case, and kC, which would match too, is not reached.
    gameLib.list.Add(kC, L"c", L"Player");
    gameLib.list.Add(kB, L"b", L"player");
    gameLib.list.Add(kA, L"a", L"tool");
    BSTR id = nullptr;
    ASSERT_EQ(S_OK, manager->findAppIdByType(L"PLAYER", &id));
    EXPECT_STREQ(kB, id);  // ids in order: B before C
    SysFreeString(id);
    // A marker, not a real string: it shows that a type without a match gives S_OK and leaves the
    // output alone. It must not be freed.
    id = reinterpret_cast<BSTR>(1);
    EXPECT_EQ(S_OK, manager->findAppIdByType(L"none", &id));
    EXPECT_EQ(reinterpret_cast<BSTR>(1), id);
    EXPECT_EQ(E_FAIL, manager->findAppIdByType(nullptr, &id));
    gameLib.withList = false;
    EXPECT_EQ(E_FAIL, manager->findAppIdByType(L"tool", &id));
}

TEST_F(Manager, QueryAppsInfoAsksWithAZeroGuidForATextThatIsNone) {
    ClientScript script("apps_info=7,11\n");
    wchar_t notGuid[] = L"not-a-guid";
    // The call takes writable strings, so the constant id is copied; its 36 characters and the
    // terminator fit easily.
    wchar_t guid[64];
    wcscpy(guid, kA);
    wchar_t* ids[] = {guid, notGuid};
    GrydAppTriple triples[2] = {};
    ASSERT_EQ(S_OK, manager->queryAppsInfo(ids, 2, reinterpret_cast<void**>(triples)));
    const auto lines = script.Journal();
    // The match must start at the beginning of the line. The protocol number and both addresses
    // come from FakeSettings, so this also shows that the manager read its settings.
    bool asked = false;
    for (const auto& line : lines)
        if (line.find("queryAppsInfo protocol=3 ups=http://127.0.0.1/ups/ data=http://127.0.0.1/data/ count=2 ids=" +
                      std::string("6A1E9F62-3C4B-4D8E-9F10-0123456789AB,00000000-0000-0000-0000-000000000000")) == 0)
            asked = true;
    EXPECT_TRUE(asked) << (lines.empty() ? "" : lines.back());
    EXPECT_STREQ(kA, triples[0].id);
    // The caller gets its own text back, not the zero GUID that was sent in its place.
    EXPECT_STREQ(L"not-a-guid", triples[1].id);
    EXPECT_EQ(7u, triples[0].status);
    EXPECT_EQ(11u, triples[0].detail);
    EXPECT_EQ(8u, triples[1].status);
    // The ids in the triples are strings of the caller's to free.
    for (auto& t : triples) SysFreeString(t.id);

    EXPECT_EQ(E_FAIL, manager->queryAppsInfo(ids, 0, reinterpret_cast<void**>(triples)));
    script.Write("service=0x800706BA\n");
    EXPECT_EQ(static_cast<HRESULT>(0x800706BA), manager->queryAppsInfo(ids, 2, reinterpret_cast<void**>(triples)));
    script.Write("");
    gameLib.withSettings = false;  // nothing to ask with: nothing is asked
    // The journal still holds the earlier requests, so the count is compared with its value before
    // the call and not with zero.
    const int before = script.Count("queryAppsInfo");
    EXPECT_EQ(S_OK, manager->queryAppsInfo(ids, 2, reinterpret_cast<void**>(triples)));
    EXPECT_EQ(before, script.Count("queryAppsInfo"));
}

// --- the shared helpers

TEST(SharedHelpers, ParseGuidTakesBareAndBracedTextOnly) {
    // Bare text has 36 characters and braced text 38. The false cases each break one rule: the
    // length, the braces at both ends, or the hexadecimal digits.
    struct Case {
        const wchar_t* text;
        bool ok;
    } cases[] = {
        {L"6A1E9F62-3C4B-4D8E-9F10-0123456789AB", true},
        {L"{6a1e9f62-3c4b-4d8e-9f10-0123456789ab}", true},
        {L"6A1E9F62-3C4B-4D8E-9F10-0123456789ABC", false},   // 37 characters
        {L"x6A1E9F62-3C4B-4D8E-9F10-0123456789ABx", false},  // 38 without braces
        {L"{6A1E9F62-3C4B-4D8E-9F10-0123456789AB", false},
        {L"6A1E9F62-3C4B-4D8E-9F10-0123456789AZ", false},
        {L"", false},
    };
    for (const Case& c : cases) {
        GUID id{};
        EXPECT_EQ(c.ok, gryd::ParseGuid(c.text, &id)) << c.text;
        if (c.ok) {
            // Both accepted forms come back as the same bare upper-case text.
            EXPECT_EQ(L"6A1E9F62-3C4B-4D8E-9F10-0123456789AB", gryd::GuidToString(id));
        }
    }
}

TEST(SharedHelpers, UrlEncodeKeepsOnlyTheSafeBytes) {
    // Characters are encoded as UTF-8 bytes, so é gives two escapes and 游 gives three. Letters,
    // digits, the dot and the slash stay as they are, while the hyphen, the underscore and the
    // tilde are escaped.
    const std::pair<const wchar_t*, const char*> cases[] = {
        {L"a b", "a%20b"},
        {L"é", "%C3%A9"},
        {L"/dir/file.txt", "/dir/file.txt"},
        {L"Az09", "Az09"},
        {L"a-b_c~", "a%2Db%5Fc%7E"},
        {L"", ""},
        {L"游", "%E6%B8%B8"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.second, gryd::UrlEncode(c.first)) << c.second;
}

TEST(SharedHelpers, PathMatchesTheFolderOrBelowItInAnyCase) {
    // A match must end at a separator: X\bin and X/bin are below X, but Xtra only shares its first
    // letters. A closing backslash on the folder makes no difference, and an empty folder matches
    // nothing.
    struct Case {
        const wchar_t* folder;
        const wchar_t* path;
        bool match;
    } cases[] = {
        {L"C:\\Games\\X", L"c:\\games\\x", true},
        {L"C:\\Games\\X\\", L"C:\\Games\\X", true},
        {L"C:\\Games\\X", L"C:\\Games\\X\\bin", true},
        {L"C:\\Games\\X", L"C:\\Games\\X/bin", true},
        {L"C:\\Games\\X", L"C:\\Games\\Xtra", false},
        {L"C:\\Games\\X", L"C:\\Games", false},
        {L"", L"C:\\", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.match, gryd::IsPathSameOrBelow(c.folder, c.path)) << c.folder << " " << c.path;
}

TEST(SharedHelpers, ShellWindowsShowingTheFolderAreFound) {
    CountingShell shell;
    EXPECT_EQ(0, gryd::IsFolderShownInShellWindow(L"C:\\Games\\X"));
    // The web address is passed over. The file URL has to become a path with backslashes before it
    // can count as lying below C:\Games\X.
    shell.locations = {L"http://example.invalid/", L"file:///C:/Games/X/bin"};
    EXPECT_EQ(1, gryd::IsFolderShownInShellWindow(L"C:\\Games\\X"));
    EXPECT_EQ(0, gryd::IsFolderShownInShellWindow(L"C:\\Games\\Y"));
    // Takes the double away so that the built-in lookup answers, then puts it back for the rest of
    // its lifetime.
    gryd::SetShellSeam(nullptr);
    EXPECT_EQ(0, gryd::IsFolderShownInShellWindow(L"C:\\"));  // Wine lists no shell windows
    gryd::SetShellSeam(&shell);
}

}  // namespace
