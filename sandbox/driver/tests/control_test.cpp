// The control device end to end, with the test playing the sandbox service: registration, the
// creation records and their checks, membership of spawned processes, the queues, cache totals and
// cache state, the service's exit and the allocation-failure sweep.
#include <gtest/gtest-spi.h>
#include <windows.h>

#include <fstream>
#include <functional>
#include <random>

#include "driver_fixture.h"
#include "kstreamfile.h"

namespace {

using namespace drvtest;

constexpr uint32_t kZedExe = 0x1234;  // 200,000 bytes: 4 blocks
constexpr uint32_t kAPak = 0x1235;    // one block
constexpr uint32_t kBPak = 0x20001;   // 9 blocks
const uint8_t kSpecialId[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

// The three files make 4 + 1 + 9 = 14 blocks, the total that later tests expect. The two rules lie
// on different volumes, which gives two rule trees, and only the first has an alternate spelling.
CreateRequest fullRequest() {
    CreateRequest s;
    FileRuleRequest zed{L"C:\\Games\\Zed", L"C:\\GAMES~1\\Zed", L"C:\\Zavo\\Zed", 0, {}};
    zed.files = {
        {kZedExe, L"bin\\zed.exe", 200000}, {kAPak, L"data\\a.pak", 65536}, {kBPak, L"data\\b.pak", 9 * 65536}};
    s.fileRules = {zed, {L"F:\\Apps\\Tool", L"", L"F:\\Zavo\\Tool", 1, {}}};
    s.fileExclusions = {L"C:\\Games\\Zed\\Saves"};
    s.regRules = {{L"\\REGISTRY\\MACHINE\\SOFTWARE\\Zed", L"\\REGISTRY\\USER\\ZavoRoot\\Machine\\Zed"}};
    s.regExclusions = {L"\\REGISTRY\\MACHINE\\SOFTWARE\\Zed\\Keep"};
    return s;
}

// Binary mode keeps bytes such as 0x0A unchanged, and opening for output replaces an older file.
void writeFile(const std::wstring& path, const std::string& bytes) {
    std::ofstream f(path.c_str(), std::ios::binary);
    f.write(bytes.data(), std::streamsize(bytes.size()));
}

// Cache-state records are pairs of these words: a file id, then the number of blocks present.
std::string le32(uint32_t v) {
    std::string s(4, '\0');
    kWriteLe32(reinterpret_cast<uint8_t*>(&s[0]), v);
    return s;
}

class ControlTest : public DriverTest {
protected:
    // The driver reads this file when a sandbox is created and writes it when one goes away, so a
    // test must place it before the create.
    void writeCacheState(const std::string& bytes) { writeFile(hostC(L"Zavo\\Store\\cache_state.dat"), bytes); }
    std::string readCacheState() {
        std::string b;
        wltest::ReadWholeFile(hostC(L"Zavo\\Store\\cache_state.dat"), &b);
        return b;
    }
    // The first number counts all blocks of the streamed files, the second those still missing. A
    // short answer yields zeros, so that a failed request does not turn into a read past the
    // vector.
    std::pair<uint32_t, uint32_t> totals(uint64_t h) {
        IoResult r = ioctl(IOCTL_ZAVODRV_GET_CACHE_TOTALS, handleInput(h), 8);
        EXPECT_EQ(r.status, kst::SUCCESS);
        EXPECT_EQ(r.information, 8u);
        if (r.output.size() < 8) return {0, 0};
        return {kReadLe32(r.output.data()), kReadLe32(r.output.data() + 4)};
    }
    // `follow` is the second word after the handle. When it is 1, the children of the process join
    // too, and their children in turn.
    NTSTATUS addProcess(uint64_t h, uint32_t pid, bool follow) {
        return ioctl(IOCTL_ZAVODRV_ADD_PROCESS, handleInput(h, {pid, follow ? 1u : 0u}), 0).status;
    }
};

// Process 200 runs an image with the service's file name and 201 does not, yet both are refused.
// Once a service is registered its process id decides, not its name. Opening the device is open to
// both.
TEST_F(ControlTest, OnlyTheRegisteredServiceMaySendRequests) {
    kfake::addProcess(200, L"C:\\Other\\zavosvc.exe");
    kfake::addProcess(201, L"C:\\Other\\notepad.exe");
    EXPECT_EQ(openDevice(200), kst::SUCCESS) << "anyone may open";
    EXPECT_EQ(openDevice(201), kst::SUCCESS);
    EXPECT_EQ(servicePid(), kServicePid) << "the first service stays registered";
    uint64_t h = 0;
    ASSERT_EQ(create(build(CreateRequest()), &h), kst::SUCCESS);
    for (uint32_t pid : {200u, 201u})
        EXPECT_EQ(ioctl(IOCTL_ZAVODRV_GET_PROCESS_COUNT, handleInput(h), 4, pid).status, kst::ACCESS_DENIED);
    // An unknown control code is rejected even when the registered service sends it.
    EXPECT_EQ(ioctl(0x68980048, handleInput(h), 4).status, kst::INVALID_DEVICE_REQUEST);
    KControlRequest other{0x03, 0, nullptr, 0, 0};  // IRP_MJ_READ
    EXPECT_EQ(g_driver.deviceMgr->dispatchControlDevice(other).status, kst::INVALID_DEVICE_REQUEST);
    KControlRequest close{kIrpMjClose, 0, nullptr, 0, 0};
    EXPECT_EQ(g_driver.deviceMgr->dispatchControlDevice(close).status, kst::SUCCESS);
}

// Each case starts from a valid request and breaks one thing, either in the request before it is
// built or in the finished record and the memory it points to. The expected status shows which
// check refused it.
TEST_F(ControlTest, CreationChecksInOrder) {
    // `req` edits the values that are serialised; `record` can reach what the builder would not
    // produce, such as null pointers and faulting addresses.
    struct Case {
        const char* what;
        std::function<void(CreateRequest&)> req;
        std::function<void(BuiltCreate&)> record;
        NTSTATUS expected;
    };
    // Makes the first two bytes at a named address fault. The name is captured by value because
    // the returned function runs after this one has ended.
    auto fault = [](const char* name) {
        return [name](BuiltCreate& b) {
            ASSERT_TRUE(b.pointers.count(name)) << name;
            kfake::userFault(b.pointers[name], 2);
        };
    };
    // Writes a null over the 4-byte field at the given offset of the creation record.
    auto zero = [](size_t offset) { return [offset](BuiltCreate& b) { kWriteLe32(b.record.data() + offset, 0); }; };
    auto none = [](CreateRequest&) {};
    auto noRecord = [](BuiltCreate&) {};
    auto other = [](BuiltCreate& b) { b.record[0] ^= 0x80; };  // a fresh id for every case
    const NTSTATUS INVALID = kst::INVALID_PARAMETER;
    // The offsets follow the record: 24 and 28 hold the event handles, 40, 44 and 56 the array
    // pointers, and 64 to 76 the four path pointers. The cases move from the paths and events to
    // the file rules, then the registry rules and exclusions.
    std::vector<Case> cases = {
        {"user key pointer null", none, zero(64), INVALID},
        {"protected folder pointer null", none, zero(68), INVALID},
        {"store pointer null", none, zero(72), INVALID},
        {"registry root pointer null", none, zero(76), INVALID},
        {"teardown event not a handle", none, [](BuiltCreate& b) { kWriteLe32(b.record.data() + 24, 0x999); },
         static_cast<NTSTATUS>(0xC0000008)},
        {"notify event of another process", none,
         [](BuiltCreate& b) { kWriteLe32(b.record.data() + 28, kfake::createUserEvent(555)); },
         static_cast<NTSTATUS>(0xC0000008)},
        {"fault at the user key", none, fault("paths.userKey"), INVALID},
        {"empty user key", [](CreateRequest& s) { s.userKey = L""; }, noRecord, INVALID},
        {"protected folder not a drive path", [](CreateRequest& s) { s.protectedFolder = L"Zavo\\Protected"; }, noRecord,
         INVALID},
        {"fault at the protected folder", none, fault("paths.protected"), INVALID},
        {"store folder a bare root", [](CreateRequest& s) { s.storeFolder = L"C:\\"; }, noRecord, INVALID},
        {"fault at the store folder", none, fault("paths.store"), INVALID},
        {"empty registry root", [](CreateRequest& s) { s.registryRoot = L""; }, noRecord, INVALID},
        {"fault at the registry root", none, fault("paths.registryRoot"), INVALID},
        {"file rules without their array", none, zero(40), INVALID},
        {"file exclusions without their array", none, zero(44), INVALID},
        {"fault at the rule array", none, fault("files.rules"), INVALID},
        {"fault at a rule", none, fault("rule0"), INVALID},
        {"fault at a source", none, fault("rule0.source"), INVALID},
        {"fault at an alternate", none, fault("rule0.alternate"), INVALID},
        {"fault at a target", none, fault("rule1.target"), INVALID},
        {"source not a drive path", [](CreateRequest& s) { s.fileRules[0].source = L"\\Games\\Zed"; }, noRecord, INVALID},
        {"alternate not a drive path", [](CreateRequest& s) { s.fileRules[0].alternate = L"GAMES~1"; }, noRecord, INVALID},
        {"target on a network drive", [](CreateRequest& s) { s.fileRules[1].target = L"N:\\Zavo"; }, noRecord, INVALID},
        {"source a bare drive root", [](CreateRequest& s) { s.fileRules[1].source = L"F:\\\\"; }, noRecord, INVALID},
        {"streamed files without their array", none,
         [](BuiltCreate& b) {
             std::vector<uint8_t> z(4, 0);
             // Offset 20 of a rule record is the pointer to its streamed files. It is cleared
             // while the count stays 3, so the array is promised but absent.
             kfake::userWriteBytes(b.pointers["rule0"] + 20, z.data(), 4);
         },
         INVALID},
        {"fault at a streamed-file record", none, fault("rule0.file1"), INVALID},
        {"fault at a streamed-file name", none, fault("rule0.file2.path"), INVALID},
        {"streamed file of size 0", [](CreateRequest& s) { s.fileRules[0].files[1].size = 0; }, noRecord,
         kst::UNSUCCESSFUL},
        {"streamed file of 4 GiB", [](CreateRequest& s) { s.fileRules[0].files[1].sizeHigh = 1; }, noRecord,
         kst::UNSUCCESSFUL},
        {"streamed-file id twice", [](CreateRequest& s) { s.fileRules[0].files[2].id = kZedExe; }, noRecord, INVALID},
        {"file exclusion not a drive path", [](CreateRequest& s) { s.fileExclusions[0] = L"Saves"; }, noRecord, INVALID},
        {"file exclusion on a CD-ROM", [](CreateRequest& s) { s.fileExclusions[0] = L"D:\\Saves"; }, noRecord, INVALID},
        {"fault at a file exclusion", none, fault("fexcl0"), INVALID},
        {"fault at a file exclusion's path", none, fault("fexcl0.path"), INVALID},
        {"registry rules without their array", none, zero(56), INVALID},
        {"registry source of 10 characters", [](CreateRequest& s) { s.regRules[0].first = L"\\REGISTRY\\"; }, noRecord,
         INVALID},
        {"registry target of 10 characters", [](CreateRequest& s) { s.regRules[0].second = L"\\REGISTRY\\"; }, noRecord,
         INVALID},
        {"fault at a registry rule", none, fault("reg0"), INVALID},
        {"fault at a registry target", none, fault("reg0.target"), INVALID},
        {"registry exclusion of 10 characters", [](CreateRequest& s) { s.regExclusions[0] = L"\\REGISTRY\\"; }, noRecord,
         INVALID},
        {"fault at a registry exclusion's path", none, fault("rexcl0.path"), INVALID},
    };
    // The request must be edited before the build and the record after it, since the build fixes
    // the addresses that the record edits use.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CreateRequest req = fullRequest();
        c.req(req);
        BuiltCreate b = build(req);
        c.record(b);
        other(b);
        uint64_t h = 0;
        EXPECT_EQ(create(b, &h), c.expected);
        // A fault left in place would still be active in the next case.
        kfake::userClearFaults();
        // Each failure, however late, must undo what came before it: the sandbox is in no list and
        // the event references taken for the record are given back.
        EXPECT_TRUE(mgr().sandboxes().empty());
        EXPECT_EQ(kfake::liveEventReferences(), 0);
    }

    // Lengths come first, and a failed request leaves nothing behind.
    BuiltCreate b = build(fullRequest());
    // One byte less than the record is an invalid parameter. A full record with room for only 4 of
    // the 8 handle bytes is a buffer that is too small, and must not create a sandbox either.
    std::vector<uint8_t> shortInput(b.record.begin(), b.record.end() - 1);
    EXPECT_EQ(ioctl(IOCTL_ZAVODRV_CREATE_SANDBOX, shortInput, 8).status, INVALID);
    EXPECT_EQ(ioctl(IOCTL_ZAVODRV_CREATE_SANDBOX, b.record, 4).status, kst::BUFFER_TOO_SMALL);
    EXPECT_TRUE(mgr().sandboxes().empty());
    // Tree nodes may stay behind a failed registration; no entry does.
    for (KLink* n = mgr().fileRuleTrees().begin(); n != mgr().fileRuleTrees().end(); n = n->next) {
        KFileRuleTree* node = nullptr;
        if (ntSuccess(KList<KVolumeTree<KFileRuleTree>>::at(n).root->findExact(kStringView(L"\\Games\\Zed"), &node))) {
            EXPECT_TRUE(node->entries().empty()) << "no rule of a failed creation stays registered";
        }
    }

    uint64_t h = 0;
    // The full request still succeeds after all the failed ones, so none of them left a state that
    // blocks it. The second create carries the same default id.
    ASSERT_EQ(create(b, &h), kst::SUCCESS);
    EXPECT_EQ(create(build(fullRequest()), &h), kst::DEVICE_BUSY) << "the same id while it lives";
}

// Separates input that is tolerated from input that fails the creation: entries with a null in a
// required place are passed over and the rest of the request still takes effect.
TEST_F(ControlTest, SkippedEntriesAreNotErrors) {
    CreateRequest req = fullRequest();
    req.fileRules[0].files[0].kind = 1;  // only kind 0 is streamed
    BuiltCreate b = build(req);
    // A null rule entry, a rule without a source, a file entry without a name, an exclusion
    // without a path: each is skipped.
    std::vector<uint8_t> zero(4, 0);
    // The array holds 4-byte pointers, so offset 4 is the second rule, the one for F:.
    kfake::userWriteBytes(b.pointers["files.rules"] + 4, zero.data(), 4);
    // Clears the name pointer of the second file, a.pak. With zed.exe already excluded by its
    // kind, only b.pak is left.
    kfake::userWriteBytes(b.pointers["rule0.file1"] + 8, zero.data(), 4);
    kfake::userWriteBytes(b.pointers["fexcl0"], zero.data(), 4);
    // The request has just this one registry rule, so the list is expected to be empty afterwards.
    kfake::userWriteBytes(b.pointers["reg0"] + 4, zero.data(), 4);
    uint64_t h = 0;
    ASSERT_EQ(create(b, &h), kst::SUCCESS);
    KSandbox* sb = mgr().findByHandle(h);
    ASSERT_NE(sb, nullptr);
    EXPECT_EQ(sb->fileRules().count(), 1u);
    EXPECT_EQ(sb->registryRules().count(), 0u);
    EXPECT_EQ(sb->findStreamFileById(kZedExe), nullptr);
    EXPECT_EQ(sb->findStreamFileById(kAPak), nullptr);
    EXPECT_NE(sb->findStreamFileById(kBPak), nullptr);
    // Only b.pak's 9 blocks count, and none are present.
    EXPECT_EQ(totals(h), std::make_pair(9u, 9u));
}

// Follows one sandbox through creation, lookups, membership, termination and the service's exit.
// Later steps depend on the processes and events of earlier ones, so the order of the blocks
// matters.
TEST_F(ControlTest, SandboxLifeEndToEnd) {
    // Remembered counts from the last run: "CSTE",1,0 and two bytes that are not checked, three
    // records (one of an id that no longer exists) and a 5-byte fragment.
    writeCacheState(std::string("CSTE\x01\x00\x09\x09", 8) + le32(kZedExe) + le32(3) + le32(kAPak) + le32(1) +
                    le32(99) + le32(5) + std::string("\x01\x02\x03\x04\x05", 5));
    CreateRequest req = fullRequest();
    BuiltCreate b = build(req);
    uint64_t h = 0;
    ASSERT_EQ(create(b, &h), kst::SUCCESS);
    KSandbox* sb = mgr().findByHandle(h);
    ASSERT_NE(sb, nullptr);
    EXPECT_EQ(sb->clusterSize(), 4096u);
    EXPECT_EQ(std::wstring(sb->protectedFolder().buffer, sb->protectedFolder().chars()), L"\\Zavo\\Protected");
    EXPECT_EQ(std::wstring(sb->storeFolder().buffer, sb->storeFolder().chars()), L"\\??\\C:\\Zavo\\Store");
    EXPECT_EQ(std::wstring(sb->registryRoot().buffer, sb->registryRoot().chars()), L"\\REGISTRY\\USER\\ZavoRoot");

    // Cache totals and the most incomplete file from the remembered counts.
    EXPECT_EQ(totals(h), std::make_pair(14u, 10u));
    // The remembered counts leave zed.exe 4 - 3 = 1 block short, a.pak 1 - 1 = 0, and b.pak, which
    // has no record, all 9. That gives 10 of 14 missing and makes b.pak the most incomplete. The
    // record for id 99 and the trailing fragment change nothing.
    IoResult most = ioctl(IOCTL_ZAVODRV_GET_MOST_INCOMPLETE_FILE, handleInput(h), 4);
    ASSERT_EQ(most.status, kst::SUCCESS);
    EXPECT_EQ(kReadLe32(most.output.data()), kBPak);

    // Lookups the filter will make.
    KString zedExe = kStringView(L"\\Zavo\\Zed\\BIN\\zed.exe");
    // The path says BIN where the request said bin, so the match ignores case. The same path on
    // the F: device finds nothing, because the volume is part of the match.
    EXPECT_EQ(sb->findStreamFileByPath(kfake::filterDeviceOf(L'C'), zedExe), sb->findStreamFileById(kZedExe));
    EXPECT_EQ(sb->findStreamFileByPath(kfake::filterDeviceOf(L'F'), zedExe), nullptr);
    // The target folder is not itself a streamed file.
    EXPECT_EQ(sb->findStreamFileByPath(nullptr, kStringView(L"\\Zavo\\Zed")), nullptr);
    // Exclusions cover everything below their folder, ignore case, and hold only on their own
    // volume.
    EXPECT_TRUE(sb->isFileExcluded(kfake::filterDeviceOf(L'C'), kStringView(L"\\games\\zed\\saves\\1.sav")));
    EXPECT_FALSE(sb->isFileExcluded(kfake::filterDeviceOf(L'F'), kStringView(L"\\games\\zed\\saves\\1.sav")));
    EXPECT_TRUE(sb->isKeyExcluded(kStringView(L"\\REGISTRY\\MACHINE\\SOFTWARE\\Zed\\Keep\\x")));
    KStreamSizes sizes;
    ASSERT_TRUE(mgr().sandboxDirectoryEntry(sb, kfake::filterDeviceOf(L'C'), zedExe, &sizes));
    EXPECT_EQ(sizes.endOfFile, 200000u);
    EXPECT_EQ(sizes.allocation, 200704u) << "49 clusters of 4096";
    // A name below the target that no streamed file has gets no directory entry.
    EXPECT_FALSE(mgr().sandboxDirectoryEntry(sb, kfake::filterDeviceOf(L'C'), kStringView(L"\\Zavo\\Zed\\x"), &sizes));
    EXPECT_TRUE(sb->isImageUnderJoinFolder(kStringView(L"\\Zavo\\Tool\\tool.exe")));
    // The folder itself is not under the folder; only paths below it are.
    EXPECT_FALSE(sb->isImageUnderJoinFolder(kStringView(L"\\Zavo\\Tool")));

    // Rules entered in the driver-wide tables; the alternate spelling in the alias tree.
    ASSERT_EQ(mgr().fileRuleTrees().count(), 2u);
    // The first tree is the one for C:, since the C: rule comes first in the request.
    KFileRuleTree* c = KList<KVolumeTree<KFileRuleTree>>::at(mgr().fileRuleTrees().begin()).root;
    KFileRuleTree* node = nullptr;
    ASSERT_EQ(c->findExact(kStringView(L"\\Games\\Zed"), &node), kst::SUCCESS);
    ASSERT_EQ(node->entries().count(), 1u);
    EXPECT_EQ(KList<KFileRuleEntry>::at(node->entries().begin()).sandbox, sb);
    KAliasTree* aliases = KList<KVolumeTree<KAliasTree>>::at(mgr().aliasTrees().begin()).root;
    KAliasTree* an = nullptr;
    // The two spellings of the source differ only in their first component, so the alternate name
    // sits on the node for \Games and not on the whole path.
    ASSERT_EQ(aliases->findExact(kStringView(L"\\Games"), &an), kst::SUCCESS);
    EXPECT_EQ(std::wstring(an->alternate().buffer, an->alternate().chars()), L"\\GAMES~1");
    KRegRuleTree* rn = nullptr;
    ASSERT_EQ(mgr().registryRuleTree().findExact(kStringView(L"\\REGISTRY\\MACHINE\\SOFTWARE\\Zed"), &rn),
              kst::SUCCESS);
    EXPECT_TRUE(rn->hasEntryOf(sb));
    EXPECT_EQ(mgr().keyAliases().list.count(), 2u) << "the user's classes key";

    // Membership. The service adds the starter; the starter starts the game, the game a helper.
    kfake::addProcess(300, L"C:\\Zavo\\bin\\starter.exe");
    // Process 300 is added without `follow`, so what happens to its children below comes from the
    // rule for starters alone.
    ASSERT_EQ(addProcess(h, 300, false), kst::SUCCESS);
    EXPECT_EQ(kfake::userEventSignaled(b.notifyEvent), true);
    // Without the reset, the signal left by the first join would satisfy the check after the next
    // one.
    kfake::resetUserEvent(b.notifyEvent);
    // Reading the events empties the queue, so each call reports just what happened since the
    // previous call. The pairs are a process id and 1 for joined or 0 for left.
    auto events = [&] {
        std::vector<std::pair<uint32_t, uint32_t>> e;
        for (auto& x : drainProcessEvents(h)) e.push_back({x.processId, x.joined});
        return e;
    };
    using Ev = std::vector<std::pair<uint32_t, uint32_t>>;
    EXPECT_EQ(events(), (Ev{{300, 1}}));
    // A direct child of the process that the service added joins. The next spawn shows that this
    // does not carry on to the child's own children.
    kfake::spawn(300, 301, L"C:\\Zavo\\Zed\\bin\\zed.exe");
    EXPECT_TRUE(kfake::userEventSignaled(b.notifyEvent));
    EXPECT_EQ(events(), (Ev{{301, 1}}));
    kfake::spawn(301, 302, L"C:\\Windows\\helper.exe");
    EXPECT_EQ(events(), Ev{}) << "the game's child stays outside";
    // The parent, process 1, is no member. The image path under the second rule's target is enough
    // to join.
    kfake::spawn(1, 400, L"F:\\Zavo\\Tool\\tool.exe");
    EXPECT_EQ(events(), (Ev{{400, 1}})) << "started from the join folder";
    // With `follow` set, membership passes down every generation, although neither image lies
    // under a rule's folder.
    ASSERT_EQ(addProcess(h, 500, true), kst::SUCCESS);
    kfake::spawn(500, 501, L"C:\\Windows\\cmd.exe");
    kfake::spawn(501, 502, L"C:\\Windows\\more.exe");
    EXPECT_EQ(events(), (Ev{{500, 1}, {501, 1}, {502, 1}})) << "children follow, and their children";

    // The special sandbox: any member's child joins.
    CreateRequest special;
    std::copy(kSpecialId, kSpecialId + 16, special.id);
    special.storeFolder = L"F:\\Store";
    uint64_t hs = 0;
    ASSERT_EQ(create(build(special), &hs), kst::SUCCESS);
    // The new member is added without `follow`, and its child's image lies outside the sandbox's
    // folders.
    ASSERT_EQ(addProcess(hs, 600, false), kst::SUCCESS);
    kfake::spawn(600, 601, L"C:\\Windows\\notepad.exe");
    EXPECT_EQ(listProcesses(hs), (std::vector<uint32_t>{600, 601}));

    // Count, list, terminate.
    IoResult count = ioctl(IOCTL_ZAVODRV_GET_PROCESS_COUNT, handleInput(h), 4);
    // The six are 300, 301, 400, 500, 501 and 502. Process 302 never joined.
    ASSERT_EQ(count.status, kst::SUCCESS);
    EXPECT_EQ(kReadLe32(count.output.data()), 6u);
    // Eight bytes hold two ids, and a list that does not fit is refused instead of cut short.
    EXPECT_EQ(ioctl(IOCTL_ZAVODRV_LIST_PROCESSES, handleInput(h), 8).status, kst::BUFFER_TOO_SMALL);
    EXPECT_EQ(listProcesses(h), (std::vector<uint32_t>{300, 301, 400, 500, 501, 502})) << "single members first";
    // Only members can be terminated, and 302 is not one. Process id 0 in the next request stands
    // for all members.
    EXPECT_EQ(ioctl(IOCTL_ZAVODRV_TERMINATE_PROCESS, handleInput(h, {302}), 0).status, kst::INVALID_PARAMETER);
    ASSERT_EQ(ioctl(IOCTL_ZAVODRV_TERMINATE_PROCESS, handleInput(h, {0}), 0).status, kst::SUCCESS);
    EXPECT_EQ(kfake::terminatedProcesses(), (std::vector<uint32_t>{300, 301, 400, 500, 501, 502}));
    EXPECT_EQ(listProcesses(h).size(), 6u) << "ids leave on their exit notification";
    // Termination alone left the list unchanged. The exit notification removes the id and queues
    // the leave event.
    kfake::exitProcess(301);
    EXPECT_EQ(events(), (Ev{{301, 0}}));
    kfake::exitProcess(302);  // no member
    EXPECT_EQ(events(), Ev{});

    // A member of two sandboxes, and twice of one: its exit removes every occurrence.
    ASSERT_EQ(addProcess(h, 700, false), kst::SUCCESS);
    // The same process is added again, this time with `follow`, so it is present twice in one
    // sandbox and once in the other.
    ASSERT_EQ(addProcess(h, 700, true), kst::SUCCESS);
    ASSERT_EQ(addProcess(hs, 700, false), kst::SUCCESS);
    EXPECT_EQ(events(), (Ev{{700, 1}, {700, 1}}));
    kfake::exitProcess(700);
    EXPECT_EQ(events(), (Ev{{700, 0}})) << "one left event";
    EXPECT_EQ(listProcesses(hs), (std::vector<uint32_t>{600, 601}));
    // The exit must have cleared every list, or the new process with id 700 would inherit the
    // membership of the old one.
    kfake::spawn(1, 700, L"C:\\Windows\\unrelated.exe");
    EXPECT_EQ(events(), Ev{}) << "a reused id is no member";

    // The handle's high half is not compared.
    EXPECT_EQ(ioctl(IOCTL_ZAVODRV_GET_PROCESS_COUNT, handleInput(h ^ 0xABCD000000000000ull), 4).status, kst::SUCCESS);

    // Placeholder state that the service's exit clears.
    std::wstring ph = L"C:\\Zavo\\placeholder.exe";
    // The input is the path as UTF-16 bytes including its closing NUL, which the request requires.
    std::vector<uint8_t> in(reinterpret_cast<const uint8_t*>(ph.c_str()),
                            reinterpret_cast<const uint8_t*>(ph.c_str() + ph.size() + 1));
    ASSERT_EQ(ioctl(IOCTL_ZAVODRV_SET_PLACEHOLDER_PATH, in, 0).status, kst::SUCCESS);
    // The edit request puts a 4-byte flag before the same string; 0 adds the folder or program to
    // the list.
    std::vector<uint8_t> edit(4, 0);
    edit.insert(edit.end(), in.begin(), in.end());
    ASSERT_EQ(ioctl(IOCTL_ZAVODRV_EDIT_PLACEHOLDER_PROGRAM, edit, 0).status, kst::SUCCESS);
    EXPECT_EQ(mgr().placeholderPrograms().list.count(), 1u);

    // The service ends: its exit thread sets every teardown event and discards every sandbox.
    kfake::exitProcess(kServicePid);
    // The service id is cleared during the exit notification itself, but the sandboxes stay until
    // the thread runs. The pending thread is run by hand so that both states can be checked.
    EXPECT_EQ(servicePid(), 0u);
    EXPECT_EQ(mgr().sandboxes().count(), 2u) << "the work is left to the exit thread";
    ASSERT_EQ(kfake::pendingThreads().size(), 1u);
    kfake::runPendingThreads();
    // The event tells its holder that the sandbox ended with the service. Deleting a sandbox on
    // request does not set it.
    EXPECT_TRUE(kfake::userEventSignaled(b.teardownEvent));
    EXPECT_TRUE(mgr().sandboxes().empty());
    EXPECT_TRUE(mgr().fileRuleTrees().empty());
    EXPECT_TRUE(mgr().placeholderPrograms().list.empty());
    KString path;
    // The path must read as empty again, so that a later service does not inherit the setting of
    // the one that ended.
    mgr().getPlaceholderPath(&path);
    EXPECT_EQ(path.length, 0);
    EXPECT_EQ(g_driver.teardownTid, 0);
    // Written at teardown: the header and the files with blocks present, in id order.
    EXPECT_EQ(readCacheState(),
              std::string("CSTE\x01\x00\x00\x00", 8) + le32(kZedExe) + le32(3) + le32(kAPak) + le32(1));

    // A new service registers on its first open.
    kfake::addProcess(800, L"C:\\Program Files\\Zavo\\ZAVOSVC.EXE");
    // Neither the folder nor the case of the file name matters for the registration, only that no
    // service is registered at that moment.
    EXPECT_EQ(openDevice(800), kst::SUCCESS);
    EXPECT_EQ(servicePid(), 800u);
}

TEST_F(ControlTest, CacheStateRoundTrip) {
    // With 7 of b.pak's 9 blocks present, 4 + 1 + 2 = 7 blocks are missing.
    writeCacheState(std::string("CSTE\x01\x00\x00\x00", 8) + le32(kBPak) + le32(7));
    uint64_t h = 0;
    ASSERT_EQ(create(build(fullRequest()), &h), kst::SUCCESS);
    EXPECT_EQ(totals(h), std::make_pair(14u, 7u));
    // Deletion writes the state back. The bytes must match what was read, so that counts survive
    // any number of create and delete cycles.
    ASSERT_EQ(ioctl(IOCTL_ZAVODRV_DELETE_SANDBOX, handleInput(h), 0).status, kst::SUCCESS);
    EXPECT_EQ(readCacheState(), std::string("CSTE\x01\x00\x00\x00", 8) + le32(kBPak) + le32(7));
    ASSERT_EQ(create(build(fullRequest()), &h), kst::SUCCESS);
    EXPECT_EQ(totals(h), std::make_pair(14u, 7u)) << "read again at the next creation";
    KSandbox* sb = mgr().findByHandle(h);
    ASSERT_NE(sb, nullptr);
    KStreamSizes sizes;
    // No device is given here, and the path alone finds the file. Its size is already a multiple
    // of the cluster size, so the allocation equals it.
    ASSERT_TRUE(mgr().sandboxDirectoryEntry(sb, nullptr, kStringView(L"\\Zavo\\Zed\\data\\b.pak"), &sizes));
    EXPECT_EQ(sizes.allocation, 9u * 65536);
}

// The order is the point of the test: the old service exits, a new one opens the device, and only
// then does the exit thread run. The thread must see the new registration and leave the sandboxes
// alone.
TEST_F(ControlTest, ANewServiceKeepsTheSandboxes) {
    uint64_t h = 0;
    ASSERT_EQ(create(build(CreateRequest()), &h), kst::SUCCESS);
    kfake::exitProcess(kServicePid);
    kfake::addProcess(801, L"C:\\Zavo\\zavosvc.exe");
    ASSERT_EQ(openDevice(801), kst::SUCCESS);
    kfake::runPendingThreads();
    EXPECT_EQ(mgr().sandboxes().count(), 1u);
}

TEST_F(ControlTest, DeleteSandbox) {
    // The fifth byte is 2 where the other tests write 1. The whole file is then ignored, so all 14
    // blocks count as missing.
    writeCacheState(std::string("CSTE\x02\x00\x00\x00", 8) + le32(kZedExe) + le32(3));  // wrong version
    BuiltCreate b = build(fullRequest());
    uint64_t h = 0;
    ASSERT_EQ(create(b, &h), kst::SUCCESS);
    EXPECT_EQ(totals(h), std::make_pair(14u, 14u)) << "a damaged cache state counts nothing present";
    // A zero handle, a handle that names no sandbox and an input one byte short of a handle all
    // get the same status.
    EXPECT_EQ(ioctl(IOCTL_ZAVODRV_DELETE_SANDBOX, handleInput(0), 0).status, kst::INVALID_PARAMETER);
    EXPECT_EQ(ioctl(IOCTL_ZAVODRV_DELETE_SANDBOX, handleInput(h + 1), 0).status, kst::INVALID_PARAMETER);
    EXPECT_EQ(ioctl(IOCTL_ZAVODRV_DELETE_SANDBOX, std::vector<uint8_t>(7, 0), 0).status, kst::INVALID_PARAMETER);
    ASSERT_EQ(ioctl(IOCTL_ZAVODRV_DELETE_SANDBOX, handleInput(h), 0).status, kst::SUCCESS);
    EXPECT_FALSE(kfake::userEventSignaled(b.teardownEvent)) << "deletion does not set the teardown event";
    EXPECT_TRUE(mgr().sandboxes().empty());
    // The tree for C: can still be fetched because a deletion removes entries and leaves the
    // nodes. An empty node has no effect on later lookups for rules.
    KFileRuleTree* c = KList<KVolumeTree<KFileRuleTree>>::at(mgr().fileRuleTrees().begin()).root;
    KFileRuleTree* node = nullptr;
    ASSERT_EQ(c->findExact(kStringView(L"\\Games\\Zed"), &node), kst::SUCCESS) << "nodes stay";
    EXPECT_TRUE(node->entries().empty());
    EXPECT_EQ(readCacheState(), std::string("CSTE\x01\x00\x00\x00", 8)) << "nothing present: the header alone";
    // The handle stops working as soon as the sandbox is deleted.
    EXPECT_EQ(ioctl(IOCTL_ZAVODRV_GET_PROCESS_COUNT, handleInput(h), 4).status, kst::INVALID_PARAMETER);
}

// With redirection off the rules must not reach the driver-wide tables, where they would affect
// other processes, but the streamed files still belong to the sandbox and are counted.
TEST_F(ControlTest, NoRedirectKeepsRulesOutOfTheTables) {
    CreateRequest req = fullRequest();
    req.noRedirect = 1;
    uint64_t h = 0;
    ASSERT_EQ(create(build(req), &h), kst::SUCCESS);
    EXPECT_TRUE(mgr().fileRuleTrees().empty());
    EXPECT_EQ(totals(h).first, 14u) << "streaming still works";
}

TEST_F(ControlTest, TwoSandboxesOnOneSourceFolderShareTheNode) {
    CreateRequest a = fullRequest(), bReq = fullRequest();
    // A different id is needed, or the second create would be refused as busy.
    bReq.id[0] = 0x42;
    bReq.fileRules[0].target = L"F:\\Other";
    // This source differs from the first rule's only in case, so both rules of the second sandbox
    // fall on the same node.
    bReq.fileRules.push_back({L"c:\\games\\zed", L"", L"F:\\Third", 0, {}});  // a second rule, same source
    uint64_t ha = 0, hb = 0;
    ASSERT_EQ(create(build(a), &ha), kst::SUCCESS);
    ASSERT_EQ(create(build(bReq), &hb), kst::SUCCESS);
    KFileRuleTree* c = KList<KVolumeTree<KFileRuleTree>>::at(mgr().fileRuleTrees().begin()).root;
    KFileRuleTree* node = nullptr;
    ASSERT_EQ(c->findExact(kStringView(L"\\Games\\Zed"), &node), kst::SUCCESS);
    // Three rules meet at this node but there are two entries, since a sandbox gets one entry per
    // node.
    ASSERT_EQ(node->entries().count(), 2u);
    // Entries keep the order of registration, so the second one belongs to the second sandbox.
    const KFileRuleEntry& second = KList<KFileRuleEntry>::at(node->entries().begin()->next);
    EXPECT_EQ(std::wstring(second.target.buffer, second.target.chars()), L"\\??\\F:\\Other") << "the first rule wins";
}

TEST_F(ControlTest, ConcurrentCreatesWithOneId) {
    // The first create finds the manager's lock busy and sleeps; meanwhile a second create of the
    // same id completes. The first must then refuse.
    BuiltCreate first = build(fullRequest()), second = build(fullRequest());
    // Holding the lock from the test forces the create into its wait, which is the only window
    // where the other create can run.
    mgr().lock().acquireShared();
    int sleeps = 0;
    // Starts at a value that is not success, so the check at the end fails if the callback never
    // ran.
    NTSTATUS inner = 1;
    kfake::onSleep([&](uint32_t ms) {
        EXPECT_EQ(ms, 1000u);
        // Only the first sleep does the work; later ones just check the delay.
        if (sleeps++) return;
        // The lock must be free before the nested create, which needs it too.
        mgr().lock().release();
        uint64_t h2 = 0;
        inner = create(second, &h2);
    });
    uint64_t h = 0;
    // The duplicate check has to be made, or made again, after the wait. A check made only before
    // it would let both creates through and leave two sandboxes with one id.
    EXPECT_EQ(create(first, &h), kst::DEVICE_BUSY);
    EXPECT_EQ(inner, kst::SUCCESS);
    EXPECT_EQ(mgr().sandboxes().count(), 1u);
}

// Runs the request codes against a sandbox without files or processes, so that each row isolates
// one check. Requests about a file can get no further than FILE_INVALID.
TEST_F(ControlTest, SmallRequests) {
    uint64_t h = 0;
    ASSERT_EQ(create(build(CreateRequest()), &h), kst::SUCCESS);
    struct Case {
        uint32_t code;
        std::vector<uint8_t> input;
        uint32_t output;
        NTSTATUS status;
        uint32_t information;
    };
    // Builds an input of the live handle followed by the given words, 8 bytes plus 4 for each
    // word.
    auto H = [&](std::vector<uint32_t> w = {}) { return handleInput(h, w); };
    std::vector<uint8_t> nul{0, 0};
    // A null address for the bitmap or the missing count, or a block count of 0, is refused before
    // the file is looked up. With all of them present the unknown file id 1 gives FILE_INVALID. A
    // read with a null buffer is an invalid parameter, while a write with one gets as far as the
    // file lookup. An empty process list is a success with 0 bytes.
    std::vector<Case> cases = {
        {IOCTL_ZAVODRV_GET_BLOCK_REQUEST, H(), 16, kst::FILE_INVALID, 0},
        {IOCTL_ZAVODRV_GET_BLOCK_REQUEST, std::vector<uint8_t>(7), 16, kst::INVALID_PARAMETER, 0},
        {IOCTL_ZAVODRV_GET_BLOCK_REQUEST, handleInput(0), 16, kst::INVALID_PARAMETER, 0},
        {IOCTL_ZAVODRV_GET_BLOCK_REQUEST, H(), 15, kst::BUFFER_TOO_SMALL, 0},
        {IOCTL_ZAVODRV_GET_BLOCK_REQUEST, handleInput(h + 5), 16, kst::INVALID_PARAMETER, 0},
        {IOCTL_ZAVODRV_GET_PROCESS_EVENT, H(), 8, kst::FILE_INVALID, 0},
        {IOCTL_ZAVODRV_GET_PROCESS_EVENT, H(), 7, kst::BUFFER_TOO_SMALL, 0},
        {IOCTL_ZAVODRV_GET_PROCESS_COUNT, H(), 3, kst::BUFFER_TOO_SMALL, 0},
        {IOCTL_ZAVODRV_GET_PROCESS_COUNT, handleInput(0), 4, kst::INVALID_PARAMETER, 0},
        {IOCTL_ZAVODRV_GET_PROCESS_COUNT, H(), 4, kst::SUCCESS, 4},
        {IOCTL_ZAVODRV_LIST_PROCESSES, H(), 4, kst::SUCCESS, 0},
        {IOCTL_ZAVODRV_LIST_PROCESSES, H(), 3, kst::BUFFER_TOO_SMALL, 0},
        {IOCTL_ZAVODRV_LIST_MODIFIED_FILES, H(), 4, kst::SUCCESS, 0},
        {IOCTL_ZAVODRV_GET_MOST_INCOMPLETE_FILE, H(), 4, kst::FILE_INVALID, 0},
        {IOCTL_ZAVODRV_GET_CACHE_TOTALS, H(), 7, kst::BUFFER_TOO_SMALL, 0},
        {IOCTL_ZAVODRV_GET_CACHE_TOTALS, H(), 8, kst::SUCCESS, 8},
        {IOCTL_ZAVODRV_ADD_PROCESS, H({5}), 0, kst::INVALID_PARAMETER, 0},  // 12 bytes
        {IOCTL_ZAVODRV_ADD_PROCESS, handleInput(0, {5, 0}), 0, kst::INVALID_PARAMETER, 0},
        {IOCTL_ZAVODRV_TERMINATE_PROCESS, H(), 0, kst::INVALID_PARAMETER, 0},
        {IOCTL_ZAVODRV_TERMINATE_PROCESS, H({0}), 0, kst::SUCCESS, 0},
        {IOCTL_ZAVODRV_GET_BLOCK_BITMAP, H({1, 2, 0x1000}), 0, kst::INVALID_PARAMETER, 0},  // 20 bytes
        {IOCTL_ZAVODRV_GET_BLOCK_BITMAP, H({1, 2, 0, 0x1000}), 0, kst::INVALID_PARAMETER, 0},
        {IOCTL_ZAVODRV_GET_BLOCK_BITMAP, H({1, 0, 0x1000, 0x1000}), 0, kst::INVALID_PARAMETER, 0},
        {IOCTL_ZAVODRV_GET_BLOCK_BITMAP, H({1, 2, 0x1000, 0}), 0, kst::INVALID_PARAMETER, 0},
        {IOCTL_ZAVODRV_GET_BLOCK_BITMAP, H({1, 2, 0x1000, 0x1000}), 0, kst::FILE_INVALID, 0},
        {IOCTL_ZAVODRV_READ_BLOCK, H({1, 0, 0}), 0, kst::INVALID_PARAMETER, 0},
        {IOCTL_ZAVODRV_READ_BLOCK, H({1, 0, 0x1000}), 0, kst::FILE_INVALID, 0},
        {IOCTL_ZAVODRV_WRITE_BLOCK, H({1, 0, 0}), 0, kst::FILE_INVALID, 0},
        {IOCTL_ZAVODRV_WRITE_BLOCK, H({1, 0}), 0, kst::INVALID_PARAMETER, 0},
        {IOCTL_ZAVODRV_GET_PROCESS_IMAGE_PATH, {1, 2, 3}, 64, kst::INVALID_PARAMETER, 0},
        {IOCTL_ZAVODRV_GET_PROCESS_IMAGE_PATH, {0x39, 0x05, 0, 0}, 1, kst::BUFFER_TOO_SMALL, 0},
        {IOCTL_ZAVODRV_GET_PROCESS_IMAGE_PATH, {0x39, 0x05, 0, 0}, 64, kst::INVALID_PARAMETER, 0},  // not running
        {IOCTL_ZAVODRV_GET_PROCESS_IMAGE_PATH, {100, 0, 0, 0}, 10, kst::BUFFER_TOO_SMALL, 0},
        {IOCTL_ZAVODRV_SET_PLACEHOLDER_PATH, {0x41}, 0, kst::INVALID_PARAMETER, 0},
        {IOCTL_ZAVODRV_SET_PLACEHOLDER_PATH, {0x43, 0, 0x3A, 0, 0x5C, 0}, 0, kst::INVALID_PARAMETER, 0},  // no NUL
        {IOCTL_ZAVODRV_EDIT_PLACEHOLDER_PROGRAM, {0, 0, 0, 0, 0}, 0, kst::INVALID_PARAMETER, 0},
        {IOCTL_ZAVODRV_EDIT_PLACEHOLDER_PROGRAM, {0, 0, 0, 0, 0x43, 0}, 0, kst::INVALID_PARAMETER, 0},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        IoResult r = ioctl(c.code, c.input, c.output);
        EXPECT_EQ(r.status, c.status) << "case " << i;
        // A failed request must report 0 bytes, or the caller would take buffer contents for an
        // answer.
        EXPECT_EQ(r.information, c.information) << "case " << i;
    }

    // Process 100 is the service, so the answer must be its image path. The byte count is halved
    // to characters and leaves no room for a NUL, since the strings compare equal.
    IoResult image = ioctl(IOCTL_ZAVODRV_GET_PROCESS_IMAGE_PATH, {100, 0, 0, 0}, 200);
    ASSERT_EQ(image.status, kst::SUCCESS);
    EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(image.output.data()), image.information / 2),
              kServiceImage);
}

TEST_F(ControlTest, PlaceholderPathAndPrograms) {
    // Without a flag this builds the input for setting the placeholder path; with one, the input
    // for editing the program list, where the flag comes first as a 4-byte word. Both end with the
    // NUL.
    auto path = [](const std::wstring& p, uint32_t flag = UINT32_MAX) {
        std::vector<uint8_t> b;
        if (flag != UINT32_MAX) b.assign({uint8_t(flag), 0, 0, 0});
        const uint8_t* s = reinterpret_cast<const uint8_t*>(p.c_str());
        b.insert(b.end(), s, s + (p.size() + 1) * 2);
        return b;
    };
    // The buffer can be null while no path is set, so it is replaced before a wstring is made from
    // it.
    auto current = [&] {
        KString s;
        mgr().getPlaceholderPath(&s);
        return std::wstring(s.buffer ? s.buffer : L"", s.chars());
    };
    ASSERT_EQ(ioctl(IOCTL_ZAVODRV_SET_PLACEHOLDER_PATH, path(L"C:\\one.exe"), 0).status, kst::SUCCESS);
    ASSERT_EQ(ioctl(IOCTL_ZAVODRV_SET_PLACEHOLDER_PATH, path(L"C:\\two.exe"), 0).status, kst::SUCCESS);
    EXPECT_EQ(current(), L"\\??\\C:\\two.exe");
    // A bare drive root names no file and is refused.
    EXPECT_EQ(ioctl(IOCTL_ZAVODRV_SET_PLACEHOLDER_PATH, path(L"C:\\"), 0).status, kst::INVALID_PARAMETER);
    // The limit lies at 260 characters: 3 + 258 = 261 is refused, and 3 + 257 = 260 in the next
    // request is accepted. With the 4 characters of the prefix the stored path then has 264.
    EXPECT_EQ(ioctl(IOCTL_ZAVODRV_SET_PLACEHOLDER_PATH, path(L"C:\\" + std::wstring(258, L'x')), 0).status,
              kst::INVALID_PARAMETER);
    EXPECT_EQ(ioctl(IOCTL_ZAVODRV_SET_PLACEHOLDER_PATH, path(L"C:\\" + std::wstring(257, L'x')), 0).status,
              kst::SUCCESS);
    EXPECT_EQ(current().size(), 264u);

    auto& programs = mgr().placeholderPrograms().list;
    ASSERT_EQ(ioctl(IOCTL_ZAVODRV_EDIT_PLACEHOLDER_PROGRAM, path(L"C:\\Tools\\Viewer", 0), 0).status, kst::SUCCESS);
    // Drive, case and kind of slash all differ from the first entry, yet no second entry appears.
    ASSERT_EQ(ioctl(IOCTL_ZAVODRV_EDIT_PLACEHOLDER_PROGRAM, path(L"D:/tools/viewer", 0), 0).status, kst::SUCCESS);
    EXPECT_EQ(programs.count(), 1u) << "the same path below the drive";
    kfake::addProcess(900, L"E:\\Tools\\Viewer\\view.exe");
    // The check looks at the current process, so the test has to become process 900 for the call
    // and switch back afterwards.
    kfake::setCurrent(900, 904);
    EXPECT_TRUE(mgr().isPlaceholderProgram()) << "the volume is not compared";
    kfake::setCurrent(kServicePid, kServiceTid);
    EXPECT_FALSE(mgr().isPlaceholderProgram());
    // Removing a path that is not listed succeeds and changes nothing.
    ASSERT_EQ(ioctl(IOCTL_ZAVODRV_EDIT_PLACEHOLDER_PROGRAM, path(L"C:\\Other", 1), 0).status, kst::SUCCESS);
    EXPECT_EQ(programs.count(), 1u);
    // Any flag other than 0 is taken as a removal here: 7 works as well as 1. The entry was added
    // in another case.
    ASSERT_EQ(ioctl(IOCTL_ZAVODRV_EDIT_PLACEHOLDER_PROGRAM, path(L"C:\\TOOLS\\viewer", 7), 0).status, kst::SUCCESS);
    EXPECT_TRUE(programs.empty());
}

// Three things make a requester exempt: being the service process, running on the teardown thread,
// or the absence of a service. The driver's fields are set directly to reach each state.
TEST_F(ControlTest, TrustedRequesters) {
    EXPECT_TRUE(mgr().isTrustedRequester(kServicePid, 1));
    EXPECT_FALSE(mgr().isTrustedRequester(300, 1));
    g_driver.teardownTid = 77;
    // The thread id alone is enough; the process id 300 was refused just before.
    EXPECT_TRUE(mgr().isTrustedRequester(300, 77));
    g_driver.teardownTid = 0;
    g_driver.servicePid = 0;
    EXPECT_TRUE(mgr().isTrustedRequester(300, 1)) << "no service: nothing is redirected";
}

// The harness's own checks, each with its fault planted by a handler in the driver's place.
TEST_F(ControlTest, TheHarnessCatchesPlantedFaults) {
    // `overrun` is what the guarded call must detect, and `caught` is a part of the failure
    // message that the harness must then produce.
    struct Case {
        const char* what;
        std::function<KRequestResult(const KControlRequest&)> handler;
        bool overrun;
        const char* caught;  // "" when the call keeps to its buffer
    } cases[] = {
        {"the last byte written",
         [](const KControlRequest& r) {
             // Index 7 is the last byte of the 8-byte buffer, so this case must pass. It shows
             // that the guard begins exactly behind the buffer and not earlier.
             r.buffer[7] = 1;
             return KRequestResult{kst::SUCCESS, 8};
         },
         false, ""},
        {"a one-byte overrun",
         [](const KControlRequest& r) {
             // It reports 0 bytes, so that only the write itself can give it away.
             r.buffer[8] = 1;
             return KRequestResult{kst::SUCCESS, 0};
         },
         true, "touched past its 8-byte buffer"},
        {"a read past the end",
         [](const KControlRequest& r) {
             // The input has 4 bytes, so the index is 8, the first byte past the buffer. The
             // variable is volatile to keep the compiler from dropping a read whose result is not
             // used.
             volatile uint8_t past = r.buffer[r.inputLength + 4];
             (void)past;
             return KRequestResult{kst::SUCCESS, 0};
         },
         true, "touched past"},
        {"more Information than output", [](const KControlRequest&) { return KRequestResult{kst::SUCCESS, 9}; },
         false, "Information"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The 4 input bytes share the 8-byte buffer with the output, as buffered requests do, and
        // 0xEE marks the bytes behind the input.
        ControlCall call = guardedControl(0x68980004, {1, 2, 3, 4}, 8, 0xEE, c.handler);
        EXPECT_EQ(call.overrun, c.overrun);
        EXPECT_LE(call.output.size(), 8u) << "never more than the output length comes back";
        if (*c.caught) {
            // The macro turns the expectation round: it passes only when the harness reports a
            // single non-fatal failure whose message contains the given text.
            EXPECT_NONFATAL_FAILURE(expectWithinBuffer(call, 0x68980004, 4, 8), c.caught);
        } else {
            expectWithinBuffer(call, 0x68980004, 4, 8);
        }
    }
}

// Every allocation of a creation fails in turn: each run ends with a status, and nothing is left.
TEST_F(ControlTest, AllocationFailureSweepOverCreate) {
    // The remembered counts make the creation take the path that reads the file, so its
    // allocations are part of the sweep.
    writeCacheState(std::string("CSTE\x01\x00\x00\x00", 8) + le32(kZedExe) + le32(2));
    CreateRequest req = fullRequest();
    long before = kfake::liveBlocks();
    // A first creation without failures measures how many allocations there are to fail.
    uint64_t probe = kfake::allocationCount();
    uint64_t h = 0;
    {
        BuiltCreate b = build(req);
        ASSERT_EQ(create(b, &h), kst::SUCCESS);
    }
    uint64_t needed = kfake::allocationCount() - probe;
    ASSERT_EQ(ioctl(IOCTL_ZAVODRV_DELETE_SANDBOX, handleInput(h), 0).status, kst::SUCCESS);
    // The deletion has just rewritten the file, so it is put back for the first run of the sweep.
    writeCacheState(std::string("CSTE\x01\x00\x00\x00", 8) + le32(kZedExe) + le32(2));
    // Guards the sweep itself: a counter that stood still would make the loop below empty and the
    // test pass without checking anything.
    ASSERT_GT(needed, 20u);
    RecordProperty("allocations", int(needed));
    // The baseline is taken after one create and delete, because the tree nodes they leave behind
    // are reused by the later runs. Taken earlier, it would make those nodes look like leaks.
    long base = kfake::liveBlocks();
    EXPECT_GE(base, before) << "rule-tree nodes stay after a deletion";
    for (uint64_t n = 1; n <= needed; ++n) {
        BuiltCreate b = build(req);
        // Set after the request is built, so that the count starts with the creation. The n-th
        // allocation from here on fails, and 0 turns this off again before the clean-up.
        kfake::failAllocation(n);
        NTSTATUS s = create(b, &h);
        kfake::failAllocation(0);
        // A creation may survive a failed allocation, for example by doing without the remembered
        // counts. Its deletion then writes the counts it has, so the file must be restored or the
        // next run would start from other input.
        if (ntSuccess(s)) {
            ASSERT_EQ(ioctl(IOCTL_ZAVODRV_DELETE_SANDBOX, handleInput(h), 0).status, kst::SUCCESS);
            writeCacheState(std::string("CSTE\x01\x00\x00\x00", 8) + le32(kZedExe) + le32(2));
        } else {
            EXPECT_TRUE(s == kst::INSUFFICIENT_RESOURCES || s == kst::UNSUCCESSFUL)
                << "allocation " << n << ": " << std::hex << s;
        }
        EXPECT_TRUE(mgr().sandboxes().empty()) << n;
        // Both outcomes must end at the same number of live blocks: a failed creation frees
        // everything itself, and a successful one does so through its deletion.
        EXPECT_EQ(kfake::liveBlocks(), base) << "allocation " << n;
        EXPECT_EQ(kfake::liveEventReferences(), 0) << n;
    }
}

// The first block code of a sandbox opens (here: creates) its container: every allocation of
// each fails in turn, and a failure leaves nothing behind and the next request served.
TEST_F(ControlTest, AllocationFailureSweepOverTheFirstBlockCodes) {
    // The state claims two blocks of zed.exe, which none of the swept requests touches, so it
    // stays the same for all three codes.
    const std::string state = std::string("CSTE\x01\x00\x00\x00", 8) + le32(kZedExe) + le32(2);
    CreateRequest req = fullRequest();
    // One whole block to transfer, and one word each for the bitmap and the missing count.
    uint32_t block = kfake::userAlloc(65536), bitmap = kfake::userAlloc(4), missing = kfake::userAlloc(4);
    std::vector<uint8_t> pattern(65536, 0x3C);
    kfake::userWriteBytes(block, pattern.data(), 65536);
    struct Code {
        const char* name;
        uint32_t code;
        std::vector<uint32_t> words;
    } codes[] = {
        {"WRITE_BLOCK", IOCTL_ZAVODRV_WRITE_BLOCK, {kAPak, 0, block}},
        {"READ_BLOCK", IOCTL_ZAVODRV_READ_BLOCK, {kAPak, 0, block}},
        {"GET_BLOCK_BITMAP", IOCTL_ZAVODRV_GET_BLOCK_BITMAP, {kBPak, 2, bitmap, missing}},
    };
    // A sandbox whose containers are not open yet: the cache state stands in for them.
    auto fresh = [&](uint64_t* h) {
        // These are the store names of a.pak, 0x1235, and b.pak, 0x20001. Left in place, a
        // container from the previous run would be opened and not created, and would take another
        // path with other allocations.
        DeleteFileW(hostC(L"Zavo\\Store\\12\\35").c_str());
        DeleteFileW(hostC(L"Zavo\\Store\\200\\01").c_str());
        // The file is read during the creation, so it must be in place before it.
        writeCacheState(state);
        ASSERT_EQ(create(build(req), h), kst::SUCCESS);
    };
    for (const Code& c : codes) {
        SCOPED_TRACE(c.name);
        uint64_t h = 0;
        fresh(&h);
        uint64_t probe = kfake::allocationCount();
        // This is whatever the code answers with all memory available, which need not be success.
        // The sweep compares against it and does not assume a status.
        NTSTATUS clean = ioctl(c.code, handleInput(h, c.words), 0).status;
        uint64_t needed = kfake::allocationCount() - probe;
        ASSERT_EQ(ioctl(IOCTL_ZAVODRV_DELETE_SANDBOX, handleInput(h), 0).status, kst::SUCCESS);
        ASSERT_GT(needed, 2u);
        RecordProperty(std::string(c.name) + " allocations", int(needed));
        long base = kfake::liveBlocks();
        for (uint64_t n = 1; n <= needed; ++n) {
            // The new sandbox is made before the failure is set, so that n counts only allocations
            // of the block request.
            fresh(&h);
            kfake::failAllocation(n);
            NTSTATUS s = ioctl(c.code, handleInput(h, c.words), 0).status;
            kfake::failAllocation(0);
            // A failed allocation either shows as UNSUCCESSFUL or was absorbed without changing
            // the answer.
            EXPECT_TRUE(s == clean || s == kst::UNSUCCESSFUL) << "allocation " << n << ": " << std::hex << s;
            // The same request is sent again with memory available. It must give the normal
            // answer, so a failed first open must not be remembered as a broken container.
            EXPECT_EQ(ioctl(c.code, handleInput(h, c.words), 0).status, clean) << "the next one, " << n;
            ASSERT_EQ(ioctl(IOCTL_ZAVODRV_DELETE_SANDBOX, handleInput(h), 0).status, kst::SUCCESS);
            EXPECT_EQ(kfake::liveBlocks(), base) << "allocation " << n;
        }
    }
}

// Requests of all 17 codes with lengths around their records, counts past their arrays, strings
// that run into a fault, null and faulting pointers and odd stream sizes. Each runs twice, with
// other bytes behind its input: none touches past its buffer (the harness checks every call), no
// answer depends on those bytes, a failed creation keeps no event, and the unload frees every
// block (the fixture's check).
TEST_F(ControlTest, FuzzedRequestsKeepToTheirBuffers) {
    const uint32_t kSeed = 0x20261218;
    const int kCases = 6000;
    std::mt19937 rng(kSeed);
    auto pick = [&](std::initializer_list<uint32_t> from) { return *(from.begin() + rng() % from.size()); };
    // True once in `in` draws on average.
    auto chance = [&](uint32_t in) { return rng() % in == 0; };

    uint64_t h = 0;
    ASSERT_EQ(create(build(fullRequest()), &h), kst::SUCCESS);
    // The fixture's sandbox holds its own event references for the whole test, so later checks
    // compare with this number and not with 0.
    const long events = kfake::liveEventReferences();
    // Gives the process and image-path requests an id that exists besides the service's.
    kfake::addProcess(300, L"C:\\Games\\Zed\\zed.exe");
    // The service's memory: a block, and a drive path that runs into a faulting page without a NUL.
    const uint32_t block = kfake::userAlloc(65536);
    const uint32_t area = kfake::userAlloc(3 * 4096);
    // Rounds up to a page and goes one page further. For an area at 0x10010 the faulting page
    // starts at 0x12000 and ends at 0x13000, inside the 3 pages, and there is always a readable
    // page before it.
    const uint32_t fault = (area + 4095) / 4096 * 4096 + 4096;
    kfake::userFault(fault, 4096);
    std::wstring run = L"C:\\" + std::wstring(30, L'r');
    // The string has 33 characters, of which 64 bytes hold 32. It ends exactly where the faulting
    // page begins, so a reader that looks for the NUL must run into the fault.
    kfake::userWriteBytes(fault - 64, run.c_str(), 64);
    const uint32_t unterminated = fault - 64;
    // Mixes null, usable, faulting and misaligned addresses with some near the top of the range.
    // `fault - 2` gives one readable character before the fault.
    auto pointer = [&] { return pick({0, block, fault, fault - 2, unterminated, 0xFFFFFFF0u, block + 1, 0x7FFF0000u}); };
    // Changes only the upper half of the handle, which the driver does not compare, so this names
    // the fixture's sandbox too. That is why it is missing from the values used for deletions.
    const uint64_t sameLow = h ^ (0xABCDull << 40);
    // A deletion never names the fixture's sandbox: the second run must meet the same state.
    auto handle = [&](bool deleting) {
        uint64_t other = uint32_t(rng()) == uint32_t(h) ? h + 16 : rng();
        return deleting ? std::vector<uint64_t>{0, h + 16, other}[rng() % 3]
                        : std::vector<uint64_t>{0, h, h, h, sameLow, h + 16, other}[rng() % 7];
    };
    // b.pak is listed twice to be picked more often, as it has the most blocks.
    auto fileId = [&] { return pick({kZedExe, kAPak, kBPak, kBPak, 0, uint32_t(rng())}); };
    // One string in four has 250 to 269 characters, around the 260 limit of the placeholder path.
    // Longer strings begin with a drive letter and colon, to get past the first check.
    auto text = [&](bool terminated) {
        std::vector<uint8_t> b;
        size_t n = chance(4) ? 250 + rng() % 20 : rng() % 12;
        for (size_t i = 0; i < n; ++i) {
            wchar_t ch = i == 0 ? L'C' : i == 1 ? L':' : wchar_t(pick({L'\\', L'/', L'a', L'Z', 0xE9}));
            b.insert(b.end(), {uint8_t(ch), uint8_t(ch >> 8)});
        }
        if (terminated) b.insert(b.end(), {0, 0});
        return b;
    };
    // Appends each word in little-endian order, as the driver reads them.
    auto words = [](std::vector<uint8_t>& b, std::initializer_list<uint32_t> ws) {
        for (uint32_t w : ws) b.insert(b.end(), {uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)});
    };
    auto handleBytes = [](std::vector<uint8_t>& b, uint64_t v) {
        for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
    };
    // A creation record, valid or not, with its pointers and counts bent at random.
    auto creation = [&] {
        CreateRequest r;
        // In one request out of eight the default id stays, which the fixture's sandbox already
        // has, so the refusal of a busy id is exercised too.
        if (!chance(8))
            for (auto& byte : r.id) byte = uint8_t(rng());
        r.noRedirect = rng() % 2;
        for (uint32_t i = rng() % 3; i; --i) {
            std::wstring n = std::to_wstring(rng() % 4);
            // The list mixes a normal folder with a bare root, another drive and a path that is
            // too short.
            const std::wstring sources[] = {L"C:\\Games\\F" + n, L"C:\\", L"Q:\\None", L"C:"};
            FileRuleRequest rule{sources[rng() % 4],
                                 chance(3) ? L"C:\\GAMES~1\\F" + n : L"",
                                 chance(6) ? L"C" : L"C:\\Zavo\\F" + n,
                                 uint32_t(rng()),
                                 {}};
            // Ids come from 0 to 7, so that duplicates within a rule turn up often.
            for (uint32_t f = rng() % 4; f; --f)
                rule.files.push_back({uint32_t(rng() % 8), L"f" + std::to_wstring(f),
                                      pick({0, 1, 65536, 100000, 0xFFFFFFFFu}), chance(6) ? 1u : 0u,
                                      chance(6) ? 1u : 0u});
            r.fileRules.push_back(rule);
        }
        for (uint32_t i = rng() % 3; i; --i)
            r.regRules.push_back({chance(4) ? L"\\REGISTRY\\" : L"\\REGISTRY\\MACHINE\\SOFTWARE\\F",
                                  L"\\REGISTRY\\USER\\ZavoRoot\\F"});
        if (chance(4)) r.fileExclusions.push_back(chance(2) ? L"C:\\Games\\F0\\Saves" : L"C");
        if (chance(4)) r.regExclusions.push_back(chance(2) ? L"\\REGISTRY\\MACHINE\\X\\Y" : L"\\R");
        if (chance(10)) r.storeFolder = pick({0, 1}) ? L"C:" : L"Q:\\Store";
        if (chance(12)) r.userKey = L"";
        if (chance(12)) r.registryRoot = L"";
        BuiltCreate b = build(r);
        // Up to three changes are made after the build, so the record can contradict the memory it
        // points to.
        for (uint32_t m = rng() % 4; m; --m) {
            switch (rng() % 3) {
            case 0:  // a pointer of the record
                kWriteLe32(&b.record[pick({40, 44, 56, 60, 64, 68, 72, 76})], pointer());
                break;
            case 1: {  // a count past its array
                uint32_t at = pick({32, 36, 48, 52});
                // The count grows by 1 to 16, so the driver is led past the end of the real array.
                kWriteLe32(&b.record[at], kReadLe32(&b.record[at]) + 1 + rng() % 16);
                break;
            }
            default: {  // a field of a record in the service's memory
                // Picks one of the named addresses and overwrites one of the first five words
                // there with an odd pointer. The map is never empty, since the four paths of the
                // record are in it.
                auto it = b.pointers.begin();
                std::advance(it, rng() % b.pointers.size());
                uint32_t p = pointer();
                kfake::userWriteBytes(it->second + 4 * (rng() % 5), &p, 4);
            }
            }
        }
        return b.record;
    };

    // The position in this table is also the case number in the switch below and the index into
    // `outputs`, so all three must be changed together.
    const uint32_t codes[17] = {
        IOCTL_ZAVODRV_GET_PROCESS_IMAGE_PATH, IOCTL_ZAVODRV_EDIT_PLACEHOLDER_PROGRAM, IOCTL_ZAVODRV_SET_PLACEHOLDER_PATH,
        IOCTL_ZAVODRV_CREATE_SANDBOX,         IOCTL_ZAVODRV_DELETE_SANDBOX,           IOCTL_ZAVODRV_ADD_PROCESS,
        IOCTL_ZAVODRV_TERMINATE_PROCESS,      IOCTL_ZAVODRV_GET_PROCESS_COUNT,        IOCTL_ZAVODRV_LIST_PROCESSES,
        IOCTL_ZAVODRV_GET_BLOCK_REQUEST,      IOCTL_ZAVODRV_GET_PROCESS_EVENT,        IOCTL_ZAVODRV_GET_MOST_INCOMPLETE_FILE,
        IOCTL_ZAVODRV_GET_BLOCK_BITMAP,       IOCTL_ZAVODRV_GET_CACHE_TOTALS,         IOCTL_ZAVODRV_READ_BLOCK,
        IOCTL_ZAVODRV_WRITE_BLOCK,            IOCTL_ZAVODRV_LIST_MODIFIED_FILES};
    // The smallest output size each code needs; the lengths tried later vary around it.
    const uint32_t outputs[17] = {2, 0, 0, 8, 0, 0, 0, 4, 4, 16, 8, 4, 0, 8, 0, 0, 4};
    int failures = 0;
    // Stops after three failures, so that one fault does not fill the log with thousands of
    // reports.
    for (int i = 0; i < kCases && failures < 3; ++i) {
        SCOPED_TRACE(testing::Message() << "seed 0x" << std::hex << kSeed << ", case " << std::dec << i);
        // Creation gets a third of the cases on top of its normal share, because its record has
        // the most fields to get wrong.
        const uint32_t which = chance(3) ? 3 : rng() % 17, code = codes[which];
        std::vector<uint8_t> in;
        switch (which) {
        case 0:
            words(in, {pick({kServicePid, 300, 0, uint32_t(rng())})});
            break;
        case 1:
            words(in, {pick({0, 1, uint32_t(rng())})});
            // One string in four lacks its NUL, so a reader that trusts the string instead of the
            // input length would run on.
            for (uint8_t c : text(!chance(4))) in.push_back(c);
            break;
        case 2:
            in = text(!chance(4));
            break;
        case 3:
            in = creation();
            break;
        case 4:
            handleBytes(in, handle(true));
            // Uses the restricted set of handles, which leaves out the sandbox that later cases
            // depend on.
            break;
        case 5:
            handleBytes(in, handle(false));
            words(in, {pick({0, 300, kServicePid, uint32_t(rng())}), pick({0, 1})});
            break;
        case 6:
            handleBytes(in, handle(false));
            words(in, {pick({0, 300, uint32_t(rng())})});
            break;
        case 12:
            handleBytes(in, handle(false));
            // The counts include 0, values beyond the files' sizes and the largest word, where an
            // addition or multiplication could wrap.
            words(in, {fileId(), pick({0, 1, 2, 8192, uint32_t(rng() % 64), 0xFFFFFFFFu}), pointer(), pointer()});
            break;
        case 14:
        case 15:
            handleBytes(in, handle(false));
            // The block numbers sit at the ends of the files: 3 is the last block of zed.exe, 8
            // the last of b.pak, and 9 the first past it.
            words(in, {fileId(), pick({0, 1, 3, 8, 9, 0xFFFFu, 0xFFFFFFFFu}), pointer()});
            break;
        default:
            // The other codes take nothing but the handle.
            handleBytes(in, handle(false));
        }
        // Lengths around the record's: short by one or all, long by a little.
        uint32_t record = uint32_t(in.size());
        // Three of the six draws leave the length alone, so about half the requests reach the
        // checks behind the length check.
        switch (rng() % 6) {
        case 0:
            in.resize(rng() % (record + 1));
            break;
        case 1:
            if (record) in.pop_back();
            break;
        case 2:
            for (uint32_t n = 1 + rng() % 9; n; --n) in.push_back(uint8_t(rng()));
            break;
        }
        uint32_t out = outputs[which];
        // Two draws in five change the output length: one byte too short, or up to 300 bytes too
        // long.
        switch (rng() % 5) {
        case 0:
            out = out ? out - 1 : 0;
            break;
        case 1:
            out += 1 + rng() % 300;
            break;
        }
        // Twice, with other bytes past the input; the state goes back between the two.
        ControlCall twice[2];
        // The bytes after the input are 0x00 in the first round and 0xFF in the second. A driver
        // that reads past its input would be likely to answer differently.
        for (int round = 0; round < 2; ++round) {
            ControlCall& c = twice[round];
            c = controlCall(code, in, out, round ? 0xFF : 0x00);
            if (c.overrun || c.result.information > out) ++failures;
            if (code == IOCTL_ZAVODRV_CREATE_SANDBOX && ntSuccess(c.result.status)) {
                // The answer is the new handle and serves directly as input for the deletion.
                // Without it the second round would meet its own id and be refused as busy.
                EXPECT_EQ(ioctl(IOCTL_ZAVODRV_DELETE_SANDBOX, c.output, 0).status, kst::SUCCESS);
            }
            if (code == IOCTL_ZAVODRV_ADD_PROCESS && ntSuccess(c.result.status)) {
                // The process id follows the 8-byte handle. Any handle that is accepted here names
                // the fixture's sandbox, the only one alive, so the process is taken out of that
                // one.
                EXPECT_EQ(mgr().findByHandle(h)->removeProcess(kReadLe32(&in[8])), kst::SUCCESS);
            }
            // Empties the queue, so that a request for the next process event finds the same state
            // in both rounds.
            drainProcessEvents(h);
            EXPECT_EQ(kfake::liveEventReferences(), events) << "after code 0x" << std::hex << code;
        }
        // A successful creation hands out a new handle each time, so its output may differ between
        // the rounds; status and byte count must still agree.
        bool handedOut = code == IOCTL_ZAVODRV_CREATE_SANDBOX && ntSuccess(twice[0].result.status);
        bool same = twice[0].result.status == twice[1].result.status &&
                    twice[0].result.information == twice[1].result.information &&
                    (handedOut || twice[0].output == twice[1].output);
        EXPECT_TRUE(same) << "code 0x" << std::hex << code << ": 0x" << twice[0].result.status << " then 0x"
                          << twice[1].result.status << std::dec << ", " << twice[0].result.information << " then "
                          << twice[1].result.information << " bytes";
        if (!same) ++failures;
    }
    RecordProperty("cases", kCases);
}

}  // namespace

namespace {

// The name is the id without its low byte in hex, a separator, and the low byte as two digits.
// 0x20001 gives 200 and 01; an id below 0x100 gets the folder 0.
TEST(StoreNameTest, HighPartThenLowByte) {
    // This test does not use the driver fixture, so it has to reset the fake kernel itself.
    kfake::reset();
    struct {
        uint32_t id;
        const wchar_t* name;
    } cases[] = {{0x20001, L"200\\01"}, {0x1234, L"12\\34"}, {0x05, L"0\\05"}, {0xFFFFFFFF, L"FFFFFF\\FF"}};
    for (auto& c : cases) {
        KString s;
        ASSERT_EQ(KSandbox::storeName(c.id, &s), kst::SUCCESS);
        EXPECT_EQ(std::wstring(s.buffer, s.chars()), c.name);
        // The name is a pool string that belongs to the caller.
        s.free();
    }
}

}  // namespace
