// Beside the stages: copying the update folder's files to another folder (with a free-space
// seam), the index test of a folder, and the connection test through the scripted HTTP proxy to
// the scripted server.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include <shlobj.h>

#include <cstring>
#include <string>
#include <vector>

#include "closed_port.h"
#include "run_fixture.h"
#include "test_env.h"
#include "zel/checksum.h"
#include "zellivx/copy_tasks.h"
#include "zellivx/http_request.h"
#include "zellivx/srvcall.h"

namespace {
using namespace ZELUP;
using namespace enginetest;
using Events = std::vector<Event>;

struct SpaceSeam {
    bool fails = false;
    uint64_t available = 0;
    std::vector<std::wstring> asked;  // "<null>" for the current volume
};
// Global because the query is handed over as a plain function, which has no other way to reach the
// test's settings.
SpaceSeam g_space;
// The folder is noted before the failure is decided, so tests can check what was asked even when
// the reading fails. On failure *available is left untouched.
bool FakeFreeSpace(const wchar_t* folder, uint64_t* available) {
    g_space.asked.push_back(folder ? folder : L"<null>");
    if (g_space.fails) return false;
    *available = g_space.available;
    return true;
}

// A file an index lists: its bytes as the update folder holds them, and the "C" it must match.
struct Listed {
    // The path relative to the channel folder, with forward slashes and a trailing one, as in
    // "lang/chs/"; empty for the folder itself.
    const char* rp;
    const char* fn;
    std::string bytes;
    enum State { kReady, kMissing, kWrongCrc } state;
};

class CopyRun : public SessionRun {
protected:
    // The seam is cleared before it is installed, so no answer or recorded folder from an earlier
    // test is carried over.
    void SetUp() override {
        SessionRun::SetUp();
        g_space = SpaceSeam();
        SetFreeSpaceQueryForTests(FakeFreeSpace);
        ASSERT_TRUE(Open());
    }
    void TearDown() override {
        // Takes the fake out again, so that tests outside this fixture don't get its answers.
        SetFreeSpaceQueryForTests(nullptr);
        SessionRun::TearDown();
    }
    // Writes "<index>.txt" in the channel folder with the files and places the ready ones.
    void PlaceIndex(const std::wstring& index, const std::vector<Listed>& files) {
        std::string text =
            "[info]\r\nc=0\r\n[COMMENT]\r\nUpdateItemCount=" + std::to_string(files.size()) + "\r\n[diff]\r\ncnt=0\r\n";
        for (const Listed& f : files) {
            // Computed from the intended bytes in every state. For kWrongCrc the file on disk gets
            // an extra "x", so it differs from the index in both checksum and size.
            const uint32_t crc = Zel::Crc32OfBuffer(f.bytes.data(), f.bytes.size(), 0, 0);
            text += std::string("[") + f.fn + "]\r\nFN=" + f.fn + "\r\nSFN=" + f.fn + "\r\nRP=" + f.rp +
                    "\r\nFS=" + std::to_string(f.bytes.size()) + "\r\nCV=3\r\nC=" + std::to_string(crc) + "\r\n";
            std::wstring ready = ChannelFolder() + Wide(f.rp) + Wide(f.fn);
            // The index keeps the forward slashes, but the path on disk needs backslashes:
            // "lang/chs/" with "chs.bin" becomes lang\chs\chs.bin below the channel folder.
            for (auto& ch : ready)
                if (ch == L'/') ch = L'\\';
            // A missing file has already been written into the index text; only its bytes are left
            // out.
            if (f.state == Listed::kMissing) continue;
            CreateFolders(ready.substr(0, ready.rfind(L'\\')));
            ASSERT_TRUE(wltest::WriteWholeFile(ready, f.state == Listed::kReady ? f.bytes : f.bytes + "x"));
        }
        // Needed when all listed files are missing, because then no pass of the loop has created a
        // folder to hold the index.
        CreateFolders(ChannelFolder());
        ASSERT_TRUE(wltest::WriteWholeFile(ChannelFolder() + index + L".txt", text));
    }
    // Widens byte by byte, which is right for ASCII text only.
    static std::wstring Wide(const char* text) { return std::wstring(text, text + strlen(text)); }
    // Creates the parent folders too. The result is ignored, since the folder may well exist
    // already.
    static void CreateFolders(const std::wstring& folder) { SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr); }
    static std::string Read(const std::wstring& path) {
        std::string bytes;
        return wltest::ReadWholeFile(path, &bytes) ? bytes : "<missing>";
    }
    // The events of a copy that measured `bytes` in `files` and ended with `closing` (0: none).
    static Events CopyEvents(int bytes, int files, int closing) {
        // The measured totals come before any verdict, and 28 ends the list in every case.
        // CopyEvents(1234, 2, 31) gives 27, 13 with 1234, 14 with 2, 31 and 28.
        Events e{{'n', 27, -1}, {'s', 13, double(bytes)}, {'s', 14, double(files)}};
        if (closing) e.push_back({'n', closing, -1});
        e.push_back({'n', 28, -1});
        return e;
    }
    // Drops the 'a' events, so that the order of the others can be compared exactly; the test of
    // failing channels counts the 'a' events by themselves.
    Events NotifyAndSettings() const {
        Events out;
        for (const Event& e : journal_.events)
            if (e.kind != 'a') out.push_back(e);
        return out;
    }
};

// Together 1000 + 234 = 1234 bytes in 2 files, the numbers the expected events and the space
// checks are built on.
const std::vector<Listed> kMainFiles = {{"", "app.bin", std::string(1000, 'a'), Listed::kReady},
                                        {"lang/chs/", "chs.bin", std::string(234, 'c'), Listed::kReady}};

TEST_F(CopyRun, TheTargetMustHoldTheFilesAndEightMillionBytesMore) {
    PlaceIndex(L"main", kMainFiles);
    const std::wstring target = temp_.MakeFolder(L"target");  // without its trailing backslash
    struct Case {
        uint64_t spare;
        // The limit is inclusive. With 1234 bytes to copy, 8001233 available is refused and
        // 8001234 is accepted. The refused case must come first, because the target has to be
        // still empty when app.bin is expected to be missing.
        int32_t result;
    } cases[] = {{7999999, kCopyNotEnoughSpace}, {8000000, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spare);
        journal_.events.clear();
        g_space.asked.clear();
        g_space.available = 1234 + c.spare;
        EXPECT_EQ(session_.CopyToFolder(target.c_str()), c.result);
        EXPECT_EQ(NotifyAndSettings(), CopyEvents(1234, 2, c.result ? 31 : 0));
        EXPECT_EQ(g_space.asked, std::vector<std::wstring>{target});
        const std::string expected = c.result ? "<missing>" : std::string(1000, 'a');
        EXPECT_EQ(Read(target + L"\\Wareloom\\app.bin"), expected) << "the copy lands inside the target";
    }
    // Checked after the loop, on what the accepted case copied: subfolders keep their place, and
    // the index travels with the files.
    EXPECT_EQ(Read(target + L"\\Wareloom\\lang\\chs\\chs.bin"), std::string(234, 'c'));
    EXPECT_EQ(Read(target + L"\\Wareloom\\main.txt"), Read(ChannelFolder() + L"main.txt"));
}

TEST_F(CopyRun, WhatEndsACopyBeforeItStarts) {
    struct Case {
        const char* name;
        bool index, spaceFails;
        const wchar_t* target;
        int32_t result;
        Events events;
        // A null and an empty target both ask about the current volume, which shows that the space
        // is queried before the missing target ends the copy.
        const wchar_t* asked;
    } cases[] = {
        {"nothing to copy", false, false, L"C:\\nowhere", kCopyNothingToCopy, CopyEvents(0, 0, 30), L"C:\\nowhere"},
        {"no free-space reading", true, true, L"C:\\nowhere", kCopyNoFreeSpaceReading, CopyEvents(1234, 2, 29),
         L"C:\\nowhere"},
        {"no target", true, false, nullptr, kCopyNoTarget, CopyEvents(1234, 2, 0), L"<null>"},
        {"an empty target", true, false, L"", kCopyNoTarget, CopyEvents(1234, 2, 0), L"<null>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the index of the previous case, so the case without one really finds nothing to
        // copy.
        DeleteFileW((ChannelFolder() + L"main.txt").c_str());
        if (c.index) PlaceIndex(L"main", kMainFiles);
        journal_.events.clear();
        g_space = SpaceSeam();
        g_space.fails = c.spaceFails;
        // About a terabyte, so a lack of space can't be what ends any of these copies.
        g_space.available = 1ull << 40;
        EXPECT_EQ(session_.CopyToFolder(c.target), c.result);
        EXPECT_EQ(NotifyAndSettings(), c.events);
        EXPECT_EQ(g_space.asked, std::vector<std::wstring>{c.asked});
    }
}

TEST_F(CopyRun, EachFailingChannelAddsTwoToThePowerOfItsError) {
    const std::string bytes(100, 'z');
    const struct {
        const char* name;
        Listed::State main, sig;
        // A missing source adds 2 (error 1) and a wrong CRC adds 4 (error 2). The values are
        // summed, not combined as bits: two missing sources give 2 + 2 = 4, the same as a single
        // wrong CRC, so the result alone does not name the error.
        int32_t result;
    } cases[] = {
        {"both sources missing", Listed::kMissing, Listed::kMissing, 4},
        {"a wrong CRC and a missing source", Listed::kWrongCrc, Listed::kMissing, 6},
        {"one channel fine", Listed::kReady, Listed::kWrongCrc, 4},
        {"both fine", Listed::kReady, Listed::kReady, 0},
    };
    // This target has its trailing backslash, unlike the one in the space test, so both forms are
    // covered.
    const std::wstring target = temp_.MakeFolder(L"lan") + L"\\";
    g_space.available = 1ull << 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both sides are emptied, since a source or a copy left by the previous case would hide a
        // failure in this one.
        wltest::RemoveTree(ChannelFolder());
        wltest::RemoveTree(target + L"Wareloom");
        PlaceIndex(L"main", {{"", "main.bin", bytes, c.main}});
        PlaceIndex(L"sig", {{"", "sig.bin", bytes, c.sig}});
        journal_.events.clear();
        EXPECT_EQ(session_.CopyToFolder(target.c_str()), c.result);
        EXPECT_EQ(Read(target + L"Wareloom\\main.bin"), c.main == Listed::kReady ? bytes : "<missing>")
            << "a failing channel does not stop the other";
        EXPECT_EQ(Read(target + L"Wareloom\\sig.bin"), c.sig == Listed::kReady ? bytes : "<missing>");
        int failures = 0;
        // The comparison adds 1 for each 'a' event with code 5 and 0 for the others.
        for (const Event& e : journal_.Of('a')) failures += e.code == 5;
        EXPECT_EQ(failures, (c.main != Listed::kReady) + (c.sig != Listed::kReady)) << "one analysis error per file";
    }
}

TEST_F(CopyRun, HasIndexFileLooksUnderTheProductsFolder) {
    const std::wstring lan = temp_.MakeFolder(L"source");
    // The product folder must exist before the loop, which writes files into it without creating
    // folders.
    temp_.MakeFolder(L"source\\Wareloom");
    struct Case {
        const char* name;
        const wchar_t* file;  // below the folder, or null for none
        std::wstring folder;
        bool found;
    } cases[] = {
        {"the second channel's index, no trailing backslash", L"Wareloom\\sig.txt", lan, true},
        {"with a trailing backslash", L"Wareloom\\main.txt", lan + L"\\", true},
        {"another index", L"Wareloom\\other.txt", lan, false},
        {"an index beside the product folder", L"sig.txt", lan, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(wltest::WriteWholeFile(lan + L"\\" + c.file, "[info]\r\n"));
        journal_.events.clear();
        // The check is silent as well as read-only for the caller: whatever it finds, no event is
        // sent.
        EXPECT_EQ(session_.HasIndexFile(c.folder.c_str()), c.found);
        EXPECT_TRUE(journal_.events.empty());
        // Without this the next case would still find the previous index, and the two cases that
        // expect false would fail.
        DeleteFileW((lan + L"\\" + c.file).c_str());
    }
    // Null is accepted and simply means that no index was found.
    EXPECT_FALSE(session_.HasIndexFile(nullptr));
}

// ---- the connection test ----

// The scripted server as the maker's notice server, reached through the scripted proxy.
class ConnectionRun : public SessionRun {
protected:
    void SetUp() override {
        // The ports are read first because DatExtra puts port_ into the notice address that the
        // session works with. A port of 0 ends the setup here.
        port_ = wltest::FixturePort(L"zel_update");
        proxyPort_ = wltest::FixturePort(L"zel_fwdproxy");
        ASSERT_NE(port_, 0);
        ASSERT_NE(proxyPort_, 0);
        SessionRun::SetUp();
        ASSERT_TRUE(Open());
        notice_ = wltest::FixtureFile(L"zel_update", L"sites\\vesko\\message.dat");
        CreateDirectoryW(wltest::FixtureFile(L"zel_update", L"sites\\vesko").c_str(), nullptr);
        // One of the tests turns WinHTTP off, so both setup and teardown shut the transport down
        // and turn it on again.
        LOGICAL::HttpTransport::Shutdown();
        LOGICAL::HttpTransport::DisableWinHttpForTests(false);
    }
    void TearDown() override {
        // The notice lies in the server's own folder, outside the session's files, so it has to be
        // removed here.
        DeleteFileW(notice_.c_str());
        LOGICAL::HttpTransport::Shutdown();
        LOGICAL::HttpTransport::DisableWinHttpForTests(false);
        SessionRun::TearDown();
    }
    // Wine's WinHTTP sends a relative target when the proxy and the server share a host name.
    std::string DatExtra() override { return "NoticeServer=http://localhost:" + std::to_string(port_) + "/\r\n"; }
    void UseProxy(int method, int port) {
        KPROXY_SETTING& p = Environment().proxy;
        // Starts from an empty setting so that nothing survives from an earlier case. With method
        // 0 the host and port are still filled in, and only the cleared use flag says that there
        // is no proxy.
        p = KPROXY_SETTING{};
        p.use = method != 0;
        p.method = static_cast<uint32_t>(method);
        p.mode = 1;
        wcscpy(p.host, L"127.0.0.1");
        p.port = static_cast<uint32_t>(port);
    }
    std::string ProxyLog() const {
        std::string text;
        wltest::ReadWholeFile(wltest::FixtureFile(L"zel_fwdproxy", L"requests.log"), &text);
        return text;
    }

    int port_ = 0, proxyPort_ = 0;
    std::wstring notice_;
};

TEST_F(ConnectionRun, AServerThatAnswersIsReachedEvenWithA404) {
    struct Case {
        const char* name;
        bool noticeThere;
    } cases[] = {{"the notice is there", true}, {"404", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeleteFileW(notice_.c_str());
        if (c.noticeThere) {
            ASSERT_TRUE(wltest::WriteWholeFile(notice_, "notice of the day"));
        }
        // The log is emptied so that the address found below must come from this case's request.
        wltest::WriteWholeFile(wltest::FixtureFile(L"zel_fwdproxy", L"requests.log"), "");
        UseProxy(2, proxyPort_);
        journal_.events.clear();
        // Starts at a value the test never reports, so a 1 or 0 shows that it was written. The
        // return value says whether the test applied, and this one says how it ended.
        int32_t reached = -1;
        EXPECT_TRUE(session_.TestConnection(&reached));
        EXPECT_EQ(reached, 1);
        EXPECT_EQ(journal_.events, (Events{{'n', 0, -1}, {'n', 1, 1}}));
        EXPECT_NE(ProxyLog().find("/vesko/message.dat"), std::string::npos) << "through the proxy\n" << ProxyLog();
        // The answer's body ends up in testSvcAddr.dat in the update folder. It is compared only
        // when the notice exists, as a 404 has no notice text to expect.
        if (c.noticeThere) {
            std::string got;
            wltest::ReadWholeFile(Products().UpdateFolder() + L"testSvcAddr.dat", &got);
            EXPECT_EQ(got, "notice of the day");
        }
    }
}

TEST_F(ConnectionRun, ARefusingProxyIsNotReachedOnEitherTransport) {
    // With WinHTTP its 12029 sends the request on to libcurl, which ends with 7.
    for (bool winHttp : {true, false}) {
        SCOPED_TRACE(winHttp ? "WinHTTP, then libcurl" : "libcurl alone");
        // The transport is shut down before the switch, so the pass starts with nothing left from
        // the other transport.
        LOGICAL::HttpTransport::Shutdown();
        LOGICAL::HttpTransport::DisableWinHttpForTests(!winHttp);
        // The port was bound a moment ago and closed again, so a connection to it is refused at
        // once instead of timing out.
        UseProxy(2, ClosedPort());
        journal_.events.clear();
        int32_t reached = -1;
        EXPECT_TRUE(session_.TestConnection(&reached));
        EXPECT_EQ(reached, 0);
        EXPECT_EQ(journal_.events, (Events{{'n', 0, -1}, {'n', 1, 0}}));
    }
}

TEST_F(ConnectionRun, WithoutAProxyOrWithTheLanMethodTheTestDoesNotApply) {
    struct Case {
        const char* name;
        // The second case has a working proxy, so updateMethod 1 alone rules the test out.
        int method, updateMethod;
    } cases[] = {{"no proxy", 0, 0}, {"the LAN method", 2, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UseProxy(c.method, proxyPort_);
        Environment().updateMethod = c.updateMethod;
        journal_.events.clear();
        int32_t reached = -1;
        EXPECT_FALSE(session_.TestConnection(&reached));
        // The decision falls before the opening event, so a caller that gets false has seen
        // nothing start.
        EXPECT_TRUE(journal_.events.empty());
    }
}

// Slot 17 as the caller sees it: S_OK when the server answered, E_FAIL when it was not reached
// or the argument is not 4, S_FALSE when the test does not apply.
TEST_F(ConnectionRun, TheSlotAnswersByTheOutcome) {
    // The session opened in SetUp is closed first, because the interface then initializes the
    // engine itself from the same configuration.
    session_.Uninitialize();
    IZellive* z = nullptr;
    ASSERT_EQ(EngineGetClassObject(kIidZellive, reinterpret_cast<void**>(&z)), S_OK);
    ASSERT_EQ(z->Initialize((L"-cfg " + cfg_ + L" -Product Wareloom").c_str()), S_OK);
    const struct {
        const char* name;
        int method, port, kind;
        HRESULT hr;
    } cases[] = {
        {"reached", 2, proxyPort_, 4, S_OK},
        {"refused", 2, ClosedPort(), 4, E_FAIL},
        {"no proxy", 0, proxyPort_, 4, S_FALSE},
        {"argument 0", 2, proxyPort_, 0, E_FAIL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UseProxy(c.method, c.port);
        EXPECT_EQ(z->TestConnection(c.kind), c.hr);
    }
    EXPECT_EQ(z->Uninitialize(), S_OK);
    z->Release();
}

TEST(ConnectionTest, TheNoticeAddressAndTheResultsThatMeanUnreached) {
    EXPECT_EQ(NoticeFileUrl(L"http://h:81/"), L"http://h:81/vesko/message.dat");
    EXPECT_EQ(NoticeFileUrl(L"h.example"), L"http://h.example/vesko/message.dat");
    EXPECT_EQ(NoticeFileUrl(kDefaultNoticeServer), L"http://notice.wareloom.invalid/vesko/message.dat");
    // One function judges libcurl results (7, 28), HTTP statuses (400, 407) and WinHTTP errors
    // (12002, 12029) by value. These are single values and not ranges: 12029 means unreached while
    // 12030 does not, and 404 counts as an answer, as the test with the missing notice relies on.
    for (int32_t code : {5, 6, 7, 28, 75, 400, 407, 12002, 12007, 12020, 12029}) {
        EXPECT_TRUE(IsUnreachedResult(code)) << code;
    }
    for (int32_t code : {0, 23, 403, 404, 500, 12030, -3}) {
        EXPECT_FALSE(IsUnreachedResult(code)) << code;
    }
}

}  // namespace
