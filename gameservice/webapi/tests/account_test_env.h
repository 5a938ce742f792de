// What the account tests share: a data root and a library folder of their own (with a
// secrets file), a callback that records outcomes, the scripted web API server's control
// and journal.
#pragma once
#include "http_transport.h"  // first: winsock2.h before windows.h

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "account_state.h"
#include "net_test_support.h"
#include "test_env.h"

namespace grydtest {

// Outcomes and log texts as the account object's callback would see them.
class RecordingCallback final : public gryd::CAccountCallback {
public:
    int onResult(int type, int value) override;
    void log(int type, const wchar_t* text) override;
    std::vector<std::pair<int, int>> Results();
    std::vector<std::wstring> Texts(int type);
    // Waits for `count` outcomes of `type`; the last one's code, or -1000.
    int WaitForResult(int type, size_t count = 1, unsigned long ms = 30000);

    // The authorisation steps as events 151 (first: callback text) and 152 (code), by key;
    // the pushed messages as copies of their records.
    int onAuthorizationStep(const wchar_t* callbackText, const wchar_t* key) override;
    int onAuthorizationEnd(int code, const wchar_t* key) override;
    int onInfoPush(int status, InfoPushRecord* record) override;
    struct AuthEvent {
        int event;
        std::wstring key;
        std::wstring callbackText;
        int code;
    };
    struct Push {
        std::wstring id, title, html, delayId;
        int priority, feed, timeout, templateId, time;
    };
    std::vector<AuthEvent> AuthEvents();
    std::vector<Push> Pushes();

private:
    std::mutex lock_;
    std::vector<std::pair<int, int>> results_;
    std::vector<std::pair<int, std::wstring>> texts_;
    std::vector<AuthEvent> auth_;
    std::vector<Push> pushes_;
};

// The secrets file of the scripted server (its throw-away values).
std::string ServerSecrets();
// A value of an ini text ("[Section]\r\nKey=..."), empty when missing.
std::string IniValue(const std::string& text, const std::string& section, const std::string& key);

// A data root and a library folder for one test; the library folder holds `secrets` as
// gryd_secrets.ini (the server's unless given) and, when `logger`, the logger stand-in
// with its journal.
class AccountFolders {
public:
    explicit AccountFolders(const std::string& secrets = ServerSecrets(), bool logger = false);
    ~AccountFolders();
    std::wstring Data() const { return root_.Path(L"data"); }
    std::wstring Library() const { return root_.Path(L"lib"); }
    std::wstring LoggerJournal() const { return root_.Path(L"logger.txt"); }
    const wltest::TempFolder& root() const { return root_; }

private:
    wltest::TempFolder root_;
};

// "http://127.0.0.1:<port>/t/<tag>": the base of every endpoint of one test.
std::wstring ServerBase(const std::string& tag);
void PointAt(gryd::AccountState* state, const std::string& tag);
// Sets the answer of `path` for `tag`: "status=401&reply=fail.xml&code=100" and the like.
bool Control(const std::string& tag, const std::string& path, const std::string& query);
// The journal lines of one tag (and, when given, one path).
// The bytes of Base64 text (stops at the first character outside the alphabet), and of
// percent-encoded text.
std::string FromBase64(const std::string& text);
std::string PercentDecode(const std::string& text);
std::vector<std::string> Journal(const std::string& tag, const std::string& path = "");
// The value of `"name": "..."` inside a journal line (first match), empty when missing.
std::string JsonText(const std::string& line, const std::string& name);

// An account state of its own for one test: its data root and library folder, a
// recording callback, endpoints under the test's tag of the scripted server.
struct AccountStateTest : ::testing::Test {
    void SetUp() override;
    void TearDown() override { state.reset(); }  // before any clock of a derived fixture goes
    // The owner's end of a state, as the account object does it.
    struct Retire {
        void operator()(gryd::AccountState* s) const { s->Retire(); }
    };
    // An interactive password login answered with login_ok.xml (user number 1001).
    void SignIn();
    AccountFolders folders;
    RecordingCallback callback;
    std::unique_ptr<gryd::AccountState, Retire> state;
    std::string tag;
};

}  // namespace grydtest
