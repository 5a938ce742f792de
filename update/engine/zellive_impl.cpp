/*
 * Provides the engine's COM-style main object and the factory that creates it and its companion
 * classes. ZelliveImpl makes an UpdateSession when one is first needed, forwards calls to it and
 * turns the outcomes into HRESULT values. Its constructor starts the logging and text services and
 * its destructor stops them; their state lives in file-level variables shared between instances.
 * Start gets its service-call object from the same factory, so creating the main object enters
 * EngineGetClassObject a second time.
 */
#include "zellivx/zellive_impl.h"

#include <new>

#include "zel/paths.h"
#include "zellivx/environment.h"
#include "zellivx/session_log.h"
#include "zellivx/srvcall.h"
#include "zellivx/text_library.h"
#include "zellivx/zeluplog.h"

namespace ZELUP {

namespace EngineLogging {
namespace {
bool g_started = false;
// Set only after Initialize has succeeded, and then holds the reference that Stop releases.
IZelUpSrvCall* g_srvCall = nullptr;
bool g_textLibrary = false;
}  // namespace

void Start() {
    // Starts are not counted: a repeated one does nothing, and one Stop ends them all.
    if (g_started) return;
    SessionLog::OpenDebugLog((Zel::GetInstallSpecificName() + L"ZELLIVX.LOG").c_str());
    g_started = true;  // what follows is undone by Stop whatever step it reached
    IZelUpSrvCall* srv = nullptr;
    if (FAILED(EngineGetClassObject(kIidZelUpSrvCall, reinterpret_cast<void**>(&srv))) || !srv) return;
    if (FAILED(srv->Initialize(nullptr))) {
        // Stop knows only g_srvCall, which is not set yet, so an object that fails to initialize
        // is shut down and released on the spot.
        srv->Uninitialize();
        srv->Release();
        return;
    }
    g_srvCall = srv;
    // Without the text library the session log is still opened, but the language texts and the
    // filter are skipped.
    if (!TextLibrary::Load()) {
        SessionLog::DebugWrite(L"failed to get zelupco.dll module");
        SessionLog::OpenSessionLogFile();
        return;
    }
    // Set before the texts are initialized, so Stop frees the library even if they fail. The
    // filter is taken in both cases, which matches the release in Stop.
    g_textLibrary = true;
    if (!LangText::Init()) {
        SessionLog::DebugWrite(L"failed to Initial IZelLangCall");
        SessionLog::OpenSessionLogFile();
    } else {
        SessionLog::SetProviderInUse(true);
        SessionLog::SetTextsReady(true);
    }
    TakeFilter();
}

void Stop() {
    if (!g_started) return;
    // The order is the reverse of Start: the filter goes before the texts, and the texts before
    // the library they were started after.
    if (g_textLibrary) {
        GroupFileSet::Deactivate();
        ReleaseFilter();
        LangText::Shutdown();
        TextLibrary::Free();
        g_textLibrary = false;
    }
    SessionLog::SetProviderInUse(false);
    SessionLog::SetTextsReady(false);
    if (g_srvCall) {
        g_srvCall->Uninitialize();
        g_srvCall->Release();
        g_srvCall = nullptr;
    }
    // The log files close last, so they stay open while the other services shut down.
    SessionLog::CloseFiles();
    g_started = false;
}

bool Started() { return g_started; }
IZelUpSrvCall* ServiceCall() { return g_srvCall; }
}  // namespace EngineLogging

int ProductCodeOf(const wchar_t* productId) {
    // No id at all means 405, while an id that is not in the table gives 0. The comparison ignores
    // case.
    if (!productId || !*productId) return 405;
    static const struct {
        const wchar_t* id;
        int code;
    } kTable[] = {
        {L"{33D555E6-44E7-46de-927E-48B81CCF7E6B}", 405}, {L"{661923A0-C8AE-4a94-87E3-40B503822DFD}", 406},
        {L"{77F22B8E-DD7E-412a-85D5-2A93AE92E59D}", 407}, {L"{77FBC834-F70F-4084-8823-1F5FB4575E0D}", 408},
        {L"{7A4B23C8-3C71-4fe0-97B2-613F8F94D0C9}", 409},
    };
    for (const auto& row : kTable)
        if (_wcsicmp(row.id, productId) == 0) return row.code;
    return 0;
}

namespace Zel {
ZelliveImpl::ZelliveImpl() { EngineLogging::Start(); }

ZelliveImpl::~ZelliveImpl() {
    delete session_;  // without Uninitialize: the process-wide records stay as they are
    session_ = nullptr;
    EngineLogging::Stop();
}

bool ZelliveImpl::MakeSession() {
    // A failed allocation becomes false, which the callers report as E_FAIL. After Uninitialize
    // has deleted the session, the next call makes a fresh one here.
    if (!session_) session_ = new (std::nothrow) UpdateSession();
    return session_ != nullptr;
}

HRESULT ZelliveImpl::QueryProduct(const wchar_t* productId, int32_t* out, int32_t) {
    if (!out) return E_FAIL;
    // The caller sees 404 whenever the call fails after this point. On success two elements are
    // written, so out must have room for both.
    out[0] = 404;
    if (!MakeSession()) return E_FAIL;
    int code = ProductCodeOf(productId);
    // An unknown id leaves the earlier selection in place: asked after a product that gave 406, it
    // answers 406 again. The call fails only while the selection is still 404.
    if (code) Selection().productCode = code;
    if (Selection().productCode == 404) return E_FAIL;
    out[0] = Selection().productCode;
    out[1] = 0;
    return S_OK;
}

HRESULT ZelliveImpl::Initialize(const wchar_t* commandLine) {
    if (!MakeSession()) return E_FAIL;
    return session_->Initialize(commandLine) ? S_OK : E_FAIL;
}

HRESULT ZelliveImpl::Uninitialize() {
    if (!MakeSession()) return E_FAIL;
    bool ok = session_->Uninitialize();
    // The session is deleted whether or not it shut down properly, and only the returned code
    // tells the difference.
    delete session_;
    session_ = nullptr;
    return ok ? S_OK : E_FAIL;
}

HRESULT ZelliveImpl::SetCallBack(IKUpvaneCallBack* callback) {
    if (!MakeSession()) return E_FAIL;
    return session_->SetCallBack(callback) ? S_OK : E_FAIL;
}

HRESULT ZelliveImpl::SetOption(const wchar_t* option) {
    if (!MakeSession()) return E_FAIL;
    return session_->SetOption(option) ? S_OK : E_FAIL;
}

HRESULT ZelliveImpl::ReportSettings() {
    if (!MakeSession()) return E_FAIL;
    return session_->ReportSettings() ? S_OK : E_FAIL;
}

HRESULT ZelliveImpl::CheckUpdate() {
    if (!MakeSession()) return E_FAIL;
    return session_->CheckUpdate() ? S_OK : E_FAIL;
}

HRESULT ZelliveImpl::DownloadFiles() {
    if (!MakeSession()) return E_FAIL;
    return session_->DownloadFiles() ? S_OK : E_FAIL;
}

HRESULT ZelliveImpl::UpdateFiles() {
    if (!MakeSession()) return E_FAIL;
    return session_->UpdateFiles() ? S_OK : E_FAIL;
}

HRESULT ZelliveImpl::ReUpdate(int32_t mode) {
    if (!MakeSession()) return E_FAIL;
    return session_->ReUpdate(mode) ? S_OK : E_FAIL;
}

// May come from another thread than the stage's: the stopper flashes from a copy of its map.
HRESULT ZelliveImpl::FlashPrograms() {
    if (!MakeSession() || !session_->Configured()) return E_FAIL;
    session_->Apply().FlashPrograms();
    return S_OK;
}
HRESULT ZelliveImpl::HasIndexFile(const wchar_t* folder) {
    if (!MakeSession()) return E_FAIL;
    return session_->HasIndexFile(folder) ? S_OK : E_FAIL;
}
HRESULT ZelliveImpl::CopyToFolder(const wchar_t* folder) {
    if (!MakeSession()) return E_FAIL;
    // The session's number is passed on as it is, not reduced to success or failure as in the
    // neighbouring methods.
    return static_cast<HRESULT>(session_->CopyToFolder(folder));
}
HRESULT ZelliveImpl::TestConnection(int32_t kind) {
    if (!MakeSession() || kind != 4) return E_FAIL;
    int32_t reached = 0;
    // S_FALSE means the test itself did not succeed, while S_OK and E_FAIL tell whether the server
    // was reached. SUCCEEDED is true for S_FALSE too, so callers must compare with S_OK.
    if (!session_->TestConnection(&reached)) return S_FALSE;
    return reached ? S_OK : E_FAIL;
}
HRESULT ZelliveImpl::Reserved18(int32_t, int32_t) {
    // These reserved slots still create the session before they fail.
    MakeSession();
    return E_FAIL;
}
HRESULT ZelliveImpl::Reserved19(int32_t, int32_t) {
    MakeSession();
    return E_FAIL;
}
}  // namespace Zel

HRESULT EngineGetClassObject(REFIID iid, void** out) {
    IUnknown* made = nullptr;
    if (IsEqualIID(iid, kIidZellive))
        made = new (std::nothrow) Zel::ZelliveImpl();
    else if (IsEqualIID(iid, kIidZelliveCfg))
        made = new (std::nothrow) Zel::ZelliveCfgImpl();
    else if (IsEqualIID(iid, kIidServiceCallClient) || IsEqualIID(iid, kIidServiceCallClient2))
        made = new (std::nothrow) LOGICAL::KServiceCallClientImpl();
    else if (IsEqualIID(iid, kIidZelUpLog))
        made = new (std::nothrow) Zel::ZelUpLogImpl();
    else if (IsEqualIID(iid, kIidZelUpSrvCall))
        made = new (std::nothrow) Zel::ZelUpSrvCallImpl();
    else
        return E_NOINTERFACE;
    // On either error out is left unwritten, so callers should set it to null beforehand, as Start
    // does.
    if (!made) return E_OUTOFMEMORY;
    // This counts the caller's reference, which the caller must release. The pointer handed out is
    // the IUnknown one, and Start uses it directly as IZelUpSrvCall, so a class added here needs
    // its requested interface at that same address.
    made->AddRef();
    *out = made;
    return S_OK;
}

}  // namespace ZELUP
