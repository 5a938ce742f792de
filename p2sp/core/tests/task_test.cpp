// The task object: Start's markers and copies, the launch, the task log and the progress
// record.
#include "download_task.h"
#include "engine_settings.h"
#include "p2s_file.h"
#include "share_link.h"
#include "swarmget.h"

#include <gtest/gtest.h>

#include <memory>

#include "swarmget_test_support.h"

namespace {

// The task object behind a P2SP, whose one member is its reference.
p2s::DownloadTask* Task(P2SP& p) { return *reinterpret_cast<p2s::DownloadTask**>(&p); }

// The tests edit one params_ block between Starts, so a field set for one case still holds in the
// next unless it is set again.
class TaskStart : public ::testing::Test {
protected:
    void SetUp() override {
        params_.reset(new st_TASK_PARAMS());
        SetUrl(L"http://127.0.0.1:9/file.bin");
        wcscpy(params_->save_dir, (journal_.folder().path() + L"\\save").c_str());
        params_->use_mirrors = params_->use_peers = 1;
        params_->max_connections = 5;
    }
    // At 2083 characters or more wcsncpy adds no terminator; the text then ends at the last of the
    // 2084 elements, still zero from SetUp. Shorter text is padded with zeros, so nothing of a
    // longer earlier URL remains.
    void SetUrl(const std::wstring& url) { wcsncpy(params_->url, url.c_str(), 2083); }
    // Gives the state as a caller sees it, which can differ from the field Task() reads: a refused
    // share link has 2 inside and shows 1 here.
    st_TASK_INFO Info(P2SP& p) {
        st_TASK_INFO info{};
        p.UpdateInfo(info);
        return info;
    }
    swtest::PeerJournal journal_;
    std::unique_ptr<st_TASK_PARAMS> params_;
};

TEST_F(TaskStart, MarkersSwitchSourcesOff) {
    P2SP plain;
    plain.Start(*params_);
    EXPECT_EQ(Task(plain)->mirrorSwitch, 1);
    EXPECT_EQ(Task(plain)->peerSwitch, 1);
    EXPECT_EQ(Info(plain).state, 4);

    SetUrl(L"http://127.0.0.1:9/a.bin#NOVQP2SP");
    P2SP marked;
    marked.Start(*params_);
    EXPECT_EQ(Task(marked)->mirrorSwitch, 0);
    EXPECT_EQ(Task(marked)->peerSwitch, 0);

    SetUrl(L"http://127.0.0.1:9/play.rmvb?x=1&vqplayer_init");
    P2SP player;
    player.Start(*params_);
    // Start writes the mode it found in the URL back into the caller's block.
    EXPECT_EQ(params_->player_mode, 1);
    EXPECT_EQ(Task(player)->maxConnections, 1);
    EXPECT_EQ(Task(player)->mirrorSwitch, 0);
    EXPECT_EQ(Info(player).player_report, 1);

    // The URL still carries vqplayer_init, but a mode already set to 2 is left alone: the task's
    // own playerMode stays 0 and the caller's five connections hold.
    params_->player_mode = 2;
    P2SP notPlayer;
    notPlayer.Start(*params_);
    EXPECT_EQ(params_->player_mode, 2);
    EXPECT_EQ(Task(notPlayer)->playerMode, 0);
    EXPECT_EQ(Task(notPlayer)->maxConnections, 5);

    // This setting is shared by the whole process; journal_'s destructor resets the engine
    // settings when the test ends.
    p2s::Engine().p4s = 0;
    P2SP noP4s;
    noP4s.Start(*params_);
    EXPECT_EQ(Task(noP4s)->peerSwitch, 0);
    EXPECT_EQ(Task(noP4s)->mainSourceOnly, 1);
}

TEST_F(TaskStart, NamesAndASecondStartDuringARun) {
    // Characters are replaced one for one, so `>|` becomes two underscores.
    wcscpy(params_->caller_name, L"a:b*c?d\"e<f>|g/h\\i");
    wcscpy(params_->file_name, L"earlier.bin");  // no resume record: the task picks its own
    P2SP p;
    p.Start(*params_);
    EXPECT_EQ(Task(p)->callerName, L"a_b_c?d_e_f__g_h_i");
    EXPECT_EQ(Task(p)->fileName, L"file.bin");
    EXPECT_EQ(Task(p)->resumeRequested, 1);
    EXPECT_TRUE(p2s::IsDirectory(journal_.folder().Path(L"save")));
    // Kept to compare after the second Start: an equal handle shows that no other thread was
    // launched.
    HANDLE first = Task(p)->mainThread;
    ASSERT_NE(first, nullptr);

    wcscpy(params_->save_dir, journal_.folder().Path(L"other").c_str());
    wcscpy(params_->caller_name, L"second");
    SetUrl(L"http://127.0.0.1:9/changed.bin");
    // During a run Start takes over the new caller name and folder, adding the closing backslash,
    // but keeps the running thread and its URL.
    p.Start(*params_);
    EXPECT_EQ(Task(p)->mainThread, first);
    EXPECT_EQ(Task(p)->callerName, L"second");
    EXPECT_EQ(Task(p)->saveDir, journal_.folder().Path(L"other") + L"\\");
    EXPECT_EQ(Task(p)->url, "http://127.0.0.1:9/file.bin");

    p.StopSync();
    EXPECT_EQ(Info(p).state, 2);
    EXPECT_EQ(Task(p)->mainThread, nullptr);
    EXPECT_TRUE(p.Delete());
}

TEST_F(TaskStart, ShareLinksAndFinishedFiles) {
    SetUrl(L"vopxp://|file|YS5iaW4=|0|0123456789ABCDEF0123456789ABCDEF|/");
    P2SP empty;
    empty.Start(*params_);
    EXPECT_EQ(Task(empty)->mainThread, nullptr);
    EXPECT_EQ(Task(empty)->state, 2);
    EXPECT_EQ(Info(empty).state, 1);

    // A negative size must not wrap round to a huge unsigned one: fileSize stays 0 and no thread
    // starts.
    SetUrl(L"vopxp://|file|YS5iaW4=|-77|0123456789ABCDEF0123456789ABCDEF|/");
    P2SP negative;
    negative.Start(*params_);
    EXPECT_EQ(Task(negative)->mainThread, nullptr);
    EXPECT_EQ(Task(negative)->fileSize, 0u);

    SetUrl(L"vopxp://|file|YS5iaW4=|5000|0123456789ABCDEF0123456789ABCDEF|/");
    P2SP sized;
    sized.Start(*params_);
    EXPECT_EQ(Task(sized)->fileName, L"a.bin");
    // The size in the link arrives as the caller's size, here 5000.
    EXPECT_EQ(Task(sized)->callerSize, 5000u);
    EXPECT_NE(Task(sized)->mainThread, nullptr);

    SetUrl(L"http://127.0.0.1:9/done.bin");
    params_->complete_if_exists = 1;
    // SetUp only names the save folder and Start creates it, so this write belongs after the
    // Starts above.
    ASSERT_TRUE(wltest::WriteWholeFile(journal_.folder().Path(L"save\\done.bin"), std::string(40000, 'd')));
    P2SP done;
    done.Start(*params_);
    const st_TASK_INFO info = Info(done);
    // With no thread launched, both sizes can only come from the file on disk.
    EXPECT_EQ(info.state, 5);
    EXPECT_EQ(info.file_size, 40000u);
    EXPECT_EQ(info.done_bytes, 40000u);
    EXPECT_EQ(Task(done)->mainThread, nullptr);
}

TEST_F(TaskStart, LongNamesEndWithATerminatorInTheProgressRecord) {
    // The name is 304 characters long, more than the 260 elements of file_name.
    SetUrl(L"http://127.0.0.1:9/" + std::wstring(300, L'n') + L".bin");
    P2SP p;
    p.Start(*params_);
    p.StopSync();
    st_TASK_INFO info;
    // Filled with non-zero bytes, because a zeroed record would hide a missing terminator. wcsnlen
    // would then give 260; 259 means the last element was written as the zero.
    memset(&info, 0x55, sizeof info);
    p.UpdateInfo(info);
    EXPECT_EQ(wcsnlen(info.file_name, 260), 259u);
    EXPECT_EQ(info.file_name[0], L'n');
    EXPECT_EQ(info.state, 2);
    EXPECT_EQ(info.speed, 0);
}

TEST(TaskLog, BoundAndCopies) {
    p2s::DownloadTask task;
    for (int i = 0; i < 1000; ++i) task.TaskLog(64, 1, L"line %d", i);
    // Line breaks split the text into entries and blank lines add none, so this call adds three.
    // The bound is tested once per call, before the split: 1,000 were waiting, and the queue grows
    // to 1,003.
    task.TaskLog(64, 1, L"one\r\ntwo\n\nthree");
    EXPECT_EQ(task.QueuedLogEntries(), 1003u);  // 1,000 waiting: added, not emptied
    task.TaskLog(32, 2, L"after");
    EXPECT_EQ(task.QueuedLogEntries(), 1u);  // 1,001 or more waiting: emptied first

    wchar_t buffer[64];
    unsigned long level = 0, counter = 0;
    int source = 9;
    // A buffer of one character has no room for text: the entry stays queued for the next call,
    // though source is already reset from 9 to 0.
    EXPECT_EQ(task.GetTaskLog(buffer, 1, level, counter, source), 0);
    EXPECT_EQ(task.QueuedLogEntries(), 1u);
    EXPECT_EQ(source, 0);
    // The result tells whether more entries wait, not whether one was copied: this call delivers
    // the last line and still returns 0.
    EXPECT_EQ(task.GetTaskLog(buffer, 64, level, counter, source), 0);
    EXPECT_EQ(level, 32u);
    EXPECT_EQ(source, 2);
    EXPECT_EQ(counter, 1u);
    const std::wstring line = buffer;
    EXPECT_EQ(line.substr(line.size() - 6), L" after");
    EXPECT_EQ(line.size(), 23u + 6u);  // "yyyy-mm-dd hh:mm:ss:mmm" and the text

    // rangeContext is still unset here, so the negative source alone keeps this line out; the next
    // line has a valid source and is dropped because of rangeContext.
    task.TaskLog(16, -1, L"negative source");
    task.rangeContext = 1;
    task.TaskLog(16, 1, L"report-only task");
    EXPECT_EQ(task.QueuedLogEntries(), 0u);

    P2SP p;
    EXPECT_EQ(p.GetTaskLog(nullptr, 10, level, counter, source), 0);
    int blockSize = 0;
    // A null buffer copies no blocks, yet the block size is still filled in, even for a task that
    // was never started.
    EXPECT_EQ(p.GetBlockInfo(nullptr, 0, blockSize), 0);
    EXPECT_EQ(blockSize, 16384);
}

}  // namespace
