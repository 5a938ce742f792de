// The account end to end through the shipped gryd.dll: a host process in a program folder
// made here (the library, libcurl, expat, the logger stand-in, the secrets file of the
// scripted server and an update.cfg naming it) signs in, a second process (this test)
// reads the shared block, later hosts sign in again from the saved login and sign out.
// Afterwards no secret may be found anywhere the service writes.
#include "account_test_env.h"

#include <aclapi.h>

#include <functional>
#include <map>

#include "hash_routines.h"
#include "request_signing.h"
#include "shared_login.h"

namespace {

using namespace grydtest;

// Space, ampersand and characters outside ASCII in both values, so each must survive quoting on
// the command line, percent-encoding in the request and the change between UTF-16 and UTF-8.
const std::wstring kUser = L"a b&\x65e5\x672c\x8a9e";
const std::wstring kPassword = L"pass word&\x5bc6\x7801";

// Takes the characters as they lie in memory, two bytes each and without a terminator, so that a
// search also matches where the text stands in the middle of a longer one.
std::string Utf16Bytes(const std::wstring& text) {
    return std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2);
}

// The items of a KeyValueRecord of kind 1, as another program would read the block.
bool ParseBlock(const std::uint8_t* view, size_t size, std::map<std::wstring, std::wstring>* items, size_t* length) {
    // Reads a little-endian number byte by byte. The top byte is made unsigned before the shift,
    // as a value of 0x80 or more shifted by 24 would not fit a signed int. The three header fields
    // need a view of at least 12 bytes.
    auto u32 = [view](size_t at) {
        return static_cast<std::uint32_t>(view[at] | (view[at + 1] << 8) | (view[at + 2] << 16) |
                                          (static_cast<std::uint32_t>(view[at + 3]) << 24));
    };
    if (u32(0) != 1 || u32(4) != 1) return false;
    const std::uint32_t count = u32(8);
    size_t at = 12;
    // Collects characters up to a zero and leaves `at` behind it. It returns false if the view
    // ends first, so a wrong count cannot lead the loop below past the block.
    auto text = [&](std::wstring* out) {
        out->clear();
        while (at + 1 < size) {
            const wchar_t c = static_cast<wchar_t>(view[at] | (view[at + 1] << 8));
            at += 2;
            if (!c) return true;
            *out += c;
        }
        return false;
    };
    // Each item is a key, a value and an empty string. Items are added to what the map already
    // holds, and a repeated key keeps its last value, so callers clear the map first. `length` is
    // set only when the whole block parses.
    for (std::uint32_t i = 0; i < count; ++i) {
        std::wstring key, value, empty;
        if (!text(&key) || !text(&value) || !text(&empty) || !empty.empty()) return false;
        (*items)[key] = value;
    }
    *length = at;
    return true;
}

// Gives each test its own program folder, data root and object names. The server's journal is kept
// under `tag`, and the named objects carry the suffix made from it, so host, server and test meet
// on the same names.
struct AccountDll : ::testing::Test {
    void SetUp() override {
        ASSERT_FALSE(program.path().empty());
        tag = Tag();
        suffix = L"_" + Wide(tag);
        // The libraries go next to client.exe because Windows looks for a program's DLLs in the
        // program's own folder.
        for (const wchar_t* name : {L"gryd.dll", L"libcurl.dll", L"libexpatw.dll"})
            ASSERT_TRUE(CopyFileW((std::wstring(DIST_DIR) + L"\\" + name).c_str(), program.Path(name).c_str(), FALSE))
                << wltest::Utf8(name);
        ASSERT_TRUE(CopyFileW(SIMPLE_LOGGER_DLL, program.Path(L"simple_logger.dll").c_str(), FALSE));
        ASSERT_TRUE(CopyFileW(ZAVOCLIENT_DLL, program.Path(L"zavoclient.dll").c_str(), FALSE));
        ASSERT_TRUE(CopyFileW(ACCOUNT_CLIENT, program.Path(L"client.exe").c_str(), FALSE));
        secrets = ServerSecrets();
        // An empty value would fall under the length limit of ExpectNoSecret, and the search for
        // it would pass without having looked.
        ASSERT_FALSE(IniValue(secrets, "WebApi", "ConsumerSecret").empty());
        ASSERT_TRUE(wltest::WriteWholeFile(program.Path(L"gryd_secrets.ini"), secrets));
        const std::string base = wltest::Utf8(ServerBase(tag));
        std::string cfg = "<update_cfg>";
        // All four endpoints get the same base address, so one server journal under `tag` shows
        // the requests to each of them.
        for (const char* e : {"oauth", "api", "ctdt", "idata"}) cfg += std::string("<") + e + " url=\"" + base + "\"/>";
        ASSERT_TRUE(wltest::WriteWholeFile(program.Path(L"update.cfg"), cfg + "</update_cfg>"));
        data = root.MakeFolder(L"data");
        // The folder has to exist before the next call, since WritePrivateProfileStringW creates a
        // missing file but not a missing folder. The cache is put beside `data`, not in it, so
        // WrittenFiles does not walk it.
        const std::wstring host = root.MakeFolder(L"data\\Lorrow\\Wareloom");
        WritePrivateProfileStringW(L"Stratova", L"CacheDirectory", root.Path(L"cache").c_str(),
                                   (host + L"\\stratova.ini").c_str());
        // Set on this process because the hosts are started without an environment block of their
        // own and inherit this one. The values must therefore be in place before a host is
        // started.
        SetEnvironmentVariableW(L"WARELOOM_GRYD_DATA_ROOT", data.c_str());
        SetEnvironmentVariableW(L"WARELOOM_GRYD_OBJECT_SUFFIX", suffix.c_str());
        SetEnvironmentVariableW(L"WARELOOM_SIMPLE_LOGGER_JOURNAL", root.Path(L"logger.txt").c_str());
        SetEnvironmentVariableW(L"ZAVOCLIENT_SCRIPT", root.Path(L"zavoclient_script.txt").c_str());
        wltest::WriteWholeFile(root.Path(L"zavoclient_script.txt"), "version=1.2.200\n");
    }
    void TearDown() override {
        // A named object lives until its last handle is closed, so these go only when the test is
        // over.
        for (HANDLE h : held) CloseHandle(h);
        // A null value removes the variable, so the next test in this process does not inherit it.
        // The clock is on the list although only one of the tests sets it.
        for (const wchar_t* name : {L"WARELOOM_GRYD_DATA_ROOT", L"WARELOOM_GRYD_OBJECT_SUFFIX",
                                    L"WARELOOM_SIMPLE_LOGGER_JOURNAL", L"ZAVOCLIENT_SCRIPT", L"WARELOOM_GRYD_CLOCK"})
            SetEnvironmentVariableW(name, nullptr);
    }
    // The program path is quoted because a temporary folder may have spaces in its path.
    std::wstring Command(const std::wstring& arguments) { return L"\"" + program.Path(L"client.exe") + L"\" " + arguments; }
    unsigned long Run(const std::wstring& arguments) {
        bool killed = false;
        // A host still running after 90 seconds is reported as a failure, but the test goes on and
        // the caller checks the code itself.
        const unsigned long code = wltest::RunProcess(Command(arguments), 90000, &killed);
        EXPECT_FALSE(killed);
        return code;
    }
    // The exit code of a host started here once it has ended (99 while it runs on).
    static DWORD Ended(PROCESS_INFORMATION* pi) {
        WaitForSingleObject(pi->hProcess, 60000);
        // Starting at 99 makes a failed query look like a host that has not ended. Both handles
        // are closed in either case, so `pi` must not be used afterwards.
        DWORD exitCode = 99;
        GetExitCodeProcess(pi->hProcess, &exitCode);
        CloseHandle(pi->hThread);
        CloseHandle(pi->hProcess);
        return exitCode == STILL_ACTIVE ? 99 : exitCode;
    }
    std::string ClientJournal() {
        std::string text;
        // The result is not checked because the callers poll, and the host may not have created
        // its journal yet.
        wltest::ReadWholeFile(program.Path(L"client_journal.txt"), &text);
        return text;
    }
    // The logger's journal and every file under the data root, with their contents.
    std::vector<std::pair<std::wstring, std::string>> WrittenFiles() {
        std::vector<std::wstring> files = {root.Path(L"logger.txt")};
        // A list of folders still to visit takes the place of recursion: each pass takes one off
        // the end and adds the subfolders it finds.
        std::vector<std::wstring> folders = {data};
        while (!folders.empty()) {
            const std::wstring folder = folders.back();
            folders.pop_back();
            WIN32_FIND_DATAW found;
            HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &found);
            if (find == INVALID_HANDLE_VALUE) continue;
            do {
                const std::wstring name = found.cFileName;
                // Without this the walk would enter the same folder again and again and not come
                // to an end.
                if (name == L"." || name == L"..") continue;
                if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                    folders.push_back(folder + L"\\" + name);
                else
                    files.push_back(folder + L"\\" + name);
            } while (FindNextFileW(find, &found));
            FindClose(find);
        }
        std::vector<std::pair<std::wstring, std::string>> contents;
        for (const auto& file : files) {
            std::string bytes;
            // A file that cannot be read is left out of the result, so callers check how many came
            // back before they rely on the search.
            if (wltest::ReadWholeFile(file, &bytes)) contents.emplace_back(file, bytes);
        }
        return contents;
    }
    // No needle of 8 bytes or more in any of the contents.
    static void ExpectNoSecret(const std::vector<std::pair<std::wstring, std::string>>& contents,
                               const std::vector<std::string>& needles) {
        // Shorter needles are passed over: a few bytes can turn up by chance, and an empty one is
        // found in any content. Callers that depend on a needle check first that it is long
        // enough.
        for (const auto& c : contents)
            for (const auto& needle : needles)
                if (needle.size() >= 8) {
                    // On a failure the message gives the file and the position of the match, not
                    // the needle itself.
                    EXPECT_EQ(std::string::npos, c.second.find(needle)) << wltest::Utf8(c.first);
                }
    }
    // Searches from the end, because several hosts may append to one journal and the last value is
    // the current one. With "info lwid 1001" on a line, the field "lwid" gives "1001". A field
    // that was not written gives an empty string.
    std::string InfoValue(const std::string& journal, const std::string& field) {
        const std::string key = "info " + field + " ";
        const size_t at = journal.rfind(key);
        if (at == std::string::npos) return std::string();
        const size_t start = at + key.size();
        return journal.substr(start, journal.find('\n', start) - start);
    }
    // Kept apart from `root` because this folder holds the secrets file, which would otherwise be
    // found by the search through the written files.
    wltest::TempFolder program;
    wltest::TempFolder root;
    std::wstring data;
    std::string tag;
    std::wstring suffix;
    std::string secrets;
    // Handles that must outlive the hosts. TearDown closes them, also when an ASSERT has left the
    // test early.
    std::vector<HANDLE> held;
};

// The hosts run one after the other on one data root: "login", "auto", "reports" and "logout".
// This process keeps the shared objects open all the while, so the block can be read after each
// host has gone. The search for secrets comes last, when everything has been written.
TEST_F(AccountDll, SignInShareSignInAgainAndSignOutWithoutLeavingASecret) {
    // Tells the server which name and password to expect. They are percent-encoded because a bare
    // ampersand inside them would end the value early.
    ASSERT_TRUE(Control(tag, "/api/access_token_simple",
                        "reply=login_ok.xml&user=" + wltest::Utf8(gryd::PercentEncode(kUser)) +
                            "&password=" + wltest::Utf8(gryd::PercentEncode(kPassword))));
    // The first host: it signs in, then waits for this process to read the block.
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    std::wstring command = Command(L"login \"" + kUser + L"\" \"" + kPassword + L"\"");
    // Made before the host starts, under a name that carries the suffix. It is a manual-reset
    // event, so it stays set even if the host begins to wait after SetEvent.
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, (L"gryd_e2e_go" + suffix).c_str());
    ASSERT_NE(nullptr, go);
    ASSERT_TRUE(CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    // Only remembered here and asserted further down: leaving the test now would keep the host
    // waiting for `go`.
    const bool published = wltest::WaitFor([&] { return ClientJournal().find("published") != std::string::npos; }, 60000);
    // Hold the three objects, so that the later hosts find them.
    for (const wchar_t* name : {gryd::kSharedLoginExistsName, gryd::kSharedLoginLockName}) {
        // Opened while the host is still held up, since the objects could vanish with its last
        // handle.
        HANDLE h = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, (name + suffix).c_str());
        if (h) held.push_back(h);
    }
    // FILE_MAP_READ is for the view, READ_CONTROL for reading the access list further down.
    HANDLE mapping = OpenFileMappingW(FILE_MAP_READ | READ_CONTROL, FALSE, (gryd::kSharedLoginMappingName + suffix).c_str());
    // The host may end from here on, so everything that depends on it being alive has to come
    // before this line.
    SetEvent(go);
    DWORD exitCode = Ended(&pi);
    CloseHandle(go);
    ASSERT_TRUE(published) << ClientJournal();
    EXPECT_EQ(0u, exitCode) << ClientJournal();
    ASSERT_NE(nullptr, mapping);
    ASSERT_EQ(2u, held.size());
    // From here TearDown owns the mapping handle, so it is not closed in the test.
    held.push_back(mapping);

    std::string journal = ClientJournal();
    EXPECT_NE(std::string::npos, journal.find("desktop 0 ")) << journal;  // signed out: nothing
    EXPECT_NE(std::string::npos, journal.find("event 101 0")) << journal;
    const std::string token = InfoValue(journal, "token");
    const std::string tokenSecret = InfoValue(journal, "tokenSecret");
    // The token the host reports must be the very one the server's journal says it issued for the
    // first sign-in.
    EXPECT_EQ(token, JsonText(Journal(tag, "/api/access_token_simple").at(0), "issued"));
    EXPECT_EQ("1001", InfoValue(journal, "lwid"));
    EXPECT_EQ(wltest::Utf8(kUser), InfoValue(journal, "userName"));
    const std::wstring face = data + L"\\Lorrow\\common\\users\\1001\\face.jpg";
    EXPECT_EQ(wltest::Utf8(face), InfoValue(journal, "face"));
    std::string faceBytes;
    EXPECT_TRUE(wltest::ReadWholeFile(face, &faceBytes));
    const std::wstring record = data + L"\\Lorrow\\Wareloom\\lwli.dat";
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(record.c_str()));

    // The block as a second process reads it.
    const std::uint8_t* view = static_cast<const std::uint8_t*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 2048));
    ASSERT_NE(nullptr, view);
    std::map<std::wstring, std::wstring> items;
    size_t length = 0;
    // Cleared on each try, so an item from an earlier, incomplete parse cannot pass for a current
    // one.
    EXPECT_TRUE(wltest::WaitFor([&] {
        items.clear();
        return ParseBlock(view, 2048, &items, &length) && items[L"loginstatus"] == L"1";
    }));
    EXPECT_EQ(Wide(token), items[L"token"]);
    EXPECT_EQ(L"1001", items[L"lwid"]);
    EXPECT_EQ(kUser, items[L"username"]);
    // Asked with count, as the index operator would itself add the key.
    EXPECT_EQ(0u, items.count(L"password"));
    // The whole 2048 bytes are searched, not only the parsed items, so remains behind the last
    // item are covered too.
    const std::string blockBytes(reinterpret_cast<const char*>(view), 2048);
    EXPECT_EQ(std::string::npos, blockBytes.find(Utf16Bytes(kPassword)));
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, GetSecurityInfo(mapping, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                             &dacl, nullptr, &descriptor));
    // An object with a null access list is open to everyone, so this has to be ruled out before
    // the entries are counted.
    ASSERT_NE(nullptr, dacl);
    ASSERT_EQ(2u, dacl->AceCount);
    HANDLE me = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &me));
    // Holds the TOKEN_USER together with the SID it points to, so it has to stay in place until
    // the loop is done.
    std::uint8_t user[256];
    DWORD size = sizeof user;
    ASSERT_TRUE(GetTokenInformation(me, TokenUser, user, size, &size));
    CloseHandle(me);
    // With exactly two entries, and one seen for the user and one for the system, there is no room
    // for a third party.
    bool sawUser = false, sawSystem = false;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
        ASSERT_EQ(ACCESS_ALLOWED_ACE_TYPE, ace->Header.AceType);
        PSID sid = &ace->SidStart;
        sawUser |= EqualSid(sid, reinterpret_cast<TOKEN_USER*>(user)->User.Sid) != 0;
        sawSystem |= IsWellKnownSid(sid, WinLocalSystemSid) != 0;
    }
    // `dacl` points into this descriptor, so it is freed only after the loop.
    LocalFree(descriptor);
    EXPECT_TRUE(sawUser);
    EXPECT_TRUE(sawSystem);

    // A new host on the same folder signs in from the saved login; another signs out.
    DeleteFileW(program.Path(L"client_journal.txt").c_str());
    EXPECT_EQ(0u, Run(L"auto")) << ClientJournal();
    EXPECT_NE(std::string::npos, ClientJournal().find("event 101 0"));
    // The server's journal runs on across the hosts: one request from "login" and one from "auto".
    EXPECT_EQ(2u, Journal(tag, "/api/access_token_simple").size());
    // Run reports, a heartbeat and two jump addresses, which this test fetches in the
    // browser's place.
    // The host stays until the server has logged them all.
    DeleteFileW(program.Path(L"client_journal.txt").c_str());
    // The first event was closed above. Were a handle to it still open, this call would return
    // that event, already set, and the host would not wait.
    go = CreateEventW(nullptr, TRUE, FALSE, (L"gryd_e2e_go" + suffix).c_str());
    ASSERT_NE(nullptr, go);
    command = Command(L"reports");
    ASSERT_TRUE(CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    const bool reported = wltest::WaitFor([&] {
        return Journal(tag, "/api/run_soft").size() >= 3 && !Journal(tag, "/api/heartbeat").empty();
    }, 60000);
    SetEvent(go);
    exitCode = Ended(&pi);
    CloseHandle(go);
    EXPECT_TRUE(reported) << ClientJournal();
    EXPECT_EQ(0u, exitCode) << ClientJournal();
    const auto reports = Journal(tag, "/api/run_soft");
    // The wait above is content with three or more; here a report sent twice would show.
    ASSERT_EQ(3u, reports.size());
    EXPECT_EQ("6A1E9F62-3C4B-4D8E-9F10-0123456789AB", JsonText(reports[0], "app_id"));
    EXPECT_EQ("0B7D3C1A-58E2-4F6B-A9C4-2D1E0F3B5A77", JsonText(reports[1], "app_id"));
    EXPECT_EQ("7A2B0C4D-1111-4222-8333-944455556666", JsonText(reports[2], "app_id"));
    EXPECT_EQ("1001", JsonText(reports[0], "lw"));
    EXPECT_EQ("Wareloom 1.0", JsonText(reports[0], "productinfo"));
    const auto heartbeats = Journal(tag, "/api/heartbeat");
    ASSERT_EQ(1u, heartbeats.size());
    EXPECT_EQ("6A1E9F62,0B7D3C1A; 7A2B0C4D x", JsonText(heartbeats[0], "app_ids"));
    std::vector<std::string> jumps;
    const std::string reportsJournal = ClientJournal();
    // Each address runs from behind "jump " to the end of its line. The step of 5 is the length of
    // that word with its space, so the next search starts behind the current match.
    for (size_t at = 0; (at = reportsJournal.find("jump ", at)) != std::string::npos; at += 5)
        jumps.push_back(reportsJournal.substr(at + 5, reportsJournal.find('\n', at) - at - 5));
    ASSERT_EQ(2u, jumps.size());
    EXPECT_NE(jumps[0], jumps[1]);
    for (const auto& url : jumps) {
        // A new state for each address, so the second request carries nothing over from the first.
        gryd::AccountState browser;
        gryd::ResponseBuffer buffer;
        EXPECT_EQ(200, gryd::HttpGet(Wide(url).c_str(), &browser, &buffer)) << url;
    }
    EXPECT_EQ(2u, Journal(tag, "/user/jump").size());
    // The client journal is not deleted before this run, so the lines of "reports" are still in it
    // and InfoValue has to take the last "loggedIn".
    EXPECT_EQ(0u, Run(L"logout")) << ClientJournal();
    journal = ClientJournal();
    EXPECT_NE(std::string::npos, journal.find("event 102 0")) << journal;
    EXPECT_EQ("0", InfoValue(journal, "loggedIn"));
    // Goes through the requests of all the hosts so far, not only those of the last one. Requests
    // for the face picture are left out.
    for (const auto& line : Journal(tag))
        if (line.find("\"/face/") == std::string::npos) {
            EXPECT_NE(std::string::npos, line.find("\"verdict\": \"ok")) << line;
        }
    ASSERT_EQ(1u, Journal(tag, "/api/logout").size());
    items.clear();
    ASSERT_TRUE(ParseBlock(view, 2048, &items, &length));
    // 12 bytes of header, 24 for "loginstatus" with its zero (12 characters), 4 for "0" with its
    // zero and 2 for the empty string make 42. The other items of the login must be gone.
    EXPECT_EQ(42u, length);
    ASSERT_EQ(1u, items.size());
    EXPECT_EQ(L"0", items[L"loginstatus"]);
    const std::string blockAfter(reinterpret_cast<const char*>(view), 2048);
    UnmapViewOfFile(view);

    // No secret anywhere: the saved record (raw and deciphered), every file of the data
    // root, the logger's journal.
    const std::string recordKey = IniValue(secrets, "Login", "RecordKey");
    const std::string consumer = IniValue(secrets, "WebApi", "ConsumerSecret");
    // The length of a DES key, and also the shortest needle that ExpectNoSecret looks for.
    ASSERT_EQ(8u, recordKey.size());
    std::vector<std::string> needles = {consumer, recordKey, tokenSecret, wltest::Utf8(kPassword),
                                        Utf16Bytes(kPassword), Utf16Bytes(Wide(tokenSecret)),
                                        Utf16Bytes(Wide(consumer))};
    for (const auto& line : Journal(tag, "/api/access_token_simple")) {
        // The signature differs from the password itself, so it is searched for separately, in
        // UTF-8 and UTF-16, for each sign-in.
        needles.push_back(JsonText(line, "pass_signature"));
        needles.push_back(Utf16Bytes(Wide(JsonText(line, "pass_signature"))));
    }
    std::string raw;
    ASSERT_TRUE(wltest::ReadWholeFile(record, &raw));
    std::string deciphered = raw;
    // Works in place on a copy and starts behind the first 8 bytes, which stay as they are in the
    // file. The raw record needs no entry of its own below, as WrittenFiles finds it under the
    // data root.
    gryd::DesCryptBlocksWithKey(reinterpret_cast<const std::uint8_t*>(recordKey.data()),
                                static_cast<unsigned>(deciphered.size() - 8),
                                reinterpret_cast<std::uint8_t*>(&deciphered[8]), 1);  // whole blocks only matter
    std::vector<std::pair<std::wstring, std::string>> contents = {{L"lwli.dat deciphered", deciphered},
                                                                   {L"the shared block", blockAfter}};
    for (auto& file : WrittenFiles()) contents.push_back(std::move(file));
    // The two entries above plus at least two files; a walk that found nothing would otherwise
    // pass the search unnoticed.
    EXPECT_GE(contents.size(), 4u);
    ExpectNoSecret(contents, needles);
    std::string logger;
    ASSERT_TRUE(wltest::ReadWholeFile(root.Path(L"logger.txt"), &logger));
    // Shows that the logger did write to this file and that its text is readable, so the search
    // through it above meant something.
    EXPECT_NE(std::string::npos, logger.find("login success! lwid=1001")) << logger;
}

// Whether a file holds `text` in UTF-8 or UTF-16.
bool FileHolds(const std::wstring& path, const std::wstring& text) {
    std::string bytes;
    // A missing file counts as not holding the text, so a caller that expects absence needs a
    // second check that the file is there.
    if (!wltest::ReadWholeFile(path, &bytes)) return false;
    return bytes.find(wltest::Utf8(text)) != std::string::npos || bytes.find(Utf16Bytes(text)) != std::string::npos;
}

// One host through the whole account after an interactive login, on a virtual clock this
// test moves: synchronisation with a delete the server refuses until the retry pass, the
// list on request, a pushed message, an authorisation, the archives (on the setting's
// "idata", while update.cfg names another prefix), and a release while requests run.
TEST_F(AccountDll, TheAccountScenarioOnAVirtualClock) {
    // A tag of its own gives the archives' server a separate journal, which later shows which
    // address each request went to.
    const std::string archiveTag = tag + "d";
    // The setting names the archives' server; update.cfg names every other endpoint.
    ASSERT_TRUE(wltest::WriteWholeFile(program.Path(L"gryd_secrets.ini"),
                                       secrets + "[Servers]\r\nidata=" + wltest::Utf8(ServerBase(archiveTag)) +
                                           "\r\npush=" + wltest::Utf8(ServerBase(tag)) + "\r\n"));
    // Shared memory without a file behind it. The first four bytes of the view are the tick count
    // that this test moves, starting at 5000.
    HANDLE clockMapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                             (L"gryd_e2e_clock" + suffix).c_str());
    ASSERT_NE(nullptr, clockMapping);
    held.push_back(clockMapping);
    volatile LONG* ticks = static_cast<volatile LONG*>(MapViewOfFile(clockMapping, FILE_MAP_WRITE, 0, 0, 4));
    ASSERT_NE(nullptr, ticks);
    *ticks = 5000;
    // Has to be set before CreateProcessW, as the host gets its copy of the environment when it
    // starts.
    SetEnvironmentVariableW(L"WARELOOM_GRYD_CLOCK", (L"gryd_e2e_clock" + suffix).c_str());
    // An auto-reset event, unlike the one in the first test: each SetEvent releases one wait, so
    // the same event takes the host from "queued" to "listed" to "tearing" and on to its end.
    HANDLE go = CreateEventW(nullptr, FALSE, FALSE, (L"gryd_e2e_go" + suffix).c_str());
    ASSERT_NE(nullptr, go);
    held.push_back(go);

    for (const auto& c : std::vector<std::pair<std::string, std::string>>{
             {"/api/access_token_simple", "reply=login_ok.xml"},
             {"/api/software_list", "reply=software_list.xml"},
             {"/api/software_delete", "status=500"},
             {"/api/info", "reply=info_m5.xml"},
             {"/api/request_token", "reply=request_token.xml"},
             {"/api/access_token", "reply=access_token.xml"}})
        ASSERT_TRUE(Control(tag, c.first, c.second));
    ASSERT_TRUE(Control(archiveTag, "/api/get_archives", "reply=archives.xml"));
    ASSERT_TRUE(Control(archiveTag, "/api/download", "status=404"));
    const std::wstring files = root.MakeFolder(L"files") + L"\\";
    // The length is given because the text has a zero inside: 4 + 1 + 5 = 10 bytes. Without it the
    // string would end after "kept".
    const std::string kept("kept\0bytes", 10);
    ASSERT_TRUE(wltest::WriteWholeFile(files + L"first.txt", "first"));
    ASSERT_TRUE(wltest::WriteWholeFile(files + L"save.7z", std::string(3000, 's')));
    ASSERT_TRUE(wltest::WriteWholeFile(files + L"existing.bin", kept));

    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    // The folder without its backslash: one before the closing quote would escape it.
    std::wstring command = Command(L"scenario \"" + kUser + L"\" \"" + kPassword + L"\" \"" +
                                   files.substr(0, files.size() - 1) + L"\"");
    ASSERT_TRUE(CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    // The line end is part of the search, so a step counts only once its line has been written in
    // full.
    auto reached = [&](const char* what) {
        return wltest::WaitFor([&] { return ClientJournal().find(std::string(what) + "\n") != std::string::npos; },
                               90000);
    };
    // Moves the clock a second at a time until `done`; the number of seconds moved.
    auto advanceUntil = [&](const std::function<bool()>& done) {
        // The condition is tested before the clock moves, so 0 means it already held. If 120 real
        // seconds pass first the result is -1, which is why callers compare with 0 or more.
        int seconds = 0;
        const bool ok = wltest::WaitFor(
            [&] {
                if (done()) return true;
                // Interlocked, because the host reads the same memory from another process.
                InterlockedExchangeAdd(ticks, 1000);
                ++seconds;
                // Gives the host real time to act on each virtual second; 60 of them take at least
                // 1.2 seconds here.
                Sleep(20);
                return false;
            },
            120000);
        return ok ? seconds : -1;
    };
    const std::wstring host = data + L"\\Lorrow\\Wareloom\\";
    const std::wstring syncFile = host + L"syndata\\1001.xml";
    const wchar_t kA[] = L"7A2B0C4D-1111-4222-8333-944455556666";
    const wchar_t kB[] = L"6A1E9F62-3C4B-4D8E-9F10-0123456789AB";
    const wchar_t kC[] = L"0B7D3C1A-58E2-4F6B-A9C4-2D1E0F3B5A77";

    // Synchronisation: two syncs of A, one of B, a delete of C the server refuses.
    ASSERT_TRUE(reached("queued")) << ClientJournal();
    ASSERT_GE(advanceUntil([&] {
                  return Journal(tag, "/api/software_sync").size() >= 3 && Journal(tag, "/api/software_delete").size() >= 1;
              }),
              0);
    auto syncs = Journal(tag, "/api/software_sync");
    ASSERT_EQ(3u, syncs.size());
    EXPECT_EQ(wltest::Utf8(kA), JsonText(syncs[0], "app_id"));
    EXPECT_EQ(wltest::Utf8(kA), JsonText(syncs[1], "app_id"));
    EXPECT_EQ(wltest::Utf8(kB), JsonText(syncs[2], "app_id"));
    EXPECT_EQ(wltest::Utf8(kC), JsonText(Journal(tag, "/api/software_delete")[0], "app_id"));
    // Polled, because the host updates the file in its own time after the server has answered.
    EXPECT_TRUE(wltest::WaitFor([&] { return FileHolds(syncFile, kC); }));
    // The retry pass of cycle 62 sends the delete again; then the file lets C go.
    ASSERT_TRUE(Control(tag, "/api/software_delete", "status=200"));
    // The answer was changed to 200 before the clock moves on; otherwise the retry would be
    // refused as well.
    const int seconds = advanceUntil([&] { return Journal(tag, "/api/software_delete").size() >= 2; });
    // Not before cycle 62 (a cycle may take longer than the second the test moves).
    EXPECT_GE(seconds, 55);
    EXPECT_TRUE(wltest::WaitFor([&] { return !FileHolds(syncFile, kC); })) << wltest::Utf8(syncFile);
    // Also proves that the file exists, since the wait above would be satisfied by a missing one.
    EXPECT_TRUE(FileHolds(syncFile, kA) && FileHolds(syncFile, kB));
    // The refused delete and the one retry, with no further attempt between them.
    EXPECT_EQ(2u, Journal(tag, "/api/software_delete").size());
    SetEvent(go);

    // startSoftwareSync: the anonymous list replaces the desktop library (A's entry goes).
    ASSERT_TRUE(reached("listed")) << ClientJournal();
    const auto lists = Journal(tag, "/api/software_list");
    ASSERT_EQ(2u, lists.size());
    // An empty token in the request marks the list as anonymous, while `lw` still carries the
    // account's number.
    EXPECT_NE(std::string::npos, lists[1].find("\"oauth_token\": \"\"")) << lists[1];
    EXPECT_EQ("1001", JsonText(lists[1], "lw"));
    const std::wstring desktop = host + L"desktoplib.xml";
    EXPECT_TRUE(FileHolds(desktop, L"Demo_desk.lnk") && FileHolds(desktop, L"Second_desk.lnk"));
    EXPECT_FALSE(FileHolds(desktop, L"A_desk.lnk"));
    const std::string listedJournal = ClientJournal();
    size_t lists103 = 0;
    for (size_t at = 0; (at = listedJournal.find("event 103 0\n", at)) != std::string::npos; ++at) ++lists103;
    EXPECT_EQ(2u, lists103) << listedJournal;
    // The tear-down's requests hang on the server.
    ASSERT_TRUE(Control(tag, "/api/software_sync", "delay=60000"));
    // Both delays are set before `go`, as the host may send these requests as soon as it is
    // released.
    ASSERT_TRUE(Control(archiveTag, "/api/comparison_download", "delay=60000"));
    SetEvent(go);

    ASSERT_TRUE(reached("tearing")) << ClientJournal();
    // Looks for the line that records a request's arrival, since the answers to these requests are
    // held back for a minute. The verdict check further down passes over such lines.
    auto arrived = [&](const std::string& t, const std::string& path) {
        for (const auto& line : Journal(t))
            if (line.find("\"arrived\": \"" + path + "\"") != std::string::npos) return true;
        return false;
    };
    // The release may begin only when both requests are hanging on the server, or it would not be
    // tested against running requests.
    EXPECT_GE(advanceUntil([&] {
                  return arrived(tag, "/api/software_sync") && arrived(archiveTag, "/api/comparison_download") &&
                         !Journal(tag, "/api/run_soft").empty();
              }),
              0);
    SetEvent(go);
    WaitForSingleObject(pi.hProcess, 90000);
    DWORD exitCode = 99;
    GetExitCodeProcess(pi.hProcess, &exitCode);
    // Ends a host that is still running after the wait, so that it does not outlast the test. The
    // exit code has been read already, and for a host that has ended the call changes nothing.
    TerminateProcess(pi.hProcess, 98);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    const std::string journal = ClientJournal();
    EXPECT_EQ(0u, exitCode) << journal;
    // The release ended the hanging requests (the server would answer after a minute) and
    // left no thread behind.
    const size_t at = journal.find("uninit ");
    ASSERT_NE(std::string::npos, at) << journal;
    // The number starts 7 characters on, behind "uninit ". The limit of 10000 is far below the
    // delay of 60000 on the server, so waiting for the answers would fail here.
    EXPECT_LT(std::stoul(journal.substr(at + 7)), 10000u) << journal;
    EXPECT_NE(std::string::npos, journal.find("download-after 1\n")) << journal;
    EXPECT_NE(std::string::npos, journal.find("threads-left 0\n")) << journal;

    // The pushed message and the counters it moved.
    const auto infos = Journal(tag, "/api/info");
    ASSERT_EQ(1u, infos.size());
    EXPECT_EQ("m0", JsonText(infos[0], "lastNumber"));
    EXPECT_EQ("small", JsonText(infos[0], "smallVersion"));
    EXPECT_EQ("1001", JsonText(infos[0], "lw"));
    EXPECT_NE(std::string::npos, journal.find("push m5 Notice \xe5\x91\x8a\xe7\x9f\xa5\n")) << journal;
    const std::wstring counters = host + L"infopush.cfg";
    // The default of 0 also covers a key that was not written; the two counters below must really
    // be in the file.
    EXPECT_EQ(0u, GetPrivateProfileIntW(L"unsuccess", L"count", 0, counters.c_str()));
    EXPECT_EQ(1u, GetPrivateProfileIntW(L"success", L"count", 0, counters.c_str()));
    EXPECT_EQ(1u, GetPrivateProfileIntW(L"delay", L"count", 0, counters.c_str()));

    // The authorisation: 151 with the callback and the key, 152 with 0, signed in with
    // the access pair.
    const std::string requestToken = JsonText(Journal(tag, "/api/request_token").at(0), "issued");
    const std::string accessToken = JsonText(Journal(tag, "/api/access_token").at(0), "issued");
    EXPECT_NE(std::string::npos, journal.find("auth151 k1 http://auth.invalid/authorize?t=" + requestToken + "\n"))
        << journal;
    EXPECT_NE(std::string::npos, journal.find("auth152 k1 0\n")) << journal;
    // InfoValue takes the last token in the journal, so this fails if the token from the login is
    // still in use after the authorisation.
    EXPECT_EQ(accessToken, InfoValue(journal, "token"));
    EXPECT_EQ("1", InfoValue(journal, "loggedIn"));

    // The archives, all on the setting's address; the application status on update.cfg's.
    EXPECT_NE(std::string::npos, journal.find("archives 2 0\n")) << journal;
    EXPECT_NE(std::string::npos, journal.find("archive 6A1E9F62-3C4B-4D8E-9F10-0123456789AB Save 1\n")) << journal;
    EXPECT_NE(std::string::npos, journal.find("download 1\n")) << journal;
    std::string bytes;
    ASSERT_TRUE(wltest::ReadWholeFile(files + L"existing.bin", &bytes));
    // The server answers the download with 404, and the file already in that place must keep its
    // 10 bytes.
    EXPECT_EQ(kept, bytes);
    EXPECT_NE(std::string::npos, journal.find("upload 0\n")) << journal;
    EXPECT_NE(std::string::npos, journal.find("rename 0\n")) << journal;
    // Each path must show up in one journal and be absent from the other, so a request sent to
    // both addresses would fail too.
    for (const char* path : {"/api/get_archives", "/api/download", "/api/upload", "/api/chang_version_name"}) {
        EXPECT_FALSE(Journal(archiveTag, path).empty()) << path;
        EXPECT_TRUE(Journal(tag, path).empty()) << path;
    }
    EXPECT_FALSE(Journal(tag, "/api/get_nanny_apps").empty());
    EXPECT_TRUE(Journal(archiveTag, "/api/get_nanny_apps").empty());
    for (const std::string& t : {tag, archiveTag})
        for (const auto& line : Journal(t))
            if (line.find("\"arrived\"") == std::string::npos && line.find("\"/face/") == std::string::npos) {
                EXPECT_NE(std::string::npos, line.find("\"verdict\": \"ok")) << line;
            }

    // No secret in what the service wrote.
    const std::string consumer = IniValue(secrets, "WebApi", "ConsumerSecret");
    const std::string recordKey = IniValue(secrets, "Login", "RecordKey");
    std::vector<std::string> needles = {consumer, recordKey, wltest::Utf8(kPassword), Utf16Bytes(kPassword),
                                        Utf16Bytes(Wide(consumer))};
    const std::string tokenSecret = InfoValue(journal, "tokenSecret");  // the access pair's
    // Either value is under 8 bytes, so ExpectNoSecret would skip it and the search would prove
    // nothing.
    ASSERT_FALSE(tokenSecret.empty() || tokenSecret == "(null)");
    needles.push_back(tokenSecret);
    needles.push_back(Utf16Bytes(Wide(tokenSecret)));
    const auto written = WrittenFiles();
    // The logger's journal and at least four files from the data root, so the search does not run
    // on an almost empty list.
    EXPECT_GE(written.size(), 5u);
    ExpectNoSecret(written, needles);
}

// Both runs append to the same client journal, which is read once at the end and must then hold
// one identifier from each process.
TEST_F(AccountDll, GenUuidIsTheSameInTwoProcesses) {
    EXPECT_EQ(0u, Run(L"uuid"));
    EXPECT_EQ(0u, Run(L"uuid"));
    const std::string journal = ClientJournal();
    EXPECT_NE(std::string::npos, journal.find("uuid49 0\n"));
    std::vector<std::string> ids;
    // The space after "uuid" matters: a "uuid49 0" line does not match, so only the lines with an
    // identifier are collected.
    for (size_t at = 0; (at = journal.find("uuid ", at)) != std::string::npos; at += 5)
        ids.push_back(journal.substr(at + 5, journal.find('\n', at) - at - 5));
    ASSERT_EQ(2u, ids.size());
    EXPECT_EQ(32u, ids[0].size());
    EXPECT_EQ(ids[0], ids[1]);
}

}  // namespace
