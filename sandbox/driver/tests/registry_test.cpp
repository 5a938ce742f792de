// Registry redirection and merge over the stand-in registry: the key-path primitives, where opens
// and creates go, copy-on-write writes, merged listings and key information, and the views' lives.
#include <windows.h>

#include <functional>

#include "reg_merge.h"
#include "reg_primitives.h"
#include "registry_fixture.h"

namespace {

using namespace drvtest;

// The same key in three places: the real one, its copy in sandbox A and its copy in sandbox B.
// Tests put different names below each, so a merged listing shows which place a name came from.
const std::wstring kApp = std::wstring(kSource) + L"\\App";
const std::wstring kAppA = std::wstring(kTargetA) + L"\\App";
const std::wstring kAppB = std::wstring(kTargetB) + L"\\App";

// Uses the pointer and chars(), so the text needs no terminator. The result owns its characters
// and stays valid after the KString is freed.
std::wstring str(const KString& s) { return std::wstring(s.buffer, s.chars()); }

class RegistryPrimitivesTest : public RegistryTest {};

// Each case returns a string, with failures as strings too ("failed", "-"), so one comparison in
// the last loop serves them all. The second sandbox is created before the lock is taken, and the
// lock then stays held while every case runs.
TEST_F(RegistryPrimitivesTest, PathOperations) {
    // The prefix has 27 characters, so the path has 327, or 654 bytes. That exceeds the 512 bytes
    // that the long-name case is about.
    const std::wstring longName = L"\\REGISTRY\\MACHINE\\SOFTWARE\\" + std::wstring(300, L'L');
    kfake::regAddKey(longName);
    kfake::regAddKey(L"\\REGISTRY\\MACHINE\\SOFTWARE\\Base\\a");
    CreateRequest perf;
    perf.id[0] = 0x77;
    perf.registryRoot = L"ZavoPerf";
    // The rule covers everything below Microsoft, Perflib included. Without it the Perflib case
    // would find no rule for a trivial reason and prove nothing.
    perf.regRules = {{L"\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft", L"\\REGISTRY\\USER\\ZavoPerf\\Microsoft"}};
    uint64_t perfSandbox = 0;
    ASSERT_EQ(create(build(perf), &perfSandbox), kst::SUCCESS);
    KSandboxMgr& m = mgr();
    KLockHold hold(m.lock(), false);
    struct Case {
        const char* what;
        std::function<std::wstring()> run;
        std::wstring expected;
    };
    const Case cases[] = {
        {"a name relative to an open key",
         [&] {
             uint32_t root = 0;
             EXPECT_EQ(member_.open(L"\\REGISTRY\\MACHINE\\SOFTWARE", &root), kst::SUCCESS);
             KKeyAttributes a{24, root, kStringView(L"App\\Settings"), 0x40, 0, 0};
             KString out;
             bool allocated = false;
             // The joined path has to be a new buffer, because neither the root's name nor the
             // relative name holds all of it. The case therefore requires the allocated flag,
             // copies the text and then frees it.
             if (!kreg::fullKeyPath(a, &out, &allocated) || !allocated) return std::wstring(L"failed");
             std::wstring r = str(out);
             out.free();
             return r;
         },
         L"\\REGISTRY\\MACHINE\\SOFTWARE\\App\\Settings"},
        {"the current control set under its resolved name",
         [&] {
             // path is both input and output: it starts as a view of a literal and is replaced by
             // the resolved string. Only the replacement may be freed, so the case stops early
             // unless allocated is set.
             KString path = kStringView(L"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Beep");
             bool allocated = false;
             if (!m.applyKeyAliases(&path, &allocated) || !allocated) return std::wstring(L"failed");
             std::wstring r = str(path);
             path.free();
             return r;
         },
         L"\\REGISTRY\\MACHINE\\SYSTEM\\ControlSet001\\Services\\Beep"},
        {"a key below a sandbox's target is its source key",
         [&] {
             KString out;
             bool mapped = false;
             std::wstring in = std::wstring(kTargetA) + L"\\App\\X";
             if (!m.targetKeyToSource(kStringView(in.c_str()), &out, &mapped) || !mapped) return std::wstring(L"-");
             std::wstring r = str(out);
             out.free();
             return r;
         },
         std::wstring(kSource) + L"\\App\\X"},
        {"a key elsewhere stays itself",
         [&] {
             KString out;
             // Starts as true, the opposite of the expected answer, so the case also fails if the
             // call leaves the flag untouched.
             bool mapped = true;
             m.targetKeyToSource(kStringView(L"\\REGISTRY\\MACHINE\\SOFTWARE\\Other"), &out, &mapped);
             return mapped ? std::wstring(L"mapped") : str(out);
         },
         L"\\REGISTRY\\MACHINE\\SOFTWARE\\Other"},
        {"counting \\a\\b\\c where only a exists",
         [&] {
             // 99 shows up in the result if the count is never written. The expected "0:2" is
             // status 0 followed by the count 2: the missing b and c end the count but are not an
             // error.
             uint32_t n = 99;
             NTSTATUS s = kreg::countExistingKeys(kStringView(L"\\REGISTRY\\MACHINE\\SOFTWARE\\Base"),
                                                  kStringView(L"\\a\\b\\c"), &n);
             return std::to_wstring(s) + L":" + std::to_wstring(n);
         },
         L"0:2"},
        {"a key name over 512 bytes",
         [&] {
             KsHandle h = nullptr;
             EXPECT_EQ(kreg::openKeyByPath(kStringView(longName.c_str()), &h, false), kst::SUCCESS);
             KString name;
             // Initialised before the lookup, because free() below runs on the failure path as
             // well.
             name.init();
             NTSTATUS s = kreg::keyNameOfHandle(h, &name);
             ks::regClose(h);
             std::wstring r = ntSuccess(s) ? str(name) : L"failed";
             name.free();
             return r;
         },
         longName},
        {"the Perflib key has no rule",
         [&] {
             // Two lookups joined into one string. Both paths lie below the rule on
             // SOFTWARE\\Microsoft, but only the second may find it; node is read only after a
             // lookup that succeeded.
             KRegRuleTree* node = nullptr;
             std::wstring r;
             r +=
                 ntSuccess(m.findRegistryRuleNode(
                     kStringView(L"\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Perflib\\009"),
                     &node))
                     ? L"rule "
                     : L"none ";
             r += ntSuccess(
                      m.findRegistryRuleNode(kStringView(L"\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Windows"), &node))
                      ? str(node->path())
                      : L"none";
             return r;
         },
         L"none \\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.run(), c.expected) << c.what;
}

// The real App key starts with the values Real1 and Shared. Each test then adds its own values or
// subkeys to the real key or to a copy, so Shared is the name to reuse for a clash between the
// two.
class RegistryMergeTest : public RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        kfake::regSetString(kApp, L"Real1", L"r1");
        kfake::regSetString(kApp, L"Shared", L"real");
    }
    // The name of the handle's key as the system itself gives it, past the hooks.
    static std::wstring systemKeyName(uint32_t h) {
        uint32_t buffer = kfake::userAlloc(512), result = kfake::userAlloc(4);
        if (kfake::sys::queryKey(h, kreg::KeyName, buffer, 512, result) != kst::SUCCESS) return L"failed";
        // The name record begins with the name's length in bytes, and the characters follow at
        // offset 4.
        return nameOf(kfake::userReadBytes(buffer, 512), 0, 4);
    }
    // Reports a failed open with EXPECT, because googletest's ASSERT macros cannot be used in a
    // function that returns a value. The test then goes on with whatever h holds, which is 0 if
    // the open wrote nothing.
    uint32_t openAs(UserProcess& p, const std::wstring& path) {
        uint32_t h = 0;
        EXPECT_EQ(p.open(path, &h), kst::SUCCESS) << std::string(path.begin(), path.end());
        return h;
    }
};

TEST_F(RegistryMergeTest, ValueWriteGoesToTheCopyAndListingsMergeIt) {
    // This handle refers to the real key, yet the two writes through it must land in the copy. The
    // handle alone does not decide where a member's write goes.
    uint32_t h = openAs(member_, kApp);
    EXPECT_EQ(member_.setString(h, L"Shared", L"mine"), kst::SUCCESS);
    EXPECT_EQ(member_.setString(h, L"Mine", L"m"), kst::SUCCESS);
    EXPECT_EQ(member_.handled, 3);  // the open (of the real key) and both writes
    // The copy holds the writes; the real key is unchanged.
    EXPECT_EQ(kfake::regValueNames(kAppA), (std::vector<std::wstring>{L"Shared", L"Mine"}));
    EXPECT_EQ(kfake::regValueNames(kApp), (std::vector<std::wstring>{L"Real1", L"Shared"}));

    // A new handle lists the sandbox's values first, every name once.
    uint32_t h2 = openAs(member_, kApp);
    // Shared and Mine come from the copy in the order they were written, then Real1 from the real
    // key. The real key's own Shared is dropped as a duplicate, and the query by name agrees: it
    // returns "mine", not "real".
    EXPECT_EQ(member_.valueNames(h2), (std::vector<std::wstring>{L"Shared", L"Mine", L"Real1"}));
    EXPECT_EQ(member_.queryString(h2, L"Shared"), L"mine");
    EXPECT_EQ(member_.queryString(h2, L"Real1"), L"r1");
    // A process outside every sandbox sees the union with the real key's values first.
    uint32_t h3 = openAs(outsider_, kApp);
    // Same names, other precedence: the real Shared hides the copy's, so this process reads
    // "real", while Mine exists only in the copy and is still found.
    EXPECT_EQ(outsider_.valueNames(h3), (std::vector<std::wstring>{L"Real1", L"Shared", L"Mine"}));
    EXPECT_EQ(outsider_.queryString(h3, L"Shared"), L"real");
    EXPECT_EQ(outsider_.queryString(h3, L"Mine"), L"m");
}

TEST_F(RegistryMergeTest, SubkeysMergeSortedEachNameOnce) {
    kfake::regAddKey(kApp + L"\\b");
    kfake::regAddKey(kAppA + L"\\A");
    kfake::regAddKey(kAppA + L"\\B");
    addSandboxB();
    kfake::regAddKey(kAppB + L"\\C");
    kfake::regAddKey(kAppB + L"\\a");
    uint32_t h = openAs(member_, kApp);
    // Names are compared without case and come from all three places. A is from copy A and hides
    // copy B's a; b is the real key's spelling and hides copy A's B; C exists only in sandbox B's
    // copy and is listed for a member of A as well.
    EXPECT_EQ(member_.subkeyNames(h), (std::vector<std::wstring>{L"A", L"b", L"C"}));
    EXPECT_EQ(member_.handled, 5);  // the open, three names and the end
}

TEST_F(RegistryMergeTest, OpensAndCreatesFindTheRightKey) {
    kfake::regAddKey(kAppA + L"\\OnlyInCopy");
    for (UserProcess* p : {&member_, &outsider_}) {
        uint32_t h = 0;
        ASSERT_EQ(p->open(kApp + L"\\OnlyInCopy", &h), kst::SUCCESS);
        // The handle is the copy's; its name, asked through the hook, is the source key's.
        std::vector<uint8_t> rec;
        EXPECT_EQ(systemKeyName(h), kAppA + L"\\OnlyInCopy");
        EXPECT_EQ(p->queryKey(h, kreg::KeyName, 512, &rec), kst::SUCCESS);
        EXPECT_EQ(nameOf(rec, 0, 4), kApp + L"\\OnlyInCopy");
    }
    uint32_t h = 0;
    // Two different refusals: a key that exists in neither place is reported as not found, while
    // ZavoRoot is denied even to a member.
    EXPECT_EQ(member_.open(L"\\REGISTRY\\USER\\ZavoRoot", &h), kst::ACCESS_DENIED);
    EXPECT_EQ(member_.open(kApp + L"\\Nowhere", &h), kst::OBJECT_NAME_NOT_FOUND);

    // A member's new key goes into its copy, with the chain it needs copied from the real key.
    kfake::regAddKey(kApp + L"\\Deep\\Er");
    uint32_t disposition = 0;
    EXPECT_EQ(member_.create(kApp + L"\\Deep\\Er\\New", &h, &disposition), kst::SUCCESS);
    // 1 is REG_CREATED_NEW_KEY; opening an existing key would give 2.
    EXPECT_EQ(disposition, 1u);
    EXPECT_TRUE(kfake::regHasKey(kAppA + L"\\Deep\\Er\\New"));
    EXPECT_FALSE(kfake::regHasKey(kApp + L"\\Deep\\Er\\New"));
    // An excluded key is the real one for members too.
    EXPECT_EQ(member_.create(kSource + std::wstring(L"\\Private"), &h), kst::SUCCESS);
    EXPECT_TRUE(kfake::regHasKey(kSource + std::wstring(L"\\Private")));
}

// The union has two subkeys (Sub, SubkeyWithALongName) and three values (Real1, Shared,
// ALongerValueName). Lengths are in bytes: 19 characters make 38 for the longest subkey name and
// 16 make 32 for the longest value name. The ten digits and their terminator make 22 bytes of
// data.
TEST_F(RegistryMergeTest, KeyInformationCarriesMergedCountsAndLengths) {
    kfake::regAddKey(kApp + L"\\Sub");
    kfake::regSetString(kAppA, L"ALongerValueName", L"0123456789");
    kfake::regAddKey(kAppA + L"\\SubkeyWithALongName");
    for (bool windows2000 : {false, true}) {
        // Minor version 0 stands for Windows 2000 and 1 for Windows XP. The first is asked for the
        // full record and the second for the cached one; both must carry the same merged numbers,
        // only at different offsets.
        g_driver.version.minor = windows2000 ? 0 : 1;
        uint32_t h = openAs(outsider_, kApp);
        uint32_t cls = windows2000 ? kreg::KeyFull : kreg::KeyCached;
        std::vector<uint8_t> r;
        ASSERT_EQ(outsider_.queryKey(h, cls, 256, &r), kst::SUCCESS);
        auto at = [&](uint32_t off) { return kReadLe32(r.data() + off); };
        if (windows2000) {
            EXPECT_EQ(at(kreg::FullSubKeys), 2u);
            EXPECT_EQ(at(kreg::FullValues), 3u);
            EXPECT_EQ(at(kreg::FullMaxNameLen), 38u);
            EXPECT_EQ(at(kreg::FullMaxValueNameLen), 32u);
            EXPECT_EQ(at(kreg::FullMaxValueDataLen), 22u);
        } else {
            EXPECT_EQ(at(kreg::CachedSubKeys), 2u);
            EXPECT_EQ(at(kreg::CachedValues), 3u);
            EXPECT_EQ(at(kreg::CachedMaxNameLen), 38u);
            EXPECT_EQ(at(kreg::CachedMaxValueNameLen), 32u);
            EXPECT_EQ(at(kreg::CachedMaxValueDataLen), 22u);
            // The name's length is the last 4 bytes of the fixed part, and the name follows
            // directly after it.
            EXPECT_EQ(nameOf(r, kreg::CachedFixed - 4, kreg::CachedFixed), L"App");  // the rest as the registry gave it
        }
        outsider_.close(h);
    }
    // g_driver is global, so the version is put back to the value of the first pass.
    g_driver.version.minor = 1;
}

// The real key has 65530 values plus Real1 and Shared, 65532 in all, and the copy adds 10
// different ones. The union would be 65542, but the reported count stops at 65536.
TEST_F(RegistryMergeTest, MergedCountsAreExactUpTo65536) {
    std::vector<uint8_t> none;
    for (int i = 0; i < 65530; ++i) kfake::regSetValue(kApp, L"v" + std::to_wstring(i), REG_NONE, none);
    for (int i = 0; i < 10; ++i) kfake::regSetValue(kAppA, L"w" + std::to_wstring(i), REG_NONE, none);
    uint32_t h = openAs(outsider_, kApp);
    std::vector<uint8_t> r;
    ASSERT_EQ(outsider_.queryKey(h, kreg::KeyCached, 64, &r), kst::SUCCESS);
    EXPECT_EQ(kReadLe32(r.data() + kreg::CachedValues), 65536u);
}

TEST_F(RegistryMergeTest, KeyNameOfACopyIsTheSourcePathCutToTheBuffer) {
    const std::wstring source = kApp;
    kfake::regAddKey(kAppA);
    // A handle of the copy itself, opened past the hooks.
    uint32_t oa = outsider_.attributes(0, kAppA), hp = kfake::userAlloc(4);
    ASSERT_EQ(kfake::sys::openKey(hp, kreg::KeyRead, oa), kst::SUCCESS);
    uint32_t copy = kReadLe32(kfake::userReadBytes(hp, 4).data());
    const uint32_t bytes = uint32_t(source.size() * 2);
    struct Case {
        uint32_t length;
        NTSTATUS status;
        uint32_t copied;
    };
    // The needed size is the path plus 6 bytes, 4 of them for the length field. A shorter buffer
    // of at least 8 bytes gets its length minus 6 in characters: 8 gives 2 bytes and 20 gives 14.
    // With 7 the call fails outright, but the needed size is still reported.
    for (const Case& c : {Case{7, kst::BUFFER_TOO_SMALL, 0}, Case{8, kreg::BUFFER_OVERFLOW, 2},
                          Case{20, kreg::BUFFER_OVERFLOW, 14}, Case{bytes + 6, kst::SUCCESS, bytes}}) {
        std::vector<uint8_t> r;
        uint32_t result = 0;
        EXPECT_EQ(outsider_.queryKey(copy, kreg::KeyName, c.length, &r, &result), c.status) << c.length;
        EXPECT_EQ(result, bytes + 6) << c.length;
        if (c.status == kst::BUFFER_TOO_SMALL) continue;
        // The length field holds the whole path's length even when the name is cut, so only the
        // first c.copied bytes may be compared.
        EXPECT_EQ(kReadLe32(r.data()), bytes);
        EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(r.data() + 4), c.copied / 2),
                  source.substr(0, c.copied / 2));
    }
}

TEST_F(RegistryMergeTest, ViewsLiveUntilCloseWriteDeleteOrKeyDeletion) {
    kfake::regSetString(kAppA, L"Copy", L"c");
    // Listing the values is what creates a view, so this helper makes one for the handle and
    // returns how many records exist afterwards.
    auto listed = [&](uint32_t h) {
        outsider_.valueNames(h);
        return mgr().viewRecordCount();
    };
    // Two handles of one process on the same key get separate views, so the counts go 1, 2 and
    // back to 1 when a is closed.
    uint32_t a = openAs(outsider_, kApp), b = openAs(outsider_, kApp);
    EXPECT_EQ(listed(a), 1u);
    EXPECT_EQ(listed(b), 2u);
    outsider_.close(a);
    EXPECT_EQ(mgr().viewRecordCount(), 1u);
    EXPECT_EQ(outsider_.setString(b, L"Copy", L"again"), kst::SUCCESS);  // into the real key
    EXPECT_EQ(mgr().viewRecordCount(), 0u);
    EXPECT_EQ(listed(b), 1u);
    EXPECT_EQ(outsider_.deleteValue(b, L"Real1"), kst::SUCCESS);
    EXPECT_EQ(mgr().viewRecordCount(), 0u);
    // Real1 is gone and Copy was added by the write above, because an outsider's changes go to the
    // real key.
    EXPECT_EQ(kfake::regValueNames(kApp), (std::vector<std::wstring>{L"Shared", L"Copy"}));
    a = openAs(outsider_, kApp);
    listed(a);
    listed(b);
    EXPECT_EQ(mgr().viewRecordCount(), 2u);
    uint32_t other = 0;
    kfake::regAddKey(kSource + std::wstring(L"\\Gone"));
    ASSERT_EQ(outsider_.open(kSource + std::wstring(L"\\Gone"), &other), kst::SUCCESS);
    // The deleted key is neither of the listed ones, yet both views must go.
    outsider_.deleteKey(other);
    EXPECT_EQ(mgr().viewRecordCount(), 0u);
    // A process's views end with it: its handle values come back in the next process.
    listed(a);
    EXPECT_EQ(mgr().viewRecordCount(), 1u);
    kfake::exitProcess(kOutsiderPid);
    EXPECT_EQ(mgr().viewRecordCount(), 0u);
}

TEST_F(RegistryMergeTest, AViewIsBuiltOncePerHandleAndASingleCopyCostsNothingMore) {
    kfake::regSetString(kAppA, L"Copy", L"c");
    uint32_t merged = openAs(member_, kApp);
    std::vector<uint8_t> r;
    // The first call builds the view. The journal is cleared after it, so the entries checked
    // below come from the second call alone.
    ASSERT_EQ(member_.enumerate(true, merged, 0, kreg::ValueBasic, 256, &r), kst::SUCCESS);
    kfake::regClearJournal();
    ASSERT_EQ(member_.enumerate(true, merged, 1, kreg::ValueBasic, 256, &r), kst::SUCCESS);
    // Other journal entries are allowed, but none may begin with "open " or "name ": the second
    // call has to use the view instead of opening or naming keys again.
    for (const std::wstring& line : kfake::regJournal())
        EXPECT_TRUE(line.compare(0, 5, L"open ") != 0 && line.compare(0, 5, L"name ") != 0)
            << std::string(line.begin(), line.end());

    kfake::regAddKey(kSource + std::wstring(L"\\Single"));
    kfake::regSetString(kSource + std::wstring(L"\\Single"), L"x", L"y");
    uint32_t single = openAs(member_, kSource + std::wstring(L"\\Single"));
    // Taken after the open, which the handlers answer themselves. Both enumerations must leave the
    // count as it is, since with no copy to merge the handler declines and the system's own
    // service answers.
    int handled = member_.handled;
    ASSERT_EQ(member_.enumerate(true, single, 0, kreg::ValueBasic, 256, &r), kst::SUCCESS);
    // Only the repeated call has to leave the journal empty; the first may still look for copies.
    kfake::regClearJournal();
    ASSERT_EQ(member_.enumerate(true, single, 0, kreg::ValueBasic, 256, &r), kst::SUCCESS);
    EXPECT_TRUE(kfake::regJournal().empty());
    EXPECT_EQ(member_.handled, handled) << "a single copy is left to the system";
}

}  // namespace
