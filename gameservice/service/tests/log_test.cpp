// The service log through the logger stand-in, and lwflow.dat.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <vector>

#include "data_folders.h"
#include "flow_stats.h"
#include "service_env.h"
#include "service_log.h"
#include "test_env.h"

namespace {

using namespace gryd;

// A file that cannot be read gives no lines, so a missing journal looks like an empty one. Lines
// are cut at the line feed only, and a carriage return stays at the end of the text.
std::vector<std::string> Lines(const std::wstring& path) {
    std::string bytes;
    std::vector<std::string> lines;
    if (!wltest::ReadWholeFile(path, &bytes)) return lines;
    std::istringstream in(bytes);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Compares whole lines; a longer line that merely contains the text does not count.
bool Has(const std::vector<std::string>& lines, const std::string& line) {
    for (const auto& l : lines)
        if (l == line) return true;
    return false;
}

// Callers append a file name directly, so they rely on the folder ending in a separator.
std::wstring TestBinFolder() {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return FolderOf(path);
}

// Null deletes the value, which is a different case from a value of 0. The key is created when it
// is absent. A failed assertion leaves only this helper, and the calling test goes on.
void SetFileSwitch(const DWORD* value) {
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Lorrow\\LW\\logging", 0, nullptr, 0,
                                             KEY_ALL_ACCESS, nullptr, &key, nullptr));
    if (value)
        RegSetValueExW(key, L"file", 0, REG_DWORD, reinterpret_cast<const BYTE*>(value), sizeof *value);
    else
        RegDeleteValueW(key, L"file");
    RegCloseKey(key);
}

struct ServiceLog : ::testing::Test {
    // The journal's name is put into the environment before the logger is unloaded, so the load
    // that the next log call brings about already finds it.
    void SetUp() override {
        ASSERT_FALSE(temp.path().empty());
        SetBaseFolderOverride(temp.MakeFolder(L"base"));
        journal = temp.Path(L"journal.txt");
        SetEnvironmentVariableW(L"WARELOOM_SIMPLE_LOGGER_JOURNAL", journal.c_str());
        UnloadLogger();
    }
    void TearDown() override {
        // The logger goes first, because Windows does not delete a loaded DLL and one test loads a
        // copy from the temporary folder.
        UnloadLogger();
        SetLibraryFolderOverride(L"");
        SetBaseFolderOverride(L"");
        SetEnvironmentVariableW(L"WARELOOM_SIMPLE_LOGGER_JOURNAL", nullptr);
        // The registry outlasts the process, so the switch is removed for the tests and runs that
        // follow.
        SetFileSwitch(nullptr);
    }
    wltest::TempFolder temp;
    std::wstring journal;
};

TEST_F(ServiceLog, SwitchSetsTheLoggerLevels) {
    // Value 1 gives the levels 0 0 and 2 5; value 2 and an absent value both give 0 2 and 2 0.
    struct Case {
        bool set;
        DWORD value;
        const char* first;
        const char* second;
    } cases[] = {{true, 1, "set_level A::on 0 0", "set_level A::on 2 5"},
                 {true, 2, "set_level A::on 0 2", "set_level A::on 2 0"},
                 {false, 0, "set_level A::on 0 2", "set_level A::on 2 0"}};
    for (const Case& c : cases) {
        // Starts each case with an empty journal, so that lines of the case before cannot satisfy
        // the checks.
        DeleteFileW(journal.c_str());
        SetFileSwitch(c.set ? &c.value : nullptr);
        // The logger is not unloaded between the cases, so a changed switch has to take effect on
        // a logger already in use.
        EXPECT_GT(LogPrintf(L"A::on", 5, L"line"), 0);
        const auto lines = Lines(journal);
        EXPECT_TRUE(Has(lines, c.first)) << c.value;
        EXPECT_TRUE(Has(lines, c.second)) << c.value;
        EXPECT_TRUE(Has(lines, "write A::on 5 line"));
    }
}

TEST_F(ServiceLog, LinesPassUnchangedIntoTheLogFolder) {
    // The percent sign arrives through an argument, so the finished text must not be used as a
    // format again.
    EXPECT_GT(LogPrintf(L"CGameItem::open", 2, L"%s", L"100% done"), 0);
    EXPECT_GT(LogPrintf(L"CGameItem::open", 5, L"50%% and %d", 7), 0);
    EXPECT_EQ(0, LogPrintf(L"CGameItem::open", 5, L"%s", L""));  // nothing to write
    // Longer than one log line can be: of the 1500 characters, 1023 are written.
    std::wstring long_(1500, L'y');
    LogPrintf(L"X::y", 5, L"%s", long_.c_str());
    const auto lines = Lines(journal);
    EXPECT_TRUE(Has(lines, "write CGameItem::open 2 100% done"));
    EXPECT_TRUE(Has(lines, "write CGameItem::open 5 50% and 7"));
    EXPECT_TRUE(Has(lines, "write X::y 5 " + std::string(1023, 'y')));
    EXPECT_TRUE(Has(
        lines, "set_log_dir " + std::string(temp.path().begin(), temp.path().end()) + "\\base\\Lorrow\\common\\log"));
    // The two colons of the source name become two underscores in the file name. The file holds
    // two lines because the empty text was not written and X::y logs elsewhere.
    const auto logged = Lines(temp.Path(L"base\\Lorrow\\common\\log\\CGameItem__open.log"));
    ASSERT_EQ(2u, logged.size());
    EXPECT_EQ("100% done\r", logged[0]);
}

TEST_F(ServiceLog, LoggerIsLoadedOnlyBesideTheLibraryOrItsParent) {
    // The library folder is lib\gryd, so the only other place that may serve is lib.
    const std::wstring lib = temp.MakeFolder(L"lib\\gryd");
    SetLibraryFolderOverride(lib);
    // Not present: every call answers 0, and keeps looking.
    EXPECT_EQ(0, LoadLogger());
    EXPECT_EQ(0, LogPrintf(L"A::b", 5, L"text"));
    EXPECT_EQ(0, WriteLog("A::b", 5, "text"));

    // A copy only in the current folder is never loaded.
    const std::wstring cwd = temp.MakeFolder(L"cwd");
    ASSERT_TRUE(
        CopyFileW((TestBinFolder() + L"simple_logger.dll").c_str(), (cwd + L"\\simple_logger.dll").c_str(), FALSE));
    // The current folder is shared by the whole process, so it is kept and put back right after
    // the attempt; a folder that is still current could not be deleted either.
    wchar_t before[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, before);
    SetCurrentDirectoryW(cwd.c_str());
    EXPECT_EQ(0, LoadLogger());
    SetCurrentDirectoryW(before);
    // Shows that the DLL is not in the process at all, whatever LoadLogger answered.
    EXPECT_FALSE(GetModuleHandleW(L"simple_logger.dll"));

    // The parent of the library's folder serves.
    ASSERT_TRUE(CopyFileW((TestBinFolder() + L"simple_logger.dll").c_str(),
                          temp.Path(L"lib\\simple_logger.dll").c_str(), FALSE));
    // The earlier failures were not remembered: the same call succeeds once the file is there.
    EXPECT_EQ(1, LoadLogger());
    EXPECT_GT(LogPrintf(L"A::b", 5, L"text"), 0);
    EXPECT_TRUE(Has(Lines(journal), "write A::b 5 text"));
}

TEST(Versions, CompareByNumbers) {
    // A missing part counts as 0, so three parts can equal four. Parts compare as numbers: 10 is
    // above 9, although as text 1.10 would sort before 1.9. A null version is below 1.
    EXPECT_EQ(0, CompareVersions(L"1.2.175.0", L"1.2.175"));
    EXPECT_EQ(1, CompareVersions(L"1.2.191.0", L"1.2.175.9"));
    EXPECT_EQ(-1, CompareVersions(L"1.2.175.9", L"1.2.191.0"));
    EXPECT_EQ(1, CompareVersions(L"1.10", L"1.9"));
    EXPECT_EQ(-1, CompareVersions(nullptr, L"1"));
    int v[4];
    EXPECT_EQ(0, ParseVersion(nullptr, v));
}

TEST(DevChannel, AddressDecidesOnceAndIgnoresCase) {
    EXPECT_FALSE(IsDevServerAddress());  // the built-in address is the release channel
    // Setting a source must discard the answer already kept, or this call would still say false.
    // The address has Dev in mixed case.
    SetUpdateHostUrlSource([] { return std::wstring(L"http://host/PELV/Client/Mini/Dev/"); });
    EXPECT_TRUE(IsDevServerAddress());
    SetUpdateHostUrlSource(nullptr);
    EXPECT_FALSE(IsDevServerAddress());
}

// --- lwflow.dat

struct FlowStats : ::testing::Test {
    void SetUp() override {
        ASSERT_FALSE(temp.path().empty());
        SetBaseFolderOverride(temp.path());
        // The process id in the suffix keeps runs at the same time from sharing a mutex.
        SetKernelObjectSuffix(L"-test-" + std::to_wstring(GetCurrentProcessId()));
        // Asked for after the folder override, so that the path lies in the temporary folder.
        CommonDataFilePath(&file, L"lwflow.dat");
    }
    void TearDown() override {
        SetKernelObjectSuffix(L"");
        SetBaseFolderOverride(L"");
    }
    // The counters run from base to base + 7, so a swapped or shifted counter shows in the values.
    static FlowStatRecord Record(const wchar_t* id, std::uint32_t base) {
        FlowStatRecord r;
        r.SetId(id);
        for (int i = 0; i < 8; ++i) r.counters[i] = base + i;
        return r;
    }
    std::string Bytes() {
        std::string b;
        wltest::ReadWholeFile(file, &b);
        return b;
    }
    // Reads four bytes, lowest first. The casts through an unsigned byte keep a byte such as 0xFF
    // from being extended with its sign over the higher bits. The caller makes sure that at + 3 is
    // inside the text.
    static std::uint32_t U32(const std::string& b, size_t at) {
        return std::uint32_t(std::uint8_t(b[at])) | std::uint32_t(std::uint8_t(b[at + 1])) << 8 |
               std::uint32_t(std::uint8_t(b[at + 2])) << 16 | std::uint32_t(std::uint8_t(b[at + 3])) << 24;
    }
    wltest::TempFolder temp;
    std::wstring file;
};

TEST_F(FlowStats, RecordsMergeByIdInCodeUnitOrder) {
    EXPECT_EQ(S_OK, CFlowStatStack().pop(Record(L"b", 100)));
    std::string b = Bytes();
    // The file is an 8-byte tag followed by records of 552 bytes: 520 for the id, which is 260
    // UTF-16 units, and 32 for eight counters. The counters of the first record therefore start at
    // 8 + 520 = 528.
    ASSERT_EQ(8u + 552u, b.size());
    EXPECT_EQ(std::string("L\0W\0F\0S\0", 8), b.substr(0, 8));
    EXPECT_EQ(std::string("b\0\0\0", 4), b.substr(8, 4));
    EXPECT_EQ(std::string(516, '\0'), b.substr(12, 516));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(100u + i, U32(b, 8 + 520 + 4 * i));

    // The same id again merges into its record, and the file does not grow. The first five
    // counters are added, so the first becomes 100 + 1000 = 1100; the last three keep the values
    // of the first record, 105 to 107.
    EXPECT_EQ(S_OK, CFlowStatStack().pop(Record(L"b", 1000)));
    b = Bytes();
    ASSERT_EQ(8u + 552u, b.size());
    for (int i = 0; i < 5; ++i) EXPECT_EQ(100u + i + 1000u + i, U32(b, 528 + 4 * i)) << i;
    for (int i = 5; i < 8; ++i) EXPECT_EQ(100u + i, U32(b, 528 + 4 * i)) << i;

    FlowStatRecord wrap = Record(L"b", 0);
    wrap.counters[0] = 0xFFFFFFFFu;
    EXPECT_EQ(S_OK, CFlowStatStack().pop(wrap));
    // Adding 0xFFFFFFFF to 1100 leaves 1099.
    EXPECT_EQ(100u + 1000u - 1u, U32(Bytes(), 528));  // 32-bit sums wrap

    CFlowStatStack().pop(Record(L"a", 1));
    CFlowStatStack().pop(Record(L"B", 2));
    CFlowStatStack().pop(Record(L"bb", 3));
    b = Bytes();
    ASSERT_EQ(8u + 4 * 552u, b.size());
    // Upper case comes first, since B is 0x42 and a is 0x61; b comes before bb as the shorter one.
    const char* order[] = {"B", "a", "b", "bb"};
    for (int i = 0; i < 4; ++i) {
        // Four bytes are two UTF-16 units, so id[0] and id[2] are the low bytes of the first two
        // characters. For an id of one character the second is zero.
        const std::string id = b.substr(8 + 552 * i, 4);
        EXPECT_EQ(order[i][0], id[0]);
        EXPECT_EQ(order[i][1] ? order[i][1] : '\0', id[2]);
    }
    // The temporary file beside the data must be gone after a successful write.
    EXPECT_FALSE(GetFileAttributesW((file + L".tmp").c_str()) != INVALID_FILE_ATTRIBUTES);
}

TEST_F(FlowStats, FileWithoutTheTagIsReplaced) {
    // The file is longer than one record but has the wrong tag, so nothing in it may survive: the
    // result is a single new record.
    ASSERT_TRUE(wltest::WriteWholeFile(file, std::string("LWFX") + std::string(2000, 'z')));
    EXPECT_EQ(S_OK, CFlowStatStack().pop(Record(L"{ID}", 5)));
    const std::string b = Bytes();
    ASSERT_EQ(8u + 552u, b.size());
    EXPECT_EQ('{', b[8]);
    EXPECT_EQ(5u, U32(b, 528));
}

TEST_F(FlowStats, BusyFileFailsAtOnce) {
    // Built with the same suffix as the code under test, so both sides mean the same mutex.
    const std::wstring mutexName = KernelObjectName(kFlowStatMutexName);
    const std::wstring ready = L"gryd-test-ready-" + std::to_wstring(GetCurrentProcessId());
    const std::wstring release = L"gryd-test-release-" + std::to_wstring(GetCurrentProcessId());
    // Both events exist before the helper starts, because it opens them by name and gives up when
    // one is missing.
    HANDLE readyEvent = CreateEventW(nullptr, TRUE, FALSE, ready.c_str());
    HANDLE releaseEvent = CreateEventW(nullptr, TRUE, FALSE, release.c_str());
    // A second process has to hold the mutex: Windows lets a thread take a mutex that it already
    // owns, so holding it here would not block pop.
    std::wstring command =
        L"\"" + TestBinFolder() + L"gryd_mutex_holder.exe\" " + mutexName + L" " + ready + L" " + release;
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write to its command line, so it gets the string's own buffer and not a
    // constant.
    ASSERT_TRUE(CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    // The helper sets this event after taking the mutex; without the wait, pop could get there
    // first.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(readyEvent, 20000));

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(E_FAIL, CFlowStatStack().pop(Record(L"x", 1)));
    // The limit of half a second tells an immediate refusal from a wait for the mutex.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(file.c_str()));  // the record is dropped

    SetEvent(releaseEvent);
    // The helper must have let go of the mutex before the next pop, which is expected to succeed.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(pi.hProcess, 20000));
    EXPECT_EQ(S_OK, CFlowStatStack().pop(Record(L"x", 1)));
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    CloseHandle(readyEvent);
    CloseHandle(releaseEvent);
}

}  // namespace
