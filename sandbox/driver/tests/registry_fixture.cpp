/*
 * Plays the programs whose registry calls the driver redirects, and sets up the registry and
 * sandboxes they run against. A UserProcess call becomes the current process, lays out its
 * arguments in simulated user memory as a 32-bit program would, and offers the call to the hook.
 * If the hook declines, the saved routine runs with the same arguments, so a test sees what the
 * program would see. The handled counter tells the two ways apart. Key deletion and close differ:
 * the hook is told first and the saved routine runs regardless.
 */
#include <windows.h>

#include "registry_fixture.h"

namespace drvtest {

// Both sandboxes redirect this one source, each to a target under its own registry root, so tests
// can tell whose copy a call reached.
const wchar_t kSource[] = L"\\REGISTRY\\MACHINE\\SOFTWARE\\Vendor";
const wchar_t kTargetA[] = L"\\REGISTRY\\USER\\ZavoRoot\\Machine\\Vendor";
const wchar_t kTargetB[] = L"\\REGISTRY\\USER\\ZavoRoot2\\Vendor";

// Reads a counted name out of an information record. The length is in bytes and may describe more
// than a short buffer received, so it is cut to what is there: 18 bytes claimed with 8 present
// give 4 characters.
std::wstring nameOf(const std::vector<uint8_t>& r, uint32_t lengthAt, uint32_t nameAt) {
    if (r.size() < nameAt) return L"";
    uint32_t bytes = std::min<uint32_t>(kReadLe32(r.data() + lengthAt), uint32_t(r.size() - nameAt));
    return std::wstring(reinterpret_cast<const wchar_t*>(r.data() + nameAt), bytes / 2);
}

// Builds the 8-byte counted string of a 32-bit program: length, capacity with the terminator, then
// the address of the text. For "V" these are 2 and 4. Both counts have 16 bits, so the text may
// have at most 32766 characters.
uint32_t UserProcess::counted(const std::wstring& s) const {
    // Memory has to be allocated as this process, because the address is used by its later calls.
    enter();
    uint32_t text = kfake::userString(s);
    uint8_t h[8] = {};
    h[0] = uint8_t(s.size() * 2);
    h[1] = uint8_t((s.size() * 2) >> 8);
    h[2] = uint8_t(s.size() * 2 + 2);
    h[3] = uint8_t((s.size() * 2 + 2) >> 8);
    kWriteLe32(h + 4, text);
    uint32_t at = kfake::userAlloc(8);
    kfake::userWriteBytes(at, h, 8);
    return at;
}

uint32_t UserProcess::attributes(uint32_t root, const std::wstring& name) const {
    uint32_t n = counted(name);
    // The last two words stay zero: no security descriptor and no quality of service.
    uint8_t a[24] = {};
    kWriteLe32(a, 24);
    kWriteLe32(a + 4, root);
    kWriteLe32(a + 8, n);
    kWriteLe32(a + 12, kreg::ObjCaseInsensitive);
    uint32_t at = kfake::userAlloc(24);
    kfake::userWriteBytes(at, a, 24);
    return at;
}

// One buffer is kept and grown on demand, so listing a large key does not allocate for each entry.
// The next call that uses it overwrites the contents, so results are copied out first.
uint32_t UserProcess::scratch(uint32_t bytes) {
    enter();
    if (bytes > scratchBytes_) {
        scratch_ = kfake::userAlloc(bytes);
        scratchBytes_ = bytes;
    }
    return scratch_;
}

// Allocated on first use, with zero meaning not yet, and shared by all later calls. It is not
// cleared in between.
uint32_t UserProcess::resultWord() {
    enter();
    if (!result_) result_ = kfake::userAlloc(4);
    return result_;
}

NTSTATUS UserProcess::open(const std::wstring& path, uint32_t* handle, uint32_t root) {
    uint32_t oa = attributes(root, path), h = kfake::userAlloc(4);
    NTSTATUS s;
    // True means that the hook has answered and s is set. Otherwise s is still unset and has to
    // come from the saved routine.
    if (khook::zwOpenKey(h, kreg::KeyRead, oa, &s))
        ++handled;
    else
        s = kfake::sys::openKey(h, kreg::KeyRead, oa);
    *handle = kReadLe32(kfake::userReadBytes(h, 4).data());
    return s;
}

NTSTATUS UserProcess::create(const std::wstring& path, uint32_t* handle, uint32_t* disposition) {
    uint32_t oa = attributes(0, path), h = kfake::userAlloc(4), d = kfake::userAlloc(4);
    NTSTATUS s;
    if (khook::zwCreateKey(h, kreg::KeyRead | kreg::KeyWrite, oa, 0, 0, 0, d, &s))
        ++handled;
    else
        s = kfake::sys::createKey(h, kreg::KeyRead | kreg::KeyWrite, oa, 0, 0, 0, d);
    *handle = kReadLe32(kfake::userReadBytes(h, 4).data());
    if (disposition) *disposition = kReadLe32(kfake::userReadBytes(d, 4).data());
    return s;
}

NTSTATUS UserProcess::setString(uint32_t handle, const std::wstring& name, const std::wstring& text) {
    // The stored size includes the terminator, so "ja" takes 6 bytes.
    uint32_t n = counted(name), data = kfake::userString(text), size = uint32_t((text.size() + 1) * 2);
    NTSTATUS s;
    if (khook::zwSetValueKey(handle, n, 0, REG_SZ, data, size, &s))
        ++handled;
    else
        s = kfake::sys::setValueKey(handle, n, 0, REG_SZ, data, size);
    return s;
}

NTSTATUS UserProcess::enumerate(bool values, uint32_t handle, uint32_t index, uint32_t infoClass, uint32_t length,
                                std::vector<uint8_t>* out, uint32_t* resultLength) {
    // A length of zero still needs a valid address, so 4 bytes are set aside while the call itself
    // is told zero.
    uint32_t buffer = scratch(length ? length : 4), result = resultWord();
    NTSTATUS s;
    bool h = values ? khook::zwEnumerateValueKey(handle, index, infoClass, buffer, length, result, &s)
                    : khook::zwEnumerateKey(handle, index, infoClass, buffer, length, result, &s);
    if (h)
        ++handled;
    else
        s = values ? kfake::sys::enumerateValueKey(handle, index, infoClass, buffer, length, result)
                   : kfake::sys::enumerateKey(handle, index, infoClass, buffer, length, result);
    uint32_t got = kReadLe32(kfake::userReadBytes(result, 4).data());
    if (resultLength) *resultLength = got;
    // The reported length can be the size needed and not the size written, so the copy is limited
    // to the buffer.
    if (out) *out = kfake::userReadBytes(buffer, std::min(got, length));
    return s;
}

std::vector<std::wstring> UserProcess::valueNames(uint32_t handle) {
    std::vector<std::wstring> names;
    std::vector<uint8_t> r;
    // Any status but success ends the list, including a record too long for the 512 bytes. The
    // limit on i stops a redirection that never reports the end.
    for (uint32_t i = 0; i < 100000 && enumerate(true, handle, i, kreg::ValueBasic, 512, &r) == kst::SUCCESS; ++i)
        names.push_back(nameOf(r, kreg::ValueBasicNameLength, kreg::ValueBasicName));
    return names;
}

std::vector<std::wstring> UserProcess::subkeyNames(uint32_t handle) {
    std::vector<std::wstring> names;
    std::vector<uint8_t> r;
    for (uint32_t i = 0; i < 100000 && enumerate(false, handle, i, kreg::KeyBasic, 512, &r) == kst::SUCCESS; ++i)
        names.push_back(nameOf(r, kreg::BasicNameLength, kreg::BasicName));
    return names;
}

// An empty result can mean a failed call or an empty string; pass status to tell them apart.
std::wstring UserProcess::queryString(uint32_t handle, const std::wstring& name, NTSTATUS* status) {
    uint32_t n = counted(name), buffer = scratch(512), result = resultWord();
    NTSTATUS s;
    if (khook::zwQueryValueKey(handle, n, kreg::ValuePartial, buffer, 512, result, &s))
        ++handled;
    else
        s = kfake::sys::queryValueKey(handle, n, kreg::ValuePartial, buffer, 512, result);
    if (status) *status = s;
    if (s != kst::SUCCESS) return L"";
    std::vector<uint8_t> r = kfake::userReadBytes(buffer, 512);
    // In the partial record the data size is at offset 8 and the data at 12. The terminators
    // stored with the text are then stripped, so 6 bytes become the two characters of "ja".
    uint32_t bytes = kReadLe32(r.data() + 8);
    std::wstring text(reinterpret_cast<const wchar_t*>(r.data() + 12), bytes / 2);
    while (!text.empty() && text.back() == 0) text.pop_back();
    return text;
}

NTSTATUS UserProcess::queryKey(uint32_t handle, uint32_t infoClass, uint32_t length, std::vector<uint8_t>* out,
                               uint32_t* resultLength) {
    uint32_t buffer = scratch(length ? length : 4), result = resultWord();
    NTSTATUS s;
    if (khook::zwQueryKey(handle, infoClass, buffer, length, result, &s))
        ++handled;
    else
        s = kfake::sys::queryKey(handle, infoClass, buffer, length, result);
    uint32_t got = kReadLe32(kfake::userReadBytes(result, 4).data());
    if (resultLength) *resultLength = got;
    if (out) *out = kfake::userReadBytes(buffer, std::min(got, length));
    return s;
}

NTSTATUS UserProcess::deleteValue(uint32_t handle, const std::wstring& name) {
    uint32_t n = counted(name);
    NTSTATUS s;
    if (khook::zwDeleteValueKey(handle, n, &s))
        ++handled;
    else
        s = kfake::sys::deleteValueKey(handle, n);
    return s;
}

NTSTATUS UserProcess::deleteKey(uint32_t handle) {
    enter();
    // The hook gives no answer here, so the call is not counted in handled. It runs before the
    // saved routine, while the handle still refers to the key.
    khook::zwDeleteKey(handle);
    return kfake::sys::deleteKey(handle);
}

NTSTATUS UserProcess::close(uint32_t handle) {
    enter();
    // Told before the real close, since afterwards the handle value no longer names this key.
    khook::zwClose(handle);
    return kfake::sys::close(handle);
}

void RegistryTest::SetUp() {
    DriverTest::SetUp();
    // A failed assertion in the base class only returns from the base's SetUp, so this one has to
    // stop by itself.
    if (HasFatalFailure()) return;
    kfake::regAddKey(L"\\REGISTRY\\MACHINE\\SYSTEM\\ControlSet001\\Services");
    kfake::regAddLink(L"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet", L"\\REGISTRY\\MACHINE\\SYSTEM\\ControlSet001");
    kfake::regAddKey(L"\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Perflib");
    kfake::regAddKey(kSource);
    kfake::regAddKey(kTargetA);
    CreateRequest req;
    req.regRules = {{kSource, kTargetA}};
    req.regExclusions = {std::wstring(kSource) + L"\\Private"};
    // The sandbox must exist first, because its handle goes into the request that adds the member
    // process.
    ASSERT_EQ(create(build(req), &sandboxA_), kst::SUCCESS);
    ASSERT_EQ(ioctl(IOCTL_ZAVODRV_ADD_PROCESS, handleInput(sandboxA_, {kMemberPid, 0}), 0).status, kst::SUCCESS);
}

void RegistryTest::addSandboxB() {
    kfake::regAddKey(kTargetB);
    CreateRequest req;
    // A different id and registry root keep this sandbox apart from the first, although both
    // redirect the same source.
    req.id[0] = 0x42;
    req.registryRoot = L"ZavoRoot2";
    req.regRules = {{kSource, kTargetB}};
    ASSERT_EQ(create(build(req), &sandboxB_), kst::SUCCESS);
    ASSERT_EQ(ioctl(IOCTL_ZAVODRV_ADD_PROCESS, handleInput(sandboxB_, {kMemberBPid, 0}), 0).status, kst::SUCCESS);
}

void RegistryTest::TearDown() {
    // A test may end as any process, so the service is made current before the cleanup.
    kfake::setCurrent(kServicePid, kServiceTid);
    // Views hold open keys and are dropped while the manager still exists. It is null if the
    // set-up stopped early.
    if (g_driver.sandboxMgr) g_driver.sandboxMgr->dropAllViews();
    DriverTest::TearDown();
}

}  // namespace drvtest
