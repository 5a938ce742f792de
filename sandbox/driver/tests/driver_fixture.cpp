/*
 * Runs driver requests in buffers that end at an inaccessible page, and builds the sandbox records
 * those requests carry. A test's request goes from ioctl through controlCall to guardedControl,
 * which lays out the buffer, calls the device manager and copies the answer out. An exception
 * handler shares the list of live guard pages with guardedControl under one lock. SetUp takes the
 * pool baseline before it starts the driver, and TearDown discards the driver before comparing
 * with it, so this order decides what counts as a leak.
 */
#include "driver_fixture.h"

#include <windows.h>

#include <mutex>

namespace drvtest {

namespace {

// The no-access pages behind the live guarded buffers. A touch of one opens it, notes the overrun
// and lets the touching instruction run again, so the request ends and the test reports it.
struct GuardPage {
    uint8_t* page;
    // Tells whether the page was touched, not how often: the first touch opens the page, so later
    // ones in the same request raise nothing.
    bool touched;
};
// Not recursive, and onGuardTouch takes it on the faulting thread, so nothing may touch a guard
// page while holding it.
std::mutex g_guardLock;
// Points at GuardPage objects on the stacks of running guardedControl calls, so each must leave
// the list before its call returns.
std::vector<GuardPage*> g_guards;

// Handles only access violations inside a listed page. Others continue to the next handler, so an
// ordinary crash in the driver or a test still shows as a crash.
LONG CALLBACK onGuardTouch(EXCEPTION_POINTERS* e) {
    if (e->ExceptionRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION) return EXCEPTION_CONTINUE_SEARCH;
    // For an access violation, element 1 holds the address that was touched; element 0 holds the
    // kind of access.
    auto at = reinterpret_cast<uint8_t*>(e->ExceptionRecord->ExceptionInformation[1]);
    std::lock_guard<std::mutex> g(g_guardLock);
    for (GuardPage* p : g_guards) {
        if (at < p->page || at >= p->page + 4096) continue;
        DWORD old;
        VirtualProtect(p->page, 4096, PAGE_READWRITE, &old);
        p->touched = true;
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

ControlCall guardedControl(uint32_t code, const std::vector<uint8_t>& input, uint32_t outputLength, uint8_t fill,
                           const std::function<KRequestResult(const KControlRequest&)>& handler) {
    static std::once_flag installed;
    // The handler is process-wide, so it is added once however many requests run. The argument 1
    // puts it at the front of the handler list.
    std::call_once(installed, [] { AddVectoredExceptionHandler(1, onGuardTouch); });
    // Rounds up to whole pages: 10 bytes give 1 page, 4097 give 2. With no input and no output
    // there are 0 pages and the buffer starts at the guard page itself, so even the first byte
    // counts as past the end.
    size_t bytes = std::max<size_t>(input.size(), outputLength), pages = (bytes + 4095) / 4096;
    auto* base = static_cast<uint8_t*>(VirtualAlloc(nullptr, (pages + 1) * 4096, MEM_RESERVE | MEM_COMMIT,
                                                    PAGE_READWRITE));
    ControlCall out{{kst::UNSUCCESSFUL, 0}, {}, false};
    if (!base) {
        ADD_FAILURE() << "no memory for a guarded buffer";
        return out;
    }
    // The extra page allocated above becomes the guard, directly behind the data pages.
    GuardPage guard{base + pages * 4096, false};
    DWORD old;
    VirtualProtect(guard.page, 4096, PAGE_NOACCESS, &old);
    // Aligns the end of the buffer, not its start, with the guard. With 10 bytes the buffer begins
    // at offset 4086 of its page, and offset 10 of the buffer is the first guarded byte.
    uint8_t* buffer = guard.page - bytes;
    // Fills everything first and then lays the input over it, so output bytes the handler reports
    // but never writes show up as the fill value.
    memset(buffer, fill, bytes);
    std::copy(input.begin(), input.end(), buffer);
    {
        // The lock covers only the list change. Holding it across the handler call would deadlock
        // when onGuardTouch ran on this thread.
        std::lock_guard<std::mutex> g(g_guardLock);
        g_guards.push_back(&guard);
    }
    KControlRequest r{kIrpMjDeviceControl, code, buffer, uint32_t(input.size()), outputLength};
    out.result = handler(r);
    {
        std::lock_guard<std::mutex> g(g_guardLock);
        g_guards.erase(std::find(g_guards.begin(), g_guards.end(), &guard));
    }
    out.overrun = guard.touched;
    // Limited to the output length, so an excessive Information value cannot make this copy run
    // past the buffer; result keeps the value as reported for expectWithinBuffer to judge.
    out.output.assign(buffer, buffer + std::min<uint32_t>(out.result.information, outputLength));
    VirtualFree(base, 0, MEM_RELEASE);
    return out;
}

ControlCall controlCall(uint32_t code, const std::vector<uint8_t>& input, uint32_t outputLength, uint8_t fill) {
    ControlCall c = guardedControl(code, input, outputLength, fill, [](const KControlRequest& r) {
        return g_driver.deviceMgr->dispatchControlDevice(r);
    });
    expectWithinBuffer(c, code, uint32_t(input.size()), outputLength);
    return c;
}

void expectWithinBuffer(const ControlCall& c, uint32_t code, uint32_t inputLength, uint32_t outputLength) {
    EXPECT_FALSE(c.overrun) << "code 0x" << std::hex << code << ": touched past its " << std::dec
                            << std::max(inputLength, outputLength) << "-byte buffer";
    EXPECT_LE(c.result.information, outputLength) << "code 0x" << std::hex << code << ": Information";
}

// Compares the number of live blocks first and lists those allocated after `serial` only on a
// mismatch. With 12 blocks at the start and 14 now, the message reports 2 and names the newer
// blocks.
void expectKernelRulesKept(uint64_t serial, long liveAtStart) {
    for (const std::string& v : kfake::takeViolations()) ADD_FAILURE() << v;
    if (kfake::liveBlocks() == liveAtStart) return;
    std::string blocks;
    for (const std::string& b : kfake::liveBlocksSince(serial)) blocks += "\n  " + b;
    ADD_FAILURE() << "pool blocks leaked: " << kfake::liveBlocks() - liveAtStart << blocks;
}

const wchar_t kServiceImage[] = L"C:\\Program Files\\Zavo\\zavosvc.exe";
const wchar_t kUserSid[] = L"S-1-5-21-7";

void DriverTest::SetUp() {
    kfake::reset();
    g_driver.servicePid = 0;
    g_driver.teardownTid = 0;
    // Taken after the reset and before driverStart, so whatever the driver allocates and does not
    // give back counts against the test.
    liveAtStart_ = kfake::liveBlocks();
    serialAtStart_ = kfake::allocationSerial();
    c_.reset(new wltest::TempFolder());
    f_.reset(new wltest::TempFolder());
    ASSERT_FALSE(c_->path().empty());
    c_->MakeFolder(L"Zavo\\Store");
    kfake::addVolume(L'C', kfake::VolumeKind::Disk, c_->path(), 4096);
    kfake::addVolume(L'F', kfake::VolumeKind::Disk, f_->path(), 8192);
    kfake::addVolume(L'D', kfake::VolumeKind::CdRom, L"");
    kfake::addVolume(L'N', kfake::VolumeKind::Network, L"");
    kfake::addVolume(L'E', kfake::VolumeKind::Unmounted, L"");
    kfake::addKey(L"\\REGISTRY\\MACHINE\\SYSTEM\\ControlSet001");
    // CurrentControlSet is a link, not a key of its own, so a path through it must resolve to
    // ControlSet001. The user's Software\Classes leads to the _Classes key in the same way.
    kfake::addLink(L"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet", L"\\REGISTRY\\MACHINE\\SYSTEM\\ControlSet001");
    kfake::addKey(std::wstring(L"\\REGISTRY\\USER\\") + kUserSid + L"_Classes");
    kfake::addLink(std::wstring(L"\\REGISTRY\\USER\\") + kUserSid + L"\\Software\\Classes",
                   std::wstring(L"\\REGISTRY\\USER\\") + kUserSid + L"_Classes");
    kfake::addProcess(kServicePid, kServiceImage);
    ASSERT_EQ(driverStart(), kst::SUCCESS);
    // The open must follow driverStart, which sets up the device manager it goes through. The next
    // check proves that the driver took the opening process as its service.
    ASSERT_EQ(openDevice(kServicePid), kst::SUCCESS);
    ASSERT_EQ(servicePid(), kServicePid);
    kfake::setCurrent(kServicePid, kServiceTid);
}

void DriverTest::TearDown() {
    // Removes a hook the test may have left before the driver is discarded, as its captures may
    // refer to locals of the finished test body.
    kfake::onSleep(nullptr);
    driverDiscard();
    // The counts are meaningful only after driverDiscard, since a running driver legitimately
    // holds blocks and references.
    expectKernelRulesKept(serialAtStart_, liveAtStart_);
    EXPECT_EQ(kfake::liveEventReferences(), 0);
    EXPECT_EQ(kfake::liveVolumeReferences(), 0);
    EXPECT_EQ(kfake::liveFileReferences(), 0);
    EXPECT_EQ(kfake::criticalRegionDepth(), 0);
    c_.reset();
    f_.reset();
}

namespace {

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { kWriteLe32(b.data() + at, v); }

// Copies the words into the service's memory as little-endian 32-bit values and returns their
// address. An empty list gives 0, so a record with a count of 0 carries a null array pointer.
uint32_t userWords(const std::vector<uint32_t>& words) {
    if (words.empty()) return 0;
    uint32_t at = kfake::userAlloc(uint32_t(words.size() * 4));
    std::vector<uint8_t> b(words.size() * 4);
    for (size_t i = 0; i < words.size(); ++i) put32(b, i * 4, words[i]);
    kfake::userWriteBytes(at, b.data(), uint32_t(b.size()));
    return at;
}

uint32_t userRecord(const std::vector<uint32_t>& fields) { return userWords(fields); }

}  // namespace

// Works from the leaves up, because a record holds the addresses of what it points to: strings
// first, then the records, then the arrays of record addresses, and last the 80-byte record
// itself.
BuiltCreate DriverTest::build(const CreateRequest& req) {
    BuiltCreate out;
    auto& p = out.pointers;
    // Stores a string in user memory and notes its address under `name`, so that a test can find
    // the pointer later.
    auto str = [&](const std::string& name, const std::wstring& s) {
        uint32_t a = kfake::userString(s);
        p[name] = a;
        return a;
    };
    std::vector<uint32_t> rules;
    for (size_t r = 0; r < req.fileRules.size(); ++r) {
        const FileRuleRequest& fr = req.fileRules[r];
        std::string n = "rule" + std::to_string(r);
        std::vector<uint32_t> files;
        for (size_t i = 0; i < fr.files.size(); ++i) {
            const StreamRequest& s = fr.files[i];
            std::string fn = n + ".file" + std::to_string(i);
            uint32_t path = str(fn + ".path", s.path);
            uint32_t rec = userRecord({s.kind, s.id, path, s.size, s.sizeHigh});
            p[fn] = rec;
            files.push_back(rec);
        }
        uint32_t filesArray = userWords(files);
        if (filesArray) p[n + ".files"] = filesArray;
        // Six words: source, alternate, target, flags, file count and file array. Without an
        // alternate its word is 0 and no ".alternate" name is noted.
        uint32_t rec =
            userRecord({str(n + ".source", fr.source), fr.alternate.empty() ? 0 : str(n + ".alternate", fr.alternate),
                        str(n + ".target", fr.target), fr.flags, uint32_t(fr.files.size()), filesArray});
        p[n] = rec;
        rules.push_back(rec);
    }
    std::vector<uint32_t> exclusions;
    for (size_t i = 0; i < req.fileExclusions.size(); ++i) {
        std::string n = "fexcl" + std::to_string(i);
        // The nested str call adds to the same map during this assignment. That is harmless, as
        // inserting into a std::map leaves references to its elements valid.
        exclusions.push_back(p[n] = userRecord({str(n + ".path", req.fileExclusions[i]), 0xDEAD}));
    }
    std::vector<uint32_t> regRules;
    for (size_t i = 0; i < req.regRules.size(); ++i) {
        std::string n = "reg" + std::to_string(i);
        regRules.push_back(p[n] = userRecord({str(n + ".source", req.regRules[i].first),
                                              str(n + ".target", req.regRules[i].second)}));
    }
    std::vector<uint32_t> regExclusions;
    for (size_t i = 0; i < req.regExclusions.size(); ++i) {
        std::string n = "rexcl" + std::to_string(i);
        regExclusions.push_back(p[n] = userRecord({str(n + ".path", req.regExclusions[i])}));
    }
    out.teardownEvent = kfake::createUserEvent(kServicePid);
    out.notifyEvent = kfake::createUserEvent(kServicePid);

    std::vector<uint8_t>& b = out.record;
    // Bytes 0 to 15 hold the id, 16 to 31 four single words, 32 to 47 the file lists, 48 to 63 the
    // registry lists and 64 to 79 the four path pointers.
    b.assign(80, 0);
    std::copy(req.id, req.id + 16, b.begin());
    put32(b, 16, req.noRedirect);
    put32(b, 20, 0xCCCCCCCC);  // reserved: never read
    put32(b, 24, out.teardownEvent);
    put32(b, 28, out.notifyEvent);
    // Writes four words from `at`: rule count, exclusion count, rule array, exclusion array. One
    // rule without exclusions gives 1, 0, an address and 0.
    auto list = [&](size_t at, const std::string& name, const std::vector<uint32_t>& r,
                    const std::vector<uint32_t>& e) {
        put32(b, at, uint32_t(r.size()));
        put32(b, at + 4, uint32_t(e.size()));
        uint32_t ra = userWords(r), ea = userWords(e);
        if (ra) p[name + ".rules"] = ra;
        if (ea) p[name + ".exclusions"] = ea;
        put32(b, at + 8, ra);
        put32(b, at + 12, ea);
    };
    list(32, "files", rules, exclusions);
    list(48, "registry", regRules, regExclusions);
    put32(b, 64, str("paths.userKey", req.userKey));
    put32(b, 68, str("paths.protected", req.protectedFolder));
    put32(b, 72, str("paths.store", req.storeFolder));
    put32(b, 76, str("paths.registryRoot", req.registryRoot));
    return out;
}

// Runs the request as `pid` and then makes the service current again, so that a following build
// writes to the service's memory.
IoResult DriverTest::ioctl(uint32_t code, const std::vector<uint8_t>& input, uint32_t outputLength, uint32_t pid) {
    kfake::setCurrent(pid, pid == kServicePid ? kServiceTid : pid + 4);
    ControlCall c = controlCall(code, input, outputLength);
    kfake::setCurrent(kServicePid, kServiceTid);
    return IoResult{c.result.status, c.result.information, c.output};
}

NTSTATUS DriverTest::openDevice(uint32_t pid) {
    kfake::setCurrent(pid, pid + 4);
    KControlRequest r{kIrpMjCreate, 0, nullptr, 0, 0};
    NTSTATUS s = g_driver.deviceMgr->dispatchControlDevice(r).status;
    kfake::setCurrent(kServicePid, kServiceTid);
    return s;
}

// Leaves *handle as it was when the request fails.
NTSTATUS DriverTest::create(const BuiltCreate& b, uint64_t* handle) {
    IoResult r = ioctl(IOCTL_ZAVODRV_CREATE_SANDBOX, b.record, 8);
    if (ntSuccess(r.status)) {
        EXPECT_EQ(r.information, 8u);
        *handle = kReadLe64(r.output.data());
    }
    return r.status;
}

// Puts the handle in bytes 0 to 7 and the words behind it from byte 8, so a handle with one word
// makes 12 bytes.
std::vector<uint8_t> DriverTest::handleInput(uint64_t handle, std::vector<uint32_t> words) {
    std::vector<uint8_t> b(8 + words.size() * 4);
    kWriteLe64(b.data(), handle);
    for (size_t i = 0; i < words.size(); ++i) kWriteLe32(b.data() + 8 + 4 * i, words[i]);
    return b;
}

// Reads one event per request until FILE_INVALID, which marks the end and must carry no bytes.
// Another failure is reported and also ends the loop, so a broken driver cannot keep it spinning
// on errors.
std::vector<PROCESS_EVENT> DriverTest::drainProcessEvents(uint64_t handle) {
    std::vector<PROCESS_EVENT> events;
    for (;;) {
        IoResult r = ioctl(IOCTL_ZAVODRV_GET_PROCESS_EVENT, handleInput(handle), 8);
        if (r.status == kst::FILE_INVALID) {
            EXPECT_EQ(r.information, 0u);
            break;
        }
        EXPECT_EQ(r.status, kst::SUCCESS);
        if (r.status != kst::SUCCESS) break;
        events.push_back(PROCESS_EVENT{kReadLe32(r.output.data()), kReadLe32(r.output.data() + 4)});
    }
    return events;
}

std::vector<uint32_t> DriverTest::listProcesses(uint64_t handle) {
    IoResult r = ioctl(IOCTL_ZAVODRV_LIST_PROCESSES, handleInput(handle), 256);
    EXPECT_EQ(r.status, kst::SUCCESS);
    std::vector<uint32_t> ids;
    // Takes whole ids only: 10 bytes of Information would give the ids at 0 and 4 and ignore the
    // last two bytes. The 256-byte buffer has room for 64 ids.
    for (uint32_t i = 0; i + 4 <= r.information; i += 4) ids.push_back(kReadLe32(r.output.data() + i));
    return ids;
}

}  // namespace drvtest
