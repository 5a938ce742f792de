// Steps on both sides of a simulated restart (restart_harness.sh runs them in order, in a Wine
// prefix of their own); they meet in the folder %WARELOOM_RESTART_STATE%.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "test_env.h"
#include "zel/checksum.h"
#include "zel/paths.h"
#include "zel/registry.h"

namespace {
using namespace ZELUP::Zel;

// Before creates this key as volatile, and After expects it gone: proof that the registry really
// was unloaded between the two steps.
const wchar_t kVolatileKey[] = L"Software\\WareloomRestartVolatile";

// Both steps build their paths here, so they must run with the same value of the variable to find
// each other's files.
std::wstring State(const wchar_t* name) { return wltest::EnvVar(L"WARELOOM_RESTART_STATE") + L"\\" + name; }

// Entries of the pending renames that name `path` as their source.
int PendingEntriesFor(const std::wstring& path) {
    // The result is -1 when the key cannot be opened, which keeps that apart from 0, no entry.
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\Control\\Session Manager", 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return -1;
    DWORD size = 0, type = 0;
    LONG rc = RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, &type, nullptr, &size);
    // The two extra zero characters end the last string even if the stored data has no terminator
    // of its own.
    std::vector<wchar_t> data(size / sizeof(wchar_t) + 2, L'\0');
    if (rc == ERROR_SUCCESS)
        RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                         &size);
    RegCloseKey(key);
    std::vector<std::wstring> strings;
    // Cuts the list at its nulls. Empty strings are kept, because an empty target means "delete":
    // dropping it would shift each later pair by one.
    for (size_t i = 0; i < size / sizeof(wchar_t);) {
        std::wstring s(&data[i]);
        strings.push_back(s);
        i += s.size() + 1;
    }
    int count = 0;
    std::wstring want = AsciiLower(path);
    // Strings come in pairs of source and target, hence the step of two; a lone empty string from
    // the closing null has no partner and is passed over.
    for (size_t i = 0; i + 1 < strings.size(); i += 2) {
        std::wstring source = AsciiLower(strings[i]);
        if (source.size() >= want.size() && source.compare(source.size() - want.size(), want.size(), want) == 0)
            ++count;
    }
    return count;
}

// Gives 1 if the mark for the path exists and fits, else 0. The value's name is the hash of the
// lower-case path as a signed decimal, and its data must be the hash of that name.
int MarksFor(const std::wstring& path) {
    wchar_t name[16];
    swprintf(name, 16, L"%d", static_cast<int>(TextHash(AsciiLower(path))));
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRebootMarkKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
    DWORD value = 0, size = 4;
    int found =
        RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS &&
                value == TextHash(name)
            ? 1
            : 0;
    RegCloseKey(key);
    return found;
}

TEST(Restart, Before) {
    std::wstring doomed = State(L"doomed.txt"), from = State(L"moved-from.txt"), to = State(L"moved-to.txt");
    ASSERT_TRUE(wltest::WriteWholeFile(doomed, "delete me at restart"));
    ASSERT_TRUE(wltest::WriteWholeFile(from, "move me at restart"));
    EXPECT_EQ(DeleteAtRebootOnce(State(L"missing.txt")), 0);
    EXPECT_EQ(DeleteAtRebootOnce(doomed), 1);
    // The second call also reports success, but must add no further entry; the count below would
    // otherwise be 2.
    EXPECT_EQ(DeleteAtRebootOnce(doomed), 1);
    EXPECT_EQ(PendingEntriesFor(doomed), 1) << "registered once";
    EXPECT_EQ(MarksFor(doomed), 1);
    // This move goes straight through Windows, so After can tell whether the simulated restart
    // carries out renames as well as deletions.
    ASSERT_TRUE(MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING));
    HKEY key = nullptr;
    ASSERT_EQ(RegKeyOpen(&key, HKEY_CURRENT_USER, kVolatileKey, false, true), 1);
    RegWriteNumber(key, L"Alive", 1);
    RegKeyClose(&key);
    EXPECT_EQ(IsExistingFile(doomed), 1) << "nothing happens before the restart";
}

// Makes sense only after Before and a restart, in the same prefix; without them the moved file and
// the emptied list are not there to find.
TEST(Restart, After) {
    std::wstring doomed = State(L"doomed.txt");
    EXPECT_EQ(IsExistingFile(doomed), 0) << "deleted at the restart";
    EXPECT_EQ(MarksFor(doomed), 0) << "the marks' key was volatile";
    HKEY key = nullptr;
    EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRebootMarkKey, 0, KEY_READ, &key), ERROR_SUCCESS);
    EXPECT_EQ(IsExistingFile(State(L"moved-from.txt")), 0);
    EXPECT_EQ(IsExistingFile(State(L"moved-to.txt")), 1) << "moved at the restart";
    EXPECT_NE(RegOpenKeyExW(HKEY_CURRENT_USER, kVolatileKey, 0, KEY_READ, &key), ERROR_SUCCESS);
    EXPECT_EQ(PendingEntriesFor(doomed), 0);
}

}  // namespace
