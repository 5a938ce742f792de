// One update pass of the sandbox runtime: install the setup an earlier pass fetched, then
// (on the background thread) fetch the update list and, when it names a newer or forced
// runtime, the setup for the next start. Only a list signed with the update key and a setup
// matching that list's SHA-256 is ever run.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "proxy_settings.h"

namespace zavoupd {

struct RuntimeVersion {
    uint16_t major = 0, minor = 0, build = 0, revision = 0;
    bool isSet() const { return major != 0; }
};
int compareVersions(const RuntimeVersion& a, const RuntimeVersion& b);
// "%d.%d.%d.%d" with at least `minParts` numbers; false leaves the version all zero.
bool parseVersionText(const wchar_t* text, int minParts, RuntimeVersion* out);

constexpr uint32_t kNotGiven = 0xFFFFFFFFu;

struct UpdateListInfo {
    std::wstring installerUrl;
    std::wstring type;
    RuntimeVersion version;
    uint32_t size = kNotGiven;
    uint32_t checksum = kNotGiven;
    RuntimeVersion compatibility;
    std::wstring sha256;  // empty when the list has none
};

// Made by the service body, shared with the background thread; `stop` is written by the
// body only.
struct UpdateCheckContext {
    volatile char stop = 0;
    std::wstring folder;  // the update folder, no trailing backslash
};

HRESULT WINAPI checkStopFlag(void* context, uint32_t total, uint32_t received, uint32_t reserved);

bool parseUpdateInfo(UpdateListInfo* out, const wchar_t* path);
// The same from the bytes of a list file (PXBF container first, then plain).
bool parseUpdateInfoBytes(UpdateListInfo* out, const std::string& bytes);

// Size and CRC-32 of the open file (from its current position), each skipped when kNotGiven.
bool validateSetupFile(HANDLE file, uint32_t size, uint32_t checksum);
bool validateSetupFile(const wchar_t* path, uint32_t size, uint32_t checksum);

// What the pass needs of the service around it. Each has a working default.
class PassHost {
public:
    virtual ~PassHost() = default;
    virtual void reportStatus(DWORD /*state*/, DWORD /*waitHint*/) {}
    virtual DWORD tickCount() { return GetTickCount(); }
    virtual void sleep(DWORD ms) { Sleep(ms); }
    // The current state of a service; false with *error set when it cannot be learnt.
    virtual bool queryServiceState(const wchar_t* name, DWORD* state, DWORD* error);
    // The console session's yes/no box; false when it could not be shown.
    virtual bool sendConsoleMessage(const wchar_t* title, const wchar_t* text, DWORD timeoutSeconds,
                                    DWORD* answer);
    virtual bool createSetupProcess(wchar_t* commandLine, PROCESS_INFORMATION* info);
    // A connect-only handle of the service control manager for queryServiceState; may be null.
    SC_HANDLE manager = nullptr;
};

class UpdatePass {
public:
    explicit UpdatePass(PassHost* host);
    virtual ~UpdatePass() = default;

    // The folder of the executable ("server_list.dat") and the update folder; both default
    // to the running module's.
    void setProgramFolder(const std::wstring& folder);
    const std::wstring& programFolder() const { return programFolder_; }
    std::wstring updateFolder() const { return programFolder_ + L"\\update"; }
    // Where "Software\Lorrow\zavo" is looked up (HKEY_LOCAL_MACHINE).
    void setRegistryRoot(HKEY root) { registryRoot_ = root; }
    void setPublicKey(const std::vector<unsigned char>& key) { publicKey_ = key; }
    void setDefaultListUrl(const std::wstring& url) { defaultListUrl_ = url; }

    void applyPendingUpdate();
    bool isServiceStopped(const wchar_t* name, bool* stopped);
    bool confirmUpdate();
    // True when the setup process started and ended; `heldFile` (the checked setup, held
    // open) is closed as soon as the process has started.
    bool runSetup(const std::wstring& setupPath, HANDLE* heldFile = nullptr);
    DWORD checkForUpdate(UpdateCheckContext* context);
    void readServerList(std::wstring* url, DWORD* intervalMs);
    bool downloadUpdateList(UpdateCheckContext* context, uint32_t* size, const std::wstring& url,
                            std::wstring* installerUrl, uint32_t* checksum, std::wstring* sha256);
    bool downloadSetup(UpdateCheckContext* context, const std::wstring& installerUrl, uint32_t size,
                       uint32_t checksum, const std::wstring& sha256);
    bool readInstalledVersion(RuntimeVersion* out);
    bool readProxySettings(ProxySettings* out);
    // The list in the update folder, read once: parsed into *info (false: unreadable) and
    // checked against its ".sig" with the update key from those same bytes (*authentic).
    bool readList(UpdateListInfo* info, bool* authentic);

protected:
    // One URL into one file of the update folder; true on success or "not modified".
    // *fetched (when given) tells whether the file was transferred, not answered 304.
    virtual bool downloadToFile(UpdateCheckContext* context, const std::wstring& url, const std::wstring& target,
                                bool* fetched = nullptr);
    // The bytes of a file of the update folder, up to `limit`.
    virtual bool readUpdateFile(const std::wstring& path, std::string* bytes, DWORD limit);

private:
    bool openOptions(HKEY* key, REGSAM access);
    // The list's version against the installed runtime: false (and the line logged) when the
    // list is older. No installed version sets no floor.
    bool notOlderThanInstalled(const UpdateListInfo& info);
    // The installer URL and SHA-256 of a setup this service fetched and found invalid.
    bool refusedBefore(const UpdateListInfo& info);
    void rememberRefused(const std::wstring& installerUrl, const std::wstring& sha256);

    PassHost* host_;
    std::wstring programFolder_;
    HKEY registryRoot_ = HKEY_LOCAL_MACHINE;
    std::vector<unsigned char> publicKey_;
    std::wstring defaultListUrl_;
};

extern const wchar_t kDefaultListUrl[];
extern const wchar_t kZavoKey[];
extern const wchar_t kZavoOptionsKey[];

}  // namespace zavoupd
