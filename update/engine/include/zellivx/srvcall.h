// The service-call object and its client in their first form: the slot tables, and what a
// process that does not run as SYSTEM answers (programs start through the shell, impersonation
// does nothing). The pipe to the maker's service is not spoken yet.
#pragma once

#include "zellivx/co_object.h"
#include "zellivx/interfaces.h"
#include "zellivx/zellive.h"

namespace ZELUP {

namespace LOGICAL {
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
    HRESULT STDMETHODCALLTYPE SendServiceCall(DWORD, const wchar_t*, const wchar_t*, const wchar_t*) override {
        return E_FAIL;
    }
    HRESULT STDMETHODCALLTYPE CreateProcessAsDesktopUser(void*, const wchar_t*, wchar_t*, SECURITY_ATTRIBUTES*,
                                                         SECURITY_ATTRIBUTES*, BOOL, DWORD, void*, const wchar_t*,
                                                         STARTUPINFOW*, PROCESS_INFORMATION*) override {
        return E_FAIL;
    }
    HRESULT STDMETHODCALLTYPE RevertToSelf() override;
    HRESULT STDMETHODCALLTYPE ImpersonateDesktopUser() override { return E_FAIL; }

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
    HRESULT STDMETHODCALLTYPE RunElevated(const wchar_t*, const wchar_t*) override { return E_FAIL; }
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
