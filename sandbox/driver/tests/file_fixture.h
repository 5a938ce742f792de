// The driver's filter over the stand-in's file system: a sandbox with one rule from C:\Games to
// C:\Zavo\Target, the I/O manager of the stand-in sending every request through the filter, and a
// harness thread that plays the sandbox service answering block requests.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "driver_fixture.h"
#include "file_filter.h"
#include "klib/kfake_fs.h"

namespace drvtest {

constexpr uint32_t kMemberPid = 300;
constexpr uint32_t kOtherPid = 400;

// The byte at `offset` of block `block` of file `id` as the harness writes it.
inline uint8_t patternByte(uint32_t id, uint32_t block, uint32_t offset) {
    return uint8_t(id * 31 + block * 7 + (offset % 251));
}
std::vector<uint8_t> patternOf(uint32_t id, uint64_t size);
void hostWrite(const std::wstring& path, const std::string& content);
std::string hostRead(const std::wstring& path);

// Plays the sandbox service on a thread of its own: waits on the notify event, pops block requests
// and answers each as the mode says.
class ServiceHarness {
public:
    enum class Mode { Pattern, NullBuffer, Nothing };
    ServiceHarness(uint64_t handle, uint32_t notifyEvent);
    ~ServiceHarness() { stop(); }
    void start(Mode mode);
    void stop();
    std::vector<BLOCK_REQUEST> served();

private:
    void run();
    uint64_t handle_;
    uint32_t notify_;
    uint32_t buffer_;  // a block in the service's memory
    uint32_t io_;      // the IOCTL record
    std::atomic<bool> stop_{false};
    std::atomic<int> mode_{0};
    std::thread thread_;
    std::mutex m_;
    std::vector<BLOCK_REQUEST> served_;
};

// An IOCTL from the service on the calling host thread (which plays the service for it).
KRequestResult serviceIoctl(uint32_t code, std::vector<uint8_t>& buffer, uint32_t inputLength);

class FileTest : public DriverTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // A sandbox with the rule C:\Games -> `target` and the streamed files, whose placeholders are
    // laid in the target folder; the caller's member process joins it.
    uint64_t makeSandbox(const std::vector<StreamRequest>& files, const std::wstring& target = L"C:\\Zavo\\Target",
                         std::vector<std::wstring> exclusions = {}, const uint8_t* id = nullptr);
    // The member or any other process opens `name` ("\??\C:\...").
    NTSTATUS open(uint32_t pid, const std::wstring& name, KsFileObject** out, uint32_t disposition = ks::kOpen,
                  uint32_t options = ks::kFileSynchronousIoNonalert);
    void close(KsFileObject* fo) { kfake::ioClose(fo); }
    // Writes block `block` of `id` from the service (the pattern), synchronously.
    NTSTATUS serviceWrite(uint64_t handle, uint32_t id, uint32_t block, bool nullBuffer = false);
    std::vector<BLOCK_REQUEST> pendingRequests(uint64_t handle);
    void writeHost(const std::wstring& relative, const std::string& content);
    std::string readHost(const std::wstring& relative);
    bool hostExists(const std::wstring& relative);

    uint32_t notifyEvent_ = 0, teardownEvent_ = 0;
};

}  // namespace drvtest
