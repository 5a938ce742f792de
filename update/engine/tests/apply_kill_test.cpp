// The apply host is ended at random points; whatever it leaves, every destination holds its
// old or its new bytes, the record file opens, and every pending item names a numbered copy
// with the new bytes whose move is registered.
#include <gtest/gtest.h>
#include <windows.h>

#include <random>
#include <string>
#include <vector>

#include "pending_moves.h"
#include "test_env.h"
#include "zellivx/apply_files.h"
#include "zellivx/record_file.h"
#include "zellivx/update_record.h"

namespace {
using namespace ZELUP;
using namespace ZELUP::LOGICAL;

constexpr int kFiles = 200;

std::wstring HostPath() {
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring p = self;
    return p.substr(0, p.find_last_of(L'\\') + 1) + L"zellivx_apply_kill_host.exe";
}

std::string OldBytes(int i) { return std::string(40000 + i, static_cast<char>('a' + i % 26)); }
std::string NewBytes(int i) { return std::string(50000 + i, static_cast<char>('A' + i % 26)); }

std::string Content(const std::wstring& path) {
    std::string bytes;
    if (!wltest::ReadWholeFile(path, &bytes)) return "<missing>";
    return bytes;
}

using movestest::HasMove;

TEST(KillDuringApply, EveryFileOldOrNewAndEveryPendingItemBacked) {
    wltest::TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    const std::wstring product = folder.MakeFolder(L"product") + L"\\", ready = folder.MakeFolder(L"update") + L"\\";
    folder.MakeFolder(L"system");
    for (int i = 0; i < kFiles; ++i) {
        const std::wstring name = L"f" + std::to_wstring(i) + L".dll";
        ASSERT_TRUE(wltest::WriteWholeFile(product + name, OldBytes(i)));
        ASSERT_TRUE(wltest::WriteWholeFile(ready + name, NewBytes(i)));
    }
    const unsigned seed = GetTickCount();
    std::mt19937 rng(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::wstring command = L"\"" + HostPath() + L"\" \"" + folder.path() + L"\" " + std::to_wstring(kFiles);
    int kills = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        for (int i = 0; i < kFiles; ++i)  // each round starts from the old files
            ASSERT_TRUE(wltest::WriteWholeFile(product + L"f" + std::to_wstring(i) + L".dll", OldBytes(i)));
        // Ended as soon as the k-th file is new: kill points spread over the run, whatever
        // the machine's speed.
        int k = std::uniform_int_distribution<int>(1, kFiles - 1)(rng);
        if (k % 7 == 0) ++k;
        const std::wstring gate = product + L"f" + std::to_wstring(k) + L".dll";
        const uint64_t newSize = NewBytes(k).size();
        auto reached = [&] {
            WIN32_FILE_ATTRIBUTE_DATA data;
            return GetFileAttributesExW(gate.c_str(), GetFileExInfoStandard, &data) && data.nFileSizeLow == newSize;
        };
        bool killed = false;
        wltest::RunProcessUntil(command, reached, 120000, &killed);
        if (!killed) break;
        ++kills;
        for (int i = 0; i < kFiles; ++i) {
            const std::string now = Content(product + L"f" + std::to_wstring(i) + L".dll");
            ASSERT_TRUE(now == OldBytes(i) || now == NewBytes(i)) << "file " << i << " after kill " << kills;
        }
        KRecordFile file;
        ASSERT_TRUE(file.Open(folder.Path(L"REUPDATE.DAT"))) << "the record file must open after a kill";
        file.Close();
        KUpdateRecord2 record(folder.Path(L"REUPDATE.DAT"));
        ASSERT_TRUE(record.Load());
        UpdateRecordMap pending;
        record.GetReplaceItems(&pending);
        const auto moves = movestest::PendingMovesBelow(folder.path());
        for (const auto& p : pending) {
            const std::wstring target = p.second.target, source = p.second.source;
            const int i = _wtoi(target.substr(target.find_last_of(L'f') + 1).c_str());
            EXPECT_EQ(Content(source) == NewBytes(i), true) << wltest::Utf8(source);
            EXPECT_TRUE(HasMove(moves, source, target)) << wltest::Utf8(source);
        }
        record.Unload();
    }
    // A whole run after the kills: the free files are new, the held ones wait with their moves.
    bool killed = false;
    wltest::RunProcess(command, 0, &killed, 120000);
    const auto moves = movestest::PendingMovesBelow(folder.path(), true);
    for (int i = 0; i < kFiles; ++i) {
        const std::wstring target = product + L"f" + std::to_wstring(i) + L".dll";
        if (i % 7 == 0) {
            std::wstring copy;
            ASSERT_TRUE(LastNumbered(target, &copy)) << i;
            EXPECT_TRUE(Content(copy) == NewBytes(i)) << i;
            EXPECT_TRUE(HasMove(moves, copy, target)) << i;
            // Every run deferred it again; the restart still has one move for it.
            int movesToTarget = 0;
            for (const auto& m : moves) movesToTarget += _wcsicmp(m.second.c_str(), target.c_str()) == 0;
            EXPECT_EQ(movesToTarget, 1) << i;
        } else {
            EXPECT_TRUE(Content(target) == NewBytes(i)) << i;
        }
    }
    EXPECT_GT(kills, 0) << "no run was cut short: the test proved nothing";
}

}  // namespace
