// OAuth authorisation against the scripted web API server: the request token the server
// issues keys the exchange for the access pair, which then signs the account in.
#include "account_test_env.h"

#include <memory>

namespace {

using namespace gryd;
using namespace grydtest;

struct Authorization : AccountStateTest {
    // Waits for the step thread of `key` to end.
    void WaitForStep(const std::wstring& key, bool access) {
        HANDLE thread = nullptr;
        {
            Hold hold(state->authLock);
            const auto it = state->authorizations.find(key);
            ASSERT_NE(state->authorizations.end(), it);
            thread = access ? it->second.accessThread : it->second.requestThread;
        }
        ASSERT_NE(nullptr, thread);
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 60000));
    }
    std::vector<RecordingCallback::AuthEvent> Events(int event) {
        std::vector<RecordingCallback::AuthEvent> out;
        for (const auto& e : callback.AuthEvents())
            if (e.event == event) out.push_back(e);
        return out;
    }
};

TEST_F(Authorization, TheRequestTokenIsExchangedAndTheAccessPairSignsTheAccountIn) {
    ASSERT_TRUE(Control(tag, "/api/request_token", "reply=request_token.xml"));
    ASSERT_TRUE(Control(tag, "/api/access_token", "reply=access_token.xml"));
    ASSERT_EQ(S_OK, state->RequestAuthorization(L"site one", L"k1"));
    WaitForStep(L"k1", false);
    auto requests = Journal(tag, "/api/request_token");
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("ok", JsonText(requests[0], "verdict")) << requests[0];
    EXPECT_EQ("site one", JsonText(requests[0], "consumer"));
    EXPECT_EQ("k1", JsonText(requests[0], "z"));
    const std::string requestToken = JsonText(requests[0], "issued");
    auto steps = Events(151);
    ASSERT_EQ(1u, steps.size());
    EXPECT_EQ(L"k1", steps[0].key);
    EXPECT_EQ(L"http://auth.invalid/authorize?t=" + Wide(requestToken), steps[0].callbackText);
    EXPECT_EQ(0, state->CopyLogin().loggedIn);

    ASSERT_EQ(1, state->CompleteAuthorization(L"k1"));
    WaitForStep(L"k1", true);
    const auto exchanges = Journal(tag, "/api/access_token");
    ASSERT_EQ(1u, exchanges.size());
    // Verified with the request token's secret; no "lw", no "z".
    EXPECT_EQ("ok", JsonText(exchanges[0], "verdict")) << exchanges[0];
    EXPECT_EQ(requestToken, JsonText(exchanges[0], "oauth_token"));
    const std::string accessToken = JsonText(exchanges[0], "issued");
    const auto users = Journal(tag, "/api/user_info");
    ASSERT_EQ(1u, users.size());
    EXPECT_EQ("ok", JsonText(users[0], "verdict")) << users[0];
    EXPECT_EQ(accessToken, JsonText(users[0], "oauth_token"));
    const auto ends = Events(152);
    ASSERT_EQ(1u, ends.size());
    EXPECT_EQ(L"k1", ends[0].key);
    EXPECT_EQ(0, ends[0].code);
    EXPECT_EQ(0, callback.WaitForResult(17));
    const LoginInfo l = state->CopyLogin();
    EXPECT_EQ(1, l.loggedIn);
    EXPECT_EQ(Wide(accessToken), l.token);

    // The same key may run again; the record keeps the latest texts.
    ASSERT_EQ(S_OK, state->RequestAuthorization(nullptr, L"k1"));
    WaitForStep(L"k1", false);
    requests = Journal(tag, "/api/request_token");
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ("site one", JsonText(requests[1], "consumer"));  // a null text keeps it
    EXPECT_EQ(2u, Events(151).size());
}

TEST_F(Authorization, StepsThatFailOrAreRefused) {
    // Neither consumer nor key: neither parameter.
    ASSERT_TRUE(Control(tag, "/api/request_token", "reply=request_token.xml"));
    ASSERT_EQ(S_OK, state->RequestAuthorization(L"", nullptr));
    WaitForStep(L"", false);
    auto requests = Journal(tag, "/api/request_token");
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("ok", JsonText(requests[0], "verdict")) << requests[0];
    EXPECT_EQ(std::string::npos, requests[0].find("\"consumer\"")) << requests[0];
    EXPECT_EQ(std::string::npos, requests[0].find("\"z\"")) << requests[0];
    EXPECT_EQ(1u, Events(151).size());

    // A refused request token and a failed transfer report nothing.
    for (const char* control : {"reply=request_token_refused.xml", "status=500"}) {
        ASSERT_TRUE(Control(tag, "/api/request_token", control));
        ASSERT_EQ(S_OK, state->RequestAuthorization(L"c", L"k2"));
        WaitForStep(L"k2", false);
        EXPECT_EQ(1u, Events(151).size()) << control;
    }

    // A key never requested sends nothing.
    const size_t sent = Journal(tag).size();
    EXPECT_EQ(0, state->CompleteAuthorization(L"never"));
    EXPECT_EQ(0, state->CompleteAuthorization(L"K2"));  // keys are exact
    EXPECT_EQ(sent, Journal(tag).size());

    // A request step that still runs refuses a second start of its key.
    ASSERT_TRUE(Control(tag, "/api/request_token", "reply=request_token.xml&delay=1500"));
    const size_t before = Journal(tag, "/api/request_token").size();
    ASSERT_EQ(S_OK, state->RequestAuthorization(L"c", L"k3"));
    EXPECT_EQ(S_FALSE, state->RequestAuthorization(L"c", L"k3"));
    WaitForStep(L"k3", false);
    EXPECT_EQ(before + 1, Journal(tag, "/api/request_token").size());

    // The exchange: a failure ends with 10; an answer without an access token ends with
    // 0, and no user request goes out without a token.
    struct Case {
        const char* control;
        int code;
    } cases[] = {{"status=500", 10}, {"reply=fail.xml&code=2", 10}, {"reply=access_no_token.xml", 0}};
    size_t n = 0;
    for (const Case& c : cases) {
        ASSERT_TRUE(Control(tag, "/api/access_token", c.control));
        ASSERT_EQ(1, state->CompleteAuthorization(L"k3"));
        WaitForStep(L"k3", true);
        const auto ends = Events(152);
        ASSERT_EQ(++n, ends.size()) << c.control;
        EXPECT_EQ(c.code, ends.back().code) << c.control;
        EXPECT_EQ(L"k3", ends.back().key);
    }
    EXPECT_TRUE(Journal(tag, "/api/user_info").empty());
    EXPECT_EQ(0, state->CopyLogin().loggedIn);
}

TEST_F(Authorization, ASecondCompletionReplacesTheRunningOne) {
    ASSERT_TRUE(Control(tag, "/api/request_token", "reply=request_token.xml"));
    ASSERT_EQ(S_OK, state->RequestAuthorization(L"c", L"k"));
    WaitForStep(L"k", false);
    ASSERT_TRUE(Control(tag, "/api/access_token", "reply=access_token.xml&delay=3000"));
    ASSERT_EQ(1, state->CompleteAuthorization(L"k"));
    // The delayed request's arrival line, not its answer (which comes after the delay).
    ASSERT_TRUE(wltest::WaitFor([&] {
        return !RequestLines(L"gryd_webapi", "\"tag\": \"" + tag + "\", \"arrived\": \"/api/access_token\"").empty();
    }));
    ASSERT_TRUE(Control(tag, "/api/access_token", "reply=access_token.xml"));
    ASSERT_EQ(1, state->CompleteAuthorization(L"k"));
    WaitForStep(L"k", true);
    HANDLE replaced = nullptr;
    {
        Hold hold(state->threadLock);
        ASSERT_EQ(1u, state->retiredThreads.size());
        replaced = state->retiredThreads[0];
    }
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(replaced, 60000));
    // Only the second step reports.
    ASSERT_EQ(1u, Events(152).size());
    EXPECT_EQ(0, Events(152)[0].code);
}

}  // namespace
