/*
 * Runs the life of one update session. Initialize opens it: it fills the shared environment from
 * settings files, registry and command line, loads the products and creates the channel records.
 * SetCallBack, SetOption and ReportSettings then connect the host, change switches and tell it the
 * result, and Uninitialize saves, reports and releases everything in a fixed order. configured_
 * guards these calls on the object, while initialised in the environment allows one open run per
 * process. StopEvents is a separate table, keyed by thread id and under its own lock, through
 * which one thread asks another to stop.
 */
#include "zellivx/session.h"

#include <map>
#include <vector>

#include "zel/checksum.h"
#include "zel/clock.h"
#include "zel/klocker.h"
#include "zel/paths.h"
#include "zellivx/finishing.h"
#include "zellivx/products.h"
#include "zellivx/registry_settings.h"
#include "zellivx/run_statistics.h"
#include "zellivx/session_log.h"
#include "zellivx/settings_tasks.h"
#include "zellivx/state_map.h"
#include "zellivx/text_library.h"
#include "zellivx/version_check.h"
#include "zellivx/zellive_impl.h"

namespace ZELUP {

// ---- stop events ----

namespace StopEvents {
namespace {
Zel::KLocker& Lock() {
    static Zel::KLocker* lock = new Zel::KLocker();  // outlives every thread that may stop
    return *lock;
}
std::map<DWORD, StopEvent>& Map() {
    static std::map<DWORD, StopEvent>* map = new std::map<DWORD, StopEvent>();
    return *map;
}
// Takes no lock itself, so callers must hold Lock(). If the event could not be created, the entry
// stays with a null handle and the next call tries again.
StopEvent& Entry(DWORD threadId) {
    StopEvent& e = Map()[threadId];
    // The event resets itself, so one successful wait uses up the signal.
    if (!e.event) e.event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return e;
}
}  // namespace

void FindOrCreate(DWORD threadId) {
    Zel::KLockGuard guard(Lock());
    Entry(threadId);
}

// Signals the thread's event, waits 100 ms, then sets the lasting stopped flag. An entry is
// created when the thread has none yet, so a stop can be requested before the thread registers.
void RequestStop(DWORD threadId) {
    if (threadId == 0) return;
    HANDLE event = nullptr;
    {
        Zel::KLockGuard guard(Lock());
        event = Entry(threadId).event;
        if (event) SetEvent(event);
    }
    if (!event) return;
    // The lock is not held during the pause, so IsStopRequested can run meanwhile and see the
    // signal.
    Zel::Sleep(100);
    Zel::KLockGuard guard(Lock());
    // The entry is looked up again because Clear may have emptied the map during the pause.
    auto it = Map().find(threadId);
    if (it != Map().end()) it->second.stopped = 1;
}

bool IsStopRequested(DWORD threadId) {
    Zel::KLockGuard guard(Lock());
    auto it = Map().find(threadId);
    if (it == Map().end() || !it->second.event) return false;
    // The wait has a timeout of 0 and only polls, but it consumes the signal it finds. The stopped
    // flag is what keeps later calls answering true.
    return it->second.stopped || WaitForSingleObject(it->second.event, 0) == WAIT_OBJECT_0;
}

bool Has(DWORD threadId) {
    Zel::KLockGuard guard(Lock());
    return Map().count(threadId) != 0;
}

size_t Count() {
    Zel::KLockGuard guard(Lock());
    return Map().size();
}

// Closes the handles before the entries go; Initialize and Uninitialize both call it, so no
// request carries over into another run.
void Clear() {
    Zel::KLockGuard guard(Lock());
    for (auto& [id, e] : Map())
        if (e.event) CloseHandle(e.event);
    Map().clear();
}
}  // namespace StopEvents

// Blanks and tabs are copied as they are, so the layout of the line survives. "/proxypass a b
// /lan" becomes "/proxypass **** **** /lan".
std::wstring MaskedCommandLine(const std::wstring& commandLine) {
    // Token by token: every value token after "-proxypass" or "/proxypass" up to the next word.
    std::wstring out;
    bool masking = false;
    size_t i = 0;
    while (i < commandLine.size()) {
        if (commandLine[i] == L' ' || commandLine[i] == L'\t') {
            out.push_back(commandLine[i++]);
            continue;
        }
        size_t end = i;
        while (end < commandLine.size() && commandLine[end] != L' ' && commandLine[end] != L'\t') ++end;
        std::wstring token = commandLine.substr(i, end - i);
        if (token[0] == L'-' || token[0] == L'/') {
            // Each word starting with - or / decides anew, so the next option ends the masking.
            masking = _wcsicmp(token.c_str() + 1, L"proxypass") == 0;
            out += token;
        } else {
            out += masking ? L"****" : token;
        }
        i = end;
    }
    return out;
}

namespace {
std::wstring ModuleVersionText(const std::wstring& path) {
    std::wstring version;
    if (!Zel::GetFileVersionText(path, &version)) version = L"0.0.0.0";
    return version;
}

bool Has(const Zel::OptionMap& map, const wchar_t* word) { return map.count(word) != 0; }

// A word with a value: present and its value not empty.
bool Value(const Zel::OptionMap& map, const wchar_t* word, std::wstring* value) {
    auto it = map.find(word);
    if (it == map.end() || it->second.empty()) return false;
    *value = it->second;
    return true;
}

std::wstring Cut(const std::wstring& text, size_t n) { return text.size() > n ? text.substr(0, n) : text; }

// The field must hold max + 1 characters: longer text is cut to max and the terminator goes behind
// it.
void CopyField(wchar_t* field, const std::wstring& text, size_t max) {
    std::wstring cut = Cut(text, max);
    wcsncpy(field, cut.c_str(), max);
    field[cut.size()] = 0;
}
}  // namespace

UpdateSession::UpdateSession()
    : env_(&Environment()),
      indexStage_(new LOGICAL::KIndexStage(&Environment())),
      transfer_(new LOGICAL::DownloadTaskRecord()),
      applyStage_(new LOGICAL::ApplyStage()) {}

UpdateSession::~UpdateSession() = default;

// The order is the contract here. Settings files come first, then the registry, then the command
// line, so later sources override earlier ones. Products are loaded after the command words
// because those can name the configuration file, the product and the channels.
bool UpdateSession::Initialize(const wchar_t* commandLine) {
    // Taken before any work, so the run time that Uninitialize reports includes the start-up.
    uint32_t tick = Zel::TickCount();
    std::wstring engine, program;
    Zel::GetLibraryPath(&engine);
    Zel::GetProcessPath(&program);
    SessionLog::LogTextFormat(1311, engine.c_str());
    SessionLog::LogTextFormat(1312, ModuleVersionText(engine).c_str(), engine.c_str(),
                              ModuleVersionText(program).c_str(), program.c_str());
    std::wstring line = commandLine ? commandLine : L"";
    // Log lines use this masked form, never the raw line, which may hold a proxy password.
    std::wstring masked = MaskedCommandLine(line);
    if (!line.empty()) {
        SessionLog::LogTextFormat(1315, masked.c_str());
        SessionLog::DebugFormat(L"Initialize: %s", masked.c_str());
    }
    // Comes before anything is changed, so a second attempt leaves the open run as it is.
    if (env_->initialised) {
        SessionLog::DebugWrite(L"Initialize: a run is already open in this process");
        return false;
    }
    env_->initialised = 1;
    EnvironmentWork::ResetRunSwitches(env_);
    if (!EnvironmentWork::FillFolders(env_)) {
        // Nothing is open yet that Uninitialize could close: without this the process could
        // never open a run again.
        env_->initialised = 0;
        SessionLog::DebugWrite(L"Initialize: the folders cannot be filled");
        return false;
    }
    env_->startTick = tick;
    SettingsTaskRunner::SetServiceCall(EngineLogging::ServiceCall());
    SettingsTaskRunner::Start();
    StopEvents::Clear();
    // From here on Uninitialize does its work. A later return of false leaves the run marked as
    // open, so the caller must call Uninitialize before another Initialize can succeed.
    configured_ = 1;

    EnvironmentWork::LoadDatSettings(env_->engineFolder, &DatSettings());
    RegistrySettings::ReadIntoEnvironment(env_);

    std::wstring trimmed = Zel::TrimBlanks(line);
    env_->commandLine = trimmed;
    switches_.clear();
    if (!trimmed.empty()) {
        // A line that cannot be parsed is only logged; the words that did reach switches_ are
        // still applied.
        if (!Zel::ParseOptions(trimmed.c_str(), &switches_))
            SessionLog::DebugFormat(L"Failed to analyze cmdline:%s", masked.c_str());
        ApplyCommandWords();
    }

    if (!LoadProducts()) {
        SessionLog::LogText(1313);
        SessionLog::DebugWrite(L"Initialization MultiProduct Failed");
        return false;
    }
    ProductList& products = Products();
    products.SelectByWord(env_->productName);
    if (!products.BuildChannels()) SessionLog::DebugWrite(L"Repeat Channel ID!!!");
    if (!env_->channel.empty()) products.SelectChannels(env_->channel);
    if (!StateMap().CreateRecords(products)) return false;
    StateMap().SetReady(true);
    if (UpdateCounters* counters = Counters()) counters->SetProductIds(&products);
    StartRunStatistics();
    std::wstring updateFolder = products.UpdateFolder();
    // These are the two names SelfUpdateWriter writes. What an earlier self-update left in the
    // update folder is removed once the new run is set up.
    DeleteFileW((updateFolder + L"ZelliveSelf.info").c_str());
    DeleteFileW((updateFolder + L"ZelliveSelf.DAT").c_str());
    return true;
}

// The blocks run in a fixed order, and where two words set the same field the later block wins,
// wherever the words stand in the line. "/SyncUpd X /AutoRun" therefore ends with updateMethod 1:
// AutoRun sets 0 first and SyncUpd overrides it.
void UpdateSession::ApplyCommandWords() {
    Zel::OptionMap& m = switches_;
    std::wstring v;
    if (Has(m, L"continue")) {
        env_->continueFlag = 1;
        // "lan" and "omitindex" count only together with "continue", which is how
        // SelfUpdateWriter::RestartParameter passes them on.
        if (Has(m, L"lan")) {
            env_->updateMethod = 1;
            env_->updateMode = 1;
            RunStatistics::Set(L"UP_LanUpdate", 1);
        }
        if (Has(m, L"omitindex")) env_->omitIndex = Zel::ReadDecimal(m[L"omitindex"]);
    }
    if (Has(m, L"AutoRun")) {
        env_->autorun = 1;
        env_->updateMethod = 0;
        env_->updateMode = 0;
    }
    if (Has(m, L"Srv")) env_->serviceStart = 1;
    if (Has(m, L"Prompt")) {
        env_->updateMode = 0;
        env_->updateMethod = 0;
    }
    if (Has(m, L"RunOnTop")) env_->runOnTop = 1;
    if (Has(m, L"omitbw")) env_->skipPreDownload = 1;
    if (Has(m, L"omitcheckver")) env_->skipVersionCheck = 1;
    if (Has(m, L"SelfCs3")) env_->selfCs3 = 1;
    if (Has(m, L"ReUpdate")) env_->reUpdate = 1;
    if (Has(m, L"notestaddr")) {
        env_->testMode = 0;
        // Without this the testaddr block further down would switch test mode on again.
        m.erase(L"testaddr");
    }
    if (Has(m, L"disabledsleep")) env_->sleepEnabled = 0;
    if (Has(m, L"winpe")) env_->winPe = 1;
    if (Value(m, L"cfg", &v)) {
        // A relative name is taken from the engine folder, not from the current directory.
        Selection().configFile = Zel::IsRelativePath(v) ? env_->engineFolder + v : v;
    }
    if (Value(m, L"testaddr", &v)) {
        env_->testMode = 1;
        env_->testAddress = v;
        env_->skipPreDownload = 1;
    }
    if (Has(m, L"SyncUpd")) {
        env_->updateMode = 1;
        env_->updateMethod = 1;
        env_->autorun = 1;
        env_->lanFolder = m[L"SyncUpd"];
    }
    // Has effect for product code 406 alone; for other codes the word is ignored.
    if (Has(m, L"WinSyn") && Selection().productCode == 406) {
        env_->updateMode = 1;
        env_->updateMethod = 3;
        env_->autorun = 1;
    }
    if (Value(m, L"Product", &v)) env_->productName = v;
    if (Has(m, L"make")) {
        env_->make = 1;
        // The value is optional: "make" alone keeps the product name, and a value replaces the one
        // given with "Product".
        if (!m[L"make"].empty()) env_->productName = m[L"make"];
    }
    if (Value(m, L"Channel", &v)) env_->channel = v;
    if (Value(m, L"Policy", &v)) {
        int n = Zel::ReadDecimal(v);
        // Zero and negative numbers leave the policy and the version check untouched.
        if (n > 0) {
            env_->policy = 1;
            env_->policyNumber = n;
            env_->skipVersionCheck = 1;
        }
    }
    if (Value(m, L"File", &v)) env_->file = v;
    // Needed when test mode was already on before the command words, since the testaddr word turns
    // it on only together with an address.
    if (env_->testMode && env_->testAddress.empty()) env_->testAddress = L"tryout";
}

// Codes 406 to 409 load from a deciphered copy of the configuration, and failing to make that copy
// fails the load. Other codes load without a path. Uninitialize deletes the copy again.
bool UpdateSession::LoadProducts() {
    ProductSelection& selection = Selection();
    int code = selection.productCode;
    if (code >= 406 && code <= 409) {
        std::wstring copy;
        if (!EnvironmentWork::DecipherConfiguration(&selection, &copy)) return false;
        return Products().Load(false, copy) != 0;
    }
    return Products().Load(true, std::wstring()) != 0;
}

// Counts the start under one heading at most. A continued run comes first even if it is also an
// autorun, then an autorun by the service, then a plain autorun. What remains is manual, except a
// reUpdate run, which gets no such count.
void UpdateSession::StartRunStatistics() {
    SessionLog::DebugWrite(L"SelfFilter");
    QueryFilter(L"SelfFilter", nullptr);
    if (!env_->make && DatSettings().enableInfoC && !RunStatistics::Exists()) RunStatistics::Create();
    RunStatistics::Set(L"Zellive_StartUp", 2);
    RunStatistics::Add(L"UP_StartUp", 1);
    RunStatistics::Set(L"K_VerType", Selection().productCode);
    if (env_->continueFlag)
        RunStatistics::Add(L"UP_LogContinue", 1);
    else if (env_->autorun && env_->serviceStart)
        RunStatistics::Add(L"UP_AutoUp", 1);
    else if (env_->autorun)
        RunStatistics::Add(L"UP_LogAutorun", 1);
    else if (!env_->reUpdate)
        RunStatistics::Add(L"UP_LogManual", 1);
}

// Each step relies on something a later one takes away: the report needs the version check
// component before its Unload, and the registry needs the environment's values from this run. A
// second call returns false because configured_ is cleared at the end.
bool UpdateSession::Uninitialize() {
    if (!configured_) return false;
    RegistrySettings::WriteFromEnvironment(*env_);
    // Built while the run's records still hold its outcome; the helper starts at the very end.
    const std::wstring finishing = FinishingWork::BuildCommandForRun();

    ProductSelection& selection = Selection();
    if (selection.deciphered) {
        DeleteFileW(EnvironmentWork::ConfigurationCopyPath(selection).c_str());
        selection.deciphered = 0;
    }
    GroupFileSet::Deactivate();
    RegistrySettings::WriteRunTime(L"LastUpdateTime");
    if (env_->filesApplied && env_->applySucceeded) RegistrySettings::WriteRunTime(L"LastUpdateCompleteTime");
    if (!env_->reUpdate) {
        // Whole seconds, rounded down: 2999 ms count as 2.
        int seconds = static_cast<int>((Zel::TickCount() - env_->startTick) / 1000);
        RunStatistics::Add(env_->autorun ? L"UP_AutorunCosttime" : L"UP_ManualCosttime", seconds);
    }
    if (RunStatistics::Exists()) {
        RunStatistics::RunFacts facts;
        facts.commonDataFolder = env_->commonDataFolder;
        facts.backupFolder = env_->engineFolder + L"backup\\";
        VersionCheckComponent::Instance().GetReportText(&facts.outsideText);
        RunStatistics::SendRunStatistics(facts);
        RunStatistics::Destroy();
    }
    // Must come before the reset below, which destroys this index stage.
    indexStage_->EndSignatureMerge();
    notify_ = notify2_ = nullptr;
    download_ = nullptr;
    update_ = nullptr;
    // A fresh stage lets the same object be initialised again. It does not know the old callback,
    // so SetCallBack has to be called again in the next run.
    indexStage_.reset(new LOGICAL::KIndexStage(env_));
    transfer_.reset(new LOGICAL::DownloadTaskRecord());
    VersionCheckComponent::Instance().Unload();
    LOGICAL::HttpTransport::Shutdown();

    ReleaseFilter();
    StateMap().Release(Products());
    env_->initialised = 0;
    DatSettings().text.clear();
    SettingsTaskRunner::Stop();
    StateMap().Release(Products());
    StopEvents::Clear();
    // An empty command means there is nothing to finish and no helper is started.
    if (!finishing.empty()) FinishingWork::StartHelper(env_->engineFolder, finishing);
    SessionLog::LogText(1314);
    configured_ = 0;
    return true;
}

// One object serves as receiver for the session and for the index stage. It can be set only
// between Initialize and Uninitialize.
bool UpdateSession::SetCallBack(IKUpvaneCallBack* callback) {
    if (!configured_) return false;
    notify_ = notify2_ = callback;
    download_ = callback;
    update_ = callback;
    indexStage_->SetCallbacks(callback, callback);
    return true;
}

// Replaces the words kept from the command line with those of this text, while environment fields
// they had set keep their values unless a word here changes them.
bool UpdateSession::SetOption(const wchar_t* text) {
    if (!configured_ || !text) return false;
    switches_.clear();
    if (!Zel::ParseOptions(text, &switches_)) return false;
    Zel::OptionMap& m = switches_;
    std::wstring v;
    if (Has(m, L"online")) {
        env_->updateMethod = 0;
        // Removing "lan" lets "online" win: with "online", "custom" and "lan" together, updateMode
        // becomes 1 but updateMethod stays 0.
        m.erase(L"lan");
    }
    if (Has(m, L"custom")) {
        env_->updateMode = 1;
        if (Has(m, L"lan")) {
            env_->updateMethod = 1;
            RunStatistics::Set(L"UP_LanUpdate", 1);
        }
    }
    if (Has(m, L"prompt")) env_->updateMode = 0;
    if (Has(m, L"showwindow")) {
        env_->showWindow = 1;
        env_->autorun = 0;
    }
    if (Has(m, L"noself")) env_->noSelfUpdate = 1;
    if (Has(m, L"onlydrg")) env_->signatureMergeOnly = 1;
    // The other proxy words are read only when a host is given. Missing ones keep the zeros from
    // the initialisation, apart from the mode, which starts as 1.
    if (Value(m, L"proxyhost", &v)) {
        KPROXY_SETTING proxy{};
        proxy.mode = 1;
        CopyField(proxy.host, v, 80);
        if (Value(m, L"proxyport", &v)) proxy.port = static_cast<uint32_t>(Zel::ReadDecimal(v));
        if (Value(m, L"proxyuser", &v)) CopyField(proxy.user, v, 50);
        if (Value(m, L"proxypass", &v)) CopyField(proxy.password, v, 50);
        if (Value(m, L"proxymode", &v)) proxy.mode = static_cast<uint32_t>(Zel::ReadDecimal(v));
        if (Value(m, L"proxymethod", &v)) proxy.method = static_cast<uint32_t>(Zel::ReadDecimal(v));
        // Follows from the method alone: a host given without a method is stored with use 0.
        proxy.use = proxy.method != 0 ? 1 : 0;
        RegistrySettings::ValidatedCopy(proxy, &env_->proxy);
        // Wipes the password from the local structure; unlike a plain memset, this call is not
        // dropped by the optimiser.
        SecureZeroMemory(proxy.password, sizeof(proxy.password));
        RegistrySettings::WriteEnvironmentProxy(*env_);
    }
    if (Value(m, L"channelnotupdate", &v)) StateMap().Record(Zel::ReadDecimal(v)).notToUpdate = 1;
    if (Value(m, L"lanpath", &v)) env_->lanFolder = v;
    if (Value(m, L"exitthread", &v)) {
        DWORD id = static_cast<DWORD>(wcstoul(v.c_str(), nullptr, 10));
        // Holds the caller for about 100 ms, the pause inside RequestStop. Text that is not a
        // number gives 0 and was sorted out above.
        if (id != 0) StopEvents::RequestStop(id);
    }
    return true;
}

// The value lives on this function's stack, so the receiver must copy what it needs before
// OnSetting returns. Without a callback the setting is dropped silently.
void UpdateSession::SendSetting(int code, double number) {
    if (!notify_) return;
    EventNumber value{9, number};
    UpdateEventData data{9, &value, static_cast<int32_t>(sizeof(value))};
    notify_->OnSetting(code, &data);
}

void UpdateSession::SendSettingText(int code, const wchar_t* text) {
    if (!notify_) return;
    EventText value{8, text};
    UpdateEventData data{8, &value, static_cast<int32_t>(sizeof(value))};
    notify_->OnSetting(code, &data);
}

// A reUpdate run reports codes 0, 1, 2 and 10 and stops there. Other runs also send the proxy
// block, the method, the mode and runOnTop.
bool UpdateSession::ReportSettings() {
    if (!configured_) return false;
    SendSetting(0, env_->autorun);
    SendSetting(1, env_->continueFlag);
    SendSetting(2, env_->reUpdate);
    SendSettingText(10, env_->lanFolder.c_str());
    if (env_->reUpdate) return true;
    if (notify_) {
        // The receiver gets a block of fixed size with zeros behind the structure, so
        // KPROXY_SETTING must not grow beyond 396 bytes. The block is wiped afterwards because it
        // holds the proxy password.
        BYTE block[396] = {};
        memcpy(block, &env_->proxy, sizeof(KPROXY_SETTING));
        UpdateEventData data{10, block, 396};
        notify_->OnSetting(3, &data);
        SecureZeroMemory(block, sizeof(block));
    }
    SendSetting(4, env_->updateMethod);
    SendSetting(5, env_->updateMode);
    SendSetting(7, env_->runOnTop);
    return true;
}

// Any number other than 0, 1 or 2 gives the reUpdate thread.
DWORD UpdateSession::StageThread(int stage) const {
    switch (stage) {
    case 0:
        return checkThread_;
    case 1:
        return downloadThread_;
    case 2:
        return updateThread_;
    default:
        return reUpdateThread_;
    }
}

}  // namespace ZELUP
