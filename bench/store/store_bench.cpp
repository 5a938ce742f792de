// Benchmarks of the store against named peers, in one run, printed as ratios:
//   load    LoadCatalogue of 50,000 generated items (against walking the same row chain
//           without building the model), then 100,000 id lookups through the sorted index
//           against a linear scan of all items;
//   page    full repaints of a catalogue page (50 rows and the paging row) against a stock
//           report-mode list view holding the same texts;
//   hover   a 200-row installed list repainted per mouse move (as it does) against a stock
//           list box with the same rows invalidated per move.
#include <windows.h>

#include <commctrl.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "fake_engine.h"
#include "installed_list.h"
#include "list_view.h"
#include "sk_resource.h"
#include "ui_handler.h"

using namespace storetest;

namespace {

double Ms(std::chrono::steady_clock::time_point a) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count();
}

// Handles what is queued and returns without waiting, so that paints left over from building or
// showing windows don't fall into the next timed loop.
void Drain() {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
}

// The parent window of the measured lists. Its messages go through ReflectNotification, which also
// gets the notifications that the child controls send to their parent.
class Host : public wlwin::CWindowImpl<Host> {
public:
    static const wchar_t* GetWndClassName() { return L"wareloom.bench.host"; }
    BOOL ProcessWindowMessage(HWND w, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result, DWORD) override {
        return wlwin::ReflectNotification(w, msg, wParam, lParam, result);
    }
};

void BenchLoad() {
    FakeConfig cfg;
    cfg.rows = MakeRows(50000, 16);
    for (FakeRow& r : cfg.rows) r.desc = L"A description long enough to be a real one, " + r.name;
    CShelvantUIHandler c(nullptr, MakeFakeBackend(&cfg));
    // The engine is bound first, since the walk below reaches it through c.Shelvant() before
    // LoadCatalogue has run.
    c.BindEngine();
    // Peer: the same chain walked with every getter the load calls, keeping nothing.
    auto t = std::chrono::steady_clock::now();
    IUnknown* first = nullptr;
    c.Shelvant()->GetAllSoft(nullptr, &first);
    // The head stays in first while row moves along the chain, because EndGet needs the head
    // afterwards. A null row ends the walk, so an empty chain does no work.
    for (ISoftIterator* row = reinterpret_cast<ISoftIterator*>(first); row;) {
        // Cleared for each row, so a getter that sets nothing leaves a null, which SysFreeString
        // accepts.
        BSTR v[12] = {};
        row->GetSoftID(&v[0]);
        row->GetFileType(&v[1]);
        row->GetSoftID(&v[2]);
        row->GetSoftName(&v[3]);
        row->GetTarget(&v[4]);
        row->GetIcon(&v[5]);
        row->GetVSize(&v[6]);
        row->GetType(&v[7]);
        row->GetTypeID(&v[8]);
        row->GetVersion(&v[9], &v[10]);
        row->GetDesc(&v[11]);
        // Freed inside the timed walk: the walk's time includes releasing the strings as well as
        // fetching them.
        for (BSTR b : v) SysFreeString(b);
        ISoftIterator* next = nullptr;
        row->GetNext(&next);
        row = next;
    }
    c.Shelvant()->EndGet(reinterpret_cast<LONG*>(first));
    const double walk = Ms(t);
    t = std::chrono::steady_clock::now();
    c.LoadCatalogue();
    const double load = Ms(t);
    std::printf("load   %zu items: LoadCatalogue %.1f ms, chain walk %.1f ms, ratio %.2f\n", c.AllItems().size(), load,
                walk, load / walk);

    const int lookups = 100000;
    std::wstring ids[64];
    // Steps of 7919 modulo 50000 spread the 64 ids over the catalogue without repeats, as the two
    // numbers share no factor: i = 7 gives 55433 % 50000, so ID5433.
    for (int i = 0; i < 64; ++i) ids[i] = L"ID" + std::to_wstring((i * 7919) % 50000);
    size_t found = 0;
    t = std::chrono::steady_clock::now();
    // The hits are counted and printed, which shows whether both methods found the same ids and
    // keeps the results in use.
    for (int i = 0; i < lookups; ++i) found += c.FindSoft(ids[i % 64].c_str()) != nullptr;
    const double indexed = Ms(t);
    const int scans = 2000;  // the scan is slow: time a part and scale it
    size_t found2 = 0;
    t = std::chrono::steady_clock::now();
    for (int i = 0; i < scans; ++i) {
        const wchar_t* id = ids[i % 64].c_str();
        // Compares without regard to case and stops at the first match, so the cost of a scan
        // depends on how far down the list the id stands.
        for (SoftItemData* it : c.AllItems())
            if (_wcsicmp(it->softId.c_str(), id) == 0) {
                ++found2;
                break;
            }
    }
    // The factor is 100000 / 2000 = 50: a scan part of 40 ms is reported as 2000 ms. The hit count
    // below is scaled by the same 50.
    const double linear = Ms(t) * lookups / scans;
    std::printf("lookup %d ids: index %.1f ms, linear scan %.1f ms (from %d), ratio %.4f (%zu, %zu found)\n", lookups,
                indexed, linear, scans, indexed / linear, found, found2 * (lookups / scans));
}

void BenchPage(HWND host) {
    const int frames = 60;
    // Static, so the item pointers given to AppendItem stay valid after this function returns.
    static SoftItemData rows[50];
    for (int i = 0; i < 50; ++i) {
        rows[i].softId = L"id" + std::to_wstring(i);
        rows[i].name = L"ソフトウェア " + std::to_wstring(i);
        rows[i].desc = L"説明文がここに入ります。長めの説明文で省略記号が付くかを確かめます " + std::to_wstring(i);
        rows[i].sizeText = L"12.3 MB";
        rows[i].iconLoaded = true;
    }
    CShelvantListView view;
    view.Create(host, 8100);
    view.InitListView();
    LVCOLUMNW col = {};
    col.mask = LVCF_WIDTH;
    col.cx = 620;
    SendMessageW(view.m_hWnd, LVM_INSERTCOLUMNW, 0, reinterpret_cast<LPARAM>(&col));
    for (SoftItemData& r : rows) view.AppendItem(&r);
    view.SetPageInfo(1, 5000);
    SetWindowPos(view.m_hWnd, nullptr, 0, 0, 640, 450, SWP_SHOWWINDOW);
    Drain();

    HWND stock = CreateWindowExW(0, WC_LISTVIEWW, L"", WS_CHILD | WS_VISIBLE | LVS_REPORT, 0, 0, 640, 450, host,
                                 nullptr, nullptr, nullptr);
    const wchar_t* titles[] = {L"名前", L"説明", L"サイズ"};
    // The three widths add up to 620, the width of the catalogue list's single column, so both
    // lists paint rows equally wide.
    const int widths[] = {150, 380, 90};
    for (int c = 0; c < 3; ++c) {
        LVCOLUMNW lc = {};
        lc.mask = LVCF_WIDTH | LVCF_TEXT;
        lc.cx = widths[c];
        lc.pszText = const_cast<wchar_t*>(titles[c]);
        SendMessageW(stock, LVM_INSERTCOLUMNW, c, reinterpret_cast<LPARAM>(&lc));
    }
    for (int i = 0; i < 50; ++i) {
        LVITEMW it = {};
        it.mask = LVIF_TEXT;
        it.iItem = i;
        it.pszText = const_cast<wchar_t*>(rows[i].name.c_str());
        // Inserting sets only the text of the first column; the other two columns need
        // LVM_SETITEMTEXTW once the item exists.
        SendMessageW(stock, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&it));
        it.iSubItem = 1;
        it.pszText = const_cast<wchar_t*>(rows[i].desc.c_str());
        SendMessageW(stock, LVM_SETITEMTEXTW, i, reinterpret_cast<LPARAM>(&it));
        it.iSubItem = 2;
        it.pszText = const_cast<wchar_t*>(rows[i].sizeText.c_str());
        SendMessageW(stock, LVM_SETITEMTEXTW, i, reinterpret_cast<LPARAM>(&it));
    }
    Drain();
    // RDW_UPDATENOW has the window painted before RedrawWindow returns, so each of the 60 frames
    // is a complete repaint, background erase included, and can't be merged with the next. The
    // result is the mean per frame.
    auto repaint = [&](HWND w) {
        auto t = std::chrono::steady_clock::now();
        for (int f = 0; f < frames; ++f) RedrawWindow(w, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
        return Ms(t) / frames;
    };
    // Both lists fill the same 640 by 450 area of the host. Only the one being measured is
    // visible, so neither covers the other, and a hidden window would not be painted at all.
    ShowWindow(stock, SW_HIDE);
    const double ours = repaint(view.m_hWnd);
    ShowWindow(view.m_hWnd, SW_HIDE);
    ShowWindow(stock, SW_SHOW);
    const double theirs = repaint(stock);
    std::printf("page   full repaint: catalogue list %.2f ms, stock report list view %.2f ms, ratio %.2f\n", ours,
                theirs, ours / theirs);
    DestroyWindow(stock);
}

void BenchHover(HWND host) {
    const int moves = 60;
    static InstalledSoftEntry entries[200];
    CShelvantUniExpandListView list;
    list.Create(host, 9101);
    list.InitListView();
    for (int i = 0; i < 200; ++i) {
        entries[i].softId = L"id" + std::to_wstring(i);
        entries[i].name = L"インストール済みソフト " + std::to_wstring(i);
        entries[i].desc = L"説明 " + std::to_wstring(i);
        entries[i].sizeText = L"3.4 MB";
        list.AddItem(&entries[i]);
    }
    SetWindowPos(list.m_hWnd, nullptr, 0, 0, 640, 450, SWP_SHOWWINDOW);
    // Created without WS_VISIBLE, so it stays hidden while the installed list is measured in the
    // same place.
    HWND stock = CreateWindowExW(0, L"LISTBOX", L"", WS_CHILD | WS_VSCROLL | LBS_NOINTEGRALHEIGHT, 0, 0, 640, 450, host,
                                 nullptr, nullptr, nullptr);
    for (int i = 0; i < 200; ++i)
        SendMessageW(stock, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(entries[i].name.c_str()));
    Drain();
    auto t = std::chrono::steady_clock::now();
    for (int m = 0; m < moves; ++m) {
        // The pointer goes down 7 pixels per move and wraps: y runs from 10 to 409 at move 57,
        // then 16 at move 58. It thus stays inside the 450-pixel window.
        SendMessageW(list.m_hWnd, WM_MOUSEMOVE, 0, MAKELPARAM(100, 10 + (m * 7) % 400));
        // Paints at once whatever the move invalidated. Without it the paints of several moves
        // could merge into one, outside the measured time.
        UpdateWindow(list.m_hWnd);
    }
    const double ours = Ms(t) / moves;
    const int drawn = list.RowsDrawn();
    ShowWindow(list.m_hWnd, SW_HIDE);
    ShowWindow(stock, SW_SHOW);
    // Lets the paint caused by showing the list box finish before the clock starts.
    Drain();
    t = std::chrono::steady_clock::now();
    for (int m = 0; m < moves; ++m) {
        SendMessageW(stock, WM_MOUSEMOVE, 0, MAKELPARAM(100, 10 + (m * 7) % 400));
        // The stock list box gets its whole area invalidated by hand, so that every move costs it
        // a full repaint with erase.
        InvalidateRect(stock, nullptr, TRUE);
        UpdateWindow(stock);
    }
    const double theirs = Ms(t) / moves;
    std::printf("hover  200 rows, repaint per mouse move: installed list %.2f ms (%d rows drawn), stock list box %.2f ms, "
                "ratio %.2f\n",
                ours, drawn, theirs, ours / theirs);
    DestroyWindow(stock);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_LISTVIEW_CLASSES | ICC_WIN95_CLASSES};
    // Registers the common control classes, which must exist before the list views are created.
    InitCommonControlsEx(&icc);
    CoInitialize(nullptr);
    SkLoadSkinResources();
    // Runs before the host window exists: the load and lookup measurements need no window.
    BenchLoad();
    Host host;
    // A popup without a border has a client area of the full 660 by 480, so the 640 by 450 lists
    // are not clipped by their parent.
    RECT rc = {0, 0, 660, 480};
    host.Create(nullptr, &rc, L"bench", WS_POPUP | WS_VISIBLE, 0, 0);
    BenchPage(host.m_hWnd);
    BenchHover(host.m_hWnd);
    // Destroying the host also destroys the child windows still left in it.
    host.DestroyWindow();
    std::fflush(stdout);
    CoUninitialize();
    return 0;
}
