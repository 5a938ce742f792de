// The real wareloom.exe in a laid-out program folder, for the tests that run the program:
// the folder made from the distribution with the companions replaced by recorders, the
// engine registered there, the store started and its main window found, and ended again.
// One store at a time: the single-instance block is per session.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "test_env.h"

namespace storetest {

void CopyTree(const std::wstring& from, const std::wstring& to);
using wltest::RunAndWait;
// The visible skinned windows of a process.
std::vector<HWND> SkinWindows(DWORD pid);

class StoreProgramFixture : public ::testing::Test {
protected:
    // folder_ from the distribution with the recorders in the companions' place, app_ in it.
    void LayOut();
    void Register(bool on);
    // Starts the store with `args` as its whole command line and finds its main window.
    void Launch(const std::wstring& args);
    // Ends a running store through "-killinstance", then by force after `graceMs`.
    void Stop(DWORD graceMs);
    // Rows of the catalogue list.
    int ListCount();
    // Clicks the one button of every open box and waits until only the main window is left.
    void CloseBoxes();

    wltest::TempFolder tmp_;
    std::wstring folder_, app_;
    PROCESS_INFORMATION pi_ = {};
    HWND main_ = nullptr, view_ = nullptr;
};

}  // namespace storetest
