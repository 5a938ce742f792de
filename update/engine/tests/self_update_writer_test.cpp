/*
 * Tests the writer that hands a finished download of the upgrade program's own files over to a
 * helper. Data starts in channel 0 of the shared StateMap() and in the shared Environment();
 * WriteSelfUpdate turns both into ZelliveSelf.info, which the tests read back through the profile
 * API, and puts the helper's bytes beside it as ZelliveSelf.DAT. The restart command line is also
 * tested alone, on local environments. Because the map and environment outlive a test, the fixture
 * saves the one and resets the other.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>
#include <zlib.h>

#include "test_env.h"
#include "update_fixture.h"
#include "zellivx/environment.h"
#include "zellivx/self_update_writer.h"

namespace {
using namespace ZELUP;
using namespace ZELUP::LOGICAL;

// Gives the zlib CRC-32 as plain decimal text without leading zeros, the form SrcCrc must have in
// the info file.
std::string CrcText(const std::string& bytes) {
    return std::to_string(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// Widens char by char, which is right only for ASCII such as the CRC digits.
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

std::wstring Profile(const std::wstring& path, const wchar_t* section, const std::wstring& key) {
    // Large enough for the parameter of more than 400 characters; a smaller buffer would make the
    // API cut the value and the comparison fail.
    std::vector<wchar_t> buffer(70000, 0);
    GetPrivateProfileStringW(section, key.c_str(), L"<none>", buffer.data(), static_cast<DWORD>(buffer.size()),
                             path.c_str());
    return buffer.data();
}

// A null module handle names the executable of the running process, which here is the test program
// itself; ReloadFileName is compared with it.
std::wstring OwnProgram() {
    wchar_t buffer[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    return buffer;
}

// The restarted upgrade program's command line, by the run's switches and settings.
TEST(SelfUpdateWriter, TheRestartParameterCarriesTheRunOnFromWhereItStopped) {
    // Rows are filled by position: name, command line, the five numbers in the order declared
    // here, then the result. Method 0 brings /OMITCHECKVER, /OMITINDEX with its number and
    // /SelfCs3; methods 1 and 2 bring only /lan, even with skipPreDownload 1 and omitIndex 4. A
    // word that is already there, with either sign and in any case, is not added again and keeps
    // its own number: "-omitINDEX 3" stays 3 although omitIndex is 9.
    struct Case {
        const char* name;
        std::wstring commandLine;
        int updateMethod, skipPreDownload, omitIndex, showWindow, testMode;
        std::wstring expected;
    } cases[] = {
        {"an internet run", L"-s -cfg zelrun.kid", 0, 0, 7, 0, 0,
         L"/CONTINUE -s -cfg zelrun.kid /OMITCHECKVER /OMITINDEX 7 /SelfCs3"},
        {"switches already there, in any case", L"-OmitCheckVer -omitINDEX 3 -selfcs3", 0, 0, 9, 0, 0,
         L"/CONTINUE -OmitCheckVer -omitINDEX 3 -selfcs3"},
        {"the pre-download skipped", L"-s", 0, 1, 0, 0, 0, L"/CONTINUE -s /OMITCHECKVER /omitbw /OMITINDEX 0 /SelfCs3"},
        {"omitbw already there", L"-OMITBW", 0, 1, 0, 0, 0, L"/CONTINUE -OMITBW /OMITCHECKVER /OMITINDEX 0 /SelfCs3"},
        {"a LAN run", L"-s", 1, 1, 4, 0, 0, L"/CONTINUE -s /lan"},
        {"a LAN run that says so", L"-LAN", 2, 0, 0, 0, 0, L"/CONTINUE -LAN"},
        {"a shown run hides its autorun word", L"-AutoRun -x", 1, 0, 0, 1, 0, L"/CONTINUE -!AutoRun -x /lan"},
        {"autorun is kept without the show flag", L"-AutoRun -x", 1, 0, 0, 0, 0, L"/CONTINUE -AutoRun -x /lan"},
        {"test mode names its address", L"-s", 1, 0, 0, 0, 1, L"/CONTINUE -s /lan /testaddr http://127.0.0.1:9/"},
        {"test mode with its address given", L"-testaddr http://h/", 1, 0, 0, 0, 1, L"/CONTINUE -testaddr http://h/ /lan"},
        {"the proxy password never reaches the file", L"-proxyhost h -proxypass s3cret -proxyuser u", 1, 0, 0, 0, 0,
         L"/CONTINUE -proxyhost h -proxypass **** -proxyuser u /lan"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new environment for each row, so no field set by one row reaches the next and the
        // shared one is left alone.
        UpdateEnvironment env;
        env.commandLine = c.commandLine;
        env.updateMethod = c.updateMethod;
        env.skipPreDownload = c.skipPreDownload;
        env.omitIndex = c.omitIndex;
        env.showWindow = c.showWindow;
        env.testMode = c.testMode;
        // Set in each row, so the rows with testMode 0 show that an address alone does not bring
        // /testaddr.
        env.testAddress = L"http://127.0.0.1:9/";
        EXPECT_EQ(SelfUpdateWriter::RestartParameter(env), c.expected);
    }
}

// Channel 0 of the product's set, with files ready in the update folder.
class SelfUpdateWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Taken before the product is made, so TearDown also undoes what the setup itself changes
        // in the shared environment.
        saved_ = Environment();
        ASSERT_TRUE(fixture_.Make(L"e2e", {}));
        // A folder that is already there counts as success; CreateDirectoryW reports that case as
        // a failure with ERROR_ALREADY_EXISTS.
        for (const std::wstring& f : {fixture_.updateFolder, fixture_.channelFolder})
            ASSERT_TRUE(CreateDirectoryW(f.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
        writer_.SetFolder(fixture_.updateFolder);
    }
    void TearDown() override {
        // The entries live in the shared map and would otherwise be picked up by the next test's
        // hand-off.
        StateMap().ResetChannel(0);
        Environment() = saved_;
    }
    // Builds an entry that passes the writer's checks: state 3, a CRC taken from the given bytes,
    // and those same bytes at readyPath. The returned pointer is the entry the map holds, so a
    // test can spoil one field after the call and the writer sees it.
    IndexEntry* Add(const wchar_t* name, const std::string& bytes, int32_t ur = 1) {
        IndexEntry* e = StateMap().TakeEntry();
        e->FN = name;
        e->channel = 0;
        e->UR = ur;
        e->destinationPath = fixture_.program + name;
        e->readyPath = fixture_.channelFolder + name;
        e->C = Wide(CrcText(bytes));
        e->needsUpdate = 1;
        e->downloadState = 3;
        EXPECT_TRUE(wltest::WriteWholeFile(e->readyPath, bytes));
        StateMap().AddEntry(e, 0);
        return e;
    }
    std::wstring Info() const { return fixture_.updateFolder + L"ZelliveSelf.info"; }
    std::wstring Helper() const { return fixture_.updateFolder + L"ZelliveSelf.DAT"; }

    updatetest::ProductFixture fixture_;
    SelfUpdateWriter writer_;
    UpdateEnvironment saved_;
};

TEST_F(SelfUpdateWriterTest, WritesTheInfoFileAndTheHelperBuiltForThisTarget) {
    UpdateEnvironment& env = Environment();
    // The value must turn up as Autorun=1 in the info file.
    env.autorun = 1;
    env.updateMethod = 0;
    env.omitIndex = 5;
    // Far longer than a path: the helper reads the parameter whole.
    env.commandLine = L"-s -cfg zelrun.kid -Product Wareloom " + std::wstring(400, L'x') + L" -proxypass hidden";
    Add(L"zelrun.exe", "the new upgrade program");
    IndexEntry* lib = Add(L"zellivx.dll", "the new engine");
    // Changed after Add, so the writer meets it in the map. A CRC of 123, say, is now "00123", and
    // SrcCrc0 must still read "123".
    lib->C = L"00" + lib->C;  // the helper compares the plain decimal form

    ASSERT_EQ(writer_.WriteSelfUpdate(&StateMap()), 1);
    EXPECT_FALSE(writer_.failed);

    std::string raw;
    ASSERT_TRUE(wltest::ReadWholeFile(Info(), &raw));
    ASSERT_GE(raw.size(), 2u);
    // With this byte order mark the profile functions read the file as UTF-16 rather than in the
    // ANSI code page.
    EXPECT_EQ(raw.substr(0, 2), std::string("\xFF\xFE")) << "UTF-16 texts";
    EXPECT_EQ(Profile(Info(), L"UpdateSelf", L"SelfFileCount"), L"2");
    EXPECT_EQ(Profile(Info(), L"UpdateSelf", L"Autorun"), L"1");
    EXPECT_EQ(Profile(Info(), L"UpdateSelf", L"ReloadFileName"), OwnProgram());
    // The list's order is its names' order.
    const wchar_t* names[] = {L"zellivx.dll", L"zelrun.exe"};
    // Runs parallel to names. zelrun.exe was added first but comes second here, since "zell" sorts
    // before "zelr".
    const char* bytes[] = {"the new engine", "the new upgrade program"};
    for (int i = 0; i < 2; ++i) {
        const std::wstring n = std::to_wstring(i);
        EXPECT_EQ(Profile(Info(), L"UpdateSelf", L"SrcFile" + n), fixture_.channelFolder + names[i]);
        EXPECT_EQ(Profile(Info(), L"UpdateSelf", L"DstFile" + n), fixture_.program + names[i]);
        EXPECT_EQ(Profile(Info(), L"UpdateSelf", L"SrcCrc" + n), Wide(CrcText(bytes[i])));
    }
    EXPECT_EQ(Profile(Info(), L"UpdateSelf", L"Parameter"),
              L"/CONTINUE -s -cfg zelrun.kid -Product Wareloom " + std::wstring(400, L'x') +
                  L" -proxypass **** /OMITCHECKVER /OMITINDEX 5 /SelfCs3");
    // Only the presence of the two message texts is checked, not their wording.
    EXPECT_NE(Profile(Info(), L"UpdateSelfMessage", L"UpdateSelfErrorTitle"), L"<none>");
    EXPECT_NE(Profile(Info(), L"UpdateSelfMessage", L"UpdateSelfError"), L"<none>");

    std::string written, built;
    ASSERT_TRUE(wltest::ReadWholeFile(Helper(), &written));
    ASSERT_TRUE(wltest::ReadWholeFile(SELF_HELPER_BUILT, &built)) << "the helper of this build";
    EXPECT_EQ(written.size(), built.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print both binaries; the size check
    // above gives the readable numbers.
    EXPECT_TRUE(written == built) << "written out unchanged";
    ASSERT_GT(written.size(), 0x40u);
    EXPECT_EQ(written.substr(0, 2), "MZ");

    // A second hand-off replaces both files.
    ASSERT_TRUE(wltest::WriteWholeFile(Helper(), "stale"));
    // Leaves one file where there were two. If the info file were only updated key by key,
    // SrcFile1 of the first hand-off would survive.
    StateMap().ResetChannel(0);
    Add(L"zelrun.exe", "the newer upgrade program");
    ASSERT_EQ(writer_.WriteSelfUpdate(&StateMap()), 1);
    EXPECT_EQ(Profile(Info(), L"UpdateSelf", L"SelfFileCount"), L"1");
    EXPECT_EQ(Profile(Info(), L"UpdateSelf", L"SrcFile1"), L"<none>") << "the old info file is gone";
    ASSERT_TRUE(wltest::ReadWholeFile(Helper(), &written));
    EXPECT_TRUE(written == built);
}

// A file of the engine that is not ready fails the hand-off: no helper that could copy a
// wrong file is left to start.
TEST_F(SelfUpdateWriterTest, AFileNotReadyOrNotMatchingFailsTheHandOff) {
    // Each row spoils one thing about the second file: its state, its bytes on disk, or its
    // presence.
    struct Case {
        const char* name;
        int32_t state;
        bool corrupt;
        bool missing;
    } cases[] = {
        {"not downloaded", 2, false, false},
        {"bytes not matching", 3, true, false},
        {"ready file gone", 3, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StateMap().ResetChannel(0);
        // Removed for each row, so its absence after the call belongs to this row.
        DeleteFileW(Helper().c_str());
        // Cleared by hand, since a flag left set by the row before would let the check below pass
        // on its own.
        writer_.failed = false;
        // A good file that sorts first, so the writer meets the bad one only after accepting
        // another and must still leave nothing behind.
        Add(L"a.dll", "good first");
        IndexEntry* e = Add(L"b.dll", "good second");
        e->downloadState = c.state;
        if (c.corrupt) {
            // Only the file changes; the entry keeps the CRC of "good second", so the two no
            // longer agree.
            ASSERT_TRUE(wltest::WriteWholeFile(e->readyPath, "changed after the download"));
        }
        if (c.missing) {
            ASSERT_TRUE(DeleteFileW(e->readyPath.c_str()));
        }
        EXPECT_EQ(writer_.WriteSelfUpdate(&StateMap()), 0);
        EXPECT_TRUE(writer_.failed);
        EXPECT_EQ(GetFileAttributesW(Helper().c_str()), INVALID_FILE_ATTRIBUTES);
        // No count may be readable either, so the info file offers no list to copy from.
        EXPECT_EQ(Profile(Info(), L"UpdateSelf", L"SelfFileCount"), L"<none>");
    }
    // No folder: nothing to write into.
    SelfUpdateWriter unplaced;
    EXPECT_EQ(unplaced.WriteSelfUpdate(&StateMap()), 0);
    EXPECT_TRUE(unplaced.failed);
}

}  // namespace
