// Leaf elements and rich text: what they paint and how they change their own state.
#include <gtest/gtest.h>

#include "gdi.h"
#include "sk_dialog.h"
#include "sk_elements.h"
#include "sk_resource.h"
#include "sk_richtext.h"
#include "skin_test_support.h"

using sktest::As;
using sktest::LoadElement;
using sktest::Place;

namespace {

// The cases cover a value above the range, one below it, limits given in reverse and an empty
// range. Reversed limits are swapped, so 25 between 100 and 0 reads as 0.25 of 0 to 100. With min
// equal to max there is no span to divide by, and the fraction is 0.
TEST(Progress, ClampsTheValueAndPaintsTheFraction) {
    struct Case {
        const char* xml;
        int value, min, max;
        double fraction;
    } cases[] = {
        {"<progress pos='0,0,104,14' min=0 max=100 value=150/>", 100, 0, 100, 1.0},
        {"<progress pos='0,0,104,14' min=0 max=100 value=-5/>", 0, 0, 100, 0.0},
        {"<progress pos='0,0,104,14' min=100 max=0 value=25/>", 25, 0, 100, 0.25},
        {"<progress pos='0,0,104,14' min=7 max=7 value=7/>", 7, 7, 7, 0.0},
    };
    for (const Case& c : cases) {
        // Adds the XML to any failure message below, which tells the cases of the loop apart.
        SCOPED_TRACE(c.xml);
        auto e = LoadElement(c.xml);
        ASSERT_TRUE(e);
        auto* p = As<CSkProgress>(e);
        Place(p, 0, 0, 200, 50);
        EXPECT_DOUBLE_EQ(c.fraction, p->Fraction());
        EXPECT_EQ(c.value, p->GetValue());
        EXPECT_EQ(c.min, p->GetMin());
        EXPECT_EQ(c.max, p->GetMax());
    }
}

TEST(Progress, WithoutSkinsDrawsAGreyFrameAndABlueBarInsideIt) {
    auto e = LoadElement("<progress pos='0,0,104,14' min=0 max=100 value=50/>");
    Place(e.get(), 0, 0, 200, 50);
    wlwin::DibCanvas canvas(120, 20);
    canvas.Fill(RGB(255, 255, 255));
    e->RedrawRegion(canvas.Dc(), nullptr);
    EXPECT_EQ(RGB(112, 112, 112), canvas.Pixel(50, 0)) << "frame";
    EXPECT_EQ(RGB(66, 97, 144), canvas.Pixel(20, 7)) << "bar";
    EXPECT_EQ(RGB(255, 255, 255), canvas.Pixel(80, 7)) << "beyond the bar";
    // The element is 104 wide and the bar is inset by 2 on both sides, which leaves 100 pixels. At
    // value 50 the bar runs from 2 to 52, so column 20 above lies inside it and column 80 beyond
    // it.
    RECT bar = As<CSkProgress>(e)->BarRect();
    EXPECT_EQ(2, bar.left);
    EXPECT_EQ(2 + 50, bar.right);
}

TEST(CheckAndRadio, CheckTogglesAndRadioGroupsAreExclusive) {
    // A real host window is needed because NotifyInvalidate sends nothing without one, and the
    // repaint check at the end reads the notices it recorded.
    sktest::TestHost host;
    ASSERT_TRUE(host.CreateHost());
    auto root = LoadElement(R"(<dlg width=full height=full>
        <check id=1 pos="0,0">a</check>
        <radio id=2 group=elemtest.g1 pos="0,20">r1</radio>
        <radio id=3 group=elemtest.g1 pos="0,40">r2</radio>
        <radio id=4 group=elemtest.g2 pos="0,60">r3</radio>
      </dlg>)", host.m_hWnd);
    Place(root.get(), 0, 0, 300, 200);
    auto* panel = As<CSkPanel>(root);
    CSkWindow* check = panel->FindChildByCmdID(1);
    check->SkSendMessage(WM_LBUTTONUP);
    EXPECT_TRUE(check->GetState() & SKS_CHECKED);
    check->SkSendMessage(WM_LBUTTONUP);
    EXPECT_FALSE(check->GetState() & SKS_CHECKED);
    // The text is measured in the font the element itself draws in; the 17 pixels are the room the
    // check glyph takes beside it.
    EXPECT_GE(check->GetRect().right - check->GetRect().left, 17 + sktest::TextExtent(L"a", check->GetDrawFont()).cx);

    CSkWindow* r1 = panel->FindChildByCmdID(2);
    CSkWindow* r2 = panel->FindChildByCmdID(3);
    CSkWindow* r3 = panel->FindChildByCmdID(4);
    // The other group is checked first, so that the two later clicks have a chance to disturb it.
    // Clearing the notices just before the click on r2 leaves those that this click causes.
    r3->SkSendMessage(WM_LBUTTONUP);
    r1->SkSendMessage(WM_LBUTTONUP);
    host.notices.clear();
    r2->SkSendMessage(WM_LBUTTONUP);
    EXPECT_FALSE(r1->GetState() & SKS_CHECKED);
    EXPECT_TRUE(r2->GetState() & SKS_CHECKED);
    EXPECT_TRUE(r3->GetState() & SKS_CHECKED) << "another group is independent";
    bool repaintedR1 = false;
    for (const auto& n : host.notices)
        repaintedR1 |= n.code == SKN_INVALIDATE_RECT && n.id == 2 && EqualRect(&n.rc, &r1->GetRect());
    EXPECT_TRUE(repaintedR1) << "the box that lost its check repaints";
}

TEST(CheckAndRadio, ADestroyedRadioLeavesItsGroup) {
    // Groups live in the process-wide handle map, so this test uses a group name of its own to
    // keep its member count free of radios from other tests.
    auto a = LoadElement("<radio group=elemtest.g3 pos='0,0'>a</radio>");
    {
        auto b = LoadElement("<radio group=elemtest.g3 pos='0,0'>b</radio>");
        // Checking b makes it the box that the click on a would have to uncheck, which is the
        // access that must not happen after b is destroyed at the end of the block.
        b->SkSendMessage(WM_LBUTTONUP);
    }
    a->SkSendMessage(WM_LBUTTONUP);  // must not touch the freed box
    EXPECT_TRUE(a->GetState() & SKS_CHECKED);
    size_t members = 0;
    SkWndHandleMap::Instance().WithGroup("elemtest.g3", [&](const std::vector<DWORD>& h) { members = h.size(); });
    EXPECT_EQ(1u, members);
}

TEST(ImageButton, DisabledWinsOverHoverAndPushed) {
    auto e = LoadElement("<imgbtn skin=closebtn pos='0,0'/>");
    auto* b = As<CSkImageBtnWnd>(e);
    EXPECT_EQ(0, b->PaintState());
    // The bits pile up because nothing is removed: after the last call hover, pushed and disabled
    // are set together (1 + 2 + 16 = 19), and the expected image is still the disabled one.
    b->ModifyState(SKS_HOVER, 0);
    EXPECT_EQ(1, b->PaintState());
    b->ModifyState(SKS_PUSHED, 0);
    EXPECT_EQ(2, b->PaintState());
    b->ModifyState(SKS_DISABLED, 0);
    EXPECT_EQ(3, b->PaintState());
    Place(b, 0, 0, 100, 100);
    EXPECT_EQ(43, b->GetRect().right - b->GetRect().left) << "natural size from the skin";
}

TEST(Icon, LoadsSystemIconsAndReloadsWhenSrcChanges) {
    auto e = LoadElement("<icon src=32516 oem=1 size=32 pos='0,0'/>");
    auto* icon = As<CSkIconWnd>(e);
    EXPECT_NE(nullptr, icon->GetIcon());
    Place(icon, 0, 0, 100, 100);
    EXPECT_EQ(32, icon->GetRect().right - icon->GetRect().left);
    HICON before = icon->GetIcon();
    // Setting src after loading does not have to swap the icon at once; the test paints before it
    // looks, since the paint does the reloading. The canvas serves just to trigger that.
    icon->SetAttribute("src", "32513", false);
    wlwin::DibCanvas canvas(40, 40);
    icon->RedrawRegion(canvas.Dc(), nullptr);
    EXPECT_NE(before, icon->GetIcon()) << "the new icon at the next paint";
    // System icons loaded with a null instance are shared, so the same resource gives the same
    // handle and handles can be compared directly.
    EXPECT_EQ(LoadIconW(nullptr, MAKEINTRESOURCEW(32513)), icon->GetIcon());
    icon->SetAttribute("src", "0", false);
    icon->RedrawRegion(canvas.Dc(), nullptr);
    EXPECT_EQ(nullptr, icon->GetIcon());
}

TEST(Line, PaintsInItsBackgroundColourAndRefusesUnknownStyles) {
    auto e = LoadElement("<hr pos='0,5,100,5' crbg=FF0000 style=dash/>");
    auto* line = As<CSkLine>(e);
    EXPECT_EQ(PS_DASH, line->PenStyle());
    // A refused style must leave the earlier pen in place, which the repeated PenStyle check
    // confirms.
    EXPECT_EQ(E_FAIL, line->SetAttribute("style", "wavy", false));
    EXPECT_EQ(PS_DASH, line->PenStyle());
    Place(line, 0, 0, 200, 20);
    wlwin::DibCanvas canvas(120, 20);
    canvas.Fill(RGB(255, 255, 255));
    line->RedrawRegion(canvas.Dc(), nullptr);
    // Both y items are 5, so the rectangle has no height and the ordinary background fill would
    // cover no pixel. The red found here has to come from the line itself.
    EXPECT_EQ(RGB(255, 0, 0), canvas.Pixel(1, 0)) << "placed at the top-left the test gave";
}

TEST(ImageList, DrawsItsSkinsSideBySide) {
    auto e = LoadElement("<imglisth pos='0,0,200,20' imagecount=3 skinList='skin0=strip,skin2=strip,=x,bad' "
                         "sublist='sub0=1,sub2=3'/>");
    auto* l = As<CSkImageListHWnd>(e);
    // The list entries are keyed by the number in their name, so index 1 stays empty. The entries
    // without a name or without an equals sign are passed over without spoiling the valid ones.
    EXPECT_NE(nullptr, l->SkinOf(0));
    EXPECT_EQ(nullptr, l->SkinOf(1));
    EXPECT_NE(nullptr, l->SkinOf(2));
    EXPECT_EQ(1, l->SubOf(0));
    EXPECT_EQ(-1, l->SubOf(1));
    EXPECT_EQ(3, l->SubOf(2));

    // strip's pixels give their own source column (red = x): skin 0 shows sub-image 1
    // at the left, skin 2 sub-image 3 right after it (skin 1 has none and takes no room).
    Place(l, 0, 0, 300, 50);
    wlwin::DibCanvas canvas(200, 20);
    canvas.Fill(RGB(255, 255, 255));
    l->RedrawRegion(canvas.Dc(), nullptr);
    EXPECT_EQ(RGB(71, 0, 0x10), canvas.Pixel(0, 0));
    EXPECT_EQ(RGB(71 + 70, 3, 0x10), canvas.Pixel(70, 3));
    EXPECT_EQ(RGB(213, 0, 0x10), canvas.Pixel(71, 0)) << "the second skin starts one skin width on";
    // One sub-image is 71 wide, so sub-image 3 starts at column 213, and 69 further is 282. Red
    // holds the column modulo 256, here 26, and blue rises from 0x10 to 0x11 past column 255.
    EXPECT_EQ(RGB((213 + 69) & 0xFF, 5, 0x11), canvas.Pixel(71 + 69, 5)) << "source column 282";
    EXPECT_EQ(RGB(255, 255, 255), canvas.Pixel(71 + 71, 0)) << "nothing beyond the two skins";
}

// ---- rich text --------------------------------------------------------------------------

std::unique_ptr<CSkWindow> Rich(const char* xml, int width) {
    auto e = LoadElement(xml);
    Place(e.get(), 0, 0, width, 200);
    return e;
}

// Pieces are recorded while painting, so a paint must come before they are read. The cast is
// unchecked: pass nothing but a CSkRichText.
std::vector<CSkRichText::Piece> Paint(CSkWindow* e) {
    wlwin::DibCanvas canvas(400, 200);
    canvas.Fill(RGB(255, 255, 255));
    e->RedrawRegion(canvas.Dc(), nullptr);
    return static_cast<CSkRichText*>(e)->Pieces();
}

TEST(RichText, StylesRunsInBoldAndColour) {
    auto e = Rich("<richtext pos='0,0,-0,-0'>before <b><c color=EC3535>0</c></b> after</richtext>", 300);
    auto pieces = Paint(e.get());
    ASSERT_EQ(3u, pieces.size());
    EXPECT_EQ(L"0", pieces[1].text);
    EXPECT_EQ(4, pieces[1].key) << "bold";
    EXPECT_EQ(RGB(0xEC, 0x35, 0x35), pieces[1].color);
    EXPECT_EQ(0, pieces[0].key);
    EXPECT_NE(pieces[1].color, pieces[2].color) << "the colour ends with its element";
    EXPECT_GT(pieces[1].at.x, pieces[0].at.x);
    EXPECT_GT(pieces[2].at.x, pieces[1].at.x);
}

TEST(RichText, WrapsCharacterByCharacterAtTheRightEdge) {
    HFONT f = SkFontPool::Instance().GetFont(0);
    // The width fits exactly eight letters, so the ninth has to start a new line and 24 letters
    // give at least three pieces.
    const int w = sktest::TextExtent(L"abcdefgh", f).cx;
    auto e = Rich("<richtext pos='0,0,-0,-0'>abcdefghabcdefghabcdefgh</richtext>", w);
    auto pieces = Paint(e.get());
    ASSERT_GE(pieces.size(), 3u);
    EXPECT_EQ(L"abcdefgh", pieces[0].text);
    EXPECT_EQ(0, pieces[1].at.x) << "the next line starts at the left";
    EXPECT_EQ(20, pieces[1].at.y) << "one line spacing lower";

    // One pixel is narrower than any letter, yet a line must still take one character, or the
    // layout would never advance. With a spacing of 20 the third line lies at 40.
    auto narrow = Rich("<richtext pos='0,0,-0,-0'>abc</richtext>", 1);
    auto one = Paint(narrow.get());
    ASSERT_EQ(3u, one.size()) << "one character per line, and the run ends";
    EXPECT_EQ(40, one[2].at.y);
}

TEST(RichText, LinksReportTheirIdsOnlyWhenPressedAndReleasedOnTheSameRun) {
    sktest::TestHost host;
    ASSERT_TRUE(host.CreateHost());
    struct Sink : wlwin::CWindowImpl<Sink> {
        static const wchar_t* GetWndClassName() { return L"wareloom.skin.richsink"; }
        std::vector<int> ids;
        WL_BEGIN_MSG_MAP(Sink)
            WL_NOTIFY_CODE_HANDLER(SKN_CLICK, OnClick)
        WL_END_MSG_MAP()
        LRESULT OnClick(int, LPNMHDR h, BOOL&) {
            ids.push_back(reinterpret_cast<NMSKCLICK*>(h)->id);
            return 0;
        }
    };
    // The host's parent receives link clicks; give the host a parent that records them.
    Sink sink;
    RECT rc = {0, 0, 400, 300};
    ASSERT_TRUE(sink.Create(nullptr, &rc, L"sink", WS_POPUP));
    SetParent(host.m_hWnd, sink.m_hWnd);
    auto e = LoadElement("<richtext pos='0,0,-0,-0'>go <a id=7>first</a> or <a id=8>second</a></richtext>", host.m_hWnd);
    Place(e.get(), 0, 0, 400, 100);
    // The link rectangles exist after a paint has measured them, so this must come before LinkRuns
    // is read.
    Paint(e.get());
    auto* rt = As<CSkRichText>(e);
    ASSERT_EQ(2u, rt->LinkRuns().size());
    auto at = [](const RECT& r) { return MAKELPARAM((r.left + r.right) / 2, (r.top + r.bottom) / 2); };
    const RECT a = rt->LinkRuns()[0].rc, b = rt->LinkRuns()[1].rc;
    e->SkSendMessage(WM_MOUSEMOVE, 0, at(a));
    EXPECT_EQ(0, rt->HoverRun());
    // The first press and release both hit link 7 and report it. The second press starts on 7 but
    // is released on 8, so it reports neither, and the sink ends with the single id 7.
    e->SkSendMessage(WM_LBUTTONDOWN, 0, at(a));
    e->SkSendMessage(WM_LBUTTONUP, 0, at(a));
    e->SkSendMessage(WM_LBUTTONDOWN, 0, at(a));
    e->SkSendMessage(WM_MOUSEMOVE, 0, at(b));
    e->SkSendMessage(WM_LBUTTONUP, 0, at(b));
    EXPECT_EQ(std::vector<int>{7}, sink.ids);
    Place(e.get(), 10, 0, 400, 100);
    EXPECT_TRUE(rt->LinkRuns().empty()) << "moving discards the measured links";
    // Detached first, because destroying a window also destroys its children and would take the
    // host along with the sink.
    SetParent(host.m_hWnd, nullptr);
    sink.DestroyWindow();
}

// ---- markup helpers ---------------------------------------------------------------------

TEST(Markup, EscapedTextsStayTexts) {
    // An entity already present in the input is escaped again, so the text reads back exactly as
    // it was given.
    EXPECT_EQ(L"a &lt;b&gt; &amp;amp; &quot;q&quot; &apos;", SkXmlEscape(L"a <b> &amp; \"q\" '"));
    EXPECT_EQ(L"<x id=3>t&lt;</x>", SkFormatMarkup(L"<x id=%d>%s</x>", {3}, {SkXmlEscape(L"t<").c_str()}));
    // Numbers and strings come from separate lists, each used in order. A %s with no string left
    // becomes empty text, and %% gives one percent sign.
    EXPECT_EQ(L"100% of  and ", SkFormatMarkup(L"%d%% of %s and %s", {100}, {}));
}

std::vector<std::wstring> g_opened;
bool Record(const std::wstring& href) {
    g_opened.push_back(href);
    return true;
}

TEST(Markup, OnlyWebAddressesAreOpened) {
    // The opener is replaced by one that records, so the test starts no browser. The previous one
    // is put back at the end, for whatever runs later in this process.
    SkHrefOpener old = SkSetHrefOpener(&Record);
    g_opened.clear();
    EXPECT_TRUE(SkOpenHref(L"http://example.invalid/a"));
    EXPECT_TRUE(SkOpenHref(L"HTTPS://example.invalid/"));
    for (const wchar_t* bad : {L"file:///C:/windows/notepad.exe", L"C:\\windows\\notepad.exe", L"javascript:x",
                               L"httpx://a", L"http:/a\r\nb", L"", L"calc"})
        EXPECT_FALSE(SkOpenHref(bad)) << bad;
    // The scheme is matched without regard to case, so both web addresses count. A total of two
    // also shows that the refused strings never reached the opener.
    EXPECT_EQ(2u, g_opened.size());
    SkSetHrefOpener(old);
}

}  // namespace
