// Saves what a window shows on the screen as a 24-bit BMP, for screenshots that a person
// looks at (tests write them where WARELOOM_SHOT_DIR points).
#pragma once

#include <windows.h>

#include <string>

namespace wltest {

bool SaveWindowBmp(HWND wnd, const std::wstring& path);

}  // namespace wltest
