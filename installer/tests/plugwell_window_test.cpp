// plugwell's windows (amd64-ansi build) under Xvfb, with a window of the test as the
// installer's: the background behind it, the splash and the warning dialog. What the
// background paints is read back through WM_PRINTCLIENT, so windows of other tests on the
// same display cannot change the pixels; a small driver finds and clicks the modal windows.
#include "plugin_harness.h"
#include "plugwell.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace {

using wltest::WaitFor;

constexpr COLORREF kUnpainted = RGB(1, 2, 3);
// Bitmap 102 (make_bitmaps.py): quarters, a magenta square, a white corner mark.
constexpr COLORREF kTopLeft = RGB(30, 60, 120);
constexpr COLORREF kTopRight = RGB(200, 40, 40);
constexpr COLORREF kMagenta = RGB(255, 0, 255);
constexpr COLORREF kCorner = RGB(255, 255, 255);

// Messages for this thread's windows until `ms` have passed.
void Pump(int ms = 100) {
    const DWORD end = GetTickCount() + static_cast<DWORD>(ms);
    do {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        Sleep(10);
    } while (static_cast<LONG>(end - GetTickCount()) > 0);
}

// What a window paints, read into a bitmap of its client size first filled with kUnpainted.
class Capture {
public:
    explicit Capture(HWND window) {
        RECT client{};
        GetClientRect(window, &client);
        width_ = client.right;
        height_ = client.bottom;
        HDC screen = GetDC(nullptr);
        dc_ = CreateCompatibleDC(screen);
        bitmap_ = CreateCompatibleBitmap(screen, width_ > 0 ? width_ : 1, height_ > 0 ? height_ : 1);
        ReleaseDC(nullptr, screen);
        old_ = SelectObject(dc_, bitmap_);
        HBRUSH brush = CreateSolidBrush(kUnpainted);
        FillRect(dc_, &client, brush);
        DeleteObject(brush);
        SendMessageW(window, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc_), PRF_CLIENT);
    }
    ~Capture() {
        SelectObject(dc_, old_);
        DeleteObject(bitmap_);
        DeleteDC(dc_);
    }
    COLORREF At(int x, int y) const { return GetPixel(dc_, x, y); }
    int width() const { return width_; }
    int height() const { return height_; }

private:
    int width_ = 0, height_ = 0;
    HDC dc_ = nullptr;
    HBITMAP bitmap_ = nullptr;
    HGDIOBJ old_ = nullptr;
};

LRESULT CALLBACK InstallerWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(window, message, wParam, lParam);
}

struct WindowSearch {
    const std::function<bool(HWND)>* match;
    HWND found;
};

BOOL CALLBACK MatchOwnWindow(HWND window, LPARAM lParam) {
    auto* search = reinterpret_cast<WindowSearch*>(lParam);
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    if (pid != GetCurrentProcessId() || !IsWindowVisible(window) || !(*search->match)(window)) return TRUE;
    search->found = window;
    return FALSE;
}

// The top-level window of this process that `match` accepts, or null.
HWND FindOwnWindow(const std::function<bool(HWND)>& match) {
    WindowSearch search{&match, nullptr};
    EnumWindows(MatchOwnWindow, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

std::wstring ClassOf(HWND window) {
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    return name;
}
std::wstring CaptionOf(HWND window) {
    wchar_t text[256] = {};
    GetWindowTextW(window, text, 256);
    return text;
}

// A dialog of this process by class "#32770" and caption (and, when given, the text of
// its control `id`), waited for.
HWND WaitDialog(const std::wstring& caption, int id = 0, const std::wstring& text = L"") {
    HWND found = nullptr;
    WaitFor([&] {
        found = FindOwnWindow([&](HWND w) {
            if (ClassOf(w) != L"#32770" || CaptionOf(w) != caption) return false;
            if (!id) return true;
            wchar_t control[256] = {};
            GetDlgItemTextW(w, id, control, 256);
            return text == control;
        });
        return found != nullptr;
    });
    return found;
}

void Click(HWND dialog, int id) {
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
}

BOOL CALLBACK CollectWindow(HWND window, LPARAM lParam) {
    reinterpret_cast<std::vector<HWND>*>(lParam)->push_back(window);
    return TRUE;
}

// The background lies right behind the installer: the next window of this process below
// it. Windows of other tests on the display may come between at any moment, and they move
// while we look: the order is read in one snapshot (EnumWindows), as a walk window by
// window could jump when one of theirs is raised under it.
// A miss names the window of this process found first, and whether the background is above.
::testing::AssertionResult RightBehind(HWND installer, HWND background) {
    std::vector<HWND> order;
    EnumWindows(CollectWindow, reinterpret_cast<LPARAM>(&order));
    bool below = false, above = false;
    for (HWND w : order) {
        if (w == installer) {
            below = true;
            continue;
        }
        if (!below) {
            above = above || w == background;
            continue;
        }
        if (w == background) return ::testing::AssertionSuccess();
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        if (pid == GetCurrentProcessId())
            return ::testing::AssertionFailure() << "below the installer first lies " << wltest::Utf8(ClassOf(w)) << " "
                                                 << wltest::Utf8(CaptionOf(w)) << (IsWindowVisible(w) ? " (shown)" : " (hidden)");
    }
    return ::testing::AssertionFailure() << "the background lies " << (above ? "above" : "nowhere below") << " the installer";
}

HWND OwnSplash() {
    return FindOwnWindow([](HWND w) { return ClassOf(w) == L"_sp"; });
}

class PlugwellWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { plugin_ = new harness::Plugin(L"amd64-ansi", L"plugwell.dll"); }
    static void TearDownTestSuite() {
        delete plugin_;
        plugin_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(plugin_->Loaded());
        WNDCLASSW wc{};
        wc.lpfnWndProc = InstallerWindowProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        wc.lpszClassName = L"PlugwellTestInstaller";
        RegisterClassW(&wc);
        // Another window of ours below the installer: the background must come between.
        decoy_ = CreateWindowExW(0, L"PlugwellTestInstaller", L"Decoy", WS_POPUP | WS_VISIBLE, 0, 0, 40, 40, nullptr,
                                 nullptr, GetModuleHandleW(nullptr), nullptr);
        ASSERT_TRUE(decoy_);
        installer_ = CreateWindowExW(0, L"PlugwellTestInstaller", L"Installer", WS_OVERLAPPEDWINDOW, 300, 250, 480, 360,
                                     nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
        ASSERT_TRUE(installer_);
        ShowWindow(installer_, SW_SHOW);
        Pump();
        screenW_ = GetSystemMetrics(SM_CXSCREEN);
        screenH_ = GetSystemMetrics(SM_CYSCREEN);
    }
    void TearDown() override {
        Background("BGImage_Destroy");
        DestroyWindow(installer_);
        DestroyWindow(decoy_);
        Pump(50);
    }

    // A background export over the one stack that the whole family shares, as the
    // installer's is; gives what it pushed, top first.
    std::vector<std::string> Background(const char* name, const std::vector<std::string>& arguments = {},
                                        HWND parent = nullptr) {
        harness::StackExport function = plugin_->Export(name);
        if (!function) return {"<no export>"};
        bgStack_.Push("below");
        for (auto it = arguments.rbegin(); it != arguments.rend(); ++it) bgStack_.Push(*it);
        bgStack_.Call(function, parent ? parent : installer_);
        std::vector<std::string> pushed;
        std::string text;
        while (bgStack_.Pop(&text) && text != "below") pushed.push_back(text);
        EXPECT_EQ("below", text) << name << " popped more than its arguments";
        Pump(50);
        return pushed;
    }
    // A modal export (splash, warning, boxes) over a stack of its own.
    std::vector<std::string> Modal(const char* name, const std::vector<std::string>& arguments = {}) {
        harness::Installer stack;
        for (auto it = arguments.rbegin(); it != arguments.rend(); ++it) stack.Push(*it);
        stack.Call(plugin_->Export(name), installer_);
        return stack.PopAll();
    }
    // This process's background window (other tests on the display may have theirs), from
    // one snapshot of the windows: theirs come and go while we look.
    static HWND BackgroundWindow() {
        std::vector<HWND> order;
        EnumWindows(CollectWindow, reinterpret_cast<LPARAM>(&order));
        for (HWND w : order) {
            DWORD pid = 0;
            GetWindowThreadProcessId(w, &pid);
            if (pid == GetCurrentProcessId() && ClassOf(w) == L"NSISBGImage") return w;
        }
        return nullptr;
    }
    static RECT RectOf(HWND window) {
        RECT r{};
        GetWindowRect(window, &r);
        return r;
    }
    std::vector<std::string> Gradient(const std::vector<std::string>& colours) {
        std::vector<std::string> arguments = {"/GRADIENT"};
        arguments.insert(arguments.end(), colours.begin(), colours.end());
        return Background("BGImage_SetBg", arguments);
    }

    static harness::Plugin* plugin_;
    harness::Installer bgStack_;
    HWND installer_ = nullptr;
    HWND decoy_ = nullptr;
    int screenW_ = 0, screenH_ = 0;
};

harness::Plugin* PlugwellWindowTest::plugin_ = nullptr;

const std::vector<std::string> kSuccess = {"success"};

TEST_F(PlugwellWindowTest, GradientBandsBehindTheInstaller) {
    Background("BGImage_SetReturn", {"on"});
    ASSERT_EQ(kSuccess, Gradient({"0", "0x20", "200", "255", "128", "010"}));
    HWND background = BackgroundWindow();
    ASSERT_TRUE(background);
    const RECT r = RectOf(background);
    EXPECT_EQ(0, r.left);
    EXPECT_EQ(0, r.top);
    EXPECT_EQ(screenW_, r.right);
    EXPECT_EQ(screenH_, r.bottom);
    EXPECT_TRUE(RightBehind(installer_, background));
    EXPECT_EQ(WS_EX_TOOLWINDOW, GetWindowLongW(background, GWL_EXSTYLE) & WS_EX_TOOLWINDOW);
    Background("BGImage_Redraw");
    EXPECT_TRUE(IsWindowVisible(background));
    EXPECT_NE(background, GetForegroundWindow());

    const std::vector<COLORREF> bands = plugwell::GradientBands(RGB(0, 32, 200), RGB(255, 128, 8), screenH_);
    Capture capture(background);
    for (int y = 0; y < screenH_; y += 37)
        for (int x : {0, screenW_ / 2, screenW_ - 1})
            ASSERT_EQ(bands[static_cast<size_t>(y / 4)], capture.At(x, y)) << x << "," << y;
    EXPECT_EQ(RGB(0, 32, 200), capture.At(5, 0));
}

TEST_F(PlugwellWindowTest, TiledBitmapRepeatsAcrossTheScreen) {
    Background("BGImage_SetReturn", {"ON"});
    ASSERT_EQ(kSuccess, Background("BGImage_SetBg", {"/tiled", "C:\\any\\name.bmp"}));
    HWND background = BackgroundWindow();
    ASSERT_TRUE(background);
    EXPECT_EQ(screenW_, RectOf(background).right - RectOf(background).left);
    Capture capture(background);
    for (int ty = 0; ty < screenH_; ty += 80)
        for (int tx = 0; tx < screenW_; tx += 100) {
            ASSERT_EQ(kCorner, capture.At(tx, ty)) << tx << "," << ty;
            if (tx + 60 < screenW_ && ty + 30 < screenH_) {
                ASSERT_EQ(kTopLeft, capture.At(tx + 5, ty + 5)) << tx << "," << ty;
                ASSERT_EQ(kTopRight, capture.At(tx + 60, ty + 5)) << tx << "," << ty;
                ASSERT_EQ(kMagenta, capture.At(tx + 40, ty + 30)) << tx << "," << ty;
            }
        }
}

TEST_F(PlugwellWindowTest, PathAloneGivesACentredWindowOfTheBitmapsSize) {
    Background("BGImage_SetReturn", {"on"});
    ASSERT_EQ(kSuccess, Background("BGImage_SetBg", {"C:\\setup\\back.bmp"}));
    const RECT r = RectOf(BackgroundWindow());
    EXPECT_EQ((screenW_ - 100) / 2, r.left);
    EXPECT_EQ((screenH_ - 80) / 2, r.top);
    EXPECT_EQ(100, r.right - r.left);
    EXPECT_EQ(80, r.bottom - r.top);
    // Without a window yet and without a parent, nothing is made.
    Background("BGImage_Destroy");
    EXPECT_EQ(nullptr, BackgroundWindow());
    bgStack_.Push("on");
    bgStack_.Call(plugin_->Export("BGImage_SetReturn"));
    bgStack_.Push("C:\\back.bmp");
    bgStack_.Call(plugin_->Export("BGImage_SetBg"), nullptr);
    std::string text;
    ASSERT_TRUE(bgStack_.Pop(&text));
    EXPECT_EQ("can't find parent window", text);
    EXPECT_EQ(nullptr, BackgroundWindow());
}

TEST_F(PlugwellWindowTest, ImageLayersOpaqueAndTransparent) {
    Background("BGImage_SetReturn", {"on"});
    ASSERT_EQ(kSuccess, Gradient({"40", "40", "40", "40", "40", "40"}));  // one flat colour
    const COLORREF grey = RGB(40, 40, 40);
    EXPECT_EQ(kSuccess, Background("BGImage_AddImage", {"C:\\img.bmp", "-120", "10"}));
    EXPECT_EQ(kSuccess,
              Background("BGImage_AddImage", {"/TRANSPARENT", "255", "0", "0xFF", "C:\\img.bmp", "200", "-300"}));
    Capture capture(BackgroundWindow());
    // x = -120: the left edge 120 pixels from the right edge.
    const int left = screenW_ - 120;
    EXPECT_EQ(grey, capture.At(left - 1, 15));
    EXPECT_EQ(kCorner, capture.At(left, 10));
    EXPECT_EQ(kTopLeft, capture.At(left + 5, 15));
    EXPECT_EQ(kMagenta, capture.At(left + 40, 40));  // opaque: magenta is drawn
    EXPECT_EQ(grey, capture.At(left + 100, 15));
    // Transparent: the background shows through the magenta square only.
    const int top = screenH_ - 300;
    EXPECT_EQ(kTopLeft, capture.At(205, top + 5));
    EXPECT_EQ(kTopRight, capture.At(260, top + 5));
    EXPECT_EQ(grey, capture.At(240, top + 40));
    EXPECT_EQ(grey, capture.At(230, top + 25));
}

TEST_F(PlugwellWindowTest, TransparentMagentaShowsTheGradient) {
    Background("BGImage_SetReturn", {"on"});
    ASSERT_EQ(kSuccess, Gradient({"0", "0", "0", "0", "0", "255"}));
    ASSERT_EQ(kSuccess, Background("BGImage_AddImage", {"/TRANSPARENT", "255", "0", "255", "x", "400", "500"}));
    const std::vector<COLORREF> bands = plugwell::GradientBands(RGB(0, 0, 0), RGB(0, 0, 255), screenH_);
    Capture capture(BackgroundWindow());
    for (int y = 525; y < 555; y += 3) ASSERT_EQ(bands[static_cast<size_t>(y / 4)], capture.At(450, y)) << y;
    EXPECT_EQ(kTopLeft, capture.At(405, 505));
}

TEST_F(PlugwellWindowTest, TextLayerDrawsInItsRectangleOnly) {
    Background("BGImage_SetReturn", {"on"});
    ASSERT_EQ(kSuccess, Gradient({"0", "0", "0", "0", "0", "0"}));
    HFONT font = CreateFontA(-40, 0, 0, 0, FW_BOLD, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, "DejaVu Sans");
    ASSERT_EQ(kSuccess, Background("BGImage_AddText", {"Wareloom & friends installing now",
                                                       std::to_string(reinterpret_cast<LONG_PTR>(font)), "255", "255",
                                                       "0", "100", "100", "-100", "300"}));
    Capture capture(BackgroundWindow());
    int yellow = 0, outside = 0;
    for (int y = 0; y < screenH_; y += 2)
        for (int x = 0; x < screenW_; x += 2) {
            const COLORREF c = capture.At(x, y);
            const bool inside = x >= 100 && x < screenW_ - 100 && y >= 100 && y < 300;
            if (c == RGB(255, 255, 0)) (inside ? yellow : outside)++;
            if (!inside && c != RGB(0, 0, 0)) ++outside;
        }
    EXPECT_GT(yellow, 200);
    EXPECT_EQ(0, outside);
    DeleteObject(font);
}

TEST_F(PlugwellWindowTest, ResultsOffPushesNothing) {
    Background("BGImage_SetReturn", {"off"});
    EXPECT_TRUE(Gradient({"1", "2", "3", "4", "5", "6"}).empty());
    EXPECT_TRUE(Background("BGImage_AddImage", {"x", "1", "2"}).empty());
    EXPECT_TRUE(Background("BGImage_AddText", {"t", "0", "1", "2", "3", "0", "0", "9", "9"}).empty());
    EXPECT_TRUE(BackgroundWindow());
    // Sound pops what it names and returns; there is no audio device to hear it.
    EXPECT_TRUE(Background("BGImage_Sound", {"/WAIT", "/LOOP", "C:\\none.wav"}).empty());
    EXPECT_TRUE(Background("BGImage_Sound", {"/loop", "C:\\none.wav"}).empty());
    EXPECT_TRUE(Background("BGImage_Sound", {"/STOP"}).empty());
}

TEST_F(PlugwellWindowTest, MissingArgumentsReuseTheTextPoppedLast) {
    Background("BGImage_SetReturn", {"on"});
    // Every colour text after the first red is missing: each reads as the last text, "0x40".
    bgStack_.Push("0x40");
    bgStack_.Push("/GRADIENT");
    bgStack_.Call(plugin_->Export("BGImage_SetBg"), installer_);
    std::string text;
    ASSERT_TRUE(bgStack_.Pop(&text));
    EXPECT_EQ("success", text);
    EXPECT_TRUE(bgStack_.Empty());
    Capture capture(BackgroundWindow());
    EXPECT_EQ(RGB(0x40, 0x40, 0x40), capture.At(3, 3));
}

TEST_F(PlugwellWindowTest, ClearStopsPaintingDestroyRestoresTheInstaller) {
    const LONG_PTR originalProc = GetWindowLongPtrW(installer_, GWLP_WNDPROC);
    Background("BGImage_SetReturn", {"on"});
    ASSERT_EQ(kSuccess, Gradient({"10", "20", "30", "10", "20", "30"}));
    ASSERT_EQ(kSuccess, Background("BGImage_AddImage", {"x", "0", "0"}));
    HWND background = BackgroundWindow();
    EXPECT_NE(originalProc, GetWindowLongPtrW(installer_, GWLP_WNDPROC));
    Background("BGImage_Redraw");

    // The installer moves: the background stays right behind it.
    SetWindowPos(installer_, HWND_TOP, 50, 60, 0, 0, SWP_NOSIZE);
    Pump();
    EXPECT_TRUE(RightBehind(installer_, background));
    // Something tries to raise the background: it stays behind the installer.
    SetWindowPos(background, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    Pump();
    EXPECT_TRUE(RightBehind(installer_, background));
    // Activated from outside (a focus event, the next window after one that went away):
    // the installer takes the activation, the background stays behind it.
    SetForegroundWindow(background);
    EXPECT_NE(background, GetActiveWindow());
    // The hand-back that follows the activation's own raise is posted: waited for.
    EXPECT_TRUE(WaitFor([&] { return GetActiveWindow() != background && RightBehind(installer_, background); }, 30000, true));
    EXPECT_TRUE(RightBehind(installer_, background));
    ShowWindow(installer_, SW_MINIMIZE);
    Pump();
    EXPECT_FALSE(IsWindowVisible(background));
    ShowWindow(installer_, SW_RESTORE);
    Pump();
    EXPECT_TRUE(IsWindowVisible(background));

    Background("BGImage_Clear");
    {
        Capture capture(background);
        for (int y = 0; y < screenH_; y += 50)
            for (int x = 0; x < screenW_; x += 50) ASSERT_EQ(kUnpainted, capture.At(x, y)) << x << "," << y;
    }
    ASSERT_EQ(kSuccess, Gradient({"10", "20", "30", "10", "20", "30"}));
    EXPECT_EQ(RGB(10, 20, 30), Capture(background).At(5, 5));  // the image layer went with Clear

    Background("BGImage_Destroy");
    EXPECT_FALSE(IsWindow(background));
    EXPECT_EQ(nullptr, BackgroundWindow());
    EXPECT_EQ(originalProc, GetWindowLongPtrW(installer_, GWLP_WNDPROC));
    WNDCLASSA info{};
    EXPECT_FALSE(
        GetClassInfoA(reinterpret_cast<HINSTANCE>(GetModuleHandleW(plugin_->Path().c_str())), "NSISBGImage", &info));
    // A new background after Destroy makes a new window.
    ASSERT_EQ(kSuccess, Gradient({"1", "1", "1", "2", "2", "2"}));
    EXPECT_TRUE(BackgroundWindow());
}

TEST_F(PlugwellWindowTest, SplashEndsByTimeOrClick) {
    RECT seen{};
    std::thread watcher([&] {
        HWND splash = nullptr;
        WaitFor([&] {
            splash = OwnSplash();
            if (splash && IsWindowVisible(splash)) GetWindowRect(splash, &seen);
            return seen.right > seen.left;
        });
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ((std::vector<std::string>{"0"}), Modal("Splash_Show", {"500", "C:\\setup\\splash"}));
    const auto took = std::chrono::steady_clock::now() - start;
    watcher.join();
    EXPECT_GE(took, std::chrono::milliseconds(450));
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_EQ(320, seen.right - seen.left);
    EXPECT_EQ(200, seen.bottom - seen.top);
    EXPECT_EQ(nullptr, OwnSplash());

    std::thread clicker([] {
        HWND splash = nullptr;
        if (WaitFor([&] { return (splash = OwnSplash()) != nullptr; }))
            PostMessageW(splash, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(10, 10));
    });
    EXPECT_EQ((std::vector<std::string>{"1"}), Modal("Splash_Show", {"60000", "C:\\setup\\splash"}));
    clicker.join();
    // Nothing shown: the previous result again.
    EXPECT_EQ((std::vector<std::string>{"1"}), Modal("Splash_Show", {"0", "C:\\setup\\splash"}));
    EXPECT_EQ((std::vector<std::string>{"1"}), Modal("Splash_Show", {"500", ""}));
    EXPECT_EQ((std::vector<std::string>{"1"}), Modal("Splash_Show", {"x500", "C:\\setup\\splash"}));
}

const wchar_t kAsk[] = L"\u8be2\u95ee";   // 询问
const wchar_t kWarn[] = L"\u8b66\u544a";  // 警告

TEST_F(PlugwellWindowTest, WarningDialogLeaveOrContinueAfterTheSecondQuestion) {
    std::thread leave([] {
        HWND dialog = WaitDialog(kAsk);
        if (dialog) Click(dialog, 1);
    });
    EXPECT_EQ((std::vector<std::string>{"0"}), Modal("PopWarningDlg"));
    leave.join();

    bool stayedOpen = false;
    std::wstring question;
    std::thread go([&] {
        HWND dialog = WaitDialog(kAsk);
        if (!dialog) return;
        wchar_t text[64] = {};
        GetDlgItemTextW(dialog, 2, text, 64);
        question = text;
        Click(dialog, 2);
        HWND box = WaitDialog(kWarn);
        if (!box) return;
        Click(box, IDNO);
        WaitFor([&] { return !IsWindow(box); });
        Sleep(200);
        stayedOpen = IsWindow(dialog) && IsWindowVisible(dialog);
        Click(dialog, 2);
        box = WaitDialog(kWarn);
        if (box) Click(box, IDYES);
    });
    EXPECT_EQ((std::vector<std::string>{"1"}), Modal("PopWarningDlg"));
    go.join();
    EXPECT_TRUE(stayedOpen);
    EXPECT_EQ(L"\u7ee7\u7eed\u5b89\u88c5(&C)", question);  // 继续安装(&C)
}

TEST_F(PlugwellWindowTest, TestNsisShowsBothTextsThenPushesOneAndTwo) {
    std::thread dismiss([] {
        for (const wchar_t* text : {L"first text", L"second text"}) {
            HWND box = WaitDialog(L"", 0xFFFF, text);
            if (!box) return;
            Click(box, IDOK);
            WaitFor([&] { return !IsWindow(box); });
        }
    });
    EXPECT_EQ((std::vector<std::string>{"2", "1"}), Modal("TestNsis", {"first text", "second text"}));
    dismiss.join();
}

}  // namespace
