/*
 * Supplies the account tests with an isolated place to run and a scripted server to talk to.
 * AccountFolders redirects the process-wide data and library folders, so two of them must not
 * overlap. AccountStateTest builds a state on top of those folders and points its endpoints at a
 * URL that contains the test's tag; Control sets the server's answers for that tag and Journal
 * reads back what was requested under it. Outcomes return through RecordingCallback, whose lists
 * share one lock and are handed out as copies. The remaining helpers take apart ini text, journal
 * lines and encoded values.
 */
#include "account_test_env.h"

#include "gryd_core.h"
#include "service_env.h"
#include "service_log.h"

namespace grydtest {

int RecordingCallback::onResult(int type, int value) {
    std::lock_guard<std::mutex> hold(lock_);
    results_.emplace_back(type, value);
    return 0;
}

void RecordingCallback::log(int type, const wchar_t* text) {
    std::lock_guard<std::mutex> hold(lock_);
    texts_.emplace_back(type, text ? text : L"");
}

std::vector<std::pair<int, int>> RecordingCallback::Results() {
    std::lock_guard<std::mutex> hold(lock_);
    return results_;
}

std::vector<std::wstring> RecordingCallback::Texts(int type) {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<std::wstring> out;
    for (const auto& t : texts_)
        if (t.first == type) out.push_back(t.second);
    return out;
}

// Looks through everything recorded so far, so outcomes from before the call count too. On a
// timeout it returns the last code seen of that type, and -1000 only if there was none; a caller
// that needs the full count has to check Results as well.
int RecordingCallback::WaitForResult(int type, size_t count, unsigned long ms) {
    int last = -1000;
    wltest::WaitFor(
        [&] {
            size_t seen = 0;
            for (const auto& r : Results())
                if (r.first == type) {
                    ++seen;
                    last = r.second;
                }
            return seen >= count;
        },
        ms);
    return last;
}

int RecordingCallback::onAuthorizationStep(const wchar_t* callbackText, const wchar_t* key) {
    std::lock_guard<std::mutex> hold(lock_);
    // A null text is stored as "(null)", which keeps it distinct from an empty one in the checks.
    auth_.push_back({151, key ? key : L"(null)", callbackText ? callbackText : L"(null)", 0});
    return 0;
}

int RecordingCallback::onAuthorizationEnd(int code, const wchar_t* key) {
    std::lock_guard<std::mutex> hold(lock_);
    auth_.push_back({152, key ? key : L"(null)", std::wstring(), code});
    return 0;
}

int RecordingCallback::onInfoPush(int, InfoPushRecord* r) {
    // The length comes from SysStringLen, so a text with an embedded zero is copied whole. The
    // copies stay valid after the caller frees its record.
    auto text = [](BSTR b) { return b ? std::wstring(b, SysStringLen(b)) : std::wstring(L"(null)"); };
    std::lock_guard<std::mutex> hold(lock_);
    pushes_.push_back({text(r->id), text(r->title), text(r->html), text(r->delayId), r->priority, r->feed, r->timeout,
                       r->templateId, r->time});
    return 0;
}

std::vector<RecordingCallback::AuthEvent> RecordingCallback::AuthEvents() {
    std::lock_guard<std::mutex> hold(lock_);
    return auth_;
}

std::vector<RecordingCallback::Push> RecordingCallback::Pushes() {
    std::lock_guard<std::mutex> hold(lock_);
    return pushes_;
}

std::string ServerSecrets() {
    std::string text;
    wltest::ReadWholeFile(wltest::FixtureFile(L"gryd_webapi", L"gryd_secrets.ini"), &text);
    return text;
}

// The key must start a line after the section's header and before the next one. In
// "[Servers]\r\nidata=x" the search finds "\nidata=", and skipping 5 + 2 characters, for the key,
// the newline and the equals sign, lands on x.
std::string IniValue(const std::string& text, const std::string& section, const std::string& key) {
    const size_t at = text.find("[" + section + "]");
    if (at == std::string::npos) return std::string();
    size_t line = text.find("\n" + key + "=", at);
    const size_t next = text.find("\n[", at + 1);
    if (line == std::string::npos || (next != std::string::npos && line > next)) return std::string();
    line += key.size() + 2;
    const size_t end = text.find_first_of("\r\n", line);
    return text.substr(line, end == std::string::npos ? std::string::npos : end - line);
}

// The files are in place before the overrides make the folder visible. The logger is unloaded
// last, so one loaded from an earlier folder is not carried into this test.
AccountFolders::AccountFolders(const std::string& secrets, bool logger) {
    root_.MakeFolder(L"data");
    root_.MakeFolder(L"lib");
    wltest::WriteWholeFile(root_.Path(L"lib\\gryd_secrets.ini"), secrets);
    if (logger) {
        CopyFileW(SIMPLE_LOGGER_DLL, root_.Path(L"lib\\simple_logger.dll").c_str(), FALSE);
        SetEnvironmentVariableW(L"WARELOOM_SIMPLE_LOGGER_JOURNAL", LoggerJournal().c_str());
    }
    gryd::SetBaseFolderOverride(Data());
    gryd::SetLibraryFolderOverride(Library());
    gryd::UnloadLogger();
}

// The logger goes first because Windows will not delete a DLL that is still loaded, and root_ is
// destroyed right after this body.
AccountFolders::~AccountFolders() {
    gryd::UnloadLogger();
    SetEnvironmentVariableW(L"WARELOOM_SIMPLE_LOGGER_JOURNAL", nullptr);
    gryd::SetBaseFolderOverride(L"");
    gryd::SetLibraryFolderOverride(L"");
}

std::wstring ServerBase(const std::string& tag) {
    return L"http://127.0.0.1:" + std::to_wstring(wltest::FixturePort(L"gryd_webapi")) + L"/t/" + Wide(tag);
}

// Only endpoints is set; builtin keeps its addresses, so a test of requests that use it must set
// it itself.
void PointAt(gryd::AccountState* state, const std::string& tag) {
    const std::wstring base = ServerBase(tag);
    state->endpoints = {base, base, base, base, base};
}

bool Control(const std::string& tag, const std::string& path, const std::string& query) {
    // The request runs on a throw-away state, so it leaves no trace in the state or the callback
    // under test.
    gryd::AccountState state;
    gryd::ResponseBuffer buffer;
    const std::wstring url = L"http://127.0.0.1:" + std::to_wstring(wltest::FixturePort(L"gryd_webapi")) +
                             L"/control/" + Wide(tag) + L"?path=" + Wide(path) + L"&" + Wide(query);
    return gryd::HttpGet(url.c_str(), &state, &buffer) == 200;
}

std::vector<std::string> Journal(const std::string& tag, const std::string& path) {
    std::vector<std::string> out;
    // The closing quote is part of the pattern, so lines of a tag such as "xcfg" are not taken for
    // those of "x".
    for (const std::string& line : RequestLines(L"gryd_webapi", "\"tag\": \"" + tag + "\""))
        if (path.empty() || line.find("\"path\": \"" + path + "\"") != std::string::npos) out.push_back(line);
    return out;
}

// The addresses are set after InitPaths, so that the test's own are the ones that stand.
void AccountStateTest::SetUp() {
    tag = Tag();
    state.reset(new gryd::AccountState());
    state->InitPaths(&callback, L"Host");
    PointAt(state.get(), tag);
}

void AccountStateTest::SignIn() {
    ASSERT_TRUE(Control(tag, "/api/access_token_simple", "reply=login_ok.xml"));
    state->loginUserName = L"u";
    state->loginPassword = L"p";
    state->Login(false);
    ASSERT_EQ(1, state->CopyLogin().loggedIn);
}

// Collects six bits per character and emits a byte whenever eight are there. For "TWE=", T (19)
// and W (22) give 12 bits, of which the top eight are 77, "M"; E (4) completes 97, "a"; the equals
// sign stops the loop. Older bits that shift out of the buffer are already written.
std::string FromBase64(const std::string& text) {
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        int v = -1;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        if (v < 0) break;
        buffer = (buffer << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return out;
}

std::string PercentDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A percent sign without two characters after it is copied as it stands. Otherwise "%2F"
        // becomes "/", and the extra step of 2 together with the loop's own passes all three
        // characters.
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Matches quoted values only, so a bare number gives an empty result. A missing name and an empty
// value look the same here; a test that must tell them apart has to search the line itself.
std::string JsonText(const std::string& line, const std::string& name) {
    const std::string key = "\"" + name + "\": \"";
    const size_t at = line.find(key);
    if (at == std::string::npos) return std::string();
    const size_t start = at + key.size();
    return line.substr(start, line.find('"', start) - start);
}

}  // namespace grydtest
