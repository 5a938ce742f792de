// The game archive requests against the scripted web API server: the list, the two
// downloads into a file, the upload of two files and the rename, always on the built-in
// "idata" address, and refused before anything is sent without a user or an argument.
#include "account_test_env.h"

#include <memory>

#include "request_signing.h"

namespace {

using namespace gryd;
using namespace grydtest;

// Both ids must match those in the server's archives.xml, since the list test compares them with
// the parsed entries.
const wchar_t kFirst[] = L"6A1E9F62-3C4B-4D8E-9F10-0123456789AB";
const wchar_t kSecond[] = L"0B7D3C1A-58E2-4F6B-A9C4-2D1E0F3B5A77";

struct Archives : AccountStateTest {
    void SetUp() override {
        AccountStateTest::SetUp();
        // update.cfg's "idata" names another prefix: the archives must not go there.
        state->endpoints.idata = ServerBase(tag + "cfg");
        // With the two sets under different tags, the journal of the plain tag shows what went to
        // the built-in address and that of the "cfg" tag shows what went to the configured one.
        state->builtin.idata = ServerBase(tag);
    }
    // The outcomes of one request type.
    std::vector<int> Codes(int type) {
        // Codes keep the order of arrival, so back() is the outcome of the latest request.
        std::vector<int> out;
        for (const auto& r : callback.Results())
            if (r.first == type) out.push_back(r.second);
        return out;
    }
};

// The lambdas capture nothing and so convert to plain function pointers, which lets one table
// drive five different calls. A null file stands for the missing argument; the rename takes no
// file, so its lambda turns that null into a null id.
TEST_F(Archives, RefusedWithoutAUserOrAnArgument) {
    const std::wstring target = folders.root().Path(L"target.bin");
    const wchar_t* file = target.c_str();
    struct Case {
        const char* name;
        int (*call)(AccountState*, const wchar_t*);
        int signedOut, missing;  // the answers without a user, and without the argument
    } cases[] = {
        {"list", [](AccountState* s, const wchar_t*) { return s->GetArchives(); }, 4, 4},
        {"comparison", [](AccountState* s, const wchar_t* f) { return s->ComparisonDownload(kFirst, f); }, 4, 2},
        {"download", [](AccountState* s, const wchar_t* f) { return s->DownloadArchive(kFirst, f); }, 4, 2},
        {"upload", [](AccountState* s, const wchar_t* f) { return s->UploadArchive(kFirst, f, f, L"v"); }, 4, 2},
        {"rename", [](AccountState* s, const wchar_t* f) { return s->ChangeVersionName(f ? kFirst : nullptr, L"v"); }, 4,
         2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.signedOut, c.call(state.get(), file)) << c.name;
        // Nobody is signed in here either, yet the answer is 2 and not 4: the argument is checked
        // before the user. The list request has no argument and answers 4 both times.
        EXPECT_EQ(c.missing, c.call(state.get(), nullptr)) << c.name;
    }
    EXPECT_EQ(2, state->DownloadArchive(nullptr, file));
    EXPECT_EQ(2, state->UploadArchive(kFirst, file, nullptr, nullptr));
    // A refusal is reported by the return value alone, with neither a request on the server nor an
    // outcome in the callback.
    EXPECT_TRUE(Journal(tag).empty());
    EXPECT_TRUE(callback.Results().empty());
}

TEST_F(Archives, TheListKeepsOnlyEntriesWithAnIdentifierAfterSuccess) {
    SignIn();
    ASSERT_TRUE(Control(tag, "/api/get_archives", "reply=archives.xml"));
    EXPECT_EQ(0, state->GetArchives());
    auto lines = Journal(tag, "/api/get_archives");
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("ok", JsonText(lines[0], "verdict")) << lines[0];
    EXPECT_EQ("1001", JsonText(lines[0], "lw"));
    auto list = state->CopyArchives();
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ(kFirst, list[0].appId);
    EXPECT_EQ(L"Save 1", list[0].versionName);
    EXPECT_EQ(L"2048", list[0].size);
    EXPECT_EQ(L"2026-12-01 10:00:00", list[0].updateTime);
    EXPECT_EQ(kSecond, list[1].appId);
    EXPECT_TRUE(list[1].versionName.empty() && list[1].size.empty() && list[1].updateTime.empty());
    EXPECT_EQ(std::vector<std::wstring>{L"开始_GetArchives"}, callback.Texts(19));

    // The order of the cases matters because the list carries over: the late file leaves 0
    // entries, the good one brings 2, the failed transfer keeps those 2, and the failure answer
    // empties them.
    struct Case {
        const char* control;
        int status;
        size_t entries;
        int code;
    } cases[] = {
        {"reply=archives_late.xml", 0, 0, 0},  // "apps" before "success"
        {"reply=archives.xml", 0, 2, 0},
        {"status=500", 1, 2, 10},  // a failed transfer leaves the list
        {"reply=fail.xml&code=6", 1, 0, 10},  // a failure answer empties it
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(Control(tag, "/api/get_archives", c.control));
        EXPECT_EQ(c.status, state->GetArchives()) << c.control;
        EXPECT_EQ(c.entries, state->CopyArchives().size()) << c.control;
        EXPECT_EQ(c.code, Codes(19).back()) << c.control;
    }
    // The server's own code, 6 in the last case, shows up only in the log text; the outcome is 10
    // for this failure and for the failed transfer alike.
    EXPECT_EQ(L"refused 6", callback.Texts(19).back());
    // The application-status request of the login went to update.cfg's address, the
    // archives never.
    const auto elsewhere = Journal(tag + "cfg");
    // This single request comes from SignIn, so a second line here would mean that a list request
    // had used the configured address.
    ASSERT_EQ(1u, elsewhere.size());
    EXPECT_EQ("/api/get_nanny_apps", JsonText(elsewhere[0], "path"));
}

TEST_F(Archives, DownloadsWriteTheBodyAndAFailureLeavesTheTarget) {
    SignIn();
    const std::wstring target = folders.root().Path(L"save.bin");
    EXPECT_EQ(0, state->DownloadArchive(kFirst, target.c_str()));
    EXPECT_EQ(0, state->ComparisonDownload(kSecond, folders.root().Path(L"compare.bin").c_str()));
    std::string body;
    ASSERT_TRUE(wltest::ReadWholeFile(target, &body));
    // The body names the tag and the application, so it shows that each download asked for its own
    // id and that the two files were not mixed up.
    EXPECT_EQ("archive " + tag + " " + wltest::Utf8(kFirst), body);
    ASSERT_TRUE(wltest::ReadWholeFile(folders.root().Path(L"compare.bin"), &body));
    EXPECT_EQ("archive " + tag + " " + wltest::Utf8(kSecond), body);
    for (const char* path : {"/api/download", "/api/comparison_download"}) {
        const auto lines = Journal(tag, path);
        ASSERT_EQ(1u, lines.size()) << path;
        EXPECT_EQ("ok", JsonText(lines[0], "verdict")) << lines[0];
    }

    // The length is given because the text has a zero inside: 4 + 1 + 5 = 10 bytes. Without it the
    // string would end after "kept", and a target cut short at that zero would go unnoticed.
    ASSERT_TRUE(wltest::WriteWholeFile(target, std::string("kept\0bytes", 10)));
    ASSERT_TRUE(Control(tag, "/api/download", "status=404"));
    EXPECT_EQ(1, state->DownloadArchive(kFirst, target.c_str()));
    ASSERT_TRUE(wltest::ReadWholeFile(target, &body));
    EXPECT_EQ(std::string("kept\0bytes", 10), body);
    // Type 21 holds the good download and then the failed one, while type 20 holds the single
    // comparison download; each kind reports under its own number.
    EXPECT_EQ((std::vector<int>{0, 10}), Codes(21));
    EXPECT_EQ((std::vector<int>{0}), Codes(20));
}

TEST_F(Archives, TheUploadSendsBothFilesAndTheRenameItsName) {
    SignIn();
    const std::wstring first = folders.root().Path(L"info.txt");
    const std::wstring archive = folders.root().Path(L"save.7z");
    ASSERT_TRUE(wltest::WriteWholeFile(first, "first"));
    ASSERT_TRUE(wltest::WriteWholeFile(archive, std::string(3000, 'a')));
    EXPECT_EQ(0, state->UploadArchive(kFirst, first.c_str(), archive.c_str(), nullptr));
    // The slash and the non-ASCII character have to survive the encoding of the request; the
    // server must see the same name in UTF-8.
    EXPECT_EQ(0, state->UploadArchive(kFirst, first.c_str(), archive.c_str(), L"Save 2/\x65e5"));
    const auto uploads = Journal(tag, "/api/upload");
    ASSERT_EQ(2u, uploads.size());
    for (const auto& line : uploads) {
        // The server checks the POST signature, two "tomvek_upload_file" parts and the size.
        EXPECT_EQ("ok", JsonText(line, "verdict")) << line;
        EXPECT_EQ("3000", JsonText(line, "archive_size"));
    }
    // JsonText would give an empty string for a missing field too, so the line is searched for the
    // empty pair itself. That proves a null name is sent as an empty field and not left out.
    EXPECT_NE(std::string::npos, uploads[0].find("\"version_name\": \"\"")) << uploads[0];
    EXPECT_EQ(wltest::Utf8(L"Save 2/\x65e5"), JsonText(uploads[1], "version_name"));

    // The server refuses with 9, but the call returns 1 and the outcome is 10, so the server's
    // number does not reach the caller through either.
    ASSERT_TRUE(Control(tag, "/api/upload", "reply=fail.xml&code=9"));
    EXPECT_EQ(1, state->UploadArchive(kFirst, first.c_str(), archive.c_str(), nullptr));
    EXPECT_EQ((std::vector<int>{0, 0, 10}), Codes(22));

    // An unescaped ampersand would end the value early and a raw space would break it, so getting
    // "v 3&x" back shows that the name was encoded.
    EXPECT_EQ(0, state->ChangeVersionName(kFirst, L"v 3&x"));
    EXPECT_EQ(0, state->ChangeVersionName(kFirst, nullptr));
    const auto renames = Journal(tag, "/api/chang_version_name");
    ASSERT_EQ(2u, renames.size());
    EXPECT_EQ("ok", JsonText(renames[0], "verdict")) << renames[0];
    EXPECT_EQ("v 3&x", JsonText(renames[0], "version_name"));
    EXPECT_NE(std::string::npos, renames[1].find("\"version_name\": \"\"")) << renames[1];
    // The one request under the "cfg" tag is again the sign-in's; no upload or rename was added to
    // it.
    EXPECT_EQ(1u, Journal(tag + "cfg").size());
}

}  // namespace
