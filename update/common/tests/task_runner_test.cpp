/*
 * Checks the life of tasks on a TaskRunner: Post queues them, Kick wakes the thread and can wait
 * for it, and Stop ends the thread and deletes the tasks, run or not. Small tasks report through
 * pointers into the test's locals, so the thread has to be finished before those go out of scope.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include "zel/task_runner.h"

namespace {
using namespace ZELUP;
using Zel::TaskRunner;

class RecordThread : public Task::ITask {
public:
    RecordThread(DWORD* id, LONG* deleted) : id_(id), deleted_(deleted) {}
    ~RecordThread() override {
        // Counts instead of setting a flag, so that a double deletion would show as 2.
        if (deleted_) InterlockedIncrement(deleted_);
    }
    void Run() override { *id_ = GetCurrentThreadId(); }

private:
    DWORD* id_;
    LONG* deleted_;
};

class Block : public Task::ITask {
public:
    explicit Block(HANDLE release) : release_(release) {}
    void Run() override { WaitForSingleObject(release_, INFINITE); }

private:
    HANDLE release_;
};

class KickFromInside : public Task::ITask {
public:
    KickFromInside(TaskRunner* r, int* kick, int* stop) : r_(r), kick_(kick), stop_(stop) {}
    void Run() override {
        *kick_ = r_->Kick(true, 1000);
        // Stop is called from the task itself, and only if the test gave a place for its result.
        if (stop_) *stop_ = r_->Stop();
    }

private:
    TaskRunner* r_;
    int* kick_;
    int* stop_;
};

TEST(TaskRunner, RunsPostedTasksOnItsThreadAndOwnsThemUntilStop) {
    TaskRunner runner;
    EXPECT_EQ(runner.Stop(), 0) << "not running";
    ASSERT_EQ(runner.Start(nullptr, nullptr), 1);
    EXPECT_EQ(runner.Kick(true, 1000), 1) << "nothing pending";
    DWORD ranOn = 0;
    LONG deleted = 0;
    ASSERT_EQ(runner.Post(new RecordThread(&ranOn, &deleted)), 1);
    EXPECT_EQ(runner.Post(nullptr), 0);
    EXPECT_EQ(ranOn, 0u) << "Post does not wake the thread";
    EXPECT_EQ(runner.Kick(true, 5000), 1);
    EXPECT_EQ(ranOn, runner.ThreadId());
    EXPECT_NE(ranOn, GetCurrentThreadId());
    EXPECT_EQ(deleted, 0) << "finished tasks live until Stop";
    int inside = -1;
    runner.Post(new KickFromInside(&runner, &inside, nullptr));
    EXPECT_EQ(runner.Kick(true, 5000), 1);
    // Waiting here would be the thread waiting for itself, so Kick has to refuse with 0.
    EXPECT_EQ(inside, 0) << "Kick on the runner's own thread";
    EXPECT_EQ(runner.StopAndClose(), 1);
    EXPECT_EQ(deleted, 1);
    EXPECT_FALSE(runner.IsRunning());
}

TEST(TaskRunner, StopWaitsOneSecondForPendingTasksThenEndsTheThread) {
    TaskRunner runner;
    ASSERT_EQ(runner.Start(nullptr, nullptr), 1);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The event is never set, so this task cannot finish and Stop has to run into its time limit.
    runner.Post(new Block(release));
    EXPECT_EQ(runner.Kick(false, 0), 1);
    Sleep(50);  // the blocking task is running
    DWORD ranOn = 0;
    LONG deleted = 0;
    runner.Post(new RecordThread(&ranOn, &deleted));
    HANDLE thread = runner.ThreadHandle();
    DWORD start = GetTickCount();
    EXPECT_EQ(runner.Stop(), 1);
    DWORD took = GetTickCount() - start;
    // The lower bound is 900 and not 1000 because GetTickCount moves in coarse steps.
    EXPECT_GE(took, 900u);
    EXPECT_LT(took, 3000u);
    EXPECT_EQ(WaitForSingleObject(thread, 2000), WAIT_OBJECT_0) << "the thread was ended";
    EXPECT_EQ(ranOn, 0u);
    EXPECT_EQ(deleted, 1) << "a pending task that never ran is deleted too";
    CloseHandle(release);
}

TEST(TaskRunner, StopOnItsOwnThreadOnlyEndsTheLoop) {
    TaskRunner runner;
    ASSERT_EQ(runner.Start(nullptr, nullptr), 1);
    int kick = -1, stop = -1;
    runner.Post(new KickFromInside(&runner, &kick, &stop));
    runner.Kick(false, 0);
    // The thread's end also guarantees that both results have been written before they are read.
    EXPECT_EQ(WaitForSingleObject(runner.ThreadHandle(), 5000), WAIT_OBJECT_0);
    EXPECT_EQ(stop, 1);
    EXPECT_FALSE(runner.IsRunning());
}

}  // namespace
