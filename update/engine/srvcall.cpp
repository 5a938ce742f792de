#include "zellivx/srvcall.h"

#include <cwchar>
#include <string>
#include <vector>

#include "zel/paths.h"
#include "zel/system.h"
#include "zellivx/elevation_helper.h"

namespace ZELUP {

namespace {
LOGICAL::ServiceCallSeam g_seam;

// A handle that is closed however the function leaves.
struct HandleHolder {
    HANDLE h = nullptr;
    ~HandleHolder() {
        if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

// The desktop user is the one logged on at the console: that session's token, which only the
// terminal services can hand out (and only to SYSTEM). Both functions are looked up at run
// time, since Windows 2000 has neither. A shell window's owner is no proof of anything: any
// program may create a window of that class.
int ConsoleUserToken(HANDLE* token) {
    if (g_seam.desktopUserToken) return g_seam.desktopUserToken(token);
    using SessionFn = DWORD(WINAPI*)();
    using QueryFn = BOOL(WINAPI*)(ULONG, PHANDLE);
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    auto session = reinterpret_cast<SessionFn>(
        reinterpret_cast<void*>(kernel ? GetProcAddress(kernel, "WTSGetActiveConsoleSessionId") : nullptr));
    if (!session) return 0;
    DWORD id = session();
    if (id == 0xFFFFFFFF) return 0;  // nobody at the console (a session is being switched)
    HMODULE wts = LoadLibraryW(L"wtsapi32.dll");
    if (!wts) return 0;
    auto query = reinterpret_cast<QueryFn>(reinterpret_cast<void*>(GetProcAddress(wts, "WTSQueryUserToken")));
    HANDLE user = nullptr;
    int ok = query && query(id, &user) ? 1 : 0;
    FreeLibrary(wts);
    if (ok) *token = user;
    return ok;
}

// Little-endian UTF-16 text into a field of `units` code units, NUL included; 0 when it does
// not fit.
int PutText(std::vector<unsigned char>* buffer, size_t offset, size_t units, const wchar_t* text) {
    size_t length = wcslen(text);
    if (length + 1 > units) return 0;
    for (size_t i = 0; i < length; ++i) {
        unsigned value = static_cast<unsigned short>(text[i]);
        (*buffer)[offset + 2 * i] = static_cast<unsigned char>(value & 0xFF);
        (*buffer)[offset + 2 * i + 1] = static_cast<unsigned char>(value >> 8);
    }
    return 1;
}

void PutU32(std::vector<unsigned char>* buffer, size_t offset, DWORD value) {
    for (int i = 0; i < 4; ++i) (*buffer)[offset + i] = static_cast<unsigned char>(value >> (8 * i));
}

// The one message the service reads: session, desktop, marker "ZC", our process id, command
// line and parameters at fixed offsets, every other byte zero.
HRESULT BuildRequest(DWORD session, const wchar_t* desktop, const wchar_t* commandLine, const wchar_t* parameters,
                     std::vector<unsigned char>* request) {
    request->assign(kServiceCallRequestSize, 0);
    PutU32(request, 0, session);
    if (!PutText(request, 4, 20, desktop) || !PutText(request, 68, 1024, commandLine) ||
        (parameters && !PutText(request, 2116, 2048, parameters)))
        return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    (*request)[44] = 0x5A;  // 'Z'
    (*request)[46] = 0x43;  // 'C'
    PutU32(request, 48, GetCurrentProcessId());
    return S_OK;
}

// The service pipe, or INVALID_HANDLE_VALUE. Only the identification level is granted, so a
// server that took the pipe's name first cannot act as us; the handle is not inheritable,
// since the engine starts programs with inheritance on.
HANDLE OpenServicePipe() {
    return CreateFileW(kServiceCallPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
}
}  // namespace

namespace LOGICAL {
void SetServiceCallSeam(const ServiceCallSeam* seam) { g_seam = seam ? *seam : ServiceCallSeam(); }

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
    if (g_seam.isSystemUser) return g_seam.isSystemUser(system);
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

HRESULT KServiceCallClientImpl::SendServiceCall(DWORD session, const wchar_t* desktop, const wchar_t* commandLine,
                                                const wchar_t* parameters) {
    if (!desktop || !commandLine) return E_FAIL;
    std::vector<unsigned char> request;
    HRESULT hr = BuildRequest(session, desktop, commandLine, parameters, &request);
    if (FAILED(hr)) return hr;

    HandleHolder pipe;
    for (;;) {
        pipe.h = OpenServicePipe();
        if (pipe.h != INVALID_HANDLE_VALUE) break;
        if (GetLastError() != ERROR_PIPE_BUSY) return E_FAIL;
        if (g_seam.pipeBusy) g_seam.pipeBusy();
        // Another caller is being served: wait for the next free instance, as long as each
        // wait ends within a second.
        if (!WaitNamedPipeW(kServiceCallPipe, 1000)) return E_FAIL;
    }
    DWORD mode = PIPE_READMODE_MESSAGE;
    SetNamedPipeHandleState(pipe.h, &mode, nullptr, nullptr);
    DWORD written = 0;
    if (!WriteFile(pipe.h, request.data(), kServiceCallRequestSize, &written, nullptr) ||
        written != kServiceCallRequestSize)
        return E_FAIL;
    unsigned char reply[4] = {};
    DWORD read = 0;
    if (!ReadFile(pipe.h, reply, sizeof(reply), &read, nullptr) || read != sizeof(reply)) return E_FAIL;
    return static_cast<HRESULT>(static_cast<DWORD>(reply[0]) | static_cast<DWORD>(reply[1]) << 8 |
                                static_cast<DWORD>(reply[2]) << 16 | static_cast<DWORD>(reply[3]) << 24);
}

HRESULT KServiceCallClientImpl::CreateProcessAsDesktopUser(void*, const wchar_t* application, wchar_t* commandLine,
                                                           SECURITY_ATTRIBUTES* process, SECURITY_ATTRIBUTES* thread,
                                                           BOOL inherit, DWORD flags, void* environment,
                                                           const wchar_t* folder, STARTUPINFOW* startup,
                                                           PROCESS_INFORMATION* info) {
    HandleHolder user, primary;
    if (!ConsoleUserToken(&user.h)) return E_FAIL;
    if (!DuplicateTokenEx(user.h, MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenPrimary, &primary.h))
        return E_FAIL;

    using CreateBlockFn = BOOL(WINAPI*)(LPVOID*, HANDLE, BOOL);
    using DestroyBlockFn = BOOL(WINAPI*)(LPVOID);
    HMODULE userenv = nullptr;
    void* block = nullptr;
    DestroyBlockFn destroy = nullptr;
    if (environment) {
        flags |= CREATE_UNICODE_ENVIRONMENT;
    } else if ((userenv = LoadLibraryW(L"Userenv.dll")) != nullptr) {
        auto create = reinterpret_cast<CreateBlockFn>(
            reinterpret_cast<void*>(GetProcAddress(userenv, "CreateEnvironmentBlock")));
        destroy = reinterpret_cast<DestroyBlockFn>(
            reinterpret_cast<void*>(GetProcAddress(userenv, "DestroyEnvironmentBlock")));
        // The user's own environment, none of ours.
        if (create && destroy && create(&block, primary.h, FALSE) && block) {
            environment = block;
            flags |= CREATE_UNICODE_ENVIRONMENT;
        }
    }
    BOOL created = CreateProcessAsUserW(primary.h, application, commandLine, process, thread, inherit, flags,
                                        environment, folder, startup, info);
    if (block) destroy(block);
    if (userenv) FreeLibrary(userenv);
    return created ? S_OK : E_FAIL;
}

HRESULT KServiceCallClientImpl::RevertToSelf() {
    ::RevertToSelf();
    return S_OK;
}

HRESULT KServiceCallClientImpl::ImpersonateDesktopUser() {
    int system = 0;
    HRESULT hr = IsSystemUser(&system);
    if (FAILED(hr)) return hr;
    if (!system) return S_OK;
    HandleHolder user;
    if (!ConsoleUserToken(&user.h)) return E_FAIL;
    return ImpersonateLoggedOnUser(user.h) ? S_OK : E_FAIL;
}
}  // namespace LOGICAL

namespace Zel {
namespace {
// The folder of zelcall.exe and zeladdin.exe: the program's own, unless a test named another.
int HelperPath(const wchar_t* name, std::wstring* path) {
    if (const wchar_t* folder = g_seam.helperFolder) {
        *path = std::wstring(folder) + name;
        return 1;
    }
    return GetProcessFilePath(name, path);
}

// A folder of our own under the temp folder, made new for this call, so that nobody could
// have put a file in it beforehand.
int NewPrivateTempFolder(std::wstring* folder) {
    wchar_t temp[521] = {};
    DWORD n = GetTempPathW(520, temp);
    if (n == 0 || n > 520) return 0;
    std::wstring base(temp, n);
    if (base.back() != L'\\') base += L'\\';
    for (int attempt = 0; attempt < 100; ++attempt) {
        GUID g = {};
        CoCreateGuid(&g);
        wchar_t name[40];
        swprintf(name, 40, L"zeluac.%08lX%04X\\", static_cast<unsigned long>(g.Data1), g.Data2);
        std::wstring candidate = base + name;
        if (CreateDirectoryW(candidate.c_str(), nullptr)) {
            *folder = candidate;
            return 1;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) return 0;
    }
    return 0;
}
}  // namespace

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
        if (!HelperPath(L"zelcall.exe", &helper)) return E_FAIL;
        std::wstring line = L"\"" + helper + L"\" \"" + program + L"\"";
        if (parameters && *parameters) line += std::wstring(L" ") + parameters;
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION info{};
        HRESULT hr = client_->CreateProcessAsDesktopUser(nullptr, nullptr, &line[0], nullptr, nullptr, FALSE, 0,
                                                         nullptr, nullptr, &startup, &info);
        if (SUCCEEDED(hr)) {
            if (info.hThread) CloseHandle(info.hThread);
            if (info.hProcess) CloseHandle(info.hProcess);
        }
        return hr;
    }
    return ShellOpen(program, parameters ? parameters : L"") ? S_OK : E_FAIL;
}

HRESULT ZelUpSrvCallImpl::RunElevated(const wchar_t* program, const wchar_t* parameters) {
    if (!ready_ || !client_ || !program || !*program) return E_FAIL;
    // zeluac takes the program from between the quotes: a quote inside the path would let the
    // rest of it name another program to run with administrator rights.
    if (wcschr(program, L'"')) return E_FAIL;
    // Never the current folder: whatever lies there could run with administrator rights.
    std::wstring folder;
    if (!NewPrivateTempFolder(&folder)) return E_FAIL;
    std::wstring helper = folder + L"zeluac.exe";
    HANDLE held = INVALID_HANDLE_VALUE;
    if (!WriteElevationHelperHeld(helper, &held)) {
        DeleteFileW(helper.c_str());
        RemoveDirectoryW(folder.c_str());
        return E_FAIL;
    }
    std::wstring words = L" -zeluac \"" + std::wstring(program) + L"\" ";
    if (parameters && *parameters) words += parameters;
    words += L" -zeluac";
    // Held without write or delete sharing until the shell has started it: the program
    // behind the prompt is the one just written.
    int started = ShellOpen(helper.c_str(), words.c_str());
    CloseHandle(held);
    return started ? S_OK : E_FAIL;
}

HRESULT ZelUpSrvCallImpl::StartUpdateService(const wchar_t* application, const wchar_t* command) {
    std::wstring helper;
    if (!HelperPath(L"zeladdin.exe", &helper) || !IsExistingFile(helper)) {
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
    // A token that cannot be read, or a system without integrity levels, counts as elevated.
    *elevated = 1;
    if (system_) return S_OK;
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
    *available = 0;
    HANDLE pipe = OpenServicePipe();
    if (pipe != INVALID_HANDLE_VALUE) {
        *available = 1;
        CloseHandle(pipe);
    }
    return S_OK;
}
}  // namespace Zel

}  // namespace ZELUP
