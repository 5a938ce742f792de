#include "file_fixture.h"

#include <windows.h>

#include <chrono>

namespace drvtest {

// Replaces an existing file, and empty content leaves a file of zero bytes, as placeholders need.
// The parent folder must exist. A failed open returns silently, so a mistake in a path shows up
// only in the test's later checks.
void hostWrite(const std::wstring& path, const std::string& content) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    DWORD put = 0;
    if (!content.empty()) WriteFile(h, content.data(), DWORD(content.size()), &put, nullptr);
    CloseHandle(h);
}

// Share mode 7 allows other readers, writers and deleters, so a file still open elsewhere can be
// read. A missing file and an empty one both give "".
std::string hostRead(const std::wstring& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "";
    std::string out;
    char b[65536];
    DWORD got = 0;
    while (ReadFile(h, b, sizeof b, &got, nullptr) && got) out.append(b, got);
    CloseHandle(h);
    return out;
}

std::vector<uint8_t> patternOf(uint32_t id, uint64_t size) {
    std::vector<uint8_t> v(static_cast<size_t>(size));
    // Files are split into blocks of 65536 bytes, so byte 65536 is offset 0 of block 1. For id 30
    // that byte is 30 * 31 + 7 = 937, stored as 169.
    for (size_t i = 0; i < v.size(); ++i) v[i] = patternByte(id, uint32_t(i / 65536), uint32_t(i % 65536));
    return v;
}

// `buffer` serves as input and output: its first `inputLength` bytes go in, its whole size is the
// output capacity, and the output overwrites it from the start. Bytes beyond the output keep their
// old values. `inputLength` must not exceed the buffer's size.
KRequestResult serviceIoctl(uint32_t code, std::vector<uint8_t>& buffer, uint32_t inputLength) {
    ControlCall c = controlCall(code, std::vector<uint8_t>(buffer.begin(), buffer.begin() + inputLength),
                                uint32_t(buffer.size()));
    std::copy(c.output.begin(), c.output.end(), buffer.begin());
    return c.result;
}

ServiceHarness::ServiceHarness(uint64_t handle, uint32_t notifyEvent) : handle_(handle), notify_(notifyEvent) {
    buffer_ = kfake::userAlloc(65536);
    io_ = kfake::userAlloc(32);
}

// Mode and stop flag are set before the thread exists, so it never sees the values of an earlier
// run. A second start needs a stop() first, because assigning to a joinable std::thread terminates
// the program.
void ServiceHarness::start(Mode mode) {
    mode_ = int(mode);
    stop_ = false;
    thread_ = std::thread([this] { run(); });
}

// Can be called repeatedly, which the destructor relies on after an explicit stop. The flag is
// looked at only between drains, so the join waits until the current queue is empty.
void ServiceHarness::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

std::vector<BLOCK_REQUEST> ServiceHarness::served() {
    std::lock_guard<std::mutex> g(m_);
    return served_;
}

void ServiceHarness::run() {
    kfake::setThreadCurrent(kServicePid, kServiceTid + 1000);
    std::vector<uint8_t> block(65536);
    while (!stop_) {
        if (!kfake::userEventSignaled(notify_)) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        // Reset before draining: a request queued during the drain signals the event again and is
        // picked up next time round. Resetting afterwards could wipe out that signal and leave the
        // request waiting.
        kfake::resetUserEvent(notify_);
        for (;;) {
            std::vector<uint8_t> b(16);
            kWriteLe64(b.data(), handle_);
            KRequestResult r = serviceIoctl(IOCTL_ZAVODRV_GET_BLOCK_REQUEST, b, 8);
            if (r.status != kst::SUCCESS) break;
            BLOCK_REQUEST q{kReadLe32(b.data()), kReadLe32(b.data() + 4), kReadLe32(b.data() + 8),
                            kReadLe32(b.data() + 12)};
            {
                std::lock_guard<std::mutex> g(m_);
                served_.push_back(q);
            }
            Mode mode = Mode(mode_.load());
            // The request has been popped and recorded but gets no answer, so whoever waits for
            // the block keeps waiting.
            if (mode == Mode::Nothing) continue;
            // Stays 0 in NullBuffer mode, so the driver receives a write without data.
            uint32_t address = 0;
            if (mode == Mode::Pattern) {
                for (uint32_t i = 0; i < 65536; ++i) block[i] = patternByte(q.fileId, q.blockIndex, i);
                kfake::userWriteBytes(buffer_, block.data(), 65536);
                address = buffer_;
            }
            // Layout of the 20 bytes: handle at 0, file id at 8, block index at 12, buffer address
            // at 16.
            std::vector<uint8_t> w(20);
            kWriteLe64(w.data(), handle_);
            kWriteLe32(w.data() + 8, q.fileId);
            kWriteLe32(w.data() + 12, q.blockIndex);
            kWriteLe32(w.data() + 16, address);
            serviceIoctl(IOCTL_ZAVODRV_WRITE_BLOCK, w, 20);
        }
    }
    kfake::setThreadCurrent(0, 0);
}

void FileTest::SetUp() {
    DriverTest::SetUp();
    kfake::fsReset();
    kfake::setFilterDispatch(&kFilterDispatch);
    c_->MakeFolder(L"Games");
    c_->MakeFolder(L"Zavo\\Target");
    kfake::addProcess(kMemberPid, L"C:\\Games\\game.exe");
    kfake::addProcess(kOtherPid, L"C:\\Windows\\explorer.exe");
}

void FileTest::TearDown() {
    kfake::setThreadCurrent(0, 0);
    DriverTest::TearDown();
    // Counted after the base teardown, so that files closed during it are not reported as left
    // open.
    EXPECT_EQ(kfake::liveFileObjects(), 0) << "file objects left open";
    kfake::setFilterDispatch(nullptr);
}

uint64_t FileTest::makeSandbox(const std::vector<StreamRequest>& files, const std::wstring& target,
                               std::vector<std::wstring> exclusions, const uint8_t* id) {
    CreateRequest req;
    if (id) std::copy(id, id + 16, req.id);
    FileRuleRequest rule;
    rule.source = L"C:\\Games";
    rule.target = target;
    rule.files = files;
    req.fileRules.push_back(rule);
    req.fileExclusions = exclusions;
    std::wstring hostTarget = kfake::hostPath(L"\\??\\" + target);
    CreateDirectoryW(hostTarget.c_str(), nullptr);
    for (auto& f : files) {
        std::wstring p = hostTarget + L"\\" + f.path;
        // Creates each parent folder of a placeholder from the top down. For `Program
        // Files\app.dat` it makes `Program Files`; the last component has no backslash after it
        // and is left for hostWrite. Failures for folders that already exist are ignored.
        for (size_t at = p.find(L'\\', hostTarget.size() + 1); at != std::wstring::npos; at = p.find(L'\\', at + 1))
            CreateDirectoryW(p.substr(0, at).c_str(), nullptr);
        hostWrite(p, "");
    }
    BuiltCreate b = build(req);
    notifyEvent_ = b.notifyEvent;
    teardownEvent_ = b.teardownEvent;
    uint64_t handle = 0;
    EXPECT_EQ(create(b, &handle), kst::SUCCESS);
    EXPECT_EQ(ioctl(IOCTL_ZAVODRV_ADD_PROCESS, handleInput(handle, {kMemberPid, 1}), 0).status, kst::SUCCESS);
    return handle;
}

NTSTATUS FileTest::open(uint32_t pid, const std::wstring& name, KsFileObject** out, uint32_t disposition,
                        uint32_t options) {
    kfake::setThreadCurrent(pid, pid + 4);
    kfake::OpenRequest r;
    r.name = name;
    r.disposition = disposition;
    r.options = options;
    NTSTATUS s = kfake::ioCreate(r, out);
    kfake::setThreadCurrent(0, 0);
    return s;
}

// Each call takes a new 64 KB buffer in user memory, unless `nullBuffer` sends address 0.
NTSTATUS FileTest::serviceWrite(uint64_t handle, uint32_t id, uint32_t block, bool nullBuffer) {
    uint32_t address = 0;
    if (!nullBuffer) {
        std::vector<uint8_t> data(65536);
        for (uint32_t i = 0; i < 65536; ++i) data[i] = patternByte(id, block, i);
        address = kfake::userAlloc(65536);
        kfake::userWriteBytes(address, data.data(), 65536);
    }
    return ioctl(IOCTL_ZAVODRV_WRITE_BLOCK, handleInput(handle, {id, block, address}), 0).status;
}

// Empties the queue: requests returned here are gone for a later call. A running ServiceHarness
// would compete for the same requests.
std::vector<BLOCK_REQUEST> FileTest::pendingRequests(uint64_t handle) {
    std::vector<BLOCK_REQUEST> out;
    for (;;) {
        IoResult r = ioctl(IOCTL_ZAVODRV_GET_BLOCK_REQUEST, handleInput(handle), 16);
        if (r.status != kst::SUCCESS) break;
        const uint8_t* b = r.output.data();
        out.push_back(BLOCK_REQUEST{kReadLe32(b), kReadLe32(b + 4), kReadLe32(b + 8), kReadLe32(b + 12)});
    }
    return out;
}

void FileTest::writeHost(const std::wstring& relative, const std::string& content) {
    std::wstring p = hostC(relative);
    for (size_t at = p.find(L'\\', c_->path().size() + 1); at != std::wstring::npos; at = p.find(L'\\', at + 1))
        CreateDirectoryW(p.substr(0, at).c_str(), nullptr);
    hostWrite(p, content);
}

std::string FileTest::readHost(const std::wstring& relative) { return hostRead(hostC(relative)); }

// True for folders as well as files.
bool FileTest::hostExists(const std::wstring& relative) {
    return GetFileAttributesW(hostC(relative).c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace drvtest
