/*
 * Checks two promises of the lock: the thread that holds a KLocker may lock it again while others
 * wait for the last unlock, and KLockGuard keeps increments from several threads from getting
 * lost.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include "zel/klocker.h"

namespace {

using ZELUP::Zel::KLocker;
using ZELUP::Zel::KLockGuard;

struct Probe {
    KLocker* lock;
    LONG entered;
};

DWORD WINAPI TakeAndMark(void* p) {
    auto* pr = static_cast<Probe*>(p);
    pr->lock->Lock();
    InterlockedExchange(&pr->entered, 1);
    pr->lock->Unlock();
    return 0;
}

struct Shared {
    KLocker lock;
    long value = 0;
};

DWORD WINAPI CountUnderLock(void* p) {
    auto* s = static_cast<Shared*>(p);
    for (int i = 0; i < 20000; ++i) {
        KLockGuard g(s->lock);
        // Read and write are separate steps so that a missing lock shows: two threads could both
        // read 5 and both write 6.
        long v = s->value;
        s->value = v + 1;
    }
    return 0;
}

TEST(KLocker, OwnerMayLockAgainAndOthersWaitUntilLastUnlock) {
    KLocker* lock = new KLocker;
    lock->Lock();
    lock->Lock();  // recursive: must not deadlock
    Probe probe{lock, 0};
    HANDLE t = CreateThread(nullptr, 0, TakeAndMark, &probe, 0, nullptr);
    ASSERT_NE(t, nullptr);
    lock->Unlock();
    EXPECT_EQ(WaitForSingleObject(t, 200), static_cast<DWORD>(WAIT_TIMEOUT)) << "entered while still held once";
    // Swapping 0 for 0 changes nothing; it is an atomic read while the other thread is still
    // alive.
    EXPECT_EQ(InterlockedCompareExchange(&probe.entered, 0, 0), 0);
    lock->Unlock();
    EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(probe.entered, 1);
    CloseHandle(t);
    delete lock;
}

TEST(KLocker, GuardCountsEveryIncrementFromManyThreads) {
    Shared shared;
    HANDLE threads[8];
    for (auto& h : threads) {
        h = CreateThread(nullptr, 0, CountUnderLock, &shared, 0, nullptr);
        ASSERT_NE(h, nullptr);
    }
    WaitForMultipleObjects(8, threads, TRUE, INFINITE);
    for (HANDLE h : threads) CloseHandle(h);
    // Eight threads of 20000 rounds make 160000; a smaller sum means lost updates.
    EXPECT_EQ(shared.value, 8 * 20000);
}

}  // namespace
