// A started driver over the stand-in kernel services, with the test playing the sandbox service:
// drives C: and F: on host folders, a CD-ROM D:, a network drive N:, unmounted media E:, the
// registry's current control set and one user's classes key, and the records of a sandbox built
// in the service's simulated 32-bit memory.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kdriver.h"
#include "klib/kfake.h"
#include "ksandbox_mgr.h"
#include "test_env.h"
#include "zavodrv_ioctl.h"

namespace drvtest {

constexpr uint32_t kServicePid = 100;
constexpr uint32_t kServiceTid = 104;
extern const wchar_t kServiceImage[];
extern const wchar_t kUserSid[];

struct StreamRequest {
    uint32_t id;
    std::wstring path;
    uint32_t size;
    uint32_t sizeHigh = 0;
    uint32_t kind = 0;
};
struct FileRuleRequest {
    std::wstring source;
    std::wstring alternate;  // "" for none
    std::wstring target;
    uint32_t flags = 0;
    std::vector<StreamRequest> files;
};
struct CreateRequest {
    uint8_t id[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x01};
    uint32_t noRedirect = 0;
    std::vector<FileRuleRequest> fileRules;
    std::vector<std::wstring> fileExclusions;
    std::vector<std::pair<std::wstring, std::wstring>> regRules;
    std::vector<std::wstring> regExclusions;
    std::wstring userKey = kUserSid;
    std::wstring protectedFolder = L"C:\\Zavo\\Protected";
    std::wstring storeFolder = L"C:\\Zavo\\Store";
    std::wstring registryRoot = L"ZavoRoot";
};

// The 80-byte record and where each of its pointers points, by name ("rule0.source", "file0",
// "paths.store", ...), so that a test can put a fault there.
struct BuiltCreate {
    std::vector<uint8_t> record;
    std::map<std::string, uint32_t> pointers;
    uint32_t teardownEvent = 0;
    uint32_t notifyEvent = 0;
};

struct IoResult {
    NTSTATUS status;
    uint32_t information;
    std::vector<uint8_t> output;
};

// A device-control request as the I/O manager hands it over: a system buffer of exactly
// max(input, output) bytes that ends at a no-access page, the input in front and `fill` behind it.
struct ControlCall {
    KRequestResult result;
    std::vector<uint8_t> output;  // exactly Information bytes (at most the output length)
    bool overrun;                 // something touched the buffer past its end
};
ControlCall guardedControl(uint32_t code, const std::vector<uint8_t>& input, uint32_t outputLength, uint8_t fill,
                           const std::function<KRequestResult(const KControlRequest&)>& handler);
// Fails the test on an overrun or on an Information above the output length (the I/O manager
// would copy that much into the caller's buffer).
void expectWithinBuffer(const ControlCall& c, uint32_t code, uint32_t inputLength, uint32_t outputLength);
// guardedControl through the control device, with expectWithinBuffer.
ControlCall controlCall(uint32_t code, const std::vector<uint8_t>& input, uint32_t outputLength, uint8_t fill = 0xEE);

// The stand-in's violations and the pool blocks left since `serial`, as test failures.
void expectKernelRulesKept(uint64_t serial, long liveAtStart);

class DriverTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Builds the records in the service's memory (call while the service is current).
    BuiltCreate build(const CreateRequest& req);
    // A device-control request from `pid` (the service by default).
    IoResult ioctl(uint32_t code, const std::vector<uint8_t>& input, uint32_t outputLength, uint32_t pid = kServicePid);
    NTSTATUS openDevice(uint32_t pid);
    // CREATE_SANDBOX; the handle on success.
    NTSTATUS create(const BuiltCreate& b, uint64_t* handle);
    static std::vector<uint8_t> handleInput(uint64_t handle, std::vector<uint32_t> words = {});
    std::vector<PROCESS_EVENT> drainProcessEvents(uint64_t handle);
    std::vector<uint32_t> listProcesses(uint64_t handle);

    KSandboxMgr& mgr() { return *g_driver.sandboxMgr; }
    std::wstring hostC(const std::wstring& rel) const { return c_->Path(rel); }

    std::unique_ptr<wltest::TempFolder> c_, f_;
    long liveAtStart_ = 0;
    uint64_t serialAtStart_ = 0;
};

}  // namespace drvtest
