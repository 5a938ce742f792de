// The login, user-information, logout and application-status requests against the
// scripted web API server, which verifies every signature, nonce and pass_signature and
// journals what it saw.
#include "account_test_env.h"

#include <cstdio>

#include <aclapi.h>

#include <memory>

#include "data_folders.h"
#include "request_signing.h"
#include "service_env.h"
#include "shared_login.h"
#include "webapi_requests.h"

namespace {

using namespace gryd;
using namespace grydtest;

// Encodes a value for a control query, so that a blank or an ampersand in a name or password does
// not split the query.
std::string Q(const std::wstring& text) { return wltest::Utf8(PercentEncode(text)); }

const std::wstring kUser = L"a b&\x65e5\x672c\x8a9e";
const std::wstring kPassword = L"pass word&\x5bc6";

// One tag for each test goes into the request paths and the names of the kernel objects, so tests
// running side by side see neither each other's journal nor each other's shared login block.
struct Requests : ::testing::Test {
    void SetUp() override {
        tag = Tag();
        // The suffix is set before the state exists and removed after it is gone, so that the
        // names hold for its whole life.
        SetKernelObjectSuffix(L"_" + Wide(tag));
        state.reset(new AccountState());
        state->InitPaths(&callback, L"Host");
        PointAt(state.get(), tag);
    }
    void TearDown() override {
        state.reset();
        SetKernelObjectSuffix(L"");
    }
    // A synchronous password login answered by `answer` (a control query).
    void LoginWith(const std::string& answer, const std::wstring& user = kUser, const std::wstring& password = kPassword) {
        // The expected user and password go to the server along with the answer, so that it can
        // check what the client sends against them.
        ASSERT_TRUE(Control(tag, "/api/access_token_simple",
                            answer + "&user=" + Q(user) + "&password=" + Q(password)));
        state->loginUserName = user;
        state->loginPassword = password;
        // Runs on the calling thread: results, files and journal lines are there when it returns.
        state->Login(false);
    }
    int FirstResult(int type) {
        for (const auto& r : callback.Results())
            if (r.first == type) return r.second;
        // No outcome code has this value, so a result that never came fails the comparison. A test
        // that logs in several times should look at the last result, since this returns the
        // earliest.
        return -1000;
    }
    AccountFolders folders;
    RecordingCallback callback;
    // Declared after the callback, so even without TearDown it would go before the object it
    // reports to.
    std::unique_ptr<AccountState, AccountStateTest::Retire> state;
    std::string tag;
};

TEST_F(Requests, ASignedInLoginStoresTheUserAndCarriesWhatTheTableSays) {
    // This lw is 2^53 + 1, which would change if it passed through a double.
    LoginWith("reply=login_ok.xml&lw=9007199254740993&nickname=" + Q(L"\x6d4b\x8bd5"));
    EXPECT_EQ(0, FirstResult(2));
    const auto lines = Journal(tag, "/api/access_token_simple");
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("ok", JsonText(lines[0], "verdict")) << lines[0];
    EXPECT_EQ(wltest::Utf8(kUser), JsonText(lines[0], "user"));
    // There is no token before the login, so the request carries an empty one and no lw at all.
    // The status request further down has both a token and the lw.
    EXPECT_NE(std::string::npos, lines[0].find("\"oauth_token\": \"\"")) << lines[0];
    EXPECT_EQ(std::string::npos, lines[0].find("\"lw\":"));
    EXPECT_EQ(32u, JsonText(lines[0], "pass_signature").size());  // 13 UTF-8 bytes: two blocks

    const LoginInfo l = state->CopyLogin();
    EXPECT_EQ(1, l.loggedIn);
    EXPECT_EQ(1, l.savedLogin);
    EXPECT_EQ(9007199254740993LL, l.lwid);
    EXPECT_EQ(L"\x6d4b\x8bd5", l.nickname);
    EXPECT_EQ(kUser, l.userName);
    EXPECT_EQ(3, l.task);
    EXPECT_EQ(7, l.rank);
    EXPECT_EQ(2, l.moon);
    EXPECT_EQ(4, l.noticeCount);
    // The token is issued by the server at run time, so it is compared with the journal and not
    // with a constant.
    EXPECT_EQ(JsonText(lines[0], "issued"), wltest::Utf8(l.token));
    // The face, fetched into the user's folder.
    std::wstring face;
    ASSERT_TRUE(UserFilePath(&face, L"face.jpg", L"9007199254740993"));
    EXPECT_EQ(face, l.face);
    std::string bytes;
    ASSERT_TRUE(wltest::ReadWholeFile(face, &bytes));
    // The literal is split because f, a, c and e are hex digits and would otherwise be read as
    // part of the \xd8 escape.
    EXPECT_EQ("\xff\xd8" "face-" + tag, bytes);
    // The login goes on with the application status, signed for the issued token.
    const auto status = Journal(tag, "/api/get_nanny_apps");
    ASSERT_EQ(1u, status.size());
    EXPECT_EQ("ok", JsonText(status[0], "verdict")) << status[0];
    EXPECT_EQ("9007199254740993", JsonText(status[0], "lw"));
    EXPECT_EQ(0, FirstResult(18));
    // In that order: the login, the face, the post-login synchronisation, then the status.
    std::vector<std::string> order;
    // Journal without a path gives the requests of this tag in the order they came.
    for (const auto& line : Journal(tag)) order.push_back(JsonText(line, "path"));
    EXPECT_EQ((std::vector<std::string>{"/api/access_token_simple", "/face/me.jpg", "/api/software_list",
                                        "/api/get_nanny_apps"}),
              order);
    // The saved login (automatic login is on by default).
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(state->loginRecordPath.c_str()));
}

// The first two logins use the same credentials, so a difference between their signatures can come
// just from the nonce. The third is one character longer, to cross a block boundary.
TEST_F(Requests, PassSignatureGrowsByBlocksAndFollowsTheNonce) {
    LoginWith("reply=login_ok.xml", L"u", L"12345678");
    LoginWith("reply=login_ok.xml", L"u", L"12345678");
    LoginWith("reply=login_ok.xml", L"u", L"123456789");
    const auto lines = Journal(tag, "/api/access_token_simple");
    ASSERT_EQ(3u, lines.size());
    for (const auto& line : lines) EXPECT_EQ("ok", JsonText(line, "verdict")) << line;
    // 8 bytes fill one block, written as 16 hex digits; 9 bytes need a second block and give 32.
    EXPECT_EQ(16u, JsonText(lines[0], "pass_signature").size());
    EXPECT_EQ(32u, JsonText(lines[2], "pass_signature").size());
    EXPECT_NE(JsonText(lines[0], "pass_signature"), JsonText(lines[1], "pass_signature"));
    EXPECT_NE(JsonText(lines[0], "oauth_nonce"), JsonText(lines[1], "oauth_nonce"));
}

TEST_F(Requests, AWrongPasswordIsRefusedByTheServersCheck) {
    // The server is told to expect another password, so the refusal comes from its own check of
    // pass_signature and not from a scripted answer.
    ASSERT_TRUE(Control(tag, "/api/access_token_simple", "reply=login_ok.xml&password=" + Q(L"other")));
    state->loginUserName = kUser;
    state->loginPassword = kPassword;
    state->Login(false);
    EXPECT_EQ(1, FirstResult(2));
    const auto lines = Journal(tag, "/api/access_token_simple");
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("password", JsonText(lines[0], "verdict"));
    EXPECT_EQ(0, state->CopyLogin().loggedIn);
}

TEST_F(Requests, LoginAndUserInformationOutcomeCodes) {
    struct Row {
        const char* answer;
        int login;
        int userInfo;
        const wchar_t* text;  // to the log operation, when one goes with the code
    };
    // The two requests share most codes of the transfer but differ on refusals: code 100 is 1 for
    // the login and 9 for user information. Codes 50 and 1 both end as 8 and 10, the result for
    // refusals without a code of their own.
    const Row rows[] = {
        {"reply=login_ok.xml", 0, 0, nullptr},
        {"reply=fail.xml&code=50", 8, 10, L"refused 50"},
        {"reply=fail.xml&code=1", 8, 10, L"refused 1"},
        {"reply=fail.xml&code=100", 1, 9, L"refused 100"},
        {"reply=fail.xml&code=102", 7, 10, L"refused 102"},
        {"reply=fail.xml&code=101", 10, 10, L"refused 101"},
        {"reply=no_success.xml&code=50", 8, 10, L"no verdict"},
        {"reply=no_result.xml", 10, 10, L""},
        {"status=400", 3, 3, nullptr},
        {"status=401", 1, 1, L"用户名密码错误"},
        {"status=403", 4, 4, nullptr},
        {"status=404", 6, 6, nullptr},
        {"status=500", 5, 5, nullptr},
        {"status=302", 10, 10, L"未知错误"},
    };
    // A token pair the server issued, for the user-information rows.
    LoginWith("reply=login_ok.xml");
    // Copied before the table runs, because the failure rows change the state's login while the
    // user-information calls go on needing a pair the server knows.
    const LoginInfo signedIn = state->CopyLogin();
    ASSERT_EQ(1, signedIn.loggedIn);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.answer);
        // A new callback for each request makes index 0 its own result. The pointer is put back at
        // the end of the round, before these local callbacks are gone.
        RecordingCallback fresh;
        state->callback = &fresh;
        ASSERT_TRUE(Control(tag, "/api/access_token_simple", std::string(row.answer) + "&password=" + Q(kPassword)));
        state->loginUserName = kUser;
        state->loginPassword = kPassword;
        state->Login(false);
        ASSERT_FALSE(fresh.Results().empty());
        EXPECT_EQ(2, fresh.Results()[0].first);
        EXPECT_EQ(row.login, fresh.Results()[0].second);
        const auto texts = fresh.Texts(2);
        // Null means that no second text is reported; an empty string means that one is reported
        // and is empty.
        if (row.text) {
            ASSERT_EQ(2u, texts.size());  // the start text, then this
            EXPECT_EQ(row.text, texts[1]);
        } else {
            EXPECT_EQ(1u, texts.size());
        }

        RecordingCallback info;
        state->callback = &info;
        ASSERT_TRUE(Control(tag, "/api/user_info", row.answer));
        int code = -1;
        // The return value says whether the call was made, and the outcome is in code: a refusal
        // from the server still returns 0, while an incomplete pair returns 1 with code 2.
        EXPECT_EQ(0, state->GetUserInfo(signedIn.token, signedIn.tokenSecret, &code));
        EXPECT_EQ(row.userInfo, code);
        ASSERT_FALSE(info.Results().empty());
        EXPECT_EQ(17, info.Results()[0].first);
        EXPECT_EQ(row.userInfo, info.Results()[0].second);
        state->callback = &callback;
    }
    for (const auto& line : Journal(tag, "/api/user_info")) EXPECT_EQ("ok", JsonText(line, "verdict")) << line;
    int code = -1;
    EXPECT_EQ(1, state->GetUserInfo(L"", L"s", &code));
    EXPECT_EQ(2, code);
}

// A reply that was read as a refusal signs the user out, while an HTTP failure says nothing about
// the user and leaves the flags alone.
TEST_F(Requests, AFailureReplyClearsTheFlagsAndKeepsTheTokenPair) {
    LoginWith("reply=login_ok.xml");
    const LoginInfo before = state->CopyLogin();
    LoginWith("reply=fail.xml&code=100");
    const LoginInfo after = state->CopyLogin();
    EXPECT_EQ(0, after.loggedIn);
    EXPECT_EQ(0, after.savedLogin);
    EXPECT_EQ(before.token, after.token);
    // The refusal cleared the flags, so a new login is needed before the HTTP failure can show
    // that it keeps them.
    LoginWith("reply=login_ok.xml");
    ASSERT_EQ(1, state->CopyLogin().loggedIn);
    LoginWith("status=500");  // a failed transfer changes no flag
    EXPECT_EQ(1, state->CopyLogin().loggedIn);
}

TEST_F(Requests, OnlyAWebFaceAddressIsFetched) {
    std::wstring face;
    ASSERT_TRUE(UserFilePath(&face, L"face.jpg", L"1001"));
    LoginWith("reply=login_ok.xml&face=" + Q(L"file:///C:/windows/win.ini"));
    EXPECT_EQ(0, FirstResult(2));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(face.c_str()));
    // The path is stored even though nothing was fetched, so code that uses it must allow for a
    // missing file.
    EXPECT_EQ(face, state->CopyLogin().face);
    EXPECT_TRUE(IsWebAddress(L"HTTPS://x/y"));
    EXPECT_FALSE(IsWebAddress(L"ftp://x/y"));
}

// The face comes from the endpoints' own host only, and within its cap; a refused one
// leaves the face the user had.
TEST_F(Requests, TheFaceComesFromAnEndpointHostWithinItsCap) {
    std::wstring face;
    ASSERT_TRUE(UserFilePath(&face, L"face.jpg", L"1001"));
    const std::string port = std::to_string(wltest::FixturePort(L"gryd_webapi"));
    // An empty served path means that no face request may leave at all, as for another host name
    // or an address with a user part. A served path with fetched false means that the request is
    // made and its body thrown away, as one byte over the cap.
    const struct {
        std::string address, served;
        bool fetched;
    } cases[] = {
        {"http://127.0.0.1:" + port + "/t/" + tag + "/face/me.jpg", "/face/me.jpg", true},
        {"http://localhost:" + port + "/t/" + tag + "/face/other.jpg", "", false},
        {"http://u@127.0.0.1:" + port + "/t/" + tag + "/face/user.jpg", "", false},
        {"http://127.0.0.1:" + port + "/t/" + tag + "/face/size-" + std::to_string(kMaxFaceBytes) + ".jpg",
         "/face/size-" + std::to_string(kMaxFaceBytes) + ".jpg", true},
        {"http://127.0.0.1:" + port + "/t/" + tag + "/face/size-" + std::to_string(kMaxFaceBytes + 1) + ".jpg",
         "/face/size-" + std::to_string(kMaxFaceBytes + 1) + ".jpg", false},
    };
    size_t asked = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        // Written anew for each case, so a kept file can be told from a replaced one.
        ASSERT_TRUE(wltest::WriteWholeFile(face, "old face"));
        LoginWith("reply=login_ok.xml&face=" + Q(Wide(c.address)));
        EXPECT_EQ(0, FirstResult(2));
        EXPECT_EQ(face, state->CopyLogin().face);
        std::string bytes;
        ASSERT_TRUE(wltest::ReadWholeFile(face, &bytes));
        EXPECT_EQ(c.fetched, bytes != "old face");
        if (!c.served.empty()) {
            EXPECT_EQ(1u, Journal(tag, c.served).size());
        }
        std::vector<std::string> faces;
        for (const auto& line : Journal(tag))
            if (JsonText(line, "verdict") == "face") faces.push_back(line);
        // The comparison adds 1 for a case that makes a request and 0 for one that does not, so
        // the running total over the five cases is 1, 1, 1, 2, 3. An unexpected request to another
        // address would raise the count.
        EXPECT_EQ(asked += !c.served.empty(), faces.size());
    }
}

// Answers too long to keep, or whose entities multiply, end the login as a failed
// transfer within a bound; one just at the cap is read as any other.
TEST_F(Requests, LongAndMultiplyingAnswersEndQuicklyWithTheirCode) {
    // Two answers lie far over the cap, one exactly at it and one just past it. At the cap the
    // reply is parsed and its refusal gives 8; beyond it the login ends with 10.
    const struct {
        std::string reply;
        int code;
    } cases[] = {
        {"@descript:8388608", 10},
        {"@comment:8388608", 10},
        {"@descript:" + std::to_string(kMaxAnswerBytes), 8},  // code 7 of the reply, read
        {"@descript:" + std::to_string(kMaxAnswerBytes + 2), 10},
        {"@entities", 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        // The callback gathers results over all cases, so the test checks that the list grew and
        // then looks at its last entry.
        const size_t before = callback.Results().size();
        const DWORD start = GetTickCount();
        LoginWith("reply=" + c.reply);
        const DWORD took = GetTickCount() - start;
        std::printf("%s: %lu ms\n", c.reply.c_str(), static_cast<unsigned long>(took));
        EXPECT_LT(took, 3000u);
        const auto results = callback.Results();
        ASSERT_GT(results.size(), before);
        EXPECT_EQ(std::make_pair(2, c.code), results.back());
        EXPECT_EQ(0, state->CopyLogin().loggedIn);
    }
}

// A request thread the tear-down cannot wait for keeps its state alive; what it reports
// then reaches nobody, and the state goes when that thread ends.
TEST_F(Requests, AThreadPastTheJoinKeepsItsStateAndReportsNothing) {
    // Static, so that the hook below can use the handles without capturing anything.
    static HANDLE entered, release;
    entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(Control(tag, "/api/access_token_simple", "reply=login_ok.xml&user=" + Q(kUser) + "&password=" +
                                                             Q(kPassword)));
    // The hook runs on the request thread once its transfer is over. It reports that it got there
    // and then blocks, so stopping the transfer can no longer end the thread.
    SetAfterTransferHookForTest([] {
        SetEvent(entered);
        WaitForSingleObject(release, 30000);
    });
    ASSERT_EQ(S_OK, state->StartLogin(kUser.c_str(), kPassword.c_str(), false));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(entered, 20000));
    // Far shorter than the 30 seconds the hook may block, so the join is sure to run out.
    AccountState::SetJoinTimeoutForTest(200);
    // Both counts are taken while the thread is held, before the owner lets go.
    const LONG live = AccountState::LiveForTest();
    const size_t reported = callback.Results().size();
    state.reset();  // the owner's end: stop, a short join, detach, release
    EXPECT_EQ(live, AccountState::LiveForTest());  // the held thread keeps it
    SetEvent(release);
    // The thread has the last hold on the state, so the number of live states drops by one after
    // it is let go, and not before.
    EXPECT_TRUE(wltest::WaitFor([&] { return AccountState::LiveForTest() == live - 1; }));
    EXPECT_EQ(reported, callback.Results().size());
    // The hook goes before the handles it uses are closed.
    SetAfterTransferHookForTest(nullptr);
    AccountState::SetJoinTimeoutForTest(0);
    CloseHandle(entered);
    CloseHandle(release);
}

// Goes through three conditions on one state: signed in sends a request, saved alone reports
// success without one, and neither fails without a report.
TEST_F(Requests, LogoutSignedInSavedOrNeither) {
    LoginWith("reply=login_ok.xml");
    ASSERT_TRUE(Control(tag, "/api/logout", "reply=ok.xml"));
    EXPECT_EQ(S_OK, state->Logout());
    EXPECT_EQ(0, FirstResult(6));
    const auto lines = Journal(tag, "/api/logout");
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("ok", JsonText(lines[0], "verdict")) << lines[0];
    const LoginInfo l = state->CopyLogin();
    EXPECT_EQ(0, l.loggedIn);
    EXPECT_TRUE(l.token.empty());
    EXPECT_TRUE(l.tokenSecret.empty());

    RecordingCallback saved;
    state->callback = &saved;
    {
        Hold hold(state->loginLock);
        // The first logout cleared both flags and the token pair, so this leaves a state that is
        // saved and nothing more.
        state->login.savedLogin = 1;
    }
    EXPECT_EQ(S_OK, state->Logout());
    ASSERT_EQ(1u, saved.Results().size());
    EXPECT_EQ(std::make_pair(6, 0), saved.Results()[0]);
    EXPECT_EQ(E_FAIL, state->Logout());
    EXPECT_EQ(1u, saved.Results().size());
    // Still the one request of the first logout, so the other two were settled locally.
    EXPECT_EQ(1u, Journal(tag, "/api/logout").size());
    state->callback = &callback;
}

TEST_F(Requests, TheStatusReplyKeepsOnlyAppIds) {
    LoginWith("reply=login_ok.xml");
    ASSERT_TRUE(Control(tag, "/api/get_nanny_apps", "reply=nanny_apps.xml"));
    // The login has already asked for the status once; this second call meets the answer just set.
    EXPECT_EQ(S_OK, state->GetSyncAppStatus());
    ASSERT_EQ(2u, state->nannyApps.size());
    EXPECT_EQ(L"0B7D3C1A-58E2-4F6B-A9C4-2D1E0F3B5A77", state->nannyApps[1]);
    LoginWith("reply=fail.xml&code=100");  // a refusal signs the user out
    EXPECT_EQ(E_FAIL, state->GetSyncAppStatus());
}

TEST_F(Requests, AnInteractiveLoginSupersedesARunningOneAndAnAutomaticOneWaits) {
    ASSERT_TRUE(Control(tag, "/api/access_token_simple", "reply=login_ok.xml&delay=20000"));
    const DWORD start = GetTickCount();
    ASSERT_EQ(S_OK, state->StartLogin(kUser.c_str(), kPassword.c_str(), false));
    // An automatic login gives way to one that is running: it returns S_FALSE and leaves the
    // running one alone.
    EXPECT_EQ(S_FALSE, state->StartLogin(kUser.c_str(), kPassword.c_str(), true));
    // Without this pause the first request could arrive after the answer is replaced and get the
    // quick one, and then nothing would be superseded.
    Sleep(1500);  // the first request has reached the slow answer
    ASSERT_TRUE(Control(tag, "/api/access_token_simple", "reply=login_ok.xml"));
    ASSERT_EQ(S_OK, state->StartLogin(kUser.c_str(), kPassword.c_str(), false));
    EXPECT_EQ(0, callback.WaitForResult(2));
    // Below the 20 seconds of the slow answer, so that answer cannot have been waited out.
    EXPECT_LT(GetTickCount() - start, 15000u);
    // The results are counted after this join, when no late report can come any more. One result
    // of type 2 means that the superseded login stayed silent.
    state.reset();  // joins the superseded thread, whose transfer ended early
    EXPECT_LT(GetTickCount() - start, 15000u);
    size_t logins = 0;
    for (const auto& r : callback.Results()) logins += r.first == 2;
    EXPECT_EQ(1u, logins);
}

TEST_F(Requests, EmptyCredentialsReportTwoAndStartNothing) {
    EXPECT_EQ(S_FALSE, state->StartLogin(L"", L"p", false));
    EXPECT_EQ(S_FALSE, state->StartLogin(L"u", L"", true));
    EXPECT_EQ(S_FALSE, state->StartTokenLogin(L"t", L""));
    // A null name is a caller's mistake and is answered by the return value alone, which is why
    // four calls leave three results.
    EXPECT_EQ(E_FAIL, state->StartLogin(nullptr, L"p", false));
    const auto r = callback.Results();
    ASSERT_EQ(3u, r.size());
    // The type tells the kinds apart: 2 for an interactive login, 3 for an automatic one and for a
    // login by token. Code 2 stands for missing credentials in all three.
    EXPECT_EQ(std::make_pair(2, 2), r[0]);
    EXPECT_EQ(std::make_pair(3, 2), r[1]);
    EXPECT_EQ(std::make_pair(3, 2), r[2]);
    EXPECT_EQ(nullptr, state->loginThread);
}

TEST_F(Requests, ReleasingTheStateEndsASlowLoginWithinASecondOrSo) {
    ASSERT_TRUE(Control(tag, "/api/access_token_simple", "reply=login_ok.xml&delay=30000"));
    ASSERT_EQ(S_OK, state->StartLogin(kUser.c_str(), kPassword.c_str(), false));
    Sleep(1000);  // the request is on its way
    const DWORD start = GetTickCount();
    state.reset();
    // Well under the server's 30 second delay, so the release must cut the transfer short. The
    // login it ends reports nothing.
    EXPECT_LT(GetTickCount() - start, 4000u);
    EXPECT_TRUE(callback.Results().empty());
}

// A separate fixture, because here the settings carry a consumer secret of the wrong length. The
// record key is present, so the secret is the one thing that stops the requests.
struct NoConsumerSecret : ::testing::Test {
    NoConsumerSecret() : folders("[Login]\r\nRecordKey=k3yK3y12\r\n[WebApi]\r\nConsumerSecret=tooshort\r\n", true) {}
    AccountFolders folders;
    RecordingCallback callback;
};

TEST_F(NoConsumerSecret, NothingIsSentAndTheLogNamesTheSetting) {
    const std::string tag = Tag();
    AccountState state;
    state.InitPaths(&callback, L"Host");
    PointAt(&state, tag);
    state.loginUserName = L"u";
    state.loginPassword = L"p";
    state.Login(false);
    ASSERT_EQ(1u, callback.Results().size());
    EXPECT_EQ(std::make_pair(2, 10), callback.Results()[0]);
    {
        // The status call needs a signed-in user, and no login can succeed here, so the fields are
        // set by hand.
        Hold hold(state.loginLock);
        state.login.loggedIn = 1;
        state.login.token = L"t";
    }
    // The call itself returns S_OK; the failure shows in the reported result, code 10.
    EXPECT_EQ(S_OK, state.GetSyncAppStatus());
    EXPECT_EQ(std::make_pair(18, 10), callback.Results().back());
    EXPECT_TRUE(Journal(tag).empty());
    std::string journal;
    ASSERT_TRUE(wltest::ReadWholeFile(folders.LoggerJournal(), &journal));
    EXPECT_NE(std::string::npos, journal.find("[WebApi] ConsumerSecret")) << journal;
    // The log may name the setting but must not repeat its value.
    EXPECT_EQ(std::string::npos, journal.find("tooshort"));
}

// --- the shared login block -----------------------------------------------------------

TEST(SharedLoginRecord, ItemsAreSortedAndTheLogoutRecordIsFortyTwoBytes) {
    KeyValueRecord logout;
    logout.SetInt(L"loginstatus", 0);
    const auto bytes = logout.Serialize();
    // 12 bytes of head, 24 for "loginstatus" with its NUL, 4 for "0" with its NUL, and 2 more at
    // the end.
    ASSERT_EQ(42u, bytes.size());
    // Three 32-bit numbers, low byte first. The third, at byte 8, is the number of items, which
    // the tests below read as view[8].
    const std::uint8_t head[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(0, memcmp(head, bytes.data(), 12));
    EXPECT_EQ('l', bytes[12]);
    EXPECT_EQ('0', bytes[12 + 2 * 12]);

    // The two records get their items in opposite order. Equal bytes then show three things: items
    // are sorted by name, a second value for the same name is ignored, and so is a null name.
    KeyValueRecord a, b;
    a.SetString(L"zeta", L"1");
    a.SetString(L"alpha", L"2");
    a.SetString(L"alpha", L"kept first?");
    b.SetString(L"alpha", L"2");
    b.SetString(L"zeta", L"1");
    b.SetString(nullptr, L"x");
    EXPECT_EQ(a.Serialize(), b.Serialize());
}

TEST_F(Requests, PublishingWritesTheBlockWithAnOwnerOnlyAccessList) {
    {
        Hold hold(state->loginLock);
        state->login.lwid = -5;
        state->login.token = L"tok";
        state->login.tokenSecret = L"sec";
        // Set so that the test can look for it afterwards: the password must not reach the shared
        // block.
        state->login.password = L"never";
    }
    ASSERT_EQ(1, state->PublishLoginInfo(true));
    EXPECT_EQ(1, state->sharedOwner);
    // Opened by name, as another process would do it. READ_CONTROL is needed for reading the
    // access list at the end.
    HANDLE mapping =
        OpenFileMappingW(FILE_MAP_READ | READ_CONTROL, FALSE, KernelObjectName(kSharedLoginMappingName).c_str());
    ASSERT_NE(nullptr, mapping);
    const std::uint8_t* view = static_cast<const std::uint8_t*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 2048));
    ASSERT_NE(nullptr, view);
    // Skips the 12-byte head and takes the remaining 1018 characters by length, because the items
    // are separated by NULs.
    const std::wstring block(reinterpret_cast<const wchar_t*>(view + 12), (2048 - 12) / 2);
    EXPECT_EQ(14u, view[8]);  // items
    // The explicit length keeps the inner NULs: 4 + 1 + 2 + 1 = 8 characters here, and 11 + 1 + 3
    // + 1 = 16 in the next check.
    EXPECT_NE(std::wstring::npos, block.find(std::wstring(L"lwid\0-5\0", 8)));
    EXPECT_NE(std::wstring::npos, block.find(std::wstring(L"tokensecret\0sec\0", 16)));
    EXPECT_EQ(std::wstring::npos, block.find(L"never"));

    // Too big for the block: nothing is written.
    {
        Hold hold(state->loginLock);
        // 1100 characters are 2200 bytes, more than the whole 2048-byte block. The count of 14
        // below shows that the earlier record was left in place.
        state->login.nickname = std::wstring(1100, L'n');
    }
    EXPECT_EQ(0, state->PublishLoginInfo(true));
    EXPECT_EQ(14u, view[8]);
    // False publishes the logout record, which has a single item and always fits.
    EXPECT_EQ(1, state->PublishLoginInfo(false));
    EXPECT_EQ(1u, view[8]);
    UnmapViewOfFile(view);

    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, GetSecurityInfo(mapping, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                             &dacl, nullptr, &descriptor));
    ASSERT_NE(nullptr, dacl);
    EXPECT_EQ(2u, dacl->AceCount);
    // The access list points into this descriptor, so it is freed after the last look at the list.
    LocalFree(descriptor);
    CloseHandle(mapping);
}

TEST_F(Requests, AHeldLockSkipsPublishingAfterItsWait) {
    // The first call creates the shared objects, so that the lock can be opened by name below, and
    // leaves a logout record to compare with.
    ASSERT_EQ(1, state->PublishLoginInfo(false));
    HANDLE lock = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, KernelObjectName(kSharedLoginLockName).c_str());
    ASSERT_NE(nullptr, lock);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(lock, 1000));  // held as by a crashed process
    const DWORD start = GetTickCount();
    // A skipped publication still returns 1, so the return value does not tell that the block was
    // written.
    EXPECT_EQ(1, state->PublishLoginInfo(true));
    const DWORD spent = GetTickCount() - start;
    // 100 ms of slack, since the tick count moves in coarse steps.
    EXPECT_GE(spent, kSharedLoginWaitMs - 100);
    EXPECT_LT(spent, kSharedLoginWaitMs + 10000);
    EXPECT_EQ(1u, static_cast<const std::uint8_t*>(state->sharedView)[8]);  // still the logout record
    // Gives the lock back, so that later use of it does not have to sit out the wait.
    SetEvent(lock);
    CloseHandle(lock);
}

}  // namespace
