#include "progress_tip.h"

#include <commctrl.h>

#include <cstdio>
#include <string>

namespace aide {
namespace {

constexpr DWORD kStepMs = 50;
constexpr DWORD kStopWaitMs = 5000;

struct ProgressTip {
    HWND volatile dialog = nullptr;
    DWORD tipThreadId = 0;
    HANDLE tipThread = nullptr;  // our own duplicate of the handle given to the caller
    HANDLE refresher = nullptr;
    HANDLE stop = nullptr;
    HANDLE created = nullptr;
    std::wstring text;
};

HINSTANCE g_module = nullptr;
ProgressTip g_tip;

DWORD WINAPI TipThread(void* argument) {
    auto* tip = static_cast<ProgressTip*>(argument);
    // The bar's class comes from the common controls, which the installer may not have
    // registered in this process.
    INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&controls);
    HWND dialog = CreateDialogParamW(g_module, MAKEINTRESOURCEW(kTipDialog), nullptr, nullptr, 0);
    tip->dialog = dialog;
    if (dialog) {
        // No taskbar button.
        SetWindowLongW(dialog, GWL_EXSTYLE, GetWindowLongW(dialog, GWL_EXSTYLE) ^ WS_EX_TOOLWINDOW);
        SetDlgItemTextW(dialog, kTipText, tip->text.c_str());
        ShowWindow(GetDlgItem(dialog, kTipText), SW_SHOW);
        ShowWindow(GetDlgItem(dialog, kTipBar), SW_SHOW);
        UpdateWindow(dialog);
    }
    SetEvent(tip->created);
    MSG message;
    for (;;) {
        if (PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE) && message.message == WM_QUIT) break;
        const BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got == -1) continue;
        if (got == 0) break;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    if (dialog) DestroyWindow(dialog);
    return 0;
}

void ShowStep(HWND bar, HWND label, const wchar_t* base, int step) {
    SendMessageW(bar, PBM_SETPOS, static_cast<WPARAM>(step), 0);
    wchar_t line[300];
    _snwprintf(line, 299, L"%ls\t%d%%", base, step);
    line[299] = L'\0';
    SetWindowTextW(label, line);
}

DWORD WINAPI RefresherThread(void* argument) {
    auto* tip = static_cast<ProgressTip*>(argument);
    WaitForSingleObject(tip->created, INFINITE);
    HWND dialog = tip->dialog;
    HWND bar = dialog ? GetDlgItem(dialog, kTipBar) : nullptr;
    if (!bar) return static_cast<DWORD>(-1);
    HWND label = GetDlgItem(dialog, kTipText);
    wchar_t base[260] = {};
    GetWindowTextW(label, base, 260);
    SendMessageW(bar, PBM_SETPOS, 0, 0);
    for (int step = 0; step <= 100; ++step) {
        if (WaitForSingleObject(tip->stop, 0) == WAIT_OBJECT_0) {
            // Stopped early: the rest of the count at once.
            for (; step <= 100; ++step) ShowStep(bar, label, base, step);
            return 0;
        }
        ShowStep(bar, label, base, step);
        Sleep(kStepMs);
    }
    WaitForSingleObject(tip->stop, INFINITE);
    return 0;
}

}  // namespace

void SetTipModule(HINSTANCE module) noexcept { g_module = module; }

HANDLE InitProgressTip(const wchar_t* text) noexcept {
    // One tip at a time: an earlier one would stay on screen, its threads running this
    // library's code, with nothing left to end them.
    if (g_tip.tipThread || g_tip.stop || g_tip.created || g_tip.refresher) UnInitProgressTip();
    try {
        g_tip.text = text ? text : L"Checking Environment, Please Wait...";
    } catch (...) {
        return nullptr;
    }
    g_tip.stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_tip.created = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, TipThread, &g_tip, 0, &g_tip.tipThreadId);
    if (thread &&
        !DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &g_tip.tipThread, SYNCHRONIZE, FALSE, 0))
        g_tip.tipThread = nullptr;
    return thread;
}

void StartProgressTip() noexcept {
    if (!g_tip.refresher && g_tip.created) g_tip.refresher = CreateThread(nullptr, 0, RefresherThread, &g_tip, 0, nullptr);
    if (g_tip.dialog) ShowWindow(g_tip.dialog, SW_SHOWNORMAL);
}

void UnInitProgressTip() noexcept {
    if (g_tip.stop) {
        SetEvent(g_tip.stop);
        if (g_tip.refresher) {
            WaitForSingleObject(g_tip.refresher, kStopWaitMs);
            CloseHandle(g_tip.refresher);
            g_tip.refresher = nullptr;
        }
        CloseHandle(g_tip.stop);
        g_tip.stop = nullptr;
    }
    g_tip.dialog = nullptr;
    if (g_tip.tipThread) {
        // The thread has its message queue once it signalled the dialog's creation. It
        // runs this library's code, so it must be gone before the library is unloaded;
        // it leaves its loop on WM_QUIT even when no dialog could be made.
        if (g_tip.created) WaitForSingleObject(g_tip.created, kStopWaitMs);
        PostThreadMessageW(g_tip.tipThreadId, WM_QUIT, 0, 0);
        WaitForSingleObject(g_tip.tipThread, kStopWaitMs);
        CloseHandle(g_tip.tipThread);
        g_tip.tipThread = nullptr;
    }
    if (g_tip.created) {
        CloseHandle(g_tip.created);
        g_tip.created = nullptr;
    }
}

}  // namespace aide
