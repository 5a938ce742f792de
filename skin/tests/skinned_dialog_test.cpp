// Skinned dialogs: layout loading, clicks and keys turned into notifications, the modal
// loop with its end codes and WM_QUIT, and painting through the back buffer.
#include <gtest/gtest.h>

#include <functional>

#include <windows.h>
#include <commctrl.h>
#include <tinyxml.h>

#include "gdi.h"
#include "sk_dialog.h"
#include "sk_elements.h"
#include "sk_richtext.h"
#include "skin_test_support.h"
#include "test_env.h"

namespace {

const char kLayout[] = R"(<?xml version="1.0" encoding="utf-8"?>
<layer title="テスト" width="400" height="300">
  <header class=msgboxhead width=full height=31>
    <text id=10 pos="25,10">Title</text>
    <imgbtn id=60001 skin=closebtn pos="-43,0"/>
  </header>
  <footer width=full height=40 crbg=EEEEEE>
    <button id=1 class=normalbtn pos="10,5,90,30">OK</button>
    <button id=2 class=normalbtn pos="100,5,180,30">Cancel</button>
  </footer>
  <body width=full height=full crbg=FFFFFF>
    <text id=20 pos="10,10" crtext=000000>hello</text>
    <link id=21 pos="10,40" class=linktext>no href</link>
    <link id=22 pos="100,40" class=linktext href="http://example.invalid/">web</link>
    <link id=23 pos="160,40" class=linktext href="file:///C:/windows/notepad.exe">file</link>
    <check id=30 pos="10,70">check</check>
    <radio id=31 group=dlgtest.g pos="10,95">r1</radio>
    <radio id=32 group=dlgtest.g pos="80,95">r2</radio>
    <progress id=40 pos="10,120,200,136" min=0 max=100 value=40 showpercent=1/>
    <button id=50 class=normalbtn pos="220,10,300,34">Disabled</button>
    <richtext id=60 pos="10,150,200,200">plain <b>bold</b></richtext>
  </body>
</layer>)";

struct Click {
    int id;
    std::string tag;
};

// A dialog driven from inside its own message loop. OnInit posts WM_APP, the loop dispatches it,
// and OnScript runs the test's script, which sends input to the view and looks at the result.
// Clicks come back through OnClick, which records them in clicks and may end the loop. Handlers in
// this map see a message before CSkDialogBase does.
class TestDialog : public CSkDialogImpl<TestDialog> {
public:
    std::function<void(TestDialog&)> script;  // runs inside the modal loop
    std::function<void(TestDialog&, int id)> onClick;  // runs inside the click notice
    std::function<void(TestDialog&)> onTabChange;      // runs inside SKN_TAB_SELCHANGE
    std::vector<Click> clicks;
    // A click on one of these ids calls EndDialog with the id as the result. Tests that send
    // several clicks or end the dialog themselves replace or empty the list.
    std::vector<int> endOn = {1, 2, 60001};
    bool destroyOnInit = false;
    int hoverNotices = 0, leaveNotices = 0;

    WL_BEGIN_MSG_MAP(TestDialog)
        WL_MESSAGE_HANDLER(WM_INITDIALOG, OnInit)
        WL_MESSAGE_HANDLER(WM_APP, OnScript)
        WL_NOTIFY_HANDLER(SK_VIEW_CONTROL_ID, SKN_CLICK, OnClick)
        WL_NOTIFY_HANDLER(SK_VIEW_CONTROL_ID, SKN_MOUSEHOVER, OnHover)
        WL_NOTIFY_HANDLER(SK_VIEW_CONTROL_ID, SKN_MOUSELEAVE, OnLeave)
        WL_NOTIFY_HANDLER(SK_VIEW_CONTROL_ID, SKN_TAB_SELCHANGE, OnTab)
        WL_CHAIN_MSG_MAP(CSkDialogBase)
    WL_END_MSG_MAP()

private:
    LRESULT OnInit(UINT, WPARAM, LPARAM, BOOL&) {
        // Destroys the window while it is still being initialised, so a test can see what DoModal
        // does when there is no window left to run a loop for.
        if (destroyOnInit) {
            DestroyWindow();
            return 0;
        }
        // Posted, not sent: the script must run after initialisation is over and from the message
        // loop, since it calls EndDialog or opens further modal dialogs.
        PostMessageW(m_hWnd, WM_APP, 0, 0);
        return TRUE;
    }
    LRESULT OnScript(UINT, WPARAM, LPARAM, BOOL&) {
        if (script) script(*this);
        return 0;
    }
    LRESULT OnHover(int, LPNMHDR, BOOL&) { return ++hoverNotices, 0; }
    LRESULT OnLeave(int, LPNMHDR, BOOL&) { return ++leaveNotices, 0; }
    LRESULT OnTab(int, LPNMHDR, BOOL&) {
        if (onTabChange) onTabChange(*this);
        return 0;
    }
    LRESULT OnClick(int, LPNMHDR hdr, BOOL&) {
        auto* c = reinterpret_cast<NMSKCLICK*>(hdr);
        // The tag may be null, as for a click made from a key, and is stored as an empty string
        // then. The copy is taken before onClick runs, because that callback may delete the
        // element that was clicked.
        clicks.push_back(Click{c->id, c->tag ? c->tag : ""});
        if (onClick) onClick(*this, c->id);
        for (int id : endOn)
            if (id == c->id) EndDialog(id);
        return 0;
    }
};

// The result is used as the lParam of mouse messages to the view, so it is in the view's client
// coordinates. A rectangle from (0,260) to (400,300) gives (200,280).
LPARAM Centre(CSkWindow* e) {
    const RECT& r = e->GetRect();
    return MAKELPARAM((r.left + r.right) / 2, (r.top + r.bottom) / 2);
}

// Sends a whole click synchronously: move, press, release, so any notification has been handled
// when this returns. The centre is worked out anew for each message, so the element has to survive
// the move and the press; only the release may delete it. A missing id fails the test but returns
// from this helper alone.
void ClickItem(CSkDialogView& v, int id) {
    CSkWindow* e = v.FindItem(id);
    ASSERT_NE(nullptr, e) << id;
    SendMessageW(v.m_hWnd, WM_MOUSEMOVE, 0, Centre(e));
    SendMessageW(v.m_hWnd, WM_LBUTTONDOWN, MK_LBUTTON, Centre(e));
    SendMessageW(v.m_hWnd, WM_LBUTTONUP, 0, Centre(e));
}

void Pump() {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        // A quit left in the queue is dropped, so it cannot end the modal loop of a later test.
        if (m.message == WM_QUIT) continue;
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
}

// Dispatches messages for a moment, so that Wine takes in what the display answered to the
// window requests made so far.
void Settle() { wltest::WaitFor([] { return false; }, 300, true); }

// Each test gets a fresh dialog with kLayout loaded but no window yet; the test chooses between
// Create and DoModal. A failed load in SetUp keeps the test body from running.
class SkinnedDialog : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(1, dlg_.View().LoadLayoutXml(kLayout)); }
    TestDialog dlg_;
};

TEST_F(SkinnedDialog, LoadsTheLayerAndPlacesThePanels) {
    CSkDialogView& v = dlg_.View();
    EXPECT_EQ(L"テスト", v.Title());
    EXPECT_EQ(0x80080000u, v.Style());
    EXPECT_EQ(0x300u, v.ExStyle());
    EXPECT_FALSE(v.MaximiseOnDoubleClick());
    HWND w = dlg_.Create(nullptr);
    ASSERT_NE(nullptr, w);
    RECT cr;
    GetClientRect(w, &cr);
    EXPECT_EQ(400, cr.right);
    EXPECT_EQ(300, cr.bottom);
    // The header takes its 31 rows from the top and the footer its 40 from the bottom, 300 - 40 =
    // 260. The body, with height=full, gets what lies between, rows 31 to 260.
    EXPECT_EQ(31, v.Header().GetRect().bottom);
    EXPECT_EQ(260, v.Footer().GetRect().top);
    EXPECT_EQ(300, v.Footer().GetRect().bottom);
    EXPECT_EQ(31, v.Body().GetRect().top);
    EXPECT_EQ(260, v.Body().GetRect().bottom);
    EXPECT_EQ(SK_VIEW_CONTROL_ID, GetDlgCtrlID(v.m_hWnd));
    dlg_.DestroyWindow();

    TestDialog other;
    // Two kinds of bad input: well-formed XML with the wrong root, and text that ends inside a
    // tag. Both are refused, DoModal then returns 0 without a window, and the same object still
    // takes a good layout afterwards.
    EXPECT_EQ(0, other.View().LoadLayoutXml("<dialog/>"));
    EXPECT_EQ(0, other.View().LoadLayoutXml("<layer><header"));
    EXPECT_EQ(0, other.DoModal()) << "no layout: nothing shown";
    EXPECT_EQ(1, other.View().LoadLayoutXml(
                     "<layer resize=1 nomaxsize=1 noborder=1><footer height=20 width=full/></layer>"));
    EXPECT_FALSE(other.View().MaximiseOnDoubleClick());
    // The bits of the plain layout plus a sizing frame and a minimise box. nomaxsize=1 keeps
    // WS_MAXIMIZEBOX out and the double click off, even though resize=1 is set.
    EXPECT_EQ(0x80080000u | WS_THICKFRAME | WS_MINIMIZEBOX, other.View().Style());
    EXPECT_EQ(0x88u, other.View().ExStyle());
}

TEST_F(SkinnedDialog, ClicksArriveByElementIdAndEndTheLoop) {
    dlg_.endOn = {1};
    SkHrefOpener old = SkSetHrefOpener([](const std::wstring&) { return true; });
    dlg_.script = [](TestDialog& d) {
        CSkDialogView& v = d.View();
        v.EnableItem(50, false);
        ClickItem(v, 20);
        ClickItem(v, 21);
        ClickItem(v, 22);  // href: opened, no notice
        ClickItem(v, 23);  // a file address: refused, no notice
        ClickItem(v, 50);  // disabled
        ClickItem(v, 30);
        ClickItem(v, 30);
        ClickItem(v, 30);
        ClickItem(v, 31);
        ClickItem(v, 32);
        // Pressed on one element, released over another: nothing.
        CSkWindow* a = v.FindItem(20);
        CSkWindow* b = v.FindItem(21);
        // The press starts on 20 and the button is still down during the move, so the release over
        // 21 belongs to neither element. A click needs press and release on the same one.
        SendMessageW(v.m_hWnd, WM_LBUTTONDOWN, MK_LBUTTON, Centre(a));
        SendMessageW(v.m_hWnd, WM_MOUSEMOVE, MK_LBUTTON, Centre(b));
        SendMessageW(v.m_hWnd, WM_LBUTTONUP, 0, Centre(b));
        ClickItem(v, 1);
    };
    INT_PTR code = dlg_.DoModal();
    SkSetHrefOpener(old);
    EXPECT_EQ(1, code);
    std::vector<int> ids;
    for (const Click& c : dlg_.clicks) ids.push_back(c.id);
    // Eleven calls of ClickItem leave eight entries: 22 and 23 are handled as addresses, 50 is
    // disabled, and the drag from 20 to 21 adds nothing.
    EXPECT_EQ((std::vector<int>{20, 21, 30, 30, 30, 31, 32, 1}), ids);
    EXPECT_EQ("text", dlg_.clicks[0].tag);
    EXPECT_EQ("link", dlg_.clicks[1].tag);
    EXPECT_EQ("button", dlg_.clicks.back().tag);
    // The check starts clear and goes on, off, on. The two radios share a group, so choosing 32
    // clears 31. The states can still be read here because the elements belong to the view object,
    // not to the window that DoModal destroyed.
    EXPECT_EQ(1, dlg_.GetItemCheck(30)) << "three clicks leave it checked";
    EXPECT_EQ(0, dlg_.GetItemCheck(31));
    EXPECT_EQ(1, dlg_.GetItemCheck(32));
    EXPECT_FALSE(dlg_.IsWindow()) << "DoModal destroyed the window";
}

TEST_F(SkinnedDialog, EscAndEnterArriveAsClicksOnTwoAndOneButNotWithCtrl) {
    // With the default list the first Esc would arrive as id 2 and call EndDialog while the script
    // still has keys to send.
    dlg_.endOn = {};
    dlg_.script = [](TestDialog& d) {
        BYTE keys[256] = {};
        // Sets the key table of this thread, which GetKeyState reads. Sent key messages do not
        // change that table, so Ctrl has to be put there by hand; the high bit, 0x80, marks a key
        // as down.
        SetKeyboardState(keys);
        SendMessageW(d.m_hWnd, WM_KEYDOWN, VK_ESCAPE, 0);
        SendMessageW(d.m_hWnd, WM_KEYDOWN, VK_RETURN, 0);
        keys[VK_CONTROL] = 0x80;
        SetKeyboardState(keys);
        SendMessageW(d.m_hWnd, WM_KEYDOWN, VK_ESCAPE, 0);
        SendMessageW(d.m_hWnd, WM_KEYDOWN, VK_RETURN, 0);
        // Ctrl is released again before WM_CLOSE, and so that it does not stay down for later
        // tests on this thread.
        keys[VK_CONTROL] = 0;
        SetKeyboardState(keys);
        SendMessageW(d.m_hWnd, WM_CLOSE, 0, 0);
        d.EndDialog(9);
    };
    EXPECT_EQ(9, dlg_.DoModal());
    // Five keys and closes were sent and three arrived: the Esc and Enter sent while Ctrl was down
    // left no click.
    ASSERT_EQ(3u, dlg_.clicks.size());
    EXPECT_EQ(2, dlg_.clicks[0].id);
    EXPECT_EQ(1, dlg_.clicks[1].id);
    EXPECT_EQ(2, dlg_.clicks[2].id) << "WM_CLOSE arrives as Cancel";
    EXPECT_EQ("", dlg_.clicks[0].tag);
}

TEST_F(SkinnedDialog, TheOwnerIsDisabledWhileItRunsAndEnabledAfter) {
    HWND owner = CreateWindowExW(0, L"STATIC", L"owner", WS_POPUP | WS_VISIBLE, 0, 0, 50, 50, nullptr, nullptr,
                                 nullptr, nullptr);
    bool disabledInside = false;
    dlg_.script = [&](TestDialog& d) {
        // Has to be asked from the script, because the owner is disabled only while DoModal runs.
        disabledInside = !IsWindowEnabled(owner);
        d.EndDialog(5);
    };
    EXPECT_EQ(5, dlg_.DoModal(owner));
    EXPECT_TRUE(disabledInside);
    EXPECT_TRUE(IsWindowEnabled(owner));

    // The early way out must enable the owner too. This window is destroyed during its own
    // initialisation, so DoModal returns 0, and an owner left disabled would take no input any
    // more.
    TestDialog broken;
    ASSERT_EQ(1, broken.View().LoadLayoutXml(kLayout));
    broken.destroyOnInit = true;
    EXPECT_EQ(0, broken.DoModal(owner));
    EXPECT_TRUE(IsWindowEnabled(owner));
    DestroyWindow(owner);
}

TEST_F(SkinnedDialog, AQuitPostedInsideEndsTheInnerAndTheOuterLoop) {
    bool innerReturned = false;
    dlg_.endOn = {};
    // The inner dialog runs a second modal loop inside the outer one's script. Neither script
    // calls EndDialog and the outer endOn is empty, so the posted quit is what ends both loops,
    // the inner one first.
    dlg_.script = [&](TestDialog&) {
        TestDialog inner;
        inner.View().LoadLayoutXml(kLayout);
        inner.script = [](TestDialog&) { PostQuitMessage(3); };
        inner.DoModal();
        innerReturned = true;
    };
    EXPECT_EQ(0, dlg_.DoModal());
    EXPECT_TRUE(innerReturned);
    MSG m;
    // Removing the quit also cleans the queue, so it cannot end a loop in a later test. Its exit
    // code 3 must have come through both dialogs unchanged.
    ASSERT_TRUE(PeekMessageW(&m, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) << "the quit stays for the enclosing loop";
    EXPECT_EQ(3u, m.wParam);
}

// Turns a marker message into WM_QUIT as GetMessage removes it, so the quit is one that
// GetMessage itself returns (a quit posted from elsewhere races with the loop's own peek).
const UINT kQuitMarker = WM_APP + 5;
LRESULT CALLBACK QuitOnRemove(int code, WPARAM wParam, LPARAM lParam) {
    auto* m = reinterpret_cast<MSG*>(lParam);
    // The hook also runs for a peek that leaves the message in the queue. The marker stays an
    // ordinary message then and changes only on removal, so a loop that peeks for WM_QUIT
    // beforehand does not find it.
    if (code == HC_ACTION && wParam == PM_REMOVE && m->message == kQuitMarker) m->message = WM_QUIT;
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

TEST_F(SkinnedDialog, AQuitThatGetMessageTakesEndsOnlyTheInnerLoop) {
    dlg_.endOn = {};
    dlg_.script = [&](TestDialog& outer) {
        TestDialog inner;
        inner.View().LoadLayoutXml(kLayout);
        // With a thread id and no module the hook covers this thread alone. It is taken off right
        // after the inner loop, before the outer loop fetches its next message.
        HHOOK hook = SetWindowsHookExW(WH_GETMESSAGE, &QuitOnRemove, nullptr, GetCurrentThreadId());
        ASSERT_NE(nullptr, hook);
        // A thread message has no window, so no window procedure consumes it: the modal loop
        // itself is what meets it.
        inner.script = [](TestDialog&) { PostThreadMessageW(GetCurrentThreadId(), kQuitMarker, 4, 0); };
        inner.DoModal();
        UnhookWindowsHookEx(hook);
        outer.EndDialog(77);
    };
    // Had the quit reached the outer loop, the result would be 0, as in the test before; 77 shows
    // that its own EndDialog ended it. No WM_QUIT may be left behind either.
    EXPECT_EQ(77, dlg_.DoModal()) << "the outer loop went on";
    MSG m;
    EXPECT_FALSE(PeekMessageW(&m, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
}

// ---- painting ---------------------------------------------------------------------------

class Painting : public SkinnedDialog {
protected:
    // The layout must be loaded before the window is created. The rectangle is 400 by 300, the
    // size the layout names. The first paint is forced and the queue emptied here, so that the
    // counters a test reads at its start no longer move because of the window's creation.
    void SetUp() override {
        SkinnedDialog::SetUp();
        RECT rc = {20, 20, 420, 320};
        ASSERT_NE(nullptr, dlg_.Create(nullptr, &rc));
        ShowWindow(dlg_.m_hWnd, SW_SHOWNA);
        UpdateWindow(dlg_.m_hWnd);
        Pump();
    }
    void TearDown() override { dlg_.DestroyWindow(); }
    COLORREF BufferPixel(int x, int y) {
        wlwin::MemDC mem;
        // A bitmap can be selected into only one device context at a time, so this works while the
        // view itself does not hold its buffer selected. sel is declared after mem and is
        // therefore destroyed first, before the context goes.
        wlwin::SelectScope sel(mem.Get(), dlg_.View().BackBuffer());
        return GetPixel(mem.Get(), x, y);
    }
    // Writes to the buffer behind the view's back and invalidates nothing. If the colour is still
    // there after an update, that spot was not redrawn.
    void MarkBuffer(int x, int y, COLORREF c) {
        wlwin::MemDC mem;
        wlwin::SelectScope sel(mem.Get(), dlg_.View().BackBuffer());
        SetPixel(mem.Get(), x, y, c);
    }
};

TEST_F(Painting, OneSetItemTextRepaintsOnlyThatElement) {
    CSkDialogView& v = dlg_.View();
    const auto before = v.Stats();
    ASSERT_GE(before.blits, 1);
    // Copied, because the element's rectangle changes with the new text and the old one is needed
    // for the union below.
    RECT old = v.FindItem(20)->GetRect();
    MarkBuffer(380, 100, RGB(1, 2, 3));  // body background, far from element 20
    ASSERT_EQ(1, v.SetItemText(20, L"hello, changed"));
    RECT now = v.FindItem(20)->GetRect();
    EXPECT_GT(now.right, old.right) << "the automatic width follows the text";
    UpdateWindow(v.m_hWnd);
    const auto after = v.Stats();
    EXPECT_EQ(before.blits + 1, after.blits) << "one copy to the screen";
    EXPECT_EQ(before.paints + 1, after.paints);
    EXPECT_FALSE(after.lastWasFull);
    RECT both;
    UnionRect(&both, &old, &now);
    // The old place has to be redrawn as well as the new one, or remains of a longer text would
    // stay on screen. The region's box is therefore the union of both and nothing more.
    EXPECT_TRUE(EqualRect(&both, &after.lastRegionBox));
    EXPECT_EQ(RGB(1, 2, 3), BufferPixel(380, 100)) << "nothing outside the element was redrawn";
    EXPECT_EQ(before.bufferBuilds, after.bufferBuilds);

    // An expose copies the buffer again without redrawing the tree.
    InvalidateRect(v.m_hWnd, nullptr, FALSE);
    // paints counts redraws of the element tree and blits counts copies to the screen. An expose
    // raises only the second.
    UpdateWindow(v.m_hWnd);
    EXPECT_EQ(after.blits + 1, v.Stats().blits);
    EXPECT_EQ(after.paints, v.Stats().paints);
    EXPECT_EQ(after.bufferBuilds, v.Stats().bufferBuilds);
}

TEST_F(Painting, RichTextSetAtRunTimeKeepsTheBlanksAroundItsRuns) {
    ASSERT_EQ(1, dlg_.SetRichText(60, "<b><c color=EC3535>12</c></b> 個のソフト：  <b>1.2GB</b>"));
    auto* rt = static_cast<CSkRichText*>(dlg_.View().FindItem(60));
    wlwin::DibCanvas canvas(400, 300);
    // The runs are laid out while drawing, so the text is drawn once into an off-screen canvas
    // before Pieces is read.
    rt->RedrawRegion(canvas.Dc(), nullptr);
    ASSERT_EQ(3u, rt->Pieces().size());
    EXPECT_EQ(L"12", rt->Pieces()[0].text);
    // The nested b and c make a single run, "12". The middle run keeps its leading blank and both
    // trailing ones, which condensed white space would have lost.
    EXPECT_EQ(L" 個のソフト：  ", rt->Pieces()[1].text);
    EXPECT_EQ(L"1.2GB", rt->Pieces()[2].text);
    EXPECT_EQ(0, dlg_.SetRichText(60, "<b>unclosed")) << "markup that does not parse changes nothing";
    EXPECT_EQ(3u, rt->Pieces().size());
    // The setting is a static one in TinyXML, shared by all documents of the program, so a text
    // that keeps its blanks must not leave it switched off, not even after a failed parse.
    EXPECT_TRUE(TiXmlBase::IsWhiteSpaceCondensed()) << "layouts still condense";
}

TEST_F(Painting, TheBackBufferIsRebuiltOnlyOnSize) {
    CSkDialogView& v = dlg_.View();
    const int builds = v.Stats().bufferBuilds;
    // A text, a check mark, a progress value and a visibility change: each asks for a redraw, but
    // none alters the size of the view.
    v.SetItemText(20, L"x");
    v.SetItemCheck(30, true);
    v.SetItemIntAttribute(40, "value", 80);
    v.SetItemVisible(50, false);
    UpdateWindow(v.m_hWnd);
    EXPECT_EQ(builds, v.Stats().bufferBuilds);
    SetWindowPos(dlg_.m_hWnd, nullptr, 0, 0, 500, 350, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    UpdateWindow(v.m_hWnd);
    EXPECT_EQ(builds + 1, v.Stats().bufferBuilds);
    EXPECT_TRUE(v.Stats().lastWasFull) << "a new size redraws everything";
    BITMAP bm = {};
    GetObjectW(v.BackBuffer(), sizeof bm, &bm);
    EXPECT_EQ(500, bm.bmWidth);
    EXPECT_EQ(350, bm.bmHeight);
    // The footer keeps its 40 rows: 350 - 40 = 310.
    EXPECT_EQ(310, v.Footer().GetRect().top) << "the footer stays flush with the bottom";
}

TEST_F(Painting, HoverFollowsTheMouseAndSkipsDisabledElements) {
    CSkDialogView& v = dlg_.View();
    v.EnableItem(50, false);
    SendMessageW(v.m_hWnd, WM_MOUSEMOVE, 0, Centre(v.FindItem(1)));
    EXPECT_EQ(v.FindItem(1)->GetHandle(), v.HoverHandle());
    EXPECT_TRUE(v.FindItem(1)->GetState() & SKS_HOVER);
    SendMessageW(v.m_hWnd, WM_MOUSEMOVE, 0, Centre(v.FindItem(50)));
    EXPECT_FALSE(v.FindItem(1)->GetState() & SKS_HOVER);
    EXPECT_FALSE(v.FindItem(50)->GetState() & SKS_HOVER) << "disabled: no hover state";
    v.SetItemAttribute(20, "tip", "ヒント");
    SendMessageW(v.m_hWnd, WM_MOUSEMOVE, 0, Centre(v.FindItem(20)));
    wchar_t tip[64] = {};
    TOOLINFOW ti = {};
    // The size without the structure's last field, which older versions of the common controls
    // require. The tool is found by the pair of hwnd and uId, here the dialog and the view's
    // handle.
    ti.cbSize = TTTOOLINFOW_V2_SIZE;
    ti.hwnd = dlg_.m_hWnd;
    ti.uId = reinterpret_cast<UINT_PTR>(v.m_hWnd);
    ti.lpszText = tip;
    SendMessageW(v.Tooltip(), TTM_GETTEXTW, 64, reinterpret_cast<LPARAM>(&ti));
    EXPECT_STREQ(L"ヒント", tip) << "the tooltip shows the hovered element's tip";
    SendMessageW(v.m_hWnd, WM_MOUSELEAVE, 0, 0);
    EXPECT_EQ(0u, v.HoverHandle());
    // The mouse went over three elements in turn, yet the dialog is told once: the notice is about
    // entering the view, not about each element.
    EXPECT_EQ(1, dlg_.hoverNotices) << "once, when the mouse came in";
    EXPECT_EQ(1, dlg_.leaveNotices);
    EXPECT_EQ(0, v.SetItemText(12345, L"none")) << "unknown ids change nothing";
}

// A box opened from a button-down (a tab change) gets the mouse: the view below gives up
// its capture and forgets the press, so the box's first click reaches the box.
TEST(SkinnedDialogCapture, AModalBoxOpenedFromAButtonDownTakesTheMouse) {
    TestDialog outer;
    ASSERT_EQ(1, outer.View().LoadLayoutXml(R"(<layer width=300 height=200><body width=full height=full>
      <tabctrl id=80 pos="0,0,-0,-0" tabwidth=60 tabheight=20><tab title=a/><tab title=b/></tabctrl>
      </body></layer>)"));
    // Starts as a value that is not null, so the check for null below also fails if the box's
    // script never ran. The two flags further down start as true for the same reason.
    HWND captureInside = reinterpret_cast<HWND>(1);
    outer.onTabChange = [&](TestDialog&) {
        TestDialog box;
        box.View().LoadLayoutXml(kLayout);
        box.script = [&](TestDialog& b) {
            captureInside = GetCapture();
            b.EndDialog(1);
        };
        box.DoModal();
    };
    outer.endOn = {};
    bool pushedAfter = true, capturedAfter = true;
    outer.script = [&](TestDialog& d) {
        CSkDialogView& v = d.View();
        // The tabs are 60 wide and 20 high, so the second covers x from 60 to 120, and (90,10) is
        // its middle.
        const LPARAM tabB = MAKELPARAM(90, 10);
        SendMessageW(v.m_hWnd, WM_MOUSEMOVE, 0, tabB);
        // This call returns only after the box has closed: the press changes the tab, the
        // notification runs onTabChange, and that runs the whole modal loop. The checks after it
        // see the state once the box is gone. No button-up is sent to the outer view.
        SendMessageW(v.m_hWnd, WM_LBUTTONDOWN, MK_LBUTTON, tabB);
        pushedAfter = v.PushedHandle() != 0 || (v.FindItem(80)->GetState() & SKS_PUSHED);
        capturedAfter = GetCapture() == v.m_hWnd;
        d.EndDialog(3);
    };
    EXPECT_EQ(3, outer.DoModal());
    EXPECT_EQ(nullptr, captureInside) << "the view below kept the mouse";
    EXPECT_FALSE(pushedAfter) << "the press ended with the capture";
    EXPECT_FALSE(capturedAfter);
}

// A link whose click replaces the part of the layout that holds it: the rich text and
// the view must not touch the deleted element afterwards (freed memory is overwritten in
// these tests, so a late read shows).
TEST(SkinnedDialogLinks, AClickThatReplacesTheLinksOwnPanelReadsNothingDeleted) {
    const char kLinks[] = R"(<layer width=300 height=200><body width=full height=full crbg=FFFFFF>
      <dlg id=70 pos="0,0,-0,-0">
        <richtext id=71 pos="10,10,290,60" href="http://example.invalid/a-long-enough-address">go <a id=7>here</a></richtext>
      </dlg></body></layer>)";
    // Two sizes of replacement from within the click: the content of the panel that holds the
    // link, and the whole element tree of the view.
    struct Case {
        const char* what;
        std::function<void(TestDialog&)> replace;
    } cases[] = {
        {"SetPanelXml", [](TestDialog& d) { EXPECT_TRUE(d.SetPanelXml(70, "<text id=72 pos='0,0'>replaced</text>")); }},
        {"LoadLayoutXml",
         [](TestDialog& d) {
             EXPECT_EQ(1, d.View().LoadLayoutXml(
                              "<layer><body width=full height=full><text id=72>new</text></body></layer>"));
         }},
    };
    SkHrefOpener old = SkSetHrefOpener([](const std::wstring&) { return true; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestDialog d;
        ASSERT_EQ(1, d.View().LoadLayoutXml(kLinks));
        RECT rc = {10, 10, 310, 210};
        ASSERT_NE(nullptr, d.Create(nullptr, &rc));
        ShowWindow(d.m_hWnd, SW_SHOWNA);
        UpdateWindow(d.m_hWnd);
        Pump();
        CSkDialogView& v = d.View();
        auto* rt = static_cast<CSkRichText*>(v.FindItem(71));
        ASSERT_NE(nullptr, rt);
        ASSERT_EQ(1u, rt->LinkRuns().size()) << "laid out by the first paint";
        // Copied while the element exists, since the click deletes it. The run has a rectangle
        // only after a paint, hence the shown and updated window above.
        const RECT link = rt->LinkRuns()[0].rc;
        const LPARAM at = MAKELPARAM((link.left + link.right) / 2, (link.top + link.bottom) / 2);
        d.onClick = [&](TestDialog& dd, int id) {
            if (id == 7) c.replace(dd);
        };
        SendMessageW(v.m_hWnd, WM_MOUSEMOVE, 0, at);
        SendMessageW(v.m_hWnd, WM_LBUTTONDOWN, MK_LBUTTON, at);
        // The notification comes out of this message, and its handler deletes the element that is
        // still dealing with it. From here on rt points to freed memory and must not be used.
        SendMessageW(v.m_hWnd, WM_LBUTTONUP, 0, at);
        ASSERT_EQ(1u, d.clicks.size()) << "only the link's own notice: its element is gone";
        EXPECT_EQ(7, d.clicks[0].id);
        EXPECT_EQ("richtext", d.clicks[0].tag);
        EXPECT_EQ(nullptr, v.FindItem(71));
        EXPECT_NE(nullptr, v.FindItem(72));
        // The element that was pressed is gone, so the view must have dropped its handle too.
        EXPECT_EQ(0u, v.PushedHandle());
        d.DestroyWindow();
    }
    SkSetHrefOpener(old);
}

}  // namespace

namespace {

TEST(SkinnedDialogFrame, AHeaderDoubleClickMaximisesOnlyResizableLayouts) {
    const char* layouts[] = {
        "<layer width=300 height=200 resize=1><header width=full height=31/><body width=full height=full/></layer>",
        "<layer width=300 height=200 resize=1 nomaxsize=1><header width=full height=31/><body width=full height=full/>"
        "</layer>",
    };
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        TestDialog d;
        ASSERT_EQ(1, d.View().LoadLayoutXml(layouts[i]));
        RECT rc = {10, 10, 310, 210};
        ASSERT_NE(nullptr, d.Create(nullptr, &rc));
        ShowWindow(d.m_hWnd, SW_SHOWNA);
        // Wine maps the window on the X side after ShowWindow returns; the display's late
        // answers to that must not meet the maximise (on a loaded machine they arrive late).
        Settle();
        const DWORD style = GetWindowLongW(d.m_hWnd, GWL_STYLE);
        EXPECT_TRUE(style & WS_THICKFRAME);
        EXPECT_EQ(i == 0, (style & WS_MAXIMIZEBOX) != 0);
        // The point is the middle of the 300 wide window and lies within the 31 rows of the
        // header.
        SendMessageW(d.View().m_hWnd, WM_LBUTTONDBLCLK, 0, MAKELPARAM(150, 10));
        if (i == 0) {
            EXPECT_TRUE(wltest::WaitFor([&] { return IsZoomed(d.m_hWnd) != 0; }, 10000, true));
        }
        // For the layout that must not maximise there is no event to wait for. Time is given
        // instead, so that an unwanted maximise would show before the check.
        Settle();
        EXPECT_EQ(i == 0, IsZoomed(d.m_hWnd) != 0);
        RECT cr;
        GetClientRect(d.m_hWnd, &cr);
        RECT wr;
        GetWindowRect(d.m_hWnd, &wr);
        // Checked with the sizing frame style set, and for the first layout while maximised: the
        // client area still spans the full window width.
        EXPECT_EQ(wr.right - wr.left, cr.right) << "no non-client area";
        // A maximised window here covers the whole screen, which Wine treats as full-screen
        // (with its own X requests): restore and hide it, and let the display finish, before
        // it is destroyed, so that no X request meets a window already gone.
        if (IsZoomed(d.m_hWnd)) {
            ShowWindow(d.m_hWnd, SW_RESTORE);
            EXPECT_TRUE(wltest::WaitFor([&] { return !IsZoomed(d.m_hWnd); }, 10000, true));
        }
        ShowWindow(d.m_hWnd, SW_HIDE);
        Settle();
        d.DestroyWindow();
        Settle();
    }
}

TEST(SkinnedDialogFrame, LayoutsWithoutHeaderOrFooterGiveTheBodyTheRest) {
    TestDialog d;
    ASSERT_EQ(1, d.View().LoadLayoutXml("<layer width=200 height=100><body width=full height=full/></layer>"));
    RECT rc = {0, 0, 200, 100};
    ASSERT_NE(nullptr, d.Create(nullptr, &rc));
    // Without a header or footer the body covers all 100 rows. In the second layout a footer of 30
    // rows alone starts at 100 - 30 = 70, though no body fills the space above it.
    EXPECT_EQ(0, d.View().Body().GetRect().top);
    EXPECT_EQ(100, d.View().Body().GetRect().bottom);
    d.DestroyWindow();

    TestDialog f;
    ASSERT_EQ(1, f.View().LoadLayoutXml("<layer width=200 height=100><footer width=full height=30/></layer>"));
    ASSERT_NE(nullptr, f.Create(nullptr, &rc));
    EXPECT_EQ(70, f.View().Footer().GetRect().top);
    EXPECT_EQ(100, f.View().Footer().GetRect().bottom);
    f.DestroyWindow();
}

}  // namespace
