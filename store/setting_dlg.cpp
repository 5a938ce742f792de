/*
 * Shows a modal dialog for choosing the drive that holds the cache folder and stores the choice
 * through a setting object. The list offers one folder per suitable drive, and the text selected
 * in it is the state that the free-space display, the open command and the final store all read.
 * Nothing reaches the setting object before Apply. That object has to be supplied before the
 * dialog is shown, since the list is filled during initialisation and stays empty without it.
 * Drives are listed, probed and measured through a replaceable DriveSource.
 */
#include "setting_dlg.h"

#include <shellapi.h>
#include <winioctl.h>

#include "sk_msgbox.h"
#include "sk_resource.h"
#include "ui_util.h"

using namespace storeutil;

namespace {

// An unknown id gives an empty text, because building a wstring from a null pointer is undefined.
std::wstring Str(int id) {
    const wchar_t* s = SkString::Instance().Get(id);
    return s ? s : L"";
}

bool IsFolder(const std::wstring& p) {
    const DWORD a = GetFileAttributesW(p.c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, so without the first test a missing path would
    // pass as a folder.
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

// Returns 2 for a removable or USB device, 3 for one on any other known bus, and 0 when the device
// cannot be opened or its bus is unknown. The drive is given as "C:" without a backslash, since a
// trailing one would name the root folder and not the volume.
int ProbeDriveDevice(const std::wstring& drive) {
    const std::wstring device = L"\\\\.\\" + drive;
    // No access asked: the descriptor query needs none, and read access needs an administrator.
    HANDLE h = CreateFileW(device.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 0;
    STORAGE_PROPERTY_QUERY query = {};
    query.PropertyId = StorageDeviceProperty;
    query.QueryType = PropertyStandardQuery;
    // Room for the fixed part of the descriptor, which holds both fields read below; the strings
    // that may follow it are not needed.
    BYTE answer[40] = {};
    DWORD got = 0;
    // After a failed query the zeroed answer reads as not removable and BusTypeUnknown, which
    // leads to 0.
    if (!DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, answer, sizeof answer, &got, nullptr))
        ZeroMemory(answer, sizeof answer);
    CloseHandle(h);
    const auto* d = reinterpret_cast<const STORAGE_DEVICE_DESCRIPTOR*>(answer);
    // The bus is tested as well because many USB disks do not report their media as removable.
    if (d->RemovableMedia || d->BusType == BusTypeUsb) return 2;
    return d->BusType != BusTypeUnknown ? 3 : 0;
}

DriveSource DriveSource::System() {
    DriveSource s;
    s.drives = [] {
        wchar_t buf[261] = {};
        // The result is a run of terminated strings closed by an empty one. A count above 260
        // means that they did not fit, and the list then stays empty.
        const DWORD n = GetLogicalDriveStringsW(260, buf);
        std::vector<std::wstring> out;
        for (const wchar_t* p = buf; n && n <= 260 && *p; p += wcslen(p) + 1) out.emplace_back(p);
        return out;
    };
    s.probe = ProbeDriveDevice;
    s.freeBytes = [](const std::wstring& root, ULONGLONG* bytes) {
        ULARGE_INTEGER avail, total, free;
        if (!GetDiskFreeSpaceExW(root.c_str(), &avail, &total, &free)) return false;
        *bytes = free.QuadPart;
        return true;
    };
    return s;
}

// The limit itself still counts as megabytes: exactly 1 GiB gives "1024MB", while 1.5 GiB gives
// "1.50GB". Megabytes are cut off, not rounded.
std::wstring FreeSpaceText(ULONGLONG bytes) {
    wchar_t text[64];
    const ULONGLONG gib = 1ull << 30;
    if (bytes > gib)
        swprintf(text, 64, L"%.2fGB", static_cast<double>(bytes) / static_cast<double>(gib));
    else
        swprintf(text, 64, L"%dMB", static_cast<int>(bytes >> 20));
    return text;
}

// CreateDirectoryW makes one level only, so missing parents are made first by recursion: for
// "D:\a\b" it makes "D:\a" and then "b" inside it.
bool CreateFolderWithParents(const std::wstring& path) {
    if (IsFolder(path)) return true;
    if (path.empty() || path.size() >= 260) return false;
    std::wstring p = path;
    while (!p.empty() && (p.back() == L'\\' || p.back() == L'/')) p.pop_back();
    const size_t slash = p.find_last_of(L"\\/");
    if (slash != std::wstring::npos && slash > 0) {
        const std::wstring parent = p.substr(0, slash);
        if (!IsFolder(parent) && !CreateFolderWithParents(parent)) return false;
    }
    // The second test accepts a folder that something else created in the meantime.
    return CreateDirectoryW(p.c_str(), nullptr) || IsFolder(p);
}

CShelvantSettingDlg::CShelvantSettingDlg() : CSkDialogImpl<CShelvantSettingDlg>(kLayout), drives_(DriveSource::System()) {}

CShelvantSettingDlg::~CShelvantSettingDlg() { wlcom::ReleaseField(setting_); }

void CShelvantSettingDlg::SetSettingObject(const std::wstring& settingPath, IShelvantSetting* setting) {
    if (setting) {
        // AddRef comes before the release, so handing in the object already held cannot destroy
        // it.
        setting->AddRef();
        wlcom::ReleaseField(setting_);
        setting_ = setting;
        return;
    }
    // Without an object from the caller one is created here, but never in place of one already
    // held.
    if (setting_ || settingPath.empty()) return;
    IShelvantSetting* created = nullptr;
    if (SUCCEEDED(CoCreateInstance(CLSID_ShelvantSetting, nullptr, CLSCTX_INPROC_SERVER, IID_IShelvantSetting,
                                   reinterpret_cast<void**>(&created))) &&
        created) {
        BstrIn p(settingPath);
        created->LoadSetting(p.get());
        // The reference from CoCreateInstance passes to the field, so there is no AddRef; the
        // destructor releases it.
        setting_ = created;
    }
}

INT_PTR CShelvantSettingDlg::ShowDialog(HWND owner) { return DoModal(owner); }

std::wstring CShelvantSettingDlg::FolderText() const {
    if (!combo_) return std::wstring();
    const int len = GetWindowTextLengthW(combo_);
    // One character more than the text, for the terminator that GetWindowTextW writes; the resize
    // below drops it again.
    std::wstring t(static_cast<size_t>(len) + 1, L'\0');
    GetWindowTextW(combo_, &t[0], len + 1);
    t.resize(static_cast<size_t>(len));
    return t;
}

std::wstring CShelvantSettingDlg::FreeSpaceShown() { return freeText_; }

void CShelvantSettingDlg::OnInitDialog() {
    HWND host = View().m_hWnd;
    RECT none = {0, 0, 0, 0};
    pages_.Create(host, &none, L"", WS_CHILD | WS_VISIBLE | LBS_OWNERDRAWVARIABLE | LBS_NOINTEGRALHEIGHT | LBS_NOTIFY, 0,
                  kPageList);
    pages_.AddRow(new CTypeListItemData(20, 0, RGB(0, 0, 0), Str(8075), -1), 28);
    pages_.SetClickCallback(this, kPageList);
    SendMessageW(pages_.m_hWnd, LB_SETCURSEL, 0, 0);
    // LB_SETCURSEL sends no notification, so the first page is brought up by hand.
    OnClick(kPageList, pages_.GetTypeItem(0));

    // For a drop-down list the height of 200 includes the opened list, not just the closed field.
    combo_ = CreateWindowExW(0, L"COMBOBOX", L"", WS_CHILD | WS_VISIBLE | WS_TABSTOP | CBS_DROPDOWNLIST | WS_VSCROLL, 0,
                             0, 10, 200, host, reinterpret_cast<HMENU>(static_cast<INT_PTR>(kFolderList)),
                             GetModuleHandleW(nullptr), nullptr);
    SendMessageW(combo_, WM_SETFONT, reinterpret_cast<WPARAM>(SkFontPool::Instance().GetFont(0)), FALSE);
    FillFolderList();
    ShowFreeSpace();
}

// Each entry joins a drive with the last part of the current path. With "D:\Cache" stored and
// drives C: and D:, the entries are "C:\Cache" and "D:\Cache", the second selected.
void CShelvantSettingDlg::FillFolderList() {
    entries_.clear();
    if (!combo_) return;
    SendMessageW(combo_, CB_RESETCONTENT, 0, 0);
    std::wstring current;
    if (setting_) {
        Bstr p;
        setting_->GetCachePath(&p);
        current = p.str();
    }
    const size_t slash = current.find_last_of(L'\\');
    const std::wstring name = slash == std::wstring::npos ? std::wstring() : current.substr(slash + 1);
    if (!setting_ || !drives_.drives) return;
    for (std::wstring drive : drives_.drives()) {
        while (!drive.empty() && drive.back() == L'\\') drive.pop_back();
        if (drive.empty() || !drives_.probe || drives_.probe(drive) != 3) continue;
        const std::wstring entry = drive + L"\\" + name;
        const int index = static_cast<int>(SendMessageW(combo_, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(entry.c_str())));
        if (index < 0) continue;
        // Keyed by the position in the combo box, so that Reset can select an entry again by its
        // text.
        entries_[index] = entry;
        if (SameText(entry, current)) SendMessageW(combo_, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
    }
}

void CShelvantSettingDlg::ShowFreeSpace() {
    const std::wstring text = FolderText();
    if (text.empty()) return;
    ULONGLONG bytes = 0;
    // The first three characters are the drive's root, "C:\" of "C:\Cache". A failed query shows
    // as "0MB".
    if (!drives_.freeBytes || !drives_.freeBytes(text.substr(0, 3), &bytes)) bytes = 0;
    freeText_ = FreeSpaceText(bytes);
    SetItemText(205, freeText_);
}

void CShelvantSettingDlg::OnClick(int, CTypeListItemData* item) {
    if (!item) return;
    for (int id : {101, 102, 103}) SetItemVisible(id, false);
    // Pages are numbered from 101, so a typeId of 1 shows 102; all were hidden first, so only one
    // stays visible.
    SetItemVisible(101 + item->typeId, true);
}

void CShelvantSettingDlg::Apply() {
    if (!setting_) return;
    const std::wstring text = FolderText();
    Bstr current;
    setting_->GetCachePath(&current);
    // The path is set only when it differs, but the settings are saved either way.
    if (text != current.str()) {
        BstrIn b(text);
        setting_->SetCachePath(b.get());
    }
    setting_->SaveSetting();
}

void CShelvantSettingDlg::FadeOut(INT_PTR result) {
    // The animation hides the window before EndDialog; the dialog ends with the same result when
    // fading is off.
    if (fade_ && m_hWnd) AnimateWindow(m_hWnd, 200, AW_HIDE | AW_BLEND);
    EndDialog(result);
}

void CShelvantSettingDlg::OpenFolder() {
    const std::wstring path = FolderText();
    if (!IsFolder(path)) CreateFolderWithParents(path);
    // Checked again after the attempt to create it, so the message appears only when there is
    // still no folder.
    if (IsFolder(path)) {
        if (shell_)
            shell_(path);
        else
            ShellExecuteW(m_hWnd, L"open", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
        return;
    }
    const std::wstring text = SkFormatMarkup(Str(8045), {}, {path.c_str()});
    if (messageBox_)
        messageBox_(text, Str(8046));
    else
        CSkMsgBox::Show(text, Str(8046).c_str(), MB_OK | MB_ICONEXCLAMATION, nullptr, m_hWnd);
}

// Changes the selection only; the default path is stored when Apply runs.
void CShelvantSettingDlg::Reset() {
    if (setting_) {
        Bstr def;
        setting_->GetDefaultCachePath(&def);
        const std::wstring d = def.str();
        if (!d.empty()) {
            for (const auto& e : entries_)
                if (SameText(e.second, d)) SendMessageW(combo_, CB_SETCURSEL, static_cast<WPARAM>(e.first), 0);
        }
    }
    // CB_SETCURSEL raises no CBN_SELCHANGE, so the display is refreshed here.
    ShowFreeSpace();
}

void CShelvantSettingDlg::UpdateRegion() {
    RECT rc;
    GetClientRect(m_hWnd, &rc);
    const int w = rc.right, h = rc.bottom;
    if (w < 6 || h < 6) return;
    HRGN rgn = CreateRectRgn(0, 2, w, h - 2);
    // Each row is y, left, right. The outermost rows are inset by 2 pixels and the next by 1,
    // which rounds the corners; the base region covers the rows between at full width.
    const int rows[4][3] = {{0, 2, w - 2}, {1, 1, w - 1}, {h - 2, 1, w - 1}, {h - 1, 2, w - 2}};
    for (const auto& r : rows) {
        HRGN line = CreateRectRgn(r[1], r[0], r[2], r[0] + 1);
        CombineRgn(rgn, rgn, line, RGN_OR);
        DeleteObject(line);
    }
    SetWindowRgn(m_hWnd, rgn, TRUE);  // the window owns the region now
}

BOOL CShelvantSettingDlg::ProcessWindowMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result,
                                               DWORD mapId) {
    switch (msg) {
    case WM_INITDIALOG:
        OnInitDialog();
        result = 1;
        return TRUE;
    case WM_SIZE:
        // A minimised window has no useful client size to shape. The message still goes on to the
        // base class.
        if (wParam != SIZE_MINIMIZED) UpdateRegion();
        break;
    case WM_COMMAND:
        if (LOWORD(wParam) == kFolderList && HIWORD(wParam) == CBN_SELCHANGE) {
            ShowFreeSpace();
            result = 0;
            return TRUE;
        }
        break;
    case WM_NOTIFY: {
        const auto* hdr = reinterpret_cast<const NMHDR*>(lParam);
        if (hdr && hdr->idFrom == SK_VIEW_CONTROL_ID && hdr->code == SKN_CLICK) {
            switch (reinterpret_cast<const NMSKCLICK*>(hdr)->id) {
            // The choice is stored before the dialog closes with 1; ids 2 and 60001 close it with
            // 2 and store nothing.
            case 1: Apply(); FadeOut(1); break;
            case 2:
            case 60001: FadeOut(2); break;
            case 201: OpenFolder(); break;
            case 204: Reset(); break;
            default: return FALSE;
            }
            result = 0;
            return TRUE;
        }
        break;
    }
    default:
        break;
    }
    if (CSkDialogBase::ProcessWindowMessage(wnd, msg, wParam, lParam, result, mapId)) return TRUE;
    // Reflection comes last, for messages that neither this class nor the base has handled.
    return wlwin::ReflectNotification(wnd, msg, wParam, lParam, result);
}
