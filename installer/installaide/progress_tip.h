// The progress tip: a small top-most window with a bar and a line of text that counts from
// 0 to 100 % on its own while the installer checks the machine.
//
// Threads: the tip thread owns the dialog; the refresher thread moves the bar; the
// installer's thread calls the three functions. The record is written by the installer's
// thread before the others start, except the dialog handle, which the tip thread writes.
#pragma once
#include <windows.h>

namespace aide {

constexpr int kTipDialog = 101;
constexpr int kTipBar = 1001;
constexpr int kTipText = 1002;

void SetTipModule(HINSTANCE module) noexcept;
// Starts the tip thread with `text` (null: the default text); its handle, which the
// caller owns. A tip still shown is ended first.
HANDLE InitProgressTip(const wchar_t* text) noexcept;
void StartProgressTip() noexcept;
// Brings the bar to 100 % at once and closes the window; returns once the tip thread has
// ended (at most about 5 s), so that the library may be unloaded after it.
void UnInitProgressTip() noexcept;

}  // namespace aide
