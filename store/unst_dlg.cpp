/*
 * Runs one uninstall behind a dialog and shows how it ended. type_ chooses the path: "n" starts
 * the program of a stored command, "v" asks the checker, and "f" shows the finished state at once
 * without a thread. For the first two, OnInitDialog starts UninstallThread, whose posted
 * WM_UNINSTALL_DONE leads to OnUninstallDone, where the outcome is settled and OK is enabled.
 * Setup items need SetSetupInfo before the dialog runs, because the thread reads the command and
 * the outcome is judged by the key.
 */
#include "unst_dlg.h"

#include "install_records.h"
#include "run_installer.h"
#include "sk_resource.h"
#include "ui_util.h"

using namespace storeutil;

namespace {

std::wstring Text(int id, const std::wstring& name) {
    const wchar_t* s = SkString::Instance().Get(id);
    // A missing string falls back to a bare %s, so the name is still formatted.
    return SkFormatMarkup(s ? s : L"%s", {}, {name.c_str()});
}

bool IsFile(const std::wstring& path) {
    const DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring Trim(const std::wstring& s) {
    // For a string of blanks both searches give npos, so b is tested before e - b + 1 is used as a
    // length.
    size_t b = s.find_first_not_of(L" \t"), e = s.find_last_not_of(L" \t");
    return b == std::wstring::npos ? std::wstring() : s.substr(b, e - b + 1);
}

}  // namespace

CWareloomUnstDlg::CWareloomUnstDlg(ISoftChecker* checker, const std::wstring& name, const std::wstring& id,
                                   const std::wstring& type)
    : CSkDialogImpl<CWareloomUnstDlg>(kLayout), checker_(checker), id_(id), type_(type), name_(name) {
    if (checker_) checker_->AddRef();
}

CWareloomUnstDlg::~CWareloomUnstDlg() {
    if (thread_) {
        // The OK button waits for the thread's report; this is only a dialog that never ran.
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
    }
    // Released only after the wait above, since the thread calls through checker_.
    if (checker_) checker_->Release();
}

void CWareloomUnstDlg::SplitCommand(const std::wstring& command, std::wstring* program, std::wstring* arguments) {
    const std::wstring c = Trim(command);
    program->clear();
    arguments->clear();
    if (c.empty()) return;
    if (c[0] == L'"') {
        const size_t close = c.find(L'"', 1);
        // With no closing quote all the rest is the program and the arguments stay empty.
        if (close == std::wstring::npos) {
            *program = c.substr(1);
            return;
        }
        *program = c.substr(1, close - 1);
        *arguments = Trim(c.substr(close + 1));
        return;
    }
    // The whole command is tried first, so a path with blanks and no arguments is not cut.
    if (IsFile(c)) {
        *program = c;
        return;
    }
    for (size_t blank = c.find(L' '); blank != std::wstring::npos; blank = c.find(L' ', blank + 1)) {
        if (IsFile(c.substr(0, blank))) {
            *program = c.substr(0, blank);
            *arguments = Trim(c.substr(blank + 1));
            return;
        }
    }
    const size_t blank = c.find(L' ');
    *program = c.substr(0, blank);
    if (blank != std::wstring::npos) *arguments = Trim(c.substr(blank + 1));
}

// The message, also as the window's text: what screen readers and tests read of the dialog.
void CWareloomUnstDlg::ShowMessage(const std::wstring& text) {
    SetItemText(21002, text);
    SetWindowTextW(m_hWnd, text.c_str());
}

void CWareloomUnstDlg::OnInitDialog() {
    if (type_ == L"n" || type_ == L"v") {
        ShowMessage(Text(9000, name_));
        SetItemVisible(20005, false);
        EnableItem(10002, false);
        SetTimer(m_hWnd, kTimerBusy, 100, nullptr);
        DWORD tid = 0;
        thread_ = CreateThread(nullptr, 0, &UninstallThread, this, 0, &tid);
        // Without a thread the same message is posted here, so the dialog still reaches
        // OnUninstallDone and OK is enabled.
        if (!thread_) PostMessageW(m_hWnd, WM_UNINSTALL_DONE, 0, 0);
    } else if (type_ == L"f") {
        SetItemVisible(20002, false);
        SetItemVisible(20005, true);
        ShowMessage(Text(9001, name_));
        done_ = true;
    }
}

void CWareloomUnstDlg::OnTimer() {
    ++counter_;
    SetItemVisible(20002, false);
    // The value runs 1 to 7, then 0, one step per 100 ms tick.
    SetItemIntAttribute(20002, "sub", counter_ % 8);
    SetItemVisible(20002, true);
}

DWORD WINAPI CWareloomUnstDlg::UninstallThread(void* self) {
    auto* d = static_cast<CWareloomUnstDlg*>(self);
    if (d->type_ == L"n") {
        std::wstring program, arguments;
        SplitCommand(d->command_, &program, &arguments);
        if (!program.empty()) RunInstaller(program, arguments, false, true, true);
    } else if (d->type_ == L"v" && d->checker_) {
        // COM is set up per thread, so the UI thread's initialisation does not cover this one.
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        BstrIn b(d->id_);
        // Only S_OK counts; S_FALSE would leave success_ at 0.
        if (d->checker_->UnInstallSoft(b.get()) == S_OK) InterlockedExchange(&d->success_, 1);
        CoUninitialize();
    }
    // Posted rather than sent, so the controls are changed on the UI thread and this thread ends
    // without waiting for it.
    PostMessageW(d->m_hWnd, WM_UNINSTALL_DONE, 0, 0);
    return 0;
}

void CWareloomUnstDlg::OnUninstallDone() {
    if (type_ == L"n") {
        // Gone is what counts: the program's value emptied or removed.
        InterlockedExchange(&success_, ReadMachinePathValue(exePathKey_).empty() ? 1 : 0);
    }
    const bool ok = success_ != 0;
    ShowMessage(Text(ok ? 9001 : 9021, name_));
    SetItemIntAttribute(20005, "sub", ok ? 2 : 1);
    // The timer stops before 20002 is hidden, because each tick shows that item again.
    KillTimer(m_hWnd, kTimerBusy);
    SetItemVisible(20002, false);
    SetItemVisible(20005, true);
    EnableItem(10002, true);
    done_ = true;
}

BOOL CWareloomUnstDlg::ProcessWindowMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result,
                                            DWORD mapId) {
    switch (msg) {
    case WM_INITDIALOG:
        OnInitDialog();
        result = 1;
        return TRUE;
    case WM_TIMER:
        if (wParam == kTimerBusy) {
            OnTimer();
            result = 0;
            return TRUE;
        }
        break;
    case WM_UNINSTALL_DONE:
        OnUninstallDone();
        result = 0;
        return TRUE;
    case WM_NOTIFY: {
        const auto* hdr = reinterpret_cast<const NMHDR*>(lParam);
        if (hdr && hdr->idFrom == SK_VIEW_CONTROL_ID && hdr->code == SKN_CLICK) {
            // Esc, Enter and close arrive as clicks on 1 and 2 and are ignored.
            if (reinterpret_cast<const NMSKCLICK*>(hdr)->id == 10002 && done_) {
                if (fade_) AnimateWindow(wnd, 300, AW_HIDE | AW_BLEND);
                EndDialog(1);
            }
            result = 0;
            return TRUE;
        }
        break;
    }
    default:
        break;
    }
    return CSkDialogBase::ProcessWindowMessage(wnd, msg, wParam, lParam, result, mapId);
}
