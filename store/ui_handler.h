// The store's one controller: binds the catalogue engine and the downloader on a start-up
// thread, keeps the catalogue model, fills the lists, answers the views' callbacks and the
// main window's private messages. Created and owned by the main dialog.
//
// Threads: the UI thread owns every window and view; the start-up and update-check
// threads change the model and post or send messages; lock_ guards the installed
// entries, the sets of the model and the item flags that workers change together.
#pragma once

#include <windows.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "downloader.h"
#include "installed_list.h"
#include "list_view.h"
#include "query_edit.h"
#include "shelvant.h"
#include "sk_dialog.h"
#include "store_backend.h"
#include "store_callbacks.h"
#include "store_panes.h"
#include "type_list_box.h"
#include "update_page.h"
#include "updated_list.h"

class CWareloomMainDlg;
class CShelvantSettingDlg;

// Private messages to the main window.
enum : UINT {
    WM_STORE_SYNC_UPDATE_SELECTION = 1126,
    WM_STORE_1824 = 1824,
    WM_STORE_BIND_FAILED = 1825,
    WM_STORE_STARTUP_DONE = 1826,
    WM_STORE_UPDATE_COUNT = 1829,
    WM_STORE_SOFT_CHANGED = 1830,
    WM_STORE_FILL_INSTALLED = 1832,
    WM_STORE_1834 = 1834,
    WM_STORE_INSTALLED_COUNT = 1836,
    WM_STORE_LAUNCH_FAILED = 1837,
    WM_STORE_FILL_UPDATES = 0x801E,
    WM_STORE_REFRESH_UPDATES = 0x801F,
    // From workers and engine threads, so that boxes and the update page stay on the UI
    // thread: a failed install (lParam: heap copy of the text) and an update page rebuild.
    WM_STORE_INSTALL_FAILED = WM_APP + 0x101,
    WM_STORE_REBUILD_UPDATES = WM_APP + 0x102,
    // The icon thread has saved an item's icon file (wParam: heap copy of the id).
    WM_STORE_ICON_READY = WM_APP + 0x103,
};

// The cookie of one setup download: lives on the download thread for one Download call.
struct DownloadContext {
    std::wstring softId;
    IDownloader* downloader = nullptr;
};

// Timers of the controller on the main window.
enum : UINT_PTR { kTimerBusyStep = 1202, kTimerBusySkin = 1203, kTimerStartPanel = 1204 };

// Element ids the controller works with.
enum StoreItem : int {
    kItemCatalogueList = 8100,
    kItemCatalogueSearch = 8101,
    kItemCategoryList = 8128,
    kItemInstalledFilter = 8120,
    kItemInstalledList = 9101,
    kItemInstalledSearch = 9316,
    kItemUpdatePage = 8257,
};

// A program id that the store may turn into paths, addresses, registry keys and event
// names: 1 to 64 letters, digits, '-', '_', '{' and '}'.
bool IsValidSoftId(const std::wstring& id);
// "*", the words of `text` joined by "*", "*": blanks, '*' and U+3000 separate words.
std::wstring MakeSearchPattern(const std::wstring& text);

class CShelvantUIHandler : public IShelvantCallBack,
                           public IDownloadCallBack,
                           public IShelvantCallBack_CN,
                           public ILstSoftUniExpandCallback,
                           public IShelvantUpdateCallback,
                           public IClickCallback,
                           public IEditCallBack {
public:
    using MessageBoxFn = std::function<int(const std::wstring& text, const std::wstring& caption, UINT type)>;
    // Opens a file or address with a shell verb; true when the shell took it.
    using ShellFn = std::function<bool(const wchar_t* verb, const std::wstring& file)>;
    // Waits `ms` before a download is tried again, or less once `stop` holds.
    using RetryWaitFn = std::function<void(DWORD ms, const std::function<bool()>& stop)>;

    // backend null: the engine's registered classes and download.dll.
    CShelvantUIHandler(CWareloomMainDlg* owner, std::unique_ptr<StoreBackend> backend);
    virtual ~CShelvantUIHandler();

    // --- called by the main dialog ---
    void CreateViews();
    void StartBinding();
    bool ProcessWindowMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result);
    int ConfirmExitWhileDownloading();
    void Shutdown();
    void OnTabChanged(int tab);
    bool Reconciled() const { return reconciled_; }
    bool InstalledSeen() const { return installedSeen_; }

    // --- IShelvantCallBack ---
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return 0; }
    ULONG STDMETHODCALLTYPE Release() override { return 0; }
    HRESULT STDMETHODCALLTYPE CBInstalled(BSTR softId) override;
    HRESULT STDMETHODCALLTYPE CBInstalledCache(BSTR softId) override;
    HRESULT STDMETHODCALLTYPE CBUpdated(IUnknown* row) override;
    HRESULT STDMETHODCALLTYPE CBUpdatedCache(IUnknown* row) override;
    HRESULT STDMETHODCALLTYPE CBUnInstalled(IUnknown* row) override;
    HRESULT STDMETHODCALLTYPE CBProgress(BSTR softId, double progress, LONG* stop) override;
    HRESULT STDMETHODCALLTYPE CBInstallResult(BSTR softId, LONG success, LONG error) override;
    HRESULT STDMETHODCALLTYPE CBProcessCreated(BSTR softId) override;
    HRESULT STDMETHODCALLTYPE CBProcessCreatedFailed(BSTR softId) override;

    // --- IDownloadCallBack ---
    HRESULT STDMETHODCALLTYPE OnSpeed(LONG kind, double* speed, void* cookie) override;
    HRESULT STDMETHODCALLTYPE OnProgress(ULONG total, ULONG received, void* cookie) override;

    // --- IShelvantCallBack_CN ---
    void OnRunSoft(int row) override;
    void OnInstallSoft(int row) override;
    void OnContinueSoft(int row) override;
    void OnPauseSoft(int row) override;
    void OnCancelSoft(int row) override;
    void OnLoadSoftIcon(const wchar_t* softId) override;
    void OnOpenForum(int row) override;
    void OnRetrySoft(int row) override;
    void OnPageChanged(int button, int page) override;

    // --- ILstSoftUniExpandCallback ---
    void OnUninstallSoft(int action, InstalledSoftEntry* entry) override;
    void OnRunSoft(InstalledSoftEntry* entry) override;

    // --- IShelvantUpdateCallback ---
    void OnItemClick(int row, HWND list) override;
    SoftItemData* GetSoftItem(int row, HWND list) override;
    void OnUpdateSoft(int row, HWND list) override;
    void OnContinueSoft(int row, HWND list) override;
    void OnPauseSoft(int row, HWND list) override;
    void OnCancelSoft(int row, HWND list) override;
    void OnOpenForum(int row, HWND list) override;
    void OnRetrySoft(int row, HWND list) override;
    void OnIgnoreUpdate(int row, HWND list) override;

    // --- IClickCallback, IEditCallBack ---
    void OnClick(int listId, CTypeListItemData* item) override;
    void OnEditReturn(int editId) override;
    void OnMouseWheel(WPARAM wParam, LPARAM lParam) override;

    // --- model and list filling ---
    void LoadCatalogue();
    void FillCategories();
    void ShowFirstPage();
    void ShowPage();
    void FillCategory(const std::wstring& name);
    void FitListColumn(const RECT& rc);
    void SearchCatalogue();
    void SearchInstalled();
    void ClearInstalledSearch();
    void FillInstalledList();
    void SortInstalledByFirstKey();
    void SortInstalledBySecondKey();
    void AddInstalledEntry(SoftItemData* item, bool iconToLoad = true);
    void RefreshSoftRow(const std::wstring& softId);
    void PostSoftChanged(const std::wstring& softId);
    void Reconcile();
    SoftItemData* FindSoft(const wchar_t* softId) const;
    SoftItemData* FindSoftInMap(const wchar_t* softId) const;

    // --- setup items ---
    void QueueSetupItem(SoftItemData* item);
    int InstallDownloadedSetup(SoftItemData* item);
    int CheckInstalledByExePath(SoftItemData* item);
    std::vector<std::wstring> RunningIds();
    size_t SetupQueueLength();
    void SetSetupServer(const std::wstring& url) { servers_.setup = url; }
    void SetRetryWait(RetryWaitFn fn) { retryWait_ = std::move(fn); }
    // Waits (bounded) until every setup and flash download thread, the engine thread, the
    // icon thread and the item control threads have ended; true when they did.
    bool WaitSetupThreads(DWORD ms);

    // --- item control ---
    // The install action by file type: flash, setup or the engine queue.
    void InstallByType(SoftItemData* item);
    void QueueEngineItem(SoftItemData* item);
    void ContinueItem(SoftItemData* item);
    void PauseItem(SoftItemData* item);
    void CancelItem(SoftItemData* item);
    size_t EngineQueueLength();
    bool EngineThreadRunning();

    // --- flash items and icons ---
    void QueueFlashItem(SoftItemData* item);
    void CheckInstalledByFilePath(SoftItemData* item);
    int PlayFlashItem(SoftItemData* item);
    void SetFlashServer(const std::wstring& url) { servers_.flash = url; }
    void SetIconServer(const std::wstring& url) { servers_.icon = url; }
    size_t IconQueueLength();
    bool WaitIconThread(DWORD ms);
    Gdiplus::Image* DefaultIcon() const { return defaultIcon_; }

    // --- launch and uninstall ---
    int RunSetupItemProgram(SoftItemData* item);
    int RemoveFlashItem(SoftItemData* item);
    // Runs the uninstall dialog modally; the dialog's success flag. Tests put their own in.
    using UninstallDialogFn = std::function<int(ISoftChecker* checker, const std::wstring& name, const std::wstring& id,
                                                const std::wstring& type, const std::wstring& exePathKey,
                                                const std::wstring& command)>;
    void SetUninstallDialog(UninstallDialogFn fn) { uninstallDialog_ = std::move(fn); }
    // Called with the settings dialog before it is shown (tests give it drives and a shell).
    using SettingDialogFn = std::function<void(CShelvantSettingDlg& dlg)>;
    void SetSettingDialog(SettingDialogFn fn) { settingDialog_ = std::move(fn); }
    CWHHtmlContainerWindow& BrowserPane(int i) { return browsers_[i]; }
    CDetailShelvantDlg& IconWindow(int i) { return details_[i]; }
    // The player's command line for a local file and a name: words quoted by the
    // command-line splitting rules.
    static std::wstring PlayerCommandLine(const std::wstring& file, const std::wstring& name);

    // --- update page ---
    void RebuildUpdatePage();
    void OnSelectAllUpdates();
    void SyncUpdateSelection(WPARAM wParam, LPARAM lParam);
    void ReportLaunchFailure();
    void ShowUpdatePage();
    void UpdateAllChecked();
    bool UpdateResultsIn() const { return updateResultsIn_; }
    std::vector<SoftItemData*> UpdateResults();
    std::vector<SoftItemData*> CachedUpdateResults();
    UpdatedSoftList& UpdatedList() { return updatedList_; }
    CShelvantUpdateRollWnd& UpdatePage() { return updates_; }

    // --- page actions ---
    bool OnSkNotify(const NMHDR* hdr);
    void RefreshCurrentPage();
    void ClearSearch();
    void CancelSearch();
    void CloseCatalogueDetail();
    void CloseDetailPage();
    void RouteMouseWheel(WPARAM wParam, LPARAM lParam);
    void OpenHelp();
    void OpenForum();
    void ShowSettingDialog();
    void OpenInstallFolder();

    // --- state, for the main dialog and tests ---
    bool Loading() const { return loading_ != 0; }
    bool EngineMissing() const { return engineMissing_; }
    int CurrentTab() const { return tab_; }
    int CurrentPage() const { return page_; }
    const std::wstring& CurrentCategory() const { return category_; }
    bool CatalogueSearchMode() const { return searchMode_; }
    bool InstalledSearchMode() const { return installedSearchMode_; }
    const std::wstring& InstalledFilter() const { return installedFilter_; }
    int SortKey() const { return sortKey_; }
    int SortDirection(int key) const { return key == 1 ? dir1_ : dir2_; }
    int SortArrowX() const { return arrowX_; }
    std::vector<SoftItemData*>& AllItems() { return all_; }
    std::vector<InstalledSoftEntry*>& InstalledEntries() { return installed_; }
    CShelvantListView& CatalogueList() { return list_; }
    CTypeListBox& CategoryList() { return categories_; }
    CTypeListBox& InstalledFilterList() { return filter_; }
    CShelvantUniExpandListView& InstalledList() { return installedList_; }
    CShelvantQueryEdit& CatalogueSearchBox() { return search_; }
    CShelvantQueryEdit& InstalledSearchBox() { return installedSearch_; }
    HANDLE StartupThreadHandle() const { return startupThread_; }
    bool StartupRunning() const { return startupThread_ != reinterpret_cast<HANDLE>(-1) && startupThread_ != nullptr; }
    const StoreServers& Servers() const { return servers_; }
    // Replaces the message box (tests record instead of showing); returns nothing.
    void SetMessageBox(MessageBoxFn fn) { messageBox_ = std::move(fn); }
    void SetProgramFolder(const std::wstring& folder) { folder_ = folder; }
    void SetShell(ShellFn fn) { shell_ = std::move(fn); }
    const std::wstring& ProgramFolder() const { return folder_; }
    // Shows a message of the string table as the store does: warning box, one button.
    int ShowStoreMessage(int stringId, UINT type = MB_OK | MB_ICONWARNING);
    // Message 8033 while loading, 8020 with the engine missing; true when one was shown.
    bool RefusedWhileUnavailable();

    IShelvant* Shelvant() const { return shelvant_; }
    ISoftChecker* Checker() const { return checker_; }
    IZelDownloader* Downloader() const { return downloader_; }
    IErrorContainer* Errors() const { return errors_; }
    IShelvantSetting* Setting() const { return setting_; }

    // The bind steps of the start-up thread; 1 when all were bound.
    int BindEngine();

private:
    friend class CWareloomMainDlg;
    static DWORD WINAPI StartupThreadProc(void* self);
    static DWORD WINAPI UpdateCheckThreadProc(void* self);
    void StartupThread();
    void UpdateCheckThread();

    HWND MainWnd() const;
    CSkDialogView& View() const;
    std::wstring Str(int id) const;
    void AddCatalogueRow(SoftItemData* item);
    void RefillCatalogue();
    // Leaves search results and the detail page: the empty list, hidden, at its full place.
    void ClearCataloguePane();
    void SelectCategoryRow(const std::wstring& name, bool notify);
    void RebuildFilterList();
    void RefillInstalledByFilter();
    void SortInstalled(int key, bool keepDirection);
    void PlaceSortArrow();
    void PlaceRealWindow(int id);
    void ShowCataloguePage();
    void RefreshCatalogueHeader();
    void ShowInstalledCount(int count);
    void ShowUpdateCount();
    void FillUpdateList();
    void RefreshUpdates();
    // Orders by the decimal value of the ids, equal values keeping their order.
    static void SortByIdValue(std::vector<SoftItemData*>& items);
    void ShowUpdateGroups(bool any);
    static DWORD WINAPI SetupDownloadThreadProc(void* self);
    static DWORD WINAPI FlashDownloadThreadProc(void* self);
    // One queued item of `queue` downloaded (and for setup items installed) to its end.
    void ItemDownloadThread(std::deque<SoftItemData*>& queue, bool flash);
    void StartDownloadThread(LPTHREAD_START_ROUTINE proc);
    // Marks the item started and appends it unless it is queued already; true when appended.
    bool EnqueueDownload(std::deque<SoftItemData*>& queue, SoftItemData* item);
    void EnsureEngineThread();
    static DWORD WINAPI EngineInstallThreadProc(void* self);
    void EngineInstallThread();
    struct ItemControlRequest;
    static DWORD WINAPI ItemControlThread(void* request);
    void StartItemControl(SoftItemData* item, int kind);
    // Items started and not yet reported on (connecting set, failed clear).
    int StartingCount() const;
    static DWORD WINAPI IconDownloadThreadProc(void* self);
    void IconDownloadThread();
    bool InRunning(const std::wstring& id);
    void RemoveRunning(const std::wstring& id);
    // A row's item: the catalogue list's or, with `list`, the update page's.
    void RetryItem(SoftItemData* item, bool update);
    void UninstallEntry(InstalledSoftEntry* entry);
    bool Shell(const wchar_t* verb, const std::wstring& file);
    void UiCallRemoveStatus(const std::wstring& text);
    void OnTimer(UINT_PTR id);
    void ShowLoadingOverlay(bool show);
    // CBInstalled and CBInstalledCache: the item is installed and joins `set`.
    HRESULT MarkInstalled(BSTR softId, std::vector<SoftItemData*>& set, bool confirmed);
    // CBUpdated and CBUpdatedCache: the row's versions reach its item; a cached row is an
    // update as it stands, a fresh one only while its versions differ.
    HRESULT TakeUpdateRow(IUnknown* row, bool cached);

    CWareloomMainDlg* owner_;
    std::unique_ptr<StoreBackend> backend_;
    MessageBoxFn messageBox_;
    std::wstring folder_;
    StoreServers servers_;

    IShelvant* shelvant_ = nullptr;
    ISoftChecker* checker_ = nullptr;
    IZelDownloader* downloader_ = nullptr;
    IErrorContainer* errors_ = nullptr;
    IShelvantSetting* setting_ = nullptr;

    // views
    CShelvantQueryEdit search_, installedSearch_;
    CShelvantListView list_;
    CTypeListBox categories_, filter_;
    CShelvantUniExpandListView installedList_;
    CShelvantUpdateRollWnd updates_;
    CDetailShelvantDlg details_[3];
    CWHHtmlContainerWindow browsers_[3];
    CSkDialogView overlays_[2];
    bool viewsCreated_ = false;

    // state
    volatile LONG loading_ = 0;
    bool engineMissing_ = false;
    int tab_ = 0;
    bool searchMode_ = false;
    bool installedSearchMode_ = false;
    bool detailOpen_ = false;
    bool installedDetailOpen_ = false;
    std::wstring pendingDetailUrl_;
    std::wstring category_;
    int page_ = 1;
    std::wstring installedFilter_;
    int sortKey_ = 0, dir1_ = 0, dir2_ = 0;
    int arrowX_ = 0;
    bool installedListBuilt_ = false;
    bool reconciled_ = false;
    bool installedSeen_ = false;
    bool started_ = false;
    std::wstring launchFailureName_;
    bool updateResultsIn_ = false;
    ShellFn shell_;
    RetryWaitFn retryWait_;
    UpdatedSoftList updatedList_;
    std::deque<SoftItemData*> setupQueue_;
    std::deque<SoftItemData*> flashQueue_;
    HANDLE flashThread_ = reinterpret_cast<HANDLE>(-1);  // the last one started, -1 once it ended
    std::deque<SoftItemData*> engineQueue_;
    HANDLE engineThread_ = nullptr;  // kept for the wait at shutdown
    bool engineRunning_ = false;
    HANDLE engineWake_ = nullptr;    // set by progress and results: the engine thread checks again
    std::deque<SoftItemData*> iconQueue_;
    HANDLE iconThread_ = nullptr;
    bool iconRunning_ = false;
    std::vector<Gdiplus::Image*> loadedIcons_;  // owned; freed at shutdown
    volatile LONG controlThreads_ = 0;
    UninstallDialogFn uninstallDialog_;
    SettingDialogFn settingDialog_;
    std::vector<std::wstring> running_;  // ids whose download or install has started
    std::vector<HANDLE> setupThreads_;
    volatile LONG stopping_ = 0;
    HANDLE startupThread_ = nullptr;  // -1 once the thread has ended
    HANDLE startupHandle_ = nullptr;  // for the bounded wait at shutdown
    bool shutDown_ = false;
    HANDLE updateThread_ = nullptr;
    int busyCounter_ = 0, skinCounter_ = 0, startCounter_ = 0;
    Gdiplus::Image* defaultIcon_ = nullptr;
    HFONT font_ = nullptr;
    CRITICAL_SECTION lock_;

    // model
    std::vector<SoftItemData*> all_;
    std::vector<SoftItemData*> index_;  // sorted by id, without regard to case
    std::unordered_map<std::wstring, SoftItemData*> map_;  // key: id in lower case
    std::unordered_map<std::wstring, std::wstring> categoryIds_;
    std::vector<SoftItemData*> flashItems_, setupItems_;
    std::vector<SoftItemData*> cachedInstalled_, confirmedInstalled_;
    std::vector<SoftItemData*> cachedUpdates_, updates_results_;
    std::vector<InstalledSoftEntry*> installed_;
    std::vector<std::wstring> installedIds_;
    std::vector<InstalledSoftEntry*> working_;
    std::vector<std::wstring> categoryNames_;
};
