// The driver's support library over the stand-in kernel services.
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <string>

#include "klib/kfake.h"
#include "klib/kfile.h"
#include "klib/kmap.h"
#include "klib/kpathtree.h"
#include "test_env.h"

namespace {

// Callers pass string literals, so the text outlives any map, tree or entry that is given the
// result.
KString S(const wchar_t* text) { return kStringView(text); }

// Each test ends with three checks: no pool block more or less than at the start, no critical
// region still entered, and no kernel rule broken on the way. A test that breaks a rule on purpose
// must take the violations itself.
class KlibTest : public ::testing::Test {
protected:
    void SetUp() override {
        kfake::reset();
        // The parameterised tests switch this flag, so it is put back for whichever test runs
        // next.
        g_kroutines.avlAvailable = true;
        // The count is taken after the reset, so blocks that exist before the test body are not
        // charged to it.
        live_ = kfake::liveBlocks();
    }
    void TearDown() override {
        // The test body's locals are already destroyed here, so a block held by a map or lock that
        // frees it in its destructor is not reported.
        EXPECT_EQ(kfake::liveBlocks(), live_) << "pool blocks leaked";
        EXPECT_EQ(kfake::criticalRegionDepth(), 0);
        for (const std::string& v : kfake::takeViolations()) ADD_FAILURE() << v;
    }
    long live_ = 0;
};

TEST_F(KlibTest, PathComparisons) {
    struct Case {
        const wchar_t* a;
        const wchar_t* b;
        // under asks whether a lies at or below b, and endsWith whether b is the tail of a on a
        // component boundary. Thus "\ab" is not under "\a", and "myapp.exe" does not end with
        // "app.exe" because the character before the match is no separator. In the last case b is
        // longer than a, so no tail of that length exists.
        bool equals, under, endsWith;
    } cases[] = {
        {L"C:/Dir", L"c:\\DIR", true, true, true},
        {L"\\x\\\u00e9", L"\\x\\\u00c9", false, false, false},  // only ASCII letters fold
        {L"\\a\\b", L"\\a\\", false, true, false},
        {L"\\ab", L"\\a", false, false, false},
        {L"\\a", L"\\a", true, true, true},
        {L"\\x\\app.exe", L"app.exe", false, false, true},
        {L"\\x\\myapp.exe", L"app.exe", false, false, false},
        {L"\\x\\APP.EXE", L"app.exe", false, false, true},
        {L"p", L"\\longer", false, false, false},
    };
    for (const Case& c : cases) {
        // The pointer difference gives the row number from zero, as the rows have no names.
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        EXPECT_EQ(pathEquals(S(c.a), S(c.b)), c.equals);
        EXPECT_EQ(pathIsUnder(S(c.a), S(c.b)), c.under);
        EXPECT_EQ(pathEndsWithComponent(S(c.a), S(c.b)), c.endsWith);
    }
    // The second argument is the length in characters. A drive root with nothing after it, three
    // characters, does not count, and neither does a digit as the drive.
    EXPECT_TRUE(isDrivePath(L"c:/x", 4));
    EXPECT_FALSE(isDrivePath(L"c:\\", 3));
    EXPECT_FALSE(isDrivePath(L"1:\\x", 4));
    EXPECT_TRUE(isDotName(S(L".")));
    EXPECT_TRUE(isDotDotName(S(L"..")));
    EXPECT_FALSE(isDotDotName(S(L"...")));
}

// Lengths are in bytes, and -1 means up to the terminator. The steps share one string, so each
// expected length builds on the appends before it.
TEST_F(KlibTest, StringAppendLimitsAndRoundUp) {
    KString s;
    s.init();
    // One byte is half a character, so it is refused before anything is stored.
    EXPECT_EQ(s.append(L"abc", 1, KPool::Paged, false), kst::INVALID_PARAMETER);
    EXPECT_EQ(s.length, 0);
    ASSERT_EQ(s.append(L"ab", -1, KPool::Paged, true), kst::SUCCESS);
    EXPECT_EQ(s.length, 4);
    EXPECT_EQ(s.capacity, 256);  // small strings are rounded up
    ASSERT_EQ(s.append(L"cd", 4, KPool::Paged, true), kst::SUCCESS);
    EXPECT_EQ(std::wstring(s.buffer, s.chars()), L"abcd");

    // 32766 characters are 65532 bytes, and with the 8 already there the total is 65540, more than
    // the 65535 a 16-bit length can hold.
    std::wstring big(32766, L'x');
    EXPECT_EQ(s.append(big.c_str(), int32_t(big.size() * 2), KPool::Paged, false), kst::INSUFFICIENT_RESOURCES);
    EXPECT_EQ(s.length, 8) << "a refused append changes nothing";

    kfake::failAllocation(1);
    // 400 more bytes do not fit the capacity of 256, so this append needs a new block and meets
    // the planted failure. The old buffer has to survive it.
    std::wstring more(200, L'y');
    EXPECT_EQ(s.append(more.c_str(), -1, KPool::Paged, false), kst::INSUFFICIENT_RESOURCES);
    EXPECT_EQ(std::wstring(s.buffer, s.chars()), L"abcd");
    // Set by hand, since the appends above leave whole characters. The buffer is untouched, so the
    // free below still works.
    s.length = 3;  // an odd current length
    EXPECT_EQ(s.append(L"z", -1, KPool::Paged, false), kst::INVALID_PARAMETER);
    s.free();
    EXPECT_EQ(s.buffer, nullptr);
    EXPECT_EQ(s.capacity, 0);
}

TEST_F(KlibTest, HexText) {
    // Eight digits and the terminator, the longest result a 32-bit number can give.
    wchar_t out[9];
    struct {
        uint32_t v;
        const wchar_t* text;
    } cases[] = {{0, L"0"}, {0x1A2B, L"1A2B"}, {0xFFFFFFFF, L"FFFFFFFF"}, {0x10, L"10"}};
    for (auto& c : cases) {
        // The returned length leaves out the terminator. Leading zeros are dropped, yet zero
        // itself still gives one digit.
        EXPECT_EQ(kHex32(c.v, out), wcslen(c.text));
        EXPECT_STREQ(out, c.text);
    }
}

// Both flavours answer the same lookups; only the enumeration order differs.
class KMapFlavourTest : public KlibTest, public ::testing::WithParamInterface<bool> {};

// The parameter says whether the tree routines are available, and each map must pick its flavour
// accordingly. Number keys and string keys are tried in separate scopes with maps from different
// pools.
TEST_P(KMapFlavourTest, NumberAndStringKeys) {
    // Set before the map is initialised, because the flavour it reports afterwards has to follow
    // this flag.
    g_kroutines.avlAvailable = GetParam();
    {
        KMap<uint32_t, void*> m;
        ASSERT_EQ(m.init(KPool::Paged), kst::SUCCESS);
        EXPECT_EQ(m.usesAvl(), GetParam());
        // The last key would be negative as a signed number and would sort first, so its place at
        // the end proves an unsigned comparison.
        const uint32_t keys[] = {30, 10, 20, 0xFFFFFFF0u};
        // Each value is its key plus one, so looking up 20 must give 21 and an answer taken from
        // the key or from a neighbour would show.
        for (uint32_t k : keys) ASSERT_EQ(m.insert(k, reinterpret_cast<void*>(uintptr_t(k + 1))), kst::SUCCESS);
        void* v = nullptr;
        EXPECT_TRUE(m.lookup(20, &v));
        EXPECT_EQ(v, reinterpret_cast<void*>(21));
        EXPECT_FALSE(m.lookup(25, &v));
        std::vector<uint32_t> order;
        // element returns null past the last entry, which ends the loop.
        for (uint32_t i = 0; auto* p = m.element(i); ++i) order.push_back(p->key);
        if (GetParam())
            EXPECT_EQ(order, (std::vector<uint32_t>{10, 20, 30, 0xFFFFFFF0u})) << "unsigned key order";
        else
            EXPECT_EQ(order, (std::vector<uint32_t>{30, 10, 20, 0xFFFFFFF0u})) << "insertion order";
        EXPECT_TRUE(m.remove(10));
        EXPECT_FALSE(m.remove(10));
        EXPECT_FALSE(m.lookup(10, &v));
        m.clear();
        EXPECT_EQ(m.element(0), nullptr);
    }
    {
        KMap<KString, void*> m;
        ASSERT_EQ(m.init(KPool::NonPaged), kst::SUCCESS);
        ASSERT_EQ(m.insert(S(L"Bin\\Game.exe"), reinterpret_cast<void*>(1)), kst::SUCCESS);
        ASSERT_EQ(m.insert(S(L"data\\a.pak"), reinterpret_cast<void*>(2)), kst::SUCCESS);
        void* v = nullptr;
        // Letter case folds, but unlike pathEquals the map keeps "/" and "\" apart, so callers
        // must settle on one separator before they use a path as a key.
        EXPECT_TRUE(m.lookup(S(L"bin\\GAME.EXE"), &v));
        EXPECT_EQ(v, reinterpret_cast<void*>(1));
        EXPECT_FALSE(m.lookup(S(L"bin/game.exe"), &v)) << "string keys do not fold separators";
        m.destroy();
    }
}

TEST_P(KMapFlavourTest, FailedAllocationIsReported) {
    g_kroutines.avlAvailable = GetParam();
    KMap<uint32_t, void*> m;
    ASSERT_EQ(m.init(KPool::Paged), kst::SUCCESS);
    // Planted after init, so it is the insert's own allocation that fails. The key must then be
    // absent, in either flavour.
    kfake::failAllocation(1);
    EXPECT_FALSE(ntSuccess(m.insert(1, nullptr)));
    EXPECT_FALSE(m.lookup(1, nullptr));
}

INSTANTIATE_TEST_SUITE_P(Flavours, KMapFlavourTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Avl" : "List"; });

// The tree tells entries apart by the sandbox pointer; extra is the test's own mark that shows
// which of two entries for one sandbox was kept.
struct TestEntry {
    void* sandbox;
    KString target;
    int extra;
};

TEST_F(KlibTest, PathTreeWalks) {
    // The root stands for the drive, and the paths given to the walks start after it with a
    // separator. That is why "x" is refused and a lone "\" gives the root itself.
    KPathTree<TestEntry>* root = KPathTree<TestEntry>::createRoot(S(L"\\??\\C:"));
    ASSERT_NE(root, nullptr);
    KPathTree<TestEntry>* n = nullptr;
    EXPECT_EQ(root->findOrCreate(S(L"x"), &n), kst::INVALID_PARAMETER);
    EXPECT_EQ(root->findOrCreate(S(L"\\"), &n), kst::SUCCESS);
    EXPECT_EQ(n, root);
    ASSERT_EQ(root->findOrCreate(S(L"\\Games\\Zed"), &n), kst::SUCCESS);
    // path() leaves out the root's own text.
    EXPECT_EQ(std::wstring(n->path().buffer, n->path().chars()), L"\\Games\\Zed");
    KPathTree<TestEntry>* zed = n;
    // Other separators, other letter case and a trailing separator all lead to the existing node,
    // so no twin is created.
    ASSERT_EQ(root->findOrCreate(S(L"/games/ZED/"), &n), kst::SUCCESS);
    EXPECT_EQ(n, zed) << "components compare as paths";
    ASSERT_EQ(root->findOrCreate(S(L"\\a\\\\b"), &n), kst::SUCCESS);
    EXPECT_EQ(std::wstring(n->name().buffer, n->name().chars()), L"a") << "an empty component ends the walk";

    EXPECT_EQ(root->findExact(S(L"\\Games\\Nope"), &n), kst::INVALID_PARAMETER);
    uint32_t consumed = 0;
    ASSERT_EQ(root->findDeepest(S(L"\\Games\\Zed\\bin\\x.exe"), &n, &consumed), kst::SUCCESS);
    EXPECT_EQ(n, zed);
    // The matched part is "\Games\Zed", 1 + 5 + 1 + 3 characters; a caller finds the unmatched
    // rest of the path from this offset.
    EXPECT_EQ(consumed, 10u);

    // Only the two addresses matter, as identities; the values are not read.
    int sandboxA, sandboxB;
    EXPECT_EQ(zed->addIfAbsent(TestEntry{&sandboxA, S(L"\\??\\D:\\one"), 1}), kst::SUCCESS);
    // A second entry for the same sandbox reports success but is not stored, so the status does
    // not tell the caller whether its entry went in.
    EXPECT_EQ(zed->addIfAbsent(TestEntry{&sandboxA, S(L"\\??\\D:\\two"), 2}), kst::SUCCESS);
    EXPECT_EQ(zed->addIfAbsent(TestEntry{&sandboxB, S(L"\\??\\D:\\three"), 3}), kst::SUCCESS);
    ASSERT_EQ(zed->entries().count(), 2u) << "the first entry of a sandbox wins";
    EXPECT_EQ(KList<TestEntry>::at(zed->entries().begin()).extra, 1);
    EXPECT_TRUE(zed->hasEntryOf(&sandboxB));
    EXPECT_EQ(zed->removeEntryOf(&sandboxB), kst::SUCCESS);
    EXPECT_EQ(zed->removeEntryOf(&sandboxB), kst::INVALID_PARAMETER);

    kfake::failAllocation(1);
    EXPECT_EQ(root->findOrCreate(S(L"\\New"), &n), kst::INSUFFICIENT_RESOURCES);
    EXPECT_EQ(root->findExact(S(L"\\New"), &n), kst::INVALID_PARAMETER) << "no half-built node is left";
    // Deleting the root has to free the nodes below it and their entries, which the leak check in
    // TearDown confirms.
    kDelete(root);
}

TEST_F(KlibTest, AliasTreePrefersAlternateSpelling) {
    KAliasTree* root = KAliasTree::createRoot(S(L"\\??\\C:"));
    KAliasTree *progra = nullptr, *other = nullptr, *n = nullptr;
    ASSERT_EQ(root->findOrCreate(S(L"\\Program Files"), &progra), kst::SUCCESS);
    ASSERT_EQ(progra->setAlternate(S(L"\\PROGRA~1")), kst::SUCCESS);
    // Now one name fits two nodes: it is the alternate of the first and the real name of the
    // second. The lookup must settle on the first.
    ASSERT_EQ(root->findOrCreate(S(L"\\PROGRA~1"), &other), kst::SUCCESS);  // a real folder of that name
    uint32_t consumed = 0;
    ASSERT_EQ(root->findDeepest(S(L"\\progra~1\\x"), &n, &consumed), kst::SUCCESS);
    EXPECT_EQ(n, progra);
    // The short spelling is what was matched, so "\progra~1" counts 9 characters and not the 14 of
    // the long name.
    EXPECT_EQ(consumed, 9u);
    kDelete(root);
}

TEST_F(KlibTest, BufferedFiles) {
    wltest::TempFolder temp;
    ASSERT_FALSE(temp.path().empty());
    kfake::addVolume(L'T', kfake::VolumeKind::Disk, temp.path());
    KString path = S(L"\\??\\T:\\state.bin");
    {
        // With 8 bytes of buffer, the first six stay pending until the second six no longer fit
        // beside them, as 12 is more than 8. The single byte then joins the second six, and those
        // 7 are left for the close.
        KFileWriter w(8);
        ASSERT_EQ(w.create(path), kst::SUCCESS);
        EXPECT_FALSE(w.write("123456789", 9)) << "more than the buffer";
        EXPECT_TRUE(w.write("abcdef", 6));
        EXPECT_TRUE(w.write("ghijkl", 6));  // flushes the first six
        EXPECT_TRUE(w.write("m", 1));
    }  // closing flushes the rest
    std::string bytes;
    ASSERT_TRUE(wltest::ReadWholeFile(temp.Path(L"state.bin"), &bytes));
    EXPECT_EQ(bytes, "abcdefghijklm");

    KFileReader r(8);
    ASSERT_EQ(r.open(path), kst::SUCCESS);
    char buf[9] = {};
    uint32_t got = 0;
    EXPECT_TRUE(r.read(buf, 8, &got));
    EXPECT_EQ(got, 8u);
    // A refused read does not move the position: the next one still starts at "ijklm".
    EXPECT_FALSE(r.read(buf, 9, &got)) << "more than the buffer";
    // A short read at the end of the file still succeeds, so callers must look at the count; the
    // read after it fails with zero.
    EXPECT_TRUE(r.read(buf, 8, &got));
    EXPECT_EQ(got, 5u) << "five left in the file";
    EXPECT_EQ(std::string(buf, 5), "ijklm");
    EXPECT_FALSE(r.read(buf, 8, &got));
    EXPECT_EQ(got, 0u);
    r.close();
    EXPECT_EQ(r.open(S(L"\\??\\T:\\missing.bin")), kst::OBJECT_NAME_NOT_FOUND);
}

TEST_F(KlibTest, LockEntersCriticalRegion) {
    KLock lock;
    ASSERT_FALSE(lock.missing());
    lock.acquireShared();
    EXPECT_EQ(kfake::criticalRegionDepth(), 1);
    EXPECT_FALSE(lock.tryAcquireExclusive()) << "held shared";
    // Still 1, from the shared hold. Had the failed try kept its own entry, the region would never
    // be left completely.
    EXPECT_EQ(kfake::criticalRegionDepth(), 1) << "a failed try leaves the region at once";
    lock.release();
    EXPECT_TRUE(lock.tryAcquireExclusive());
    lock.release();
    // The lock's resource comes from an allocation. When that fails the object still exists, its
    // tries report failure, and callers are expected to ask missing() first.
    kfake::failAllocation(1);
    KLock missing;
    EXPECT_TRUE(missing.missing());
    EXPECT_FALSE(missing.tryAcquireShared());
    missing.acquireExclusive();  // does nothing
    missing.release();
}

// What the kernel would stop the machine for, planted one at a time: each is caught and named.
TEST_F(KlibTest, TheStandInCatchesWhatTheKernelWouldNotForgive) {
    ks::KsLocalEvent event;
    ks::localEventInit(&event);
    ks::KsLocalEvent* events[1] = {&event};
    struct Case {
        const char* what;
        std::function<void()> plant;
        const char* caught;  // "" for a call the kernel allows
    } cases[] = {
        {"a free with another tag",
         [] { ks::poolFree(ks::poolAlloc(KPool::Paged, 16, kTagUstr), kTagList); },
         "poolFree: freed with tag List, the block has tag Ustr"},
        {"an untagged free of a tagged block, as ExFreePool does",
         [] { ks::poolFree(ks::poolAlloc(KPool::NonPaged, 16, kTagLock), 0); }, ""},
        {"a paged request at DISPATCH_LEVEL",
         [] {
             // The block is freed after the hold's scope has ended, so the request is the one call
             // made at the raised level and one violation is recorded.
             void* p;
             {
                 kfake::SpinLockHold hold;
                 p = ks::poolAlloc(KPool::Paged, 16, 0);
             }
             ks::poolFree(p, 0);
         },
         "poolAlloc (paged): called at IRQL 2, allowed up to 1"},
        {"a non-paged request at DISPATCH_LEVEL",
         [] {
             kfake::SpinLockHold hold;
             ks::poolFree(ks::poolAlloc(KPool::NonPaged, 16, 0), 0);
         },
         ""},
        {"a wait with a timeout under a spin lock",
         [&] {
             kfake::SpinLockHold hold;
             (void)ks::localEventWaitAll(events, 1, 10);
         },
         "localEventWaitAll: called at IRQL 2"},
        {"an event set under a spin lock",
         [&] {
             kfake::SpinLockHold hold;
             ks::localEventSet(&event);
         },
         ""},
        {"a file opened at APC_LEVEL",
         [] {
             // APC_LEVEL is already too high for opening a file. Whether the file exists does not
             // matter, and the level is lowered again for the next case.
             uint8_t old = kfake::raiseIrql(kfake::kApcLevel);
             KsHandle h = nullptr;
             if (ntSuccess(ks::fileOpen(S(L"\\??\\T:\\none"), ks::FileMode::ReadShared, &h))) ks::fileClose(h);
             kfake::lowerIrql(old);
         },
         "fileOpen: called at IRQL 1"},
        {"a resource taken outside a critical region",
         [] {
             // The resource is used directly because KLock enters the critical region by itself
             // and would hide the mistake.
             KsResource* r = ks::resourceCreate();
             ks::resourceAcquire(r, true, true);
             ks::resourceRelease(r);
             ks::resourceDelete(r);
         },
         "resourceAcquire: outside a critical region"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.plant();
        // Taking the violations also empties the list, so each case starts from nothing and
        // TearDown does not report the planted ones.
        std::vector<std::string> seen = kfake::takeViolations();
        if (!*c.caught) {
            // The message is built only when the check fails, so front() is not called on an empty
            // list.
            EXPECT_TRUE(seen.empty()) << seen.front();
            continue;
        }
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_NE(seen[0].find(c.caught), std::string::npos) << seen[0];
    }
    // The leak check names each block it finds.
    uint64_t serial = kfake::allocationSerial();
    void* left = ks::poolAlloc(KPool::Paged, 24, kTagUstr);
    EXPECT_EQ(kfake::liveBlocksSince(serial), std::vector<std::string>{"tag Ustr, paged, 24 bytes"});
    ks::poolFree(left, kTagUstr);
    EXPECT_TRUE(kfake::liveBlocksSince(serial).empty());
}

}  // namespace
