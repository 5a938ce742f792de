/*
 * Copies the program folder to a temporary place, starts the store from it, finds its window and
 * ends it again. LayOut comes first, because Register and Launch build their paths from folder_
 * and app_. Launch then fills pi_, main_ and view_, which ListCount, CloseBoxes and Stop read. The
 * store is another process, so its windows are found by process id, class and visibility, and
 * tests wait on how many there are. Stop empties pi_, so another Launch can follow.
 */
#include "store_program_support.h"

#include <commctrl.h>

namespace storetest {

void CopyTree(const std::wstring& from, const std::wstring& to) {
    CreateDirectoryW(to.c_str(), nullptr);
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((from + L"\\*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return;
    do {
        const std::wstring name = fd.cFileName;
        // Without this skip "." would send the recursion into the same folder again and ".." into
        // its parent.
        if (name == L"." || name == L"..") continue;
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            CopyTree(from + L"\\" + name, to + L"\\" + name);
        else
            CopyFileW((from + L"\\" + name).c_str(), (to + L"\\" + name).c_str(), FALSE);
    } while (FindNextFileW(h, &fd));
    FindClose(h);
}

namespace {

struct WindowsOf {
    DWORD pid;
    std::vector<HWND> found;
};

BOOL CALLBACK CollectWindow(HWND w, LPARAM p) {
    auto* s = reinterpret_cast<WindowsOf*>(p);
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    wchar_t cls[64] = L"";
    GetClassNameW(w, cls, 64);
    if (pid == s->pid && wcscmp(cls, L"wareloom.skin.dialog") == 0 && IsWindowVisible(w)) s->found.push_back(w);
    return TRUE;
}

}  // namespace

std::vector<HWND> SkinWindows(DWORD pid) {
    WindowsOf s{pid, {}};
    EnumWindows(&CollectWindow, reinterpret_cast<LPARAM>(&s));
    return s.found;
}

void StoreProgramFixture::LayOut() {
    ASSERT_FALSE(tmp_.path().empty());
    folder_ = tmp_.Path(L"Wareloom");
    CopyTree(STORE_DIST_DIR, folder_);
    for (const wchar_t* p : {L"zelrun.exe", L"loomtray.exe", L"loomfplayer.exe", L"zavoclient.dll", L"zavo_setup.exe"})
        ASSERT_TRUE(CopyFileW((std::wstring(STORE_STANDIN_DIR) + L"\\" + p).c_str(), (folder_ + L"\\" + p).c_str(), FALSE))
            << wltest::Utf8(p);
    app_ = folder_ + L"\\wareloom.exe";
}

void StoreProgramFixture::Register(bool on) {
    RunAndWait(L"C:\\windows\\system32\\regsvr32.exe",
               std::wstring(L"regsvr32.exe /s ") + (on ? L"" : L"/u ") + L"\"" + folder_ + L"\\shelvant.dll\"");
}

void StoreProgramFixture::Launch(const std::wstring& args) {
    std::wstring cmd = args;
    // CreateProcessW may write into its command line, so it gets a terminated buffer of its own
    // and not the caller's string.
    cmd.push_back(L'\0');
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    ASSERT_TRUE(CreateProcessW(app_.c_str(), &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, folder_.c_str(), &si, &pi_));
    ASSERT_TRUE(wltest::WaitFor([&] { return !SkinWindows(pi_.dwProcessId).empty(); }, 30000));
    main_ = SkinWindows(pi_.dwProcessId)[0];
    view_ = GetDlgItem(main_, 1000);
    ASSERT_NE(view_, nullptr);
}

void StoreProgramFixture::Stop(DWORD graceMs) {
    if (!pi_.hProcess) return;
    // A wait of zero only asks whether the process still runs. One that has already ended just
    // needs its handles closed.
    if (WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT) {
        RunAndWait(app_, L"-killinstance");
        if (WaitForSingleObject(pi_.hProcess, graceMs) == WAIT_TIMEOUT) TerminateProcess(pi_.hProcess, 1);
    }
    CloseHandle(pi_.hProcess);
    CloseHandle(pi_.hThread);
    pi_ = PROCESS_INFORMATION{};
}

int StoreProgramFixture::ListCount() {
    return static_cast<int>(SendMessageW(GetDlgItem(view_, 8100), LVM_GETITEMCOUNT, 0, 0));
}

void StoreProgramFixture::CloseBoxes() {
    // A box's one button sits in the middle of its footer.
    for (HWND w : SkinWindows(pi_.dwProcessId)) {
        if (w == main_) continue;
        HWND boxView = GetDlgItem(w, 1000);
        RECT rc;
        GetClientRect(boxView, &rc);
        // A client rectangle starts at 0, 0, so right and bottom are its size: a box of 400 by 200
        // is clicked at 200, 178.
        const LPARAM at = MAKELPARAM(rc.right / 2, rc.bottom - 22);
        PostMessageW(boxView, WM_MOUSEMOVE, 0, at);
        PostMessageW(boxView, WM_LBUTTONDOWN, MK_LBUTTON, at);
        PostMessageW(boxView, WM_LBUTTONUP, 0, at);
    }
    // The clicks are posted and handled later by the store, so the boxes are still open when the
    // loop ends.
    ASSERT_TRUE(wltest::WaitFor([&] { return SkinWindows(pi_.dwProcessId).size() == 1; }, 10000));
}

}  // namespace storetest
