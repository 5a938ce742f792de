// Driver start over the stand-in kernel, the attach decisions and the control-set alias.
#include "driver_fixture.h"

namespace {

using namespace drvtest;

// Derives from the plain googletest class and not from DriverTest, because each test here sets up
// its own conditions and then starts the driver itself.
class StartTest : public ::testing::Test {
protected:
    void SetUp() override {
        kfake::reset();
        g_driver.servicePid = 0;
        // The baseline is taken after the reset and before any start. TearDown discards the driver
        // first and only then compares, so a block that the driver still holds would show as a
        // difference.
        live_ = kfake::liveBlocks();
        serial_ = kfake::allocationSerial();
        kfake::addKey(L"\\REGISTRY\\MACHINE\\SYSTEM\\ControlSet002");
        // The link leads to set 002, and the alias and Enum paths checked in ControlSetAlias must
        // name that set.
        kfake::addLink(L"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet",
                       L"\\REGISTRY\\MACHINE\\SYSTEM\\ControlSet002");
    }
    void TearDown() override {
        driverDiscard();
        expectKernelRulesKept(serial_, live_);
    }
    long live_ = 0;
    uint64_t serial_ = 0;
};

TEST_F(StartTest, WindowsXpStartsWithEverything) {
    ASSERT_EQ(driverStart(), kst::SUCCESS);
    EXPECT_EQ(g_driver.version.major, 5u);
    EXPECT_EQ(g_driver.version.minor, 1u);
    EXPECT_FALSE(kfake::usedPsGetVersion());
    EXPECT_TRUE(kfake::dispatchInstalled());
    EXPECT_TRUE(kfake::controlDeviceExists());
    EXPECT_TRUE(g_kroutines.avlAvailable);
    EXPECT_TRUE(kfake::pendingThreads().empty()) << "the notify routine is registered: no watch thread";
    EXPECT_TRUE(kfake::debugMessages().empty());
}

// Refuses 6.0, 6.1 and 5.3, so a major version of 5 is not enough by itself. Each refusal writes
// one debug message, which makes three.
TEST_F(StartTest, NewerKernelsAreRefused) {
    for (uint32_t minor : {0u, 1u}) {
        kfake::setVersion(6, minor, 6000);
        EXPECT_EQ(driverStart(), kst::UNSUCCESSFUL);
        EXPECT_FALSE(kfake::dispatchInstalled()) << "nothing is created";
        EXPECT_EQ(g_driver.sandboxMgr, nullptr);
    }
    kfake::setVersion(5, 3, 1);
    EXPECT_EQ(driverStart(), kst::UNSUCCESSFUL);
    ASSERT_EQ(kfake::debugMessages().size(), 3u);
    EXPECT_EQ(kfake::debugMessages()[0], "[ZAVODRV] Unsupported os version\n");
}

TEST_F(StartTest, Windows2000TakesThePsVersion) {
    kfake::removeRoutine(L"RtlGetVersion");
    kfake::setVersion(5, 0, 2195);
    ASSERT_EQ(driverStart(), kst::SUCCESS);
    EXPECT_TRUE(kfake::usedPsGetVersion());
    EXPECT_EQ(g_driver.version.minor, 0u);
    EXPECT_EQ(g_driver.version.build, 2195u);
    // PsGetVersion reports no platform, so the driver has to supply 2 (VER_PLATFORM_WIN32_NT)
    // itself.
    EXPECT_EQ(g_driver.version.platform, 2u);
}

// One absent routine is enough to clear the flag for the whole AVL group. A map initialised after
// that must fall back to a list.
TEST_F(StartTest, AMissingAvlRoutineMakesEveryMapAList) {
    kfake::removeRoutine(L"RtlLookupElementGenericTableAvl");
    ASSERT_EQ(driverStart(), kst::SUCCESS);
    EXPECT_FALSE(g_kroutines.avlAvailable);
    KMap<uint32_t, void*> m;
    ASSERT_EQ(m.init(KPool::Paged), kst::SUCCESS);
    EXPECT_FALSE(m.usesAvl());
    // The flag is global and outlasts this test.
    g_kroutines.avlAvailable = true;
}

TEST_F(StartTest, RefusedNotifyRegistrationStartsTheWatchThread) {
    kfake::refuseProcessNotify(true);
    // A refused registration is not an error: the start succeeds and leaves exactly one thread,
    // which takes over the watching. With the registration accepted there is none.
    ASSERT_EQ(driverStart(), kst::SUCCESS);
    ASSERT_EQ(kfake::pendingThreads().size(), 1u);
    EXPECT_EQ(kfake::pendingThreads()[0].routine, &KSandboxMgr::serviceWatchThread);
}

TEST_F(StartTest, FailuresUndoTheStart) {
    kfake::failControlDevice(static_cast<NTSTATUS>(0xC0000035));
    // The device's status must reach the caller unchanged, with both managers gone and the block
    // count back at its baseline.
    EXPECT_EQ(driverStart(), static_cast<NTSTATUS>(0xC0000035));
    EXPECT_EQ(g_driver.sandboxMgr, nullptr);
    EXPECT_EQ(g_driver.deviceMgr, nullptr);
    EXPECT_EQ(kfake::liveBlocks(), live_);
    kfake::failControlDevice(0);
    // Every allocation of the start fails in turn: the start fails cleanly or succeeds.
    for (uint64_t n = 1; n < 40; ++n) {
        kfake::failAllocation(n);
        NTSTATUS s = driverStart();
        // Switched off before the discard and the checks, so the failure can hit only the start.
        kfake::failAllocation(0);
        if (ntSuccess(s)) {
            driverDiscard();
        } else {
            EXPECT_EQ(s, kst::INSUFFICIENT_RESOURCES) << n;
        }
        EXPECT_EQ(kfake::liveBlocks(), live_) << "allocation " << n;
    }
}

TEST_F(StartTest, ControlSetAlias) {
    ASSERT_EQ(driverStart(), kst::SUCCESS);
    KSandboxMgr& m = *g_driver.sandboxMgr;
    ASSERT_EQ(m.keyAliases().list.count(), 1u);
    KStringPair& pair = KList<KStringPair>::at(m.keyAliases().list.begin());
    // The pair maps the link's name to the key it leads to, and the Enum key is built from the
    // resolved name.
    EXPECT_EQ(std::wstring(pair.first.buffer, pair.first.chars()), L"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet");
    EXPECT_EQ(std::wstring(pair.second.buffer, pair.second.chars()), L"\\REGISTRY\\MACHINE\\SYSTEM\\ControlSet002");
    EXPECT_EQ(std::wstring(m.enumKey().buffer, m.enumKey().chars()),
              L"\\REGISTRY\\MACHINE\\SYSTEM\\ControlSet002\\Enum");
    EXPECT_TRUE(m.isHardwareKey(kStringView(L"\\REGISTRY\\MACHINE\\SYSTEM\\ControlSet002\\Hardware Profiles\\0001")));
    // Matching ignores case, and it covers the Enum key itself as well as keys below Hardware
    // Profiles. Services in the same control set does not match.
    EXPECT_TRUE(m.isHardwareKey(kStringView(L"\\registry\\machine\\system\\controlset002\\enum")));
    EXPECT_FALSE(m.isHardwareKey(kStringView(L"\\REGISTRY\\MACHINE\\SYSTEM\\ControlSet002\\Services")));
}

TEST_F(StartTest, NoControlSetLeavesNoAliasAndStillStarts) {
    // This second reset removes the control set and the link that SetUp added.
    kfake::reset();
    ASSERT_EQ(driverStart(), kst::SUCCESS);
    EXPECT_TRUE(g_driver.sandboxMgr->keyAliases().list.empty());
    EXPECT_EQ(g_driver.sandboxMgr->enumKey().length, 0);
    // With no control set found the stored Enum key is empty, and it must match nothing rather
    // than act as a prefix of every path.
    EXPECT_FALSE(g_driver.sandboxMgr->isHardwareKey(kStringView(L"\\REGISTRY\\MACHINE\\SYSTEM\\Enum")));
}

// --- attaching to the drives that rules name ------------------------------------------------------

using AttachTest = DriverTest;

// The letter's case does not matter: C and c give the same device, and F adds a second. The
// refused letters, and the two characters that are no letters, must leave the count at 2.
TEST_F(AttachTest, Decisions) {
    KsFilterDevice *upper = nullptr, *lower = nullptr, *f = nullptr, *x = nullptr;
    ASSERT_EQ(g_driver.deviceMgr->attachVolumeByLetter(L'C', &upper), kst::SUCCESS);
    ASSERT_EQ(g_driver.deviceMgr->attachVolumeByLetter(L'c', &lower), kst::SUCCESS);
    EXPECT_EQ(upper, lower) << "one filter device per volume, found again";
    ASSERT_EQ(g_driver.deviceMgr->attachVolumeByLetter(L'F', &f), kst::SUCCESS);
    EXPECT_NE(f, upper);
    EXPECT_EQ(kfake::filterDeviceCount(), 2);
    for (wchar_t bad : {L'D', L'N', L'E', L'Q', L'1', L':'}) {
        EXPECT_EQ(g_driver.deviceMgr->attachVolumeByLetter(bad, &x), kst::INVALID_PARAMETER) << char(bad);
    }
    EXPECT_EQ(kfake::filterDeviceCount(), 2);
}

// The two rules spell the drive as C: and c:, but must end up with one filter device and one rule
// tree. A source on D: or N: then fails the whole create although its target is on C:.
TEST_F(AttachTest, TwoRulesOnOneDriveShareTheFilterAndOpticalDrivesFailTheCreate) {
    CreateRequest req;
    req.fileRules = {{L"C:\\Games\\A", L"", L"C:\\Zavo\\A", 0, {}}, {L"c:\\Games\\B", L"", L"C:\\Zavo\\B", 0, {}}};
    uint64_t h = 0;
    ASSERT_EQ(create(build(req), &h), kst::SUCCESS);
    EXPECT_EQ(kfake::filterDeviceCount(), 1);
    ASSERT_EQ(mgr().fileRuleTrees().count(), 1u) << "one tree for the volume";

    for (const wchar_t* drive : {L"D:\\Setup", L"N:\\Share"}) {
        CreateRequest other;
        other.id[15] = 0x77;
        other.fileRules = {{drive, L"", L"C:\\Zavo\\X", 0, {}}};
        uint64_t h2 = 0;
        EXPECT_EQ(create(build(other), &h2), kst::INVALID_PARAMETER);
    }
    // Only the first sandbox remains, so the failed creates left no entry behind.
    EXPECT_EQ(mgr().sandboxes().count(), 1u);
}

}  // namespace
