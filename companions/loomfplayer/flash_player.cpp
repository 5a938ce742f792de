/*
 * Turns a command line into a running player window and gives back its modal result. The parsed
 * arguments are copied into the dialog, whose WM_INITDIALOG asks the registry and the disk for the
 * Flash control and then either hosts a browser and sends it to the address, or shows the notice
 * and the link. Clicks on the skin's caption buttons arrive as WM_NOTIFY; the size buttons are
 * passed on as WM_SYSCOMMAND, so the maximise button's skin changes in one place. Strings, font,
 * skins and styles are loaded before the dialog is built.
 */
#include "flash_player.h"

#include <shellapi.h>

#include "ax_host.h"
#include "sk_notify.h"
#include "sk_resource.h"

namespace {

const wchar_t kFlashServerKey[] = L"CLSID\\{D27CDB6E-AE6D-11cf-96B8-444553540000}\\InprocServer32";

}  // namespace

PlayerArgs ParsePlayerArgs(const wchar_t* commandLine) {
    PlayerArgs args;
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(commandLine ? commandLine : L"", &argc);
    if (!argv) return args;
    // Steps by two, and i + 1 < argc keeps the value in range. After the program's name, "-q -u -u
    // X" gives the pairs (-q, -u) and (-u, X): the first "-u" is only a value.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (_wcsicmp(argv[i], L"-u") == 0) {
            args.url = argv[i + 1];
        } else if (_wcsicmp(argv[i], L"-n") == 0) {
            args.name = argv[i + 1];
            args.hasName = true;
        }
    }
    // The words share one block, and those needed were copied into args, so one LocalFree ends
    // them all.
    LocalFree(argv);
    return args;
}

bool IsFlashInstalled() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, kFlashServerKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    wchar_t path[MAX_PATH] = {};
    DWORD type = 0;
    // One character short of the buffer, so the text always ends in a zero.
    DWORD size = (MAX_PATH - 1) * sizeof(wchar_t);
    LONG rc = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(path), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ) || !path[0]) return false;
    // A registration can outlive its file, so the file itself is opened; OPEN_EXISTING makes a
    // missing one fail.
    HANDLE f = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    CloseHandle(f);
    return true;
}

CWareloomFlashPlayer::CWareloomFlashPlayer(const PlayerArgs& args)
    : CSkDialogImpl<CWareloomFlashPlayer>(kPlayerLayout), args_(args) {}

CWareloomFlashPlayer::~CWareloomFlashPlayer() {
    // Destroyed here, while the object is still whole: in the base's destructor the window's last
    // messages would no longer reach this class's ProcessWindowMessage.
    if (m_hWnd && ::IsWindow(m_hWnd)) ::DestroyWindow(m_hWnd);
    if (browser_) browser_->Release();
    browser_ = nullptr;
}

void CWareloomFlashPlayer::OnInitDialog(HWND wnd) {
    // Without "-n" the item keeps the text of the layout, while the window's caption below is set
    // to the empty name.
    if (args_.hasName) SetItemText(kPlayerName, args_.name);
    if (IsFlashInstalled()) {
        SetItemVisible(kPlayerNotice, false);
        SetItemVisible(kPlayerDownload, false);
        wlwin::AxHostRegister();
        // The host is a child of the skin's view and carries the item's id, kPlayerBrowser; it
        // starts with no size of its own.
        host_ = CreateWindowExW(0, wlwin::kAxHostClassName, L"Shell.Explorer",
                                WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN | WS_CLIPSIBLINGS, 0, 0, 0, 0, View().m_hWnd,
                                reinterpret_cast<HMENU>(static_cast<UINT_PTR>(kPlayerBrowser)),
                                GetModuleHandleW(nullptr), nullptr);
        IUnknown* control = nullptr;
        if (host_ && SUCCEEDED(wlwin::AxHostGetControl(host_, &control))) {
            control->QueryInterface(IID_IWebBrowser2, reinterpret_cast<void**>(&browser_));
            // QueryInterface took its own reference for browser_, which the destructor releases;
            // this one is no longer needed.
            control->Release();
        }
        if (host_) ShowWindow(host_, SW_SHOW);
        if (browser_) {
            VARIANT url, none;
            VariantInit(&none);
            VariantInit(&url);
            V_VT(&url) = VT_BSTR;
            V_BSTR(&url) = SysAllocStringLen(args_.url.c_str(), static_cast<UINT>(args_.url.size()));
            // An empty address is still navigated to; only a failed allocation skips the call.
            // VariantClear then frees the string.
            if (V_BSTR(&url)) browser_->Navigate2(&url, &none, &none, &none, &none);
            VariantClear(&url);
        }
    } else {
        SetItemVisible(kPlayerBrowser, false);
        SetItemVisible(kPlayerNotice, true);
        SetItemVisible(kPlayerDownload, true);
    }
    SetWindowTextW(wnd, args_.name.c_str());
}

bool CWareloomFlashPlayer::OnSkClick(HWND wnd, int id) {
    switch (id) {
    case kPlayerClose:
        EndDialog(2);
        return true;
    case kPlayerMaximise:
        SendMessageW(wnd, WM_SYSCOMMAND, IsZoomed(wnd) ? SC_RESTORE : SC_MAXIMIZE, 0);
        return true;
    case kPlayerMinimise:
        SendMessageW(wnd, WM_SYSCOMMAND, SC_MINIMIZE, 0);
        return true;
    default:
        return false;
    }
}

// Answers true when the command is finished here; false lets the default handling run.
bool CWareloomFlashPlayer::OnSysCommand(HWND wnd, WPARAM command) {
    // The system uses the low four bits of the command itself, so 0xF032 must be masked to 0xF030
    // to match SC_MAXIMIZE.
    switch (command & 0xFFF0) {
    case SC_MAXIMIZE:
        SetItemAttribute(kPlayerMaximise, "skin", "restorebtn");
        return false;
    case SC_RESTORE:
        // This runs before the default handling, so IsZoomed still tells the old state: a
        // maximised window is about to become normal and gets "maxbtn". Leaving the minimised
        // state keeps the skin as it was.
        if (!IsIconic(wnd)) SetItemAttribute(kPlayerMaximise, "skin", IsZoomed(wnd) ? "maxbtn" : "restorebtn");
        return false;
    case SC_CLOSE:
        EndDialog(2);
        return true;
    default:
        return false;
    }
}

BOOL CWareloomFlashPlayer::ProcessWindowMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result,
                                                DWORD mapId) {
    if (msg == WM_NOTIFY) {
        const auto* hdr = reinterpret_cast<const NMHDR*>(lParam);
        if (hdr->idFrom == SK_VIEW_CONTROL_ID && hdr->code == SKN_CLICK &&
            OnSkClick(wnd, reinterpret_cast<const NMSKCLICK*>(lParam)->id)) {
            result = 0;
            return TRUE;
        }
    }
    // Looked at before the base class, which could otherwise finish the message before the skin or
    // the end code is set.
    if (msg == WM_SYSCOMMAND && OnSysCommand(wnd, wParam)) {
        result = 0;
        return TRUE;
    }
    if (CSkDialogBase::ProcessWindowMessage(wnd, msg, wParam, lParam, result, mapId)) return TRUE;
    if (msg == WM_SIZE) frame_.ProcessWindowMessage(wnd, msg, wParam, lParam, result, mapId);
    switch (msg) {
    case WM_INITDIALOG:
        OnInitDialog(wnd);
        result = 1;
        return TRUE;
    case WM_DESTROY:
        PostQuitMessage(0);
        return FALSE;
    default:
        break;
    }
    // Child controls get their own messages back; the skin's view and the window itself
    // are no such controls.
    HWND from = nullptr;
    if (msg == WM_NOTIFY) from = reinterpret_cast<const NMHDR*>(lParam)->hwndFrom;
    else if (msg == WM_COMMAND) from = reinterpret_cast<HWND>(lParam);
    if (from && (from == View().m_hWnd || from == wnd)) return FALSE;
    return wlwin::ReflectNotification(wnd, msg, wParam, lParam, result);
}

int RunFlashPlayer(const PlayerArgs& args) {
    SkString::Instance().LoadFromResource(1);
    const wchar_t* face = SkString::Instance().Get(0);
    SkFontPool::Instance().SetDefaultFont(face ? face : L"MS UI Gothic", -12);
    SkLoadSkinDefinitions(2);
    SkLoadStyles(3);
    CWareloomFlashPlayer player(args);
    return static_cast<int>(player.DoModal(nullptr));
}
