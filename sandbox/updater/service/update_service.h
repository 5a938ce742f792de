// The update service: the service frame around one update pass, its COM class (whose only
// use is to let a client start the service) and that class's registration.
#pragma once

#include <winsock2.h>  // before windows.h
#include <windows.h>
#include <objbase.h>

#include "nt_service.h"
#include "update_pass.h"

namespace zavoupd {

extern const CLSID CLSID_ZavoUpdateService;
extern const GUID APPID_ZavoUpdateService;

// Answers IClassFactory and refuses every instance: activation only starts the service.
class KFakeClassFactory : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 2; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID, void** out) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

class KUpdateServiceImpl : public KNTServiceImpl, public PassHost {
public:
    KUpdateServiceImpl();
    ~KUpdateServiceImpl() override;

    const wchar_t* getServiceName() override { return L"ZAVOUPD"; }
    const wchar_t* getDisplayName() override { return L"Lorrow Runtime Update Service"; }
    const wchar_t* getDependencies() override { return nullptr; }
    int isAutoStart() override { return 0; }
    int isInteractive() override { return 1; }
    int onInstalled() override;
    int onUninstalled() override;
    int run(int argc, wchar_t** argv) override;

    void reportStatus(DWORD state, DWORD waitHint) override { setStatus(state, waitHint); }
    UpdatePass& pass() { return pass_; }

private:
    static DWORD WINAPI checkThread(void* context);

    UpdatePass pass_;
    UpdateCheckContext* checkContext_ = nullptr;
};

}  // namespace zavoupd
