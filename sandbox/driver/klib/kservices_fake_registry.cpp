// The stand-in registry of the kernel-services layer (see kfake.h): keys, values, links, handles of
// the driver and of each process, the driver's registry calls (kernel mode, journaled) and the
// system's services as user-mode callers reach them (kfake::sys, the hooks' saved routines).
#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <map>
#include <mutex>
#include <set>

#include "kfake.h"
#include "klib.h"

namespace {

// Negative as an NTSTATUS, so a plain sign test takes it for a failure although part of the record
// has been copied. toCaller therefore names it beside ntSuccess.
constexpr NTSTATUS kBufferOverflow = static_cast<NTSTATUS>(0x80000005);
constexpr NTSTATUS kNoMoreEntries = static_cast<NTSTATUS>(0x8000001A);
constexpr NTSTATUS kAccessViolation = static_cast<NTSTATUS>(0xC0000005);
constexpr NTSTATUS kInvalidHandle = static_cast<NTSTATUS>(0xC0000008);
constexpr NTSTATUS kNameInvalid = static_cast<NTSTATUS>(0xC0000033);
constexpr NTSTATUS kPathSyntaxBad = static_cast<NTSTATUS>(0xC000003B);
constexpr NTSTATUS kKeyDeleted = static_cast<NTSTATUS>(0xC000017C);
constexpr NTSTATUS kCannotDelete = static_cast<NTSTATUS>(0xC0000121);

// Maps character by character, so the length never changes and offsets found in the upper-case
// form also hold in the original. Map keys, links and the refused set go through it, which makes
// lookups case-insensitive.
std::wstring upper(std::wstring s) {
    for (auto& c : s) c = wchar_t(std::towupper(c));
    return s;
}

// One registry value. The name keeps the spelling of its first set; later sets replace type, title
// index and data but not the name.
struct Value {
    std::wstring name;
    uint32_t titleIndex;
    uint32_t type;
    std::vector<uint8_t> data;
};

// A key with its values in order of creation, which is also the order enumeration by index
// reports. The upper-case form of path equals the key's position in Registry::keys; doQueryKey,
// doEnumerate and deleteKey depend on that to get back from a Key to its map entry.
struct Key {
    std::wstring path;  // as created
    std::wstring keyClass;
    std::vector<Value> values;
    std::map<std::wstring, size_t> byName;  // upper-case name -> position in values

    // The pointer goes into the values vector, so it is good only until the next add or erase on
    // this key.
    Value* find(const std::wstring& name) {
        auto it = byName.find(upper(name));
        return it == byName.end() ? nullptr : &values[it->second];
    }
    // The name must not be present yet. A second add of the same name would leave both entries in
    // values with the index pointing at the later one, so callers try find first.
    void add(const Value& v) {
        byName[upper(v.name)] = values.size();
        values.push_back(v);
    }
    // Removing an entry moves the later ones down by one, so the positions in byName are rebuilt
    // from scratch. With values a, b, c, erasing b leaves c at position 1 instead of 2, and an
    // enumeration by rising index that deletes as it goes would step over entries.
    bool erase(const std::wstring& name) {
        auto it = byName.find(upper(name));
        if (it == byName.end()) return false;
        values.erase(values.begin() + long(it->second));
        byName.clear();
        for (size_t i = 0; i < values.size(); ++i) byName[upper(values[i].name)] = i;
        return true;
    }
};

// Refers to its key by path, not by pointer, so a handle may outlive the key. Each use looks the
// path up again, and keyOf answers kKeyDeleted when it is gone.
struct Handle {
    std::wstring key;  // upper-case path
    // Kernel handles are usable from any process but only in kernel mode. For them the owner is
    // recorded yet not compared.
    bool kernel;
    uint32_t owner;  // process of a user handle
};

// All state of the registry, guarded by m. The mutex is recursive because locked functions call
// each other: kfake::regSetValue holds it while regAddKey takes it again.
struct Registry {
    std::recursive_mutex m;
    std::map<std::wstring, Key> keys;            // by upper-case path
    std::map<std::wstring, std::wstring> links;  // upper-case link -> target
    // Upper-case paths for which checked opens fail. They are compared after links are resolved,
    // so an entry has to name the real key, not a link to it.
    std::set<std::wstring> refused;
    std::map<uint32_t, Handle> handles;
    // Last number given out for each kind; newHandle adds 4 before use, so the first handles are
    // 0x80000008 and 0x108. Kernel handles thus have the top bit set, which openOrCreate uses to
    // tell them apart.
    uint32_t nextKernel = 0x80000004, nextUser = 0x104;
    std::vector<std::wstring> journal;
    bool hooks = false;
};

// Built on first use, so it does not depend on the order in which static objects of other files
// are initialised.
Registry& R() {
    static Registry r;
    return r;
}

// Copies by the counted length, so the string needs no terminator. A null buffer gives an empty
// string.
std::wstring text(const KString& s) { return s.buffer ? std::wstring(s.buffer, s.chars()) : std::wstring(); }

// Without a backslash rfind gives npos, and npos + 1 wraps to 0, so the whole string is returned.
std::wstring lastComponent(const std::wstring& path) { return path.substr(path.rfind(L'\\') + 1); }

// A path with one leading backslash, such as \REGISTRY, has no parent and gives an empty string.
// doOpen then refuses to create it, so top-level keys have to come from regAddKey.
std::wstring parentOf(const std::wstring& path) {
    size_t at = path.rfind(L'\\');
    return at == 0 || at == std::wstring::npos ? std::wstring() : path.substr(0, at);
}

// Replaces a leading link by its target, matching whole components only: a link \A\CUR covers
// \A\CUR and \A\CUR\X but not \A\CURRENT. The first match in map order is applied once, and its
// result is not searched for further links. Expects an upper-case path.
std::wstring resolveLinks(const std::wstring& up) {
    for (auto& l : R().links)
        if (up.compare(0, l.first.size(), l.first) == 0 && (up.size() == l.first.size() || up[l.first.size()] == L'\\'))
            return upper(l.second) + up.substr(l.first.size());
    return up;
}

// The handle of `value` that this caller may use: kernel mode reaches the driver's handles and the
// current process's; user mode only the latter.
Handle* handleOf(uint32_t value, bool kernelMode) {
    auto it = R().handles.find(value);
    if (it == R().handles.end()) return nullptr;
    if (it->second.kernel) return kernelMode ? &it->second : nullptr;
    return it->second.owner == ks::currentProcessId() ? &it->second : nullptr;
}

// A name relative to `root` (0: none) as the upper-case full path, links resolved, and the spelling.
NTSTATUS fullPath(uint32_t root, const std::wstring& name, bool kernelMode, std::wstring* up, std::wstring* spelled) {
    std::wstring full;
    // A relative name is appended to the root key's stored spelling. An empty name therefore
    // yields the root key itself, which is how a caller gets a second handle to it.
    if (root) {
        Handle* h = handleOf(root, kernelMode);
        if (!h) return kInvalidHandle;
        // Checked before the indexing below, since operator[] on the map would silently create an
        // empty key for a deleted path.
        if (!R().keys.count(h->key)) return kKeyDeleted;
        full = R().keys[h->key].path;
        if (!name.empty()) full += L"\\" + name;
    } else {
        // Without a root only absolute names are accepted, so an empty name fails here too.
        if (name.empty() || name[0] != L'\\') return kPathSyntaxBad;
        full = name;
    }
    while (full.size() > 1 && full.back() == L'\\') full.pop_back();
    // Trailing backslashes are already stripped, so this finds empty components inside the path.
    // It also catches a relative name that starts with a backslash: root \A with \B becomes \A\\B.
    if (full.find(L"\\\\") != std::wstring::npos) return kNameInvalid;
    *up = resolveLinks(upper(full));
    *spelled = full;
    if (upper(full) != *up) *spelled = *up;  // through a link: the target's spelling is not known here
    return kst::SUCCESS;
}

// The path must be upper-case with links already resolved, because later calls look it up as it
// stands. Numbers are not reused until registryReset, so a closed handle stays invalid instead of
// reaching another key.
uint32_t newHandle(const std::wstring& up, bool kernel) {
    auto& r = R();
    uint32_t v = kernel ? (r.nextKernel += 4) : (r.nextUser += 4);
    r.handles[v] = Handle{up, kernel, ks::currentProcessId()};
    return v;
}

bool isRefused(const std::wstring& up) { return R().refused.count(up) != 0; }

// Direct subkeys only, in order of their upper-case paths. The order does not depend on creation,
// so adding or deleting a key can shift the indexes of its siblings.
std::vector<const Key*> children(const std::wstring& up) {
    std::vector<const Key*> out;
    // The trailing backslash keeps out siblings that merely share the beginning, such as \AB when
    // listing \A. Paths with this prefix are contiguous in the sorted map, so the loop may stop at
    // the first mismatch.
    std::wstring prefix = up + L"\\";
    for (auto it = R().keys.lower_bound(prefix); it != R().keys.end(); ++it) {
        if (it->first.compare(0, prefix.size(), prefix) != 0) break;
        // Another backslash after the prefix means a deeper level: for \A, \A\B is taken and
        // \A\B\C is skipped.
        if (it->first.find(L'\\', prefix.size()) == std::wstring::npos) out.push_back(&it->second);
    }
    return out;
}

// Appends the low byte first, as the records are laid out: 0x104 becomes 04 01 00 00.
void put32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
// Two bytes for each character and no terminator; the record carries the length separately.
void putText(std::vector<uint8_t>& b, const std::wstring& s) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data());
    b.insert(b.end(), p, p + s.size() * 2);
}

// Common length rule of all queries. The full size is reported in every case; below the fixed part
// nothing is copied, and above it as much as fits. A 16-byte record with a fixed part of 12 gives
// BUFFER_TOO_SMALL for length 8, 14 copied bytes and kBufferOverflow for length 14, and SUCCESS
// from 16 on.
NTSTATUS answer(const std::vector<uint8_t>& record, uint32_t fixed, void* buffer, uint32_t length, uint32_t* result) {
    *result = uint32_t(record.size());
    if (length < fixed) return kst::BUFFER_TOO_SMALL;
    uint32_t n = std::min<uint32_t>(length, uint32_t(record.size()));
    if (n) memcpy(buffer, record.data(), n);
    return n < record.size() ? kBufferOverflow : kst::SUCCESS;
}

// Builds the complete record whatever the caller's buffer size, leaving truncation to answer. The
// key must exist, since the indexing below would otherwise insert an empty one. Lengths and maxima
// are in bytes, not characters, and the maxima cover direct subkeys and this key's own values.
NTSTATUS keyRecord(const std::wstring& up, uint32_t cls, std::vector<uint8_t>* b, uint32_t* fixed) {
    const Key& k = R().keys[up];
    std::wstring name = lastComponent(k.path);
    uint32_t nameBytes = uint32_t(name.size() * 2), classBytes = uint32_t(k.keyClass.size() * 2);
    auto kids = children(up);
    uint32_t maxName = 0, maxClass = 0, maxValueName = 0, maxValueData = 0;
    for (const Key* c : kids) {
        maxName = std::max<uint32_t>(maxName, uint32_t(lastComponent(c->path).size() * 2));
        maxClass = std::max<uint32_t>(maxClass, uint32_t(c->keyClass.size() * 2));
    }
    for (auto& v : k.values) {
        maxValueName = std::max<uint32_t>(maxValueName, uint32_t(v.name.size() * 2));
        maxValueData = std::max<uint32_t>(maxValueData, uint32_t(v.data.size()));
    }
    b->assign(8, 0);  // LastWriteTime
    put32(*b, 0);     // TitleIndex
    switch (cls) {
    case 0:  // KeyBasicInformation
        put32(*b, nameBytes);
        putText(*b, name);
        *fixed = 16;
        return kst::SUCCESS;
    case 1:  // KeyNodeInformation
        // The class text follows the name, so its offset is the 24 fixed bytes plus the name: a
        // name of 3 characters puts it at 30. With no class the offset is all ones.
        put32(*b, classBytes ? 24 + nameBytes : 0xFFFFFFFF);
        put32(*b, classBytes);
        put32(*b, nameBytes);
        putText(*b, name);
        putText(*b, k.keyClass);
        *fixed = 24;
        return kst::SUCCESS;
    case 2:  // KeyFullInformation
        // Here the class is the only variable part, so it starts right at the end of the fixed 44
        // bytes: 12 from the common head and eight 32-bit fields.
        put32(*b, classBytes ? 44 : 0xFFFFFFFF);
        put32(*b, classBytes);
        put32(*b, uint32_t(kids.size()));
        put32(*b, maxName);
        put32(*b, maxClass);
        put32(*b, uint32_t(k.values.size()));
        put32(*b, maxValueName);
        put32(*b, maxValueData);
        putText(*b, k.keyClass);
        *fixed = 44;
        return kst::SUCCESS;
    case 3:  // KeyNameInformation
        // This record has no time or title index, so the common head written above is dropped
        // first.
        b->clear();
        put32(*b, uint32_t(k.path.size() * 2));
        putText(*b, k.path);
        *fixed = 4;
        return kst::SUCCESS;
    case 4:  // KeyCachedInformation
        put32(*b, uint32_t(kids.size()));
        put32(*b, maxName);
        put32(*b, uint32_t(k.values.size()));
        put32(*b, maxValueName);
        put32(*b, maxValueData);
        put32(*b, nameBytes);
        putText(*b, name);
        *fixed = 36;
        return kst::SUCCESS;
    default:
        return kst::INVALID_PARAMETER;
    }
}

// Counterpart of keyRecord for values: title index and type come first in each layout, and fixed
// is the size up to the first variable byte.
NTSTATUS valueRecord(const Value& v, uint32_t cls, std::vector<uint8_t>* b, uint32_t* fixed) {
    uint32_t nameBytes = uint32_t(v.name.size() * 2);
    b->clear();
    put32(*b, v.titleIndex);
    put32(*b, v.type);
    switch (cls) {
    case 0:  // KeyValueBasicInformation
        put32(*b, nameBytes);
        putText(*b, v.name);
        *fixed = 12;
        return kst::SUCCESS;
    case 1: {  // KeyValueFullInformation
        // The data starts at the next multiple of 4 after the name. A name of 3 characters ends at
        // 26, so the data goes to 28 and the resize below fills the two bytes between with zeros.
        uint32_t dataAt = (20 + nameBytes + 3) & ~3u;
        put32(*b, dataAt);
        put32(*b, uint32_t(v.data.size()));
        put32(*b, nameBytes);
        putText(*b, v.name);
        b->resize(dataAt, 0);
        b->insert(b->end(), v.data.begin(), v.data.end());
        *fixed = 20;
        return kst::SUCCESS;
    }
    case 2:  // KeyValuePartialInformation
        put32(*b, uint32_t(v.data.size()));
        b->insert(b->end(), v.data.begin(), v.data.end());
        *fixed = 12;
        return kst::SUCCESS;
    default:
        return kst::INVALID_PARAMETER;
    }
}

Value* findValue(Key& k, const std::wstring& name) { return k.find(name); }

// --- the operations, for kernel-mode (the driver) and user-mode (sys::) callers ---------------------

struct Open {
    uint32_t root;
    std::wstring name;
    bool kernelHandle;
    bool checked;
};

// Serves both open and create. A create on an existing key just opens it: disposition is 2 and the
// given class is ignored. A new key sets disposition to 1. out is written only on success.
NTSTATUS doOpen(const Open& o, bool kernelMode, bool create, const std::wstring& keyClass, uint32_t* disposition,
                uint32_t* out) {
    std::wstring up, spelled;
    NTSTATUS s = fullPath(o.root, o.name, kernelMode, &up, &spelled);
    if (!ntSuccess(s)) return s;
    auto& r = R();
    if (r.keys.count(up)) {
        // An existing key is checked itself, while creation below checks the parent, since the new
        // key cannot be in question yet. Missing keys are reported before any refusal.
        if (o.checked && isRefused(up)) return kst::ACCESS_DENIED;
        if (disposition) *disposition = 2;
    } else {
        if (!create) return kst::OBJECT_NAME_NOT_FOUND;
        std::wstring parent = parentOf(up);
        // Only the last component can be created; a missing intermediate key fails the call,
        // unlike regAddKey, which fills in the whole chain.
        if (parent.empty() || !r.keys.count(parent)) return kst::OBJECT_NAME_NOT_FOUND;
        if (o.checked && isRefused(parent)) return kst::ACCESS_DENIED;
        // The stored path extends the parent's own spelling, so upper-casing it gives up again,
        // even when the caller came through a link or wrote the parent in another case.
        r.keys[up] = Key{r.keys[parent].path + L"\\" + lastComponent(spelled), keyClass, {}, {}};
        if (disposition) *disposition = 1;
    }
    *out = newHandle(up, o.kernelHandle);
    return kst::SUCCESS;
}

// Separates a handle the caller may not use (kInvalidHandle) from a valid one whose key is gone
// (kKeyDeleted). s is written only when null is returned.
Key* keyOf(uint32_t handle, bool kernelMode, NTSTATUS* s) {
    Handle* h = handleOf(handle, kernelMode);
    if (!h) {
        *s = kInvalidHandle;
        return nullptr;
    }
    auto it = R().keys.find(h->key);
    if (it == R().keys.end()) {
        *s = kKeyDeleted;
        return nullptr;
    }
    return &it->second;
}

// Values come in creation order, subkeys in path order. The index is tested before the class, so
// an index equal to the count ends the enumeration with kNoMoreEntries even for an unknown class.
NTSTATUS doEnumerate(uint32_t handle, bool kernelMode, bool values, uint32_t index, uint32_t cls, void* buffer,
                     uint32_t length, uint32_t* result) {
    NTSTATUS s;
    Key* k = keyOf(handle, kernelMode, &s);
    if (!k) return s;
    std::vector<uint8_t> rec;
    uint32_t fixed = 0;
    if (values) {
        if (index >= k->values.size()) return kNoMoreEntries;
        s = valueRecord(k->values[index], cls, &rec, &fixed);
    } else {
        auto kids = children(upper(k->path));
        if (index >= kids.size()) return kNoMoreEntries;
        s = keyRecord(upper(kids[index]->path), cls, &rec, &fixed);
    }
    return ntSuccess(s) ? answer(rec, fixed, buffer, length, result) : s;
}

NTSTATUS doQueryKey(uint32_t handle, bool kernelMode, uint32_t cls, void* buffer, uint32_t length, uint32_t* result) {
    NTSTATUS s;
    Key* k = keyOf(handle, kernelMode, &s);
    if (!k) return s;
    std::vector<uint8_t> rec;
    uint32_t fixed = 0;
    s = keyRecord(upper(k->path), cls, &rec, &fixed);
    return ntSuccess(s) ? answer(rec, fixed, buffer, length, result) : s;
}

NTSTATUS doQueryValue(uint32_t handle, bool kernelMode, const std::wstring& name, uint32_t cls, void* buffer,
                      uint32_t length, uint32_t* result) {
    NTSTATUS s;
    Key* k = keyOf(handle, kernelMode, &s);
    if (!k) return s;
    Value* v = findValue(*k, name);
    if (!v) return kst::OBJECT_NAME_NOT_FOUND;
    std::vector<uint8_t> rec;
    uint32_t fixed = 0;
    s = valueRecord(*v, cls, &rec, &fixed);
    return ntSuccess(s) ? answer(rec, fixed, buffer, length, result) : s;
}

// Replacing keeps the position and first spelling of the value, so byName stays correct without an
// update. Zero size stores an empty value.
NTSTATUS doSetValue(uint32_t handle, bool kernelMode, const std::wstring& name, uint32_t titleIndex, uint32_t type,
                    const uint8_t* data, uint32_t size) {
    NTSTATUS s;
    Key* k = keyOf(handle, kernelMode, &s);
    if (!k) return s;
    std::vector<uint8_t> bytes(data, data + size);
    if (Value* v = findValue(*k, name))
        *v = Value{v->name, titleIndex, type, bytes};
    else
        k->add(Value{name, titleIndex, type, bytes});
    return kst::SUCCESS;
}

NTSTATUS doDeleteValue(uint32_t handle, bool kernelMode, const std::wstring& name) {
    NTSTATUS s;
    Key* k = keyOf(handle, kernelMode, &s);
    if (!k) return s;
    return k->erase(name) ? kst::SUCCESS : kst::OBJECT_NAME_NOT_FOUND;
}

NTSTATUS doClose(uint32_t handle, bool kernelMode) {
    // The access test comes before the erase, so user mode cannot close a kernel handle or one of
    // another process.
    if (!handleOf(handle, kernelMode)) return kInvalidHandle;
    R().handles.erase(handle);
    return kst::SUCCESS;
}

void journal(const std::wstring& line) { R().journal.push_back(line); }

// For the journal only: it ignores who may use the handle and gives "?" for an unknown handle or a
// deleted key instead of failing.
std::wstring pathOfHandle(uint32_t handle) {
    auto it = R().handles.find(handle);
    if (it == R().handles.end()) return L"?";
    auto k = R().keys.find(it->second.key);
    return k == R().keys.end() ? L"?" : k->second.path;
}

// --- user memory, as the services read and write it ---------------------------------------------------

bool readString(uint32_t address, std::wstring* out) {
    uint8_t h[8];
    if (!ks::userRead(address, h, 8)) return false;
    uint32_t bytes = uint32_t(h[0]) | uint32_t(h[1]) << 8;
    if (bytes & 1) return false;
    out->assign(bytes / 2, L'\0');
    return !bytes || ks::userRead(kReadLe32(h + 4), &(*out)[0], bytes);
}

// Takes only the root handle and the name from the 32-bit structure; kernelHandle and checked keep
// what the caller set. A null name pointer counts as an empty name, which fullPath accepts only
// together with a root.
bool readAttributes(uint32_t address, Open* o) {
    uint8_t a[24];
    if (!ks::userRead(address, a, 24)) return false;
    o->root = kReadLe32(a + 4);
    uint32_t name = kReadLe32(a + 8);
    o->name.clear();
    return !name || readString(name, &o->name);
}

bool write32(uint32_t address, uint32_t v) {
    uint8_t b[4];
    kWriteLe32(b, v);
    return ks::userWrite(address, b, 4);
}

// Carries a result from the local buffer to user memory. Truncated data is delivered as well, and
// the needed size is also reported for BUFFER_TOO_SMALL so the caller can retry. Other failures
// write nothing. A failed write replaces the status with kAccessViolation.
NTSTATUS toCaller(NTSTATUS s, const std::vector<uint8_t>& local, uint32_t result, uint32_t buffer,
                  uint32_t resultLength) {
    if (ntSuccess(s) || s == kBufferOverflow) {
        // result is the full record size and may exceed the buffer, so the copy is limited to what
        // local holds.
        uint32_t n = std::min<uint32_t>(result, uint32_t(local.size()));
        if (n && !ks::userWrite(buffer, local.data(), n)) return kAccessViolation;
    }
    if ((ntSuccess(s) || s == kBufferOverflow || s == kst::BUFFER_TOO_SMALL) && !write32(resultLength, result))
        return kAccessViolation;
    return s;
}

}  // namespace

// --- the layer's registry calls (kernel mode) ------------------------------------------------------------

namespace ks {

bool userProbe(uint32_t address, uint32_t bytes, uint32_t alignment, bool) {
    kfake::requireIrql("userProbe", kfake::kApcLevel);
    // An empty range passes before the address is looked at, so even a misaligned address is
    // accepted with it.
    if (!bytes) return true;
    // Address 6 with alignment 4 fails here. The 16 MiB limit also bounds the scratch buffer
    // allocated next.
    if ((alignment > 1 && address % alignment) || bytes > 0x01000000) return false;
    std::vector<uint8_t> scratch(bytes);
    return userRead(address, scratch.data(), bytes);
}

NTSTATUS regOpenKey(const KString& path, const KeyOpen& how, KsHandle* out) {
    kfake::requireIrql("regOpenKey", kfake::kPassiveLevel);
    std::lock_guard<std::recursive_mutex> g(R().m);
    // Recorded before the attempt, so failed calls are in the journal too. With a root the line
    // reads as the root's path, a bar and the relative name.
    journal(L"open " + (how.root ? pathOfHandle(handleValue(how.root)) + L"|" : L"") + text(path));
    uint32_t h = 0;
    NTSTATUS s =
        doOpen(Open{handleValue(how.root), text(path), how.owner == KeyOwner::Kernel, how.check == KeyCheck::Caller},
               true, false, L"", nullptr, &h);
    // Left unchanged on failure. The same holds for regCreateKey.
    if (ntSuccess(s)) *out = userHandle(h);
    return s;
}

NTSTATUS regCreateKey(const KString& path, const KeyOpen& how, uint32_t, const KString* keyClass, uint32_t,
                      uint32_t* disposition, KsHandle* out) {
    kfake::requireIrql("regCreateKey", kfake::kPassiveLevel);
    std::lock_guard<std::recursive_mutex> g(R().m);
    journal(L"create " + (how.root ? pathOfHandle(handleValue(how.root)) + L"|" : L"") + text(path));
    uint32_t h = 0;
    NTSTATUS s =
        doOpen(Open{handleValue(how.root), text(path), how.owner == KeyOwner::Kernel, how.check == KeyCheck::Caller},
               true, true, keyClass ? text(*keyClass) : L"", disposition, &h);
    if (ntSuccess(s)) *out = userHandle(h);
    return s;
}

void regClose(KsHandle h) {
    kfake::requireIrql("regClose", kfake::kPassiveLevel);
    std::lock_guard<std::recursive_mutex> g(R().m);
    // Has to come before doClose, because afterwards the handle is unknown and the line would only
    // show "?".
    journal(L"close " + pathOfHandle(handleValue(h)));
    doClose(handleValue(h), true);
}

NTSTATUS regEnumerateKey(KsHandle h, uint32_t index, uint32_t cls, void* buffer, uint32_t length, uint32_t* result) {
    kfake::requireIrql("regEnumerateKey", kfake::kPassiveLevel);
    std::lock_guard<std::recursive_mutex> g(R().m);
    journal(L"enumKey " + pathOfHandle(handleValue(h)) + L" " + std::to_wstring(index));
    return doEnumerate(handleValue(h), true, false, index, cls, buffer, length, result);
}

NTSTATUS regEnumerateValue(KsHandle h, uint32_t index, uint32_t cls, void* buffer, uint32_t length, uint32_t* result) {
    kfake::requireIrql("regEnumerateValue", kfake::kPassiveLevel);
    std::lock_guard<std::recursive_mutex> g(R().m);
    journal(L"enumValue " + pathOfHandle(handleValue(h)) + L" " + std::to_wstring(index));
    return doEnumerate(handleValue(h), true, true, index, cls, buffer, length, result);
}

NTSTATUS regQueryKey(KsHandle h, uint32_t cls, void* buffer, uint32_t length, uint32_t* result) {
    kfake::requireIrql("regQueryKey", kfake::kPassiveLevel);
    std::lock_guard<std::recursive_mutex> g(R().m);
    journal(L"queryKey " + pathOfHandle(handleValue(h)) + L" " + std::to_wstring(cls));
    return doQueryKey(handleValue(h), true, cls, buffer, length, result);
}

NTSTATUS regQueryValue(KsHandle h, const KString& name, uint32_t cls, void* buffer, uint32_t length, uint32_t* result) {
    kfake::requireIrql("regQueryValue", kfake::kPassiveLevel);
    std::lock_guard<std::recursive_mutex> g(R().m);
    journal(L"queryValue " + pathOfHandle(handleValue(h)) + L" " + text(name));
    return doQueryValue(handleValue(h), true, text(name), cls, buffer, length, result);
}

NTSTATUS regSetValue(KsHandle h, const KString& name, uint32_t titleIndex, uint32_t type, const void* data,
                     uint32_t size) {
    kfake::requireIrql("regSetValue", kfake::kPassiveLevel);
    std::lock_guard<std::recursive_mutex> g(R().m);
    journal(L"setValue " + pathOfHandle(handleValue(h)) + L" " + text(name));
    return doSetValue(handleValue(h), true, text(name), titleIndex, type, static_cast<const uint8_t*>(data), size);
}

NTSTATUS regDeleteValue(KsHandle h, const KString& name) {
    kfake::requireIrql("regDeleteValue", kfake::kPassiveLevel);
    std::lock_guard<std::recursive_mutex> g(R().m);
    journal(L"deleteValue " + pathOfHandle(handleValue(h)) + L" " + text(name));
    return doDeleteValue(handleValue(h), true, text(name));
}

NTSTATUS regKeyObjectName(KsHandle h, wchar_t* buffer, uint32_t bytes, uint32_t* needed) {
    kfake::requireIrql("regKeyObjectName", kfake::kPassiveLevel);
    std::lock_guard<std::recursive_mutex> g(R().m);
    journal(L"name " + pathOfHandle(handleValue(h)));
    NTSTATUS s;
    Key* k = keyOf(handleValue(h), true, &s);
    if (!k) return s;
    *needed = uint32_t(k->path.size() * 2);
    if (*needed > bytes) return static_cast<NTSTATUS>(0xC0000004);
    memcpy(buffer, k->path.data(), *needed);
    return kst::SUCCESS;
}

void installServiceHooks() { R().hooks = true; }

}  // namespace ks

// --- what the tests drive --------------------------------------------------------------------------------

namespace kfake {

// Returns to the state at start-up, including the handle counters, so each test sees the same
// handle numbers. Handles kept from before the reset must not be used again, as their numbers are
// given out anew.
void registryReset() {
    auto& r = R();
    std::lock_guard<std::recursive_mutex> g(r.m);
    r.keys.clear();
    r.links.clear();
    r.refused.clear();
    r.handles.clear();
    r.journal.clear();
    r.nextKernel = 0x80000004;
    r.nextUser = 0x104;
    r.hooks = false;
}

// Creates missing ancestors without a class; existing ones keep spelling and class. For \A\B\C the
// loop adds \A and \A\B, then the key itself follows. On an existing key only the class is
// replaced. Links are not followed here.
void regAddKey(const std::wstring& path, const std::wstring& keyClass) {
    std::lock_guard<std::recursive_mutex> g(R().m);
    for (size_t at = path.find(L'\\', 1); at != std::wstring::npos; at = path.find(L'\\', at + 1)) {
        std::wstring up = upper(path.substr(0, at));
        if (!R().keys.count(up)) R().keys[up] = Key{path.substr(0, at), L"", {}, {}};
    }
    auto& k = R().keys[upper(path)];
    if (k.path.empty()) k.path = path;
    k.keyClass = keyClass;
}

void regAddLink(const std::wstring& link, const std::wstring& target) {
    std::lock_guard<std::recursive_mutex> g(R().m);
    R().links[upper(link)] = target;
}

// The current class is passed along because regAddKey overwrites it; a plain empty string would
// erase the class of an existing key.
void regSetValue(const std::wstring& key, const std::wstring& name, uint32_t type, const std::vector<uint8_t>& data) {
    std::lock_guard<std::recursive_mutex> g(R().m);
    regAddKey(key, R().keys.count(upper(key)) ? R().keys[upper(key)].keyClass : L"");
    Key& k = R().keys[upper(key)];
    if (Value* v = findValue(k, name))
        *v = Value{v->name, 0, type, data};
    else
        k.add(Value{name, 0, type, data});
}

void regSetString(const std::wstring& key, const std::wstring& name, const std::wstring& t) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(t.c_str());
    // The terminator is stored as part of the data: "ab" takes 6 bytes.
    regSetValue(key, name, REG_SZ, std::vector<uint8_t>(p, p + (t.size() + 1) * 2));
}

// Follows links, unlike the functions that set up keys, so a key can be checked through the same
// path the driver used.
bool regHasKey(const std::wstring& path) {
    std::lock_guard<std::recursive_mutex> g(R().m);
    return R().keys.count(resolveLinks(upper(path))) != 0;
}

std::vector<std::wstring> regValueNames(const std::wstring& key) {
    std::lock_guard<std::recursive_mutex> g(R().m);
    std::vector<std::wstring> out;
    auto it = R().keys.find(resolveLinks(upper(key)));
    if (it != R().keys.end())
        for (auto& v : it->second.values) out.push_back(v.name);
    return out;
}

std::vector<std::wstring> regSubkeyNames(const std::wstring& key) {
    std::lock_guard<std::recursive_mutex> g(R().m);
    std::vector<std::wstring> out;
    for (const Key* k : children(resolveLinks(upper(key)))) out.push_back(lastComponent(k->path));
    return out;
}

void regRefuse(const std::wstring& path) {
    std::lock_guard<std::recursive_mutex> g(R().m);
    R().refused.insert(upper(path));
}

// A reference to the live list: later registry calls extend it and regClearJournal empties it, so
// copy it to compare two moments.
const std::vector<std::wstring>& regJournal() { return R().journal; }
void regClearJournal() {
    std::lock_guard<std::recursive_mutex> g(R().m);
    R().journal.clear();
}
// Counts kernel handles and those of every process together; comparing it before and after a run
// shows handles left open.
long regOpenHandles() {
    std::lock_guard<std::recursive_mutex> g(R().m);
    return long(R().handles.size());
}
bool serviceHooksInstalled() { return R().hooks; }

namespace sys {

NTSTATUS close(uint32_t handle) {
    std::lock_guard<std::recursive_mutex> g(R().m);
    return doClose(handle, false);
}

static NTSTATUS openOrCreate(bool create, uint32_t keyHandle, uint32_t attributes, uint32_t keyClass,
                             uint32_t disposition) {
    std::lock_guard<std::recursive_mutex> g(R().m);
    // User-mode callers get a user handle and are always subject to the refused set.
    Open o{0, L"", false, true};
    if (!readAttributes(attributes, &o)) return kAccessViolation;
    std::wstring cls;
    if (keyClass && !readString(keyClass, &cls)) return kAccessViolation;
    // Kernel handles have the top bit set, so they are rejected as a root before any lookup.
    if (o.root && int32_t(o.root) < 0) return kInvalidHandle;
    uint32_t disp = 0, h = 0;
    NTSTATUS s = doOpen(o, false, create, cls, &disp, &h);
    if (!ntSuccess(s)) return s;
    // If the caller cannot be told its handle, it could never close it, so the handle is closed
    // again here. A key created by this call remains.
    if (!write32(keyHandle, h) || (create && disposition && !write32(disposition, disp))) {
        doClose(h, false);
        return kAccessViolation;
    }
    return s;
}

NTSTATUS createKey(uint32_t keyHandle, uint32_t, uint32_t attributes, uint32_t, uint32_t keyClass, uint32_t,
                   uint32_t disposition) {
    return openOrCreate(true, keyHandle, attributes, keyClass, disposition);
}

NTSTATUS openKey(uint32_t keyHandle, uint32_t, uint32_t attributes) {
    return openOrCreate(false, keyHandle, attributes, 0, 0);
}

static NTSTATUS enumerate(bool values, uint32_t handle, uint32_t index, uint32_t cls, uint32_t buffer, uint32_t length,
                          uint32_t resultLength) {
    std::lock_guard<std::recursive_mutex> g(R().m);
    // The operation fills this local copy, because user memory is reached only through
    // ks::userWrite in toCaller.
    std::vector<uint8_t> local(length);
    uint32_t result = 0;
    NTSTATUS s = doEnumerate(handle, false, values, index, cls, local.data(), length, &result);
    return toCaller(s, local, result, buffer, resultLength);
}

NTSTATUS enumerateKey(uint32_t handle, uint32_t index, uint32_t cls, uint32_t buffer, uint32_t length,
                      uint32_t resultLength) {
    return enumerate(false, handle, index, cls, buffer, length, resultLength);
}

NTSTATUS enumerateValueKey(uint32_t handle, uint32_t index, uint32_t cls, uint32_t buffer, uint32_t length,
                           uint32_t resultLength) {
    return enumerate(true, handle, index, cls, buffer, length, resultLength);
}

NTSTATUS queryValueKey(uint32_t handle, uint32_t name, uint32_t cls, uint32_t buffer, uint32_t length,
                       uint32_t resultLength) {
    std::lock_guard<std::recursive_mutex> g(R().m);
    std::wstring n;
    if (!readString(name, &n)) return kAccessViolation;
    std::vector<uint8_t> local(length);
    uint32_t result = 0;
    NTSTATUS s = doQueryValue(handle, false, n, cls, local.data(), length, &result);
    return toCaller(s, local, result, buffer, resultLength);
}

NTSTATUS setValueKey(uint32_t handle, uint32_t name, uint32_t titleIndex, uint32_t type, uint32_t data, uint32_t size) {
    std::lock_guard<std::recursive_mutex> g(R().m);
    std::wstring n;
    if (!readString(name, &n)) return kAccessViolation;
    std::vector<uint8_t> bytes(size);
    // All user data is read before the value is touched, so a bad address leaves the old value as
    // it was.
    if (size && !ks::userRead(data, bytes.data(), size)) return kAccessViolation;
    return doSetValue(handle, false, n, titleIndex, type, bytes.data(), size);
}

NTSTATUS deleteKey(uint32_t handle) {
    std::lock_guard<std::recursive_mutex> g(R().m);
    NTSTATUS s;
    Key* k = keyOf(handle, false, &s);
    if (!k) return s;
    // Copied out of the key first, since the erase below destroys the Key that k points to.
    std::wstring up = upper(k->path);
    // Subkeys have to be deleted first; values do not matter and vanish with the key. Open
    // handles, including this one, stay in the table until closed and answer kKeyDeleted.
    if (!children(up).empty()) return kCannotDelete;
    R().keys.erase(up);
    return kst::SUCCESS;
}

NTSTATUS deleteValueKey(uint32_t handle, uint32_t name) {
    std::lock_guard<std::recursive_mutex> g(R().m);
    std::wstring n;
    if (!readString(name, &n)) return kAccessViolation;
    return doDeleteValue(handle, false, n);
}

NTSTATUS queryKey(uint32_t handle, uint32_t cls, uint32_t buffer, uint32_t length, uint32_t resultLength) {
    std::lock_guard<std::recursive_mutex> g(R().m);
    std::vector<uint8_t> local(length);
    uint32_t result = 0;
    NTSTATUS s = doQueryKey(handle, false, cls, local.data(), length, &result);
    return toCaller(s, local, result, buffer, resultLength);
}

}  // namespace sys

}  // namespace kfake
