// Run reports and heartbeats against the scripted web API server, on a clock that moves
// only when the test moves it.
#include "account_test_env.h"

#include <functional>
#include <memory>

#include "data_folders.h"
#include "request_signing.h"
#include "service_env.h"

namespace {

using namespace gryd;
using namespace grydtest;

// Fixture for the run report and heartbeat tests. A test queues work on `state`, lets the clock
// run where a report needs it, then reads what the server logged for its `tag` through Journal, so
// checks are made on what arrived, not on what the client meant to send.
struct RunReports : AccountStateTest {
    // Moves the clock in report pauses until `count` lines of `path` arrived.
    bool WaitForLines(const std::string& path, size_t count) {
        // Each poll steps the clock before it looks, so even a wait that succeeds at once moves it
        // by 2000. More lines than `count` also end the wait; a test that needs an exact number
        // checks the journal size itself.
        return wltest::WaitFor([&] {
            clock.Advance(2000);
            return Journal(tag, path).size() >= count;
        });
    }
    SteppedClock clock;
};

TEST_F(RunReports, ThreeReportsGoOutInCallOrderSignedWithTheConsumerSecretTwice) {
    state->reportText = L"product 1.0";
    // The three are queued back to back before the clock moves, so the index comparison below
    // proves that sending keeps call order.
    for (const wchar_t* id : {L"A-1", L"B-2", L"C-3"}) ASSERT_EQ(S_OK, state->QueueRunReport(id));
    ASSERT_TRUE(WaitForLines("/api/run_soft", 3));
    const auto lines = Journal(tag, "/api/run_soft");
    ASSERT_EQ(3u, lines.size());
    const char* ids[] = {"A-1", "B-2", "C-3"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ("ok", JsonText(lines[i], "verdict")) << lines[i];
        EXPECT_EQ(ids[i], JsonText(lines[i], "app_id"));
        // Nobody signed in: both present and empty.
        EXPECT_NE(std::string::npos, lines[i].find("\"oauth_token\": \"\"")) << lines[i];
        EXPECT_NE(std::string::npos, lines[i].find("\"lw\": \"\""));
        EXPECT_EQ("-1", JsonText(lines[i], "mainchnl"));
        EXPECT_EQ(32u, JsonText(lines[i], "uuid").size());
    }
    // An empty or null id is turned down by the call itself.
    EXPECT_EQ(E_FAIL, state->QueueRunReport(L""));
    EXPECT_EQ(E_FAIL, state->QueueRunReport(nullptr));
}

TEST_F(RunReports, AFailedReportIsNotSentAgain) {
    // Set before queueing, so that the first attempt is the one that meets the 500.
    ASSERT_TRUE(Control(tag, "/api/run_soft", "status=500"));
    ASSERT_EQ(S_OK, state->QueueRunReport(L"A-1"));
    ASSERT_TRUE(WaitForLines("/api/run_soft", 1));
    // Five more pauses on the stepped clock, each with 100 ms of real time for a sending thread to
    // act. A retry would show up as a second line.
    for (int i = 0; i < 5; ++i) {
        clock.Advance(2000);
        Sleep(100);
    }
    EXPECT_EQ(1u, Journal(tag, "/api/run_soft").size());
    // The same id queued anew does go out: a failure drops that one report and neither blocks the
    // queue nor bars the id. The failed attempt is still in the journal, hence 2.
    ASSERT_EQ(S_OK, state->QueueRunReport(L"A-1"));
    EXPECT_TRUE(WaitForLines("/api/run_soft", 2));
}

TEST_F(RunReports, AHeartbeatCarriesItsTextCharacterForCharacter) {
    {
        // The login fields are written under their lock, and the braces release it before the
        // heartbeat starts.
        Hold hold(state->loginLock);
        state->login.savedLogin = 1;  // the saved user's number goes out before a login
        state->login.lwid = 1001;
    }
    // What a query would read as syntax, and text beyond ASCII: all of it arrives.
    const std::wstring text = L"6A1E9F62,0B7D3C1A; 7A2B0C4D x&b=c {y} \x65e5";
    state->reportText = L"Wareloom 1.0 \x65e5\x672c";
    // Null text gives S_FALSE and sends nothing; the count of exactly one line below covers this
    // call too.
    EXPECT_EQ(S_FALSE, state->StartHeartbeat(nullptr));
    ASSERT_EQ(S_OK, state->StartHeartbeat(text.c_str()));
    // No clock step here, unlike WaitForLines: a heartbeat has to arrive without one.
    ASSERT_TRUE(WaitForRequests(L"gryd_webapi", "\"tag\": \"" + tag + "\"", 1, 30000));
    const auto lines = Journal(tag, "/api/heartbeat");
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("ok", JsonText(lines[0], "verdict")) << lines[0];
    EXPECT_EQ(wltest::Utf8(text), JsonText(lines[0], "app_ids"));
    EXPECT_EQ("1001", JsonText(lines[0], "lw"));
    EXPECT_EQ(wltest::Utf8(state->reportText), JsonText(lines[0], "productinfo"));
}

// A request the client signed, changed on its way in one of its parts: the server
// refuses each with 401 (the first row, unchanged, passes).
TEST_F(RunReports, ATamperedSignedRequestIsRefused) {
    std::wstring consumer;
    ASSERT_TRUE(ReadConsumerSecret(&consumer));
    // Builds a complete heartbeat request, so that a row differs from a valid one only by its own
    // change. The value "a&b=c" is there for the rows that touch escaping; it is packed as
    // "a%26b%3Dc".
    const auto sign = [&](const std::wstring& path, const std::wstring& keySecret) {
        SignedRequest request;
        request.baseUrl = state->endpoints.ctdt + path;
        request.params.Add(L"oauth_token", L"");
        request.params.Add(L"lw", L"");
        for (const wchar_t* name : {L"uuid", L"mainchnl", L"secchnl", L"productinfo"}) request.params.Add(name, L"1");
        request.params.Add(L"app_ids", L"a&b=c");
        request.keySecret = keySecret;
        return SignAndPack(&request, consumer);
    };
    // The packed text of a URL, changed by `edit`, packed again.
    const auto repack = [](const std::wstring& url, const std::function<void(std::string*)>& edit) {
        // `c` points just past "?c=" and `end` at "&version=", which stays outside the packed
        // value and is put back untouched.
        const size_t c = url.find(L"?c=") + 3, end = url.find(L"&version=");
        std::string text = FromBase64(PercentDecode(wltest::Utf8(url.substr(c, end - c))));
        edit(&text);
        // Base64 makes 4 characters of every started group of 3 bytes, plus one for the
        // terminator: 4 bytes need (4 + 2) / 3 * 4 + 1 = 9. The resize then trims to the length
        // returned.
        std::string again((text.size() + 2) / 3 * 4 + 1, '\0');
        again.resize(static_cast<size_t>(Base64Encode(static_cast<int>(text.size()),
                                                      reinterpret_cast<const unsigned char*>(text.data()), &again[0])));
        return url.substr(0, c) + PercentEncode(Wide(again)) + url.substr(end);
    };
    // Changes the first match only. If nothing matches, the request stays valid and its row fails
    // with 200 instead of 401.
    const auto replace = [](const std::string& from, const std::string& to) {
        return [from, to](std::string* text) {
            const size_t at = text->find(from);
            if (at != std::string::npos) text->replace(at, from.size(), to);
        };
    };
    const std::wstring heartbeat = L"/api/heartbeat";
    const std::wstring good = sign(heartbeat, consumer);
    // Order matters for the first two rows: they share one URL, and the second is refused because
    // the first has used up the nonce. The other rows sign anew, so a reused nonce can't be what
    // gets them refused.
    const struct {
        const char* label;
        std::wstring url;
        int status;
    } cases[] = {
        {"as signed", good, 200},
        {"the nonce again", good, 401},
        {"a value", repack(sign(heartbeat, consumer), replace("app_ids=a", "app_ids=z")), 401},
        {"the signature", repack(sign(heartbeat, consumer), replace("oauth_signature=", "oauth_signature=A")), 401},
        {"the key", sign(heartbeat, consumer + L"x"), 401},
        {"version", [&] {
             std::wstring url = sign(heartbeat, consumer);
             return url.substr(0, url.rfind(L"&version=")) + L"&version=2.0";
         }(), 401},
        {"the path", [&] {
             std::wstring url = sign(heartbeat, consumer);
             // Finds the path in the address; the packed value can't match, as its slashes are
             // percent-encoded.
             return url.replace(url.find(heartbeat), heartbeat.size(), L"/api/run_soft");
         }(), 401},
        {"an extra parameter", repack(sign(heartbeat, consumer), [](std::string* text) { *text += "&x=1"; }), 401},
        {"a raw reserved character", repack(sign(heartbeat, consumer), replace("app_ids=a%26b", "app_ids=a&b")), 401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ResponseBuffer buffer;
        EXPECT_EQ(c.status, HttpGet(c.url.c_str(), state.get(), &buffer));
    }
}

TEST_F(RunReports, TheReportTextIsReadWhenEachRequestIsBuilt) {
    // Set when `state` already exists, so a text captured at its creation would not pass.
    state->reportText = L"p 2.0";
    ASSERT_EQ(S_OK, state->StartHeartbeat(L"x"));
    ASSERT_TRUE(WaitForRequests(L"gryd_webapi", "\"tag\": \"" + tag + "\"", 1, 30000));
    EXPECT_EQ("p 2.0", JsonText(Journal(tag, "/api/heartbeat")[0], "productinfo"));
}

// The login jump address: signed for the user's token, never sent by the client; the
// test fetches it in the browser's place.
TEST_F(RunReports, TheLoginJumpAddressVerifiesAndChangesEachTime) {
    EXPECT_TRUE(state->BuildLoginJumpUrl(L"http://x/").empty());  // nobody signed in
    // The scripted reply has to be in place before Login asks for it.
    ASSERT_TRUE(Control(tag, "/api/access_token_simple", "reply=login_ok.xml"));
    state->loginUserName = L"u";
    state->loginPassword = L"p";
    state->Login(false);
    ASSERT_EQ(1, state->CopyLogin().loggedIn);
    const std::wstring callbackText = L"http://site.invalid/a b?c=1&d=\x65e5";
    // The same callback twice: only what signing adds can make the two addresses differ.
    const std::wstring first = state->BuildLoginJumpUrl(callbackText.c_str());
    const std::wstring second = state->BuildLoginJumpUrl(callbackText.c_str());
    ASSERT_FALSE(first.empty());
    EXPECT_NE(first, second);
    EXPECT_EQ(0u, first.find(ServerBase(tag) + L"/user/jump?c="));
    // "&version=1.0" is 12 characters, so it must be the very end of the address.
    EXPECT_EQ(first.size() - 12, first.rfind(L"&version=1.0"));
    EXPECT_TRUE(Journal(tag, "/user/jump").empty());
    for (const std::wstring& url : {first, second}) {
        // A separate state does the fetching, so the address has to verify without help from the
        // signed-in one.
        AccountState browser;
        ResponseBuffer buffer;
        EXPECT_EQ(200, HttpGet(url.c_str(), &browser, &buffer));
    }
    const auto lines = Journal(tag, "/user/jump");
    ASSERT_EQ(2u, lines.size());
    for (const auto& line : lines) {
        EXPECT_EQ("ok", JsonText(line, "verdict")) << line;
        EXPECT_EQ(wltest::Utf8(callbackText), JsonText(line, "callback"));
    }
}

TEST_F(RunReports, ReleasingTheStateDoesNotWaitForThePause) {
    ASSERT_EQ(S_OK, state->QueueRunReport(L"A-1"));
    ASSERT_TRUE(WaitForLines("/api/run_soft", 1));
    // Nothing advances the clock during the reset, so a release that waited for the next pause
    // would hang or run over the limit. The unsigned subtraction holds even if the tick count
    // wraps.
    const DWORD start = GetTickCount();
    state.reset();
    EXPECT_LT(GetTickCount() - start, 3000u);
}

}  // namespace
