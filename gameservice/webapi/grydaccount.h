// CGrydAccount: the account object of the service (IGrydCore::getAccount). It answers
// IGrydAccount and IGrydAccountReport, owns the AccountState and the desktop library, and
// turns request outcomes into the service's events through its CAccountCallback.
#pragma once
#include <windows.h>

#include <memory>
#include <string>

#include "account_state.h"
#include "desktop_lib.h"
#include "gryd_core.h"

namespace gryd {

class CGrydAccount final : public IGrydAccount, public IGrydAccountReport, public CAccountCallback {
public:
    // A new account of `service` (its IUnknown; not reference-counted by the account) with
    // one reference, or E_OUTOFMEMORY.
    static HRESULT Create(IUnknown* service, CGrydAccount** out);

    // IUnknown (one count for both interfaces)
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // IGrydAccount
    STDMETHODIMP setOAuthServer(const wchar_t* address) override;
    STDMETHODIMP login(const wchar_t* userName, const wchar_t* password) override;
    STDMETHODIMP logout() override;
    STDMETHODIMP getSyncAppStatus() override;
    STDMETHODIMP getLoginInfo(LoginInfoRecord* out) override;
    STDMETHODIMP freeLoginInfo(LoginInfoRecord* record) override;
    STDMETHODIMP getAutoLogin(int* out) override;
    STDMETHODIMP setAutoLogin(int value) override;
    STDMETHODIMP getArchives(int* count, int* result) override;
    STDMETHODIMP getArchiveList(int count, ArchiveRecord* records, int* result) override;
    STDMETHODIMP comparisonDownload(const wchar_t* appId, const wchar_t* target, int* result) override;
    STDMETHODIMP downloadArchive(const wchar_t* appId, const wchar_t* target, int* result) override;
    STDMETHODIMP uploadArchive(const wchar_t* appId, const wchar_t* firstFile, const wchar_t* archiveFile,
                               const wchar_t* versionName, int* result) override;
    STDMETHODIMP changeVersionName(const wchar_t* appId, const wchar_t* versionName, int* result) override;
    STDMETHODIMP getLoginJumpUrl(const wchar_t* callback, BSTR* out) override;
    STDMETHODIMP getDesktopApps(unsigned* count, GrydAppInfo** out) override;
    STDMETHODIMP freeAppInfoArray(GrydAppInfo* records) override;
    STDMETHODIMP syncSoftware(const wchar_t* id, const wchar_t* target) override;
    STDMETHODIMP deleteSyncedSoftware(const wchar_t* id, const wchar_t* target) override;
    STDMETHODIMP autoLogin() override;
    STDMETHODIMP requestAuthorization(const wchar_t* consumer, const wchar_t* key) override {
        return state_->RequestAuthorization(consumer, key);
    }
    STDMETHODIMP completeAuthorization(const wchar_t* key) override {
        return static_cast<HRESULT>(state_->CompleteAuthorization(key));
    }
    STDMETHODIMP setClientStrings(const wchar_t* text1, const wchar_t* text2) override {
        state_->SetClientStrings(text1, text2);
        return S_OK;
    }
    STDMETHODIMP sendClientInfo(const wchar_t* address) override { return state_->StartInfoRequest(address); }
    STDMETHODIMP sendFeedback(const wchar_t* messageId, const wchar_t* buttonId) override {
        return state_->StartFeedback(messageId, buttonId);
    }
    STDMETHODIMP markInfoShown(const wchar_t* id) override {
        state_->MarkInfoShown(id);
        return S_OK;
    }

    // IGrydAccountReport
    STDMETHODIMP startSoftwareSync() override { return state_->StartSoftwareList(); }
    STDMETHODIMP reserved(LONG_PTR) override { return E_NOTIMPL; }
    STDMETHODIMP reportRunSoftware(const wchar_t* id) override { return state_->QueueRunReport(id); }
    STDMETHODIMP sendHeartbeat(const wchar_t* ids) override { return state_->StartHeartbeat(ids); }
    STDMETHODIMP setReportText(const wchar_t* text) override;

    // CAccountCallback
    int onResult(int type, int value) override;
    void log(int, const wchar_t*) override {}
    int onAuthorizationStep(const wchar_t* callbackText, const wchar_t* key) override;
    int onAuthorizationEnd(int code, const wchar_t* key) override;
    int onInfoPush(int status, InfoPushRecord* record) override;

    // Ends the account's work before the service lets it go: the stop flag ends running
    // transfers (an archive request on a caller's thread too) and the threads are joined.
    void Shutdown() { state_->Shutdown(); }

    AccountState& State() { return *state_; }
    DesktopLib& Desktop() { return desktop_; }

private:
    CGrydAccount() : state_(new (std::nothrow) AccountState()) {}
    // Retires the state: a thread that outlived the join keeps it, but reports nothing
    // into this object.
    ~CGrydAccount() {
        if (state_) state_->Retire();
    }
    HRESULT Initialize(IUnknown* service);
    HRESULT Fire(int code, void* param);

    LONG refs_ = 0;
    IUnknown* service_ = nullptr;
    // The state is retired (its threads joined, its callback detached) in the destructor's
    // body, before the desktop library goes.
    DesktopLib desktop_;
    AccountState* state_;
};

}  // namespace gryd
