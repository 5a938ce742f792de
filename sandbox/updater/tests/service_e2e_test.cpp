// The real service, in real time: started by the service manager it fetches the signed
// list and the setup from nginx and stops itself; started again through COM activation of
// its class it runs the setup stand-in, which writes the new runtime version.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>
#include <objbase.h>
#include <wincrypt.h>

#include <algorithm>
#include <string>

#include "test_env.h"
#include "updater_test_support.h"

#include <shlwapi.h>

#ifndef CALG_SHA_256
// For headers that lack the name; the value is put together from the same class and type parts as
// the SDK's own constant.
#define CALG_SHA_256 (ALG_CLASS_HASH | ALG_TYPE_ANY | 12)
#endif

namespace {

// The same identifier as in kClassKey below, once for the activation call and once as a registry
// path for the cleanup. The two must stay equal.
const CLSID kClass = {0xCFFD24E4, 0xE240, 0x46CF, {0x8C, 0x07, 0x42, 0x76, 0xF2, 0xCC, 0x6F, 0x9A}};
const wchar_t kClassKey[] = L"CLSID\\{cffd24e4-e240-46cf-8c07-4276f2cc6f9a}";
const wchar_t kAppKey[] = L"APPID\\{2dfb6059-396c-4e5f-a037-c534c6f53db2}";

// Writes the little-endian byte order mark, then each character as its byte followed by zero: "A"
// becomes 41 00. This holds for ASCII input, which is what the callers pass.
std::string utf16(const std::string& text) {
    std::string bytes("\xFF\xFE", 2);
    for (char c : text) {
        bytes += c;
        bytes += '\0';
    }
    return bytes;
}

// Signs with the build's private key (a PRIVATEKEYBLOB), big-endian as signing tools write it.
std::string signWithBuildKey(const std::string& data) {
    std::string blob;
    if (!wltest::ReadWholeFile(KEY_DIR L"\\update_private.blob", &blob)) return {};
    // The process id keeps the key containers of parallel test runs apart.
    const std::wstring container = L"wareloom-updsvc-" + std::to_wstring(GetCurrentProcessId());
    HCRYPTPROV provider = 0;
    // Creating the container fails if one of that name is left over from an earlier run; the
    // second call then opens the existing one.
    if (!CryptAcquireContextW(&provider, container.c_str(), nullptr, PROV_RSA_AES, CRYPT_NEWKEYSET) &&
        !CryptAcquireContextW(&provider, container.c_str(), nullptr, PROV_RSA_AES, 0))
        return {};
    std::string out;
    HCRYPTKEY key = 0;
    HCRYPTHASH hash = 0;
    if (CryptImportKey(provider, reinterpret_cast<const BYTE*>(blob.data()), static_cast<DWORD>(blob.size()), 0, 0,
                       &key) &&
        CryptCreateHash(provider, CALG_SHA_256, 0, 0, &hash) &&
        CryptHashData(hash, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0)) {
        DWORD size = 0;
        // The first call asks just for the size of the signature, the second one fills the buffer.
        CryptSignHashW(hash, AT_KEYEXCHANGE, nullptr, 0, nullptr, &size);
        std::string sig(size, '\0');
        // CryptoAPI delivers the signature with its lowest byte first, so it is copied in reverse.
        // On any failure `out` stays empty, which the tests check before they use it.
        if (size && CryptSignHashW(hash, AT_KEYEXCHANGE, nullptr, 0, reinterpret_cast<BYTE*>(&sig[0]), &size))
            out.assign(sig.rbegin(), sig.rend());
    }
    // Hash and key belong to the provider and are destroyed before it is released.
    if (hash) CryptDestroyHash(hash);
    if (key) CryptDestroyKey(key);
    CryptReleaseContext(provider, 0);
    // Deletes the container so that the private key does not stay in the user's key store. The
    // handle from a delete call is not valid and needs no release.
    HCRYPTPROV gone = 0;
    CryptAcquireContextW(&gone, container.c_str(), nullptr, PROV_RSA_AES, CRYPT_DELETEKEYSET);
    return out;
}

std::string sha256Hex(const std::string& data) {
    HCRYPTPROV p = 0;
    HCRYPTHASH h = 0;
    std::string out;
    // A verify context needs no stored key container, which is enough for hashing.
    if (CryptAcquireContextW(&p, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT) &&
        CryptCreateHash(p, CALG_SHA_256, 0, 0, &h) &&
        CryptHashData(h, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0)) {
        BYTE d[32];
        DWORD n = 32;
        if (CryptGetHashParam(h, HP_HASHVAL, d, &n, 0))
            for (BYTE b : d) {
                // Two digits and the terminator. The leading zero is kept, so 0x0a gives "0a" and
                // the whole hash has 64 characters.
                char t[3];
                snprintf(t, sizeof t, "%02x", b);
                out += t;
            }
    }
    if (h) CryptDestroyHash(h);
    if (p) CryptReleaseContext(p, 0);
    return out;
}

DWORD serviceState() {
    SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE s = m ? OpenServiceW(m, L"ZAVOUPD", SERVICE_QUERY_STATUS) : nullptr;
    // If the manager or the service cannot be opened, the state stays 0. SERVICE_STOPPED is 1, so
    // a service that is not installed does not pass for a stopped one.
    SERVICE_STATUS status = {};
    if (s) QueryServiceStatus(s, &status);
    if (s) CloseServiceHandle(s);
    if (m) CloseServiceHandle(m);
    return status.dwCurrentState;
}

// Looks every 200 ms, first without a delay. For a service that is not installed it waits the full
// time and returns false.
bool waitStopped(DWORD ms) {
    for (DWORD waited = 0; waited < ms; waited += 200) {
        if (serviceState() == SERVICE_STOPPED) return true;
        Sleep(200);
    }
    return false;
}

std::wstring installedVersion() {
    HKEY k;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Lorrow\\zavo", 0, KEY_READ, &k) != ERROR_SUCCESS) return L"";
    wchar_t text[64] = {};
    // One character less than the buffer holds, so the text ends in a zero even if the stored
    // value has no terminator. A missing key or value gives an empty string.
    DWORD size = sizeof text - 2;
    RegQueryValueExW(k, L"version", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(k);
    return text;
}

void setInstalledVersion(const std::wstring& v) {
    HKEY k;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Lorrow\\zavo", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k,
                        nullptr) != ERROR_SUCCESS)
        return;
    RegSetValueExW(k, L"version", 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                   static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(k);
}

bool exists(const std::wstring& p) { return GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Until the service has stopped after `done` became true (a run may not have begun yet).
template <typename Done>
bool waitRunEnded(Done done, DWORD ms) {
    for (DWORD waited = 0; waited < ms; waited += 200) {
        // Both conditions are needed. Right after the start request the service can still look
        // stopped from before, and `done` can become true while it is still working.
        if (done() && serviceState() == SERVICE_STOPPED) return true;
        Sleep(200);
    }
    return false;
}

// An update list for `setup` at `installerUrl`, as the server sends it.
std::string updateList(const std::string& installerUrl, const std::string& setup, const std::string& extra = "") {
    // Size and hash are taken from the bytes of `setup`, and the signature is later made over this
    // finished UTF-16 text, so a change to either needs a new list and a new signature. `extra` is
    // put in directly after a closing quote and must begin with a blank.
    return utf16("<?xml version=\"1.0\"?>\r\n<update_info installer_url=\"" + installerUrl +
                 "\" version=\"1.2.5.0\" type=\"normal\" size=\"" + std::to_string(setup.size()) + "\" sha256=\"" +
                 sha256Hex(setup) + "\"" + extra + "></update_info>\r\n");
}

// True means that the start request was accepted, not that the service has finished its work;
// callers poll for the state or the files they need.
bool startUpdateService() {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager ? OpenServiceW(manager, L"ZAVOUPD", SERVICE_START) : nullptr;
    const bool started = service && StartServiceW(service, 0, nullptr);
    if (service) CloseServiceHandle(service);
    if (manager) CloseServiceHandle(manager);
    return started;
}

// Runs against the machine's real service manager and registry. The fixture notes the installed
// runtime before each test and afterwards removes the services, the COM registration and the web
// folder, even when an assertion ended the test early.
class ServiceEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        HKEY k;
        // Kept apart from the version text, because installedVersion returns an empty string both
        // for a missing key and for a key without a version. TearDown has to restore the first
        // case by deleting the key.
        hadRuntimeKey = RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Lorrow\\zavo", 0, KEY_READ, &k) == ERROR_SUCCESS;
        if (hadRuntimeKey) RegCloseKey(k);
        oldVersion = installedVersion();
    }
    void TearDown() override {
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        // A test that failed before the installation has no service, and the whole block is
        // skipped.
        if (SC_HANDLE service = manager ? OpenServiceW(manager, L"ZAVOUPD", DELETE | SERVICE_STOP) : nullptr) {
            SERVICE_STATUS status;
            ControlService(service, SERVICE_CONTROL_STOP, &status);
            // The service manager removes a service for good when it has stopped and its handles
            // are closed, so the stop is waited for before the delete.
            waitStopped(10000);
            DeleteService(service);
            CloseServiceHandle(service);
        }
        if (manager) CloseServiceHandle(manager);
        updtest::removeStandInService(L"ZAVOSVC");
        updtest::removeStandInService(L"ZAVODRV");
        RegDeleteKeyW(HKEY_CLASSES_ROOT, kClassKey);
        RegDeleteKeyW(HKEY_CLASSES_ROOT, kAppKey);
        // An existing key gets its old version back; a key the test created is removed with all it
        // holds.
        if (hadRuntimeKey)
            setInstalledVersion(oldVersion);
        else
            SHDeleteKeyW(HKEY_LOCAL_MACHINE, L"Software\\Lorrow\\zavo");
        if (!www.empty()) wltest::RemoveTree(www);
    }
    // A program folder with zavoupd.exe installed as the service, its server list and the
    // setup stand-in's script; sets `journal`.
    std::wstring layProgram(const wchar_t* name, const std::string& listUrl) {
        // Each step runs if the one before it succeeded. The installation comes last because it
        // runs the copied program from this folder. An empty result tells the caller that some
        // step failed.
        const std::wstring program = dir.MakeFolder(name);
        journal = program + L"\\setup_journal.txt";
        const std::string journalUtf8(journal.begin(), journal.end());
        const bool laid =
            CopyFileW(DIST_DIR L"\\zavoupd.exe", (program + L"\\zavoupd.exe").c_str(), FALSE) &&
            wltest::WriteWholeFile(
                program + L"\\server_list.dat",
                utf16("<?xml version=\"1.0\"?>\r\n<server_list update_url=\"" + listUrl + "\"></server_list>\r\n")) &&
            wltest::WriteWholeFile(program + L"\\zavo_setup_script.txt",
                                   "version=1.2.5.0\nexit=0\njournal=" + journalUtf8 + "\n") &&
            wltest::RunProcess(L"\"" + program + L"\\zavoupd.exe\" -install -noconsole", 0, nullptr, 60000) == 0;
        return laid ? program : std::wstring();
    }

    wltest::TempFolder dir;
    std::wstring www, journal;
    bool hadRuntimeKey = false;
    std::wstring oldVersion;
};

}  // namespace

TEST_F(ServiceEndToEnd, FetchThenApplyThroughComActivation) {
    ASSERT_FALSE(dir.path().empty());
    const int port = wltest::FixturePort(L"updater_nginx");
    ASSERT_NE(port, 0);
    // The process id gives each test run its own folder under the shared web root.
    const std::string folder = "e2e-" + std::to_string(GetCurrentProcessId());
    www = std::wstring(UPDATER_NGINX_ROOT) + L"\\" + std::wstring(folder.begin(), folder.end());
    ASSERT_TRUE(CreateDirectoryW(www.c_str(), nullptr));
    const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/" + folder + "/";

    // The order matters: the list contains the setup's size and hash, and the signature covers the
    // finished list.
    std::string setup;
    ASSERT_TRUE(wltest::ReadWholeFile(STANDIN_DIR L"\\zavo_setup.exe", &setup));
    const std::string list = updateList(base + "zavo_setup.exe", setup);
    const std::string signature = signWithBuildKey(list);
    ASSERT_FALSE(signature.empty());
    ASSERT_TRUE(wltest::WriteWholeFile(www + L"\\zavo_update.dat", list));
    ASSERT_TRUE(wltest::WriteWholeFile(www + L"\\zavo_update.dat.sig", signature));
    ASSERT_TRUE(wltest::WriteWholeFile(www + L"\\zavo_setup.exe", setup));

    setInstalledVersion(L"1.2.3.4");
    const std::wstring program = layProgram(L"program", base + "zavo_update.dat");
    ASSERT_FALSE(program.empty());

    // Start 1: the pass fetches the list, its signature and the setup, then the service stops.
    ASSERT_TRUE(startUpdateService());
    const std::wstring update = program + L"\\update\\";
    // Waits for the file as well as for the stop, since the service may not have begun its run
    // when the first look is taken.
    ASSERT_TRUE(waitRunEnded([&] { return exists(update + L"zavo_setup.exe"); }, 30000));
    EXPECT_TRUE(exists(update + L"version.dat"));
    EXPECT_TRUE(exists(update + L"version.dat.sig"));
    ASSERT_TRUE(exists(update + L"zavo_setup.exe"));
    EXPECT_FALSE(exists(journal)) << "fetched, not run";

    // Start 2, by activation: the client gets nothing, the pending setup runs.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    IUnknown* object = nullptr;
    // Asking for a local server makes COM start the registered service. The call is expected to
    // fail, because this run is spent on the pending setup and no object is handed out.
    const HRESULT hr = CoCreateInstance(kClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                                        reinterpret_cast<void**>(&object));
    CoUninitialize();
    EXPECT_TRUE(FAILED(hr));
    EXPECT_EQ(object, nullptr);
    // The journal shows that the setup ran, and the missing file that the service cleaned up after
    // it.
    ASSERT_TRUE(waitRunEnded([&] { return exists(journal) && !exists(update + L"zavo_setup.exe"); }, 30000));
    std::string ran;
    ASSERT_TRUE(wltest::ReadWholeFile(journal, &ran));
    // The journal line has to hold the quoted full path of the fetched file and both switches,
    // ending directly after /update.
    EXPECT_NE(ran.find("\t\"" + std::string(program.begin(), program.end()) + "\\update\\zavo_setup.exe\" /S /update\n"),
              std::string::npos)
        << ran;
    // One line in the journal means one run of the setup.
    EXPECT_EQ(std::count(ran.begin(), ran.end(), '\n'), 1);
    EXPECT_EQ(installedVersion(), L"1.2.5.0");
    EXPECT_FALSE(exists(update + L"zavo_setup.exe"));
}

// A fetched setup waits while the sandbox service runs, and while the driver runs unless the
// installed runtime lies between the list's compatibility and its version. The choice is made
// before the service reports running, so it is judged then and the service stopped.
TEST_F(ServiceEndToEnd, RunningServiceOrDriverKeepsTheSetup) {
    ASSERT_FALSE(dir.path().empty());
    std::string setup;
    ASSERT_TRUE(wltest::ReadWholeFile(STANDIN_DIR L"\\zavo_setup.exe", &setup));
    // Both addresses use port 1, where no server is expected, so the outcome depends on the files
    // laid out by hand below.
    const std::string list =
        updateList("http://127.0.0.1:1/zavo_setup.exe", setup, " driver_downward_compatibility=\"1.2.0\"");
    const std::string signature = signWithBuildKey(list);
    ASSERT_FALSE(signature.empty());
    const struct {
        const wchar_t* running;
        const wchar_t* installed;
        bool runs;
    } rows[] = {
        {L"ZAVOSVC", L"1.2.3.4", false},
        {L"ZAVODRV", L"1.1.9.0", false},
        {L"ZAVODRV", L"1.2.3.4", true},
    };
    int index = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.running << " running, installed " << row.installed);
        // Each row gets a folder of its own, so no journal or setup from the row before can affect
        // it. The service is installed again from the new folder.
        const std::wstring program =
            layProgram((L"row" + std::to_wstring(index++)).c_str(), "http://127.0.0.1:1/zavo_update.dat");
        ASSERT_FALSE(program.empty());
        const std::wstring update = program + L"\\update\\";
        ASSERT_TRUE(CreateDirectoryW(update.c_str(), nullptr));
        // List, signature and setup are placed as a finished fetch would leave them, so the start
        // goes straight to the choice whether to run the setup.
        ASSERT_TRUE(wltest::WriteWholeFile(update + L"version.dat", list));
        ASSERT_TRUE(wltest::WriteWholeFile(update + L"version.dat.sig", signature));
        ASSERT_TRUE(wltest::WriteWholeFile(update + L"zavo_setup.exe", setup));
        ASSERT_TRUE(updtest::startStandInService(row.running, STANDIN_DIR L"\\standin_service.exe", program, ""));
        setInstalledVersion(row.installed);

        ASSERT_TRUE(startUpdateService());
        DWORD state = 0;
        // The condition stores the state it reads, so after the loop `state` is the last one seen,
        // whether the service came up or about 30 seconds passed.
        for (int waited = 0; waited < 30000 && (state = serviceState()) != SERVICE_RUNNING; waited += 100) Sleep(100);
        EXPECT_EQ(state, DWORD(SERVICE_RUNNING));
        EXPECT_EQ(exists(journal), row.runs);
        EXPECT_EQ(exists(update + L"zavo_setup.exe"), !row.runs);
        // A setup that waited must leave the version untouched; one that ran has written the
        // list's version.
        EXPECT_EQ(installedVersion(), row.runs ? L"1.2.5.0" : row.installed);

        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        SC_HANDLE service = OpenServiceW(manager, L"ZAVOUPD", SERVICE_STOP);
        SERVICE_STATUS status;
        if (service) ControlService(service, SERVICE_CONTROL_STOP, &status);
        if (service) CloseServiceHandle(service);
        CloseServiceHandle(manager);
        // The next row installs and starts the service again, so this run has to be over first.
        ASSERT_TRUE(waitStopped(10000));
        updtest::removeStandInService(row.running);
    }
}
