// The apply stage on both sides of a simulated restart (update/common/tests/restart_harness.sh
// runs them in order, in a Wine prefix of its own); they meet in %WARELOOM_RESTART_STATE%.
#include <gtest/gtest.h>
#include <windows.h>
#include <zlib.h>

#include <string>

#include "test_env.h"
#include "zel/paths.h"
#include "zellivx/apply_context.h"
#include "zellivx/update_record.h"

namespace {
using namespace ZELUP;
using namespace ZELUP::LOGICAL;

// Both tests build their paths here, and After knows only what Before left on disk, so a name
// changed in one test must be changed in the other.
std::wstring State(const std::wstring& name) { return wltest::EnvVar(L"WARELOOM_RESTART_STATE") + L"\\" + name; }

// A failed read gives "<missing>" while an empty file gives "", so the checks can tell a file that
// is gone from one that was emptied.
std::string Content(const std::wstring& path) {
    std::string bytes;
    if (!wltest::ReadWholeFile(path, &bytes)) return "<missing>";
    return bytes;
}

// Stages one update: the new bytes go to readyPath and "old " plus the same bytes to
// destinationPath, so Entry(L"held.dll", "held new") leaves "old held new" installed. Calling it
// again for the same name overwrites both files.
IndexEntry Entry(const std::wstring& name, const std::string& fresh) {
    IndexEntry e;
    e.channel = 1001;
    e.FN = name;
    e.destinationPath = State(L"product\\" + name);
    e.readyPath = State(L"update\\" + name);
    // The checksum is stored as decimal text and taken from the new bytes, so the staged file
    // matches it and the installed "old ..." file does not.
    e.C = std::to_wstring(crc32(0, reinterpret_cast<const Bytef*>(fresh.data()), static_cast<uInt>(fresh.size())));
    e.needsUpdate = 1;
    e.downloadState = 3;
    EXPECT_TRUE(Zel::CreateFolderOfFile(e.destinationPath));
    EXPECT_TRUE(Zel::CreateFolderOfFile(e.readyPath));
    EXPECT_TRUE(wltest::WriteWholeFile(e.destinationPath, "old " + fresh));
    EXPECT_TRUE(wltest::WriteWholeFile(e.readyPath, fresh));
    return e;
}

TEST(Restart, Before) {
    KUpdateRecord2 record(State(L"REUPDATE.DAT"));
    ASSERT_TRUE(record.Load());
    record.Unload();
    // The second load finds the file, and asks for its deletion at the restart.
    ASSERT_TRUE(record.Load());
    ApplyContext context;
    context.Bind(nullptr, &record, State(L"system"));
    context.pause = [] {};
    context.logText = nullptr;
    context.countDone = nullptr;

    IndexEntry held = Entry(L"held.dll", "held new");
    IndexEntry later = Entry(L"later.dll", "later new");
    // The handle shares reading only, so while it is open the destination can't be opened for
    // writing or deleted. It has to stay open across ApplyFileNow to force the deferral.
    HANDLE h = CreateFileW(held.destinationPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // A held file still gives true: putting the replacement off until the restart counts as
    // success.
    EXPECT_TRUE(context.ApplyFileNow(&held));
    CloseHandle(h);
    EXPECT_TRUE(context.ApplyFileAtRestart(&later));
    // Neither destination has changed yet. The new contents may appear only after the restart,
    // where the After test looks for them.
    EXPECT_EQ(Content(held.destinationPath), "old held new");
    EXPECT_EQ(Content(later.destinationPath), "old later new");
    EXPECT_EQ(record.GetReplaceCount(), 1u);
    EXPECT_EQ(record.GetDeferredCount(), 1u);

    // Deferred while held (v2), then put in place directly by a later run, then v3 likewise:
    // the restart must leave v3.
    IndexEntry rolled = Entry(L"f010.bin", "v2");
    h = CreateFileW(rolled.destinationPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(context.ApplyFileNow(&rolled));
    CloseHandle(h);
    // The deferred bytes wait beside the destination under its name plus "0", here f010.bin0.
    EXPECT_EQ(Content(rolled.destinationPath + L"0"), "v2");
    // The same entry again, now that the handle is closed and nothing blocks a direct replacement.
    EXPECT_TRUE(context.ApplyFileNow(&rolled));
    IndexEntry v3 = Entry(L"f010.bin", "v3");
    // Entry has just reset the destination to "old v3". Writing "v2" restores what the direct
    // apply of v2 stands for before v3 goes on top.
    ASSERT_TRUE(wltest::WriteWholeFile(v3.destinationPath, "v2"));
    EXPECT_TRUE(context.ApplyFileNow(&v3));
    EXPECT_EQ(Content(v3.destinationPath), "v3");
    record.Unload();
}

// Passes only after Before has run and the restart has carried out the pending work; it reads the
// results from disk and sets up nothing itself.
TEST(Restart, After) {
    EXPECT_EQ(Content(State(L"product\\held.dll")), "held new");
    EXPECT_EQ(Content(State(L"product\\later.dll")), "later new");
    EXPECT_EQ(Content(State(L"product\\held.dll0")), "<missing>");
    // If the deferral of v2 were still pending at the restart, f010.bin0 would be moved over the
    // newer file and this would read "v2".
    EXPECT_EQ(Content(State(L"product\\f010.bin")), "v3");
    EXPECT_EQ(Content(State(L"REUPDATE.DAT")), "<missing>");
}

}  // namespace
