// The store's main window in a test: made over fake engine objects, shown under the test
// display, with message boxes recorded instead of shown.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake_engine.h"
#include "main_dlg.h"
#include "test_env.h"
#include "ui_handler.h"

namespace storetest {

void EnsureSkin();
// Dispatches messages for `ms` milliseconds.
void Pump(int ms);
// Dispatches messages until `done` holds or `ms` pass; the last answer of `done`.
bool PumpUntil(const std::function<bool()>& done, int ms = 10000);
// The string table's text.
std::wstring S(int id);

class StoreWindow {
public:
    // Opens the window and, unless `wait` is false, waits for the start-up thread.
    explicit StoreWindow(FakeConfig* config, bool wait = true);
    ~StoreWindow();
    CWareloomMainDlg& Dlg() { return *dlg_; }
    CShelvantUIHandler& C() { return dlg_->Controller(); }
    HWND Wnd() { return dlg_->m_hWnd; }
    // Message boxes shown, as (string text) in order, with their captions; the answer
    // given is `answer`.
    std::vector<std::wstring> boxes, captions;
    // The program folder: a fresh one per window (the default icon copied in), so that
    // install.dat and AppData land in it.
    const std::wstring& Folder() const { return folder_.path(); }
    int answer = 1;
    bool WaitStarted();
    // Clicks the category row with this text through the list's own mouse messages.
    void ClickCategory(const std::wstring& text);
    void SetSearchText(HWND edit, const std::wstring& text);

private:
    wltest::TempFolder folder_;
    std::unique_ptr<CWareloomMainDlg> dlg_;
};

}  // namespace storetest

namespace storetest {
// The sample catalogue's items (tools/catalogue/sources), with its category names in
// their order joined by "," into `categories`.
std::vector<FakeRow> SampleRows(std::wstring* categories);
}  // namespace storetest
