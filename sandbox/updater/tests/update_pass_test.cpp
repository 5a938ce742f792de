// The update pass with its seams: the service manager's states, the console box, the setup
// process and the clock are faked; the registry root is a scratch key of the current user;
// downloads come from a table. Lists are signed with a key made for the test run.
#include <gtest/gtest.h>


#include <map>

#include "codecs.h"
#include "net_diag.h"
#include "pxbf_streams.h"
#include "test_env.h"
#include "update_pass.h"
#include "update_signature.h"
#include "updater_test_support.h"

#include <shlwapi.h>

using namespace zavoupd;

namespace {

// Tests the update pass in two stages: applying a setup that waits in the update folder, and
// checking a server for a newer one. The fixture joins a fake host, a scratch registry key and a
// temporary program folder, and signs its lists with a key generated during the run. Most tests
// answer downloads from a table and judge the pass by its debug lines, recorded requests, command
// lines and the files left behind. The last two use the real download layer against local HTTP
// servers. Debug text collects in one global string, so tests clear it before the step they
// examine.
std::string g_debug;
void collectDebug(const char* text) { g_debug += text; }

std::string utf16(const std::wstring& text) {
    // The length is given because the bytes are raw data; on Windows a wchar_t is one 16-bit unit,
    // written low byte first.
    std::string bytes("\xFF\xFE", 2);
    for (wchar_t c : text) {
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>((c >> 8) & 0xFF);
    }
    return bytes;
}

std::string lastLine(const std::string& text) {
    if (text.empty()) return {};
    const size_t end = text.size() - 1;
    // The search starts before the final newline, so it finds the end of the line above. For
    // "a\nb\n" that is index 1 and the result is "b\n", newline included.
    const size_t start = text.rfind('\n', end - 1);
    return text.substr(start == std::string::npos ? 0 : start + 1);
}

// An RSA-2048 pair that lives as long as the object.
class Signer {
public:
    Signer() {
        // CRYPT_VERIFYCONTEXT keeps the key in memory, with no stored key container to clean up.
        if (!CryptAcquireContextW(&provider_, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) return;
        // The upper 16 bits of the flags carry the key length. If this or the export fails,
        // publicKey stays empty, and the fixture's SetUp checks for that.
        if (!CryptGenKey(provider_, AT_SIGNATURE, (2048u << 16) | CRYPT_EXPORTABLE, &key_)) return;
        DWORD size = 0;
        // Without a buffer, the call returns the size of the key blob; the second call fills it.
        CryptExportKey(key_, 0, PUBLICKEYBLOB, 0, nullptr, &size);
        publicKey.resize(size);
        if (!CryptExportKey(key_, 0, PUBLICKEYBLOB, 0, publicKey.data(), &size)) publicKey.clear();
    }
    ~Signer() {
        if (key_) CryptDestroyKey(key_);
        if (provider_) CryptReleaseContext(provider_, 0);
    }
    // Big-endian, as signing tools write it.
    std::string sign(const std::string& data) const {
        HCRYPTHASH hash = 0;
        if (!CryptCreateHash(provider_, CALG_SHA_256, 0, 0, &hash)) return {};
        CryptHashData(hash, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0);
        DWORD size = 0;
        // The same two steps as for the key: the size first, then the signature itself.
        CryptSignHashW(hash, AT_SIGNATURE, nullptr, 0, nullptr, &size);
        std::string out(size, '\0');
        const bool ok = CryptSignHashW(hash, AT_SIGNATURE, nullptr, 0, reinterpret_cast<BYTE*>(&out[0]), &size);
        CryptDestroyHash(hash);
        // CryptoAPI gives the signature low byte first, so it is reversed. An empty string means
        // that signing failed.
        return ok ? std::string(out.rbegin(), out.rend()) : std::string();
    }
    std::vector<unsigned char> publicKey;

private:
    HCRYPTPROV provider_ = 0;
    HCRYPTKEY key_ = 0;
};

// Made on first use and shared by later tests, so one key pair serves the whole run.
const Signer& updateSigner() {
    static Signer s;
    return s;
}
// A second valid key pair: its signatures are well formed but do not belong to the key the pass
// was given.
const Signer& otherSigner() {
    static Signer s;
    return s;
}

// What one service query gives back: ok is the return value, the other two go to the out
// parameters.
struct ServiceAnswer {
    bool ok;
    DWORD state;
    DWORD error;
};

class FakeHost : public PassHost {
public:
    void reportStatus(DWORD state, DWORD hint) override { reports.push_back({state, hint}); }
    DWORD tickCount() override { return now; }
    // Moves the fake clock without waiting, so a pass that waits for seconds finishes at once.
    void sleep(DWORD ms) override { now += ms; }
    bool queryServiceState(const wchar_t* name, DWORD* state, DWORD* error) override {
        auto it = services.find(name);
        // A name missing from the table counts as a service that is not installed, which a query
        // refused for another reason must not be mistaken for.
        const ServiceAnswer a = it == services.end() ? ServiceAnswer{false, 0, ERROR_SERVICE_DOES_NOT_EXIST} : it->second;
        *state = a.state;
        *error = a.error;
        return a.ok;
    }
    // Checks the exact title, text and time-out on each call, then gives the prepared answer. A
    // false messageShown stands for a box that could not be displayed.
    bool sendConsoleMessage(const wchar_t* title, const wchar_t* text, DWORD timeout, DWORD* out) override {
        ++asked;
        EXPECT_STREQ(title, L"Lorrow Runtime Update Service");
        EXPECT_STREQ(text, L"New version found. Do you want to upgrade to it?");
        EXPECT_EQ(timeout, 30u);
        *out = answer;
        return messageShown;
    }
    bool createSetupProcess(wchar_t* commandLine, PROCESS_INFORMATION* info) override {
        // Kept as a copy, because the buffer belongs to the caller.
        commandLines.push_back(commandLine);
        // What was checked must be what runs: the file cannot be changed or removed now.
        HANDLE w = CreateFileW(setupPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        // Both attempts must fail: opening for writing, and, if that was refused, deleting. This
        // holds while the pass has the file open without sharing write or delete access.
        replaceBlocked = w == INVALID_HANDLE_VALUE && !DeleteFileW(setupPath.c_str());
        if (w != INVALID_HANDLE_VALUE) CloseHandle(w);
        // Tested after the lock check, so replaceBlocked is also set for a start that fails.
        if (!processStarts) return false;
        STARTUPINFOW si = {};
        si.cb = sizeof si;
        // A real short process, so the pass has a true handle to wait on; its exit code 3 is
        // expected in the debug text. The array is writable, as CreateProcessW requires.
        wchar_t cmd[] = L"cmd.exe /c exit 3";
        return CreateProcessW(nullptr, cmd, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, info) != 0;
    }

    std::vector<std::pair<DWORD, DWORD>> reports;
    DWORD now = 1000;
    // By default the service is stopped and ZAVODRV is absent, which lets a pending update run
    // without a compatibility check.
    std::map<std::wstring, ServiceAnswer> services{{L"ZAVOSVC", {true, SERVICE_STOPPED, 0}}};
    DWORD answer = IDYES;
    bool messageShown = true;
    int asked = 0;
    bool processStarts = true;
    bool replaceBlocked = false;
    std::wstring setupPath;
    std::vector<std::wstring> commandLines;
};

// Downloads answered from a table; every (URL, target) is recorded.
class TablePass : public UpdatePass {
public:
    using UpdatePass::UpdatePass;
    std::map<std::wstring, std::string> served;
    std::vector<std::pair<std::wstring, std::wstring>> requests;

protected:
    bool downloadToFile(UpdateCheckContext*, const std::wstring& url, const std::wstring& target,
                        bool* fetched) override {
        requests.push_back({url, target});
        auto it = served.find(url);
        // The bytes go to the real target file, because the pass reads, verifies and holds that
        // file afterwards. An unknown URL is a failed download.
        const bool ok = it != served.end() && wltest::WriteWholeFile(target, it->second);
        // The caller may pass no flag; when it does, the flag equals the result.
        if (fetched) *fetched = ok;
        return ok;
    }
    // The list read: when `swappedList` is set, its first read gives those bytes and every
    // later one the file's own, as if the file changed between two reads.
    bool readUpdateFile(const std::wstring& path, std::string* bytes, DWORD limit) override {
        // Compares the last 11 characters, the length of version.dat, so version.dat.sig is read
        // normally.
        if (!swappedList.empty() && path.size() >= 11 && path.compare(path.size() - 11, 11, L"version.dat") == 0) {
            *bytes = swappedList;
            // Clearing it makes the swap happen once; a test that needs it again has to set it
            // again.
            swappedList.clear();
            return true;
        }
        return UpdatePass::readUpdateFile(path, bytes, limit);
    }

public:
    std::string swappedList;
};

const std::string kSetup = "MZ stand-in setup bytes \x01\x02\x03";

// The list carries this checksum as decimal text, unlike the SHA-256, which is in hex.
std::string crcText(const std::string& bytes) { return std::to_string(crc32Update(0, bytes.data(), bytes.size())); }
// Widens byte by byte, which is right for the ASCII text used here.
std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// The attributes of a list for kSetup; `extra` is appended, `drop` removes one by name.
std::string listFor(const std::string& setup, const std::wstring& version, const std::wstring& type,
                    const std::wstring& extra = L"", const std::vector<std::wstring>& drop = {}) {
    // The attributes describe the setup correctly by default, so a row that drops or changes one
    // tests that point alone. The map also fixes their order by name.
    std::map<std::wstring, std::wstring> a = {{L"installer_url", L"http://127.0.0.1:1/zavo_setup.exe"},
                                              {L"version", version},
                                              {L"type", type},
                                              {L"size", std::to_wstring(setup.size())},
                                              {L"checksum", wide(crcText(setup))},
                                              {L"sha256", wide(sha256OfBytes(setup.data(), setup.size()))}};
    for (const auto& d : drop) a.erase(d);
    std::wstring body = L"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<update_info";
    for (const auto& kv : a) body += L" " + kv.first + L"=\"" + kv.second + L"\"";
    // The extra text goes in as it is, so it must start with a space.
    body += extra + L"></update_info>\r\n";
    return utf16(body);
}

class Pass : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        ASSERT_FALSE(updateSigner().publicKey.empty());
        // Process id and tick count keep the keys of parallel or earlier runs apart.
        keyPath = L"Software\\WareloomTests\\updsvc_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
                  std::to_wstring(GetTickCount());
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, keyPath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &root,
                                  nullptr),
                  ERROR_SUCCESS);
        pass.setProgramFolder(dir.path());
        pass.setRegistryRoot(root);
        pass.setPublicKey(updateSigner().publicKey);
        // The folder must exist before a test writes a setup or list into it.
        CreateDirectoryW(pass.updateFolder().c_str(), nullptr);
        host.setupPath = setupPath();
        g_debug.clear();
        // The sink is global, so TearDown takes it out again and later output does not land in
        // this test's text.
        setDebugSink(collectDebug);
        context.folder = pass.updateFolder();
    }
    void TearDown() override {
        setDebugSink(nullptr);
        // Closed before the tree is deleted by its path under the current user's key.
        RegCloseKey(root);
        SHDeleteKeyW(HKEY_CURRENT_USER, keyPath.c_str());
    }
    std::wstring setupPath() const { return pass.updateFolder() + L"\\zavo_setup.exe"; }
    std::wstring listPath() const { return pass.updateFolder() + L"\\version.dat"; }
    void setValue(const wchar_t* key, const wchar_t* name, const std::wstring& text) {
        HKEY k;
        ASSERT_EQ(RegCreateKeyExW(root, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr), ERROR_SUCCESS);
        RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(k);
    }
    void setInstalled(const std::wstring& v) { setValue(L"Software\\Lorrow\\zavo", L"version", v); }
    // A pending update: the setup, its list and the list's signature.
    void pending(const std::string& setup, const std::string& list, const Signer& signer = updateSigner()) {
        ASSERT_TRUE(wltest::WriteWholeFile(setupPath(), setup));
        ASSERT_TRUE(wltest::WriteWholeFile(listPath(), list));
        ASSERT_TRUE(wltest::WriteWholeFile(listPath() + L".sig", signer.sign(list)));
    }
    bool exists(const std::wstring& p) const { return GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES; }

    wltest::TempFolder dir;
    std::wstring keyPath;
    HKEY root = nullptr;
    FakeHost host;
    // Declared after host, so it is built later and destroyed earlier than the host it points to.
    TablePass pass{&host};
    UpdateCheckContext context;
};

}  // namespace

TEST(UpdateSignature, BuiltInKeyAndBuildTimeSignature) {
    std::string sample, good, other;
    ASSERT_TRUE(wltest::ReadWholeFile(UPDATE_SAMPLE_DIR L"\\sample.dat", &sample));
    ASSERT_TRUE(wltest::ReadWholeFile(UPDATE_SAMPLE_DIR L"\\sample.dat.sig", &good));
    ASSERT_TRUE(wltest::ReadWholeFile(UPDATE_SAMPLE_DIR L"\\sample.dat.other.sig", &other));
    EXPECT_TRUE(verifySignature(builtInUpdateKey(), sample, good));
    EXPECT_FALSE(verifySignature(builtInUpdateKey(), sample, other)) << "signed with another key";
    std::string changed = sample;
    // Flips a single bit in the middle; the good signature must no longer fit.
    changed[changed.size() / 2] ^= 1;
    EXPECT_FALSE(verifySignature(builtInUpdateKey(), changed, good)) << "one byte changed";
    EXPECT_FALSE(verifySignature(builtInUpdateKey(), sample, ""));
    // The published SHA-256 test value for "abc"; the other tests compute their hashes with this
    // same function, so it needs an independent check.
    EXPECT_EQ(sha256OfBytes("abc", 3), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A version needs at least three parts and a missing fourth becomes 0. Each part keeps its low 16
// bits: 65537 - 65536 = 1. A compatibility value of two parts is dropped as if absent, while a
// main version of two parts fails the parse. Unknown attributes are ignored.
TEST_F(Pass, ParseUpdateInfoForms) {
    struct Row {
        std::wstring version, extra;
        std::vector<std::wstring> drop;
        bool ok;
        RuntimeVersion v, compat;
        uint32_t size;
    } rows[] = {
        {L"1.2.3.4", L"", {}, true, {1, 2, 3, 4}, {}, uint32_t(kSetup.size())},
        {L"1.2.3", L" driver_downward_compatibility=\"1.2.0\"", {}, true, {1, 2, 3, 0}, {1, 2, 0, 0},
         uint32_t(kSetup.size())},
        {L"1.2.3.4", L" driver_downward_compatibility=\"1.2\"", {L"size"}, true, {1, 2, 3, 4}, {}, kNotGiven},
        {L"1.2.3.4", L" driver_downward_compatibility=\"1.2.0.0\" future_thing=\"x\"", {}, true, {1, 2, 3, 4}, {},
         uint32_t(kSetup.size())},
        {L"65537.2.3.4", L"", {}, true, {1, 2, 3, 4}, {}, uint32_t(kSetup.size())},
        {L"1.2", L"", {}, false, {}, {}, 0},
        {L"1.2.3.4", L"", {L"installer_url"}, false, {}, {}, 0},
        {L"1.2.3.4", L"", {L"type"}, false, {}, {}, 0},
        {L"1.2.3.4", L"", {L"version"}, false, {}, {}, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.version.begin(), r.version.end()) + " " + std::to_string(r.drop.size()));
        ASSERT_TRUE(wltest::WriteWholeFile(listPath(), listFor(kSetup, r.version, L"normal", r.extra, r.drop)));
        UpdateListInfo info;
        ASSERT_EQ(parseUpdateInfo(&info, listPath().c_str()), r.ok);
        // After a failed parse the contents of info are not compared.
        if (!r.ok) continue;
        EXPECT_EQ(compareVersions(info.version, r.v), 0);
        EXPECT_EQ(compareVersions(info.compatibility, r.compat), 0);
        // A list without a size must give kNotGiven and not 0, so that a missing size can be told
        // from a real one.
        EXPECT_EQ(info.size, r.size);
        EXPECT_EQ(info.sha256, wide(sha256OfBytes(kSetup.data(), kSetup.size())));
    }
}

TEST_F(Pass, ReadServerList) {
    std::wstring url;
    DWORD interval = 0;
    // There is no file yet: the default address and 60 minutes (3,600,000 ms) are used.
    pass.readServerList(&url, &interval);
    EXPECT_EQ(url, kDefaultListUrl);
    EXPECT_EQ(interval, 3600000u);
    const std::wstring path = dir.Path(L"server_list.dat");
    struct Row {
        const wchar_t* minutes;
        DWORD ms;
        bool pxbf;
    } rows[] = {{L"10", 30 * 60000, false}, {L"1000", 360 * 60000, true}, {L"45", 45 * 60000, true}};
    for (const Row& r : rows) {
        const std::string text = utf16(std::wstring(L"<?xml version=\"1.0\"?>\r\n<server_list update_url=\"http://h/u\" "
                                                    L"update_check_interval=\"") +
                                       r.minutes + L"\"></server_list>");
        if (r.pxbf) {
            xmlcfg::PXBFFileOutputStream out;
            ASSERT_TRUE(out.Open(path.c_str()));
            out.Write(text.data(), static_cast<uint32_t>(text.size()));
            ASSERT_TRUE(out.Close());
        } else {
            ASSERT_TRUE(wltest::WriteWholeFile(path, text));
        }
        pass.readServerList(&url, &interval);
        EXPECT_EQ(url, L"http://h/u");
        EXPECT_EQ(interval, r.ms);
    }
    ASSERT_TRUE(wltest::WriteWholeFile(path, utf16(L"<?xml?><server_list update_url=\"http://h/u\"/>")));
    // url still holds the last row's address, so the default can appear only if the call writes it
    // again.
    pass.readServerList(&url, &interval);
    EXPECT_EQ(url, kDefaultListUrl) << "a broken file leaves the defaults";
}

TEST_F(Pass, ApplyPendingUpdateEndings) {
    const std::string list = listFor(kSetup, L"1.2.5.0", L"normal", L" driver_downward_compatibility=\"1.2.0\"");
    struct Row {
        const char* name;
        ServiceAnswer svc, drv;  // drv.error ERROR_SERVICE_DOES_NOT_EXIST: not installed
        const wchar_t* installed;
        const char* last;
        bool runs;
        bool deleted = false;  // not run, and gone
    } rows[] = {
        {"driver absent", {true, SERVICE_STOPPED, 0}, {false, 0, ERROR_SERVICE_DOES_NOT_EXIST}, nullptr,
         "**** zavoupd : update success\n", true},
        {"service running", {true, SERVICE_RUNNING, 0}, {true, SERVICE_STOPPED, 0}, nullptr,
         "**** zavoupd : service is running, we will try later.\n", false},
        {"service query fails", {false, 0, ERROR_ACCESS_DENIED}, {true, SERVICE_STOPPED, 0}, nullptr,
         "**** zavoupd : service is running, we will try later.\n", false},
        {"driver compatible", {true, 0, 0}, {true, SERVICE_RUNNING, 0}, L"1.2.3.4", "**** zavoupd : update success\n",
         true},
        {"driver, no local version", {true, SERVICE_STOPPED, 0}, {true, SERVICE_RUNNING, 0}, nullptr,
         "**** zavoupd : unknown local version!\n", false},
        {"driver, older", {true, SERVICE_STOPPED, 0}, {true, SERVICE_RUNNING, 0}, L"1.1.9.0",
         "**** zavoupd : incompatible!\n", false},
        // An installed runtime above the list's: the list is older, so its setup never runs.
        {"driver, newer", {true, SERVICE_STOPPED, 0}, {true, SERVICE_RUNNING, 0}, L"1.3.0.0",
         "**** zavoupd : update list is older than the installed runtime!\n", false, true},
        {"driver query fails", {true, SERVICE_STOPPED, 0}, {false, 0, ERROR_ACCESS_DENIED}, L"1.2.3.4",
         "**** zavoupd : update success\n", true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        host.services = {{L"ZAVOSVC", r.svc}, {L"ZAVODRV", r.drv}};
        host.commandLines.clear();
        // Clears the version left by the row before; a null installed then means that no local
        // version can be read.
        SHDeleteKeyW(root, L"Software");
        if (r.installed) setInstalled(r.installed);
        // Laid again for each row because a successful run deletes the setup.
        pending(kSetup, list);
        g_debug.clear();
        pass.applyPendingUpdate();
        EXPECT_EQ(lastLine(g_debug), r.last) << g_debug;
        EXPECT_EQ(host.commandLines.size(), r.runs ? 1u : 0u);
        // The file stays for a later try when the update is put off; it goes after a run or when
        // its list is outdated.
        EXPECT_EQ(exists(setupPath()), !r.runs && !r.deleted);
    }
    // The last row ran: the exact command line, the exit code, and the file held meanwhile.
    EXPECT_EQ(host.commandLines.at(0), L"\"" + setupPath() + L"\" /S /update");
    EXPECT_NE(g_debug.find("**** zavoupd : driver is running, checking compatibility info...\n"
                           "**** zavoupd : confirm\n**** zavoupd : begin update...\n"
                           "**** zavoupd : update process exit(3)\n**** zavoupd : update success\n"),
              std::string::npos)
        << g_debug;
    EXPECT_TRUE(host.replaceBlocked);

    host.services = {{L"ZAVOSVC", {true, SERVICE_STOPPED, 0}}};
    pending(kSetup, listFor(kSetup, L"1.2.5.0", L"normal"));
    host.services[L"ZAVODRV"] = {true, SERVICE_RUNNING, 0};
    g_debug.clear();
    pass.applyPendingUpdate();
    EXPECT_EQ(lastLine(g_debug), "**** zavoupd : no compatibility info!\n");

    host.services.erase(L"ZAVODRV");
    // The setup left by the step above is used again. A process that cannot start leaves the file
    // for another try.
    host.processStarts = false;
    g_debug.clear();
    pass.applyPendingUpdate();
    EXPECT_EQ(lastLine(g_debug), "**** zavoupd : update failed\n");
    EXPECT_TRUE(exists(setupPath()));

    // A pending setup older than the installed runtime is deleted unrun; one of the installed
    // version still runs.
    host.processStarts = true;
    host.commandLines.clear();
    SHDeleteKeyW(root, L"Software");
    setInstalled(L"1.2.6.0");
    pending(kSetup, listFor(kSetup, L"1.2.5.0", L"forced"));
    g_debug.clear();
    pass.applyPendingUpdate();
    EXPECT_EQ(lastLine(g_debug), "**** zavoupd : update list is older than the installed runtime!\n");
    EXPECT_TRUE(host.commandLines.empty());
    EXPECT_FALSE(exists(setupPath()));
    pending(kSetup, listFor(kSetup, L"1.2.6.0", L"forced"));
    pass.applyPendingUpdate();
    EXPECT_EQ(host.commandLines.size(), 1u);

    // The list and its signature are still there; without the setup file the pass ends before it
    // writes a debug line.
    DeleteFileW(setupPath().c_str());
    g_debug.clear();
    pass.applyPendingUpdate();
    EXPECT_EQ(g_debug, "") << "nothing pending";
}

// What is authenticated is what is parsed: a list that changes between two reads of the file
// (the parse seeing an unsigned one) must not pass with the signed one's signature.
TEST_F(Pass, ListIsReadOnceForParseAndSignature) {
    std::string otherSetup = kSetup + "planted";
    const std::string signedList = listFor(kSetup, L"1.2.5.0", L"normal");
    const std::string unsignedList = listFor(otherSetup, L"1.2.5.0", L"normal");
    // The setup on disk matches the unsigned list, and the list on disk matches the signature.
    // Taking the hash from the first read and checking the signature on a second would accept
    // both, so the refusal shows that both used the same bytes.
    pending(otherSetup, signedList);
    pass.swappedList = unsignedList;
    g_debug.clear();
    pass.applyPendingUpdate();
    EXPECT_EQ(lastLine(g_debug), "**** zavoupd : validate setup file failed!\n") << g_debug;
    EXPECT_TRUE(host.commandLines.empty());

    // The same over the check: the unsigned list's setup is not fetched.
    const std::wstring url = L"http://127.0.0.1:1/zavo_update.dat";
    pass.served = {{url, signedList}, {url + L".sig", updateSigner().sign(signedList)},
                   {L"http://127.0.0.1:1/zavo_setup.exe", otherSetup}};
    // The first half used up the swap, so it is set again for the list read after this download.
    pass.swappedList = unsignedList;
    uint32_t size = 0, checksum = 0;
    std::wstring installer, sha;
    EXPECT_FALSE(pass.downloadUpdateList(&context, &size, url, &installer, &checksum, &sha));
}

// Only a setup that matches a signed list with its SHA-256 runs.
TEST_F(Pass, ApplyRefusesWhatIsNotAuthentic) {
    std::string changedSetup = kSetup;
    // One flipped bit keeps the size equal.
    changedSetup[3] ^= 1;
    const std::string good = listFor(kSetup, L"1.2.5.0", L"normal");
    const std::string changedList = listFor(kSetup, L"1.2.6.0", L"normal");  // signed: `good`
    struct Row {
        const char* name;
        std::string setup, list, signedList;
        bool otherKey;
        const char* last;
    } rows[] = {
        {"another key", kSetup, good, good, true, "**** zavoupd : validate setup file failed!\n"},
        {"list changed after signing", kSetup, changedList, good, false, "**** zavoupd : validate setup file failed!\n"},
        {"setup byte changed, size and CRC absent", changedSetup,
         listFor(kSetup, L"1.2.5.0", L"normal", L"", {L"size", L"checksum"}), "", false, "**** zavoupd : validate setup file failed!\n"},
        {"no sha256", kSetup, listFor(kSetup, L"1.2.5.0", L"normal", L"", {L"sha256"}), "", false,
         "**** zavoupd : validate setup file failed!\n"},
        {"unreadable list", kSetup, "not xml", "", false, "**** zavoupd : reparse version file failed!\n"},
    };
    for (Row& r : rows) {
        SCOPED_TRACE(r.name);
        // An empty signedList means that the signature covers the list as written; otherwise it
        // covers the other text.
        if (r.signedList.empty()) r.signedList = r.list;
        ASSERT_TRUE(wltest::WriteWholeFile(setupPath(), r.setup));
        ASSERT_TRUE(wltest::WriteWholeFile(listPath(), r.list));
        ASSERT_TRUE(wltest::WriteWholeFile(listPath() + L".sig",
                                           (r.otherKey ? otherSigner() : updateSigner()).sign(r.signedList)));
        g_debug.clear();
        pass.applyPendingUpdate();
        EXPECT_EQ(lastLine(g_debug), r.last) << g_debug;
        EXPECT_TRUE(host.commandLines.empty());
        // A setup that fails validation here is left in place, unlike one whose list is outdated.
        EXPECT_TRUE(exists(setupPath()));
    }
}

TEST_F(Pass, ConfirmUpdate) {
    // Without the key the update goes ahead unasked.
    EXPECT_TRUE(pass.confirmUpdate()) << "no options key";
    struct Row {
        const char* name;
        bool dword;
        const wchar_t* text;
        DWORD answer;
        bool shown, result, asks;
    } rows[] = {
        {"not asked for", false, L"0", IDNO, true, true, false},
        {"a DWORD does not ask", true, nullptr, IDNO, true, true, false},
        {"yes", false, L"1", IDYES, true, true, true},
        {"no", false, L"1", IDNO, true, false, true},
        {"time-out", false, L"1", IDTIMEOUT, true, false, true},
        {"box fails", false, L"1", IDYES, false, false, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        SHDeleteKeyW(root, L"Software");
        if (r.dword) {
            HKEY k;
            ASSERT_EQ(RegCreateKeyExW(root, L"Software\\Lorrow\\zavo\\options", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr),
                      ERROR_SUCCESS);
            const DWORD one = 1;
            RegSetValueExW(k, L"update_confirm", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4);
            RegCloseKey(k);
        } else {
            setValue(L"Software\\Lorrow\\zavo\\options", L"update_confirm", r.text);
        }
        host.asked = 0;
        host.reports.clear();
        host.answer = r.answer;
        host.messageShown = r.shown;
        EXPECT_EQ(pass.confirmUpdate(), r.result);
        EXPECT_EQ(host.asked, r.asks ? 1 : 0);
        if (r.asks) {
            // The first report is a pending start with a wait hint of 60,000 ms, so the service
            // manager does not take the time at the prompt for a hang.
            EXPECT_EQ(host.reports.at(0), std::make_pair(DWORD(SERVICE_START_PENDING), DWORD(60000)));
        }
    }
}

TEST_F(Pass, CheckForUpdate) {
    const std::wstring url = L"http://127.0.0.1:1/zavo_update.dat";
    const std::wstring installer = L"http://127.0.0.1:1/zavo_setup.exe";
    ASSERT_TRUE(wltest::WriteWholeFile(
        dir.Path(L"server_list.dat"),
        utf16(L"<?xml version=\"1.0\"?>\r\n<server_list update_url=\"" + url + L"\"></server_list>")));
    std::string changedSetup = kSetup;
    changedSetup[5] ^= 1;
    struct Row {
        const char* name;
        std::string list;
        bool otherKey;
        std::string setup;
        bool fetchesSetup, keepsSetup;
    } rows[] = {
        {"forced in capitals, same version", listFor(kSetup, L"1.2.3.4", L"FORCED"), false, kSetup, true, true},
        {"same version, not forced", listFor(kSetup, L"1.2.3.4", L"normal"), false, kSetup, false, false},
        {"newer", listFor(kSetup, L"1.2.3.5", L"normal"), false, kSetup, true, true},
        {"another key", listFor(kSetup, L"1.2.3.5", L"normal"), true, kSetup, false, false},
        {"no sha256", listFor(kSetup, L"1.2.3.5", L"normal", L"", {L"sha256"}), false, kSetup, false, false},
        {"forced but older", listFor(kSetup, L"1.2.3.3", L"forced"), false, kSetup, false, false},
        {"setup byte changed", listFor(kSetup, L"1.2.3.5", L"normal", L"", {L"checksum"}), false, changedSetup, true,
         false},
    };
    setInstalled(L"1.2.3.4");
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Removes what the row before downloaded, so the file check speaks for this row.
        DeleteFileW(setupPath().c_str());
        pass.requests.clear();
        pass.served = {{url, r.list},
                       {url + L".sig", (r.otherKey ? otherSigner() : updateSigner()).sign(r.list)},
                       {installer, r.setup}};
        const DWORD before = host.now;
        EXPECT_EQ(pass.checkForUpdate(&context), 0u);
        // Measured on the fake clock, which sleep moves, so no real time passes.
        EXPECT_GE(host.now - before, 5000u) << "waits 5 s first";
        ASSERT_GE(pass.requests.size(), 2u);
        // List and signature make two requests; the setup is the third and is asked for only after
        // the list has been accepted.
        EXPECT_EQ(pass.requests.size(), r.fetchesSetup ? 3u : 2u);
        EXPECT_EQ(exists(setupPath()), r.keepsSetup);
        // This is the row with the changed setup: it was downloaded in full, failed its hash and
        // was removed.
        if (r.fetchesSetup && !r.keepsSetup) {
            EXPECT_NE(g_debug.find("**** zavoupd : downloaded setup failed validation, deleted!\n"), std::string::npos)
                << g_debug;
            // The same list again: its setup is not fetched a second time.
            pass.requests.clear();
            g_debug.clear();
            // The served list is unchanged, so the mark is recognised after the list and signature
            // are fetched and the third request is saved.
            pass.checkForUpdate(&context);
            EXPECT_EQ(pass.requests.size(), 2u);
            EXPECT_EQ(lastLine(g_debug), "**** zavoupd : setup refused before, not fetched again\n");
        }
        if (std::string(r.name) == "forced but older") {
            EXPECT_EQ(lastLine(g_debug), "**** zavoupd : update list is older than the installed runtime!\n");
        }
        // Cleared at the end of each row, because the row's own checks read the text first.
        g_debug.clear();
    }
    // A list naming another setup clears the mark and is fetched.
    EXPECT_TRUE(exists(pass.updateFolder() + L"\\zavo_setup.refused"));
    pass.requests.clear();
    // One byte more gives another size, checksum and SHA-256, so the mark no longer fits this
    // list.
    const std::string otherSetup = kSetup + "x";
    const std::string other = listFor(otherSetup, L"1.2.3.6", L"normal");
    pass.served = {{url, other}, {url + L".sig", updateSigner().sign(other)}, {installer, otherSetup}};
    pass.checkForUpdate(&context);
    EXPECT_EQ(pass.requests.size(), 3u);
    EXPECT_FALSE(exists(pass.updateFolder() + L"\\zavo_setup.refused"));
    // The next check looks for this file, so the copy just fetched must go first.
    DeleteFileW(setupPath().c_str());
    // Whatever the list names, the pass writes only its own three files.
    std::wstring body = L"<?xml version=\"1.0\"?>\r\n<update_info installer_url=\"http://127.0.0.1:1/..\\..\\evil.exe\" "
                        L"version=\"9.0.0.0\" type=\"normal\" sha256=\"" +
                        wide(sha256OfBytes(kSetup.data(), kSetup.size())) + L"\"></update_info>";
    const std::string evil = utf16(body);
    pass.requests.clear();
    pass.served = {{url, evil}, {url + L".sig", updateSigner().sign(evil)}, {L"http://127.0.0.1:1/..\\..\\evil.exe", kSetup}};
    pass.checkForUpdate(&context);
    ASSERT_EQ(pass.requests.size(), 3u);
    const std::wstring folder = pass.updateFolder() + L"\\";
    // The target names are fixed and do not come from the URL: even the address ending in evil.exe
    // is saved as zavo_setup.exe.
    EXPECT_EQ(pass.requests[0].second, folder + L"version.dat");
    EXPECT_EQ(pass.requests[1].second, folder + L"version.dat.sig");
    EXPECT_EQ(pass.requests[2].second, folder + L"zavo_setup.exe");
    EXPECT_TRUE(exists(setupPath()));

    // A stop during the first wait: nothing is requested.
    pass.requests.clear();
    // Set before the call, so the pass sees it in its opening wait, ahead of the first download.
    context.stop = 1;
    pass.checkForUpdate(&context);
    EXPECT_TRUE(pass.requests.empty());
}

TEST_F(Pass, ReadProxySettings) {
    ProxySettings p;
    EXPECT_FALSE(pass.readProxySettings(&p));
    HKEY k;
    ASSERT_EQ(RegCreateKeyExW(root, L"Software\\Lorrow\\zavo\\options", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    const DWORD type = 2, port = 1080;
    RegSetValueExW(k, L"ProxyType", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&type), 4);
    // The byte count includes the terminator: 9 characters and a zero make 10.
    RegSetValueExA(k, "ProxyServer", 0, REG_SZ, reinterpret_cast<const BYTE*>("127.0.0.1"), 10);
    EXPECT_FALSE(pass.readProxySettings(&p)) << "no port: direct";
    // Incomplete settings also reset the type to 0, although the registry holds 2.
    EXPECT_EQ(p.type, 0u);
    RegSetValueExW(k, L"ProxyPort", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&port), 4);
    RegSetValueExA(k, "ProxyUser", 0, REG_SZ, reinterpret_cast<const BYTE*>("u"), 2);
    RegCloseKey(k);
    ASSERT_TRUE(pass.readProxySettings(&p));
    EXPECT_EQ(p.type, 2u);
    EXPECT_STREQ(p.server, "127.0.0.1");
    EXPECT_EQ(p.port, 1080u);
    EXPECT_STREQ(p.user, "u");
}

// The real process start, with the checked file held open: the setup stand-in runs from the
// update folder and journals its command line.
TEST_F(Pass, RunsTheSetupWhileHoldingIt) {
    class RealStart : public FakeHost {
    public:
        // Records the command line like its base, but starts the setup through the real host code,
        // which the fake replaces with cmd.exe.
        bool createSetupProcess(wchar_t* commandLine, PROCESS_INFORMATION* info) override {
            commandLines.push_back(commandLine);
            return PassHost::createSetupProcess(commandLine, info);
        }
    } real;
    // The fixture's own pass is tied to the fake host, so a second one is set up on the same
    // folder, registry root and key.
    TablePass p(&real);
    p.setProgramFolder(dir.path());
    p.setRegistryRoot(root);
    p.setPublicKey(updateSigner().publicKey);
    std::string setup;
    ASSERT_TRUE(wltest::ReadWholeFile(STANDIN_DIR L"\\zavo_setup.exe", &setup));
    pending(setup, listFor(setup, L"1.2.5.0", L"normal"));
    // The script lies in the program folder, one level above the setup, and the journal is read
    // from there too. The 300 ms run leaves time for progress reports.
    ASSERT_TRUE(wltest::WriteWholeFile(dir.Path(L"zavo_setup_script.txt"), "exit=5\nrun_ms=300\n"));
    p.applyPendingUpdate();
    // A nonzero exit code is logged but does not turn the update into a failure, and the setup is
    // deleted as after any finished run.
    EXPECT_NE(g_debug.find("**** zavoupd : update process exit(5)\n**** zavoupd : update success\n"), std::string::npos)
        << g_debug;
    std::string journal;
    ASSERT_TRUE(wltest::ReadWholeFile(dir.Path(L"zavo_setup_journal.txt"), &journal));
    EXPECT_NE(journal.find("\\update\\zavo_setup.exe\" /S /update\n"), std::string::npos) << journal;
    EXPECT_FALSE(exists(setupPath()));
    EXPECT_GE(real.reports.size(), 2u) << "progress is reported while the setup runs";
}

namespace {

// The nginx lines of one path: "METHOD STATUS" each.
std::vector<std::string> served(const std::string& path) {
    std::string log;
    wltest::ReadWholeFile(wltest::FixtureFile(L"updater_nginx", L"access.log"), &log);
    std::vector<std::string> out;
    for (size_t at = 0; at < log.size();) {
        size_t end = log.find('\n', at);
        // A last line without a newline still counts; at then passes the end and the loop stops.
        if (end == std::string::npos) end = log.size();
        const std::string line = log.substr(at, end - at);
        at = end + 1;
        const size_t sp = line.find(' ');
        // The space after the path keeps version lists and their .sig files apart, since the
        // longer path has no space there.
        if (sp == std::string::npos || line.compare(sp + 1, path.size() + 1, path + " ") != 0) continue;
        // Skips the method, the path and both spaces: in "HEAD /a 304" the status starts at 4 + 2
        // + 2 = 8.
        out.push_back(line.substr(0, sp) + " " + line.substr(sp + path.size() + 2, 3));
    }
    return out;
}

}  // namespace

// The real download layer against nginx: list, signature and setup are fetched into the
// update folder; the next pass is answered "not modified"; a setup whose SHA-256 does not
// match is deleted.
TEST_F(Pass, PassOverHttp) {
    const int port = wltest::FixturePort(L"updater_nginx");
    ASSERT_NE(port, 0);
    // The server's folder and log are shared, so a name of its own keeps this run's files and log
    // lines apart from others.
    const std::string folder = "pass-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount());
    const std::wstring www = std::wstring(UPDATER_NGINX_ROOT) + L"\\" + wide(folder);
    ASSERT_TRUE(CreateDirectoryW(www.c_str(), nullptr));
    const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/" + folder + "/";
    std::string body = "<?xml version=\"1.0\"?>\r\n<update_info installer_url=\"" + base +
                       "zavo_setup.exe\" version=\"1.2.5.0\" type=\"normal\" size=\"" + std::to_string(kSetup.size()) +
                       "\" checksum=\"" + crcText(kSetup) + "\" sha256=\"" + sha256OfBytes(kSetup.data(), kSetup.size()) +
                       "\"></update_info>\r\n";
    const std::string list = utf16(wide(body));
    ASSERT_TRUE(wltest::WriteWholeFile(www + L"\\zavo_update.dat", list));
    ASSERT_TRUE(wltest::WriteWholeFile(www + L"\\zavo_update.dat.sig", updateSigner().sign(list)));
    ASSERT_TRUE(wltest::WriteWholeFile(www + L"\\zavo_setup.exe", kSetup));
    ASSERT_TRUE(wltest::WriteWholeFile(
        dir.Path(L"server_list.dat"),
        utf16(L"<?xml version=\"1.0\"?>\r\n<server_list update_url=\"" + wide(base) + L"zavo_update.dat\"></server_list>")));
    setInstalled(L"1.2.3.4");

    // The plain class brings the real download layer; the host is still the fake one, so the waits
    // take no real time.
    UpdatePass real(&host);
    real.setProgramFolder(dir.path());
    real.setRegistryRoot(root);
    real.setPublicKey(updateSigner().publicKey);
    EXPECT_EQ(real.checkForUpdate(&context), 0u);
    std::string got;
    ASSERT_TRUE(wltest::ReadWholeFile(setupPath(), &got));
    EXPECT_EQ(got, kSetup);
    EXPECT_TRUE(exists(listPath() + L".sig"));

    // Unchanged on the server: the list is answered 304 and kept.
    real.checkForUpdate(&context);
    const auto listAnswers = served("/" + folder + "/zavo_update.dat");
    ASSERT_FALSE(listAnswers.empty());
    // The last request for the list was a HEAD answered 304, so its body was not sent again.
    EXPECT_EQ(listAnswers.back(), "HEAD 304");

    // The setup on the server no longer matches the signed list: fetched, then deleted.
    std::string changed = kSetup;
    changed[4] ^= 1;
    // Without the local copy the pass has to fetch the setup again, this time the changed one
    // under the old signed list.
    DeleteFileW(setupPath().c_str());
    ASSERT_TRUE(wltest::WriteWholeFile(www + L"\\zavo_setup.exe", changed));
    g_debug.clear();
    real.checkForUpdate(&context);
    EXPECT_FALSE(exists(setupPath()));
    // The partial download file must go as well, or refused bytes could be picked up by a later
    // download.
    EXPECT_FALSE(exists(setupPath() + L".dlf"));
    EXPECT_NE(g_debug.find("**** zavoupd : downloaded setup failed validation, deleted!\n"), std::string::npos)
        << g_debug;
    wltest::RemoveTree(www);
}

// A stop during the setup download leaves the resumable file; the next pass, naming the same
// file (same size and Last-Modified) at another address, continues it with a ranged request.
TEST_F(Pass, StoppedSetupDownloadResumes) {
    const int nginx = wltest::FixturePort(L"updater_nginx");
    const int scripted = wltest::FixturePort(L"updater_http");
    ASSERT_NE(nginx, 0);
    ASSERT_NE(scripted, 0);
    const std::string folder = "resume-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount());
    const std::wstring www = std::wstring(UPDATER_NGINX_ROOT) + L"\\" + wide(folder);
    ASSERT_TRUE(CreateDirectoryW(www.c_str(), nullptr));
    const std::string listUrl = "http://127.0.0.1:" + std::to_string(nginx) + "/" + folder + "/zavo_update.dat";
    const uint32_t size = 1500000;
    const std::string content = updtest::pattern(0, size);
    // Ends up in the setup's URL, so this run's requests can be found in the shared server log.
    const std::string tag = updtest::uniqueTag("resume");
    // Writes the list and then its signature, and is true only when both succeed. Size and hash
    // stay the same for both addresses, so the second list names the same file.
    auto publish = [&](const std::string& installer) {
        const std::string body = "<?xml version=\"1.0\"?>\r\n<update_info installer_url=\"" + installer +
                                 "\" version=\"9.0.0.0\" type=\"normal\" size=\"" + std::to_string(size) +
                                 "\" sha256=\"" + sha256OfBytes(content.data(), content.size()) + "\"></update_info>\r\n";
        const std::string list = utf16(wide(body));
        return wltest::WriteWholeFile(www + L"\\zavo_update.dat", list) &&
               wltest::WriteWholeFile(www + L"\\zavo_update.dat.sig", updateSigner().sign(list));
    };
    const std::string origin = "http://127.0.0.1:" + std::to_string(scripted);
    ASSERT_TRUE(publish(origin + "/slow/" + std::to_string(size) + "/40?" + tag));
    ASSERT_TRUE(wltest::WriteWholeFile(
        dir.Path(L"server_list.dat"),
        utf16(L"<?xml version=\"1.0\"?>\r\n<server_list update_url=\"" + wide(listUrl) + L"\"></server_list>")));

    UpdatePass real(&host);
    real.setProgramFolder(dir.path());
    real.setRegistryRoot(root);
    real.setPublicKey(updateSigner().publicKey);
    struct Stopper {
        static DWORD WINAPI run(void* c) {
            // A real wait, unlike the pass's own: the fake clock skips the opening 5 seconds, so
            // the slow download is under way when the stop comes.
            Sleep(1500);
            static_cast<UpdateCheckContext*>(c)->stop = 1;
            return 0;
        }
    };
    HANDLE stopper = CreateThread(nullptr, 0, Stopper::run, &context, 0, nullptr);
    real.checkForUpdate(&context);
    // The thread must have ended before stop is cleared below; otherwise it could set the flag
    // again during the second pass.
    WaitForSingleObject(stopper, INFINITE);
    CloseHandle(stopper);
    EXPECT_FALSE(exists(setupPath()));
    // The setup name appears only for a finished download; the stopped one stays under .dlf.
    ASSERT_TRUE(exists(setupPath() + L".dlf"));

    context.stop = 0;
    // HTTP dates count whole seconds, so without this pause the new list could carry the old time
    // and be answered as unmodified.
    Sleep(1100);  // a new modification time for the list
    ASSERT_TRUE(publish(origin + "/f/" + std::to_string(size) + "?" + tag));
    real.checkForUpdate(&context);
    std::string got;
    ASSERT_TRUE(wltest::ReadWholeFile(setupPath(), &got));
    // A plain comparison, so a failure does not print 1,500,000 bytes of content.
    EXPECT_TRUE(got == content);
    bool resumedLate = false;
    for (const auto& line : updtest::logLines(L"updater_http", "/f/" + std::to_string(size) + "?" + tag)) {
        const std::string r = updtest::field(line, "range");
        // The number after "bytes=" (6 characters) is the start offset: "bytes=524288-" gives
        // 524288. A range from 0 does not count, because it would fetch the file from the
        // beginning.
        if (updtest::field(line, "method") == "GET" && r.compare(0, 6, "bytes=") == 0 && atoll(r.c_str() + 6) > 0)
            resumedLate = true;
    }
    EXPECT_TRUE(resumedLate) << "continued where the stopped download ended";
    wltest::RemoveTree(www);
}
