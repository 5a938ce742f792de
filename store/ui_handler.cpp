/*
 * Runs the store behind the main window: binds the engine, turns its rows into SoftItemData
 * objects and shows them on the catalogue, installed and update tabs. StartBinding launches a
 * thread that calls BindEngine, LoadCatalogue and Reconcile in that order; work on windows goes
 * back to the UI thread through UiCall or a WM_STORE message that ProcessWindowMessage handles.
 * Clicks arrive through OnSkNotify and OnClick, which refill the lists from the model. The items
 * belong to all_, while the index, the map and the lists hold plain pointers to them; lock_ guards
 * the installed entries. Shutdown stops the threads before the engine objects are released.
 */
#include "ui_handler.h"

#include <commctrl.h>
#include <shellapi.h>
#include <shlwapi.h>
#include <windowsx.h>
#undef SubclassWindow  // windowsx.h names a macro after our method

// clang-format off
#include <objidl.h>
#include <gdiplus.h>
// clang-format on

#include <algorithm>
#include <cwctype>

#include "draw_util.h"
#include "guarded_setting.h"
#include "install_records.h"
#include "main_dlg.h"
#include "ui_util.h"
#include "setting_dlg.h"
#include "sk_msgbox.h"
#include "sk_resource.h"
#include "sk_value.h"
#include "sk_window.h"
#include "web_address.h"
#include "wildcard.h"

using namespace storeutil;

namespace {

// A call the start-up thread hands to the UI thread (sent: the caller waits).
const UINT WM_STORE_UICALL = WM_APP + 0x100;

// Runs f on the thread that owns wnd. With no window, or when the caller is already on that
// thread, f runs directly; otherwise a pointer to it travels in lParam and the WM_STORE_UICALL
// case calls it there.
template <typename F>
void UiCall(HWND wnd, F f) {
    // The message handler must cast lParam back to one known type, and a lambda's own type cannot
    // be named there, so f is wrapped in a std::function first.
    std::function<void()> fn(f);
    if (!wnd || GetWindowThreadProcessId(wnd, nullptr) == GetCurrentThreadId()) {
        fn();
        return;
    }
    DWORD_PTR r = 0;
    SendMessageTimeoutW(wnd, WM_STORE_UICALL, 0, reinterpret_cast<LPARAM>(&fn), SMTO_NORMAL, 60000, &r);
}

struct RowRef {
    int row;
};

}  // namespace

// Accepts 1 to 64 characters out of ASCII letters, digits, hyphen, underscore and braces. "{A1-b}"
// passes, while "a.b" and "..\x" fail on the dot, so an id that passes cannot climb out of a
// folder when it is joined to a path.
bool IsValidSoftId(const std::wstring& id) {
    if (id.empty() || id.size() > 64) return false;
    for (wchar_t c : id) {
        // The ranges are spelled out because a locale-aware letter test would also let through
        // letters beyond ASCII.
        const bool ok = (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') ||
                        c == L'-' || c == L'_' || c == L'{' || c == L'}';
        if (!ok) return false;
    }
    return true;
}

// Turns typed words into a wildcard pattern that finds them in the given order. "  foo  bar "
// becomes "*foo*bar*": the leading blanks are dropped, the two in the middle give one star, and
// the trailing blank supplies the last star. Empty text or text of separators alone gives "*",
// which matches everything.
std::wstring MakeSearchPattern(const std::wstring& text) {
    std::wstring p = L"*";
    bool sep = true;  // leading separators are dropped
    for (wchar_t c : text) {
        // A typed star counts as a separator, so it cannot produce a double star. 0x3000 is the
        // ideographic space that East Asian input methods enter.
        const bool isSep = c == L' ' || c == L'\t' || c == L'*' || c == 0x3000;
        if (isSep) {
            if (!sep) p += L'*';
            sep = true;
        } else {
            p += c;
            sep = false;
        }
    }
    // Text that ended in a separator already has its closing star.
    if (!sep) p += L'*';
    return p;
}

// A null backend is replaced by the COM one, so backend_ is set for all later calls. The message
// box is held as a function object and can be exchanged, which is why its callers test it for
// empty.
CShelvantUIHandler::CShelvantUIHandler(CWareloomMainDlg* owner, std::unique_ptr<StoreBackend> backend)
    : owner_(owner), backend_(std::move(backend)) {
    if (!backend_) backend_.reset(new ComStoreBackend);
    // Must precede any method that enters the lock; the destructor deletes it as its last step.
    InitializeCriticalSection(&lock_);
    folder_ = StoreProgramFolder();
    // String 8019 names the row for the whole catalogue. RefillCatalogue compares category_ with
    // the same string, so the store starts on the unfiltered list.
    category_ = Str(8019);
    messageBox_ = [](const std::wstring& text, const std::wstring& caption, UINT type) {
        CSkMsgBox2 box;
        // Bit 31 asks for the controller's own two buttons as well.
        if ((type & 0xF) == MB_OKCANCEL || (type & 0x80000000u)) {
            // The literals stand in when the string table has no entry.
            const wchar_t* ok = SkString::Instance().Get(18);
            const wchar_t* cancel = SkString::Instance().Get(19);
            // The ids 1 and 2 equal IDOK and IDCANCEL; ConfirmExitWhileDownloading compares the
            // answer with 1.
            box.AddButton(ok ? ok : L"OK", 1);
            box.AddButton(cancel ? cancel : L"Cancel", 2);
            // The button style in the low four bits is cleared, because the buttons were added by
            // hand, and bit 31 is set. MB_OKCANCEL with MB_ICONQUESTION, 0x21, becomes 0x80000020:
            // the icon bits survive.
            type = (type & ~0xFu) | 0x80000000u;
        }
        return box.ShowMsg(text, caption.c_str(), type, nullptr, GetActiveWindow());
    };
}

CShelvantUIHandler::~CShelvantUIHandler() {
    // Comes first because it still calls the checker, the downloader and the error container,
    // which are released below.
    Shutdown();
    wlcom::ReleaseField(setting_);
    wlcom::ReleaseField(errors_);
    wlcom::ReleaseField(checker_);
    if (downloader_) downloader_->Release();
    downloader_ = nullptr;
    wlcom::ReleaseField(shelvant_);
    // all_ is the owner. index_, map_, setupItems_ and flashItems_ point to the same objects and
    // must not delete them.
    for (SoftItemData* it : all_) delete it;
    all_.clear();
    if (engineWake_) CloseHandle(engineWake_);
    DeleteCriticalSection(&lock_);
}

HWND CShelvantUIHandler::MainWnd() const { return owner_ ? owner_->m_hWnd : nullptr; }
CSkDialogView& CShelvantUIHandler::View() const { return owner_->View(); }

std::wstring CShelvantUIHandler::Str(int id) const { return storedraw::SkText(id); }

// Tells the caller to stop, after showing the reason. Loading is tested first because
// engineMissing_ is not settled until the start-up thread has tried to bind.
bool CShelvantUIHandler::RefusedWhileUnavailable() {
    if (Loading()) {
        ShowStoreMessage(8033);
        return true;
    }
    if (engineMissing_) {
        ShowStoreMessage(8020);
        return true;
    }
    return false;
}

int CShelvantUIHandler::ShowStoreMessage(int stringId, UINT type) {
    return messageBox_ ? messageBox_(Str(stringId), Str(1), type) : 0;
}

// ---------------------------------------------------------------------------------------
// Views

void CShelvantUIHandler::PlaceRealWindow(int id) {
    // Moves the child window whose control id equals the layout item's id onto that item's
    // rectangle. It does nothing when either of the two is absent, so callers may pass ids that
    // have no window yet.
    CSkWindow* e = View().FindItem(id);
    HWND real = GetDlgItem(View().m_hWnd, id);
    if (!e || !real) return;
    const RECT& rc = e->GetRect();
    SetWindowPos(real, nullptr, rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top, SWP_NOZORDER | SWP_NOACTIVATE);
}

// Builds the child windows once; a second call returns at once. Each control is created under the
// id of its layout item, which is how PlaceRealWindow pairs the two later.
void CShelvantUIHandler::CreateViews() {
    if (viewsCreated_ || !owner_) return;
    viewsCreated_ = true;
    CSkDialogView& v = View();
    HWND host = v.m_hWnd;
    font_ = SkFontPool::Instance().GetFont(0);
    servers_ = StoreServers::Load(folder_);

    SkPngPool::Instance();  // GDI+ is started by the image pool
    const std::wstring iconPath = folder_ + L"\\icon\\soft.png";
    if (GetFileAttributesW(iconPath.c_str()) != INVALID_FILE_ATTRIBUTES) {
        defaultIcon_ = Gdiplus::Image::FromFile(iconPath.c_str());
        // FromFile hands back an object even for a file it cannot decode, and just the status
        // tells. A bad picture is dropped, so defaultIcon_ is either usable or null.
        if (defaultIcon_ && defaultIcon_->GetLastStatus() != Gdiplus::Ok) {
            delete defaultIcon_;
            defaultIcon_ = nullptr;
        }
    }

    for (int id : {8116, 8134, 8137, 8144, 8235, 8236, 8237}) v.SetItemVisible(id, false);

    search_.Create(host, kItemCatalogueSearch, font_);
    search_.SetHint(Str(8016));
    SendMessageW(search_.m_hWnd, EM_LIMITTEXT, 20, 0);
    search_.SetCallback(this);
    search_.SetChangeDelay(500);
    v.SetItemVisible(kItemCatalogueSearch, false);
    installedSearch_.Create(host, kItemInstalledSearch, font_);
    installedSearch_.SetHint(Str(8016));
    SendMessageW(installedSearch_.m_hWnd, EM_LIMITTEXT, 20, 0);
    installedSearch_.SetCallback(this);
    installedSearch_.SetChangeDelay(500);

    updates_.CreatePane(host, kItemUpdatePage);
    updates_.SetUpdateCallback(this);
    updates_.SetNotifyWindow(MainWnd());

    list_.Create(host, kItemCatalogueList);
    list_.InitListView();
    list_.SetCallback(this);
    ShowScrollBar(list_.m_hWnd, SB_HORZ, FALSE);
    ShowWindow(list_.m_hWnd, SW_SHOW);

    // The variable owner-draw style allows each row the height given to AddRow.
    // LBS_NOINTEGRALHEIGHT keeps the box at the size the layout gives it instead of shrinking it
    // to whole rows.
    categories_.Create(host, nullptr, L"", WS_CHILD | LBS_OWNERDRAWVARIABLE | LBS_NOINTEGRALHEIGHT | LBS_NOTIFY, 0,
                       kItemCategoryList);
    categories_.SetClickCallback(this, kItemCategoryList);

    filter_.Create(host, nullptr, L"", WS_CHILD | LBS_OWNERDRAWVARIABLE | LBS_NOINTEGRALHEIGHT | LBS_NOTIFY, 0,
                   kItemInstalledFilter);
    filter_.SetClickCallback(this, kItemInstalledFilter);
    installedList_.Create(host, kItemInstalledList);
    installedList_.SetCallback(this);
    installedList_.InitListView();

    std::string overlay;
    // Both lists get an overlay from the same layout, made as a child of the list so that its
    // position is in the list's client coordinates. Without the resource no overlay window is
    // made, and ShowLoadingOverlay tests for that.
    if (SkLoadResourceData(137, &overlay, "xml")) {
        HWND parents[2] = {list_.m_hWnd, installedList_.m_hWnd};
        for (int i = 0; i < 2; ++i) {
            if (!overlays_[i].LoadLayoutXml(overlay.c_str())) continue;
            RECT rc = {0, 0, 300, 100};
            overlays_[i].Create(parents[i], &rc, WS_CHILD | WS_CLIPCHILDREN, 0, 137);
            ShowWindow(overlays_[i].m_hWnd, SW_HIDE);
        }
    }
    v.SetItemVisible(8116, false);
    v.SetItemVisible(8115, true);

    details_[0].CreatePane(host, 8122);
    details_[1].CreatePane(host, 9203);
    details_[2].CreatePane(host, 8264);
    browsers_[0].Create(host, 8127, false, RGB(255, 255, 255));
    browsers_[1].Create(host, 9207, false, RGB(255, 255, 255));
    browsers_[2].Create(host, 8259, false, RGB(255, 255, 255));

    for (int id : {8144, 8128, 8100, 8115}) v.SetItemVisible(id, false);
    for (int id : {8201, 8221}) v.SetItemVisible(id, true);
    for (int id : {8256, 8258, 9100, 9200}) v.SetItemVisible(id, false);

    // The site link's address is a setting; layouts cannot know it.
    v.SetItemAttribute(60010, "href", SkWideToUtf8(servers_.site.c_str()).c_str());

    // Done last, when the windows exist and the layout items have their first visibility.
    for (int id : {8101, 9316, 8257, 8100, 8128, 8120, 9101, 8122, 9203, 8264, 8127, 9207, 8259}) PlaceRealWindow(id);
}

void CShelvantUIHandler::ShowLoadingOverlay(bool show) {
    CSkDialogView& o = overlays_[0];
    if (!o.m_hWnd) return;
    if (show) {
        RECT rc;
        GetClientRect(list_.m_hWnd, &rc);
        // Centres the 300 by 100 panel. In a client area of 610 by 500 its corner lands at (610 -
        // 300) / 2 = 155 and (500 - 100) / 2 = 200.
        SetWindowPos(o.m_hWnd, HWND_TOP, (rc.right - 300) / 2, (rc.bottom - 100) / 2, 300, 100, SWP_SHOWWINDOW);
    } else {
        ShowWindow(o.m_hWnd, SW_HIDE);
    }
}

// ---------------------------------------------------------------------------------------
// Start-up

void CShelvantUIHandler::StartBinding() {
    // The engine is bound once per object; started_ stays set even if the thread cannot be
    // created.
    if (started_ || !owner_) return;
    started_ = true;
    for (int id : {8143, 8112, 8111, 8279, 8113, 8107}) View().SetItemVisible(id, false);
    SetFocus(MainWnd());
    // Set before the thread exists, so that a click handled in between is already answered with
    // the loading message.
    InterlockedExchange(&loading_, 1);
    // Timers belong to the window's own thread.
    SetTimer(MainWnd(), kTimerBusySkin, 2000, nullptr);
    SetTimer(MainWnd(), kTimerBusyStep, 100, nullptr);
    DWORD tid = 0;
    // Created suspended so that both handle fields are filled before the thread runs. The thread
    // writes -1 to startupThread_ when it ends, and a quick finish would otherwise be overwritten
    // by the assignment below.
    startupHandle_ = CreateThread(nullptr, 0, &StartupThreadProc, this, CREATE_SUSPENDED, &tid);
    if (!startupHandle_) {
        InterlockedExchange(&loading_, 0);
        // The value -1 marks start-up as over, here and at the end of StartupThread.
        // startupHandle_ is the one that Shutdown waits for and closes.
        startupThread_ = reinterpret_cast<HANDLE>(-1);
        return;
    }
    startupThread_ = startupHandle_;
    ResumeThread(startupHandle_);
}

DWORD WINAPI CShelvantUIHandler::StartupThreadProc(void* self) {
    static_cast<CShelvantUIHandler*>(self)->StartupThread();
    return 0;
}

// Body of the start-up thread. It changes the model itself and passes each step that touches
// windows to the UI thread, waiting for it, so the steps keep their order.
void CShelvantUIHandler::StartupThread() {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    InterlockedExchange(&loading_, 1);
    detailOpen_ = false;
    HWND main = MainWnd();
    UiCall(main, [this] { View().SetItemIntAttribute(8202, "value", 10); });
    if (BindEngine()) {
        UiCall(main, [this] { FillCategories(); });
        // Needs no UiCall because it fills only the model. It has to finish before ShowFirstPage,
        // which reads all_.
        LoadCatalogue();
        UiCall(main, [this] {
            ShowFirstPage();
            RECT rc;
            GetWindowRect(list_.m_hWnd, &rc);
            FitListColumn(rc);
        });
        // Runs while loading_ is still 1, so the user cannot act on items whose installed state
        // has not been checked.
        Reconcile();
        // Must be cleared before WM_STORE_STARTUP_DONE is sent: ShowCataloguePage reveals the list
        // only when loading is over.
        InterlockedExchange(&loading_, 0);
        DWORD tid = 0;
        // The update check gets a thread of its own, so start-up ends without waiting for it.
        updateThread_ = CreateThread(nullptr, 0, &UpdateCheckThreadProc, this, 0, &tid);
        SendMessageW(main, WM_STORE_STARTUP_DONE, 0, 0);
    } else {
        // Set before loading_ is cleared; in the other order a click in between would find the
        // store neither loading nor missing its engine.
        engineMissing_ = true;
        InterlockedExchange(&loading_, 0);
        UiCall(main, [this] {
            const std::wstring missing = Str(8020);
            for (int id : {8207, 8208, 8209}) View().SetItemText(id, missing);
            View().SetItemIntAttribute(8202, "value", 100);
            View().SetItemIntAttribute(8206, "value", 100);
        });
        SendMessageW(main, WM_STORE_BIND_FAILED, 0, 0);
        SendMessageW(main, WM_STORE_STARTUP_DONE, 0, 0);
        // The timers were set on the UI thread, and KillTimer has to be called from the window's
        // own thread as well.
        UiCall(main, [this] {
            KillTimer(MainWnd(), kTimerBusyStep);
            KillTimer(MainWnd(), kTimerBusySkin);
        });
    }
    startupThread_ = reinterpret_cast<HANDLE>(-1);
    CoUninitialize();
}

// Creates the engine's parts one after the other and returns 1 when all are there, or 0 at the
// first that fails. Parts made before a failure stay in their fields and are released by the
// destructor. Each pointer is put back to null on failure, so later null tests are enough.
int CShelvantUIHandler::BindEngine() {
    if (FAILED(backend_->CreateShelvant(&shelvant_)) || !shelvant_) {
        shelvant_ = nullptr;
        return 0;
    }
    {
        BstrIn path(folder_ + L"\\");
        shelvant_->Initialize(path.get());
    }
    shelvant_->UpdateCache();
    if (FAILED(backend_->CreateSoftChecker(&checker_)) || !checker_) {
        checker_ = nullptr;
        return 0;
    }
    checker_->Initialize(nullptr);
    // The class has several base classes, so the cast picks the interface the engine is to call;
    // QueryInterface hands out the same one.
    checker_->SetCallBack(static_cast<IShelvantCallBack*>(this));
    downloader_ = backend_->LoadDownloader(folder_);
    if (!downloader_) return 0;
    downloader_->Initialize();
    if (FAILED(backend_->CreateErrorContainer(&errors_)) || !errors_) {
        errors_ = nullptr;
        return 0;
    }
    errors_->SetupErrorInfo();
    IShelvantSetting* engineSetting = nullptr;
    if (FAILED(backend_->CreateSetting(&engineSetting)) || !engineSetting) return 0;
    // Download threads and the settings dialog share it: one call at a time.
    setting_ = new CGuardedSetting(engineSetting);
    engineSetting->Release();
    {
        BstrIn path(folder_ + L"\\data\\setting.xml");
        setting_->LoadSetting(path.get());
    }
    updatedList_.Load(folder_);
    return 1;
}

DWORD WINAPI CShelvantUIHandler::UpdateCheckThreadProc(void* self) {
    static_cast<CShelvantUIHandler*>(self)->UpdateCheckThread();
    return 0;
}

// Brings results to the update page in two passes: the page is filled after the cache check and
// refreshed after the full check. SendMessage returns when the UI thread has handled the message,
// so the second pass starts on a filled page.
void CShelvantUIHandler::UpdateCheckThread() {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (checker_) {
        checker_->CheckAllUpdateCache();
        SendMessageW(MainWnd(), WM_STORE_FILL_UPDATES, 0, 0);
        checker_->CheckAllUpdate();
        SendMessageW(MainWnd(), WM_STORE_REFRESH_UPDATES, 0, 0);
    }
    CoUninitialize();
}

// ---------------------------------------------------------------------------------------
// Model

void CShelvantUIHandler::LoadCatalogue() {
    // Copies the engine's chain of rows into objects of our own, then closes the chain. After
    // EndGet no row may be touched, so whatever is needed later is read inside the loop.
    if (!shelvant_) return;
    IUnknown* first = nullptr;
    shelvant_->GetAllSoft(nullptr, &first);
    ISoftIterator* row = AsIterator(first);
    std::vector<SoftItemData*> loaded;
    while (row) {
        std::unique_ptr<SoftItemData> item(new SoftItemData);
        // Each getter's string is copied and freed at once.
        auto text = [row](HRESULT (STDMETHODCALLTYPE ISoftIterator::*get)(BSTR*)) {
            Bstr v;
            (row->*get)(&v);
            return v.str();
        };
        item->softId = text(&ISoftIterator::GetSoftID);
        item->fileType = text(&ISoftIterator::GetFileType);
        item->name = item->displayName = text(&ISoftIterator::GetSoftName);
        item->target = text(&ISoftIterator::GetTarget);
        item->iconName = text(&ISoftIterator::GetIcon);
        // Empty text or text without leading digits gives 0, "1024 KB" gives 1024, and anything
        // above 2147483647 stays at that value.
        item->size = static_cast<LONG>(wcstol(text(&ISoftIterator::GetVSize).c_str(), nullptr, 10));
        wchar_t sizeText[64] = L"";
        // Makes the display form, such as 2048 to "2.00 KB"; sorting uses the number instead.
        StrFormatByteSizeW(static_cast<DWORD>(item->size), sizeText, 64);
        item->sizeText = sizeText;
        item->category = text(&ISoftIterator::GetType);
        item->categoryId = text(&ISoftIterator::GetTypeID);
        {
            Bstr cur, nw;
            row->GetVersion(&cur, &nw);
            item->curVersion = cur.str();
            item->newVersion = nw.str();
        }
        item->desc = text(&ISoftIterator::GetDesc);
        // The default picture is shared by many items and owned by the handler, so an item never
        // deletes its icon.
        item->icon = defaultIcon_;
        ISoftIterator* next = nullptr;
        // Fetched ahead of the id check, so a refused row still leads on to the next one.
        row->GetNext(&next);
        // Ids become paths, addresses, registry keys and event names: a row whose id is
        // not of the id grammar stays out of the store.
        if (IsValidSoftId(item->softId)) {
            if (item->fileType == L"f") {
                flashItems_.push_back(item.get());
            } else if (item->fileType == L"n") {
                item->exePath = text(&ISoftIterator::GetExePath);
                item->uninsPath = text(&ISoftIterator::GetUnInsPath);
                item->sha256 = Lower(ChainRowColumn(row, L"sha256"));
                setupItems_.push_back(item.get());
            }
            // The first name seen for a category id is kept; later rows with another name do not
            // change it.
            if (!categoryIds_.count(item->categoryId)) categoryIds_[item->categoryId] = item->category;
            // From here all_ owns the object. A row that was refused is freed by the unique_ptr at
            // the end of the turn.
            SoftItemData* p = item.release();
            all_.push_back(p);
            index_.push_back(p);
            // The key is in lower case, and emplace keeps the first item when an id comes twice.
            // The stable sort below puts that same item first among equals, so FindSoft and
            // FindSoftInMap agree on it.
            map_.emplace(Lower(p->softId), p);
        }
        row = next;
    }
    // Takes the head of the chain, not the last row, and is skipped when the engine returned no
    // rows.
    if (first) shelvant_->EndGet(reinterpret_cast<LONG*>(first));
    std::stable_sort(index_.begin(), index_.end(), [](const SoftItemData* a, const SoftItemData* b) {
        return _wcsicmp(a->softId.c_str(), b->softId.c_str()) < 0;
    });
}

// Binary search over index_, using the comparison LoadCatalogue sorted it with; changing one
// without the other would break the search. Null, empty and unknown ids give null.
SoftItemData* CShelvantUIHandler::FindSoft(const wchar_t* softId) const {
    if (!softId || !*softId) return nullptr;
    auto it = std::lower_bound(index_.begin(), index_.end(), softId, [](const SoftItemData* a, const wchar_t* id) {
        return _wcsicmp(a->softId.c_str(), id) < 0;
    });
    // lower_bound stops at the first id that is not smaller, which may be a different one. With
    // "a1" and "c3" stored, "b2" lands on "c3" and is turned down here.
    if (it == index_.end() || _wcsicmp((*it)->softId.c_str(), softId) != 0) return nullptr;
    return *it;
}

SoftItemData* CShelvantUIHandler::FindSoftInMap(const wchar_t* softId) const {
    if (!softId || !*softId) return nullptr;
    // Lowered in the same way as the keys were when stored, so letter case in the caller's id does
    // not matter.
    auto it = map_.find(Lower(softId));
    return it == map_.end() ? nullptr : it->second;
}

// Fills the category box: first the row for everything with the total count, then one row per
// category that has programs. The names are also kept in categoryNames_, from which
// RebuildFilterList later builds the installed tab's filter.
void CShelvantUIHandler::FillCategories() {
    if (!shelvant_ || !categories_.m_hWnd) return;
    ULONG total = 0;
    shelvant_->GetSoftCount(nullptr, &total);
    categories_.AddRow(new CTypeListItemData(20, 0, 0, Str(8019), static_cast<int>(total)), 31);
    SendMessageW(categories_.m_hWnd, LB_SETCURSEL, 0, 0);
    Bstr names;
    ULONG count = 0;
    shelvant_->GetCategroy(&names, &count);
    categoryNames_.clear();
    if (count != 0) {
        const std::wstring all = names.str();
        size_t start = 0;
        // Splits at commas and drops empty parts. "a,,b" gives "a" at 0, nothing at 2 and "b" at
        // 3; then start becomes 5, past the length of 4, and the loop ends.
        while (start <= all.size()) {
            size_t comma = all.find(L',', start);
            if (comma == std::wstring::npos) comma = all.size();
            std::wstring name = all.substr(start, comma - start);
            if (!name.empty()) categoryNames_.push_back(name);
            start = comma + 1;
        }
    }
    int next = 1;
    for (const std::wstring& name : categoryNames_) {
        // Looks through the rows already in the box, so a name given twice is listed once, and a
        // category named like the first row is left out too.
        bool listed = false;
        for (CTypeListItemData* it : categories_.Items())
            if (SameText(it->text, name)) listed = true;
        if (listed) continue;
        BstrIn b(name);
        ULONG n = 0;
        shelvant_->GetSoftCount(b.get(), &n);
        if (n == 0) continue;
        // The type id advances only when the row was stored, which keeps the ids consecutive: 0
        // for the first row, then 1, 2 and so on.
        if (categories_.AddRow(new CTypeListItemData(20, next, 0, name, static_cast<int>(n)), 31) >= 0) ++next;
    }
    SendMessageW(categories_.m_hWnd, LB_SETCURSEL, 0, 0);
    // Whether the arrows are needed depends on the rows, so this comes after the last one is
    // added.
    categories_.RecalcFrame();
    InvalidateRect(categories_.m_hWnd, nullptr, TRUE);
}

void CShelvantUIHandler::ShowFirstPage() {
    if (!list_.m_hWnd) return;
    LVCOLUMNW col = {};
    col.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT;
    col.fmt = LVCFMT_LEFT;
    // A provisional width; FitListColumn sets the real one once the rows are in.
    col.cx = 610;
    col.pszText = const_cast<wchar_t*>(L"");
    SendMessageW(list_.m_hWnd, LVM_INSERTCOLUMNW, 0, reinterpret_cast<LPARAM>(&col));
    ShowPage();
    RECT rc;
    GetWindowRect(list_.m_hWnd, &rc);
    FitListColumn(rc);
}

void CShelvantUIHandler::AddCatalogueRow(SoftItemData* item) {
    // Lets FillCategory pass a lookup result straight in: an id that is not in the model adds no
    // row.
    if (!item) return;
    list_.AppendItem(item);
}

// Appends one page of all_ to the list. Pages count from 1 and 0 is taken as the first, so page 3
// starts at index 2 * kPageSize. A start beyond the last item adds nothing. Rows already in the
// list stay, so callers empty it first.
void CShelvantUIHandler::ShowPage() {
    const size_t from = static_cast<size_t>(page_ > 0 ? page_ - 1 : 0) * CShelvantListView::kPageSize;
    for (size_t i = from; i < all_.size() && i < from + CShelvantListView::kPageSize; ++i) AddCatalogueRow(all_[i]);
    list_.SetPageInfo(page_, static_cast<int>(all_.size()));
    if (list_.m_hWnd) InvalidateRect(list_.m_hWnd, nullptr, FALSE);
}

// Buttons 1 to 10 carry their page directly, button 0 goes one back and button 11 one forward from
// the page passed in: with page 4 they lead to 3 and 5. Other buttons leave the list alone.
void CShelvantUIHandler::OnPageChanged(int button, int page) {
    if (button >= 1 && button <= 10) page_ = page;
    else if (button == 0) page_ = page - 1;
    else if (button == 11) page_ = page + 1;
    else return;
    list_.DeleteAllItems();
    ShowPage();
    RECT rc;
    GetWindowRect(list_.m_hWnd, &rc);
    FitListColumn(rc);
}

void CShelvantUIHandler::FitListColumn(const RECT& rc) {
    if (!list_.m_hWnd) return;
    const int rows = static_cast<int>(SendMessageW(list_.m_hWnd, LVM_GETITEMCOUNT, 0, 0));
    const int w = rc.right - rc.left, h = rc.bottom - rc.top;
    // A row takes 54 pixels, and 18 are left for the scroll bar when the rows do not fit. At a
    // height of 540, 9 rows need 486 and get the full width; 10 rows need exactly 540, which is
    // not less, and the column is narrowed.
    const int width = h > rows * 54 ? w : w - 18;
    SendMessageW(list_.m_hWnd, LVM_SETCOLUMNWIDTH, 0, width);
}

// Asks the engine which programs are in the category but takes just their ids from the rows; what
// goes into the list is the model's own item, which outlives the chain.
void CShelvantUIHandler::FillCategory(const std::wstring& name) {
    if (!shelvant_) return;
    BstrIn b(name);
    IUnknown* first = nullptr;
    shelvant_->GetAllSoft(b.get(), &first);
    for (ISoftIterator* row = AsIterator(first); row;) {
        Bstr id;
        row->GetSoftID(&id);
        AddCatalogueRow(FindSoftInMap(id.get()));
        ISoftIterator* next = nullptr;
        row->GetNext(&next);
        row = next;
    }
    if (first) shelvant_->EndGet(reinterpret_cast<LONG*>(first));
    if (list_.m_hWnd) InvalidateRect(list_.m_hWnd, nullptr, FALSE);
}

// Selects the row with this name, if there is one. With notify false it merely moves the
// highlight, which OnClick needs when it refuses a click: notifying there would call OnClick again
// and repeat the message without end.
void CShelvantUIHandler::SelectCategoryRow(const std::wstring& name, bool notify) {
    const int count = categories_.m_hWnd ? static_cast<int>(SendMessageW(categories_.m_hWnd, LB_GETCOUNT, 0, 0)) : 0;
    for (int row = 0; row < count; ++row) {
        CTypeListItemData* it = categories_.GetTypeItem(row);
        if (!it || !SameText(it->text, name)) continue;
        SendMessageW(categories_.m_hWnd, LB_SETCURSEL, row, 0);
        InvalidateRect(categories_.m_hWnd, nullptr, FALSE);
        // LB_SETCURSEL sends no selection notice to the parent, so the click is passed on by hand.
        if (notify) OnClick(kItemCategoryList, it);
        return;
    }
}

// Puts the pane back to its state without search results or details and empties the list. Item
// 8100 is left hidden; callers show it again after refilling, so the half-filled list is not seen.
void CShelvantUIHandler::ClearCataloguePane() {
    CSkDialogView& v = View();
    v.SetItemVisible(8134, false);
    v.SetItemVisible(8137, false);
    v.SetItemAttribute(8100, "pos", "0,0,-0,-0");
    v.SetItemVisible(8116, false);
    v.SetItemVisible(8115, true);
    v.SetItemVisible(8100, false);
    list_.DeleteAllItems();
}

void CShelvantUIHandler::RefillCatalogue() {
    // The row for everything is no category of the engine. It is shown in pages from all_, while a
    // real category is listed whole. Both ways append to the list.
    if (SameText(category_, Str(8019))) ShowPage();
    else FillCategory(category_);
}

// Click callback of both list boxes, told apart by listId. A category click refills the catalogue
// and a filter click refills the installed list. A null item counts as an empty name.
void CShelvantUIHandler::OnClick(int listId, CTypeListItemData* item) {
    const std::wstring text = item ? item->text : std::wstring();
    if (Loading()) {
        ShowStoreMessage(8033);
        // The box has already moved its highlight to the clicked row; this puts it back on the
        // category still shown.
        if (listId == kItemCategoryList) SelectCategoryRow(category_, false);
        return;
    }
    if (listId == kItemCategoryList) {
        if (engineMissing_) {
            ShowStoreMessage(8020);
            return;
        }
        // Clicking the current category has an effect only if search results or a detail page
        // cover its list.
        if (SameText(text, category_) && !searchMode_ && !detailOpen_) return;
        searchMode_ = false;
        detailOpen_ = false;
        if (!pendingDetailUrl_.empty()) {
            pendingDetailUrl_.clear();
            if (GetFocus() != search_.m_hWnd) SetFocus(MainWnd());
        }
        CSkDialogView& v = View();
        ClearCataloguePane();
        list_.ShowOverlay(true);
        ShowLoadingOverlay(true);
        // Must be set before RefillCatalogue, which reads it to choose what to list.
        category_ = text;
        RefillCatalogue();
        ShowLoadingOverlay(false);
        v.SetItemVisible(8100, true);
        PlaceRealWindow(8100);
        RECT rc;
        GetWindowRect(list_.m_hWnd, &rc);
        FitListColumn(rc);
        list_.ShowOverlay(false);
        return;
    }
    if (listId == kItemInstalledFilter) {
        // Compared before installedFilter_ takes the new name; afterwards the two would be equal
        // in every case.
        const bool changed = !SameText(text, installedFilter_);
        installedFilter_ = text;
        CloseDetailPage();
        const bool wasSearching = installedSearchMode_;
        installedSearchMode_ = false;
        View().SetItemVisible(8163, false);
        View().SetItemAttribute(8166, "pos", "0,0,-0,20");
        View().SetItemVisible(8166, true);
        View().SetItemAttribute(9101, "pos", "0,20,-0,-0");
        View().SetItemVisible(9101, true);
        PlaceRealWindow(9101);
        View().SetItemVisible(8167, false);
        // The same filter without a search means the rows are right already. After a search they
        // hold the matches, so they are refilled even for the same filter.
        if (!wasSearching && !changed) return;
        RefillInstalledByFilter();
        SortInstalled(sortKey_, true);
    }
}

// Has two outcomes on the catalogue tab: a keyword lists the engine's matches, and an empty box
// returns to the current category. A box that holds the hint text, string 8016, does nothing.
void CShelvantUIHandler::SearchCatalogue() {
    if (RefusedWhileUnavailable()) return;
    const std::wstring text = search_.Text();
    CSkDialogView& v = View();
    if (!text.empty() && text != Str(8016) && tab_ == 0) {
        CloseCatalogueDetail();
        v.SetItemVisible(8100, false);
        searchMode_ = true;
        list_.DeleteAllItems();
        int found = 0;
        if (shelvant_) {
            BstrIn key(text);
            IUnknown* first = nullptr;
            shelvant_->SearchSoft(key.get(), &first);
            for (ISoftIterator* row = AsIterator(first); row;) {
                Bstr id;
                row->GetSoftID(&id);
                SoftItemData* item = FindSoftInMap(id.get());
                // Counts just the matches that made it into the list, so the result line and the
                // choice between list and "nothing found" panel agree with what is shown.
                if (item && list_.AppendItem(item) >= 0) ++found;
                ISoftIterator* next = nullptr;
                row->GetNext(&next);
                row = next;
            }
            if (first) shelvant_->EndGet(reinterpret_cast<LONG*>(first));
        }
        v.SetItemVisible(8134, true);
        v.SetItemAttribute(8100, "pos", "0,27,-0,-0");
        // The keyword goes into markup: as text, never as elements.
        const std::wstring shown = SkXmlEscape(text);
        const std::wstring markup = SkFormatMarkup(Str(found ? 8002 : 8003), {}, {shown.c_str()});
        v.SetRichText(8136, SkWideToUtf8(markup.c_str()).c_str());
        v.SetItemVisible(8137, found == 0);
        v.SetItemVisible(8100, found != 0);
        PlaceRealWindow(8100);
        RECT rc;
        GetWindowRect(list_.m_hWnd, &rc);
        FitListColumn(rc);
        InvalidateRect(list_.m_hWnd, nullptr, FALSE);
        return;
    }
    // Goes through OnClick, which refills only if a search or a detail page was open.
    if (text.empty() && tab_ == 0) SelectCategoryRow(category_, true);
}

// ---------------------------------------------------------------------------------------
// Installed programs

void CShelvantUIHandler::AddInstalledEntry(SoftItemData* item, bool iconToLoad) {
    if (!item) return;
    // The test for a known id and the two insertions form one step under the lock; otherwise two
    // threads could both find the id missing and add it twice.
    EnterCriticalSection(&lock_);
    bool known = false;
    for (const std::wstring& id : installedIds_)
        if (SameText(id, item->softId)) known = true;
    if (!known) {
        auto* e = new InstalledSoftEntry;
        e->key = e->softId = item->softId;
        e->name = item->name;
        e->target = item->target;
        e->desc = item->desc;
        // String 9018 stands for an unknown value. RebuildFilterList compares the category with
        // the same string to gather its row of unknown programs.
        e->sizeText = item->sizeText.empty() ? Str(9018) : item->sizeText;
        e->size = item->size;
        e->category = item->category.empty() ? Str(9018) : item->category;
        e->extra = Str(9018);
        e->fileType = item->fileType;
        e->exePath = item->exePath;
        e->uninsPath = item->uninsPath;
        e->localFile = item->localFile;
        // A shared pointer value, not a copy: deleting the entry leaves the picture alone.
        e->icon = item->icon;
        e->iconToLoad = iconToLoad;
        installed_.push_back(e);
        installedIds_.push_back(item->softId);
    }
    LeaveCriticalSection(&lock_);
}

// Rebuilds the installed tab's filter rows from working_, so FillInstalledList must have set that
// first. Categories without installed programs get no row.
void CShelvantUIHandler::RebuildFilterList() {
    filter_.DeleteAllItems();
    filter_.AddRow(new CTypeListItemData(20, 0, 0, Str(8019), static_cast<int>(working_.size())), 31);
    const std::wstring unknown = Str(9018);
    int next = 1, named = 0;
    bool filterKept = false;
    for (const std::wstring& name : categoryNames_) {
        int n = 0;
        for (const InstalledSoftEntry* e : working_)
            if (SameText(e->category, name)) ++n;
        // A category that carries the name for unknown is passed over here, since the block
        // further down counts those entries.
        if (n == 0 || SameText(name, unknown)) continue;
        bool listed = false;
        for (CTypeListItemData* it : filter_.Items())
            if (SameText(it->text, name)) listed = true;
        if (listed) continue;
        filter_.AddRow(new CTypeListItemData(20, next++, 0, name, n), 31);
        ++named;
        // A filter survives when its row still exists and is narrower than the whole. If all 5
        // entries are in one category, its count equals the total of 5 and the selection falls
        // back to the row for everything.
        if (SameText(name, installedFilter_) && n != static_cast<int>(working_.size())) filterKept = true;
    }
    int unknownCount = 0;
    for (const InstalledSoftEntry* e : working_)
        if (SameText(e->category, unknown)) ++unknownCount;
    // With no named category the unknown row would merely repeat the first one.
    if (unknownCount > 0 && named >= 1) {
        filter_.AddRow(new CTypeListItemData(20, next++, 0, unknown, unknownCount), 31);
        if (SameText(installedFilter_, unknown) && unknownCount != static_cast<int>(working_.size())) filterKept = true;
    }
    if (!filterKept) installedFilter_ = Str(8019);
    // The highlight starts on the first row; RefillInstalledByFilter moves it to the filter that
    // was kept.
    SendMessageW(filter_.m_hWnd, LB_SETCURSEL, 0, 0);
    filter_.RecalcFrame();
}

// Moves the highlight to installedFilter_ and lists the matching entries of working_. The rows
// come in the order of working_, so callers that want the user's order call SortInstalled
// afterwards.
void CShelvantUIHandler::RefillInstalledByFilter() {
    const int count = filter_.m_hWnd ? static_cast<int>(SendMessageW(filter_.m_hWnd, LB_GETCOUNT, 0, 0)) : 0;
    for (int row = 0; row < count; ++row) {
        CTypeListItemData* it = filter_.GetTypeItem(row);
        if (it && SameText(it->text, installedFilter_)) {
            SendMessageW(filter_.m_hWnd, LB_SETCURSEL, row, 0);
            break;
        }
    }
    installedList_.DeleteAllItems();
    const bool all = SameText(installedFilter_, Str(8019));
    for (InstalledSoftEntry* e : working_)
        if (all || SameText(e->category, installedFilter_)) installedList_.AddItem(e);
}

void CShelvantUIHandler::FillInstalledList() {
    CSkDialogView& v = View();
    // Drawing is held back while the rows change and must be turned on again at the end of this
    // method, or the list would stay frozen.
    if (installedList_.m_hWnd) SendMessageW(installedList_.m_hWnd, WM_SETREDRAW, FALSE, 0);
    v.SetItemVisible(8304, false);
    // working_ takes pointers to the visible entries under the lock; counting and listing then
    // work on it without holding the lock.
    EnterCriticalSection(&lock_);
    working_.clear();
    for (InstalledSoftEntry* e : installed_)
        if (!e->hidden) working_.push_back(e);
    LeaveCriticalSection(&lock_);
    // Comes before the refill because it may reset installedFilter_, which the refill reads.
    RebuildFilterList();
    RefillInstalledByFilter();
    PostMessageW(MainWnd(), WM_STORE_INSTALLED_COUNT, working_.size(), 0);
    SortInstalled(sortKey_, true);
    for (int id : {8150, 8106, 8103, 8220, 9100, 9101}) v.SetItemVisible(id, true);
    for (int id : {8218, 8210, 8205}) v.SetItemVisible(id, false);
    KillTimer(MainWnd(), kTimerStartPanel);
    PlaceRealWindow(9101);
    PlaceRealWindow(8120);
    if (installedList_.m_hWnd) {
        SendMessageW(installedList_.m_hWnd, WM_SETREDRAW, TRUE, 0);
        InvalidateRect(installedList_.m_hWnd, nullptr, TRUE);
    }
}

// Sorts the rows by name (key 1) or by size (key 2). Each key remembers its own direction: 0 for
// never sorted, 2 for ascending, 1 for descending. A first click goes from 0 to 2, the next from 2
// to 1.
void CShelvantUIHandler::SortInstalled(int key, bool keepDirection) {
    if (key != 1 && key != 2) return;
    sortKey_ = key;
    auto& rows = installedList_.Rows();
    // With no rows the key is remembered but the direction is not flipped.
    if (rows.empty()) return;
    int& dir = key == 1 ? dir1_ : dir2_;
    auto flip = [](int d) { return d == 2 ? 1 : 2; };
    if (keepDirection) {
        if (dir == 0) return;  // never sorted by this key: there is no order to keep
        // Flipping here and again below cancels out, so 2 goes to 1 and back to 2 and a refilled
        // list keeps its order.
        dir = flip(dir);
    }
    dir = flip(dir);
    const bool ascending = dir == 2;
    std::stable_sort(rows.begin(), rows.end(), [key, ascending](const CShelvantUniExpandListView::Row* a,
                                                                const CShelvantUniExpandListView::Row* b) {
        if (key == 1) {
            const int c = _wcsicmp(a->entry->name.c_str(), b->entry->name.c_str());
            return ascending ? c < 0 : c > 0;
        }
        // Compared as unsigned numbers, so a size whose top bit is set counts as very large
        // instead of negative.
        const ULONG sa = static_cast<ULONG>(a->entry->size), sb = static_cast<ULONG>(b->entry->size);
        return ascending ? sa < sb : sa > sb;
    });
    // The sort reorders only the row vector; the list itself is rebuilt from it here.
    installedList_.RebuildRows();
    PlaceSortArrow();
    View().SetItemAttribute(8304, "skin", ascending ? "listheaderarrowup" : "listheaderarrowdown");
    View().SetItemVisible(8304, true);
}

void CShelvantUIHandler::PlaceSortArrow() {
    if (sortKey_ != 1 && sortKey_ != 2) return;
    RECT rc = {0, 0, 0, 0};
    if (installedList_.m_hWnd) GetWindowRect(installedList_.m_hWnd, &rc);
    const int W = rc.right - rc.left;
    // The arrow follows the list's width. At 620 pixels it sits at (620 - 220) / 2 + 25 = 225 for
    // the name and at 620 - 183 = 437 for the size.
    arrowX_ = sortKey_ == 1 ? (W - 220) / 2 + 25 : W - 183;
    char pos[48];
    snprintf(pos, sizeof pos, "%d,5,-0,-0", arrowX_);
    View().SetItemAttribute(8304, "pos", pos);
}

void CShelvantUIHandler::SortInstalledByFirstKey() { SortInstalled(1, false); }
void CShelvantUIHandler::SortInstalledBySecondKey() {
    sortKey_ = 2;
    SortInstalled(2, false);
}

// Searches the installed entries here, without the engine, matching the wildcard pattern against
// name, target and description. One hit in any of the three is enough.
void CShelvantUIHandler::SearchInstalled() {
    if (engineMissing_) {
        ShowStoreMessage(8020);
        return;
    }
    const std::wstring text = installedSearch_.Text();
    CSkDialogView& v = View();
    if (text.empty() || text == Str(8016)) {
        // An emptied box acts like a click on the current filter row. OnClick sees that a search
        // was on and brings the full rows back.
        if (text.empty() && tab_ == 1) {
            const int count = static_cast<int>(SendMessageW(filter_.m_hWnd, LB_GETCOUNT, 0, 0));
            for (int row = 0; row < count; ++row) {
                CTypeListItemData* it = filter_.GetTypeItem(row);
                if (it && SameText(it->text, installedFilter_)) {
                    SendMessageW(filter_.m_hWnd, LB_SETCURSEL, row, 0);
                    OnClick(kItemInstalledFilter, it);
                    break;
                }
            }
        }
        return;
    }
    if (tab_ != 1) return;
    RefillInstalledByFilter();
    SortInstalled(sortKey_, true);
    v.SetItemVisible(8163, true);
    installedSearchMode_ = true;
    const std::wstring shown = SkXmlEscape(text);
    v.SetRichText(8165, SkWideToUtf8(SkFormatMarkup(Str(8002), {}, {shown.c_str()}).c_str()).c_str());
    // The result line takes the top 27 pixels: the header moves from 0-20 to 27-47 and the list
    // starts at 47 instead of 20. ClearInstalledSearch restores the old places.
    v.SetItemAttribute(8166, "pos", "0,27,-0,47");
    v.SetItemAttribute(9101, "pos", "0,47,-0,-0");
    v.SetItemVisible(8245, true);
    CWildcard pattern(MakeSearchPattern(text).c_str(), 0);
    installedList_.DeleteAllItems();
    int found = 0;
    EnterCriticalSection(&lock_);
    // The pointers are copied under the lock, so the matching and the list calls run without
    // holding up other threads.
    std::vector<InstalledSoftEntry*> entries = installed_;
    LeaveCriticalSection(&lock_);
    // Goes through the visible entries of all categories, whatever filter is selected.
    for (InstalledSoftEntry* e : entries) {
        if (e->hidden) continue;
        if (pattern.Match(e->name.c_str()) || pattern.Match(e->target.c_str()) || pattern.Match(e->desc.c_str())) {
            installedList_.AddItem(e);
            ++found;
        }
    }
    if (found) {
        v.SetItemVisible(8167, false);
        v.SetItemVisible(8166, true);
        v.SetItemVisible(9101, true);
    } else {
        // Replaces the text for found results that was set above, before the count was known.
        v.SetRichText(8165, SkWideToUtf8(SkFormatMarkup(Str(8003), {}, {shown.c_str()}).c_str()).c_str());
        v.SetItemVisible(8167, true);
        v.SetItemVisible(8166, false);
        v.SetItemVisible(9101, false);
    }
    PlaceRealWindow(9101);
    InvalidateRect(installedList_.m_hWnd, nullptr, TRUE);
}

// Ends the search on the installed tab: header and list return to their normal places, the box is
// emptied, and the rows come back by filter and in the sort order last used.
void CShelvantUIHandler::ClearInstalledSearch() {
    CSkDialogView& v = View();
    installedSearchMode_ = false;
    v.SetItemVisible(8163, false);
    v.SetItemAttribute(8166, "pos", "0,0,-0,20");
    v.SetItemVisible(8166, true);
    v.SetItemAttribute(9101, "pos", "0,20,-0,-0");
    v.SetItemVisible(9101, true);
    v.SetItemVisible(8167, false);
    PlaceRealWindow(9101);
    SetWindowTextW(installedSearch_.m_hWnd, L"");
    SetFocus(installedSearch_.m_hWnd);
    RefillInstalledByFilter();
    SortInstalled(sortKey_, true);
}

// Redraws one program wherever it can be seen. Lists that are not visible are skipped, as they
// draw the current state when they are shown.
void CShelvantUIHandler::RefreshSoftRow(const std::wstring& softId) {
    if (list_.m_hWnd && IsWindowVisible(list_.m_hWnd)) {
        for (SoftItemData* it : list_.Items()) {
            // Paging rows sit among the items but stand for no program, so their id is not
            // compared.
            if (!it->IsPagingRow() && SameText(it->softId, softId)) {
                list_.RedrawItem(it->rowId);
                break;
            }
        }
    }
    if (updates_.m_hWnd && IsWindowVisible(updates_.m_hWnd)) {
        updates_.RedrawProgress(softId);
        updates_.RedrawSoft(softId);
    }
    if (installedList_.m_hWnd && IsWindowVisible(installedList_.m_hWnd)) installedList_.RedrawSoft(softId.c_str());
}

// Reports a change from any thread without waiting for the UI. The id is copied to the heap
// because the message outlives this call; the WM_STORE_SOFT_CHANGED case frees it, or this method
// does if posting fails.
void CShelvantUIHandler::PostSoftChanged(const std::wstring& softId) {
    auto* copy = new std::wstring(softId);
    if (!PostMessageW(MainWnd(), WM_STORE_SOFT_CHANGED, reinterpret_cast<WPARAM>(copy), 0)) delete copy;
}

// Compares what was recorded as installed with what the checks confirm. Items in cachedInstalled_
// that are not in confirmedInstalled_ lose their flag and their record.
void CShelvantUIHandler::Reconcile() {
    if (checker_) {
        checker_->CheckAllInstalledCache();
        checker_->CheckAllInstalled();
    }
    // Setup items by their exe path value, flash items by their file.
    for (SoftItemData* it : setupItems_) CheckInstalledByExePath(it);
    for (SoftItemData* it : flashItems_) CheckInstalledByFilePath(it);
    // The ids are gathered under the lock and removed from the records after it is left, so no
    // file work happens while other threads wait.
    std::vector<std::wstring> gone;
    EnterCriticalSection(&lock_);
    for (SoftItemData* it : cachedInstalled_) {
        if (std::find(confirmedInstalled_.begin(), confirmedInstalled_.end(), it) == confirmedInstalled_.end()) {
            it->installed = false;
            gone.push_back(it->softId);
        }
    }
    LeaveCriticalSection(&lock_);
    for (const std::wstring& id : gone) InstallDat(folder_).RemoveSoft(id);
    reconciled_ = true;
}

// ---------------------------------------------------------------------------------------
// Engine callbacks

HRESULT CShelvantUIHandler::QueryInterface(REFIID riid, void** out) {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IShelvantCallBack) || IsEqualIID(riid, IID_IUnknown)) {
        *out = static_cast<IShelvantCallBack*>(this);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

// Flash items, icons, launching and item control come with their own parts.
void CShelvantUIHandler::OnOpenForum(int row) {
    if (list_.FindItem(row)) OpenForum();
}
void CShelvantUIHandler::OnItemClick(int, HWND) {}
SoftItemData* CShelvantUIHandler::GetSoftItem(int row, HWND list) { return updates_.GetItem(row, list); }
void CShelvantUIHandler::OnOpenForum(int row, HWND list) {
    if (updates_.GetItem(row, list)) OpenForum();
}

void CShelvantUIHandler::OnEditReturn(int editId) {
    if (editId == kItemInstalledSearch) SearchInstalled();
    else if (editId == kItemCatalogueSearch) SearchCatalogue();
}

void CShelvantUIHandler::OnMouseWheel(WPARAM wParam, LPARAM lParam) { RouteMouseWheel(wParam, lParam); }

// ---------------------------------------------------------------------------------------
// Messages and page actions

void CShelvantUIHandler::ShowCataloguePage() {
    CSkDialogView& v = View();
    if (engineMissing_) {
        // The loading panel carries the engine-missing text: it stays, and the empty
        // lists stay away from it.
        v.SetItemVisible(8115, false);
        v.SetItemVisible(8201, true);
        return;
    }
    v.SetItemVisible(8115, true);
    // While the store is loading the panel 8201 stays up; WM_STORE_STARTUP_DONE calls this method
    // again when the list can be shown.
    if (!Loading()) {
        for (int id : {8144, 8128, 8100, 8101}) v.SetItemVisible(id, true);
        v.SetItemVisible(8201, false);
        for (int id : {8101, 8128, 8100}) PlaceRealWindow(id);
    }
}

void CShelvantUIHandler::RefreshCatalogueHeader() {
    CSkDialogView& v = View();
    v.SetItemVisible(8100, !detailOpen_);
    v.SetItemVisible(8115, !detailOpen_);
    for (int id : {8128, 8113, 8107, 8112, 8143}) v.SetItemVisible(id, true);
}

void CShelvantUIHandler::ShowInstalledCount(int count) {
    View().SetRichText(8291, SkWideToUtf8(SkFormatMarkup(Str(9023), {count}, {}).c_str()).c_str());
    View().SetItemVisible(8292, true);
}

void CShelvantUIHandler::ShowUpdateCount() {
    const int n = static_cast<int>(updates_.Count());
    CSkDialogView& v = View();
    // The badge is hidden at zero, whereas the text line below is written and shown for zero as
    // well.
    if (n == 0) {
        v.SetItemVisible(8275, false);
    } else {
        v.SetItemText(8277, std::to_wstring(n));
        v.SetItemVisible(8275, true);
    }
    v.SetRichText(8285, SkWideToUtf8(SkFormatMarkup(Str(9024), {n}, {}).c_str()).c_str());
    v.SetItemVisible(8282, true);
}

void CShelvantUIHandler::OnTimer(UINT_PTR id) {
    CSkDialogView& v = View();
    if (id == kTimerBusyStep) {
        ++busyCounter_;
        v.SetItemVisible(8145, false);
        // Steps through the 8 frames 0 to 7; at one step per 100 milliseconds a round takes 0.8
        // seconds.
        for (int item : {8145, 8148, 8152, 8149}) v.SetItemIntAttribute(item, "sub", busyCounter_ % 8);
        v.SetItemVisible(8145, true);
    } else if (id == kTimerBusySkin) {
        ++skinCounter_;
        // Gives 1, 2 or 3 in turn: counter 1 gives 2, 2 gives 3 and 3 gives 1 again.
        const int k = skinCounter_ % 3 + 1;
        char skin[32], unskin[32];
        snprintf(skin, sizeof skin, "shelvantinstall%d", k);
        snprintf(unskin, sizeof unskin, "shelvantuninstall%d", k);
        v.SetItemAttribute(8146, "skin", skin);
        v.SetItemAttribute(8151, "skin", skin);
        v.SetItemAttribute(8147, "skin", unskin);
    } else if (id == kTimerStartPanel) {
        ++startCounter_;
        v.SetItemIntAttribute(8219, "sub", startCounter_ % 8);
    }
}

// Returns true when the message is dealt with and result is set, and false to let the window go on
// with it. Messages that carry a string hand over its ownership, so their cases wrap the pointer
// in a unique_ptr first; this also frees it when nothing is done.
bool CShelvantUIHandler::ProcessWindowMessage(HWND, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result) {
    switch (msg) {
    case WM_STORE_UICALL:
        (*reinterpret_cast<std::function<void()>*>(lParam))();
        result = 0;
        return true;
    case WM_STORE_SYNC_UPDATE_SELECTION:
        SyncUpdateSelection(wParam, lParam);
        result = 0;
        return true;
    case WM_STORE_INSTALL_FAILED: {
        std::unique_ptr<std::wstring> text(reinterpret_cast<std::wstring*>(lParam));
        if (text && messageBox_) messageBox_(*text, Str(1000), MB_OK | MB_ICONWARNING);
        result = 0;
        return true;
    }
    case WM_STORE_REBUILD_UPDATES:
        RebuildUpdatePage();
        result = 0;
        return true;
    // Accepted without any action, so they count as handled.
    case WM_STORE_1824:
    case WM_STORE_1834:
        result = 0;
        return true;
    case WM_STORE_BIND_FAILED:
        RefreshCatalogueHeader();
        result = 0;
        return true;
    case WM_STORE_STARTUP_DONE:
        ShowCataloguePage();
        result = 0;
        return true;
    case WM_STORE_UPDATE_COUNT:
        ShowUpdateCount();
        result = 0;
        return true;
    case WM_STORE_SOFT_CHANGED: {
        std::unique_ptr<std::wstring> id(reinterpret_cast<std::wstring*>(wParam));
        if (id) RefreshSoftRow(*id);
        result = 0;
        return true;
    }
    case WM_STORE_ICON_READY: {
        std::unique_ptr<std::wstring> id(reinterpret_cast<std::wstring*>(wParam));
        // Shown with the default picture while it was fetched: the file replaces it now.
        SoftItemData* item = id ? FindSoftInMap(id->c_str()) : nullptr;
        if (item && (!item->icon || item->icon == defaultIcon_)) OnLoadSoftIcon(id->c_str());
        result = 0;
        return true;
    }
    case WM_STORE_FILL_INSTALLED:
        FillInstalledList();
        result = 0;
        return true;
    case WM_STORE_INSTALLED_COUNT:
        ShowInstalledCount(static_cast<int>(wParam));
        result = 0;
        return true;
    case WM_STORE_LAUNCH_FAILED:
        ReportLaunchFailure();
        result = 0;
        return true;
    case WM_STORE_FILL_UPDATES:
        FillUpdateList();
        result = 0;
        return true;
    case WM_STORE_REFRESH_UPDATES:
        RefreshUpdates();
        result = 0;
        return true;
    case WM_SIZE:
        // The arrow's place depends on the list's width. The answer is still false, because the
        // window needs WM_SIZE for its own layout.
        if (View().IsItemVisible(8304, false)) PlaceSortArrow();
        return false;
    case WM_TIMER:
        if (wParam == kTimerBusyStep || wParam == kTimerBusySkin || wParam == kTimerStartPanel) {
            OnTimer(wParam);
            result = 0;
            return true;
        }
        return false;
    case WM_MOUSEWHEEL:
        RouteMouseWheel(wParam, lParam);
        result = 0;
        return true;
    case WM_COMMAND:
        if (HIWORD(wParam) == EN_CHANGE && (LOWORD(wParam) == kItemCatalogueSearch || LOWORD(wParam) == kItemInstalledSearch)) {
            const bool installed = LOWORD(wParam) == kItemInstalledSearch;
            CShelvantQueryEdit& box = installed ? installedSearch_ : search_;
            // The button that clears the box is shown as long as the box holds something other
            // than the hint.
            View().SetItemVisible(installed ? 9315 : 8158, box.Text() != Str(8016));
            result = 0;
            return true;
        }
        return false;
    case WM_NOTIFY: {
        const NMHDR* hdr = reinterpret_cast<const NMHDR*>(lParam);
        if (hdr && hdr->idFrom == SK_VIEW_CONTROL_ID && OnSkNotify(hdr)) {
            result = 0;
            return true;
        }
        return false;
    }
    default:
        return false;
    }
}

// Turns clicks on layout items into page actions and returns true when one was taken. The notice's
// code decides which larger structure hdr really points to, so it is checked before each cast.
bool CShelvantUIHandler::OnSkNotify(const NMHDR* hdr) {
    if (hdr->code == SKN_REALWND_RESIZED) {
        const auto* nm = reinterpret_cast<const NMSKREALWNDRESIZED*>(hdr);
        // Resize notices are only watched: the column and the arrow are adjusted, and false lets
        // others see the notice too.
        if (nm->id == kItemCatalogueList) FitListColumn(nm->rc);
        if (nm->id == kItemInstalledList && View().IsItemVisible(8304, false)) PlaceSortArrow();
        return false;
    }
    if (hdr->code != SKN_CLICK) return false;
    switch (reinterpret_cast<const NMSKCLICK*>(hdr)->id) {
    case 8009: OpenHelp(); return true;
    case 8102: ShowSettingDialog(); return true;
    case 8156: SearchCatalogue(); return true;
    case 8119: CloseCatalogueDetail(); return true;
    case 8133: return true;
    case 8135: ClearSearch(); return true;
    case 8158: CancelSearch(); return true;
    case 8164:
    case 9315: ClearInstalledSearch(); return true;
    case 8245: CloseDetailPage(); return true;
    case 8260: OnSelectAllUpdates(); return true;
    case 8263: ShowUpdatePage(); return true;
    case 8272: UpdateAllChecked(); return true;
    case 8300: SortInstalledByFirstKey(); return true;
    case 8301: SortInstalledBySecondKey(); return true;
    case 9205: OpenInstallFolder(); return true;
    case 9206: return true;
    case 9317: SearchInstalled(); return true;
    default: return false;
    }
}

// Builds the visible tab anew and ends a search on the installed tab. On the catalogue tab the
// pane is cleared before the refill, because the refill appends.
void CShelvantUIHandler::RefreshCurrentPage() {
    if (RefusedWhileUnavailable()) return;
    CSkDialogView& v = View();
    if (tab_ == 0) {
        CloseCatalogueDetail();
        ClearCataloguePane();
        RefillCatalogue();
        RECT rc;
        GetWindowRect(list_.m_hWnd, &rc);
        FitListColumn(rc);
        v.SetItemVisible(8100, true);
        PlaceRealWindow(8100);
    } else if (tab_ == 1) {
        installedSearchMode_ = false;
        FillInstalledList();
        for (int id : {8245, 8163, 8167}) v.SetItemVisible(id, false);
        v.SetItemAttribute(8166, "pos", "0,0,-0,20");
        v.SetItemVisible(8166, true);
        v.SetItemAttribute(9101, "pos", "0,20,-0,-0");
        v.SetItemVisible(9200, false);
        v.SetItemVisible(9100, true);
        v.SetItemVisible(9101, true);
        PlaceRealWindow(9101);
    } else if (tab_ == 2) {
        RebuildUpdatePage();
    }
}

void CShelvantUIHandler::ClearSearch() {
    RefreshCurrentPage();
    SetWindowTextW(search_.m_hWnd, L"");
    SetFocus(search_.m_hWnd);
    searchMode_ = false;
}

// Closes an open detail page, then ends a search if one is on. Unlike ClearSearch it leaves the
// page and the box alone when there is no search.
void CShelvantUIHandler::CancelSearch() {
    if (detailOpen_) CloseCatalogueDetail();
    if (searchMode_) {
        RefreshCurrentPage();
        SetWindowTextW(search_.m_hWnd, L"");
        SetFocus(search_.m_hWnd);
        searchMode_ = false;
    }
}

void CShelvantUIHandler::CloseCatalogueDetail() {
    const bool wasOpen = detailOpen_;
    detailOpen_ = false;
    // A detail address still waiting is dropped even if the page has not opened yet. The
    // visibility changes below run only for an open page, so callers need not check first.
    if (!pendingDetailUrl_.empty()) {
        pendingDetailUrl_.clear();
        if (GetFocus() != search_.m_hWnd) SetFocus(MainWnd());
    }
    if (!wasOpen) return;
    View().SetItemVisible(8116, false);
    View().SetItemVisible(8100, true);
    View().SetItemVisible(8115, true);
}

void CShelvantUIHandler::CloseDetailPage() {
    if (!installedDetailOpen_) return;
    // Unloads the page, so that it does not keep running in the hidden browser.
    browsers_[1].Navigate(L"about:blank");
    for (int id : {9200, 8235, 8236, 8237}) View().SetItemVisible(id, false);
    View().SetItemVisible(9100, true);
    View().SetItemVisible(9101, true);
    installedDetailOpen_ = false;
}

// Passes the wheel to the control under the pointer, since Windows may deliver it to the focused
// window instead. An open detail page takes the place of the list it covers.
void CShelvantUIHandler::RouteMouseWheel(WPARAM wParam, LPARAM lParam) {
    // Wheel messages give screen coordinates, and these macros keep the sign: a low word of 0xFFF6
    // is -10, a point on a monitor left of the main one.
    POINT pt = {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
    auto over = [&pt](HWND w) {
        RECT rc;
        return w && IsWindowVisible(w) && GetWindowRect(w, &rc) && PtInRect(&rc, pt);
    };
    if (tab_ == 0) {
        HWND target = detailOpen_ ? browsers_[0].m_hWnd : list_.m_hWnd;
        if (over(target)) SendMessageW(target, WM_MOUSEWHEEL, wParam, lParam);
        if (over(categories_.m_hWnd)) SendMessageW(categories_.m_hWnd, WM_MOUSEWHEEL, wParam, lParam);
    } else if (tab_ == 1) {
        HWND target = installedDetailOpen_ ? browsers_[1].m_hWnd : installedList_.m_hWnd;
        if (over(target)) SendMessageW(target, WM_MOUSEWHEEL, wParam, lParam);
        if (over(filter_.m_hWnd)) SendMessageW(filter_.m_hWnd, WM_MOUSEWHEEL, wParam, lParam);
    }
}

bool CShelvantUIHandler::Shell(const wchar_t* verb, const std::wstring& file) {
    if (shell_) return shell_(verb, file);
    // ShellExecute reports success with a value above 32; smaller values are error codes.
    return reinterpret_cast<INT_PTR>(ShellExecuteW(MainWnd(), verb, file.c_str(), nullptr, nullptr, SW_SHOWNORMAL)) > 32;
}

void CShelvantUIHandler::OpenHelp() { Shell(L"open", folder_ + L"\\help.chm"); }

void CShelvantUIHandler::OpenForum() {
    // Only web addresses: the forum setting must not open local programs.
    if (wlweb::IsWebAddress(servers_.forum)) Shell(L"open", servers_.forum);
}

void CShelvantUIHandler::ShowSettingDialog() {
    CShelvantSettingDlg dlg;
    // With the engine bound, the dialog works on the shared settings object and gets no path;
    // otherwise it gets the path of the settings file.
    dlg.SetSettingObject(setting_ ? std::wstring() : folder_ + L"\\data\\setting.xml", setting_);
    if (settingDialog_) settingDialog_(dlg);
    dlg.ShowDialog(MainWnd());
}

void CShelvantUIHandler::OpenInstallFolder() {
    InstalledSoftEntry* e = nullptr;
    if (installedList_.m_hWnd) {
        // A search from -1 starts before the first row, so it returns the first selected one.
        const int sel = static_cast<int>(
            SendMessageW(installedList_.m_hWnd, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
        for (CShelvantUniExpandListView::Row* r : installedList_.Rows())
            if (r->index == sel) e = r->entry;
    }
    if (!e || e->localFile.empty()) return;
    std::wstring folder = e->localFile;
    if (!PathIsDirectoryW(folder.c_str())) {
        // An entry records its program file: its folder is what opens.
        const size_t slash = folder.find_last_of(L'\\');
        // For an existing "C:\Apps\Foo\foo.exe" this leaves "C:\Apps\Foo". A path that does not
        // exist is not cut, so the message below names it in full.
        if (GetFileAttributesW(folder.c_str()) != INVALID_FILE_ATTRIBUTES && slash != std::wstring::npos)
            folder = folder.substr(0, slash);
    }
    if (PathIsDirectoryW(folder.c_str())) {
        Shell(L"open", folder);
        return;
    }
    if (messageBox_) messageBox_(SkFormatMarkup(Str(8045), {}, {folder.c_str()}), Str(8046), MB_OK | MB_ICONWARNING);
}

void CShelvantUIHandler::UiCallRemoveStatus(const std::wstring& text) {
    UiCall(MainWnd(), [this, text] { owner_->RemoveStatusText(text); });
}

void CShelvantUIHandler::OnTabChanged(int tab) {
    CSkDialogView& v = View();
    if (tab == 0) {
        v.SetItemVisible(8150, true);
        v.SetItemVisible(8106, false);
        v.SetItemVisible(8103, false);
        search_.SetHint(Str(8016));
        SetFocus(search_.m_hWnd);
    } else if (tab == 1) {
        const bool page = v.IsItemVisible(8220, false) != 0;
        v.SetItemVisible(8150, page);
        v.SetItemVisible(8106, page);
        v.SetItemVisible(8103, page);
        installedSearch_.SetHint(Str(8016));
        // The installed list is built on the first visit to the tab; the flag keeps later visits
        // from repeating the check.
        if (!installedListBuilt_ && checker_) {
            checker_->CheckAllUnInstall();
            // A copy is taken so that the lock is not held through the loop, which enters it again
            // for each entry.
            EnterCriticalSection(&lock_);
            std::vector<SoftItemData*> confirmed = confirmedInstalled_;
            LeaveCriticalSection(&lock_);
            for (SoftItemData* it : confirmed)
                if (it->fileType == L"f" || it->fileType == L"n") AddInstalledEntry(it);
            // Sent, not posted, so the list is filled before the focus moves on.
            SendMessageW(MainWnd(), WM_STORE_FILL_INSTALLED, 0, 0);
            installedListBuilt_ = true;
        }
        SetFocus(installedSearch_.m_hWnd);
    } else if (tab == 2) {
        v.SetItemVisible(8106, true);
        v.SetItemVisible(8103, true);
        SetFocus(updates_.m_hWnd);
    }
    // Set last: until here tab_ still names the tab being left, also for messages handled during
    // the calls above.
    tab_ = tab;
}

// Returns -1 when nothing is running, 1 when the user agrees to exit and 0 when the store should
// stay. Paused, finished and failed downloads do not count as running. Without a message box the
// answer is taken as yes.
int CShelvantUIHandler::ConfirmExitWhileDownloading() {
    int running = 0;
    EnterCriticalSection(&lock_);
    for (const SoftItemData* it : all_)
        if (it->busy && !it->finished && !it->failed && !it->paused) ++running;
    LeaveCriticalSection(&lock_);
    if (running == 0) return -1;
    const std::wstring text = SkFormatMarkup(Str(8070), {running}, {});
    const int answer = messageBox_ ? messageBox_(text, Str(1), MB_OKCANCEL | MB_ICONQUESTION) : 1;
    return answer == 1 ? 1 : 0;
}

// Stops the threads, lets the engine write its caches, then frees entries and pictures. The flag
// makes a second call harmless, which the destructor relies on.
void CShelvantUIHandler::Shutdown() {
    if (shutDown_) return;
    shutDown_ = true;
    // Downloads stop at their next progress notice; an install that runs is waited for briefly.
    InterlockedExchange(&stopping_, 1);
    // A thread that sleeps on this event would otherwise not notice the flag.
    if (engineWake_) SetEvent(engineWake_);
    WaitSetupThreads(3000);
    EnterCriticalSection(&lock_);
    for (HANDLE t : setupThreads_) CloseHandle(t);
    setupThreads_.clear();
    for (HANDLE* t : {&engineThread_, &iconThread_}) {
        if (*t) CloseHandle(*t);
        *t = nullptr;
    }
    LeaveCriticalSection(&lock_);
    if (checker_) {
        // The caches are made before UnInitialize, while the checker still has its data.
        checker_->MakeUpdateCache();
        checker_->MakeInstallCache();
        checker_->UnInitialize();
    }
    if (downloader_) downloader_->UnInitialize();
    if (errors_) errors_->FreeErrorInfo();
    // Threads still running get a bounded wait: they hold no lock while calling out, and
    // their messages to a window that is gone return at once.
    HANDLE waits[2];
    int n = 0;
    if (startupHandle_) waits[n++] = startupHandle_;
    if (updateThread_) waits[n++] = updateThread_;
    const DWORD until = GetTickCount() + 3000;
    while (n > 0) {
        const DWORD now = GetTickCount();
        // The signed difference stays right when the tick count wraps: with until at 0x10 and now
        // at 0xFFFFFFF0 it is 0x20, so 32 milliseconds are left.
        if (static_cast<LONG>(until - now) <= 0) break;
        DWORD r = MsgWaitForMultipleObjects(static_cast<DWORD>(n), waits, TRUE, until - now, QS_SENDMESSAGE);
        if (r == WAIT_OBJECT_0 + static_cast<DWORD>(n)) {
            MSG m;
            PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
            continue;
        }
        break;
    }
    if (updateThread_) CloseHandle(updateThread_);
    updateThread_ = nullptr;
    if (startupHandle_) CloseHandle(startupHandle_);
    startupHandle_ = nullptr;
    EnterCriticalSection(&lock_);
    for (InstalledSoftEntry* e : installed_) delete e;
    installed_.clear();
    installedIds_.clear();
    working_.clear();
    LeaveCriticalSection(&lock_);
    installedList_.DeleteAllItems();
    delete defaultIcon_;
    defaultIcon_ = nullptr;
    // The items live on until the destructor, so their pointers to the pictures deleted here are
    // cleared.
    for (SoftItemData* it : all_) it->icon = nullptr;
    for (Gdiplus::Image* image : loadedIcons_) delete image;
    loadedIcons_.clear();
    // Nothing is written if the store was never started.
    if (reconciled_ || started_) updatedList_.Save();
}
