// The real wareloom.exe in a laid-out program folder: the engine registered, the real
// download.dll, the companion programs replaced by recorders. One store at a time: the
// single-instance block is per session.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "store_program_support.h"
#include "test_env.h"

using storetest::RunAndWait;
using storetest::SkinWindows;
using wltest::Utf8;
using wltest::WaitFor;

namespace {

class StoreProgram : public storetest::StoreProgramFixture {
protected:
    void SetUp() override {
        LayOut();
        ASSERT_FALSE(HasFatalFailure());
        journal_ = tmp_.Path(L"journal.txt");
        SetEnvironmentVariableW(L"WARELOOM_RECORDER_JOURNAL", journal_.c_str());
        Register(true);
    }
    void TearDown() override {
        Stop();
        Register(false);
        SetEnvironmentVariableW(L"WARELOOM_RECORDER_JOURNAL", nullptr);
    }
    void Stop() { StoreProgramFixture::Stop(10000); }
    std::string Journal() {
        std::string bytes;
        wltest::ReadWholeFile(journal_, &bytes);
        return bytes;
    }
    void Search(const wchar_t* text) {
        HWND edit = GetDlgItem(view_, 8101);
        SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text));
        PostMessageW(edit, WM_CHAR, VK_RETURN, 0);
    }

    std::wstring journal_;
};

}  // namespace

TEST_F(StoreProgram, ShowsTheCatalogueAndFollowsCategoryAndSearch) {
    Launch(L"\"" + app_ + L"\"");
    ASSERT_TRUE(WaitFor([&] { return ListCount() == 51; }, 30000)) << ListCount();
    // The laid-out folder carries the empty log folder, which the engine writes into but
    // never creates.
    WIN32_FIND_DATAW found;
    HANDLE logs = FindFirstFileW((folder_ + L"\\log\\*.log").c_str(), &found);
    EXPECT_NE(logs, INVALID_HANDLE_VALUE) << "no engine log in " << Utf8(folder_) << "\\log";
    if (logs != INVALID_HANDLE_VALUE) FindClose(logs);
    // The companions, each by its full path.
    const std::string zelrun = "\"" + Utf8(folder_) + "\\zelrun.exe\" -s";
    ASSERT_TRUE(WaitFor([&] { return Journal().find(zelrun) != std::string::npos; }, 10000)) << Journal();
    ASSERT_TRUE(WaitFor([&] { return Journal().find(Utf8(folder_) + "\\loomtray.exe") != std::string::npos; }, 10000));

    // A click on the second category row ("ゲーム", 12 items) through the list's mouse messages.
    HWND categories = GetDlgItem(view_, 8128);
    // The lists show once the start-up thread has ended, a moment after they are filled.
    ASSERT_TRUE(WaitFor([&] { return IsWindowVisible(categories) != FALSE; }, 10000));
    const LPARAM row1 = MAKELPARAM(40, 31 + 15);
    PostMessageW(categories, WM_LBUTTONDOWN, MK_LBUTTON, row1);
    PostMessageW(categories, WM_LBUTTONUP, 0, row1);
    EXPECT_TRUE(WaitFor([&] { return ListCount() == 12; }, 10000)) << ListCount();

    Search(L"星海");
    EXPECT_TRUE(WaitFor([&] { return ListCount() >= 1 && ListCount() < 12; }, 10000)) << ListCount();

    // A second start brings the minimised store back and ends with 0.
    ShowWindow(main_, SW_MINIMIZE);
    ASSERT_TRUE(WaitFor([&] { return IsIconic(main_) != FALSE; }, 5000));
    EXPECT_EQ(RunAndWait(app_, L"\"" + app_ + L"\""), 0u);
    EXPECT_TRUE(WaitFor([&] { return !IsIconic(main_); }, 5000));

    EXPECT_EQ(RunAndWait(app_, L"-killinstance"), 0u);
    EXPECT_EQ(WaitForSingleObject(pi_.hProcess, 15000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeProcess(pi_.hProcess, &code);
    EXPECT_EQ(code, 0u);
}

TEST_F(StoreProgram, StartedFromTheTraySkipsTheUpdateProgram) {
    Launch(L"-BYTRAY");
    ASSERT_TRUE(WaitFor([&] { return Journal().find("loomtray.exe") != std::string::npos; }, 10000));
    Sleep(500);
    EXPECT_EQ(Journal().find("zelrun.exe"), std::string::npos) << Journal();
}

TEST_F(StoreProgram, EngineMissingAnswersASearchWithItsBoxAndKeepsItAgainstKill) {
    struct Case {
        const char* name;
        bool unregister, removeDownloader;
    } cases[] = {{"engine not registered", true, false}, {"download.dll absent", false, true}};
    for (const Case& c : cases) {
        if (c.unregister) Register(false);
        if (c.removeDownloader) {
            ASSERT_TRUE(DeleteFileW((folder_ + L"\\download.dll").c_str()));
        }
        Launch(L"\"" + app_ + L"\"");
        Sleep(1500);
        EXPECT_EQ(ListCount(), 0) << c.name;
        Search(L"soft");
        ASSERT_TRUE(WaitFor([&] { return SkinWindows(pi_.dwProcessId).size() == 2; }, 10000)) << c.name;
        // A close command from another process waits while the box is open.
        EXPECT_EQ(RunAndWait(app_, L"-killinstance"), 0u);
        EXPECT_EQ(WaitForSingleObject(pi_.hProcess, 1500), static_cast<DWORD>(WAIT_TIMEOUT)) << c.name;
        CloseBoxes();
        ASSERT_FALSE(HasFatalFailure()) << c.name;
        Stop();
        if (c.unregister) Register(true);
    }
}

namespace {

// A window of this test process that counts the system commands it receives.
LRESULT CALLBACK CountCommands(HWND w, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_SYSCOMMAND) {
        SetWindowLongPtrW(w, GWLP_USERDATA, GetWindowLongPtrW(w, GWLP_USERDATA) + 1);
        return 0;
    }
    return DefWindowProcW(w, msg, wParam, lParam);
}

}  // namespace

TEST_F(StoreProgram, ActsOnTheBlockOnlyForAStoreWindow) {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = &CountCommands;
    wc.lpszClassName = L"wareloom.test.impostor";
    RegisterClassW(&wc);
    HWND impostor = CreateWindowExW(0, wc.lpszClassName, L"Wareloom", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200, 100,
                                    nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(impostor, nullptr);
    HANDLE block = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4,
                                      L"{36FF0DD1-894B-4b45-9DBE-75EC77C85AA3}");
    ASSERT_NE(block, nullptr);
    auto* view = static_cast<volatile LONG*>(MapViewOfFile(block, FILE_MAP_ALL_ACCESS, 0, 0, 4));
    ASSERT_NE(view, nullptr);
    *view = static_cast<LONG>(HandleToULong(impostor));
    // Both a close and a normal start end at once without touching a window that is not a store's.
    EXPECT_EQ(RunAndWait(app_, L"-killinstance"), 0u);
    EXPECT_EQ(RunAndWait(app_, L"\"" + app_ + L"\""), 0u);
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
    EXPECT_EQ(GetWindowLongPtrW(impostor, GWLP_USERDATA), 0);
    EXPECT_TRUE(IsWindowVisible(impostor));
    EXPECT_EQ(Journal().find("zelrun.exe"), std::string::npos);
    UnmapViewOfFile(const_cast<LONG*>(view));
    CloseHandle(block);
    DestroyWindow(impostor);
}
