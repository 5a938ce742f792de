// LWAppHelper: uninstalls one sandboxed application. Started from the application folder
// ("/uninstall <id>") it checks for running programs of that folder, copies itself and the
// install log to temporary files and starts the copy ("/uniswork ..."); the copy asks,
// replays the log and reports. Started hidden, both stages run without a window.
#include <windows.h>
#include <commctrl.h>
#include <shlobj.h>

#include <atomic>
#include <set>
#include <string>

#include "dialog.h"
#include "helper_args.h"
#include "resource.h"
#include "uninstall_replay.h"

namespace {

// Private messages the two pages and the worker send to the main dialog; 0x464 is WM_USER (0x400)
// plus 100.
constexpr UINT kMsgConfirmed = 0x464;  // confirm page: go on
constexpr UINT kMsgDeclined = 0x465;   // confirm page: cancel
constexpr UINT kMsgFinished = 0x466;   // worker done, wParam the replay result
constexpr UINT_PTR kTickTimer = 1;

const wchar_t kCaption[] = L"\u63d0\u793a";  // 提示

// Module the dialog templates and icons are loaded from; wWinMain sets it before any window is
// made.
HINSTANCE g_module = nullptr;

// Empty on failure or when the path fills the buffer, since a truncated path would name the wrong
// file.
std::wstring OwnPath() {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    return n > 0 && n < MAX_PATH ? std::wstring(path, n) : std::wstring();
}

// Gives the folder without its last backslash: "C:\Apps\Paint\LWAppHelper.exe" becomes
// "C:\Apps\Paint". Callers add the separator themselves.
std::wstring FolderOf(const std::wstring& path) {
    const size_t slash = path.rfind(L'\\');
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

// One process per program file: a second start of the same copy ends at once.
class SingleInstance {
public:
    // Uses a named mapping as the lock; its 4 bytes are not used. Backslashes are replaced because
    // they separate namespaces in object names: "C:\A\b.exe" gives "LWAppHelper{{C:_A_b.exe}}".
    // The temporary copy has another path and so another name, which lets it start while the first
    // stage is still ending.
    explicit SingleInstance(const std::wstring& programPath) {
        std::wstring name = L"LWAppHelper{{" + programPath + L"}}";
        for (wchar_t& c : name)
            if (c == L'\\') c = L'_';
        mapping_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4, name.c_str());
        // The last error has to be read directly after the create call, before another call
        // changes it. If the mapping could not be made, the process counts as the first one and
        // goes on.
        already_ = mapping_ && GetLastError() == ERROR_ALREADY_EXISTS;
    }
    // The name exists as long as some handle to it is open, so the object must live as long as the
    // work it guards.
    ~SingleInstance() {
        if (mapping_) CloseHandle(mapping_);
    }
    // A copy would close the same handle twice.
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;
    bool AlreadyRunning() const { return already_; }

private:
    HANDLE mapping_ = nullptr;
    bool already_ = false;
};

// Reads the show state passed by the parent process. RunUninstallCopy sets the same fields for the
// worker, which is how hidden mode carries over to the second stage.
bool StartedHidden() {
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    GetStartupInfoW(&si);
    return (si.dwFlags & STARTF_USESHOWWINDOW) && si.wShowWindow == SW_HIDE;
}

void Message(const std::wstring& text, UINT type = MB_OK) { MessageBoxW(nullptr, text.c_str(), kCaption, type); }

void TerminateAll(const std::vector<lwapp::FolderProcess>& processes) {
    for (const lwapp::FolderProcess& p : processes) {
        // SYNCHRONIZE is needed for the wait below. A process that has already gone or refuses
        // access is passed over.
        HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, p.id);
        if (!process) continue;
        if (TerminateProcess(process, static_cast<UINT>(-1)))
            WaitForSingleObject(process, 5000);  // its files are let go only once it has ended
        CloseHandle(process);
    }
}

// A temporary copy that goes at the next restart.
bool CopyToTemporaryFile(const std::wstring& source, std::wstring* copy) {
    wchar_t folder[MAX_PATH], file[MAX_PATH];
    const DWORD n = GetTempPathW(MAX_PATH, folder);
    // With 0 as the number, GetTempFileNameW picks a free name and creates an empty file to
    // reserve it. The copy must therefore be allowed to overwrite, and a failed copy has to delete
    // the placeholder.
    if (n == 0 || n >= MAX_PATH || !GetTempFileNameW(folder, L"LW", 0, file)) return false;
    if (!CopyFileW(source.c_str(), file, FALSE)) {
        DeleteFileW(file);
        return false;
    }
    // The result is not checked: if the request is refused, the copy stays usable and the
    // uninstall goes on.
    MoveFileExW(file, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
    *copy = file;
    return true;
}

// Second half of the first stage. Both source files are checked before anything is copied.
// Failures return E_FAIL when visible but S_OK when hidden, so the exit code of a hidden run does
// not tell whether the worker was started.
HRESULT RunUninstallCopy(const std::wstring& folder, const std::wstring& displayName, bool visible) {
    const std::wstring program = folder + L"\\LWAppHelper.exe";
    const std::wstring log = folder + L"\\LWAppInstall.log";
    if (GetFileAttributesW(program.c_str()) == INVALID_FILE_ATTRIBUTES) {
        if (visible) Message(L"\u5f88\u62b1\u6b49\uff0cLWAppHelper.exe\u4e22\u5931\uff0c\u4e0d\u80fd\u6267\u884c\u5378\u8f7d\uff01");
        return visible ? E_FAIL : S_OK;
    }
    if (GetFileAttributesW(log.c_str()) == INVALID_FILE_ATTRIBUTES) {
        if (visible) Message(L"\u5f88\u62b1\u6b49\uff0cLWAppInstall.log\u4e22\u5931\uff0c\u4e0d\u80fd\u6267\u884c\u5378\u8f7d\uff01");
        return visible ? E_FAIL : S_OK;
    }
    std::wstring programCopy, logCopy;
    if (!CopyToTemporaryFile(program, &programCopy) || !CopyToTemporaryFile(log, &logCopy))
        return visible ? E_FAIL : S_OK;
    std::wstring line = lwapp::WorkerCommandLine(programCopy, logCopy, folder, displayName);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = static_cast<WORD>(visible ? SW_SHOW : SW_HIDE);
    PROCESS_INFORMATION pi = {};
    // The copy works from the temporary folder, so nothing holds the application folder.
    const std::wstring workFolder = FolderOf(programCopy);
    // The program is named separately because the copy has a temporary file's name and extension.
    // The command line is passed as a writable buffer, since CreateProcessW may modify it.
    if (!CreateProcessW(programCopy.c_str(), &line[0], nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE, nullptr,
                        workFolder.c_str(), &si, &pi))
        return visible ? E_FAIL : S_OK;
    // Closing the handles does not end the worker. This stage does not wait for it, so it can exit
    // and let go of its own program file in the application folder.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return S_OK;
}

// The folder to uninstall is the one this program was started from, not something given on the
// command line. The loop ends when no process is found, when they have been terminated, or when
// the user cancels.
HRESULT RunUninstallStage(const std::wstring& displayName, bool visible) {
    const std::wstring folder = FolderOf(OwnPath());
    if (folder.empty()) return visible ? E_FAIL : S_OK;
    for (;;) {
        const std::vector<lwapp::FolderProcess> running = lwapp::FindProcessesInFolder(folder);
        if (running.empty()) break;
        // Hidden runs have nobody to ask, so the processes are terminated at once and the folder
        // is not searched again.
        if (!visible) {
            TerminateAll(running);
            break;
        }
        std::wstring text =
            L"\u68c0\u6d4b\u5230\u4e0b\u5217\u8fdb\u7a0b\u6b63\u5728\u8fd0\u884c\uff0c\u9700\u8981\u9000\u51fa\u540e\u624d"
            L"\u80fd\u7ee7\u7eed\u5378\u8f7d\uff1a\n";
        // Several processes of one program are listed once: two of "paint.exe" give one line, at
        // the place of the first.
        std::set<std::wstring> names;
        for (const lwapp::FolderProcess& p : running)
            if (names.insert(p.exeName).second) text += L"    " + p.exeName + L"\n";
        text += L"\r\n";
        text += L"\u8bf7\u624b\u52a8\u9000\u51fa\u4e0a\u8ff0\u7a0b\u5e8f\u540e\uff0c\u70b9\u51fb\u201c\u91cd\u8bd5\u201d"
                L"\u6309\u94ae\u4ee5\u7ee7\u7eed\u5378\u8f7d\uff1b\r\n\t\t\t\t\t\t   \u70b9\u51fb\u201c\u7ee7\u7eed\u201d"
                L"\u6309\u94ae\u5c06\u4f1a\u5f3a\u5236\u9000\u51fa\u4e0a\u8ff0\u7a0b\u5e8f\u5e76\u7ee7\u7eed\u5378\u8f7d"
                L"\uff1b\r\n\t\t\t\t\t\t   \u70b9\u51fb\u201c\u53d6\u6d88\u201d\u6309\u94ae\u5c06\u4f1a\u4e2d\u6b62"
                L"\u5378\u8f7d\u6d41\u7a0b\uff08\u4e0d\u4f1a\u4fee\u6539\u6570\u636e\uff09\uff1b";
        // The second button, Try Again, is the default, so pressing Enter searches again instead
        // of forcing programs to end.
        const int answer = MessageBoxW(nullptr, text.c_str(), kCaption, MB_CANCELTRYCONTINUE | MB_ICONWARNING | MB_DEFBUTTON2);
        if (answer == IDTRYAGAIN) continue;
        if (answer == IDCONTINUE) {
            TerminateAll(running);
            break;
        }
        // Cancel ends here, before any file has been copied or changed.
        return E_FAIL;
    }
    return RunUninstallCopy(folder, displayName, visible);
}

// The silent worker's notify: never cancels, keeps the result.
class _UninstallNotify : public lwapp::IUninstallNotify {
public:
    bool OnProgress(const wchar_t*) override { return true; }
    void OnFinish(int result) override { result_ = result; }
    int result_ = lwapp::kReplayCancelled;
};

// Page 102: a moving bar, the line being undone, and the worker's notify.
class CUninstallDialog : public wlwin::CDialogBase, public lwapp::IUninstallNotify {
public:
    // Holds the clock by reference, so the clock must outlive the page.
    explicit CUninstallDialog(lwapp::IReplayClock& clock) : clock_(clock) {}
    HWND owner_ = nullptr;  // gets kMsgFinished
    // Both flags are atomic because the window's thread and the worker share them: ready_ tells
    // the worker that the page exists, cancel_ tells it to stop.
    std::atomic<bool> ready_{false};
    std::atomic<bool> cancel_{false};

    bool OnProgress(const wchar_t* line) override {
        // Lines that arrive before the page exists are not shown, but the replay is not held up
        // for them.
        if (ready_) SetDlgItemText(IDC_LINE_TEXT, line);
        return !cancel_;
    }
    void OnFinish(int result) override {
        while (!ready_) clock_.Sleep(1000);
        // SendMessageW returns only after OnFinished has run in the main dialog's thread, so the
        // worker is held until the result is on screen.
        SendMessageW(owner_, kMsgFinished, static_cast<WPARAM>(result), 0);
    }
    void StopTicking() { KillTimer(m_hWnd, kTickTimer); }

    WL_BEGIN_MSG_MAP(CUninstallDialog)
    WL_MESSAGE_HANDLER(WM_INITDIALOG, OnInitDialog)
    WL_MESSAGE_HANDLER(WM_TIMER, OnTimer)
    WL_COMMAND_ID_HANDLER(IDCANCEL, OnCancel)
    WL_END_MSG_MAP()

private:
    LRESULT OnInitDialog(UINT, WPARAM, LPARAM, BOOL&) {
        // With the default range of 0 to 100, steps of 5 fill the bar in 20 ticks; at 50 ms each
        // that is about one second, after which it starts over.
        SendDlgItemMessageW(m_hWnd, IDC_PROGRESS, PBM_SETSTEP, 5, 0);
        SetTimer(m_hWnd, kTickTimer, 50, nullptr);
        // Set last, because from here on the worker may write to the page's controls.
        ready_ = true;
        return TRUE;
    }
    LRESULT OnTimer(UINT, WPARAM id, LPARAM, BOOL& handled) {
        // Another timer's message is passed on as unhandled.
        if (id != kTickTimer) {
            handled = FALSE;
            return 0;
        }
        SendDlgItemMessageW(m_hWnd, IDC_PROGRESS, PBM_STEPIT, 0, 0);
        // Changes the status text on every 20th tick, about once a second. Tick 20 gives index 0
        // and one dot, tick 60 index 2 and three dots, tick 80 index 3 and none, tick 100 index 0
        // again.
        if (++ticks_ % 20 == 0) {
            static const wchar_t* const kDots[] = {L".", L"..", L"...", L""};
            std::wstring text = cancel_ ? L"\u6b63\u5728\u53d6\u6d88\uff0c\u8bf7\u7a0d\u5019 "
                                        : L"\u6b63\u5728\u6267\u884c\u5378\u8f7d\uff0c\u8bf7\u7a0d\u5019 ";
            text += kDots[(ticks_ / 20 - 1) % 4];
            SetDlgItemText(IDC_STATUS_TEXT, text.c_str());
        }
        return 0;
    }
    // Only raises the flag. OnProgress then returns false at the next line, and the page stays up
    // until the replay reports its end through OnFinish.
    LRESULT OnCancel(WORD, WORD, HWND, BOOL&) {
        cancel_ = true;
        return 0;
    }
    lwapp::IReplayClock& clock_;
    unsigned ticks_ = 0;
};

// Page 103: the question.
class CConfirmDialog : public wlwin::CDialogBase {
public:
    // Must be filled in before Create, because OnInitDialog builds the question from it.
    std::wstring displayName_;
    WL_BEGIN_MSG_MAP(CConfirmDialog)
    WL_MESSAGE_HANDLER(WM_INITDIALOG, OnInitDialog)
    WL_COMMAND_ID_HANDLER(IDOK, OnContinue)
    WL_COMMAND_ID_HANDLER(IDCANCEL, OnDecline)
    WL_END_MSG_MAP()

private:
    LRESULT OnInitDialog(UINT, WPARAM, LPARAM, BOOL&) {
        const std::wstring text = L"\u60a8\u786e\u5b9a\u8981\u5378\u8f7d " + displayName_ + L" \u5417\uff1f";
        SetDlgItemText(IDC_CONFIRM_TEXT, text.c_str());
        return TRUE;
    }
    // Only reports the choice to the parent, which does the switching of pages. The call returns
    // after the parent has handled it, so this page may already be hidden by then.
    LRESULT OnContinue(WORD, WORD, HWND, BOOL&) {
        SendMessageW(GetParent(m_hWnd), kMsgConfirmed, 0, 0);
        return 0;
    }
    LRESULT OnDecline(WORD, WORD, HWND, BOOL&) {
        SendMessageW(GetParent(m_hWnd), kMsgDeclined, 0, 0);
        return 0;
    }
};

// Frame window that holds both pages and moves between them: question, then progress, then a
// result text with the OK button. The pages and the worker drive it by messages, and result_
// becomes the exit code of the stage.
class CMainDialog : public wlwin::CDialogBase {
public:
    CMainDialog(const lwapp::HelperArgs& args, lwapp::IReplayClock& clock) : args_(args), progress_(clock) {
        confirm_.displayName_ = args.displayName;
    }
    // Stays E_ABORT until ShowResult or OnClose sets it.
    HRESULT result_ = E_ABORT;

    WL_BEGIN_MSG_MAP(CMainDialog)
    WL_MESSAGE_HANDLER(WM_INITDIALOG, OnInitDialog)
    WL_MESSAGE_HANDLER(kMsgConfirmed, OnConfirmed)
    WL_MESSAGE_HANDLER(kMsgDeclined, OnDeclined)
    WL_MESSAGE_HANDLER(kMsgFinished, OnFinished)
    WL_MESSAGE_HANDLER(WM_CLOSE, OnClose)
    WL_COMMAND_ID_HANDLER(IDOK, OnOk)
    WL_COMMAND_ID_HANDLER(IDCANCEL, OnEscape)
    WL_END_MSG_MAP()

private:
    LRESULT OnInitDialog(UINT, WPARAM, LPARAM, BOOL&) {
        HICON big = static_cast<HICON>(LoadImageW(g_module, MAKEINTRESOURCEW(IDI_LWAPPHELPER), IMAGE_ICON,
                                                  GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), 0));
        HICON small = static_cast<HICON>(LoadImageW(g_module, MAKEINTRESOURCEW(IDI_LWAPPHELPER), IMAGE_ICON,
                                                    GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
        SendMessageW(m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
        SendMessageW(m_hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
        const std::wstring caption = args_.displayName + L" \u5378\u8f7d\u7a0b\u5e8f";
        SetWindowTextW(m_hWnd, caption.c_str());
        confirm_.Create(g_module, IDD_CONFIRM, m_hWnd);
        // Set before Create, since creating the page raises ready_, and from then on OnFinish may
        // send to this window.
        progress_.owner_ = m_hWnd;
        progress_.Create(g_module, IDD_UNINSTALL, m_hWnd);
        ShowDlgItem(IDOK, false);
        ShowDlgItem(IDC_RESULT_TEXT, false);
        ShowWindow(confirm_, SW_SHOW);
        SetFocus(confirm_.GetDlgItem(IDOK));
        // FALSE because the focus was set by hand; TRUE would let the dialog manager move it to
        // another control.
        return FALSE;
    }
    // Common end of all outcomes: keeps the code to return and reveals the text and the OK button,
    // both hidden since OnInitDialog.
    void ShowResult(const std::wstring& text, HRESULT result) {
        result_ = result;
        SetDlgItemText(IDC_RESULT_TEXT, text.c_str());
        ShowDlgItem(IDOK, true);
        ShowDlgItem(IDC_RESULT_TEXT, true);
        SetFocus(GetDlgItem(IDOK));
    }
    LRESULT OnDeclined(UINT, WPARAM, LPARAM, BOOL&) {
        ShowWindow(confirm_, SW_HIDE);
        ShowResult(L"\u5378\u8f7d\u6d41\u7a0b\u4e2d\u6b62\u3002", E_ABORT);
        return 0;
    }
    // The progress page is shown before the question is hidden, so the frame is not empty in
    // between. If the worker starts, nothing more happens here and the outcome arrives later as
    // kMsgFinished; if not, the failure is shown at once.
    LRESULT OnConfirmed(UINT, WPARAM, LPARAM, BOOL&) {
        ShowWindow(progress_, SW_SHOW);
        ShowWindow(confirm_, SW_HIDE);
        if (!lwapp::StartUninstallWorker(&progress_, args_.logPath.c_str(), args_.appFolder.c_str(), true)) {
            ShowWindow(progress_, SW_HIDE);
            ShowResult(L"\u5f88\u62b1\u6b49\uff0c\u65e0\u6cd5\u8fd0\u884c " + args_.displayName +
                           L" \u5378\u8f7d\u7a0b\u5e8f\uff01",
                       E_FAIL);
        }
        return 0;
    }
    LRESULT OnFinished(UINT, WPARAM result, LPARAM, BOOL&) {
        // The timer is stopped first, so no more ticks reach the hidden page.
        progress_.StopTicking();
        ShowWindow(progress_, SW_HIDE);
        // OnFinish widened an int to WPARAM, so the constants are cast the same way; a negative
        // code would otherwise risk comparing unequal.
        if (result == static_cast<WPARAM>(lwapp::kReplayDone)) {
            ShowResult(args_.displayName + L" \u5378\u8f7d\u6210\u529f\uff01", S_OK);
            // Has the shell refresh its file associations and icons; sent only after a completed
            // replay.
            SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
        } else if (result == static_cast<WPARAM>(lwapp::kReplayDamaged)) {
            ShowResult(L"\u5f88\u62b1\u6b49\uff0cLWAppInstall.log\u635f\u574f\uff0c\u65e0\u6cd5\u6267\u884c " +
                           args_.displayName + L" \u5378\u8f7d\uff01",
                       E_FAIL);
        } else {
            ShowResult(args_.displayName + L" \u5378\u8f7d\u65f6\u51fa\u73b0\u9519\u8bef\uff01", E_FAIL);
        }
        return 0;
    }
    LRESULT OnClose(UINT, WPARAM, LPARAM, BOOL&) {
        // The worker may still run: it stops at its next line, and the process ends with us.
        progress_.cancel_ = true;
        result_ = E_ABORT;
        EndDialog(0);
        return 0;
    }
    // Leaves result_ as ShowResult set it.
    LRESULT OnOk(WORD, WORD, HWND, BOOL&) {
        EndDialog(0);
        return 0;
    }
    // Escape sends IDCANCEL to the frame and is treated like closing the window.
    LRESULT OnEscape(WORD, WORD, HWND, BOOL& handled) {
        BOOL unused = TRUE;
        return OnClose(WM_CLOSE, 0, 0, handled = unused);
    }

    // A reference, so the arguments must outlive the dialog. They live in wWinMain, which leaves
    // through ExitProcess without unwinding.
    const lwapp::HelperArgs& args_;
    CConfirmDialog confirm_;
    CUninstallDialog progress_;
};

HRESULT RunWorkerStage(const lwapp::HelperArgs& args, bool visible) {
    if (!visible) {
        // The notify object ends with this block, so the replay has to be over when the call
        // returns. The stage gives S_OK whatever the replay reported.
        _UninstallNotify notify;
        lwapp::StartUninstallWorker(&notify, args.logPath.c_str(), args.appFolder.c_str(), false);
        return S_OK;
    }
    // The progress bar class must be registered before the page that contains one is created.
    INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&controls);
    // Lives to the end of the process: a worker still running may call into its pages.
    static CMainDialog* dialog = new CMainDialog(args, lwapp::RealReplayClock());
    // -1 means the dialog could not be created; otherwise the outcome is in result_, not in
    // DoModal's return value.
    if (dialog->DoModal(g_module, IDD_MAIN, GetActiveWindow()) == -1) return E_FAIL;
    return dialog->result_;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    g_module = instance;
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv) return -1;
    lwapp::HelperArgs args = lwapp::ParseHelperArgs(argc, argv);
    // The parsed arguments are wstrings with their own copies, so the array can be freed here.
    LocalFree(argv);
    if (args.mode == lwapp::HelperMode::None) return 0;
    // Taken only once there is work to do, and held to the end of the process.
    SingleInstance instanceGuard(OwnPath());
    if (instanceGuard.AlreadyRunning()) return 0;
    const bool visible = !StartedHidden();
    HRESULT result = S_OK;
    if (args.mode == lwapp::HelperMode::Uninstall) {
        const std::wstring name = lwapp::LookUpDisplayName(args.uninstallKey);
        // The default name stays when no key was given or its entry has no usable name. The worker
        // is handed the name in its command line and does not look it up again.
        if (!name.empty()) args.displayName = name;
        result = RunUninstallStage(args.displayName, visible);
    } else {
        result = RunWorkerStage(args, visible);
    }
    // A worker thread that is still replaying ends here with the process.
    ExitProcess(static_cast<UINT>(result));
}
