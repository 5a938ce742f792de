// The game list: reading documents, the visitors, and the update from the library endpoint.
#include <windows.h>

#include <string>
#include <vector>

#include "grydgamelib.h"
#include "library_test_env.h"

namespace {

using namespace gryd;
using namespace grydtest;

// Follows CGrydGameList from reading a document, through lookups and visitors, to replacing its
// contents from a downloaded archive. Tests that open a caller's document by path get a fixed
// list, while Open with a null path picks the common document or the fallback in the library
// folder and starts the update thread. That thread is driven by a stepped clock and observed
// through the server's request log, a named event and the files it leaves. Since it runs beside
// the test, the order matters: advance the clock, wait for the request, wait for the event to be
// reset, then look at the results.
const wchar_t kLowerId[] = L"0b7d3c1a-58e2-4f6b-a9c4-2d1e0f3b5a77";
// The same id in upper case. Ids are upper-cased on reading but a lookup compares them as given,
// so this form finds the record and the lower-case one does not.
const wchar_t kUpperId[] = L"0B7D3C1A-58E2-4F6B-A9C4-2D1E0F3B5A77";
// An item of the served archive that none of the local documents has, so finding it means that an
// update went through.
const wchar_t kArchiveItem[] = L"7A2B0C4D-1111-4222-8333-944455556666";

// The arguments go in unescaped: items must be finished markup, and a test can pass an empty
// string to get a well-formed document without items.
std::string Doc(const std::string& version, const std::string& items) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<GameLib Version=\"" + version + "\"><GameList>" + items +
           "</GameList></GameLib>\n";
}

std::string Item(const std::string& id, const std::string& name) { return "<Item i=\"" + id + "\" n=\"" + name + "\"/>"; }

// A null BSTR turns into a visible word so that it cannot be mistaken for an empty string. The
// length comes from the BSTR itself, not from a search for the terminator.
std::wstring Text(BSTR text) { return text ? std::wstring(text, SysStringLen(text)) : std::wstring(L"(null)"); }

struct GameList : LibraryEnv {
    CGrydGameList* Make() { return new CGrydGameList(); }
    // The record of `id`, copied; `found` false when it is not there.
    GrydAppInfo* Info(CGrydGameList* list, const wchar_t* id) {
        // A record obtained here must be handed back to the list with freeAppInfo.
        GrydAppInfo* info = nullptr;
        return list->getAppInfo(id, &info) == S_OK ? info : nullptr;
    }
    bool Has(CGrydGameList* list, const wchar_t* id) {
        GrydAppInfo* info = Info(list, id);
        if (info) list->freeAppInfo(info);
        // The record is already freed at this point; the pointer is compared with null and not
        // followed.
        return info != nullptr;
    }
    std::wstring Version(CGrydGameList* list) {
        // Zero-filled, so a failed getVersion gives an empty string instead of leftover stack
        // contents.
        wchar_t buffer[64] = {};
        list->getVersion(buffer, 64);
        return buffer;
    }
};

// Element and attribute names are matched without regard to case, as gamelib, VERSION, N and ST
// show. Unknown attributes and elements are passed over, items are found inside a group too, and
// the item without an id does not make the load fail.
TEST_F(GameList, ItemsAndShortcutsAreReadByTheirAttributes) {
    const std::string doc =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<gamelib VERSION=\"2.5.0.7\"><GameList>"
        "<Item i=\"0b7d3c1a-58e2-4f6b-a9c4-2d1e0f3b5a77\" N=\"Lower\" o=\"5\" s=\"1\" c=\"休闲游戏\" t=\"pc\" "
        "rb=\"10\" e=\"12abc\" y=\"x3\" r=\"-4\" z=\"5 M\" unknown=\"u\">"
        "<st n=\"Play\" t=\"game.exe\" p=\"-w\" i=\"game.ico\" o=\"1\" d=\"Start it\"/><ST n=\"Help\"/><other/></Item>"
        "<Item i=\"0B7D3C1A-58E2-4F6B-A9C4-2D1E0F3B5A77\" n=\"Duplicate\"/>"
        "<group><Item i=\"11111111-0000-0000-0000-000000000001\" wgrl=\"http://w/\" tes=\"8\" ww=\"800\" wh=\"600\" "
        "ln=\"3\"/></group>"
        "<Item i=\"11111111-0000-0000-0000-000000000002\" wgrl=\"http://w/\" tes=\"0\"/>"
        "<Item i=\"11111111-0000-0000-0000-000000000003\" wgrl=\"http://w/\"/>"
        "<Item i=\"11111111-0000-0000-0000-000000000004\" wgrl=\"\" tes=\"0\" c=\"tools\"/>"
        "<Item n=\"no id\"/>"
        "</GameList></gamelib>\n";
    ASSERT_TRUE(wltest::WriteWholeFile(lib.Path(L"caller.xml"), doc));
    Ref<CGrydGameList> list(Make());
    ASSERT_EQ(S_OK, list->Open(lib.Path(L"caller.xml").c_str()));
    EXPECT_EQ(L"2.5.0.7", Version(list.p));

    EXPECT_FALSE(Has(list.p, kLowerId));
    GrydAppInfo* a = Info(list.p, kUpperId);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(kUpperId, Text(a->appId));
    EXPECT_EQ(L"Lower", Text(a->name));  // the first of two items with the id
    // The item names no icon of its own, so the icon and the image both take their default names.
    EXPECT_EQ(L"appicon.ico", Text(a->iconFile));
    EXPECT_EQ(L"48.png", Text(a->imageFile));
    EXPECT_EQ(L"5", Text(a->openOptions));
    EXPECT_EQ(L"5 M", Text(a->sizeText));
    EXPECT_EQ(1, a->isGame);
    // The rb attribute counts units of 1024 bytes: 10 becomes 10 * 1024 = 10240.
    EXPECT_EQ(10240, a->sizeBytes);
    // Numbers are read up to the first character that does not fit: "12abc" gives 12, "x3" has no
    // leading digits and gives 0, and a minus sign is accepted.
    EXPECT_EQ(12, a->eValue);
    EXPECT_EQ(0, a->yValue);
    EXPECT_EQ(-4, a->rValue);
    EXPECT_EQ(0, a->isWebGame);
    ASSERT_EQ(2u, a->shortcutCount);
    EXPECT_EQ(L"Play", Text(a->shortcuts[0].name));
    EXPECT_EQ(L"game.exe", Text(a->shortcuts[0].target));
    EXPECT_EQ(L"-w", Text(a->shortcuts[0].parameters));
    EXPECT_EQ(L"game.ico", Text(a->shortcuts[0].iconFile));
    // The image name is derived from the shortcut's icon: game.ico loses its extension and gets
    // _48.png. The second shortcut has no icon and falls back to the default pair.
    EXPECT_EQ(L"game_48.png", Text(a->shortcuts[0].imageFile));
    EXPECT_EQ(L"Start it", Text(a->shortcuts[0].description));
    EXPECT_EQ(1, a->shortcuts[0].kind);
    EXPECT_EQ(L"appicon.ico", Text(a->shortcuts[1].iconFile));
    EXPECT_EQ(L"48.png", Text(a->shortcuts[1].imageFile));
    // A shortcut without the o attribute gets -1, which keeps it apart from an explicit 0.
    EXPECT_EQ(-1, a->shortcuts[1].kind);
    list->freeAppInfo(a);

    struct WebCase {
        const wchar_t* id;
        // Expected to be 1 when wgrl is not empty and tes is either 0 or absent. The first item
        // fails on tes 8, the last one on its empty wgrl although its tes is 0.
        int isWebGame;
    } web[] = {{L"11111111-0000-0000-0000-000000000001", 0},
               {L"11111111-0000-0000-0000-000000000002", 1},
               {L"11111111-0000-0000-0000-000000000003", 1},
               {L"11111111-0000-0000-0000-000000000004", 0}};
    for (const WebCase& c : web) {
        GrydAppInfo* info = Info(list.p, c.id);
        ASSERT_NE(nullptr, info) << c.id;
        EXPECT_EQ(c.isWebGame, info->isWebGame) << c.id;
        EXPECT_EQ(0u, info->shortcutCount);
        // With no shortcuts the array pointer is null, so code that walks the array has to go by
        // shortcutCount.
        EXPECT_EQ(nullptr, info->shortcuts);
        EXPECT_EQ(0, info->isGame);
        list->freeAppInfo(info);
    }
    GrydAppInfo* w = Info(list.p, web[0].id);
    ASSERT_NE(nullptr, w);
    EXPECT_EQ(800, w->webWidth);
    EXPECT_EQ(600, w->webHeight);
    EXPECT_EQ(3, w->lnValue);
    list->freeAppInfo(w);
    EXPECT_EQ(S_FALSE, list->freeAppInfo(nullptr));
    EXPECT_EQ(E_INVALIDARG, list->getAppInfo(nullptr, &w));
    // A document given by the caller is not updated, so opening one starts no thread.
    EXPECT_FALSE(list->UpdateThreadRunning());
}

// Records the id of each visited record and asks for a stop by returning 0. It lives on the test's
// stack, so the reference count is a constant and Release deletes nothing.
struct CountingVisitor final : IGrydAppVisitor {
    STDMETHODIMP QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP visit(GrydAppInfo* record) override {
        seen.push_back(Text(record->appId));
        // The id is pushed first, so the size is at least 1 here and the default stopAt of 0 lets
        // the walk run to its end.
        return seen.size() == stopAt ? 0 : 1;
    }
    size_t stopAt = 0;
    std::vector<std::wstring> seen;
};

// The document lists C, A, B and the visitor sees A, B, C, so the order comes from the ids and not
// from the file.
TEST_F(GameList, VisitorsWalkInIdOrder) {
    ASSERT_TRUE(wltest::WriteWholeFile(lib.Path(L"v.xml"), Doc("1", Item("C", "c") + Item("A", "a") + Item("B", "b"))));
    Ref<CGrydGameList> list(Make());
    ASSERT_EQ(S_OK, list->Open(lib.Path(L"v.xml").c_str()));
    CountingVisitor all;
    // S_FALSE says that no visitor call ended the search; when one returns 0, as below at the
    // second record, the result is S_OK.
    EXPECT_EQ(S_FALSE, list->findApp(&all));
    EXPECT_EQ((std::vector<std::wstring>{L"A", L"B", L"C"}), all.seen);
    CountingVisitor stop;
    stop.stopAt = 2;
    EXPECT_EQ(S_OK, list->findApp(&stop));
    EXPECT_EQ(2u, stop.seen.size());
    // Unlike findApp, forEachApp does not stop on a 0: the visitor returns it at the first record
    // and still sees all three.
    CountingVisitor each;
    each.stopAt = 1;
    EXPECT_EQ(S_OK, list->forEachApp(&each));
    EXPECT_EQ(3u, each.seen.size());
    EXPECT_EQ(E_INVALIDARG, list->findApp(nullptr));
    // One character has room for the terminator and nothing else, so the call is refused.
    wchar_t tiny[1];
    EXPECT_EQ(E_INVALIDARG, list->getVersion(tiny, 1));
}

TEST_F(GameList, TheBackgroundDownloadOptionReplacesTheOpenOptions) {
    ASSERT_TRUE(wltest::WriteWholeFile(lib.Path(L"o.xml"), Doc("1", "<Item i=\"A\" o=\"5\"/>")));
    {
        Ref<CGrydGameList> list(Make());
        ASSERT_EQ(S_OK, list->Open(lib.Path(L"o.xml").c_str()));
        GrydAppInfo* info = Info(list.p, L"A");
        ASSERT_NE(nullptr, info);
        EXPECT_EQ(L"5", Text(info->openOptions));
        list->freeAppInfo(info);
    }
    base.MakeFolder(L"Lorrow\\common");
    // Written before the second list is made, so the test shows that a new list takes the option
    // over o="5"; it does not show whether a list already open would notice the change.
    ASSERT_TRUE(wltest::WriteWholeFile(CommonFile(L"testsetting.ini"), "[Option]\r\nBackgroundDownload=3\r\n"));
    Ref<CGrydGameList> list(Make());
    ASSERT_EQ(S_OK, list->Open(lib.Path(L"o.xml").c_str()));
    GrydAppInfo* info = Info(list.p, L"A");
    ASSERT_NE(nullptr, info);
    EXPECT_EQ(L"3", Text(info->openOptions));
    list->freeAppInfo(info);
}

// A load either replaces the whole list or leaves it as it was. The bad document holds a complete
// item C before its tags stop matching, so C would show up if items went into the live list while
// parsing.
TEST_F(GameList, AFailedParseLeavesNothingBehind) {
    ASSERT_TRUE(wltest::WriteWholeFile(lib.Path(L"good.xml"), Doc("1.1", Item("A", "a") + Item("B", "b"))));
    ASSERT_TRUE(wltest::WriteWholeFile(lib.Path(L"bad.xml"),
                                       "<GameLib Version=\"6\"><GameList>" + Item("C", "c") + "<Item i=\"D\"></GameList>"));
    ASSERT_TRUE(wltest::WriteWholeFile(lib.Path(L"next.xml"), Doc("1.2", Item("E", "e"))));
    ASSERT_TRUE(wltest::WriteWholeFile(lib.Path(L"empty.xml"), Doc("7", "")));
    Ref<CGrydGameList> list(Make());
    ASSERT_EQ(S_OK, list->Open(lib.Path(L"good.xml").c_str()));
    EXPECT_EQ(E_INVALIDARG, list->LoadFile(lib.Path(L"bad.xml")));
    // This document is well formed and has version 7, but no items. It is refused like a damaged
    // one, and the version stays at 1.1.
    EXPECT_EQ(E_INVALIDARG, list->LoadFile(lib.Path(L"empty.xml")));
    EXPECT_EQ(E_INVALIDARG, list->LoadFile(lib.Path(L"missing.xml")));
    EXPECT_TRUE(Has(list.p, L"A"));
    EXPECT_FALSE(Has(list.p, L"C"));
    EXPECT_EQ(L"1.1", Version(list.p));
    ASSERT_EQ(S_OK, list->LoadFile(lib.Path(L"next.xml")));
    EXPECT_TRUE(Has(list.p, L"E"));
    // A successful load replaces the list and does not merge into it. C is checked again because a
    // leftover from the failed parse could surface with the next good document.
    EXPECT_FALSE(Has(list.p, L"A"));
    EXPECT_FALSE(Has(list.p, L"C"));
    EXPECT_EQ(L"1.2", Version(list.p));
    // A caller's document without items makes no game list.
    Ref<CGrydGameList> other(Make());
    EXPECT_EQ(E_INVALIDARG, other->Open(lib.Path(L"empty.xml").c_str()));
}

// --- the update from the library endpoint

// update.cfg is read once per process: each case runs in a process of its own, as CTest
// runs them.
struct Updating : GameList {
    void SetUp() override {
        GameList::SetUp();
        // The tag gives the test its own folder and address on the server, so the requests counted
        // under ArchivePath are its own.
        tag = Tag();
        serverFolder = wltest::FixtureFile(L"gryd_http", (L"lib\\" + Wide(tag)).c_str());
        ASSERT_TRUE(CreateDirectoryW(serverFolder.c_str(), nullptr));
        const std::string cfg = "<update_cfg><gamelib url=\"http://127.0.0.1:" +
                                std::to_string(wltest::FixturePort(L"gryd_http")) + "/lib/" + tag + "/\"/></update_cfg>";
        ASSERT_TRUE(wltest::WriteWholeFile(lib.Path(L"update.cfg"), cfg));
        // The fallback document. Its item F marks the state in which neither a common document nor
        // an archive has been taken.
        ASSERT_TRUE(wltest::WriteWholeFile(lib.Path(L"gamelib3.xml"), Doc("0.9", Item("F", "fallback"))));
    }
    void ServeArchive(const wchar_t* built) {
        // Overwrites an archive served before, so one test can offer several in turn under the
        // same name. A failed assertion leaves this helper but not the calling test.
        ASSERT_TRUE(CopyFileW(wltest::FixtureFile(L"gryd_http", built).c_str(),
                              (serverFolder + L"\\gamelib3.7z").c_str(), FALSE));
    }
    bool EventSignalled() {
        // Opens the event without creating it and asks for no more than the right to wait. An
        // event that does not exist counts as not signalled.
        HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, (std::wstring(kGameLibEvent) + suffix).c_str());
        if (!event) return false;
        const bool set = WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
        CloseHandle(event);
        return set;
    }
    // Windows has no wait for an event to become unsignalled, so the state is polled every 50 ms,
    // up to 200 times by default. It also succeeds when the event is not there yet, so callers
    // first wait for the request, which shows that the update has begun.
    bool WaitForEventReset(DWORD ms = 10000) {
        for (DWORD waited = 0; waited < ms; waited += 50) {
            if (!EventSignalled()) return true;
            Sleep(50);
        }
        return false;
    }
    std::string ArchivePath() const { return "/lib/" + tag + "/gamelib3.7z"; }
    // As a fixture member the clock exists before a test makes its list and is still there when
    // the list is released.
    SteppedClock clock;
    std::string tag;
    std::wstring serverFolder;
};

TEST_F(Updating, AFallbackLoadUpdatesAfterFiveSeconds) {
    base.MakeFolder(L"Lorrow\\common\\apps");
    // Cut off in the middle of a tag, so the common document cannot be parsed and Open has to turn
    // to the fallback.
    ASSERT_TRUE(wltest::WriteWholeFile(AppsFile(L"gamelib3.xml"), "<GameLib><GameList><Item i=\"X\""));
    Ref<CGrydGameList> list(Make());
    ASSERT_EQ(S_OK, list->Open(nullptr));
    EXPECT_FALSE(Exists(AppsFile(L"gamelib3.xml")));  // the damaged common document is gone
    EXPECT_TRUE(Has(list.p, L"F"));
    EXPECT_EQ(5000u, list->FirstUpdateDelay());
    EXPECT_TRUE(list->UpdateThreadRunning());
    clock.Advance(4000);
    // Real time, unlike the clock: it gives the thread a chance to send a request too early. At
    // 4000 of 5000 ms none may come; the next step brings the total to 5500.
    Sleep(300);
    EXPECT_TRUE(RequestLines(L"gryd_http", ArchivePath()).empty());
    clock.Advance(1500);
    ASSERT_TRUE(WaitForRequests(L"gryd_http", ArchivePath(), 1, 10000));
    EXPECT_TRUE(WaitForEventReset());  // 404: nothing more, but the event is reset
    EXPECT_TRUE(Has(list.p, L"F"));
}

TEST_F(Updating, TheArchiveIsExtractedCopiedOverDatedAndDeleted) {
    ServeArchive(L"built\\gamelib3.7z");
    const std::int64_t served = LastWrite(serverFolder + L"\\gamelib3.7z");
    Ref<CGrydGameList> list(Make());
    ASSERT_EQ(S_OK, list->Open(nullptr));
    clock.Advance(6000);
    // Polls for the new item for up to 200 * 50 ms = 10 s, because download, extraction and
    // loading happen on the update thread.
    for (int i = 0; i < 200 && !Has(list.p, kArchiveItem); ++i) Sleep(50);
    ASSERT_TRUE(Has(list.p, kArchiveItem));
    EXPECT_FALSE(Has(list.p, L"F"));
    EXPECT_EQ(L"3.7.0.1", Version(list.p));
    EXPECT_TRUE(WaitForEventReset());
    // The document gets the archive's date on the server and not the time of extraction, so the
    // next request can ask whether the archive is newer than that.
    EXPECT_EQ(served, LastWrite(AppsFile(L"gamelib3.xml")));
    EXPECT_FALSE(Exists(AppsFile(L"gamelib3.7z")));
    EXPECT_FALSE(Exists(AppsFile(L"gamelib3.7z.xml")));
    EXPECT_FALSE(Exists(AppsFile(L"sub\\kept.txt")));  // only the document leaves the archive
    const auto asked = RequestLines(L"gryd_http", ArchivePath());
    ASSERT_EQ(1u, asked.size());
    EXPECT_NE(std::string::npos, asked[0].find("\"ims\": null")) << asked[0];  // no local document yet
}

// Only a whole top-level document leaves an archive: a failed CRC keeps the live list and
// gamelib3.xml, and nothing else the archive carries is written among the applications.
TEST_F(Updating, OnlyAWholeDocumentLeavesTheArchive) {
    const wchar_t kCrcItem[] = L"C0C0C0C0-1111-4222-8333-944455556666";
    const wchar_t kPlanted[] = L"5C1D2E3F-0A0B-4C0D-8E0F-102030405060";
    // Pairs each archive with whether its document is expected to be taken. The third shows that
    // additional entries do not stop a good document from being used, although they must not reach
    // the disk themselves.
    const struct {
        const wchar_t* archive;
        bool taken;
    } cases[] = {
        {L"built\\gamelib3.7z", true},
        {L"built\\crc.7z", false},
        {L"built\\planted.7z", true},
        {L"built\\planted_only.7z", false},
    };
    base.MakeFolder(L"Lorrow\\common\\apps");
    const std::string doc = Doc("1.0", Item("G", "local"));
    // Runs on across the cases because the server's log is not cleared between them: the first
    // round waits for request 1, the last for request 4.
    size_t asked = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(wltest::Utf8(c.archive));
        ServeArchive(c.archive);
        const std::int64_t served = LastWrite(serverFolder + L"\\gamelib3.7z");
        // Put back in each round, since an archive that was taken replaces both the contents and
        // the date. With the archive's own date the server would answer that nothing has changed.
        ASSERT_TRUE(wltest::WriteWholeFile(AppsFile(L"gamelib3.xml"), doc));
        ASSERT_TRUE(SetLastWrite(AppsFile(L"gamelib3.xml"), 946684800));  // older than every archive
        {
            // The list lives in an inner block so that it is released before the folder is
            // searched for leftovers.
            Ref<CGrydGameList> list(Make());
            ASSERT_EQ(S_OK, list->Open(nullptr));
            // A list that started from the common document waits 120000 ms before its first
            // update; this step goes just past it.
            clock.Advance(121000);
            ASSERT_TRUE(WaitForRequests(L"gryd_http", ArchivePath(), ++asked, 10000));
            EXPECT_TRUE(WaitForEventReset());
            // The archive may still be there shortly after the event is reset, so its removal gets
            // up to 100 * 50 ms = 5 s.
            for (int i = 0; i < 100 && Exists(AppsFile(L"gamelib3.7z")); ++i) Sleep(50);
            std::string now;
            ASSERT_TRUE(wltest::ReadWholeFile(AppsFile(L"gamelib3.xml"), &now));
            if (c.taken) {
                EXPECT_EQ(L"3.7.0.1", Version(list.p));
                EXPECT_TRUE(Has(list.p, kArchiveItem));
                EXPECT_NE(std::string::npos, now.find("3.7.0.1"));
                EXPECT_EQ(served, LastWrite(AppsFile(L"gamelib3.xml")));
            } else {
                EXPECT_EQ(L"1.0", Version(list.p));
                EXPECT_TRUE(Has(list.p, L"G"));
                EXPECT_FALSE(Has(list.p, kCrcItem));
                // Compares the whole file, so a refused archive may not even rewrite the document
                // with equivalent contents.
                EXPECT_EQ(doc, now);
            }
        }
        EXPECT_FALSE(Exists(AppsFile((std::wstring(kPlanted) + L"\\status.ini").c_str())));
        EXPECT_FALSE(Exists(AppsFile(kPlanted)));
        EXPECT_FALSE(Exists(AppsFile(L"sub")));
        EXPECT_FALSE(Exists(AppsFile(L"gamelib3.7z")));
        WIN32_FIND_DATAW found;
        // Looks for working files or folders whose names begin with a tilde. The message may use
        // found because it is printed only when the search succeeded and filled it in.
        HANDLE search = FindFirstFileW(AppsFile(L"~*").c_str(), &found);
        EXPECT_EQ(INVALID_HANDLE_VALUE, search) << wltest::Utf8(found.cFileName);
        if (search != INVALID_HANDLE_VALUE) FindClose(search);
    }
}

TEST_F(Updating, NotModifiedTouchesNothing) {
    ServeArchive(L"built\\gamelib3.7z");
    base.MakeFolder(L"Lorrow\\common\\apps");
    const std::string doc = Doc("1.0", Item("G", "local"));
    ASSERT_TRUE(wltest::WriteWholeFile(AppsFile(L"gamelib3.xml"), doc));
    // One day (86400 s) newer than the archive, so a request conditional on this date is answered
    // with "not modified".
    const std::int64_t later = LastWrite(serverFolder + L"\\gamelib3.7z") + 86400;
    ASSERT_TRUE(SetLastWrite(AppsFile(L"gamelib3.xml"), later));
    Ref<CGrydGameList> list(Make());
    ASSERT_EQ(S_OK, list->Open(nullptr));
    EXPECT_EQ(120000u, list->FirstUpdateDelay());
    // Half of the 120000 ms delay, so no request may come yet; the later step brings the total to
    // 121000.
    clock.Advance(60000);
    Sleep(200);
    EXPECT_TRUE(RequestLines(L"gryd_http", ArchivePath()).empty());
    clock.Advance(61000);
    ASSERT_TRUE(WaitForRequests(L"gryd_http", ArchivePath(), 1, 10000));
    EXPECT_TRUE(WaitForEventReset());
    std::string now;
    ASSERT_TRUE(wltest::ReadWholeFile(AppsFile(L"gamelib3.xml"), &now));
    EXPECT_EQ(doc, now);
    // The date is checked besides the contents, since rewriting the same text would change it and
    // alter the next conditional request.
    EXPECT_EQ(later, LastWrite(AppsFile(L"gamelib3.xml")));
    EXPECT_FALSE(Exists(AppsFile(L"gamelib3.7z")));
    EXPECT_TRUE(Has(list.p, L"G"));
    EXPECT_FALSE(Has(list.p, kArchiveItem));
}

// Here the download succeeds but the document inside cannot be used. The list in memory, its
// version and the file on disk must all stay at 1.0, and the archive is still deleted.
TEST_F(Updating, ADamagedDocumentKeepsTheLiveMap) {
    ServeArchive(L"built\\damaged.7z");
    base.MakeFolder(L"Lorrow\\common\\apps");
    const std::string doc = Doc("1.0", Item("G", "local"));
    ASSERT_TRUE(wltest::WriteWholeFile(AppsFile(L"gamelib3.xml"), doc));
    ASSERT_TRUE(SetLastWrite(AppsFile(L"gamelib3.xml"), 946684800));  // 2000-01-01: older than the archive
    Ref<CGrydGameList> list(Make());
    ASSERT_EQ(S_OK, list->Open(nullptr));
    clock.Advance(121000);
    ASSERT_TRUE(WaitForRequests(L"gryd_http", ArchivePath(), 1, 10000));
    EXPECT_TRUE(WaitForEventReset());
    for (int i = 0; i < 100 && Exists(AppsFile(L"gamelib3.7z")); ++i) Sleep(50);
    EXPECT_FALSE(Exists(AppsFile(L"gamelib3.7z")));
    std::string now;
    ASSERT_TRUE(wltest::ReadWholeFile(AppsFile(L"gamelib3.xml"), &now));
    EXPECT_EQ(doc, now);
    EXPECT_TRUE(Has(list.p, L"G"));
    EXPECT_FALSE(Has(list.p, L"DAMAGED"));
    EXPECT_EQ(L"1.0", Version(list.p));
}

TEST_F(Updating, TwoProcessesMakeOneRequest) {
    ServeArchive(L"built\\gamelib3.7z");
    // Holds back the server's answer, so the first child is still in the middle of its update when
    // the second one starts.
    ASSERT_TRUE(wltest::WriteWholeFile(serverFolder + L"\\delay_ms", "1500"));
    const std::wstring command = L"gryd_library_child.exe update \"" + base.path() + L"\" \"" + lib.path() + L"\" " +
                                 suffix + L" " + kArchiveItem;
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION first = {}, second = {};
    // Each child gets its own copy of the command line, as CreateProcessW may change the buffer it
    // is given.
    std::wstring a = command, b = command;
    ASSERT_TRUE(CreateProcessW(nullptr, &a[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &first));
    // The second child starts after the first one's request has been logged; started together, it
    // would be open which of them makes the request.
    ASSERT_TRUE(WaitForRequests(L"gryd_http", ArchivePath(), 1, 15000));
    ASSERT_TRUE(CreateProcessW(nullptr, &b[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &second));
    for (PROCESS_INFORMATION* p : {&first, &second}) {
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(p->hProcess, 30000));
        DWORD code = 99;
        GetExitCodeProcess(p->hProcess, &code);
        // Both children look for the archive's item, so the second has to end with the new
        // document although it sent no request.
        EXPECT_EQ(0u, code);
        CloseHandle(p->hProcess);
        CloseHandle(p->hThread);
    }
    // Counted after both processes have ended, so a late second request would be seen as well.
    EXPECT_EQ(1u, RequestLines(L"gryd_http", ArchivePath()).size());
}

}  // namespace
