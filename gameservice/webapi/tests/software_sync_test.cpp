// Software synchronisation against the scripted web API server: the list after a login
// and on request, the queued changes the synchronisation thread sends, the retry pass, on
// a clock that moves only when the test moves it.
#include "account_test_env.h"

#include <memory>

#include "request_signing.h"
#include "service_env.h"

namespace {

using namespace gryd;
using namespace grydtest;

// The list test expects the scripted answer to give these two identifiers in this order, and other
// tests compare the app_id that was sent with their UTF-8 form.
const wchar_t kFirst[] = L"6A1E9F62-3C4B-4D8E-9F10-0123456789AB";
const wchar_t kSecond[] = L"0B7D3C1A-58E2-4F6B-A9C4-2D1E0F3B5A77";

struct SoftwareSync : AccountStateTest {
    // An interactive login: it ends with the list request of the user.
    // Moves the clock a cycle at a time until `count` lines of `path` arrived.
    bool WaitForLines(const std::string& path, size_t count) {
        // Every poll steps the clock before it looks, so waits measured on this clock expire
        // without real time passing. The test is "at least", so a caller that needs an exact
        // number checks it afterwards.
        return wltest::WaitFor([&] {
            clock.Advance(1000);
            return Journal(tag, path).size() >= count;
        });
    }
    std::vector<SyncApp> Kept() {
        // The synchronisation thread changes the list while a test looks at it, so a copy is taken
        // under the lock and examined outside it.
        Hold hold(state->syncAppsLock);
        return state->syncApps;
    }
    // The name comes from the user number, so it is right only after a sign-in: user 1001 gives
    // 1001.xml.
    std::wstring SyncFile() { return state->syncFolder + std::to_wstring(state->CopyLogin().lwid) + L".xml"; }
    SteppedClock clock;
};

TEST_F(SoftwareSync, TheLoginFetchesTheUsersListAndTheAnonymousFormSendsAnEmptyToken) {
    // Scripted before SignIn, because the login itself sends the first list request.
    ASSERT_TRUE(Control(tag, "/api/software_list", "reply=software_list.xml"));
    SignIn();
    auto lines = Journal(tag, "/api/software_list");
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("ok", JsonText(lines[0], "verdict")) << lines[0];
    EXPECT_FALSE(JsonText(lines[0], "oauth_token").empty());
    EXPECT_EQ("1001", JsonText(lines[0], "lw"));
    EXPECT_EQ(std::string::npos, lines[0].find("\"channel\""));  // no partner codes
    EXPECT_EQ(0, callback.WaitForResult(9));
    auto apps = state->CopyServerApps();
    ASSERT_EQ(2u, apps.size());  // the entry without an id is left out
    EXPECT_EQ(kFirst, apps[0].appId);
    EXPECT_EQ(L"Demo_desk.lnk", apps[0].target);
    EXPECT_EQ(kSecond, apps[1].appId);

    // Anonymous: the token empty, the user number and the user's key all the same.
    ASSERT_TRUE(Control(tag, "/api/software_list", "reply=software_list_late.xml"));
    state->RequestSoftwareList(true);
    lines = Journal(tag, "/api/software_list");
    // The journal keeps the login's line, so the anonymous request is the second one.
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("ok", JsonText(lines[1], "verdict")) << lines[1];
    // The raw line is searched, which proves that the field is present and empty rather than left
    // out.
    EXPECT_NE(std::string::npos, lines[1].find("\"oauth_token\": \"\"")) << lines[1];
    EXPECT_EQ("1001", JsonText(lines[1], "lw"));
    // "apps" before "success": a success with an empty list.
    EXPECT_EQ(0, callback.WaitForResult(9, 2));
    EXPECT_TRUE(state->CopyServerApps().empty());
}

TEST_F(SoftwareSync, TheChannelGoesOutOnlyWithBothPartnerCodes) {
    SignIn();
    struct Case {
        std::uint32_t code, code1;
        const char* channel;  // null: left out
    } cases[] = {{12, 3, "12-3"}, {12, 0, nullptr}, {0, 3, nullptr}};
    // Starts at 1 for the list request of the login; the three cases then expect 2, 3 and 4 lines.
    size_t n = 1;
    for (const Case& c : cases) {
        state->partnerCode = c.code;
        state->partnerCode1 = c.code1;
        state->RequestSoftwareList(false);
        const auto lines = Journal(tag, "/api/software_list");
        ASSERT_EQ(++n, lines.size());
        EXPECT_EQ("ok", JsonText(lines.back(), "verdict")) << lines.back();
        if (c.channel)
            EXPECT_EQ(c.channel, JsonText(lines.back(), "channel"));
        else
            EXPECT_EQ(std::string::npos, lines.back().find("\"channel\"")) << lines.back();
    }
}

TEST_F(SoftwareSync, AFailedListKeepsThePreviousOne) {
    ASSERT_TRUE(Control(tag, "/api/software_list", "reply=software_list.xml"));
    SignIn();
    ASSERT_EQ(2u, state->CopyServerApps().size());
    struct Case {
        // An HTTP error, a refusal with a code and an answer without a result: all three are
        // reported as 10 and leave the two entries in place.
        const char* control;
    } cases[] = {{"status=500"}, {"reply=fail.xml&code=5"}, {"reply=no_result.xml"}};
    // The login has already reported one result of type 9, so the cases wait with 2, 3 and 4.
    size_t n = 1;
    for (const Case& c : cases) {
        ASSERT_TRUE(Control(tag, "/api/software_list", c.control));
        state->RequestSoftwareList(false);
        EXPECT_EQ(10, callback.WaitForResult(9, ++n)) << c.control;
        EXPECT_EQ(2u, state->CopyServerApps().size()) << c.control;
    }
}

TEST_F(SoftwareSync, ChangesWaitForAUserAndNeedAnIdentifier) {
    // A null identifier is an error even when nobody is signed in; a good one without a user gives
    // S_FALSE, which is still a success code.
    EXPECT_EQ(E_FAIL, state->QueueSyncChange(0, nullptr));
    EXPECT_EQ(S_FALSE, state->QueueSyncChange(0, kFirst));  // nobody signed in, no saved login
    // A change that was not accepted must not start the thread either.
    EXPECT_EQ(nullptr, state->syncLoopThread);
}

TEST_F(SoftwareSync, QueuedSyncsGoOutEachAndAreKeptEvenTwice) {
    SignIn();
    // The first argument is the kind of change: 0 asks for a sync, 1 for a delete. The repeated
    // identifier must not be merged with the first.
    for (const wchar_t* id : {kFirst, kFirst, kSecond}) ASSERT_EQ(S_OK, state->QueueSyncChange(0, id));
    ASSERT_TRUE(WaitForLines("/api/software_sync", 3));
    const auto lines = Journal(tag, "/api/software_sync");
    // WaitForLines stops at three or more, so this is the check that no request went out too many.
    ASSERT_EQ(3u, lines.size());
    const wchar_t* ids[] = {kFirst, kFirst, kSecond};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ("ok", JsonText(lines[i], "verdict")) << lines[i];
        EXPECT_EQ(wltest::Utf8(ids[i]), JsonText(lines[i], "app_id"));
    }
    // The server writes its line before the client has handled the answer, so the list is polled
    // rather than read once.
    ASSERT_TRUE(wltest::WaitFor([&] { return Kept().size() == 3; }));
    // State 0 marks an entry whose sync the server accepted.
    for (const SyncApp& app : Kept()) EXPECT_EQ(0, app.state);
    ASSERT_TRUE(wltest::WaitFor([&] {
        std::string text;
        return wltest::ReadWholeFile(SyncFile(), &text) && !text.empty();
    }));
}

TEST_F(SoftwareSync, SeveralIdentifiersAreJoinedByAnEncodedComma) {
    SignIn();
    // An empty list sends nothing; the single journal line checked below belongs to the next call.
    EXPECT_EQ(0, state->SendSoftwareSync({}));
    EXPECT_EQ(1, state->SendSoftwareSync({SyncApp{kFirst, L"", 0}, SyncApp{kSecond, L"", 0}}));
    const auto lines = Journal(tag, "/api/software_sync");
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("ok", JsonText(lines[0], "verdict")) << lines[0];  // sent as "%2C", encoded once more in the signature
    EXPECT_EQ(wltest::Utf8(std::wstring(kFirst) + L"," + kSecond), JsonText(lines[0], "app_id"));
    EXPECT_EQ(0, state->SendSoftwareDelete(nullptr));
}

TEST_F(SoftwareSync, AFailingDeleteIsRetriedByTheRetryPassAndThenLeavesTheFile) {
    SignIn();
    // The failure has to be in place before the change is queued, as the thread may send it at
    // once.
    ASSERT_TRUE(Control(tag, "/api/software_delete", "status=500"));
    ASSERT_EQ(S_OK, state->QueueSyncChange(1, kFirst));
    ASSERT_TRUE(WaitForLines("/api/software_delete", 1));
    ASSERT_TRUE(wltest::WaitFor([&] { return Kept().size() == 1; }));
    // State 1 is a delete that is still owed to the server.
    EXPECT_EQ(1, Kept()[0].state);
    std::string text;
    ASSERT_TRUE(wltest::WaitFor([&] { return wltest::ReadWholeFile(SyncFile(), &text) && !text.empty(); }));
    // Well short of the retry pass nothing is sent again.
    for (int i = 0; i < 20; ++i) {
        // Twenty steps move the clock on by 20000, and each short sleep gives the thread real time
        // to send something if it wrongly thought the retry was due.
        clock.Advance(1000);
        Sleep(20);
    }
    EXPECT_EQ(1u, Journal(tag, "/api/software_delete").size());
    ASSERT_TRUE(Control(tag, "/api/software_delete", "status=200"));
    // Now the clock runs on until the retry pass comes round and sends the second request.
    ASSERT_TRUE(WaitForLines("/api/software_delete", 2));
    ASSERT_TRUE(wltest::WaitFor([&] { return Kept().empty(); }));
    ASSERT_TRUE(wltest::WaitFor([&] {
        // The file is searched both as UTF-16 text and as plain bytes, so the check does not
        // depend on its encoding. The identifier must be gone from the file as well as from
        // memory.
        return wltest::ReadWholeFile(SyncFile(), &text) &&
               wltest::Utf8(std::wstring(reinterpret_cast<const wchar_t*>(text.data()), text.size() / 2))
                       .find(wltest::Utf8(kFirst)) == std::string::npos &&
               text.find(wltest::Utf8(kFirst)) == std::string::npos;
    }));
}

TEST_F(SoftwareSync, AFailedSyncStaysNewAndTheRetryPassSendsItAgain) {
    SignIn();
    ASSERT_TRUE(Control(tag, "/api/software_sync", "status=500"));
    ASSERT_EQ(S_OK, state->QueueSyncChange(0, kFirst));
    ASSERT_TRUE(WaitForLines("/api/software_sync", 1));
    ASSERT_TRUE(wltest::WaitFor([&] { return Kept().size() == 1; }));
    // State -1 is a sync the server has not accepted yet.
    EXPECT_EQ(-1, Kept()[0].state);
    ASSERT_TRUE(Control(tag, "/api/software_sync", "status=200"));
    ASSERT_TRUE(WaitForLines("/api/software_sync", 2));
    // The retry must turn the same entry from -1 to 0; a size of 1 shows that no second entry was
    // added.
    ASSERT_TRUE(wltest::WaitFor([&] {
        const auto kept = Kept();
        return kept.size() == 1 && kept[0].state == 0;
    }));
}

TEST_F(SoftwareSync, TheLoginSendsPendingDeletesOnceAndForgetsThem) {
    SignIn();
    {
        Hold hold(state->syncAppsLock);
        // One pending delete and one finished sync; only the delete may lead to a request.
        state->syncApps = {SyncApp{kFirst, L"", 1}, SyncApp{kSecond, L"", 0}};
    }
    state->SaveSyncAppList();
    {
        Hold hold(state->syncAppsLock);
        // With the list in memory emptied, the delete sent below can only come from the saved
        // file.
        state->syncApps.clear();
    }
    // The delete fails on purpose: the pass after a login tries it once and drops it whatever the
    // answer.
    ASSERT_TRUE(Control(tag, "/api/software_delete", "status=500"));
    state->SyncAfterLogin();
    const auto lines = Journal(tag, "/api/software_delete");
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(wltest::Utf8(kFirst), JsonText(lines[0], "app_id"));
    EXPECT_TRUE(Kept().empty());
    EXPECT_EQ(2u, Journal(tag, "/api/software_list").size());  // the login's and this one
}

TEST_F(SoftwareSync, ReleasingTheStateEndsTheSyncThreadSoon) {
    SignIn();
    ASSERT_EQ(S_OK, state->QueueSyncChange(0, kFirst));
    // The request proves that the thread is running before the state is released.
    ASSERT_TRUE(WaitForLines("/api/software_sync", 1));
    const DWORD start = GetTickCount();
    // The clock stands still from here on, so the thread has to be woken by the release itself and
    // not by a wait running out.
    state.reset();
    // Unsigned subtraction stays right even if the tick count wraps between the two readings.
    EXPECT_LT(GetTickCount() - start, 5000u);
}

}  // namespace
