// A started driver with a sandbox whose registry rule copies "\REGISTRY\MACHINE\SOFTWARE\Vendor"
// below its own root, and user processes that call the hooked registry services the way a program
// does: through the hook handlers, and on to the stand-in's own services when a handler declines.
#pragma once

#include "driver_fixture.h"
#include "hook_handlers.h"
#include "reg_info.h"

namespace drvtest {

extern const wchar_t kSource[];   // \REGISTRY\MACHINE\SOFTWARE\Vendor
extern const wchar_t kTargetA[];  // its copy in sandbox A
extern const wchar_t kTargetB[];  // its copy in sandbox B (made by addSandboxB)
constexpr uint32_t kMemberPid = 200;
constexpr uint32_t kMemberBPid = 220;
constexpr uint32_t kOutsiderPid = 300;

// A process of the simulated machine making registry calls.
class UserProcess {
public:
    UserProcess(uint32_t pid, uint32_t tid) : pid_(pid), tid_(tid) {}
    void enter() const { kfake::setCurrent(pid_, tid_); }

    uint32_t counted(const std::wstring& s) const;                       // a UNICODE_STRING
    uint32_t attributes(uint32_t root, const std::wstring& name) const;  // OBJECT_ATTRIBUTES

    NTSTATUS open(const std::wstring& path, uint32_t* handle, uint32_t root = 0);
    NTSTATUS create(const std::wstring& path, uint32_t* handle, uint32_t* disposition = nullptr);
    NTSTATUS setString(uint32_t handle, const std::wstring& name, const std::wstring& text);
    NTSTATUS enumerate(bool values, uint32_t handle, uint32_t index, uint32_t infoClass, uint32_t length,
                       std::vector<uint8_t>* out, uint32_t* resultLength = nullptr);
    std::vector<std::wstring> valueNames(uint32_t handle);
    std::vector<std::wstring> subkeyNames(uint32_t handle);
    // A REG_SZ value by name ("" with a failure status in `status`).
    std::wstring queryString(uint32_t handle, const std::wstring& name, NTSTATUS* status = nullptr);
    NTSTATUS queryKey(uint32_t handle, uint32_t infoClass, uint32_t length, std::vector<uint8_t>* out,
                      uint32_t* resultLength = nullptr);
    NTSTATUS deleteValue(uint32_t handle, const std::wstring& name);
    NTSTATUS deleteKey(uint32_t handle);
    NTSTATUS close(uint32_t handle);

    int handled = 0;  // calls that the hook handlers answered themselves

private:
    // Buffers for the answers, allocated once: the simulated address space only grows.
    uint32_t scratch(uint32_t bytes);
    uint32_t resultWord();

    uint32_t pid_, tid_;
    uint32_t scratch_ = 0, scratchBytes_ = 0, result_ = 0;
};

class RegistryTest : public DriverTest {
protected:
    void SetUp() override;
    void TearDown() override;
    // A second sandbox with its own copy of the same key; kMemberBPid is its member.
    void addSandboxB();

    uint64_t sandboxA_ = 0, sandboxB_ = 0;
    UserProcess member_{kMemberPid, kMemberPid + 4};
    UserProcess memberB_{kMemberBPid, kMemberBPid + 4};
    UserProcess outsider_{kOutsiderPid, kOutsiderPid + 4};
};

std::wstring nameOf(const std::vector<uint8_t>& record, uint32_t lengthAt, uint32_t nameAt);

}  // namespace drvtest
