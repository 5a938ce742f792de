// Message maps, chaining, reflection and subclassing of the window base.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "window.h"

namespace {

// Three private messages for three routes: kPing has a handler in both the derived and the base
// window, kBaseOnly in the base alone, and kPassOn in the mixin and the base.
constexpr UINT kPing = WM_APP + 1;
constexpr UINT kBaseOnly = WM_APP + 2;
constexpr UINT kPassOn = WM_APP + 3;

// Shared by a window and its mixin, so that one list shows the order of calls across their maps.
class Journal {
public:
    std::vector<std::string> calls;
};

// The handlers use `journal` without a check, so a test must set it before it sends one of the
// three messages.
class BaseWindow : public wlwin::CWindowImpl<BaseWindow> {
public:
    static const wchar_t* GetWndClassName() { return L"wareloom.wlwin.base"; }
    Journal* journal = nullptr;
    // ~CWindowBase only detaches from a living window. Destroying it here also ends the window,
    // while this class's map can still take its last messages.
    ~BaseWindow() override {
        if (m_hWnd) DestroyWindow();
    }
    WL_BEGIN_MSG_MAP(BaseWindow)
        WL_MESSAGE_HANDLER(kBaseOnly, OnBaseOnly)
        WL_MESSAGE_HANDLER(kPassOn, OnPassOnBase)
        WL_MESSAGE_HANDLER(kPing, OnPingBase)
    WL_END_MSG_MAP()

protected:
    LRESULT OnBaseOnly(UINT, WPARAM, LPARAM, BOOL&) {
        journal->calls.push_back("base-only");
        return 11;
    }
    LRESULT OnPassOnBase(UINT, WPARAM, LPARAM, BOOL&) {
        journal->calls.push_back("passon-base");
        return 22;
    }
    LRESULT OnPingBase(UINT, WPARAM, LPARAM, BOOL&) {
        journal->calls.push_back("ping-base");
        return 33;
    }
};

// A member with a map of its own, chained in.
class Mixin : public wlwin::CMessageMap {
public:
    Journal* journal = nullptr;
    WL_BEGIN_MSG_MAP(Mixin)
        WL_MESSAGE_HANDLER(kPassOn, OnPassOn)
    WL_END_MSG_MAP()

private:
    LRESULT OnPassOn(UINT, WPARAM, LPARAM, BOOL& handled) {
        journal->calls.push_back("passon-mixin");
        // Lets the search go on past the mixin, so the base handler answers with 22 and the 0
        // returned here is not used.
        handled = FALSE;
        return 0;
    }
};

// The order of the map entries is what the tests check: own handlers first, then the mixin, then
// the base, and reflection for what is left.
class DerivedWindow : public BaseWindow {
public:
    Mixin mixin;
    WL_BEGIN_MSG_MAP(DerivedWindow)
        WL_MESSAGE_HANDLER(kPing, OnPing)
        WL_CHAIN_MSG_MAP_MEMBER(mixin)
        WL_COMMAND_ID_HANDLER(42, OnCommand42)
        WL_CHAIN_MSG_MAP(BaseWindow)
        WL_REFLECT_NOTIFICATIONS()
    WL_END_MSG_MAP()

private:
    // Hides the base handler for the same message; 5 in wParam gives 10.
    LRESULT OnPing(UINT, WPARAM wParam, LPARAM, BOOL&) {
        journal->calls.push_back("ping-derived");
        return static_cast<LRESULT>(wParam) * 2;
    }
    LRESULT OnCommand42(WORD, WORD, HWND, BOOL&) {
        journal->calls.push_back("command-42");
        return 0;
    }
};

// A child control that answers reflected notifications.
class ChildControl : public wlwin::CWindowImpl<ChildControl> {
public:
    static const wchar_t* GetWndClassName() { return L"wareloom.wlwin.child"; }
    UINT reflected = 0;
    ~ChildControl() override {
        if (m_hWnd) DestroyWindow();
    }
    WL_BEGIN_MSG_MAP(ChildControl)
        WL_MESSAGE_HANDLER(wlwin::kReflectBase + WM_NOTIFY, OnReflected)
    WL_END_MSG_MAP()

private:
    // The 77 returned here goes back through the parent as its answer to the original WM_NOTIFY.
    LRESULT OnReflected(UINT msg, WPARAM, LPARAM, BOOL&) {
        reflected = msg;
        return 77;
    }
};

TEST(WindowBase, DerivedHandlersComeFirstAndChainsFillIn) {
    Journal j;
    DerivedWindow w;
    // Both pointers are set before Create, so no handler can meet a null journal.
    w.journal = &j;
    w.mixin.journal = &j;
    ASSERT_NE(nullptr, w.Create(nullptr, nullptr, L"t", WS_POPUP));
    EXPECT_EQ(10, SendMessageW(w, kPing, 5, 0));
    EXPECT_EQ(11, SendMessageW(w, kBaseOnly, 0, 0));
    EXPECT_EQ(22, SendMessageW(w, kPassOn, 0, 0)) << "the member let it go on to the base";
    EXPECT_EQ(0, SendMessageW(w, WM_APP + 9, 0, 0)) << "unhandled: default procedure";
    SendMessageW(w, WM_COMMAND, MAKEWPARAM(42, 0), 0);
    std::vector<std::string> want = {"ping-derived", "base-only", "passon-mixin", "passon-base", "command-42"};
    // kPassOn leaves two entries, mixin then base, while "ping-base" is absent because the derived
    // handler kept kPing.
    EXPECT_EQ(want, j.calls);
}

TEST(WindowBase, NotificationsAreReflectedToTheirSender) {
    Journal j;
    DerivedWindow parent;
    parent.journal = &j;
    parent.mixin.journal = &j;
    ASSERT_NE(nullptr, parent.Create(nullptr, nullptr, L"p", WS_POPUP));
    ChildControl child;
    RECT rc = {0, 0, 10, 10};
    ASSERT_NE(nullptr, child.Create(parent, &rc, L"c", WS_CHILD, 0, 5));
    // Reflection finds the child by the first field, hwndFrom.
    NMHDR nm = {child.m_hWnd, 5, 123};
    EXPECT_EQ(77, SendMessageW(parent, WM_NOTIFY, 5, reinterpret_cast<LPARAM>(&nm)));
    EXPECT_EQ(wlwin::kReflectBase + WM_NOTIFY, child.reflected);
    NMHDR stray = {nullptr, 5, 123};
    // With no sender there is no window to reflect to, so the message falls through to the default
    // procedure, which answers 0.
    EXPECT_EQ(0, SendMessageW(parent, WM_NOTIFY, 5, reinterpret_cast<LPARAM>(&stray)));
}

// Derives from CWindowBase directly, since it takes over an existing window and needs no window
// class of its own.
class Subclasser : public wlwin::CWindowBase {
public:
    int seen = 0;
    WL_BEGIN_MSG_MAP(Subclasser)
        WL_MESSAGE_HANDLER(WM_SETTEXT, OnSetText)
    WL_END_MSG_MAP()

private:
    LRESULT OnSetText(UINT, WPARAM, LPARAM, BOOL& handled) {
        ++seen;
        handled = FALSE;  // the control still stores the text
        return 0;
    }
};

TEST(WindowBase, SubclassingSeesMessagesFirstAndCanLetGo) {
    HWND edit = CreateWindowExW(0, L"EDIT", L"", WS_POPUP, 0, 0, 50, 20, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(nullptr, edit);
    Subclasser s;
    ASSERT_TRUE(s.SubclassWindow(edit));
    // Binding twice would save WindowProc as its own predecessor, and unhandled messages would
    // then call it without end.
    EXPECT_FALSE(s.SubclassWindow(edit)) << "already bound";
    SetWindowTextW(edit, L"hello");
    EXPECT_EQ(1, s.seen);
    wchar_t buf[16] = {};
    GetWindowTextW(edit, buf, 16);
    EXPECT_STREQ(L"hello", buf);
    // Gives the handle back and leaves the edit control alive, so the next text reaches the
    // control but not the map, and `seen` stays at 1.
    EXPECT_EQ(edit, s.UnsubclassWindow());
    SetWindowTextW(edit, L"again");
    EXPECT_EQ(1, s.seen);
    // The test created the control itself, and after the unbinding nothing else will destroy it.
    DestroyWindow(edit);
}

TEST(WindowBase, DestroyClearsTheHandleAndCallsTheFinalMessage) {
    struct Final : public wlwin::CWindowImpl<Final> {
        static const wchar_t* GetWndClassName() { return L"wareloom.wlwin.final"; }
        bool finalSeen = false;
        void OnFinalMessage(HWND) override { finalSeen = true; }
        WL_BEGIN_MSG_MAP(Final)
        WL_END_MSG_MAP()
    } f;
    ASSERT_NE(nullptr, f.Create(nullptr, nullptr, L"f", WS_POPUP));
    // Copied first, because the object's handle is cleared while the window is being destroyed.
    HWND h = f.m_hWnd;
    EXPECT_TRUE(f.DestroyWindow());
    EXPECT_FALSE(IsWindow(h));
    EXPECT_EQ(nullptr, f.m_hWnd);
    EXPECT_TRUE(f.finalSeen);
}

}  // namespace
