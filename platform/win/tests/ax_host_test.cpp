// The ActiveX host window with the stand-in browser control behind "Shell.Explorer" (it
// journals what its host does), with names that make nothing, and with Wine's own browser.
#include <windows.h>
#include <exdisp.h>
#include <ole2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ax_host.h"
#include "test_env.h"

namespace {

const wchar_t kStandInClsid[] = L"{73A31692-DDE6-4C3F-BD26-7F37C13CE52E}";
const wchar_t kWineBrowserClsid[] = L"{8856F961-340A-11D0-A96B-00C04FD705A2}";

using wltest::ReadLines;

class AxHost : public ::testing::Test {
protected:
    // CoInitialize puts the test thread into a single-threaded apartment, which the host needs
    // before it can create a control.
    static void SetUpTestSuite() { CoInitialize(nullptr); }
    void SetUp() override {
        ASSERT_FALSE(tmp_.path().empty());
        journal_ = tmp_.Path(L"browser.txt");
        // Set before a test makes its first host, so that the control has a journal from its first
        // step.
        SetEnvironmentVariableW(L"WARELOOM_BROWSER_JOURNAL", journal_.c_str());
        ASSERT_TRUE(wlwin::AxHostRegister());
        ASSERT_TRUE(wlwin::AxHostRegister());  // a second call is harmless
        top_ = CreateWindowExW(0, L"STATIC", L"ax host test", WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, 0, 0, 500, 400,
                               nullptr, nullptr, nullptr, nullptr);
        ASSERT_TRUE(top_);
    }
    void TearDown() override {
        // A test that stopped at a failed ASSERT may leave its host behind; destroying the parent
        // destroys that host too, while the journal variable is still set.
        if (top_ && IsWindow(top_)) DestroyWindow(top_);
        SetEnvironmentVariableW(L"WARELOOM_BROWSER_JOURNAL", nullptr);
        SetEnvironmentVariableW(L"WARELOOM_BROWSER_REFUSE", nullptr);
    }
    // The window text names the control, so creating the window also creates the control; null
    // text gives an empty host. For a child window the menu argument carries its id, here 3000.
    HWND MakeHost(const wchar_t* text, int w = 300, int h = 200) {
        return CreateWindowExW(0, L"AtlAxWin90", text, WS_CHILD | WS_VISIBLE, 10, 10, w, h, top_,
                               reinterpret_cast<HMENU>(3000), nullptr, nullptr);
    }
    std::vector<std::string> Journal() const { return ReadLines(journal_); }

    wltest::TempFolder tmp_;
    std::wstring journal_;
    HWND top_ = nullptr;
};

// Follows one control from creation through a resize to its release, checking both the real window
// sizes and the calls the control saw.
TEST_F(AxHost, SitesActivatesResizesAndReleasesTheControl) {
    HWND host = MakeHost(L"Shell.Explorer");
    ASSERT_TRUE(host);
    IUnknown* control = nullptr;
    ASSERT_EQ(wlwin::AxHostGetControl(host, &control), S_OK);
    IWebBrowser2* browser = nullptr;
    ASSERT_EQ(control->QueryInterface(IID_IWebBrowser2, reinterpret_cast<void**>(&browser)), S_OK);
    // AxHostGetControl gave the test a reference of its own; from here only `browser` keeps one
    // for the test.
    control->Release();

    // The control's own window lives in the host and fills it.
    HWND own = FindWindowExW(host, nullptr, L"wareloom.standin.browser", nullptr);
    ASSERT_TRUE(own);
    RECT rc;
    GetWindowRect(own, &rc);
    EXPECT_EQ(rc.right - rc.left, 300);
    EXPECT_EQ(rc.bottom - rc.top, 200);
    // The order matters: the control gets its site before it is asked to activate. Verb -5 is
    // OLEIVERB_INPLACEACTIVATE.
    const std::vector<std::string> created = {"create", "SetClientSite set", "DoVerb -5 context=1",
                                              "SetObjectRects 0 0 300 200"};
    // The first size may come twice: once at activation, once with the window's first WM_SIZE.
    std::vector<std::string> start = Journal();
    // Must stop the test when it fails, because begin() + 4 below needs four lines.
    ASSERT_GE(start.size(), created.size());
    EXPECT_EQ(std::vector<std::string>(start.begin(), start.begin() + 4), created);
    for (size_t i = 4; i < start.size(); ++i) EXPECT_EQ(start[i], "SetObjectRects 0 0 300 200");

    MoveWindow(host, 0, 0, 420, 260, TRUE);
    GetWindowRect(own, &rc);
    EXPECT_EQ(rc.right - rc.left, 420);
    EXPECT_EQ(rc.bottom - rc.top, 260);
    EXPECT_EQ(Journal().back(), "SetObjectRects 0 0 420 260");

    // The test's last reference goes before the host does; otherwise the control would outlive the
    // window and "destroy" would be missing from the end of the journal.
    browser->Release();
    DestroyWindow(host);
    std::vector<std::string> lines = Journal();
    ASSERT_GE(lines.size(), 4u);
    // Only the last four lines are compared, since the number of SetObjectRects lines before them
    // may vary.
    const std::vector<std::string> tail(lines.end() - 4, lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"InPlaceDeactivate", "Close", "SetClientSite null", "destroy"}));
}

TEST_F(AxHost, HostWithoutTextTakesItsControlLaterOnlyOnce) {
    HWND host = MakeHost(nullptr);
    ASSERT_TRUE(host);
    IUnknown* control = nullptr;
    EXPECT_EQ(wlwin::AxHostGetControl(host, &control), E_FAIL);
    EXPECT_EQ(control, nullptr);
    // An empty host has not even tried to create a control.
    EXPECT_TRUE(Journal().empty());

    ASSERT_EQ(wlwin::AxHostCreateControl(host, kStandInClsid), S_OK);
    ASSERT_EQ(wlwin::AxHostGetControl(host, &control), S_OK);
    control->Release();
    // The second request must fail before anything is created: the count of "create" lines below
    // stays at 1.
    EXPECT_NE(wlwin::AxHostCreateControl(host, L"Shell.Explorer"), S_OK);
    const std::vector<std::string> lines = Journal();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "create");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("create")), 1);
    // Not a host window: nothing happens to it.
    EXPECT_EQ(wlwin::AxHostCreateControl(top_, kStandInClsid), E_INVALIDARG);
    DestroyWindow(host);
    EXPECT_EQ(Journal().back(), "destroy");
}

TEST_F(AxHost, ControlThatCannotBeMadeLeavesAnEmptyWindow) {
    struct Case {
        const wchar_t* name;
        bool refuse;
    } cases[] = {{L"Wareloom.NoSuchControl", false},
                 {L"{00000000-0000-0000-0000-0000000000A1}", false},
                 {L"{not a class id", false},
                 {L"Shell.Explorer", true}};
    // The cases are an unknown ProgID, a well-formed but unregistered class id, a malformed one,
    // and a control that exists but refuses. Each must still give a window, only without a
    // control.
    for (const Case& c : cases) {
        SetEnvironmentVariableW(L"WARELOOM_BROWSER_REFUSE", c.refuse ? L"1" : nullptr);
        HWND host = MakeHost(c.name);
        ASSERT_TRUE(host);
        IUnknown* control = nullptr;
        EXPECT_EQ(wlwin::AxHostGetControl(host, &control), E_FAIL);
        EXPECT_EQ(GetWindow(host, GW_CHILD), nullptr);
        // Sizing and painting must also work with no control to pass them to.
        MoveWindow(host, 0, 0, 100, 100, TRUE);
        UpdateWindow(host);
        EXPECT_TRUE(DestroyWindow(host));
    }
    EXPECT_EQ(Journal(), std::vector<std::string>{"refused"});
}

TEST_F(AxHost, HostsWinesOwnBrowserWithoutACrash) {
    HWND host = MakeHost(kWineBrowserClsid);
    ASSERT_TRUE(host);
    IUnknown* control = nullptr;
    ASSERT_EQ(wlwin::AxHostGetControl(host, &control), S_OK);
    IWebBrowser2* browser = nullptr;
    EXPECT_EQ(control->QueryInterface(IID_IWebBrowser2, reinterpret_cast<void**>(&browser)), S_OK);
    control->Release();
    if (browser) {
        VARIANT url, none;
        // An empty VARIANT stands for each optional argument that is left out.
        VariantInit(&none);
        VariantInit(&url);
        V_VT(&url) = VT_BSTR;
        V_BSTR(&url) = SysAllocString(L"about:blank");
        browser->Navigate2(&url, &none, &none, &none, &none);  // renders nothing here; it must not crash
        // Frees the string made by SysAllocString; `none` holds nothing to free.
        VariantClear(&url);
    }
    MoveWindow(host, 0, 0, 320, 240, TRUE);
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
    // The query above is only an EXPECT, so the test can get here with a null `browser`.
    if (browser) browser->Release();
    EXPECT_TRUE(DestroyWindow(host));
    EXPECT_TRUE(Journal().empty());
}

}  // namespace
