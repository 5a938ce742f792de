/*
 * Exercises RunSelfUpdate on real files in temporary folders, with an info file built key by key.
 * A test describes the update through Common, AddPair and Set, runs it once per scenario, then
 * compares the returned Outcome with the bytes on disk and with what the hooks recorded. The tests
 * cover a complete update, runs that must not restart the updater, and files held open by someone
 * else.
 */
#include <gtest/gtest.h>
#include <windows.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "self_update.h"
#include "test_env.h"

namespace {
using namespace ZELUP::Self;

// Gives the CRC-32 as decimal text, the form in which RunSelfUpdate compares SrcCrc values.
std::string Crc(const std::string& data) {
    return std::to_string(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// An engine folder with zelrun.exe and a file below it, the update folder with the new files,
// and the info file; the hooks journal waits, starts and messages instead of doing them.
class SelfUpdateTest : public ::testing::Test {
public:
    void SetUp() override {
        // The folder strings end in a backslash, so that file names can be appended directly.
        engine_ = temp_.MakeFolder(L"engine") + L"\\";
        update_ = temp_.MakeFolder(L"update") + L"\\";
        info_ = update_ + L"ZelliveSelf.info";
        ASSERT_TRUE(wltest::WriteWholeFile(engine_ + L"zelrun.exe", "old program"));
        hooks_.sleep = [this](uint32_t ms) { slept_ += ms; };
        hooks_.start = [this](const std::wstring& line) {
            // Answering true makes the start count as successful; the line is kept for comparing
            // the quoting and the parameter.
            started_.push_back(line);
            return true;
        };
        hooks_.message = [this](const std::wstring& text, const std::wstring&) { messages_.push_back(text); };
    }
    void Set(const wchar_t* key, const std::wstring& value, const wchar_t* section = L"UpdateSelf") {
        WritePrivateProfileStringW(section, key, value.c_str(), info_.c_str());
    }
    // A pair i: new bytes in the update folder, destination below the engine folder.
    void AddPair(int i, const std::string& bytes, const std::wstring& name, const std::string& crc = "auto") {
        std::wstring source = update_ + L"new" + std::to_wstring(i);
        wltest::WriteWholeFile(source, bytes);
        Set((L"SrcFile" + std::to_wstring(i)).c_str(), source);
        // Despite the parameter's name this is a full destination path, written unchanged so that
        // a test can pass one with ".." in it.
        Set((L"DstFile" + std::to_wstring(i)).c_str(), name);
        // "auto" stands for the true CRC of the bytes, an empty string leaves the key out, and
        // other text is written as it is, which gives a wrong CRC.
        std::string c = crc == "auto" ? Crc(bytes) : crc;
        if (!c.empty()) Set((L"SrcCrc" + std::to_wstring(i)).c_str(), std::wstring(c.begin(), c.end()));
    }
    // The count is independent of the AddPair calls, so a test can announce more pairs than it
    // writes. With autorun left at 0 a failed update shows its message.
    void Common(int count, int autorun = 0) {
        Set(L"SelfFileCount", std::to_wstring(count));
        Set(L"Autorun", std::to_wstring(autorun));
        Set(L"ReloadFileName", engine_ + L"zelrun.exe");
        Set(L"UpdateSelfError", L"could not update", L"UpdateSelfMessage");
        Set(L"UpdateSelfErrorTitle", L"title", L"UpdateSelfMessage");
    }
    std::string Bytes(const std::wstring& path) {
        std::string b;
        // A marker instead of an empty string tells a missing file from an empty one.
        if (!wltest::ReadWholeFile(path, &b)) return "<none>";
        return b;
    }
    wltest::TempFolder temp_;
    std::wstring engine_, update_, info_;
    Hooks hooks_;
    uint32_t slept_ = 0;
    std::vector<std::wstring> started_, messages_;
};

TEST_F(SelfUpdateTest, CopiesEveryFileAndStartsTheUpdaterWithItsWholeParameter) {
    Common(2);
    AddPair(0, "new program", engine_ + L"zelrun.exe");
    AddPair(1, "new library", engine_ + L"sub\\dir\\zellivx.dll");
    // MakeFolders has to delete this file before it can create sub and sub\dir for the second
    // pair.
    ASSERT_TRUE(wltest::WriteWholeFile(engine_ + L"sub", "a file where a folder must be"));
    // What a helper ended mid-copy left beside a destination.
    ASSERT_TRUE(wltest::WriteWholeFile(engine_ + L"zelrun.exe.ztmp77", "half a program"));
    // Longer than a path: the engine's whole command line follows "/CONTINUE".
    std::wstring parameter = L"/CONTINUE -cfg zelrun.kid -Product Wareloom " + std::wstring(400, L'x') + L" /SelfCs3";
    // Over 400 characters, so reading it with the 260 used for paths would cut it and fail the
    // comparison below.
    Set(L"Parameter", parameter);
    Outcome out = RunSelfUpdate(info_, hooks_);
    EXPECT_EQ(out.exitCode, 0);
    EXPECT_EQ(out.copied, 2);
    EXPECT_EQ(Bytes(engine_ + L"zelrun.exe"), "new program");
    EXPECT_EQ(Bytes(engine_ + L"sub\\dir\\zellivx.dll"), "new library");
    // Each copy went in by a rename: no temporary file stays, the old leftover is gone too.
    for (const std::wstring& folder : {engine_, engine_ + L"sub\\dir\\"}) {
        WIN32_FIND_DATAW found;
        HANDLE find = FindFirstFileW((folder + L"*.ztmp*").c_str(), &found);
        EXPECT_EQ(find, INVALID_HANDLE_VALUE) << wltest::Utf8(folder);
        if (find != INVALID_HANDLE_VALUE) FindClose(find);
    }
    ASSERT_EQ(started_.size(), 1u);
    // The program's path is quoted and the parameter follows after one space, complete to its last
    // switch.
    EXPECT_EQ(started_[0], L"\"" + engine_ + L"zelrun.exe\" " + parameter);
    EXPECT_TRUE(messages_.empty());
    // Zero shows that the updater was not found in use and that no copy needed a second try.
    EXPECT_EQ(slept_, 0u);
}

TEST_F(SelfUpdateTest, FailuresLeaveTheUpdaterStopped) {
    // Each row gives the info file's contents and the expected result. With three announced and
    // one present, copied is 1 and refused is 2; since 1 is not 3, the updater stays stopped
    // although a file went in.
    struct Case {
        const char* name;
        int count, autorun;
        std::function<void(SelfUpdateTest*)> make;
        int copied, scheduled, refused;
        bool message;
        uint32_t slept;
    } cases[] = {
        {"no file count", 0, 0, nullptr, 0, 0, 0, false, 0},
        {"three announced, one present", 3, 0,
         [](SelfUpdateTest* t) { t->AddPair(0, "new", t->engine_ + L"a.dll"); }, 1, 0, 2, true, 0},
        {"the same, automatic: no message", 3, 1,
         [](SelfUpdateTest* t) { t->AddPair(0, "new", t->engine_ + L"a.dll"); }, 1, 0, 2, false, 0},
        {"a source with a wrong CRC is not copied", 1, 0,
         [](SelfUpdateTest* t) { t->AddPair(0, "new", t->engine_ + L"a.dll", "12345"); }, 0, 0, 1, true, 0},
        {"a pair without its CRC is not copied", 1, 0,
         [](SelfUpdateTest* t) { t->AddPair(0, "new", t->engine_ + L"a.dll", ""); }, 0, 0, 1, true, 0},
        {"a destination outside the updater's folder", 1, 0,
         [](SelfUpdateTest* t) { t->AddPair(0, "new", t->engine_ + L"..\\elsewhere.dll"); }, 0, 0, 1, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Keys of the previous row must go. Otherwise the row without a CRC would still find
        // "12345" from the row before it and be refused for the wrong reason. The engine folder is
        // not reset between rows.
        DeleteFileW(info_.c_str());
        started_.clear();
        messages_.clear();
        slept_ = 0;
        // With a count of 0 no info file is written at all; the missing SelfFileCount reads as 0
        // and gives exit code -1 without a message.
        if (c.count) Common(c.count, c.autorun);
        if (c.make) c.make(this);
        Outcome out = RunSelfUpdate(info_, hooks_);
        EXPECT_EQ(out.exitCode, c.count ? 0 : -1);
        EXPECT_EQ(out.copied, c.copied);
        EXPECT_EQ(out.scheduled, c.scheduled);
        EXPECT_EQ(out.refused, c.refused);
        EXPECT_TRUE(started_.empty());
        EXPECT_EQ(!messages_.empty(), c.message);
        // Refused pairs are skipped before the copy loop, so they cause no retry waits.
        EXPECT_EQ(slept_, c.slept);
    }
    // This path begins with the engine folder's text, but resolves to the folder above it. A plain
    // prefix comparison would have accepted it; LiesBelow resolves the ".." first.
    EXPECT_EQ(Bytes(engine_ + L"..\\elsewhere.dll"), "<none>");
}

TEST_F(SelfUpdateTest, HeldFilesWaitForTheRestart) {
    Common(2);
    AddPair(0, "new a", engine_ + L"a.dll");
    AddPair(1, "new b", engine_ + L"b.dll");
    ASSERT_TRUE(wltest::WriteWholeFile(engine_ + L"a.dll", "old a"));
    ASSERT_TRUE(wltest::WriteWholeFile(engine_ + L"b.dll", "old b"));
    // zelrun.exe still running (held without sharing), and a destination held too.
    HANDLE program = CreateFileW((engine_ + L"zelrun.exe").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    // Share mode 0 makes InUse's own open fail with a sharing violation, as a file in use would.
    HANDLE held = CreateFileW((engine_ + L"a.dll").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(program, INVALID_HANDLE_VALUE);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    Outcome out = RunSelfUpdate(info_, hooks_);
    CloseHandle(held);
    CloseHandle(program);
    // Only the wait for the updater adds up here, 6 x 500 = 3000; scheduling replaces the copy
    // tries and their 1000 ms waits.
    EXPECT_EQ(slept_, 3000u) << "six looks at the updater, 500 ms apart";
    EXPECT_EQ(out.copied, 0) << "one held destination defers every pair";
    // Windows records delayed moves in a machine-wide registry key, so this count needs a test run
    // with administrator rights.
    EXPECT_EQ(out.scheduled, 2);
    // b.dll itself is free, yet keeps its old bytes because a.dll is held; the new bytes wait in
    // the _QV copy.
    EXPECT_EQ(Bytes(engine_ + L"b.dll"), "old b");
    EXPECT_EQ(Bytes(engine_ + L"b.dll_QV"), "new b");
    EXPECT_TRUE(started_.empty());
    // Nothing was copied, so the updater is not started, and Autorun is 0, so the user is told
    // once.
    EXPECT_EQ(messages_.size(), 1u);
}

}  // namespace
