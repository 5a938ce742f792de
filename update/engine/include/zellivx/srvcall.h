// The service-call object and its client: programs started in the desktop user's session
// (through the maker's service pipe or with the desktop user's token), elevated through the
// helper program zeluac, and the desktop user impersonated on a thread.
#pragma once

#include "zellivx/co_object.h"
#include "zellivx/interfaces.h"
#include "zellivx/zellive.h"

namespace ZELUP {

// The maker's service, and the size of the one message it reads.
constexpr wchar_t kServiceCallPipe[] = L"\\\\.\\pipe\\ZelServiceCall2";
constexpr DWORD kServiceCallRequestSize = 6212;

namespace LOGICAL {
// Where the client asks the system about the account and the desktop user. A process under
// Wine never runs as SYSTEM and has no console session user, so tests put their answers here.
// Every member may be null: the system's own answer is used. Set before the objects are used.
struct ServiceCallSeam {
    // The account answer of IsSystemUser: 1 or 0 into *system, S_OK or a failure.
    HRESULT (*isSystemUser)(int* system) = nullptr;
    // A token of the desktop user that the caller closes; 1 when one was given.
    int (*desktopUserToken)(HANDLE* token) = nullptr;
    // Called when the service pipe is busy, before the wait for it.
    void (*pipeBusy)() = nullptr;
    // Folder of the helper programs zelcall.exe and zeladdin.exe, with its trailing
    // backslash; null: the folder of the process's program.
    const wchar_t* helperFolder = nullptr;
};
void SetServiceCallSeam(const ServiceCallSeam* seam);  // null: the system's answers again

class KServiceCallClientImpl final : public IServiceCallClient {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs_); }
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE Initialize(int) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Uninitialize() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE IsSystemUser(int* system) override;
    HRESULT STDMETHODCALLTYPE GetSessionId(DWORD* session) override;
    HRESULT STDMETHODCALLTYPE RunInCurrentSession(const wchar_t* commandLine, const wchar_t* parameters) override;
    HRESULT STDMETHODCALLTYPE RunInSession(DWORD session, const wchar_t* commandLine,
                                           const wchar_t* parameters) override;
    HRESULT STDMETHODCALLTYPE SendServiceCall(DWORD session, const wchar_t* desktop, const wchar_t* commandLine,
                                              const wchar_t* parameters) override;
    HRESULT STDMETHODCALLTYPE CreateProcessAsDesktopUser(void* reserved, const wchar_t* application,
                                                         wchar_t* commandLine, SECURITY_ATTRIBUTES* process,
                                                         SECURITY_ATTRIBUTES* thread, BOOL inherit, DWORD flags,
                                                         void* environment, const wchar_t* folder,
                                                         STARTUPINFOW* startup, PROCESS_INFORMATION* info) override;
    HRESULT STDMETHODCALLTYPE RevertToSelf() override;
    HRESULT STDMETHODCALLTYPE ImpersonateDesktopUser() override;

private:
    LONG refs_ = 0;
};
}  // namespace LOGICAL

namespace Zel {
class ZelUpSrvCallImpl final : public IZelCoObjectT<ZelUpSrvCallImpl, IZelUpSrvCall> {
public:
    HRESULT STDMETHODCALLTYPE Initialize(IServiceCallClient* client) override;
    HRESULT STDMETHODCALLTYPE Uninitialize() override;
    HRESULT STDMETHODCALLTYPE RunInCurrentSession(const wchar_t* commandLine, const wchar_t* parameters) override;
    HRESULT STDMETHODCALLTYPE RunProgram(const wchar_t* program, const wchar_t* parameters) override;
    HRESULT STDMETHODCALLTYPE RunElevated(const wchar_t* program, const wchar_t* parameters) override;
    HRESULT STDMETHODCALLTYPE StartUpdateService(const wchar_t* application, const wchar_t* command) override;
    HRESULT STDMETHODCALLTYPE RevertToSelf() override;
    HRESULT STDMETHODCALLTYPE ImpersonateDesktopUser() override;
    HRESULT STDMETHODCALLTYPE CloseCurrentUserKey() override;
    HRESULT STDMETHODCALLTYPE IsHelperMissing(int* missing) override;
    HRESULT STDMETHODCALLTYPE GetServiceCallClient(IServiceCallClient** client) override;
    HRESULT STDMETHODCALLTYPE IsElevated(int* elevated) override;
    HRESULT STDMETHODCALLTYPE IsServiceAvailable(int* available) override;

    int RunningAsSystem() const { return system_; }

private:
    IServiceCallClient* client_ = nullptr;
    int system_ = 0;
    int helperMissing_ = 0;
    int ready_ = 0;
};
}  // namespace Zel

// The library's own object table (DllGetClassObject forwards here).
HRESULT EngineGetClassObject(REFIID iid, void** out);

}  // namespace ZELUP
