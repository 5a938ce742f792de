#include "zellivx/srvcall.h"

#include <string>

#include "zel/paths.h"
#include "zel/system.h"

namespace ZELUP {

namespace LOGICAL {
HRESULT KServiceCallClientImpl::QueryInterface(REFIID iid, void** out) {
    if (!out) return E_NOINTERFACE;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, kIidServiceCallClient) ||
        IsEqualIID(iid, kIidServiceCallClient2)) {
        *out = static_cast<IServiceCallClient*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

ULONG KServiceCallClientImpl::Release() {
    LONG left = --refs_;
    if (left == 0) {
        delete this;
        return 0;
    }
    return static_cast<ULONG>(left);
}

HRESULT KServiceCallClientImpl::IsSystemUser(int* system) {
    if (!system) return E_FAIL;
    wchar_t name[260] = {};
    DWORD size = 260;
    *system = GetUserNameW(name, &size) && _wcsicmp(name, L"SYSTEM") == 0 ? 1 : 0;
    return S_OK;
}

HRESULT KServiceCallClientImpl::GetSessionId(DWORD* session) {
    if (!session) return E_FAIL;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return E_FAIL;
    DWORD id = 0, size = 0;
    BOOL ok = GetTokenInformation(token, TokenSessionId, &id, sizeof(id), &size);
    CloseHandle(token);
    if (!ok) return E_FAIL;
    *session = id;
    return S_OK;
}

HRESULT KServiceCallClientImpl::RunInCurrentSession(const wchar_t* commandLine, const wchar_t* parameters) {
    if (!commandLine) return E_FAIL;
    DWORD session = 0;
    HRESULT hr = GetSessionId(&session);
    if (FAILED(hr)) return hr;
    return RunInSession(session, commandLine, parameters);
}

HRESULT KServiceCallClientImpl::RunInSession(DWORD session, const wchar_t* commandLine, const wchar_t* parameters) {
    if (!commandLine) return E_FAIL;
    return SendServiceCall(session, L"WinSta0\\Default", commandLine, parameters);
}

HRESULT KServiceCallClientImpl::RevertToSelf() {
    ::RevertToSelf();
    return S_OK;
}
}  // namespace LOGICAL

namespace Zel {
HRESULT ZelUpSrvCallImpl::Initialize(IServiceCallClient* client) {
    if (client) {
        client_ = client;
        client_->AddRef();
    } else {
        HRESULT hr = EngineGetClassObject(kIidServiceCallClient, reinterpret_cast<void**>(&client_));
        if (FAILED(hr)) {
            client_ = nullptr;
            return hr;
        }
    }
    HRESULT hr = client_->Initialize(0);
    if (SUCCEEDED(hr)) {
        ready_ = 1;
        int system = 0;
        client_->IsSystemUser(&system);
        system_ = system;
    }
    return ready_ ? S_OK : hr;
}

HRESULT ZelUpSrvCallImpl::Uninitialize() {
    HRESULT hr = S_OK;
    if (client_) {
        hr = client_->Uninitialize();
        client_->Release();
        client_ = nullptr;
    }
    system_ = helperMissing_ = ready_ = 0;
    return hr;
}

HRESULT ZelUpSrvCallImpl::RunInCurrentSession(const wchar_t* commandLine, const wchar_t* parameters) {
    if (!ready_ || !client_) return E_FAIL;
    return client_->RunInCurrentSession(commandLine, parameters);
}

HRESULT ZelUpSrvCallImpl::RunProgram(const wchar_t* program, const wchar_t* parameters) {
    if (!ready_ || !client_ || !program || !*program) return E_FAIL;
    if (system_) {
        std::wstring helper;
        if (!GetProcessFilePath(L"zelcall.exe", &helper)) return E_FAIL;
        std::wstring line = L"\"" + helper + L"\" \"" + program + L"\"";
        if (parameters && *parameters) line += std::wstring(L" ") + parameters;
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION info{};
        return client_->CreateProcessAsDesktopUser(nullptr, nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr,
                                                   nullptr, &startup, &info);
    }
    return ShellOpen(program, parameters ? parameters : L"") ? S_OK : E_FAIL;
}

HRESULT ZelUpSrvCallImpl::StartUpdateService(const wchar_t* application, const wchar_t* command) {
    std::wstring helper;
    if (!GetProcessFilePath(L"zeladdin.exe", &helper) || !IsExistingFile(helper)) {
        helperMissing_ = 1;
        return E_FAIL;
    }
    std::wstring parameters = L" -zellive -startupdsvr";
    if (application && *application) parameters += std::wstring(L" -app ") + application;
    if (command && *command) parameters += std::wstring(L" -cmd ") + command;
    return RunProcess(false, helper.c_str(), parameters.c_str(), false, nullptr) == 0 ? S_OK : E_FAIL;
}

HRESULT ZelUpSrvCallImpl::RevertToSelf() {
    if (!ready_ || !client_) return E_FAIL;
    return system_ ? client_->RevertToSelf() : S_OK;
}

HRESULT ZelUpSrvCallImpl::ImpersonateDesktopUser() {
    if (!ready_ || !client_) return E_FAIL;
    return system_ ? client_->ImpersonateDesktopUser() : S_OK;
}

HRESULT ZelUpSrvCallImpl::CloseCurrentUserKey() {
    if (ready_ && system_) RegCloseKey(HKEY_CURRENT_USER);
    return E_FAIL;
}

HRESULT ZelUpSrvCallImpl::IsHelperMissing(int* missing) {
    if (!ready_ || !missing) return E_FAIL;
    *missing = helperMissing_;
    return S_OK;
}

HRESULT ZelUpSrvCallImpl::GetServiceCallClient(IServiceCallClient** client) {
    if (!ready_ || !client) return E_FAIL;
    *client = client_;
    return S_OK;
}

HRESULT ZelUpSrvCallImpl::IsElevated(int* elevated) {
    if (!ready_ || !elevated) return E_FAIL;
    if (system_) {
        *elevated = 1;
        return S_OK;
    }
    *elevated = 1;
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        BYTE buffer[256];
        DWORD size = 0;
        if (GetTokenInformation(token, TokenIntegrityLevel, buffer, sizeof(buffer), &size)) {
            auto* label = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(buffer);
            DWORD count = *GetSidSubAuthorityCount(label->Label.Sid);
            DWORD level = count ? *GetSidSubAuthority(label->Label.Sid, count - 1) : 0;
            *elevated = level < 0x3000 ? 0 : 1;
        }
        CloseHandle(token);
    }
    return S_OK;
}

HRESULT ZelUpSrvCallImpl::IsServiceAvailable(int* available) {
    if (!ready_ || !available) return E_FAIL;
    *available = 0;  // no pipe server is spoken to yet
    return S_OK;
}
}  // namespace Zel

}  // namespace ZELUP
