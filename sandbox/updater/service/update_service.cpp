/*
 * Hosts one background update check in a Windows service and registers a COM class whose
 * activation can start that service. run() writes the registration, sets up sockets, COM and the
 * class object, applies a pending update and only then reports SERVICE_RUNNING. It then starts
 * checkThread and polls for a stop request or the thread's end. Both threads use checkContext_,
 * which run() owns: it is allocated before the thread starts and deleted only after the thread has
 * been waited for. Class object, COM and sockets are then released in reverse order of setup, each
 * only if its setup succeeded.
 */
#include "update_service.h"

#include <rpc.h>

#include <cstdio>
#include <string>
#include <vector>

#include "net_diag.h"

namespace zavoupd {

const CLSID CLSID_ZavoUpdateService = {0xCFFD24E4, 0xE240, 0x46CF, {0x8C, 0x07, 0x42, 0x76, 0xF2, 0xCC, 0x6F, 0x9A}};
const GUID APPID_ZavoUpdateService = {0x2DFB6059, 0x396C, 0x4E5F, {0xA0, 0x37, 0xC5, 0x34, 0xC6, 0xF5, 0x3D, 0xB2}};

namespace {

// UuidToStringW gives the bare digits and dashes, while the registry keys need the braced form. An
// empty result means failure, which onInstalled() tests before it builds a key path. The text
// belongs to the RPC runtime and goes back through RpcStringFreeW.
std::wstring braced(const GUID& id) {
    RPC_WSTR text = nullptr;
    if (UuidToStringW(const_cast<GUID*>(&id), &text) != RPC_S_OK || !text) return {};
    std::wstring out = L"{" + std::wstring(reinterpret_cast<wchar_t*>(text)) + L"}";
    RpcStringFreeW(&text);
    return out;
}

bool setString(const std::wstring& keyPath, const wchar_t* name, const std::wstring& value) {
    HKEY key;
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, keyPath.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return false;
    // REG_SZ sizes are in bytes and include the terminator: with 2-byte wchar_t, L"ab" is written
    // as 6 bytes.
    const LONG r = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                  static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    return r == ERROR_SUCCESS;
}

// Owner and group from the thread's token (the process's when it has none); no access list,
// so anyone may reach the class object, which refuses everything.
class AccessDescriptor {
public:
    AccessDescriptor() {
        HANDLE token = nullptr;
        if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
            // The process token is used only when the thread has none; other failures leave built_
            // false, so get() returns null.
            if (GetLastError() != ERROR_NO_TOKEN || !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
                return;
        }
        // The descriptor stores pointers to the two SIDs, not copies. Both vectors must therefore
        // be filled before the Set calls and must neither be resized nor die while sd_ is in use.
        built_ = copySid(token, TokenUser, &owner_) && copySid(token, TokenPrimaryGroup, &group_) &&
                 InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION) &&
                 SetSecurityDescriptorOwner(&sd_, owner_.data(), FALSE) &&
                 SetSecurityDescriptorGroup(&sd_, group_.data(), FALSE);
        CloseHandle(token);
    }
    PSECURITY_DESCRIPTOR get() { return built_ ? &sd_ : nullptr; }

private:
    // The first query only obtains the needed size. The SID then points into the local info
    // buffer, so it is copied into the caller's vector before that buffer goes away.
    static bool copySid(HANDLE token, TOKEN_INFORMATION_CLASS what, std::vector<BYTE>* out) {
        DWORD size = 0;
        GetTokenInformation(token, what, nullptr, 0, &size);
        if (size == 0) return false;
        std::vector<BYTE> info(size);
        if (!GetTokenInformation(token, what, info.data(), size, &size)) return false;
        PSID sid = what == TokenUser ? reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid
                                     : reinterpret_cast<TOKEN_PRIMARY_GROUP*>(info.data())->PrimaryGroup;
        if (!IsValidSid(sid)) return false;
        out->resize(GetLengthSid(sid));
        return CopySid(static_cast<DWORD>(out->size()), out->data(), sid) != 0;
    }

    SECURITY_DESCRIPTOR sd_ = {};
    std::vector<BYTE> owner_, group_;
    bool built_ = false;
};

}  // namespace

// The counts in AddRef and Release are constants because the factory lives on run()'s stack; no
// client's Release can destroy it.
HRESULT KFakeClassFactory::QueryInterface(REFIID riid, void** out) {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
        *out = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

HRESULT KFakeClassFactory::CreateInstance(IUnknown*, REFIID, void** out) {
    if (out) *out = nullptr;
    return E_FAIL;
}

KUpdateServiceImpl::KUpdateServiceImpl() : pass_(this) {
    manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
}

KUpdateServiceImpl::~KUpdateServiceImpl() {
    if (manager) CloseServiceHandle(manager);
}

// The class points to the AppID, and the AppID's LocalService value names the service for COM to
// start. Returns 1 only when both values are written. run() repeats this at each start and ignores
// the result.
int KUpdateServiceImpl::onInstalled() {
    const std::wstring appId = braced(APPID_ZavoUpdateService);
    const std::wstring classId = braced(CLSID_ZavoUpdateService);
    if (appId.empty() || classId.empty()) return 0;
    if (!setString(L"CLSID\\" + classId, L"AppID", appId)) return 0;
    return setString(L"APPID\\" + appId, L"LocalService", getServiceName()) ? 1 : 0;
}

// Deletion results are ignored, so a key that is already gone still counts as uninstalled.
int KUpdateServiceImpl::onUninstalled() {
    RegDeleteKeyW(HKEY_CLASSES_ROOT, (L"CLSID\\" + braced(CLSID_ZavoUpdateService)).c_str());
    RegDeleteKeyW(HKEY_CLASSES_ROOT, (L"APPID\\" + braced(APPID_ZavoUpdateService)).c_str());
    return 1;
}

DWORD WINAPI KUpdateServiceImpl::checkThread(void* self) {
    auto* service = static_cast<KUpdateServiceImpl*>(self);
    return service->pass_.checkForUpdate(service->checkContext_);
}

int KUpdateServiceImpl::run(int, wchar_t**) {
    netDebug("**** zavoupd : enter\n");
    onInstalled();
    setStatus(SERVICE_START_PENDING, 50000);
    WSADATA wsa;
    const bool sockets = WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
    KFakeClassFactory factory;
    DWORD cookie = 0;
    bool haveCookie = false;
    const bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    if (com) {
        // Security has to be set before COM settles on its defaults, hence before the class object
        // is registered. Without a descriptor the call is skipped and those defaults apply.
        AccessDescriptor access;
        if (access.get())
            CoInitializeSecurity(access.get(), -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT, RPC_C_IMP_LEVEL_IMPERSONATE,
                                 nullptr, EOAC_NONE, nullptr);
        haveCookie = SUCCEEDED(
            CoRegisterClassObject(CLSID_ZavoUpdateService, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie));
    }
    pass_.applyPendingUpdate();
    setStatus(SERVICE_RUNNING, 0);
    if (!context_->runningAsService) print("Service is running...\n");

    HANDLE thread = nullptr;
    // Allocated before CreateThread because checkThread reads checkContext_ as soon as it runs.
    checkContext_ = new UpdateCheckContext();
    checkContext_->folder = pass_.updateFolder();
    thread = CreateThread(nullptr, 0, checkThread, this, 0, nullptr);
    for (;;) {
        if (waitForStop(100)) break;
        // A thread that could not be created is treated like one that has finished: stop is
        // requested and the loop leaves through waitForStop. The service thus ends by itself after
        // one check.
        if (!thread || WaitForSingleObject(thread, 0) == WAIT_OBJECT_0) {
            netDebug("**** zavoupd : background thread exit\n");
            requestStop();
        }
    }
    netDebug("**** zavoupd : stopping...\n");
    setStatus(SERVICE_STOP_PENDING, 30000);
    if (thread) {
        // The flag asks the check to end early; the unlimited wait keeps the context alive until
        // the thread no longer uses it.
        checkContext_->stop = 1;
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
    delete checkContext_;
    checkContext_ = nullptr;
    if (haveCookie) CoRevokeClassObject(cookie);
    if (com) CoUninitialize();
    if (sockets) WSACleanup();
    netDebug("**** zavoupd : leave\n");
    return 0;
}

}  // namespace zavoupd
