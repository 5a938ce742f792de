// Saves what a window shows on the screen as a 24-bit BMP, for screenshots that a person
// looks at (tests write them where WARELOOM_SHOT_DIR points).
#pragma once

#include <windows.h>

#include <string>

namespace wltest {

bool SaveWindowBmp(HWND wnd, const std::wstring& path);

// The folder screenshots go to (WARELOOM_SHOT_DIR), or empty when none are to be taken.
std::wstring ShotFolder();

// Saves the window as NAME.bmp in the shot folder; false without a folder or on failure.
bool SaveShot(HWND wnd, const std::wstring& name);

}  // namespace wltest
