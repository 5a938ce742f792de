/*
 * Keeps one icon in the notification area and turns clicks and menu choices on it into starts of
 * the store with a switch. Main first claims the single-instance name, then loads the texts,
 * creates the hidden window and pumps messages until a quit message arrives. Creating the window
 * adds the icon and builds the menu; the handlers for both lead to StartStore. Leaving Main
 * destroys the window object, which takes the icon away before the module gives up the name.
 */
#include "tray_window.h"

#include <commctrl.h>

#include <vector>

#include "sk_resource.h"

namespace {

const wchar_t kSingleInstanceName[] = L"{6AD1DF68-D4BC-4ef1-B3A4-0D68B8C6E82F}";
constexpr int kStringTable = 100;
constexpr WORD kIconResource = 100;

// Turns a missing text into an empty one, so callers can copy the result without a null check. The
// table must be loaded first, which Main does before creating the window.
const wchar_t* Text(int id) {
    const wchar_t* s = SkString::Instance().Get(id);
    return s ? s : L"";
}

}  // namespace

bool StartStore(const wchar_t* switchText) {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    // A result equal to MAX_PATH means the path was cut off, so it is refused like a failure.
    if (n == 0 || n >= MAX_PATH) return false;
    wchar_t* slash = wcsrchr(path, L'\\');
    if (!slash) return false;
    slash[1] = L'\0';
    static const wchar_t kStore[] = L"Wareloom.exe";
    // Leaves room for the terminator: the name has 12 characters, so a folder part of 247 fits
    // (259) and one of 248 is refused (260).
    if (wcslen(path) + wcslen(kStore) >= MAX_PATH) return false;
    wcscat(path, kStore);
    // The full path is the application name, so no search path is ever consulted; the
    // command line is the switch alone, as the store compares it.
    std::vector<wchar_t> command(switchText, switchText + wcslen(switchText) + 1);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    // CreateProcessW may write to its command line, which is why it gets a mutable copy instead of
    // the literal.
    if (!CreateProcessW(path, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return true;
}

// ---- module ---------------------------------------------------------------------------

CWareloomTrayModule::~CWareloomTrayModule() {
    if (block_) CloseHandle(block_);
}

bool CWareloomTrayModule::HoldSingleInstance() {
    if (block_) return true;
    HANDLE block = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4, kSingleInstanceName);
    if (!block) return false;
    // An existing name still yields a valid handle; only the last error tells the cases apart, so
    // no other call may come between. The handle kept in block_ holds the name until the module is
    // destroyed.
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(block);
        return false;
    }
    block_ = block;
    return true;
}

int CWareloomTrayModule::Main() {
    if (!HoldSingleInstance()) return 0;
    SkString::Instance().LoadFromResource(kStringTable);
    const wchar_t* face = SkString::Instance().Get(0);
    SkFontPool::Instance().SetDefaultFont(face ? face : L"MS UI Gothic", -12);

    WareloomTryMainDlg wnd;
    if (!wnd.Create(nullptr, nullptr, nullptr, WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN | WS_CLIPSIBLINGS,
                    WS_EX_APPWINDOW | WS_EX_WINDOWEDGE))
        return 0;
    ShowWindow(wnd, SW_HIDE);
    MSG m;
    // Stops on WM_QUIT, which gives 0, and also on an error, which gives -1.
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
    return 0;
}

// ---- main window ----------------------------------------------------------------------

WareloomTryMainDlg::~WareloomTryMainDlg() {
    if (menu_) DestroyMenu(menu_);
    menu_ = nullptr;
    // Must precede DestroyWindow, as the shell identifies the icon by window and id. The
    // WM_DESTROY that follows may call RemoveIcon again, where the cleared iconAdded_ makes it a
    // no-op.
    RemoveIcon();
    if (iconHandle_) DestroyIcon(iconHandle_);
    iconHandle_ = nullptr;
    if (IsWindow()) DestroyWindow();
}

LRESULT WareloomTryMainDlg::OnCreate(UINT, WPARAM, LPARAM, BOOL&) {
    iconHandle_ = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kIconResource), IMAGE_ICON,
                                                GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
    icon_.cbSize = sizeof icon_;
    icon_.hWnd = m_hWnd;
    icon_.uID = kTrayIconId;
    icon_.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    icon_.uCallbackMessage = kTrayCallbackMessage;
    icon_.hIcon = iconHandle_;
    lstrcpynW(icon_.szTip, Text(1), 128);
    iconAdded_ = Shell_NotifyIconW(NIM_ADD, &icon_) != FALSE;

    menu_ = CreatePopupMenu();
    if (menu_) {
        AppendMenuW(menu_, MF_STRING, kTrayCommandOpen, Text(2));
        AppendMenuW(menu_, MF_STRING, kTrayCommandExit, Text(3));
    }
    icon_.uFlags = NIF_TIP;
    lstrcpynW(icon_.szTip, Text(1), 128);
    Shell_NotifyIconW(NIM_MODIFY, &icon_);
    return 0;
}

void WareloomTryMainDlg::RemoveIcon() {
    if (!iconAdded_) return;
    NOTIFYICONDATAW del = {};
    del.cbSize = sizeof del;
    del.hWnd = icon_.hWnd;
    del.uID = kTrayIconId;
    Shell_NotifyIconW(NIM_DELETE, &del);
    iconAdded_ = false;
}

LRESULT WareloomTryMainDlg::OnDestroy(UINT, WPARAM, LPARAM, BOOL& handled) {
    RemoveIcon();
    handled = FALSE;
    return 0;
}

LRESULT WareloomTryMainDlg::OnClose(UINT, WPARAM, LPARAM, BOOL&) {
    // Only ends the loop; the window itself is destroyed by its destructor when Main returns.
    PostQuitMessage(0);
    return 0;
}

LRESULT WareloomTryMainDlg::OnTrayNotify(UINT, WPARAM wParam, LPARAM lParam, BOOL&) {
    if (wParam != kTrayIconId) return 0;
    switch (LOWORD(lParam)) {
    case WM_LBUTTONUP:
        StartStore(L"-bytray");
        break;
    case WM_RBUTTONUP:
        ShowMenu();
        break;
    default:
        break;
    }
    return 0;
}

void WareloomTryMainDlg::ShowMenu() {
    if (!menu_) return;
    POINT pt = {0, 0};
    GetCursorPos(&pt);
    if (!MonitorFromPoint(pt, MONITOR_DEFAULTTONULL)) {
        MONITORINFO mi = {};
        mi.cbSize = sizeof mi;
        if (GetMonitorInfoW(MonitorFromPoint(pt, MONITOR_DEFAULTTONEAREST), &mi)) {
            if (pt.x < mi.rcWork.left) pt.x = mi.rcWork.left;
            // The right edge lies just outside the work area: with right at 1920, an x of 2000
            // becomes 1919.
            if (pt.x >= mi.rcWork.right) pt.x = mi.rcWork.right - 1;
        }
    }
    // The menu of a hidden window closes on an outside click only while its window is
    // in front.
    SetForegroundWindow(m_hWnd);
    // Blocks until the menu closes. With no flags set, the choice arrives as WM_COMMAND and
    // reaches OnOpen or OnExit.
    TrackPopupMenu(menu_, 0, pt.x, pt.y, 0, m_hWnd, nullptr);
    // The empty message makes the menu's window switch tasks, a known need for notification icon
    // menus to close properly the next time.
    PostMessageW(m_hWnd, WM_NULL, 0, 0);
}

LRESULT WareloomTryMainDlg::OnOpen(WORD, WORD, HWND, BOOL&) {
    StartStore(L"-bytray");
    return 0;
}

LRESULT WareloomTryMainDlg::OnExit(WORD, WORD, HWND, BOOL&) {
    // The tray quits whether or not this start succeeds, and does not wait for the store to close.
    StartStore(L"-killinstance");
    PostQuitMessage(0);
    return 0;
}
