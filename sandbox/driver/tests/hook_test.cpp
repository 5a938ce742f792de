// The system-service hooks over the stand-in kernel services: which calls are offered at all, the
// probing of the caller's arguments, the service-table exchange and one program's registry use
// from the first write to its sandbox's deletion.
#include <windows.h>

#include <functional>

#include "registry_fixture.h"

namespace {

using namespace drvtest;

// A key below the rule's source, not the source itself, so its copy belongs at the same relative
// place under the target: kTargetA plus "\App".
const std::wstring kApp = std::wstring(kSource) + L"\\App";

class HookTest : public RegistryTest {};

// The cases run in table order on one driver and build on each other. The teardown mark set by one
// case stays until the next clears it, and the case that deletes the sandbox has to come last
// because no member call is offered after it.
TEST_F(HookTest, OnlyUserCallsOfOtherProcessesWithASandboxAreOffered) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        bool takesHandle;
        uint32_t handle;
        bool offered;
    };
    const uint32_t memberTid = kMemberPid + 4;
    auto asMember = [&] { kfake::setCurrent(kMemberPid, memberTid); };
    const Case cases[] = {
        {"a member's call on a key handle", asMember, true, 0x108, true},
        {"the current-process pseudo handle", asMember, true, 0xFFFFFFFF, true},
        {"the current-thread pseudo handle", asMember, true, 0xFFFFFFFE, true},
        {"a null handle", asMember, true, 0, false},
        {"a kernel handle", asMember, true, 0x80000120, false},
        {"a call without a handle", asMember, false, 0, true},
        {"previous mode kernel", [] { kfake::setCurrent(4, 8); }, false, 0, false},
        {"the sandbox service", [] { kfake::setCurrent(kServicePid, kServiceTid); }, true, 0x108, false},
        {"the teardown thread",
         [&] {
             asMember();
             // The same thread on the same handle was offered in the first case, so a refusal here
             // can only come from this mark.
             g_driver.teardownTid = long(memberTid);
         },
         true, 0x108, false},
        {"no sandbox left",
         [&] {
             // The mark goes first, otherwise the refusal would still have the previous case's
             // reason. The deletion is then sent as the service, and the member becomes current
             // again before the question is asked.
             g_driver.teardownTid = 0;
             kfake::setCurrent(kServicePid, kServiceTid);
             ASSERT_EQ(ioctl(IOCTL_ZAVODRV_DELETE_SANDBOX, handleInput(sandboxA_), 0).status, kst::SUCCESS);
             asMember();
         },
         true, 0x108, false},
    };
    for (const Case& c : cases) {
        c.arrange();
        EXPECT_EQ(khook::offered(c.takesHandle, c.handle), c.offered) << c.what;
    }
}

// A hook that returns false has not answered, and the caller then goes to the saved routine. Each
// case plants one fault and expects that false, and the end of the test repeats calls without
// faults to show that the fault made the difference.
TEST_F(HookTest, ArgumentsThatCannotBeReadGoToTheSavedRoutine) {
    uint32_t key = 0;
    ASSERT_EQ(member_.open(kSource, &key), kst::SUCCESS);
    member_.enter();
    uint32_t handleOut = kfake::userAlloc(4), result = kfake::userAlloc(4), buffer = kfake::userAlloc(64);
    // Only the handled flag is returned; the status has no meaning when the hook declines.
    auto open = [&](uint32_t attributes) {
        NTSTATUS s;
        return khook::zwOpenKey(handleOut, kreg::KeyRead, attributes, &s);
    };
    // The size is fixed at 8 bytes, which places the last byte read at data + 7.
    auto setValue = [&](uint32_t name, uint32_t data) {
        NTSTATUS s;
        return khook::zwSetValueKey(key, name, 0, REG_BINARY, data, 8, &s);
    };
    struct Case {
        const char* what;
        std::function<bool()> handled;
    };
    const Case cases[] = {
        {"unreadable object attributes",
         [&] {
             uint32_t oa = member_.attributes(0, kSource);
             // Offset 8 holds the pointer to the counted name. The size and root before it stay
             // readable, so a probe of the first bytes alone would miss this.
             kfake::userFault(oa + 8, 4);
             return open(oa);
         }},
        {"an unreadable name buffer",
         [&] {
             uint32_t oa = member_.attributes(0, kSource);
             // Two pointers are followed: oa + 8 gives the counted string, and its offset 4 gives
             // the text. The fault covers bytes 4 and 5 of the text, its third character, while
             // the structure and the start of the text stay readable.
             uint32_t name = kReadLe32(kfake::userReadBytes(oa + 8, 4).data());
             kfake::userFault(kReadLe32(kfake::userReadBytes(name + 4, 4).data()) + 4, 2);
             return open(oa);
         }},
        {"a kernel root handle", [&] { return open(member_.attributes(0x80000044, L"App")); }},
        {"an unwritable key-handle pointer",
         [&] {
             // handleOut is shared by the open cases, so this fault has to be cleared before
             // another open can use it.
             kfake::userFault(handleOut, 4);
             return open(member_.attributes(0, kSource));
         }},
        {"unreadable value data",
         [&] {
             uint32_t data = kfake::userAlloc(8);
             // Only the last of the 8 bytes is unreadable, so checking the start of the data is
             // not enough.
             kfake::userFault(data + 7, 1);
             return setValue(member_.counted(L"V"), data);
         }},
        {"an unwritable result length",
         [&] {
             kfake::userFault(result, 4);
             NTSTATUS s;
             return khook::zwEnumerateValueKey(key, 0, kreg::ValueBasic, buffer, 64, result, &s);
         }},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(c.handled()) << c.what;
        // A fault left behind would make a later case pass for the wrong reason and would break
        // the readable calls after the loop.
        kfake::userClearFaults();
    }
    // The same calls with readable memory are answered by the redirection.
    EXPECT_TRUE(open(member_.attributes(0, kSource)));
    EXPECT_TRUE(setValue(member_.counted(L"V"), kfake::userAlloc(8)));
    // And the saved routines report what they always report.
    uint32_t oa = member_.attributes(0, kSource);
    kfake::userFault(oa, 24);
    EXPECT_EQ(kfake::sys::openKey(handleOut, kreg::KeyRead, oa), kreg::ACCESS_VIOLATION);
    kfake::userClearFaults();
    // The hook declines a null handle, so setString falls through and returns the saved routine's
    // own status.
    EXPECT_EQ(member_.setString(0, L"V", L"x"), kreg::INVALID_HANDLE);
}

// A service table in memory and the privileged steps as a journal.
class SimulatedTable final : public khook::KTableAccess {
public:
    // Each slot starts with its own value, so a saved address shows which slot it came from: slot
    // 0x19 holds 0x80500000 + 0x190.
    explicit SimulatedTable(uint32_t entries) {
        for (uint32_t i = 0; i < entries; ++i) slots.push_back(0x80500000u + i * 16);
    }
    void lock() override {
        steps.push_back("lock");
        // The previous level is kept for unlock. There is one field for it, so lock and unlock
        // must come in pairs and not nest.
        irql = kfake::raiseIrql(kfake::kDispatchLevel);  // as the spin lock's acquire
    }
    void interruptsOff() override { steps.push_back("cli"); }
    void writeProtectOff() override { steps.push_back("wp off"); }
    // Reads are not journalled, so the expected steps list just the privileged operations and the
    // exchanges.
    uint32_t entry(uint32_t index) override { return slots.at(index); }
    uint32_t exchange(uint32_t index, uint32_t value) override {
        steps.push_back("exchange " + std::to_string(index));
        // at() throws for an index beyond the table, before the unchecked write below is reached.
        uint32_t old = slots.at(index);
        slots[index] = value;
        return old;
    }
    void writeProtectOn() override { steps.push_back("wp on"); }
    void interruptsOn() override { steps.push_back("sti"); }
    void unlock() override {
        steps.push_back("unlock");
        kfake::lowerIrql(irql);
    }

    std::vector<uint32_t> slots;
    std::vector<std::string> steps;
    uint8_t irql = kfake::kPassiveLevel;
};

// The service index is not given directly but sits in the first bytes of each stub. The test
// plants known indices there and checks the order of the steps, the new and saved entries, and
// that no other slot changed.
TEST_F(HookTest, InstallationExchangesTheTenEntriesInOrder) {
    const uint32_t indices[khook::ServiceCount] = {0x19, 0x29, 0x77, 0x47, 0x49, 0xB1, 0xF7, 0x3F, 0x41, 0xA0};
    uint8_t stubs[khook::ServiceCount][5];
    khook::KHookPlan plan;
    for (uint32_t i = 0; i < khook::ServiceCount; ++i) {
        stubs[i][0] = 0xB8;  // mov eax, index
        // The index follows the opcode as a little-endian word, so 0x19 becomes B8 19 00 00 00.
        kWriteLe32(stubs[i] + 1, indices[i]);
        plan.stubs[i] = stubs[i];
        plan.handlers[i] = 0xF7000000u + i;
    }
    plan.limit = 0x11C;
    SimulatedTable table(0x11C);
    const std::vector<uint32_t> before = table.slots;
    uint32_t saved[khook::ServiceCount];
    khook::installHooks(KOsVersion{5, 1, 2600, 2}, plan, table, saved);

    // The protections are taken off inside the lock and put back in reverse order, so each
    // exchange happens with interrupts off and the table writable.
    std::vector<std::string> expected = {"lock", "cli", "wp off"};
    for (uint32_t i = 0; i < khook::ServiceCount; ++i) expected.push_back("exchange " + std::to_string(indices[i]));
    expected.insert(expected.end(), {"wp on", "sti", "unlock"});
    EXPECT_EQ(table.steps, expected);
    for (uint32_t i = 0; i < khook::ServiceCount; ++i) {
        EXPECT_EQ(table.slots[indices[i]], plan.handlers[i]) << i;
        EXPECT_EQ(saved[i], before[indices[i]]) << i;
    }
    // Counting all differing slots also catches a stray write to a slot that belongs to none of
    // the services.
    uint32_t changed = 0;
    for (size_t i = 0; i < before.size(); ++i) changed += table.slots[i] != before[i];
    EXPECT_EQ(changed, khook::ServiceCount);

    // A jump thunk or an index beyond the table is left alone.
    const uint8_t thunk[6] = {0xFF, 0x25, 0x10, 0x20, 0x30, 0x40};
    plan.stubs[khook::DeleteKey] = thunk;
    plan.limit = 0xB0;  // QueryValueKey (0xB1) and SetValueKey (0xF7) lie beyond
    // The table is larger than the limit, so slots 0xB1 and 0xF7 exist and a write past the limit
    // would show.
    SimulatedTable small(0x100);
    khook::installHooks(KOsVersion{5, 0, 2195, 2}, plan, small, saved);
    // Three lines before and three after the exchanges, and seven exchanges: ten services less the
    // thunk and the two beyond the limit, 13 steps in all.
    EXPECT_EQ(small.steps.size(), 6u + khook::ServiceCount - 3);
    // saved still held the address from the first installation, so zero shows that a skipped
    // service has its entry cleared.
    EXPECT_EQ(saved[khook::DeleteKey], 0u);
    EXPECT_EQ(small.slots[0xB1], 0x80500000u + 0xB1 * 16);

    // Another kernel: both messages and nothing else.
    SimulatedTable vista(0x200);
    khook::installHooks(KOsVersion{6, 0, 6000, 2}, plan, vista, saved);
    // An empty journal means that not even the lock was taken.
    EXPECT_TRUE(vista.steps.empty());
    const auto& messages = kfake::debugMessages();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[messages.size() - 2], "[ZAVODRV] Unspport windows version,ssdt hook disabled\n");
    EXPECT_EQ(messages.back(), "[ZAVODRV] Unspport windows version,registry visualize disabled\n");
    EXPECT_TRUE(kfake::serviceHooksInstalled()) << "driver start installs the hooks";
}

TEST_F(HookTest, AProgramWritesListsAndLosesItsSandbox) {
    kfake::regSetString(kApp, L"Installed", L"1");
    kfake::regAddKey(kApp + L"\\Plugins");
    // The program writes a setting; the key has no copy yet.
    uint32_t h = 0;
    ASSERT_EQ(member_.open(kApp, &h), kst::SUCCESS);
    ASSERT_EQ(member_.setString(h, L"Language", L"ja"), kst::SUCCESS);
    ASSERT_EQ(member_.close(h), kst::SUCCESS);
    EXPECT_EQ(kfake::regValueNames(std::wstring(kTargetA) + L"\\App"), std::vector<std::wstring>{L"Language"});
    EXPECT_EQ(kfake::regValueNames(kApp), std::vector<std::wstring>{L"Installed"});

    // It lists the key through a new handle and asks for its full information.
    ASSERT_EQ(member_.open(kApp, &h), kst::SUCCESS);
    // The member gets the sandbox's own value first and then the source's. The outsider below gets
    // the same two names the other way round.
    EXPECT_EQ(member_.valueNames(h), (std::vector<std::wstring>{L"Language", L"Installed"}));
    EXPECT_EQ(member_.subkeyNames(h), std::vector<std::wstring>{L"Plugins"});
    std::vector<uint8_t> full;
    ASSERT_EQ(member_.queryKey(h, kreg::KeyFull, 128, &full), kst::SUCCESS);
    EXPECT_EQ(kReadLe32(full.data() + kreg::FullValues), 2u);
    EXPECT_EQ(kReadLe32(full.data() + kreg::FullSubKeys), 1u);
    // The longest name counts across both places: "Installed" is 9 characters or 18 bytes and
    // exists just in the source, against 16 bytes for "Language" in the copy.
    EXPECT_EQ(kReadLe32(full.data() + kreg::FullMaxValueNameLen), 18u);  // "Installed"

    // A process outside the sandbox sees the union.
    uint32_t o = 0;
    ASSERT_EQ(outsider_.open(kApp, &o), kst::SUCCESS);
    EXPECT_EQ(outsider_.valueNames(o), (std::vector<std::wstring>{L"Installed", L"Language"}));
    EXPECT_EQ(outsider_.queryString(o, L"Language"), L"ja");

    // On 5.0 a key the member may not read stays closed to it.
    g_driver.version.minor = 0;
    kfake::setVersion(5, 0, 2195);
    kfake::regAddKey(kApp + L"\\Locked");
    kfake::regRefuse(kApp + L"\\Locked");
    uint32_t locked = 0;
    // The saved routine could refuse the key too, so the status alone would not show who answered;
    // the counter does.
    int handled = member_.handled;
    EXPECT_EQ(member_.open(kApp + L"\\Locked", &locked), kst::ACCESS_DENIED);
    EXPECT_EQ(member_.handled, handled + 1) << "the redirection answered, with the caller's rights";
    g_driver.version.minor = 1;

    // The service deletes the sandbox: every view goes, with its keys.
    EXPECT_EQ(mgr().viewRecordCount(), 2u);
    kfake::setCurrent(kServicePid, kServiceTid);
    ASSERT_EQ(ioctl(IOCTL_ZAVODRV_DELETE_SANDBOX, handleInput(sandboxA_), 0).status, kst::SUCCESS);
    EXPECT_EQ(mgr().viewRecordCount(), 0u);
    member_.enter();
    // The saved close is called directly, as the views are already gone. The final count of zero
    // then covers the test's handles and the keys that the views held.
    kfake::sys::close(h);
    outsider_.enter();
    kfake::sys::close(o);
    EXPECT_EQ(kfake::regOpenHandles(), 0);
}

}  // namespace
