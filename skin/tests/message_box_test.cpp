// Message boxes over the store's own layouts and strings: button sets and their command
// ids, icons, the check box, sizing from measured text, multi-line bodies and escaping.
#include <gtest/gtest.h>

#include <functional>

#include "gdi.h"
#include "sk_elements.h"
#include "sk_msgbox.h"
#include "sk_resource.h"
#include "sk_style.h"

namespace {

class StoreSkinEnvironment : public ::testing::Environment {
public:
    void SetUp() override { SkLoadSkinResources(); }
};
// The initialiser registers the environment before main runs, so the skin resources are loaded
// ahead of the first test. The framework takes ownership of the object; the pointer must not be
// deleted here.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new StoreSkinEnvironment);

// A box whose script runs inside its modal loop, once it is shown.
class ScriptedBox : public CSkMsgBox2 {
public:
    // Left empty, the box closes itself with -2, a code the tests use to see that a box really
    // opened.
    std::function<void(ScriptedBox&)> script;
    // Both are captured while the box is open, because the window no longer exists once the show
    // call returns.
    RECT shownRect = {0, 0, 0, 0};
    bool flagWhileShown = false;

    BOOL ProcessWindowMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result,
                              DWORD mapId) override {
        if (msg == WM_APP) {
            GetWindowRect(wnd, &shownRect);
            flagWhileShown = SkMsgBoxShowing;
            if (script) script(*this);
            else EndDialog(-2);
            return TRUE;
        }
        BOOL r = CSkMsgBox2::ProcessWindowMessage(wnd, msg, wParam, lParam, result, mapId);
        // The base class has finished WM_INITDIALOG by now. Posting instead of sending delays the
        // script until the modal loop fetches the message, so it meets a fully built box.
        if (msg == WM_INITDIALOG) PostMessageW(wnd, WM_APP, 0, 0);
        return r;
    }

    CSkWindow* Item(int id) { return View().FindItem(id); }
    // Element rectangles are in the view's client coordinates, so the messages go to the view's
    // window and not to the dialog. They are sent, not posted: the click has been handled when
    // this returns, and a script can read the result or click again at once.
    void Click(int id) {
        CSkWindow* e = Item(id);
        ASSERT_NE(nullptr, e) << id;
        const RECT& r = e->GetRect();
        LPARAM at = MAKELPARAM((r.left + r.right) / 2, (r.top + r.bottom) / 2);
        SendMessageW(View().m_hWnd, WM_MOUSEMOVE, 0, at);
        SendMessageW(View().m_hWnd, WM_LBUTTONDOWN, MK_LBUTTON, at);
        SendMessageW(View().m_hWnd, WM_LBUTTONUP, 0, at);
    }
    // The button row's buttons in order: (id, caption).
    std::vector<std::pair<int, std::wstring>> Row() {
        std::vector<std::pair<int, std::wstring>> out;
        auto* row = static_cast<CSkPanel*>(Item(SK_MSGBOX_BUTTONS));
        if (!row || row->Children().empty()) return out;
        // The buttons sit one level down, inside the single dlg that ButtonRowMarkup wraps around
        // them. A set without buttons has no such child and gives an empty list above.
        for (CSkWindow* b : static_cast<CSkPanel*>(row->Children()[0])->Children())
            out.emplace_back(b->GetId(), b->GetInnerText());
        return out;
    }
};

// DT_CALCRECT measures without drawing and writes the result into bounds, which is a copy, so the
// caller's rectangle stays as it was. A style without a font is measured in pool font 0.
SIZE Extent(const std::wstring& text, const char* style, RECT bounds) {
    const SkStyle* s = SkStylePool::Instance().GetStyle(style);
    wlwin::WindowDC screen;
    wlwin::SelectScope f(screen.Get(), s->font ? s->font : SkFontPool::Instance().GetFont(0));
    DrawTextW(screen.Get(), text.c_str(), static_cast<int>(text.size()), &bounds, s->textmode | DT_CALCRECT);
    return SIZE{bounds.right - bounds.left, bounds.bottom - bounds.top};
}

RECT WorkArea() {
    RECT r;
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &r, 0);
    return r;
}

TEST(SkinMessageBox, EachButtonSetReturnsItsCommandIds) {
    const struct {
        UINT type;
        std::vector<std::pair<int, std::wstring>> row;
    } sets[] = {
        {MB_OK, {{1, L"OK"}}},
        {MB_OKCANCEL, {{1, L"OK"}, {2, L"キャンセル"}}},
        {MB_ABORTRETRYIGNORE, {{3, L"終了"}, {4, L"再試行"}, {5, L"スキップ"}}},
        {MB_YESNOCANCEL, {{6, L"はい"}, {7, L"いいえ"}, {2, L"キャンセル"}}},
        {MB_YESNO, {{6, L"はい"}, {7, L"いいえ"}}},
        {MB_RETRYCANCEL, {{4, L"再試行"}, {2, L"キャンセル"}}},
        {MB_CANCELTRYCONTINUE, {{2, L"キャンセル"}, {4, L"再試行"}, {11, L"続く"}}},
        {7, {}},
    };
    for (const auto& s : sets) {
        // One box is opened per button, so MB_YESNOCANCEL runs three times. Type 7 has no buttons,
        // and the minimum of 1 still gives it a pass, in which the script uses the close button.
        for (size_t pick = 0; pick < std::max<size_t>(s.row.size(), 1); ++pick) {
            SCOPED_TRACE(testing::Message() << "type " << s.type << " button " << pick);
            ScriptedBox box;
            std::vector<std::pair<int, std::wstring>> row;
            box.script = [&](ScriptedBox& b) {
                row = b.Row();
                if (pick < row.size()) b.Click(row[pick].first);
                else b.Click(SK_MSGBOX_CLOSE);
            };
            int code = box.ShowMsg(L"本文", L"題", s.type);
            EXPECT_EQ(s.row, row);
            EXPECT_EQ(s.row.empty() ? SK_MSGBOX_CLOSE : s.row[pick].first, code);
        }
    }
}

// The icon follows bits 4 to 7 and ignores the button set: 0x24 is MB_YESNO plus 0x20 and shows
// 32514. Values such as 0x50 and 0xF0 name no icon and hide the element.
TEST(SkinMessageBox, ShowsTheIconOfTheType) {
    const struct {
        UINT type;
        int icon;  // 0: hidden
    } cases[] = {{0x00, 0}, {0x10, 32513}, {0x24, 32514}, {0x30, 32515}, {0x40, 32516}, {0x50, 0}, {0xF0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        ScriptedBox box;
        bool visible = true;
        HICON icon = nullptr;
        box.script = [&](ScriptedBox& b) {
            visible = b.View().IsItemVisible(SK_MSGBOX_ICON, true) != 0;
            // The icon element loads at its next paint.
            UpdateWindow(b.View().m_hWnd);
            icon = static_cast<CSkIconWnd*>(b.Item(SK_MSGBOX_ICON))->GetIcon();
            b.EndDialog(0);
        };
        box.ShowMsg(L"text", nullptr, c.type);
        EXPECT_EQ(c.icon != 0, visible);
        if (c.icon) {
            // Stock icons loaded with a null instance are shared, so equal handles mean the same
            // icon and nothing has to be destroyed.
            EXPECT_EQ(LoadIconW(nullptr, MAKEINTRESOURCEW(c.icon)), icon);
        }
    }
}

TEST(SkinMessageBox, TheNoButtonOfAYesNoQuestionReturnsSeven) {
    ScriptedBox box;
    box.script = [](ScriptedBox& b) { b.Click(7); };
    EXPECT_EQ(IDNO, box.ShowMsg(L"続けますか？", nullptr, MB_YESNO | MB_ICONQUESTION));
}

TEST(SkinMessageBox, CallersButtonsReplaceTheSetWithBit31) {
    ScriptedBox box;
    box.AddButton(L"再起動 <now> & later", 1);
    std::vector<std::pair<int, std::wstring>> row;
    box.script = [&](ScriptedBox& b) {
        row = b.Row();
        b.Click(1);
    };
    // The low bits are 0, which alone would select the OK set, and that button also returns 1. The
    // row's size and caption, not the return code, therefore show that the caller's button was
    // used.
    EXPECT_EQ(1, box.ShowMsg(L"x", nullptr, 0x80000030));
    ASSERT_EQ(1u, row.size());
    EXPECT_EQ(L"再起動 <now> & later", row[0].second) << "captions are escaped, never markup";
}

TEST(SkinMessageBox, TheButtonRowIsCentredFromTheWidths) {
    ScriptedBox box;
    box.AddButton(L"a", 1, 80);
    box.AddButton(L"b", 2, 80);
    std::wstring markup = box.ButtonRowMarkup();
    // Two widths of 80 and a gap of 20 make 180, so the band reaches 90 to each side of the
    // middle. Within it the buttons take 0..80 and 100..180.
    EXPECT_NE(std::wstring::npos, markup.find(L"<dlg pos=\"|-90,0,|90,-0\">"));
    EXPECT_NE(std::wstring::npos, markup.find(L"pos=\"100,0,180,-0\""));
    EXPECT_NE(std::wstring::npos, markup.find(L"pos=\"0,0,80,-0\""));

    // Width 0 is measured in normalbtn, with its margins, and at least 80.
    CSkMsgBox measured;
    std::wstring wide(40, L'W');
    measured.AddButton(L"OK", 1);
    measured.AddButton(wide, 2);
    EXPECT_EQ(80, measured.Buttons()[0].width);
    const SkStyle* s = SkStylePool::Instance().GetStyle("normalbtn");
    // "OK" is narrow enough to be raised to 80, while the forty wide letters exceed the minimum
    // and keep their measured width plus both margins.
    EXPECT_EQ(Extent(wide, "normalbtn", RECT{0, 0, 1000, 1000}).cx + 2 * s->xmargin, measured.Buttons()[1].width);

    // The row on screen: the band from T/2 left of the footer's middle.
    ScriptedBox shown;
    RECT first = {}, footer = {};
    shown.script = [&](ScriptedBox& b) {
        first = b.Item(1)->GetRect();
        footer = b.Item(SK_MSGBOX_BUTTONS)->GetRect();
        b.EndDialog(0);
    };
    shown.ShowMsg(L"x", nullptr, MB_OKCANCEL);
    // With a footer from 0 to 320 this gives 10 + 300 / 2 = 160, so the first button should span
    // 70 to 150.
    const int mid = footer.left + 10 + (footer.right - footer.left - 20) / 2;  // class client: margin 10
    EXPECT_EQ(mid - 90, first.left);
    EXPECT_EQ(mid - 10, first.right);
}

TEST(SkinMessageBox, TheCheckBoxReportsItsLastClickedState) {
    for (int clicks : {0, 1, 2}) {
        SCOPED_TRACE(clicks);
        ScriptedBox box;
        bool shown = false;
        box.script = [&](ScriptedBox& b) {
            shown = b.View().IsItemVisible(SK_MSGBOX_CHECK, true) != 0;
            for (int i = 0; i < clicks; ++i) b.Click(SK_MSGBOX_CHECK);
            b.Click(1);
        };
        // 99 is neither of the two results, so the unclicked case passes only if the box writes 0
        // itself.
        DWORD state = 99;
        EXPECT_EQ(IDOK, box.ShowMsg(L"x", nullptr, MB_OK, &state));
        EXPECT_TRUE(shown);
        EXPECT_EQ(clicks == 1 ? 1u : 0u, state);
    }
    ScriptedBox plain;
    // Starting from true makes the check below fail if the script never ran.
    bool shown = true;
    plain.script = [&](ScriptedBox& b) {
        shown = b.View().IsItemVisible(SK_MSGBOX_CHECK, true) != 0;
        b.Click(SK_MSGBOX_CLOSE);
    };
    // Closing an MB_OK box with its close button gives SK_MSGBOX_CLOSE and not IDOK, so callers
    // can tell the two apart.
    EXPECT_EQ(SK_MSGBOX_CLOSE, plain.ShowMsg(L"x", nullptr, MB_OK));
    EXPECT_FALSE(shown) << "no pointer, no check box";
}

TEST(SkinMessageBox, SizesItselfFromTheMeasuredTexts) {
    const RECT work = WorkArea();
    const RECT bounds = {0, 0, work.right - work.left, work.bottom - work.top};
    {
        ScriptedBox box;
        // Without a script the box records its rectangle and closes. A short text leaves it at the
        // minimum of 320 by 160.
        box.ShowMsg(L"短い", nullptr, MB_OK);
        EXPECT_EQ(320, box.shownRect.right - box.shownRect.left);
        EXPECT_EQ(160, box.shownRect.bottom - box.shownRect.top);
        EXPECT_FALSE(SkMsgBoxShowing);
        EXPECT_TRUE(box.flagWhileShown);
    }
    {
        std::wstring caption = L"とても長い題名のメッセージボックス、とても長い題名のメッセージボックス";
        ScriptedBox box;
        box.ShowMsg(L"短い", caption.c_str(), MB_OK);
        // The caption alone can widen the box: its width in dlgtitle plus 100 replaces the 320
        // minimum when larger.
        EXPECT_EQ(Extent(caption, "dlgtitle", bounds).cx + 100, box.shownRect.right - box.shownRect.left);
    }
    {
        std::wstring text = L"一行目の本文はボタンよりずっと長い文になっています。\n二行目\n三行目\n四行目\n五行目\n六行目";
        ScriptedBox box;
        DWORD check = 0;
        box.ShowMsg(text, nullptr, MB_OK, &check);
        SIZE body = Extent(text, "msgtext", bounds);
        // The body adds 100 to the width and 140 to the height. A text measuring 300 by 90 would
        // give 400 by 230, while one of 200 by 15 would stay at 320 by 160.
        EXPECT_EQ(std::max(320L, body.cx + 100), box.shownRect.right - box.shownRect.left);
        EXPECT_EQ(std::max(160L, body.cy + 140), box.shownRect.bottom - box.shownRect.top);
        // Centred on the work area of its monitor.
        const int cx = (box.shownRect.left + box.shownRect.right) / 2;
        // The halves are integer divisions, so an odd width can shift the centre by one pixel.
        EXPECT_NEAR((work.left + work.right) / 2, cx, 1);
    }
}

TEST(SkinMessageBox, MultiLineTextsBecomeOneTextElementPerLine) {
    RECT size;
    int n = 0;
    std::wstring one = CSkMsgBox::MultiLineMarkup(L"only", &size, &n);
    EXPECT_EQ(1, n);
    EXPECT_NE(std::wstring::npos, one.find(L"pos=\"0,10\""));
    CSkMsgBox::MultiLineMarkup(L"a\nb\nc", &size, &n);
    EXPECT_EQ(3, n);
    // Lines are 18 apart, so three of them need 54. A single line is the exception and sits at y =
    // 10.
    EXPECT_EQ(54, size.bottom);
    // Empty lines are dropped and take no space: two lines remain of this text, and b moves up to
    // y = 18.
    std::wstring two = CSkMsgBox::MultiLineMarkup(L"a\n\nb\n", &size, &n);
    EXPECT_EQ(2, n);
    EXPECT_NE(std::wstring::npos, two.find(L"pos=\"0,18\">b<"));

    ScriptedBox box;
    std::vector<std::pair<int, std::wstring>> lines;
    box.script = [&](ScriptedBox& b) {
        // Tops are taken relative to the container, which makes them comparable with the 0 and 18
        // of the markup.
        for (CSkWindow* t : static_cast<CSkPanel*>(b.Item(SK_MSGBOX_RICH))->Children())
            lines.emplace_back(t->GetRect().top - b.Item(SK_MSGBOX_RICH)->GetRect().top, t->GetInnerText());
        b.Click(1);
    };
    // The second line tries to close its text element and add a button. Exactly two children must
    // result, both carrying their characters unchanged.
    EXPECT_EQ(IDOK, box.ShowMultiLineMsg(L"名前: <b>&amp;\n</text><button id=1>x</button>", nullptr, MB_OK));
    ASSERT_EQ(2u, lines.size()) << "a caller's text never creates elements";
    EXPECT_EQ(L"名前: <b>&amp;", lines[0].second) << "shown as written";
    EXPECT_EQ(L"</text><button id=1>x</button>", lines[1].second);
    EXPECT_EQ(0, lines[0].first);
    EXPECT_EQ(18, lines[1].first);

    ScriptedBox none;
    bool ran = false;
    none.script = [&](ScriptedBox& b) {
        ran = true;
        b.EndDialog(0);
    };
    // With no line left after dropping the empty ones, the call returns -1 without entering the
    // modal loop.
    EXPECT_EQ(-1, none.ShowMultiLineMsg(L"\n\n\n", nullptr, MB_OK));
    EXPECT_FALSE(ran) << "no box for a text of only line feeds";
    RECT s = {0, 0, 10, 10};
    // Rich markup is not measured here, so the caller passes its size; a null pointer is refused
    // with -1. With a size given, the -2 below comes from the scriptless box and shows that it
    // opened.
    EXPECT_EQ(-1, none.ShowRichMsg(L"<text/>", nullptr, nullptr, MB_OK));
    ScriptedBox rich;
    EXPECT_EQ(-2, rich.ShowRichMsg(L"<text pos=\"0,0\">ok</text>", &s, nullptr, MB_OK));
}

}  // namespace
