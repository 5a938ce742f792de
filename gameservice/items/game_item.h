// CGrydGameItem: the object that stands for one application inside the service. The game
// manager makes one per application id from its game-library record and reaches it only
// through IGrydGameItem. It drives the sandbox client's application and package objects
// for that application: the load (__loadApp), the package open and update
// (ensurePackage), close, removal of the local data and the package's properties, and
// tells the sandbox event sink what happens.
//
// Threads: one worker thread at a time (run, close, remove, update), started under
// threadLock; the flags are plain 32-bit values written by one thread and polled by
// others. The item keeps its own references to the event sink and the game library, so
// a worker that outlives the connection never reaches freed objects.
#pragma once
#include <windows.h>
#include <unknwn.h>

#include <functional>
#include <string>

#include "com_object.h"
#include "gryd_core.h"
#include "critical_section.h"
#include "sandbox_sink.h"
#include "zavo_client.h"

namespace gryd {
class DownloadWorker;
}

// {F8943B7C-27D5-49C9-B1F8-0518F061CE74}: what a getIcon caller's completion object
// answers; told on the download worker's thread when an image it waits for has come or
// failed (the codes of DownloadSink). It must not ask for another image from that call.
inline constexpr GUID IID_IGrydImageSink = {
    0xF8943B7C, 0x27D5, 0x49C9, {0xB1, 0xF8, 0x05, 0x18, 0xF0, 0x61, 0xCE, 0x74}};
struct IGrydImageSink : public IUnknown {
    STDMETHOD(onImageDone)(int code, const wchar_t* appId, const wchar_t* path) = 0;
};

// {F1D28B02-DEC3-4783-A943-2B41FFCD1CAE}
inline constexpr GUID IID_IGrydGameItem = {
    0xF1D28B02, 0xDEC3, 0x4783, {0xA9, 0x43, 0x2B, 0x41, 0xFF, 0xCD, 0x1C, 0xAE}};

// The item's own copy of a request to load and run; texts are BSTRs owned by the record.
struct LaunchRequest {
    BSTR commandLine;
    BSTR arguments;
    std::int32_t openOptionsOverride;  // -1: the record's openOptions
    std::int32_t runAfterLoad;         // 1 start the program after the load
    BSTR dataServers;
    std::int32_t protocol;  // -1: the settings' (used only with dataServers)
    BSTR serverExtra1;
    BSTR serverExtra2;
    BSTR upsServer;
    BSTR initialBlocksServer;
};

// The game manager's second interface: lets one item find another's program.
struct GrydHostLookup {
    virtual HRESULT STDMETHODCALLTYPE lookupEntryPath(const wchar_t* hostAppId, BSTR entryName, BSTR* path) = 0;

protected:
    ~GrydHostLookup() = default;
};

struct IGrydGameItem : public IUnknown {
    STDMETHOD(getAppId)(BSTR* out) = 0;
    STDMETHOD(getAppName)(BSTR* out) = 0;
    STDMETHOD(getLoadState)(int* out) = 0;
    STDMETHOD(run)(LaunchRequest* request) = 0;
    STDMETHOD(isIdle)(int* out) = 0;
    STDMETHOD(close)(int wait) = 0;
    STDMETHOD(removeData)(int wait) = 0;
    STDMETHOD(cancel)() = 0;
    STDMETHOD(isCancelled)() = 0;
    STDMETHOD(update)(int wait) = 0;
    STDMETHOD(getEntryPath)(BSTR name, BSTR* out) = 0;
    STDMETHOD(setDownloadActive)(int value) = 0;
    STDMETHOD(isReady)() = 0;
    STDMETHOD(setPackageProperty)(BSTR name, BSTR value) = 0;
    STDMETHOD(setPackageValue)(BSTR text) = 0;
    STDMETHOD(getPackageProperty)(BSTR name, int* out) = 0;
    STDMETHOD(install)(const wchar_t* folder, int wait) = 0;
    STDMETHOD(pauseDownload)() = 0;
    STDMETHOD(resumeDownload)() = 0;
    STDMETHOD(getIcon)(BSTR* out, IUnknown* completion) = 0;
};

namespace gryd {

// What every item is made with. All but `service` are required.
struct GameItemLinks {
    SandboxSinkPair* sinks = nullptr;
    IUnknown* configure = nullptr;  // GrydConfigure
    DownloadWorker* downloadWorker = nullptr;
    GrydHostLookup* hostLookup = nullptr;
    IUnknown* service = nullptr;
};

class CGrydGameItem final : public wlcom::RefCounted<CGrydGameItem, IGrydGameItem> {
public:
    // A new item with one reference and a deep copy of `record`; E_INVALIDARG when a
    // required link or the record is missing, E_OUTOFMEMORY when the copy fails.
    static HRESULT Create(const GameItemLinks& links, const GrydAppInfo* record, CGrydGameItem** out);

    bool Answers(REFIID iid) const { return IsEqualIID(iid, IID_IGrydGameItem); }

    STDMETHODIMP getAppId(BSTR* out) override;
    STDMETHODIMP getAppName(BSTR* out) override;
    STDMETHODIMP getLoadState(int* out) override;
    STDMETHODIMP run(LaunchRequest* request) override;
    STDMETHODIMP isIdle(int* out) override;
    STDMETHODIMP close(int wait) override;
    STDMETHODIMP removeData(int wait) override;
    STDMETHODIMP cancel() override;
    STDMETHODIMP isCancelled() override;
    STDMETHODIMP update(int wait) override;
    STDMETHODIMP getEntryPath(BSTR name, BSTR* out) override;
    STDMETHODIMP setDownloadActive(int value) override;
    STDMETHODIMP isReady() override;
    STDMETHODIMP setPackageProperty(BSTR name, BSTR value) override;
    STDMETHODIMP setPackageValue(BSTR text) override;
    STDMETHODIMP getPackageProperty(BSTR name, int* out) override;
    // The install into a folder: the package install, shortcuts, the install log and the
    // removal of the sandbox copy (game_item_install.cpp).
    STDMETHODIMP install(const wchar_t* folder, int wait) override;
    STDMETHODIMP pauseDownload() override;
    STDMETHODIMP resumeDownload() override;
    // The icon's local path; S_OK only when it is there (a missing one is queued for download).
    STDMETHODIMP getIcon(BSTR* out, IUnknown* completion) override;

    // The load: opens the application (mode 2 or 0) and, when `full`, its package with a
    // package callback, reporting to the sink. The application object goes to `app` on
    // success (the caller releases it).
    HRESULT loadApp(IZavoApp** app, int full, const LaunchRequest* request, int mode);
    // Opens the package (an update first makes the latest package current); on success
    // the package goes to `out` when given.
    HRESULT ensurePackage(int update, int startStatusThread, IZavoPackage** out);

    // Whether the worker thread still runs (tests wait on it).
    bool WorkerRunningForTest();
    // A run's load, its first report included, waits while a test holds this.
    CriticalSection& LoadLockForTest() { return statusLock_; }
    bool DownloadPausedForTest() const { return downloadPaused_ != 0; }
    bool StatusStopRequested() const { return statusStop_ != 0; }
    bool StatusThreadRunningForTest() const {
        return statusThread_ && WaitForSingleObject(statusThread_, 0) == WAIT_TIMEOUT;
    }

private:
    enum class Work { Run, Close, Remove, Update, Install };
    // The start of the program the request names (game_item_run.cpp).
    HRESULT startProgram(const LaunchRequest* request);
    // Starts the starter with `commandLine` inside the package's sandbox; 1 when started,
    // else 0 with the exit code of a starter that ended at once (0 when none ran).
    int createProcess(const std::wstring& commandLine, IZavoPackage* package, DWORD* exitCode);
    struct ThreadStart;

    CGrydGameItem(const GameItemLinks& links);
    friend class wlcom::RefCounted<CGrydGameItem, IGrydGameItem>;
    ~CGrydGameItem();
    // Under threadLock_: starts `work` as the worker thread; E_INVALIDARG while one runs.
    HRESULT StartWorkerLocked(Work work, LaunchRequest* request);
    // Starts `work` under threadLock_ (after up to a second for the previous worker when
    // `settle`), running `prepare` under the lock just before; waits for it when `wait`.
    HRESULT StartWorker(Work work, bool settle, int wait, const std::function<void()>& prepare = nullptr);
    // Waits, outside the thread lock, until no worker runs (only a close, with `closeOnly`).
    void WaitForWorkerEnd(bool closeOnly = false);
    // The install thread (game_item_install.cpp): reopens the package for the install,
    // installs and reports the end; the package install, shortcuts and removal of the
    // sandbox copy, and the shortcuts with the install log.
    HRESULT runInstall();
    HRESULT installPackage(IZavoApp* app, IZavoPackage* package, IZavoInstallCallback* callback);
    void makeShortcuts(IZavoPackage* package);
    // The local path of one application image; E_FAIL while it is still to be downloaded.
    HRESULT fetchAppImage(const wchar_t* fileName, std::wstring* out, IUnknown* completion);
    void ReportPhase(int phase, int step);
    DWORD OpenFlags() const;
    static DWORD WINAPI WorkerMain(void* start);
    void RunThread(LaunchRequest* request);
    void closeApp();
    void removeLocalData();
    void deleteAppFolder();
    void pushFlowStatistics(IZavoPackage* package);
    // At a close of the application: the package's flow statistics pushed, and the exit
    // logged when its programs still ran.
    void NoteRunEnd(IZavoApp* app);
    void updateCacheStatus(IZavoPackage* package);
    void endPackageProcesses(IZavoPackage* package);
    // Waits for the download-status thread up to ten seconds, cuts it off after that.
    void StopStatusThread();
    // Starts the download-status thread (background download, pause and idle close)
    // unless it still runs (game_item_run.cpp).
    void StartStatusThread();
    static DWORD WINAPI StatusMain(void* item);
    void StatusThread();
    // Waits `ms` on the service clock; false when the item was cancelled or is going.
    bool StatusWait(DWORD ms);
    // closeNow when the package has been without processes for longer than the idle time.
    void checkIdle(int* closeNow, IZavoPackage* package);
    void Report(int type, int kind, UINT32 a, UINT32 b);
    HRESULT CacheDirectory(std::wstring* out);
    // Runs `call(package, properties)` with the package and its property object, both let
    // go after; the failure that kept either from being had, or the call's result.
    template <class Call>
    HRESULT WithProperties(Call call);
    const wchar_t* Id() const { return info_.appId ? info_.appId : L""; }

    GameItemLinks links_;
    ISandboxEventSink* eventSink_ = nullptr;  // own references of the pair's two objects
    IGrydGameLib* gameLib_ = nullptr;
    GrydAppInfo info_;
    volatile LONG packageOpen_ = 0;
    volatile LONG loading_ = 0;
    volatile LONG cancelled_ = 0;
    volatile LONG entryFound_ = 1;
    volatile LONG downloadPaused_ = 0;
    volatile LONG downloadActive_ = -1;
    CriticalSection threadLock_;  // guards workerThread_
    HANDLE workerThread_ = nullptr;
    DWORD workerThreadId_ = 0;
    Work workerWork_ = Work::Run;  // what workerThread_ runs
    HANDLE statusThread_ = nullptr;
    DWORD statusThreadId_ = 0;
    volatile LONG statusStop_ = 0;
    CriticalSection statusLock_;  // held by the status thread outside its waits, and by a run's load
    std::wstring installFolder_;
    DWORD idleSince_ = 0;
    int lastProcessCount_ = 0;
};

// How the game manager makes items; tests put doubles in their place. The factory answers
// like CGrydGameItem::Create, with a new reference in `out`.
using GameItemFactory = HRESULT (*)(const GameItemLinks& links, const GrydAppInfo* record, IGrydGameItem** out);
HRESULT CreateGameItem(const GameItemLinks& links, const GrydAppInfo* record, IGrydGameItem** out);
// Null restores CGrydGameItem.
void SetGameItemFactory(GameItemFactory factory);

// The process-wide stop-all flag, set only while the game manager stops every item: the
// items' threads then return at once and their package callbacks answer E_ABORT.
bool StopAllRequested();
void SetStopAllRequested(bool on);

// The error kind of a failed load's result: 20 for an abort, 21 to 36 for the client's
// failures 0x80040001 to 0x80040010, 4 for anything else.
int ErrorKindFromResult(HRESULT hr);

// The starter program: "starter.exe" in HKLM "SOFTWARE\Lorrow\zavo" "installdir", else
// beside this library; false when neither holds it.
bool FindStarter(std::wstring* path);

// The idle time before an ordinary application's package is closed: HKLM
// "SOFTWARE\Lorrow\LW\debug" "normalapptime" when at least 60000 ms, else 60000; read once.
DWORD IdleTime();
// Forgets the value read, so that a test can read it again.
void ForgetIdleTimeForTest();
// Whether loads start the download-status thread (on unless a test of the load alone turns
// it off: the thread loads the application again on its own and races the test's script).
void EnableStatusThreadForTest(bool enabled);
// The time a start waits for the starter's ending (0: the two seconds of the product).
void SetStarterWaitForTest(DWORD ms);

// Creates a shell link (".lnk" appended when the name holds none) with the parent folders;
// the parts given as null are left unset. 1 when saved, with the saved path in `saved`.
int CreateShortcut(const wchar_t* program, const wchar_t* arguments, const wchar_t* linkFile, const wchar_t* icon,
                   const wchar_t* description, const wchar_t* workingFolder, std::wstring* saved = nullptr);
// A shortcut name of the game library that may be joined to a folder: relative, with no
// drive, root, "." or ".." part and no character a file name cannot hold.
bool IsSafeLinkName(const wchar_t* name);
// A plain file name: no separator, not "." or "..", no character a file name cannot hold.
bool IsBareFileName(const wchar_t* name);

// How many 500 ms passes endPackageProcesses makes at most.
constexpr int kEndProcessPasses = 10;

}  // namespace gryd
