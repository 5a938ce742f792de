/*
 * Fetches and installs new versions of the runtime in two halves that meet in the update folder.
 * checkForUpdate downloads a signed list, compares its version with the one in the registry and,
 * if it is wanted, fetches the setup file the list names. applyPendingUpdate finds such a setup,
 * checks it against the list again, looks at the state of the service and the driver, and runs it.
 * The signature covers the list and the list's SHA-256 covers the setup, so both must hold before
 * anything is started. Service queries, prompts, process starts and waiting go through the
 * PassHost.
 */
#include "update_pass.h"

#include <wtsapi32.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <memory>

#include "codecs.h"
#include "http_download.h"
#include "net_diag.h"
#include "update_signature.h"
#include "xml_reader.h"

namespace zavoupd {

const wchar_t kDefaultListUrl[] = L"http://update.lorrow.invalid/zavo/zavo_update.dat";
const wchar_t kZavoKey[] = L"Software\\Lorrow\\zavo";
const wchar_t kZavoOptionsKey[] = L"Software\\Lorrow\\zavo\\options";

namespace {

// The only names the pass writes in the update folder (plus the store's ".dlf" of each).
const wchar_t kListFile[] = L"version.dat";
const wchar_t kListSignatureFile[] = L"version.dat.sig";
const wchar_t kSetupFile[] = L"zavo_setup.exe";
// Holds the URL and digest of a setup that failed validation right after it was fetched.
const wchar_t kRefusedFile[] = L"zavo_setup.refused";
// 1,048,576 bytes; readFile refuses a larger list before it allocates a buffer.
constexpr DWORD kListLimit = 1 << 20;

void debug(const char* line) { netDebug(line); }

// Owns one handle and closes it at the end of its scope. INVALID_HANDLE_VALUE and null both count
// as empty, because Windows calls differ in which of the two they return on failure.
class Handle {
public:
    explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }
    bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
    void reset() {
        if (valid()) CloseHandle(h_);
        h_ = INVALID_HANDLE_VALUE;
    }
    // Hands the duty to close over to the caller; the destructor then finds nothing to do.
    HANDLE release() {
        HANDLE h = h_;
        h_ = INVALID_HANDLE_VALUE;
        return h;
    }

private:
    HANDLE h_;
};

// Gives the folder without a trailing backslash. A length of MAX_PATH means the path was cut off;
// the empty result makes readServerList keep its defaults.
std::wstring moduleFolder() {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return {};
    std::wstring p(path, n);
    const size_t slash = p.rfind(L'\\');
    return slash == std::wstring::npos ? std::wstring() : p.substr(0, slash);
}

// Reads a whole file of at most limit bytes. The size is tested before the buffer grows, and a
// short read counts as failure. An empty file succeeds with an empty string. After a failure the
// buffer may be resized but not filled, so callers must go by the result.
bool readFile(const std::wstring& path, std::string* bytes, DWORD limit) {
    Handle f(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!f.valid()) return false;
    LARGE_INTEGER size;
    if (!GetFileSizeEx(f.get(), &size) || size.QuadPart > limit) return false;
    bytes->resize(static_cast<size_t>(size.QuadPart));
    DWORD got = 0;
    return size.QuadPart == 0 ||
           (ReadFile(f.get(), &(*bytes)[0], static_cast<DWORD>(size.QuadPart), &got, nullptr) &&
            got == size.QuadPart);
}

// The first conversion call measures and the second one fills. The length is passed explicitly, so
// no terminator ends up in the text that goes into the refusal mark.
std::string utf8Of(const std::wstring& text) {
    if (text.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n : 0, '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
    return out;
}

// An attribute's value, or null.
const wchar_t* attribute(xmlcfg::XmlNode* element, const wchar_t* name) {
    const wchar_t* value = nullptr;
    return element->GetAttributeValue(name, &value) ? value : nullptr;
}

// Keeps a bad "%u" from turning into a number; absent or malformed means not given.
uint32_t unsignedOrNotGiven(const wchar_t* text) {
    unsigned value = 0;
    if (!text || swscanf(text, L"%u", &value) != 1) return kNotGiven;
    return value;
}

}  // namespace

// Compares number by number from major to revision, so 2.10.0 is newer than 2.9.5, which a text
// comparison would get wrong. The result is exactly -1, 0 or 1, and downloadUpdateList relies on
// the 1.
int compareVersions(const RuntimeVersion& a, const RuntimeVersion& b) {
    const uint16_t pa[] = {a.major, a.minor, a.build, a.revision};
    const uint16_t pb[] = {b.major, b.minor, b.build, b.revision};
    for (int i = 0; i < 4; ++i)
        if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
    return 0;
}

bool parseVersionText(const wchar_t* text, int minParts, RuntimeVersion* out) {
    *out = RuntimeVersion();
    int n[4] = {0, 0, 0, 0};
    if (!text || swscanf(text, L"%d.%d.%d.%d", &n[0], &n[1], &n[2], &n[3]) < minParts) return false;
    out->major = static_cast<uint16_t>(n[0]);
    out->minor = static_cast<uint16_t>(n[1]);
    out->build = static_cast<uint16_t>(n[2]);
    out->revision = static_cast<uint16_t>(n[3]);
    return true;
}

// Progress callback that downloadToFile registers. It ignores the progress numbers and answers
// E_ABORT once the context's stop flag is set; without a context it lets the download go on.
HRESULT WINAPI checkStopFlag(void* context, uint32_t, uint32_t, uint32_t) {
    const auto* c = static_cast<const UpdateCheckContext*>(context);
    return c && c->stop ? E_ABORT : S_OK;
}

namespace {
// Declared ahead of its definition because both parsers below end in it.
bool readUpdateInfo(UpdateListInfo* out, xmlcfg::XmlDocument& document);
}

bool parseUpdateInfo(UpdateListInfo* out, const wchar_t* path) {
    *out = UpdateListInfo();
    xmlcfg::XmlDocument document;
    if (!xmlcfg::loadXmlCfgFile(path, document)) return false;
    return readUpdateInfo(out, document);
}

// readList uses this form so that the bytes it parses are the very bytes whose signature it
// verifies. Reading the file a second time could give different content.
bool parseUpdateInfoBytes(UpdateListInfo* out, const std::string& bytes) {
    *out = UpdateListInfo();
    xmlcfg::XmlDocument document;
    if (!xmlcfg::loadXmlCfgBytes(bytes, document)) return false;
    return readUpdateInfo(out, document);
}

namespace {
// URL, type and a version of at least three parts are required; the other attributes are optional.
// A size or checksum that is not given becomes kNotGiven, which validateSetupFile skips. After a
// failure the output may be partly filled.
bool readUpdateInfo(UpdateListInfo* out, xmlcfg::XmlDocument& document) {
    xmlcfg::XmlNode* info = document.GetRoot()->FindChild(L"update_info");
    if (!info) return false;
    const wchar_t* url = attribute(info, L"installer_url");
    if (!url) return false;
    out->installerUrl = url;
    const wchar_t* version = attribute(info, L"version");
    if (!version || !parseVersionText(version, 3, &out->version)) return false;
    const wchar_t* type = attribute(info, L"type");
    if (!type) return false;
    out->type = type;
    out->size = unsignedOrNotGiven(attribute(info, L"size"));
    out->checksum = unsignedOrNotGiven(attribute(info, L"checksum"));
    if (const wchar_t* compat = attribute(info, L"driver_downward_compatibility")) {
        int n[3];
        int used = 0;
        if (swscanf(compat, L"%d.%d.%d%n", &n[0], &n[1], &n[2], &used) == 3 && compat[used] == 0) {
            out->compatibility.major = static_cast<uint16_t>(n[0]);
            out->compatibility.minor = static_cast<uint16_t>(n[1]);
            out->compatibility.build = static_cast<uint16_t>(n[2]);
        }
    }
    if (const wchar_t* sha = attribute(info, L"sha256")) out->sha256 = sha;
    return true;
}
}  // namespace

// Checks size and CRC as far as the list gives them; with neither given it returns true without
// reading. The CRC runs from the handle's current position to the end of the file, so callers pass
// a handle that stands at the start.
bool validateSetupFile(HANDLE file, uint32_t size, uint32_t checksum) {
    if (size != kNotGiven) {
        BY_HANDLE_FILE_INFORMATION fi;
        if (!GetFileInformationByHandle(file, &fi) || fi.nFileSizeLow != size) return false;
    }
    if (checksum != kNotGiven) {
        LARGE_INTEGER zero = {}, start = {};
        if (!SetFilePointerEx(file, zero, &start, FILE_CURRENT)) return false;
        std::vector<char> piece(16384);
        uint32_t crc = 0;
        bool ok = true;
        // A successful read of 0 bytes marks the end of the file; a failed read clears ok and ends
        // the loop as well.
        for (DWORD got = 0;;) {
            if (!ReadFile(file, piece.data(), static_cast<DWORD>(piece.size()), &got, nullptr)) ok = false;
            if (!ok || got == 0) break;
            crc = crc32Update(crc, piece.data(), got);
        }
        // Restored even after a failed read, so the next reader of the same handle begins where
        // this one did.
        SetFilePointerEx(file, start, nullptr, FILE_BEGIN);
        if (!ok || crc != checksum) return false;
    }
    return true;
}

bool validateSetupFile(const wchar_t* path, uint32_t size, uint32_t checksum) {
    Handle f(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    return f.valid() && validateSetupFile(f.get(), size, checksum);
}

// --- host defaults -----------------------------------------------------------------------

bool PassHost::queryServiceState(const wchar_t* name, DWORD* state, DWORD* error) {
    *state = 0;
    *error = 0;
    // This error differs from "service does not exist", so isServiceStopped reports a failed query
    // and the update is put off.
    if (!manager) {
        *error = ERROR_INVALID_HANDLE;
        return false;
    }
    SC_HANDLE service = OpenServiceW(manager, name, SERVICE_QUERY_STATUS);
    if (!service) {
        *error = GetLastError();
        return false;
    }
    SERVICE_STATUS status = {};
    const bool ok = QueryServiceStatus(service, &status) != 0;
    // Taken before the handle is closed, since that call may overwrite the last error.
    if (!ok) *error = GetLastError();
    CloseServiceHandle(service);
    *state = status.dwCurrentState;
    return ok;
}

// Shows a yes/no box in the session at the physical console, because a service's own session has
// no visible desktop. The call blocks until someone answers or the timeout passes.
bool PassHost::sendConsoleMessage(const wchar_t* title, const wchar_t* text, DWORD timeoutSeconds, DWORD* answer) {
    using ActiveConsole = DWORD(WINAPI*)();
    DWORD session = 0;
    // Looked up at run time, so the program still loads where the function is absent; the message
    // then goes to session 0.
    if (HMODULE kernel = GetModuleHandleW(L"kernel32.dll")) {
        auto fn = reinterpret_cast<ActiveConsole>(
            reinterpret_cast<void*>(GetProcAddress(kernel, "WTSGetActiveConsoleSessionId")));
        if (fn) session = fn();
    }
    *answer = 0;
    // The lengths are in bytes, not characters, hence the factor; the terminator is included.
    return WTSSendMessageW(WTS_CURRENT_SERVER_HANDLE, session, const_cast<wchar_t*>(title),
                           static_cast<DWORD>((wcslen(title) + 1) * sizeof(wchar_t)), const_cast<wchar_t*>(text),
                           static_cast<DWORD>((wcslen(text) + 1) * sizeof(wchar_t)), MB_YESNO | MB_ICONQUESTION,
                           timeoutSeconds, answer, TRUE) != 0;
}

// With no application name the program path comes from the command line. CreateProcessW may write
// into that buffer, so it must not be a constant.
bool PassHost::createSetupProcess(wchar_t* commandLine, PROCESS_INFORMATION* info) {
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    return CreateProcessW(nullptr, commandLine, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, info) != 0;
}

// --- the pass ----------------------------------------------------------------------------

UpdatePass::UpdatePass(PassHost* host)
    : host_(host), programFolder_(moduleFolder()), publicKey_(builtInUpdateKey()), defaultListUrl_(kDefaultListUrl) {}

// Replaces the folder found at construction, where readServerList looks for server_list.dat.
void UpdatePass::setProgramFolder(const std::wstring& folder) { programFolder_ = folder; }

bool UpdatePass::readUpdateFile(const std::wstring& path, std::string* bytes, DWORD limit) {
    return readFile(path, bytes, limit);
}

// True means that the list was read and parsed, not that its signature holds; callers must test
// authentic too. A signature file that is missing or larger than 4,096 bytes leaves authentic
// false.
bool UpdatePass::readList(UpdateListInfo* info, bool* authentic) {
    *authentic = false;
    const std::wstring folder = updateFolder() + L"\\";
    std::string list, signature;
    if (!readUpdateFile(folder + kListFile, &list, kListLimit) || !parseUpdateInfoBytes(info, list)) return false;
    *authentic = readUpdateFile(folder + kListSignatureFile, &signature, 4096) &&
                 verifySignature(publicKey_, list, signature);
    return true;
}

// With no installed version known there is nothing to compare, so the list passes. An equal
// version passes as well, which is what allows a forced list to reinstall it.
bool UpdatePass::notOlderThanInstalled(const UpdateListInfo& info) {
    RuntimeVersion installed;
    readInstalledVersion(&installed);
    if (!installed.isSet() || compareVersions(info.version, installed) >= 0) return true;
    // The signature covers no date or sequence: a replayed list must not walk the runtime back.
    debug("**** zavoupd : update list is older than the installed runtime!\n");
    return false;
}

// Without a readable mark the download goes ahead. URL and digest must both match, so a list that
// changes either of them gets a new try.
bool UpdatePass::refusedBefore(const UpdateListInfo& info) {
    std::string mark;
    if (!readUpdateFile(updateFolder() + L"\\" + kRefusedFile, &mark, 8192)) return false;
    return mark == utf8Of(info.installerUrl) + "\n" + utf8Of(info.sha256) + "\n";
}

void UpdatePass::rememberRefused(const std::wstring& installerUrl, const std::wstring& sha256) {
    const std::wstring path = updateFolder() + L"\\" + kRefusedFile;
    // Must be built exactly as in refusedBefore, or the comparison there would fail.
    const std::string mark = utf8Of(installerUrl) + "\n" + utf8Of(sha256) + "\n";
    Handle f(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    if (f.valid() && !(WriteFile(f.get(), mark.data(), static_cast<DWORD>(mark.size()), &written, nullptr) &&
                       written == mark.size())) {
        // A partial mark could not match any list. The handle shares no access, so it is closed
        // before the delete.
        f.reset();
        DeleteFileW(path.c_str());
    }
}

// Installs a setup left by an earlier download. A return before the setup has started leaves the
// file for a later call, except when its version is older than the installed one: then it is
// deleted.
void UpdatePass::applyPendingUpdate() {
    const std::wstring folder = updateFolder() + L"\\";
    const std::wstring setupPath = folder + kSetupFile;
    // Held without write or delete sharing until the setup has started, so what was
    // checked is what runs.
    Handle setup(CreateFileW(setupPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!setup.valid()) return;
    debug("**** zavoupd : try to update...\n");
    UpdateListInfo info;
    bool authentic = false;
    if (!readList(&info, &authentic)) {
        debug("**** zavoupd : reparse version file failed!\n");
        return;
    }
    // The list is verified again here because the files may have changed since the download. Size
    // and CRC catch damage; what ties the setup to the key is its digest, and that counts for
    // nothing unless the list is authentic.
    if (!validateSetupFile(setup.get(), info.size, info.checksum) || !isSha256Text(info.sha256) || !authentic ||
        !sameDigest(sha256OfFile(setup.get()), info.sha256)) {
        debug("**** zavoupd : validate setup file failed!\n");
        return;
    }
    if (!notOlderThanInstalled(info)) {
        // The handle denies delete sharing, so the file could not be removed while it is held.
        setup.reset();
        DeleteFileW(setupPath.c_str());
        return;
    }
    bool serviceStopped = false, driverStopped = false;
    // A failed query counts as running, so an unknown state delays the update instead of letting
    // it through.
    if (!isServiceStopped(L"ZAVOSVC", &serviceStopped)) serviceStopped = false;
    if (!isServiceStopped(L"ZAVODRV", &driverStopped)) driverStopped = false;
    // A running service rules the update out, while a running driver is accepted if the version
    // range below fits.
    if (!serviceStopped) {
        debug("**** zavoupd : service is running, we will try later.\n");
        return;
    }
    if (!driverStopped) {
        debug("**** zavoupd : driver is running, checking compatibility info...\n");
        if (!info.version.isSet()) {
            debug("**** zavoupd : unknown new version!\n");
            return;
        }
        if (!info.compatibility.isSet()) {
            debug("**** zavoupd : no compatibility info!\n");
            return;
        }
        RuntimeVersion installed;
        readInstalledVersion(&installed);
        if (!installed.isSet()) {
            debug("**** zavoupd : unknown local version!\n");
            return;
        }
        // The installed version must lie between the compatibility version and the new one, both
        // included. For a list with 2.5.0 compatible down to 2.1.0, an installed 2.3.0 is updated
        // under the running driver and an installed 2.0.9 is not.
        if (compareVersions(installed, info.compatibility) < 0 || compareVersions(installed, info.version) > 0) {
            debug("**** zavoupd : incompatible!\n");
            return;
        }
    }
    host_->reportStatus(SERVICE_START_PENDING, 5000);
    if (!confirmUpdate()) {
        debug("**** zavoupd : cancel\n");
        return;
    }
    debug("**** zavoupd : confirm\n");
    debug("**** zavoupd : begin update...\n");
    // runSetup closes the file itself once the process exists, so ownership moves to a plain
    // handle. If the start fails, the handle is still set and is closed below.
    HANDLE held = setup.release();
    const bool ran = runSetup(setupPath, &held);
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
    if (!ran) {
        debug("**** zavoupd : update failed\n");
        return;
    }
    debug("**** zavoupd : update success\n");
    host_->sleep(100);
    DeleteFileW(setupPath.c_str());
}

// Starts the setup and waits for it to end. True means that the process was started; its exit code
// goes to the log and not to the caller.
bool UpdatePass::runSetup(const std::wstring& setupPath, HANDLE* heldFile) {
    // The quotes keep a path with spaces together as one program name.
    std::wstring commandLine = L"\"" + setupPath + L"\" /S /update";
    PROCESS_INFORMATION pi = {};
    if (!host_->createSetupProcess(&commandLine[0], &pi)) return false;
    // Cleared as well as closed, or the caller would close the same handle a second time.
    if (heldFile && *heldFile != INVALID_HANDLE_VALUE) {
        CloseHandle(*heldFile);
        *heldFile = INVALID_HANDLE_VALUE;
    }
    // Polls with a zero timeout instead of one long wait, so the pending status is renewed about
    // every 100 ms while the setup runs.
    while (pi.hProcess && WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT) {
        host_->sleep(100);
        host_->reportStatus(SERVICE_START_PENDING, 5000);
    }
    DWORD code = DWORD(-1);
    if (!pi.hProcess || !GetExitCodeProcess(pi.hProcess, &code)) code = DWORD(-1);
    char line[64];
    snprintf(line, sizeof line, "**** zavoupd : update process exit(%d)\n", static_cast<int>(code));
    debug(line);
    if (pi.hThread) CloseHandle(pi.hThread);
    if (pi.hProcess) CloseHandle(pi.hProcess);
    return true;
}

// A service that is not installed counts as stopped. Any other query error returns false and
// leaves the output untouched, so the caller supplies its own fallback.
bool UpdatePass::isServiceStopped(const wchar_t* name, bool* stopped) {
    DWORD state = 0, error = 0;
    if (!host_->queryServiceState(name, &state, &error)) {
        if (error == ERROR_SERVICE_DOES_NOT_EXIST) {
            *stopped = true;
            return true;
        }
        return false;
    }
    *stopped = state == SERVICE_STOPPED || state == 0;
    return true;
}

// On success the caller owns the key and has to close it.
bool UpdatePass::openOptions(HKEY* key, REGSAM access) {
    return RegOpenKeyExW(registryRoot_, kZavoOptionsKey, 0, access, key) == ERROR_SUCCESS;
}

// Asks when update_confirm is text that reads as 1. A missing key or value, another type or
// another number means going ahead without a question.
bool UpdatePass::confirmUpdate() {
    HKEY key;
    if (!openOptions(&key, KEY_READ)) return true;
    wchar_t text[261] = {};
    // 520 bytes are 260 characters; the 261st stays zero, so the text is terminated even if the
    // stored value is not.
    DWORD type = 0, size = 520;
    const LONG r = RegQueryValueExW(key, L"update_confirm", nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(key);
    if (r != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ) || wcstol(text, nullptr, 10) != 1) return true;
    // The prompt may block for 30 seconds, so a longer time than the usual 5,000 is reported
    // first.
    host_->reportStatus(SERVICE_START_PENDING, 60000);
    DWORD answer = 0;
    if (!host_->sendConsoleMessage(L"Lorrow Runtime Update Service", L"New version found. Do you want to upgrade to it?",
                                   30, &answer))
        return false;
    // A prompt that times out does not give IDYES, so silence declines and the setup waits for
    // another call.
    return answer == IDYES;
}

// The callers ignore the result and look at the version itself. That works because the output is
// reset before anything can fail.
bool UpdatePass::readInstalledVersion(RuntimeVersion* out) {
    *out = RuntimeVersion();
    HKEY key;
    if (RegOpenKeyExW(registryRoot_, kZavoKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    wchar_t text[261] = {};
    DWORD type = 0, size = 520;
    const LONG r = RegQueryValueExW(key, L"version", nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(key);
    if (r != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
    return parseVersionText(text, 3, out);
}

// Type, server and port must all be readable; user and password are optional. The create call also
// makes the key if it does not exist yet.
bool UpdatePass::readProxySettings(ProxySettings* out) {
    *out = ProxySettings();
    HKEY key;
    if (RegCreateKeyExA(registryRoot_, "Software\\Lorrow\\zavo\\options", 0, nullptr, 0, KEY_READ, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return false;
    bool ok = false;
    DWORD type = 0, value = 0, size = 4;
    if (RegQueryValueExA(key, "ProxyType", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS) {
        if (value) out->type = value;
        // One byte less than the buffer is offered, so the stored text cannot take the place of
        // the final terminator.
        size = sizeof out->server - 1;
        if (RegQueryValueExA(key, "ProxyServer", nullptr, &type, reinterpret_cast<BYTE*>(out->server), &size) ==
            ERROR_SUCCESS) {
            size = 4;
            if (RegQueryValueExA(key, "ProxyPort", nullptr, &type, reinterpret_cast<BYTE*>(&out->port), &size) ==
                ERROR_SUCCESS) {
                size = sizeof out->user - 1;
                RegQueryValueExA(key, "ProxyUser", nullptr, &type, reinterpret_cast<BYTE*>(out->user), &size);
                size = sizeof out->password - 1;
                RegQueryValueExA(key, "ProxyPwd", nullptr, &type, reinterpret_cast<BYTE*>(out->password), &size);
                ok = true;
            }
        }
    }
    RegCloseKey(key);
    // Drops a half-read set, so a server without its port is not handed on.
    if (!ok) *out = ProxySettings();
    return ok;
}

// The defaults are set first, so each early return leaves a usable URL and an interval of one
// hour.
void UpdatePass::readServerList(std::wstring* url, DWORD* intervalMs) {
    *url = defaultListUrl_;
    *intervalMs = 3600000;
    const std::wstring path = programFolder_ + L"\\server_list.dat";
    if (programFolder_.empty() || path.size() >= MAX_PATH) return;
    xmlcfg::XmlDocument document;
    if (!xmlcfg::loadXmlCfgFile(path.c_str(), document)) return;
    xmlcfg::XmlNode* list = document.GetRoot()->FindChild(L"server_list");
    if (!list) return;
    if (const wchar_t* u = attribute(list, L"update_url")) *url = u;
    if (const wchar_t* minutes = attribute(list, L"update_check_interval")) {
        long m = wcstol(minutes, nullptr, 10);
        // Limits the interval to 30 to 360 minutes. "10" becomes 30, which is 1,800,000 ms, and
        // text that is no number reads as 0 and also becomes 30.
        m = m < 30 ? 30 : (m > 360 ? 360 : m);
        *intervalMs = static_cast<DWORD>(m) * 60000;
    }
}

// Fetches url into target unless the server reports it unchanged. An unchanged file counts as
// success too, and fetched tells the two cases apart.
bool UpdatePass::downloadToFile(UpdateCheckContext* context, const std::wstring& url, const std::wstring& target,
                                bool* fetched) {
    if (fetched) *fetched = false;
    SYSTEMTIME since = {};
    bool haveSince = false;
    {
        // Lives in its own block so that it is closed before the download; without delete sharing
        // it would keep the target from being replaced.
        Handle f(CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
        BY_HANDLE_FILE_INFORMATION fi;
        if (f.valid() && GetFileInformationByHandle(f.get(), &fi))
            haveSince = FileTimeToSystemTime(&fi.ftLastWriteTime, &since) != 0;
    }
    ProxySettings proxy;
    const bool useProxy = readProxySettings(&proxy);
    KHttpFileDownload download;
    // The target's last write time makes the request conditional. With no target, or no readable
    // time, the whole file is requested.
    if (!download.prepare(useProxy ? &proxy : nullptr, url.c_str(), haveSince ? &since : nullptr)) return false;
    download.setProgressCallback(checkStopFlag, context);
    download.setTargetPath(target.c_str());
    if (!SUCCEEDED(download.run())) return false;
    if (fetched) *fetched = download.status() != 304;
    return true;
}

// True means that a setup should be fetched, and the output values are set in that case alone.
// List and signature are both stored before readList looks at them, since it reads them from the
// folder.
bool UpdatePass::downloadUpdateList(UpdateCheckContext* context, uint32_t* size, const std::wstring& url,
                                    std::wstring* installerUrl, uint32_t* checksum, std::wstring* sha256) {
    const std::wstring folder = context->folder + L"\\";
    if (!downloadToFile(context, url, folder + kListFile)) return false;
    // The signature sits at the list's URL with ".sig" appended.
    if (!downloadToFile(context, url + L".sig", folder + kListSignatureFile)) return false;
    UpdateListInfo info;
    bool authentic = false;
    if (!readList(&info, &authentic)) return false;
    if (!isSha256Text(info.sha256) || !authentic) {
        debug("**** zavoupd : update list is not authentic!\n");
        return false;
    }
    // Asked after the signature check, so an unsigned list cannot reach the mark or clear it.
    if (refusedBefore(info)) {
        debug("**** zavoupd : setup refused before, not fetched again\n");
        return false;
    }
    // The list now names something other than the refused setup, so an old mark no longer applies.
    DeleteFileW((folder + kRefusedFile).c_str());
    // "forced" installs the installed version again, never an older one.
    if (!notOlderThanInstalled(info)) return false;
    if (_wcsicmp(info.type.c_str(), L"forced") != 0) {
        RuntimeVersion installed;
        readInstalledVersion(&installed);
        // An ordinary list must be strictly newer: equal versions compare as 0 and end the pass
        // here.
        if (compareVersions(info.version, installed) != 1) return false;
    }
    *installerUrl = info.installerUrl;
    *size = info.size;
    *checksum = info.checksum;
    *sha256 = info.sha256;
    return true;
}

// Leaves a checked setup in the folder, where applyPendingUpdate looks for it. The checks also run
// after a 304 answer, because the file kept from before may not match this list.
bool UpdatePass::downloadSetup(UpdateCheckContext* context, const std::wstring& installerUrl, uint32_t size,
                               uint32_t checksum, const std::wstring& sha256) {
    const std::wstring target = context->folder + L"\\" + kSetupFile;
    bool fetched = false;
    if (!downloadToFile(context, installerUrl, target, &fetched)) return false;
    bool ok = false;
    {
        // Closed at the end of the block, since the delete below would fail while this handle
        // denies delete sharing.
        Handle f(CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
        ok = f.valid() && validateSetupFile(f.get(), size, checksum) &&
             sameDigest(sha256OfFile(f.get()), sha256);
    }
    if (!ok) {
        DeleteFileW(target.c_str());
        debug("**** zavoupd : downloaded setup failed validation, deleted!\n");
        // Only what this pass fetched is remembered: a kept file answered 304 may have been
        // damaged here, and the server's copy may still be good.
        if (fetched) rememberRefused(installerUrl, sha256);
    }
    return ok;
}

// Makes one pass and returns 0 however it ends; the outcome is the setup file in the folder or its
// absence. A set stop flag ends it before the first request, and the downloads watch the same
// flag.
DWORD UpdatePass::checkForUpdate(UpdateCheckContext* context) {
    std::wstring url;
    DWORD interval = 0;  // read and clamped; every start makes exactly one pass
    readServerList(&url, &interval);
    CreateDirectoryW(context->folder.c_str(), nullptr);
    const DWORD start = host_->tickCount();
    // Waits about five seconds in steps of 100 ms so that a stop is noticed quickly. The unsigned
    // difference survives a wrap of the tick count: from 4,294,967,040 to 256 it gives 512.
    while (host_->tickCount() - start < 5000) {
        if (context->stop) return 0;
        host_->sleep(100);
    }
    if (context->stop) return 0;
    uint32_t size = kNotGiven, checksum = kNotGiven;
    std::wstring installerUrl, sha256;
    // The setup is fetched with the values from the verified list, so a list that fails or is not
    // wanted causes no setup download.
    if (downloadUpdateList(context, &size, url, &installerUrl, &checksum, &sha256))
        downloadSetup(context, installerUrl, size, checksum, sha256);
    return 0;
}

}  // namespace zavoupd
