// The login state published to the user's other programs of the session: a named mapping
// of 2048 bytes holding one KeyValueRecord, an existence event and a lock event.
#pragma once
#include <windows.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace gryd {

extern const wchar_t kSharedLoginExistsName[];
extern const wchar_t kSharedLoginLockName[];
extern const wchar_t kSharedLoginMappingName[];
// How long a publisher waits for the lock before it gives up publishing.
constexpr DWORD kSharedLoginWaitMs = 5000;

// Format 1; kind 1 = key/value items in ascending key order, kind 0 = raw bytes.
class KeyValueRecord {
public:
    explicit KeyValueRecord(std::uint32_t kind = 1) : kind_(kind) {}
    void SetString(const wchar_t* key, const wchar_t* text);
    void SetInt(const wchar_t* key, std::int64_t value);
    void SetRaw(const std::vector<std::uint8_t>& bytes) { raw_ = bytes; }
    // The bytes of the record (12 plus the items or the raw bytes).
    std::vector<std::uint8_t> Serialize() const;

private:
    std::uint32_t kind_;
    std::vector<std::uint8_t> raw_;
    std::map<std::wstring, std::wstring> items_;
};

// A security descriptor whose DACL admits only the current user and SYSTEM.
class OwnerOnlySecurity {
public:
    OwnerOnlySecurity();
    ~OwnerOnlySecurity();
    OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
    OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;
    SECURITY_ATTRIBUTES* Attributes() { return ok_ ? &attributes_ : nullptr; }

private:
    bool ok_ = false;
    SECURITY_ATTRIBUTES attributes_ = {};
    SECURITY_DESCRIPTOR descriptor_ = {};
    std::vector<std::uint8_t> acl_;
    std::vector<std::uint8_t> user_;
    PSID system_ = nullptr;
};

}  // namespace gryd
