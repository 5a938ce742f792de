// A downloading process is terminated at random points; whatever it leaves, the next run
// completes the exact file or restarts cleanly.
#include <gtest/gtest.h>

#include <random>

#include "download_test_support.h"
#include "resume_file.h"
#include "test_env.h"

namespace {

using namespace dltest;

std::wstring ChildPath() {
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring p = self;
    // The child is expected beside the test's own executable, so the current folder does not
    // matter.
    return p.substr(0, p.find_last_of(L'\\') + 1) + L"blockdl_kill_child.exe";
}

// Starts the child; kills it after `killAfterMs` (0: lets it finish). Its exit code, or -1.
DWORD RunChild(const std::wstring& url, const std::wstring& target, int n, DWORD killAfterMs, bool* killed) {
    return wltest::RunProcess(L"\"" + ChildPath() + L"\" \"" + url + L"\" \"" + target + L"\" " + std::to_wstring(n),
                              killAfterMs, killed, 60000);
}

TEST(KillDuringDownload, NextRunCompletesTheExactFileOrRestartsCleanly) {
    int port = wltest::FixturePort(L"blockdl_faults");
    ASSERT_NE(port, 0);
    // The seed changes with each run and is put into failure messages, so that the same kill times
    // can be drawn again.
    const unsigned seed = GetTickCount();
    std::mt19937 rng(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    const int size = 3000029;
    TempDir dir;
    int totalKills = 0;
    for (int round = 0; round < 3; ++round) {
        const int n = 1 + round;  // 1, 2 and 3 connections
        std::wstring target = dir.File((L"kill" + std::to_wstring(round)).c_str());
        std::wstring url = Url(port, "/slow/" + std::to_string(size) + "?r=" + std::to_string(round));
        int kills = 0;
        // The attempts share one target, so each child starts from what the killed one before it
        // left behind.
        for (int attempt = 0; attempt < 4; ++attempt) {
            DWORD after = std::uniform_int_distribution<DWORD>(150, 1400)(rng);
            bool killed = false;
            DWORD code = RunChild(url, target, n, after, &killed);
            // A child that was not killed ended by itself, so the file must be complete and the
            // round needs no more attempts.
            if (!killed) {
                ASSERT_EQ(code, 0u) << "an unkilled run must complete";
                break;
            }
            ++kills;
            ++totalKills;
            ASSERT_FALSE(Exists(target)) << "no final file while the download was cut short";
            // What the state file says is done must be on disk, byte for byte.
            zeldl::TaskRecord task;
            std::vector<zeldl::BlockData> blocks;
            // A kill may come before any state was written, so a missing or unreadable state is
            // accepted; the next run then starts afresh.
            if (zeldl::ReadResumeFile(target + L"~lw", &task, &blocks)) {
                std::string partial = Read(target + L"~k");
                for (const auto& b : blocks) {
                    if (b.flushed == b.start) continue;
                    // This must come before the compare, because std::string::compare throws when
                    // its start lies past the end of the string.
                    ASSERT_LE(static_cast<size_t>(b.flushed), partial.size()) << "round " << round;
                    ASSERT_TRUE(partial.compare(b.start, b.flushed - b.start, Pattern(b.start, b.flushed - b.start)) ==
                                0)
                        << "round " << round << " block " << b.index;
                }
            }
        }
        bool killed = false;
        // After four kills there is no file yet, so one run without a kill has to finish it. If an
        // attempt already completed, the file is there and is checked as it stands.
        if (!Exists(target)) {
            ASSERT_EQ(RunChild(url, target, n, 0, &killed), 0u) << "round " << round;
        }
        EXPECT_TRUE(Read(target) == Pattern(0, size)) << "round " << round << " after " << kills << " kills";
        EXPECT_FALSE(Exists(target + L"~lw"));
        EXPECT_FALSE(Exists(target + L"~k"));
    }
    // On a machine where every child finishes before its kill time, the checks above never see an
    // interrupted download.
    EXPECT_GT(totalKills, 0) << "no run was cut short: the test proved nothing";
}

}  // namespace
