// The update object and the configuration object that DllGetClassObject hands out, and the
// engine's once-per-process logging start.
#pragma once

#include "zellivx/co_object.h"
#include "zellivx/interfaces.h"
#include "zellivx/session.h"
#include "zellivx/zellive.h"

namespace ZELUP {

namespace EngineLogging {
void Start();
void Stop();
bool Started();
IZelUpSrvCall* ServiceCall();
}  // namespace EngineLogging

namespace Zel {
// Destroy and the IUnknown methods are not declared here, so they have to come from IZelCoObjectT,
// which is given this class and the interface as its template arguments. A new slot in IZellive
// needs an override here too, or the class stays abstract and cannot be created.
class ZelliveImpl final : public IZelCoObjectT<ZelliveImpl, IZellive> {
public:
    ZelliveImpl();
    ~ZelliveImpl();

    HRESULT STDMETHODCALLTYPE QueryProduct(const wchar_t* productId, int32_t* out, int32_t reserved) override;
    HRESULT STDMETHODCALLTYPE Initialize(const wchar_t* commandLine) override;
    HRESULT STDMETHODCALLTYPE Uninitialize() override;
    HRESULT STDMETHODCALLTYPE SetCallBack(IKUpvaneCallBack* callback) override;
    HRESULT STDMETHODCALLTYPE SetOption(const wchar_t* option) override;
    HRESULT STDMETHODCALLTYPE ReportSettings() override;
    HRESULT STDMETHODCALLTYPE CheckUpdate() override;
    HRESULT STDMETHODCALLTYPE DownloadFiles() override;
    HRESULT STDMETHODCALLTYPE UpdateFiles() override;
    HRESULT STDMETHODCALLTYPE ReUpdate(int32_t mode) override;
    HRESULT STDMETHODCALLTYPE FlashPrograms() override;
    HRESULT STDMETHODCALLTYPE HasIndexFile(const wchar_t* folder) override;
    HRESULT STDMETHODCALLTYPE CopyToFolder(const wchar_t* folder) override;
    HRESULT STDMETHODCALLTYPE TestConnection(int32_t kind) override;
    HRESULT STDMETHODCALLTYPE Reserved18(int32_t, int32_t) override;
    HRESULT STDMETHODCALLTYPE Reserved19(int32_t, int32_t) override;

    // Null as long as no session has been set, so a caller has to test the result before using it.
    // The pointer is lent: this object keeps its own copy.
    UpdateSession* Session() const { return session_; }

private:
    bool MakeSession();
    UpdateSession* session_ = nullptr;
};

// The configuration object keeps no state of its own and adds only Apply to what the base
// supplies.
class ZelliveCfgImpl final : public IZelCoObjectT<ZelliveCfgImpl, IZelliveCfg> {
public:
    // Does no work and reports success, so S_OK here does not tell that any setting was changed.
    HRESULT STDMETHODCALLTYPE Apply() override { return S_OK; }
};
}  // namespace Zel

// The product code of an identifier for QueryProduct; 0 for none of the table.
int ProductCodeOf(const wchar_t* productId);

}  // namespace ZELUP
