// Running out of memory while a row chain is built: the query's statement is finalised
// whatever allocation fails. The allocation failures come from a replaced operator new
// that this test program arms for one call at a time.
#include "catalogue_test_support.h"
#include "engine_log.h"
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <atomic>
#include <new>

namespace {
// 0: off; n > 0: the n-th allocation from now on fails.
std::atomic<long> g_failIn{0};
}  // namespace

void* operator new(std::size_t size) {
    if (g_failIn.load() > 0 && g_failIn.fetch_sub(1) == 1) throw std::bad_alloc();
    if (void* block = HeapAlloc(GetProcessHeap(), 0, size ? size : 1)) return block;
    throw std::bad_alloc();
}
void operator delete(void* block) noexcept {
    if (block) HeapFree(GetProcessHeap(), 0, block);
}
void operator delete(void* block, std::size_t) noexcept {
    if (block) HeapFree(GetProcessHeap(), 0, block);
}

using namespace cattest;

namespace {

TEST(RowChainMemory, EveryFailedAllocationLeavesNoStatementOpen) {
    ProgramFolder program;
    program.CopyAllSample();
    CShelvantImplD engine(program.DatabaseFolder());
    engine.Initialize(program.root.Path().c_str());
    FreeSoftRowChain(engine.GetAllSoft(L"ゲーム"));  // the view exists from here on
    bool coveredAll = false;
    for (long n = 1; n <= 20000 && !coveredAll; ++n) {
        CSoftIterator* chain = nullptr;
        g_failIn = n;
        try {
            chain = engine.GetAllSoft(L"ゲーム");
        } catch (const std::bad_alloc&) {
        }
        coveredAll = g_failIn.exchange(0) > 0;  // the call made fewer than n allocations
        ASSERT_EQ(nullptr, sqlite3_next_stmt(engine.Connection(), nullptr)) << "allocation " << n;
        size_t rows = 0;
        for (CSoftIterator* row = chain; row; row = row->Next()) {
            ++rows;
            EXPECT_FALSE(row->Value(L"softid").empty());  // only whole rows are handed out
        }
        EXPECT_LE(rows, 12u);
        if (coveredAll) {
            EXPECT_EQ(12u, rows);
        }
        FreeSoftRowChain(chain);
    }
    EXPECT_TRUE(coveredAll);
    EngineLog::DestroyInstance();
}

}  // namespace
