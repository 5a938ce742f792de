// Visual-style functions looked up at run time (uxtheme is never loaded by us, only used
// when the process already has it), and the cut-corner region of top-level skinned windows.
#pragma once

#include <windows.h>

#include "window.h"

typedef HANDLE SkHTheme;

struct SkThemeApi {
    SkHTheme(WINAPI* OpenThemeData)(HWND, LPCWSTR) = nullptr;
    HRESULT(WINAPI* CloseThemeData)(SkHTheme) = nullptr;
    HRESULT(WINAPI* DrawThemeBackground)(SkHTheme, HDC, int, int, const RECT*, const RECT*) = nullptr;
    HRESULT(WINAPI* SetWindowTheme)(HWND, LPCWSTR, LPCWSTR) = nullptr;
    bool found = false;
    // Filled once, at the first call, from uxtheme.dll when it is already loaded.
    static const SkThemeApi& Instance();
};

HRESULT SkSetWindowTheme(HWND wnd, LPCWSTR subApp, LPCWSTR subIdList);
SkHTheme SkOpenThemeData(HWND wnd, LPCWSTR classList);
HRESULT SkCloseThemeData(SkHTheme theme);
HRESULT SkDrawThemeBackground(SkHTheme theme, HDC dc, int part, int state, const RECT* rc, const RECT* clip);

// Theme of the "BUTTON" class for check and radio boxes, opened at first need.
class SkButtonTheme {
public:
    SkButtonTheme() = default;
    ~SkButtonTheme() { Close(); }
    SkButtonTheme(const SkButtonTheme&) = delete;
    SkButtonTheme& operator=(const SkButtonTheme&) = delete;
    // True when this call obtained a handle; false when one was there or none is available.
    bool Open();
    void Close();
    SkHTheme Handle() const { return theme_; }

private:
    SkHTheme theme_ = nullptr;
};

// Window class styles of skinned dialogs: drop shadow from XP (5.1) on.
UINT SkDialogClassStyle();

// Cuts the window's corners (two pixels and one) at every change of the client size.
// Chain it into the window's map; it lets WM_SIZE go on to the other handlers.
class CWHRoundRectFrameHelper : public wlwin::CMessageMap {
public:
    void OnSize(HWND wnd, UINT type, int width, int height);
    // The region for a client rectangle (l, t, r, b) in window coordinates; caller owns it.
    static HRGN BuildRegion(const RECT& rc);

    // Handles WM_SIZE and still lets it go on (answers false).
    BOOL ProcessWindowMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result,
                              DWORD mapId) override {
        (void)result;
        (void)mapId;
        if (msg == WM_SIZE) OnSize(wnd, static_cast<UINT>(wParam), LOWORD(lParam), HIWORD(lParam));
        return FALSE;
    }

public:
    // Used when OnSize is called without a window.
    HWND hWnd_ = nullptr;
    WORD lastWidth_ = 0;
    WORD lastHeight_ = 0;
    bool sized_ = false;
};
