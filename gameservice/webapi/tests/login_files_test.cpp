// lwli.dat (field order, block padding, the protected values, older files, another
// computer) and the syndata list file, read back by the test with the test's own key.
#include "account_test_env.h"

#include <cstring>
#include <map>

#include "data_folders.h"
#include "hash_routines.h"

namespace {

using namespace gryd;
using namespace grydtest;

// The same eight characters go into the settings text below and into this test's own cipher calls,
// so a record written by the service can be read here and a file made here can be read by the
// service.
const char kKey[] = "k3yK3y12";
const std::string kSecrets = std::string("[Login]\r\nRecordKey=") + kKey +
                             "\r\n[WebApi]\r\nConsumerSecret=0123456789abcdefghijABCDEFGHIJ-_\r\n";

// The buffer is zero-filled and one character longer than the size passed in, so the result is
// terminated, and a failed call gives an empty string.
std::wstring ComputerName() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 2] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    GetComputerNameW(name, &size);
    return name;
}

struct Record {
    std::uint32_t length;
    std::wstring text;
};

// The records of a lwli.dat, deciphered with the test key.
std::vector<Record> ReadRecords(const std::wstring& path, std::uint32_t* count = nullptr) {
    std::string bytes;
    std::vector<Record> out;
    // A missing file and one shorter than the 8-byte header both give an empty list, and *count
    // then keeps the caller's value.
    if (!wltest::ReadWholeFile(path, &bytes) || bytes.size() < 8) return out;
    auto u32 = [&bytes](size_t at) {
        // Each byte goes through unsigned char, since a plain char of 0x80 or more would
        // sign-extend and spoil the bytes above it. The top byte is widened before its shift so
        // that it cannot land in an int's sign bit.
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at]) |
                                          (static_cast<unsigned char>(bytes[at + 1]) << 8) |
                                          (static_cast<unsigned char>(bytes[at + 2]) << 16) |
                                          (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24));
    };
    // The header's count is merely reported. The loop below runs on the file's length, so a test
    // can check one against the other.
    if (count) *count = u32(4);
    size_t at = 8;
    while (at + 4 <= bytes.size()) {
        const std::uint32_t n = u32(at);
        at += 4;
        std::vector<std::uint8_t> body(bytes.begin() + at, bytes.begin() + at + n);
        at += n;
        // The last argument picks the direction: 1 deciphers here, 0 enciphers in WriteOlderFile.
        // The length is in bytes, not characters.
        DesCryptBlocksWithKey(reinterpret_cast<const std::uint8_t*>(kKey), n, body.data(), 1);
        std::wstring text;
        for (size_t i = 0; i + 1 < body.size(); i += 2) {
            // Text is stored as 16-bit units, low byte first. The first zero unit ends it, which
            // drops block padding: 48 bytes holding 22 characters give back 22.
            const wchar_t c = static_cast<wchar_t>(body[i] | (body[i + 1] << 8));
            if (!c) break;
            text += c;
        }
        // The stored length is kept beside the text because the tests check padding, which the
        // text no longer shows.
        out.push_back({n, text});
    }
    return out;
}

// Writes records as an older writer did: N is the text's own length (a partial last
// block stays as it is).
void WriteOlderFile(const std::wstring& path, const std::vector<std::wstring>& texts) {
    std::string bytes;
    auto put32 = [&bytes](std::uint32_t v) {
        // Low byte first, to match u32 above: 26 becomes 1A 00 00 00.
        for (int i = 0; i < 4; ++i) bytes += static_cast<char>(v >> (8 * i));
    };
    put32(1);
    put32(static_cast<std::uint32_t>(texts.size()));
    for (const std::wstring& text : texts) {
        std::vector<std::uint8_t> body;
        for (wchar_t c : text) {
            // Units are split low byte first, the order ReadRecords joins them in.
            body.push_back(static_cast<std::uint8_t>(c & 0xFF));
            body.push_back(static_cast<std::uint8_t>(c >> 8));
        }
        DesCryptBlocksWithKey(reinterpret_cast<const std::uint8_t*>(kKey), static_cast<unsigned>(body.size()),
                              body.data(), 0);
        put32(static_cast<std::uint32_t>(body.size()));
        bytes.append(body.begin(), body.end());
    }
    // A fatal assertion in a helper ends just the helper. The calling test goes on and would then
    // fail on what it reads back.
    ASSERT_TRUE(wltest::WriteWholeFile(path, bytes));
}

// Gives each test its own folders and settings. The constructor takes the settings text so that a
// derived fixture can leave a setting out; the folders are declared first and so outlive the
// callback.
struct LoginFiles : ::testing::Test {
    explicit LoginFiles(const std::string& secrets = kSecrets) : folders(secrets) {}
    // A new state over the same folders, which is how the tests play a restart of the program. No
    // load call follows it anywhere, so whatever login it holds was read from the file while it
    // was being set up.
    std::unique_ptr<AccountState> Fresh() {
        std::unique_ptr<AccountState> s(new AccountState());
        s->InitPaths(&callback, L"Host");
        return s;
    }
    // Fills in a login by hand, without a server. Both flags are set, and loggedIn matters most
    // here, because SaveLoginRecord refuses a state that lacks it.
    void SignIn(AccountState* s) {
        Hold hold(s->loginLock);
        LoginInfo& l = s->login;
        l.loggedIn = l.savedLogin = 1;
        l.userName = L"thirteenchars";
        // A blank, an ampersand and two non-ASCII characters, so that a lossy conversion on the
        // way to the file or back would show.
        l.password = L"pa ss&\x65e5\x672c";
        l.token = L"tok-123";
        l.tokenSecret = L"sec-456";
        l.expiration = L"2027-01-01";
        l.nickname = L"Nick";
        // The magnitude is 2^53 + 1, which a double cannot hold: a conversion through floating
        // point would come back ending in 992.
        l.lwid = -9007199254740993LL;
        l.points = L"120";
        l.rank = 7;
        l.sun = 1;
        l.moon = 2;
        l.star = 3;
    }
    AccountFolders folders;
    RecordingCallback callback;
};

// Checks the file twice, first record by record with the test's own reader, then through a second
// state. The first pass pins the format, which a plain round trip would not.
TEST_F(LoginFiles, SavesThirteenRecordsInOrderWithTheSecretsProtected) {
    auto s = Fresh();
    SignIn(s.get());
    ASSERT_EQ(1, s->SaveLoginRecord());
    EXPECT_TRUE(GetFileAttributesW(s->loginRecordPath.c_str()) & FILE_ATTRIBUTE_HIDDEN);
    std::uint32_t count = 0;
    const auto records = ReadRecords(s->loginRecordPath, &count);
    ASSERT_EQ(13u, count);
    ASSERT_EQ(13u, records.size());
    const wchar_t* names[] = {L"username", L"password", L"token", L"tokensecret", L"time", L"userdisplayname",
                              L"lwid", L"point", L"rank", L"sun", L"moon", L"star", L"machineid"};
    for (size_t i = 0; i < 13; ++i) {
        // Finding the text at position 0 means the record starts with this name and its equals
        // sign, so the loop fixes the order as well as the names.
        EXPECT_EQ(0u, records[i].text.find(std::wstring(names[i]) + L"=")) << wltest::Utf8(records[i].text);
        EXPECT_EQ(0u, records[i].length % 8);
    }
    EXPECT_EQ(L"username=thirteenchars", records[0].text);
    EXPECT_EQ(48u, records[0].length);  // 22 characters, 44 bytes, padded to 48
    EXPECT_EQ(L"lwid=-9007199254740993", records[6].text);
    EXPECT_EQ(L"machineid=" + ComputerName(), records[12].text);
    // Records 1 to 3 are the password, the token and the token secret. Their values carry the
    // {dpapi} marker even under the record cipher, while the user name and the rest are plain once
    // deciphered.
    for (int i : {1, 2, 3}) {
        EXPECT_EQ(std::wstring::npos, records[i].text.find(L"pa ss"));
        EXPECT_NE(std::wstring::npos, records[i].text.find(L"={dpapi}")) << wltest::Utf8(records[i].text);
    }
    std::string raw;
    ASSERT_TRUE(wltest::ReadWholeFile(s->loginRecordPath, &raw));
    for (const char* secret : {"tok-123", "sec-456"}) EXPECT_EQ(std::string::npos, raw.find(secret));

    auto again = Fresh();
    const LoginInfo l = again->CopyLogin();
    // Being signed in does not survive a restart. The reader sets savedLogin instead, which says
    // that a usable login was found.
    EXPECT_EQ(0, l.loggedIn);
    EXPECT_EQ(1, l.savedLogin);
    EXPECT_EQ(L"thirteenchars", l.userName);
    EXPECT_EQ(L"pa ss&\x65e5\x672c", l.password);
    EXPECT_EQ(L"tok-123", l.token);
    EXPECT_EQ(L"sec-456", l.tokenSecret);
    EXPECT_EQ(-9007199254740993LL, l.lwid);
    EXPECT_EQ(7, l.rank);
    EXPECT_EQ(3, l.star);
    EXPECT_EQ(L"Nick", l.nickname);
}

TEST_F(LoginFiles, ThirteenCharactersTakeThirtyTwoBytes) {
    auto s = Fresh();
    SignIn(s.get());
    {
        Hold hold(s->loginLock);
        s->login.nickname = L"";
        // 13 characters are 26 bytes, and the next multiple of 8 is 32.
        s->login.points = L"abcdefg";  // "point=abcdefg": 13 characters
    }
    ASSERT_EQ(1, s->SaveLoginRecord());
    const auto records = ReadRecords(s->loginRecordPath);
    ASSERT_EQ(13u, records.size());
    EXPECT_EQ(L"point=abcdefg", records[7].text);
    EXPECT_EQ(32u, records[7].length);
    // An empty value keeps its record, so the count stays 13 and the later records keep their
    // places.
    EXPECT_EQ(L"userdisplayname=", records[5].text);
}

TEST_F(LoginFiles, AnEmptyTokenPairIsSavedAsNamesAlone) {
    auto s = Fresh();
    SignIn(s.get());
    {
        Hold hold(s->loginLock);
        s->login.token.clear();
        s->login.tokenSecret.clear();
    }
    ASSERT_EQ(1, s->SaveLoginRecord());
    const auto records = ReadRecords(s->loginRecordPath);
    ASSERT_EQ(13u, records.size());
    EXPECT_EQ(L"token=", records[2].text);
    // An empty value gets no {dpapi} marker: 6 characters are 12 bytes, padded to 16.
    EXPECT_EQ(16u, records[2].length);
    EXPECT_EQ(L"tokensecret=", records[3].text);
    EXPECT_EQ(1, Fresh()->CopyLogin().savedLogin);  // the password pair is enough
}

// A new state over empty folders is not signed in. The refusal must come before the file is
// created, hence the second check.
TEST_F(LoginFiles, NothingIsSavedUnlessSignedIn) {
    auto s = Fresh();
    EXPECT_EQ(0, s->SaveLoginRecord());
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(s->loginRecordPath.c_str()));
}

TEST_F(LoginFiles, AnOlderFileWithAPartialBlockAndAPlainPasswordReadsAsBefore) {
    auto s = Fresh();
    // "password=abcd" is 13 characters: N = 26, the last 2 bytes were never enciphered.
    WriteOlderFile(s->loginRecordPath,
                   {L"username=old user", L"password=abcd", L"lwid=1001", L"machineid=" + ComputerName()});
    // Checks the hand-made file first, so that a slip in WriteOlderFile is not mistaken for one in
    // the service's reader.
    const auto records = ReadRecords(s->loginRecordPath);
    ASSERT_EQ(4u, records.size());
    EXPECT_EQ(26u, records[1].length);
    auto again = Fresh();
    const LoginInfo l = again->CopyLogin();
    EXPECT_EQ(L"old user", l.userName);
    EXPECT_EQ(L"abcd", l.password);
    EXPECT_EQ(1001, l.lwid);
    EXPECT_EQ(1, l.savedLogin);
    // The next save protects it.
    {
        // Reading set savedLogin but not loggedIn, and saving needs the latter, so it is set by
        // hand.
        Hold hold(again->loginLock);
        again->login.loggedIn = 1;
    }
    ASSERT_EQ(1, again->SaveLoginRecord());
    EXPECT_NE(std::wstring::npos, ReadRecords(again->loginRecordPath)[1].text.find(L"{dpapi}"));
}

// In each row the fields that could be read are still filled in; what is withheld is savedLogin. A
// password that cannot be unprotected comes back empty, and one malformed record costs the
// automatic login although user and password were read.
TEST_F(LoginFiles, TheCasesThatGiveNoAutomaticLogin) {
    struct Case {
        const char* name;
        std::vector<std::wstring> records;
        std::wstring user, password;
    };
    const Case cases[] = {
        {"another computer", {L"username=u", L"password=p", L"machineid=OTHER-PC"}, L"u", L"p"},
        {"a protected value that does not unprotect",
         {L"username=u", L"password={dpapi}AAAAAAAAAAAAAAAA", L"machineid=" + ComputerName()}, L"u", L""},
        {"a record without =", {L"username=u", L"password=p", L"broken", L"machineid=" + ComputerName()}, L"u", L"p"},
        {"only a user name", {L"username=u", L"machineid=" + ComputerName()}, L"u", L""},
    };
    for (const Case& c : cases) {
        // This state just supplies the path. The one under test has to be created after the file
        // is written, since the file is read during set-up.
        auto s = Fresh();
        WriteOlderFile(s->loginRecordPath, c.records);
        const LoginInfo l = Fresh()->CopyLogin();
        EXPECT_EQ(0, l.savedLogin) << c.name;
        EXPECT_EQ(c.user, l.userName) << c.name;
        EXPECT_EQ(c.password, l.password) << c.name;
    }
}

TEST_F(LoginFiles, AutoLoginOffDeletesTheRecordAndIsReadBack) {
    auto s = Fresh();
    SignIn(s.get());
    ASSERT_EQ(1, s->SaveLoginRecord());
    EXPECT_EQ(1, s->ReadAutoLogin());  // no lwli.cfg yet
    s->SetAutoLogin(0);
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(s->loginRecordPath.c_str()));
    // A new state reads the setting, so it must have reached the disk and not just the memory of
    // the first one.
    EXPECT_EQ(0, Fresh()->ReadAutoLogin());
    // The first state is still signed in, so turning the setting on again writes the deleted
    // record anew.
    s->SetAutoLogin(1);
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(s->loginRecordPath.c_str()));
}

TEST_F(LoginFiles, TheSyncListRoundTripsAndItsFileGoes) {
    auto s = Fresh();
    SignIn(s.get());
    {
        Hold hold(s->syncAppsLock);
        // One entry for each state value: 0 and 1 come back, -1 does not.
        s->syncApps = {{L"6A1E9F62-3C4B-4D8E-9F10-0123456789AB", L"t_desk", 0},
                       {L"0B7D3C1A-58E2-4F6B-A9C4-2D1E0F3B5A77", L"", 1},
                       {L"7A2B0C4D-1111-4222-8333-944455556666", L"", -1}};
    }
    s->SaveSyncAppList();
    // The file is named after the user's lwid, so each user has a separate list.
    const std::wstring file = s->syncFolder + L"-9007199254740993.xml";
    std::string xml;
    ASSERT_TRUE(wltest::ReadWholeFile(file, &xml));
    auto again = Fresh();
    {
        Hold hold(again->loginLock);
        // No login record was saved in this test, so the second state knows no user. It needs the
        // lwid to find the same file.
        again->login.loggedIn = 1;
        again->login.lwid = -9007199254740993LL;
    }
    again->LoadSyncAppList();
    ASSERT_EQ(2u, again->syncApps.size());  // the new (-1) entry is not taken
    EXPECT_EQ(L"6A1E9F62-3C4B-4D8E-9F10-0123456789AB", again->syncApps[0].appId);
    EXPECT_EQ(0, again->syncApps[0].state);
    EXPECT_EQ(1, again->syncApps[1].state);
    // A list that was read completely is deleted, so it is taken once.
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(file.c_str()));

    // A file whose last element has no "type" stays; one that is not XML stays too.
    for (const char* text : {"<syndata><apps><app appid=\"A\" type=\"0\"/><app appid=\"B\"/></apps></syndata>",
                             "<syndata><apps>"}) {
        ASSERT_TRUE(wltest::WriteWholeFile(file, text));
        again->LoadSyncAppList();
        EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(file.c_str())) << text;
    }
}

// The consumer secret stays in the settings, so the missing record key is the one difference from
// the base fixture.
struct NoRecordKey : LoginFiles {
    NoRecordKey() : LoginFiles("[WebApi]\r\nConsumerSecret=0123456789abcdefghijABCDEFGHIJ-_\r\n") {}
};

TEST_F(NoRecordKey, NoLoginIsWrittenOrRead) {
    auto s = Fresh();
    SignIn(s.get());
    EXPECT_EQ(0, s->SaveLoginRecord());
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(s->loginRecordPath.c_str()));
    // This file would give an automatic login if the key were set. The empty user name below shows
    // that no record was taken from it at all.
    WriteOlderFile(s->loginRecordPath, {L"username=u", L"password=p", L"machineid=" + ComputerName()});
    const LoginInfo l = Fresh()->CopyLogin();
    EXPECT_EQ(0, l.savedLogin);
    EXPECT_TRUE(l.userName.empty());
}

}  // namespace
