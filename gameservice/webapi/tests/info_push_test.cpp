// Pushed client information and feedback against the scripted web API server: what
// "/api/info" tells the service from the counter file, how an answer moves the counters
// and reaches the callback, markInfoShown, the host's own address, and the feedback.
#include "account_test_env.h"

#include <memory>

#include "gryd_core.h"

namespace {

using namespace gryd;
using namespace grydtest;

using List = std::vector<std::wstring>;

struct InfoPush : AccountStateTest {
    List Section(int number) {
        List list;
        state->ReadInfoCounterSection(number, &list);
        return list;
    }
    std::string File() {
        std::string text;
        wltest::ReadWholeFile(state->infoPushPath, &text);
        return text;
    }
    // Runs one information request on its thread and waits for it.
    void Request(const wchar_t* address = nullptr) {
        ASSERT_EQ(S_OK, state->StartInfoRequest(address));
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(state->infoThread, 60000));
    }
};

TEST_F(InfoPush, TheCountersTellTheServiceWhatWasShownAndAnAnswerReplacesThem) {
    // Empty file: "m0" and nothing lost; an answer without an Info id changes nothing.
    ASSERT_TRUE(Control(tag, "/api/info", "reply=info_no_id.xml"));
    // Free texts with what a query would read as syntax: each arrives as it was.
    state->SetClientStrings(L"small {1}", L"kernel&2=\x65e5");
    state->reportText = L"big 3 \x65e5\x672c";
    Request();
    auto lines = Journal(tag, "/api/info");
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("ok", JsonText(lines[0], "verdict")) << lines[0];
    EXPECT_EQ("m0", JsonText(lines[0], "lastNumber"));
    EXPECT_NE(std::string::npos, lines[0].find("\"lostNumber\": \"\"")) << lines[0];
    EXPECT_EQ(std::string::npos, lines[0].find("\"lw\"")) << lines[0];  // nobody signed in
    EXPECT_EQ("small {1}", JsonText(lines[0], "smallVersion"));
    EXPECT_EQ(wltest::Utf8(L"kernel&2=\x65e5"), JsonText(lines[0], "kernelVersion"));
    EXPECT_EQ(wltest::Utf8(L"big 3 \x65e5\x672c"), JsonText(lines[0], "bigVersion"));
    EXPECT_EQ("-1", JsonText(lines[0], "mainChannel"));
    EXPECT_TRUE(callback.Pushes().empty());
    EXPECT_TRUE(File().empty());

    // Lost and delayed messages go out in that order; a message with a delayed one
    // replaces all three lists and reaches the callback whole.
    state->WriteInfoCounterSection(0, {L"a1"});
    state->WriteInfoCounterSection(2, {L"d1", L"d2"});
    state->WriteInfoCounterSection(1, {L"m3", L"m4"});
    {
        Hold hold(state->loginLock);
        state->login.savedLogin = 1;
        state->login.lwid = 1001;
    }
    ASSERT_TRUE(Control(tag, "/api/info", "reply=info_m5.xml"));
    Request();
    lines = Journal(tag, "/api/info");
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("ok", JsonText(lines[1], "verdict")) << lines[1];
    EXPECT_EQ("m3", JsonText(lines[1], "lastNumber"));
    EXPECT_EQ("a1,d1,d2", JsonText(lines[1], "lostNumber"));
    EXPECT_EQ("1001", JsonText(lines[1], "lw"));
    const auto pushes = callback.Pushes();
    ASSERT_EQ(1u, pushes.size());
    EXPECT_EQ(L"m5", pushes[0].id);
    EXPECT_EQ(3, pushes[0].priority);
    EXPECT_EQ(1, pushes[0].feed);
    EXPECT_EQ(30, pushes[0].timeout);
    EXPECT_EQ(2, pushes[0].templateId);
    EXPECT_EQ(1234, pushes[0].time);
    EXPECT_EQ(L"Notice \x544a\x77e5", pushes[0].title);
    EXPECT_EQ(L"<b>Hello</b>", pushes[0].html);
    EXPECT_EQ(L"m6", pushes[0].delayId);
    EXPECT_EQ(List{L"m5"}, Section(0));
    EXPECT_EQ(List{L"m6"}, Section(2));
    EXPECT_EQ(std::string::npos, File().find("[success]")) << File();

    // A failed request leaves the file as it was.
    const std::string before = File();
    for (const char* control : {"status=500", "reply=fail.xml&code=3"}) {
        ASSERT_TRUE(Control(tag, "/api/info", control));
        Request();
        EXPECT_EQ(before, File()) << control;
    }
    EXPECT_EQ(1u, callback.Pushes().size());
}

TEST_F(InfoPush, MarkInfoShownMovesOnlyMessagesOfTheMKind) {
    struct Case {
        List unsuccess;
        const wchar_t* id;
        List unsuccessAfter, successAfter;
    } cases[] = {
        {{L"m5", L"x3"}, L"x3", {L"m5"}, {}},       // removed, not counted as shown
        {{L"m5"}, L"M5", {}, {}},                   // matched without case, but "M" is not "m"
        {{L"m5", L"m7"}, L"m5", {L"m7"}, {L"m5"}},  // moved
        {{L"m5"}, L"m9", {L"m5"}, {L"m9"}},         // not pushed here: shown all the same
        {{L"m5"}, L"", {L"m5"}, {}},
        {{L"m5"}, nullptr, {L"m5"}, {}},
    };
    for (const Case& c : cases) {
        for (int list = 0; list < 3; ++list) state->ClearInfoCounterSection(list);
        state->WriteInfoCounterSection(0, c.unsuccess);
        state->MarkInfoShown(c.id);
        const std::string id = c.id ? wltest::Utf8(c.id) : "(null)";
        EXPECT_EQ(c.unsuccessAfter, Section(0)) << id;
        EXPECT_EQ(c.successAfter, Section(1)) << id;
    }
    // A success list already holding the identifier (in another case) is not written twice.
    state->WriteInfoCounterSection(1, {L"M5"});
    state->MarkInfoShown(L"m5");
    EXPECT_EQ(List{L"M5"}, Section(1));
}

TEST_F(InfoPush, AHostsAddressIsFetchedAsItStandsAndLeavesTheCounters) {
    state->WriteInfoCounterSection(0, {L"a1"});
    const std::string before = File();
    const std::wstring address = ServerBase(tag) + L"/plain/info_m5.xml?k=1&z=2";
    Request(address.c_str());
    const auto lines = Journal(tag, "/plain/info_m5.xml");
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("k=1&z=2", JsonText(lines[0], "query"));
    ASSERT_EQ(1u, callback.Pushes().size());
    EXPECT_EQ(L"m5", callback.Pushes()[0].id);
    EXPECT_EQ(before, File());
    EXPECT_TRUE(Journal(tag, "/api/info").empty());
}

TEST_F(InfoPush, OneInformationRequestAtATime) {
    ASSERT_TRUE(Control(tag, "/api/info", "delay=1500&reply=info_no_id.xml"));
    ASSERT_EQ(S_OK, state->StartInfoRequest(nullptr));
    EXPECT_EQ(S_FALSE, state->StartInfoRequest(nullptr));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(state->infoThread, 60000));
    EXPECT_EQ(1u, Journal(tag, "/api/info").size());
    Request();
    EXPECT_EQ(2u, Journal(tag, "/api/info").size());
}

TEST_F(InfoPush, FeedbackNeedsAMessageAndAButton) {
    EXPECT_EQ(E_FAIL, state->StartFeedback(L"", L"b1"));
    EXPECT_EQ(E_FAIL, state->StartFeedback(nullptr, L"b1"));
    EXPECT_EQ(E_FAIL, state->StartFeedback(L"m5", nullptr));
    ASSERT_EQ(S_OK, state->StartFeedback(L"m5", L""));  // an empty button is sent empty
    ASSERT_EQ(1, state->SendFeedback(L"m6", L"b 2"));
    ASSERT_TRUE(wltest::WaitFor([&] { return Journal(tag, "/api/feedback").size() >= 2; }));
    for (const auto& line : Journal(tag, "/api/feedback")) {
        EXPECT_EQ("ok", JsonText(line, "verdict")) << line;
        if (JsonText(line, "id") == "m5") {
            EXPECT_NE(std::string::npos, line.find("\"buttonId\": \"\"")) << line;
        } else {
            EXPECT_EQ("b 2", JsonText(line, "buttonId")) << line;
        }
    }
    ASSERT_TRUE(Control(tag, "/api/feedback", "reply=fail.xml&code=4"));
    EXPECT_EQ(0, state->SendFeedback(L"m6", L"b"));
}

}  // namespace
