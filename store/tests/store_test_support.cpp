/*
 * Runs the store's main window inside the test process over a fake backend and drives it with
 * window messages. StoreWindow creates the dialog on a temporary program folder, waits for
 * start-up and records message boxes instead of showing them. Window and test share one thread, so
 * posted messages and timers are handled only while Pump or PumpUntil runs. SampleRows turns the
 * catalogue's tab-separated sources into rows for the FakeConfig behind such a window.
 */
#include "store_test_support.h"

#include <commctrl.h>

#include "sk_resource.h"

namespace storetest {

void EnsureSkin() {
    static bool loaded = false;
    if (loaded) return;
    loaded = true;
    INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_LISTVIEW_CLASSES | ICC_WIN95_CLASSES};
    InitCommonControlsEx(&icc);
    SkLoadSkinResources();
}

void Pump(int ms) {
    // The end is compared as a signed difference, which survives the wrap of the tick count: an
    // end of 10 with the clock at 0xFFFFFFF6 still leaves 20 ms. The queue is emptied at least
    // once, even for 0 ms.
    const DWORD end = GetTickCount() + static_cast<DWORD>(ms);
    do {
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
            // Dropped, so a quit message neither ends the pumping early nor reaches a window.
            if (m.message == WM_QUIT) continue;
            TranslateMessage(&m);
            DispatchMessageW(&m);
        }
        // Sleeps for up to 5 ms but wakes on new input, so the loop does not spin.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    } while (static_cast<LONG>(end - GetTickCount()) > 0);
}

bool PumpUntil(const std::function<bool()>& done, int ms) {
    const DWORD end = GetTickCount() + static_cast<DWORD>(ms);
    for (;;) {
        if (done()) return true;
        // With ms at 0 the condition is only tested and no message is pumped.
        if (static_cast<LONG>(end - GetTickCount()) <= 0) return done();
        Pump(10);
    }
}

std::wstring S(int id) {
    const wchar_t* s = SkString::Instance().Get(id);
    return s ? s : L"";
}

StoreWindow::StoreWindow(FakeConfig* config, bool wait) {
    EnsureSkin();
    dlg_.reset(new CWareloomMainDlg(MakeFakeBackend(config)));
    dlg_->SetFade(false);
    // The default item icon of the program folder as laid out by the build.
    folder_.MakeFolder(L"icon");
    folder_.MakeFolder(L"data");
    CopyFileW((StoreProgramFolder() + L"\\..\\dist\\icon\\soft.png").c_str(), folder_.Path(L"icon\\soft.png").c_str(),
              FALSE);
    // The folder and the message box hook are in place before Create, so start-up already finds
    // them.
    dlg_->Controller().SetProgramFolder(folder_.path());
    // The hook notes the text and caption and returns the answer preset by the test, so no modal
    // box blocks the run. It captures this, so the object must stay where it is while the dialog
    // lives.
    dlg_->Controller().SetMessageBox([this](const std::wstring& text, const std::wstring& caption, UINT) {
        boxes.push_back(text);
        captions.push_back(caption);
        return answer;
    });
    HWND w = dlg_->Create(nullptr);
    if (w) {
        SetWindowPos(w, nullptr, 0, 0, 0, 0, SWP_SHOWWINDOW | SWP_NOMOVE | SWP_NOSIZE);
        if (wait) WaitStarted();
    }
}

bool StoreWindow::WaitStarted() {
    bool ok = PumpUntil([this] { return !dlg_->Controller().StartupRunning(); });
    // Handles what the start-up thread may have posted just before it ended.
    Pump(30);
    return ok;
}

StoreWindow::~StoreWindow() {
    // The window goes before the dialog object, which still has to handle the messages of its
    // destruction.
    if (dlg_->m_hWnd) ::DestroyWindow(dlg_->m_hWnd);
    dlg_.reset();
    MSG m;
    // Takes leftover quit messages off the thread's queue, so the next test does not meet them.
    while (PeekMessageW(&m, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
    }
}

void StoreWindow::ClickCategory(const std::wstring& text) {
    CTypeListBox& list = C().CategoryList();
    const int count = static_cast<int>(SendMessageW(list.m_hWnd, LB_GETCOUNT, 0, 0));
    for (int row = 0; row < count; ++row) {
        CTypeListItemData* it = list.GetTypeItem(row);
        if (!it || it->text != text) continue;
        RECT rc;
        SendMessageW(list.m_hWnd, LB_GETITEMRECT, row, reinterpret_cast<LPARAM>(&rc));
        // A row from 31 to 61 is clicked at height 46, its middle. The click is sent, not posted,
        // so it has been handled on return.
        LPARAM at = MAKELPARAM(rc.left + 30, (rc.top + rc.bottom) / 2);
        SendMessageW(list.m_hWnd, WM_LBUTTONDOWN, MK_LBUTTON, at);
        SendMessageW(list.m_hWnd, WM_LBUTTONUP, 0, at);
        return;
    }
}

void StoreWindow::SetSearchText(HWND edit, const std::wstring& text) {
    SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

}  // namespace storetest

#include <map>
#include <sstream>

#include "test_env.h"

namespace storetest {
namespace {

std::wstring Wide(const std::string& s) {
    // MultiByteToWideChar fails for a length of 0, so empty text is answered here.
    if (s.empty()) return std::wstring();
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), &w[0], n);
    return w;
}

// A file that cannot be read gives an empty list. Blank lines and lines starting with # are left
// out.
std::vector<std::vector<std::wstring>> Tsv(const wchar_t* file) {
    std::string bytes;
    std::vector<std::vector<std::wstring>> out;
    if (!wltest::ReadWholeFile(wltest::SourcePath((std::wstring(L"tools\\catalogue\\sources\\") + file).c_str()), &bytes))
        return out;
    std::istringstream in(bytes);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::wstring> cols;
        size_t start = 0;
        for (;;) {
            size_t tab = line.find('\t', start);
            // Empty columns are kept, so later ones hold their index: two tabs in a row give an
            // empty column between them.
            cols.push_back(Wide(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start)));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        out.push_back(cols);
    }
    return out;
}

}  // namespace

std::vector<FakeRow> SampleRows(std::wstring* categories) {
    std::map<std::wstring, std::wstring> names;
    categories->clear();
    for (auto& c : Tsv(L"categories.tsv")) {
        if (c.size() < 2) continue;
        names[c[0]] = c[1];
        if (!categories->empty()) *categories += L",";
        *categories += c[1];
    }
    std::vector<FakeRow> rows;
    int i = 0;
    for (auto& c : Tsv(L"items.tsv")) {
        if (c.size() < 6) continue;
        FakeRow r;
        r.id = c[0];
        r.categoryId = c[1];
        // A category id without a name gives an empty string here, not an error.
        r.category = names[c[1]];
        r.type = c[2];
        r.name = c[3];
        r.desc = c[5];
        // Spreads the sizes in a repeatable way: row 0 gets 350000 and row 1 gets 350000 + 62 *
        // 913337 = 56976894. The remainder stays below 97, so no size exceeds 88030352.
        r.size = std::to_wstring(350000 + (i * 7919 % 97) * 913337);
        ++i;
        rows.push_back(r);
    }
    return rows;
}

}  // namespace storetest
