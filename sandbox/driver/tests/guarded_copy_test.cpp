// The kernel image's guarded copy over pages that fault: a fault anywhere in the range answers
// false and the caller goes on; the bytes before the fault may have been copied.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <vector>

extern "C" bool kGuardedCopy(void* dst, const void* src, size_t bytes);

namespace {

class GuardedCopyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Two pages: the first readable and writable, the second inaccessible.
        base_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, 2 * kPage, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        ASSERT_NE(base_, nullptr);
        for (size_t i = 0; i < kPage; ++i) base_[i] = uint8_t(i * 7);
        DWORD old;
        ASSERT_TRUE(VirtualProtect(base_ + kPage, kPage, PAGE_NOACCESS, &old));
    }
    void TearDown() override { VirtualFree(base_, 0, MEM_RELEASE); }
    static constexpr size_t kPage = 4096;
    uint8_t* base_ = nullptr;
};

TEST_F(GuardedCopyTest, CopiesReadableMemory) {
    std::vector<uint8_t> out(kPage);
    EXPECT_TRUE(kGuardedCopy(out.data(), base_, kPage));
    EXPECT_EQ(memcmp(out.data(), base_, kPage), 0);
    EXPECT_TRUE(kGuardedCopy(out.data(), base_, 0));
}

TEST_F(GuardedCopyTest, AFaultAnswersFalse) {
    std::vector<uint8_t> out(64);
    EXPECT_FALSE(kGuardedCopy(out.data(), base_ + kPage, 16)) << "reading an inaccessible page";
    EXPECT_FALSE(kGuardedCopy(out.data(), base_ + kPage - 8, 16)) << "a range that runs into it";
    EXPECT_FALSE(kGuardedCopy(base_ + kPage - 4, out.data(), 8)) << "writing into it";
    EXPECT_FALSE(kGuardedCopy(out.data(), reinterpret_cast<const void*>(uintptr_t(16)), 4)) << "near null";
    // Still usable after faults, on the same thread.
    for (int i = 0; i < 100; ++i) ASSERT_FALSE(kGuardedCopy(out.data(), base_ + kPage, 1));
    EXPECT_TRUE(kGuardedCopy(out.data(), base_ + 100, 64));
    EXPECT_EQ(memcmp(out.data(), base_ + 100, 64), 0);
}

}  // namespace
