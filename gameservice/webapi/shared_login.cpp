/*
 * Turns the login state into a flat byte record and copies it into a named mapping that other
 * processes can open. PublishLoginInfo builds the record first, then looks for the existence event
 * and, where it is missing, lets CreateSharedLogin make the three named objects under the access
 * rules of OwnerOnlySecurity. The process that made them keeps the handles in AccountState and
 * writes through its own view; another process opens mapping and lock by name for a single write.
 * Both ways copy while holding the lock event, and CloseSharedLogin gives up what the owner holds.
 */
#include "shared_login.h"

#include <cstring>

#include "account_state.h"
#include "service_env.h"
#include "service_log.h"

namespace gryd {

const wchar_t kSharedLoginExistsName[] = L"LW_LOGIN_INFO_{33B38B35-142B-43ba-9204-C81C6F5548B4}";
const wchar_t kSharedLoginLockName[] = L"LW_QUERY_LOGIN_INFO_{6A240E64-435A-47aa-8C06-12140DD68791}";
const wchar_t kSharedLoginMappingName[] = L"LW_LOGIN_INFO_{DCB885EC-D00E-4ec1-8A3A-3B38160B595A}";

namespace {

// Low byte first, whatever the alignment of the output: 0x0102 becomes 02 01 00 00.
void Put32(std::vector<std::uint8_t>* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Two bytes per character, low byte first, then a two-byte zero. No length is written, so a reader
// finds the end by that zero: "ab" becomes 61 00 62 00 00 00.
void PutText(std::vector<std::uint8_t>* out, const std::wstring& text) {
    for (wchar_t c : text) {
        out->push_back(static_cast<std::uint8_t>(c & 0xFF));
        out->push_back(static_cast<std::uint8_t>(c >> 8));
    }
    out->push_back(0);
    out->push_back(0);
}

}  // namespace

void KeyValueRecord::SetString(const wchar_t* key, const wchar_t* text) {
    if (kind_ != 1 || !key || !text) return;
    // emplace does not overwrite: when a key is set twice, the first value stays.
    items_.emplace(key, text);
}

void KeyValueRecord::SetInt(const wchar_t* key, std::int64_t value) {
    SetString(key, std::to_wstring(value).c_str());
}

// Three 32-bit fields come first: format, kind and a count. One item "rank" = "3" takes 10 + 4 + 2
// bytes after them, so that record has 28 bytes; an empty one has 12.
std::vector<std::uint8_t> KeyValueRecord::Serialize() const {
    std::vector<std::uint8_t> out;
    Put32(&out, 1);
    Put32(&out, kind_);
    if (kind_ == 1) {
        Put32(&out, static_cast<std::uint32_t>(items_.size()));
        for (const auto& item : items_) {
            PutText(&out, item.first);
            PutText(&out, item.second);
            // An extra two-byte zero closes the item, after the zero that already ends the value.
            out.push_back(0);
            out.push_back(0);
        }
    } else {
        // Here the third field counts bytes, whereas kind 1 counts items.
        Put32(&out, static_cast<std::uint32_t>(raw_.size()));
        out.insert(out.end(), raw_.begin(), raw_.end());
    }
    return out;
}

// A failing step returns early and leaves ok_ false, so Attributes() yields null and the caller
// can refuse to create anything with default access.
OwnerOnlySecurity::OwnerOnlySecurity() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD size = 0;
    // Called without a buffer just to learn the size; this call is expected to fail.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<std::uint8_t> info(size ? size : 1);
    const bool got = size && GetTokenInformation(token, TokenUser, info.data(), size, &size);
    CloseHandle(token);
    if (!got) return;
    // The SID lies inside info, which ends with the constructor, hence the copy into a member.
    PSID user = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
    user_.resize(GetLengthSid(user));
    if (!CopySid(static_cast<DWORD>(user_.size()), user_.data(), user)) return;
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    if (!AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system_)) return;
    // SidStart, a DWORD, is already part of the SID and is taken off per entry. With a 28-byte
    // user SID and the 12-byte SYSTEM SID: 8 + 2 * 8 + 28 + 12 = 64.
    const DWORD aclSize = sizeof(ACL) + 2 * (sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD)) +
                          static_cast<DWORD>(user_.size()) + GetLengthSid(system_);
    acl_.resize(aclSize);
    ACL* acl = reinterpret_cast<ACL*>(acl_.data());
    if (!InitializeAcl(acl, aclSize, ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL | STANDARD_RIGHTS_ALL | SPECIFIC_RIGHTS_ALL, user_.data()) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL | STANDARD_RIGHTS_ALL | SPECIFIC_RIGHTS_ALL, system_) ||
        !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE))
        return;
    attributes_.nLength = sizeof attributes_;
    // The attributes point at descriptor_, and that points into acl_. Both must stay in place
    // while the attributes are in use, so the object cannot be copied.
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
    ok_ = true;
}

OwnerOnlySecurity::~OwnerOnlySecurity() {
    if (system_) FreeSid(system_);
}

int AccountState::CreateSharedLogin() {
    OwnerOnlySecurity security;
    SECURITY_ATTRIBUTES* attributes = security.Attributes();
    if (!attributes) return 0;
    auto makeEvent = [attributes](const wchar_t* name) -> HANDLE {
        HANDLE event = CreateEventW(attributes, FALSE, FALSE, KernelObjectName(name).c_str());
        // Windows returns a valid handle for an existing object too. Such a handle is given back,
        // because ownership here means having created the object.
        if (event && GetLastError() == ERROR_ALREADY_EXISTS) {
            CloseHandle(event);
            return nullptr;
        }
        return event;
    };
    sharedExists = makeEvent(kSharedLoginExistsName);
    if (sharedExists) {
        SetEvent(sharedExists);
        sharedLock = makeEvent(kSharedLoginLockName);
    }
    if (sharedLock) {
        // The event starts non-signalled, which counts as taken. Without this signal the first
        // publisher would wait out its time and write nothing.
        SetEvent(sharedLock);
        sharedMapping = CreateFileMappingW(INVALID_HANDLE_VALUE, attributes, PAGE_READWRITE, 0, sharedSize,
                                           KernelObjectName(kSharedLoginMappingName).c_str());
        if (sharedMapping && GetLastError() == ERROR_ALREADY_EXISTS) {
            CloseHandle(sharedMapping);
            sharedMapping = nullptr;
        }
    }
    if (sharedMapping) sharedView = MapViewOfFile(sharedMapping, FILE_MAP_ALL_ACCESS, 0, 0, sharedSize);
    // One test covers the whole chain: a step that failed leaves the later ones undone and the
    // view null, and the close call removes what was made.
    if (!sharedView) {
        CloseSharedLogin();
        return 0;
    }
    sharedOwner = 1;
    return 1;
}

// Copes with a half-built set and with a second call, since null members are skipped and each one
// is cleared after its release.
void AccountState::CloseSharedLogin() {
    if (sharedView) UnmapViewOfFile(sharedView);
    sharedView = nullptr;
    for (HANDLE* h : {&sharedMapping, &sharedLock, &sharedExists}) {
        if (*h) CloseHandle(*h);
        *h = nullptr;
    }
    sharedOwner = 0;
}

// Returns 0 just for a record that does not fit. A result of 1 does not prove a write: a busy lock
// or objects that could not be created also end in 1.
int AccountState::PublishLoginInfo(bool loggedIn) {
    KeyValueRecord record;
    if (loggedIn) {
        const LoginInfo l = CopyLogin();
        record.SetInt(L"loginstatus", 1);
        record.SetInt(L"lwid", l.lwid);
        record.SetString(L"username", l.userName.c_str());
        record.SetString(L"token", l.token.c_str());
        record.SetString(L"tokensecret", l.tokenSecret.c_str());
        record.SetString(L"userdisplayname", l.nickname.c_str());
        record.SetString(L"point", l.points.c_str());
        record.SetString(L"email", l.email.c_str());
        record.SetInt(L"rank", l.rank);
        record.SetInt(L"sun", l.sun);
        record.SetInt(L"moon", l.moon);
        record.SetInt(L"star", l.star);
        record.SetInt(L"task", l.task);
        record.SetInt(L"message", l.noticeCount);
    } else {
        record.SetInt(L"loginstatus", 0);
    }
    std::vector<std::uint8_t> bytes = record.Serialize();
    // Checked before anything is opened, because the copy below has no bound of its own.
    if (bytes.size() > sharedSize) {
        SecureZeroMemory(bytes.data(), bytes.size());
        return 0;
    }
    // The wait consumes the signal of the auto-reset event, which takes the lock; SetEvent hands
    // it to the next waiter.
    auto writeLocked = [&bytes](HANDLE lock, void* view) {
        // A crashed holder must not hang every later login: give up after a while.
        if (WaitForSingleObject(lock, kSharedLoginWaitMs) != WAIT_OBJECT_0) {
            LogPrintf(L"AccountState::PublishLoginInfo", 2, L"the shared login lock was not free: not published");
            return;
        }
        std::memcpy(view, bytes.data(), bytes.size());
        SetEvent(lock);
    };
    // The handle serves as a test of presence and is closed at once. The owner finds its own event
    // here as well and goes on to the owner branch.
    HANDLE exists = OpenEventW(SYNCHRONIZE, FALSE, KernelObjectName(kSharedLoginExistsName).c_str());
    if (exists) {
        CloseHandle(exists);
    } else if (!sharedOwner && !CreateSharedLogin()) {
        SecureZeroMemory(bytes.data(), bytes.size());
        return 1;
    }
    if (sharedOwner) {
        writeLocked(sharedLock, sharedView);
    } else {
        HANDLE mapping = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, KernelObjectName(kSharedLoginMappingName).c_str());
        if (mapping) {
            void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sharedSize);
            // EVENT_MODIFY_STATE is needed to give the lock back with SetEvent, SYNCHRONIZE to
            // wait for it.
            HANDLE lock = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE,
                                     KernelObjectName(kSharedLoginLockName).c_str());
            if (view && lock) writeLocked(lock, view);
            if (lock) CloseHandle(lock);
            if (view) UnmapViewOfFile(view);
            CloseHandle(mapping);
        }
    }
    SecureZeroMemory(bytes.data(), bytes.size());
    return 1;
}

}  // namespace gryd
