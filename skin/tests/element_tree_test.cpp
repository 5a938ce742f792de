// Element trees built from layout XML: loading, placement, hit testing, id lookup,
// visibility, natural sizes measured against the fonts installed here, and painting.
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <tuple>

#include "gdi.h"
#include "sk_container.h"
#include "sk_element_factory.h"
#include "sk_resource.h"
#include "sk_skin.h"
#include "skin_test_support.h"

using sktest::As;
using sktest::LoadElement;
using sktest::Place;
using sktest::TextExtent;

namespace {

CSkWindow* Find(const std::unique_ptr<CSkWindow>& root, int id) {
    return As<CSkPanel>(root)->FindChildByCmdID(id);
}

RECT RectOf(const std::unique_ptr<CSkWindow>& root, int id) {
    // A missing element is reported here, and the -1 rectangle lets the caller's comparisons fail
    // instead of dereferencing null.
    CSkWindow* e = Find(root, id);
    EXPECT_NE(nullptr, e) << id;
    return e ? e->GetRect() : RECT{-1, -1, -1, -1};
}

void ExpectRect(const RECT& want, const RECT& got, const char* what) {
    EXPECT_EQ(want.left, got.left) << what;
    EXPECT_EQ(want.top, got.top) << what;
    EXPECT_EQ(want.right, got.right) << what;
    EXPECT_EQ(want.bottom, got.bottom) << what;
}

// An item counts from the near edge when plain, from the far edge with a minus and from the centre
// with a bar. That makes -0 the far edge itself, unlike 0. The children mix two items, three, four
// and none, with and without width and height.
const char kPlacement[] = R"(
<dlg class=panel7 width=full height=full>
  <text id=1 pos="0,0,-0,-0"/>
  <text id=2 pos="10,20">Hello</text>
  <text id=3 pos="-43,0">R</text>
  <text id=4 pos="|-5,0">C</text>
  <text id=5 pos="|5,|0">C</text>
  <text id=6 pos="|-70,|-90,|-54,|-74"/>
  <text id=7 pos="-0,-0,-0,-0"/>
  <text id=8 pos="10,20,30">three</text>
  <text id=9>stack</text>
  <text id=10>stacked too</text>
  <text id=11 pos="0,0" width=200>wide</text>
  <text id=12 width=150 height=30>fixed</text>
  <text id=13 width=full>full</text>
  <text id=14 pos="|-100,0,|100,-0"/>
</dlg>)";

TEST(ElementTree, PlacementInsideMarginsFromEveryKindOfPosition) {
    auto root = LoadElement(kPlacement);
    ASSERT_TRUE(root);
    // The panel gets 300 by 200. Its margins leave 7 to 293 across and 4 to 196 down, an inner
    // area of 286 by 192 on which the numbers below are based.
    Place(root.get(), 0, 0, 300, 200);
    ExpectRect(RECT{0, 0, 300, 200}, root->GetRect(), "the panel fills what it is given");
    // Inner rectangle: x-margin 7, y-margin 4.
    ExpectRect(RECT{7, 4, 293, 196}, RectOf(root, 1), "0,0,-0,-0");

    HFONT font = SkFontPool::Instance().GetFont(0);
    SIZE hello = TextExtent(L"Hello", font);
    // The offsets add to the inner corner: 7 + 10 = 17 and 4 + 20 = 24. Both other edges come from
    // the measured text, because two items leave the size automatic.
    ExpectRect(RECT{17, 24, 17 + hello.cx, 24 + hello.cy}, RectOf(root, 2), "10,20 at natural size");
    EXPECT_EQ(293 - 43, RectOf(root, 3).left);
    // Half of 286 is 143, so the centre lies at 150; the two children start at 145 and 155.
    EXPECT_EQ(7 + 286 / 2 - 5, RectOf(root, 4).left);
    EXPECT_EQ(7 + 286 / 2 + 5, RectOf(root, 5).left);
    EXPECT_EQ(4 + 192 / 2, RectOf(root, 5).top);
    ExpectRect(RECT{150 - 70, 100 - 90, 150 - 54, 100 - 74}, RectOf(root, 6), "16 x 16 left of and above the centre");
    ExpectRect(RECT{293, 196, 293, 196}, RectOf(root, 7), "empty at the bottom-right corner");
    EXPECT_EQ(7, RectOf(root, 8).left) << "three items make no position";
    EXPECT_EQ(4, RectOf(root, 8).top);
    EXPECT_EQ(7, RectOf(root, 9).left);
    EXPECT_EQ(4, RectOf(root, 10).top) << "children without pos stack at the top-left";
    EXPECT_EQ(TextExtent(L"stacked too", font).cx, RectOf(root, 10).right - RectOf(root, 10).left);
    // Load returns before it reads width once pos has two items, so the 200 in the layout has no
    // effect.
    EXPECT_EQ(TextExtent(L"wide", font).cx, RectOf(root, 11).right - RectOf(root, 11).left)
        << "with a pos the width comes from the text";
    ExpectRect(RECT{7, 4, 157, 34}, RectOf(root, 12), "fixed size");
    EXPECT_EQ(293, RectOf(root, 13).right) << "full width";
    ExpectRect(RECT{50, 4, 250, 196}, RectOf(root, 14), "a centred band");
}

TEST(ElementTree, RelayoutFollowsTheContainer) {
    auto root = LoadElement(kPlacement);
    Place(root.get(), 0, 0, 300, 200);
    // Place takes a position and a size, so the panel now ends at 510 and 310. Less the margins,
    // the inner area runs from 17 to 503 and from 14 to 306.
    Place(root.get(), 10, 10, 500, 300);
    ExpectRect(RECT{17, 14, 503, 306}, RectOf(root, 1), "fills the new inner rectangle");
    EXPECT_EQ(503 - 43, RectOf(root, 3).left);
}

TEST(ElementTree, SettingPosOutsideLoadingPlacesTheChildAtOnce) {
    auto root = LoadElement(kPlacement);
    // The container needs its rectangle before the pos change, since that is what the child is
    // placed against.
    Place(root.get(), 0, 0, 300, 200);
    CSkWindow* e = Find(root, 2);
    // Passing false for loading makes ParsePosition ask the parent to reposition this child
    // immediately, with no new Place call. From the inner corner (7, 4), 50 and 60 give the edges
    // 57 and 64.
    e->SetAttribute("pos", "0,0,50,60", false);
    ExpectRect(RECT{7, 4, 57, 64}, e->GetRect(), "placed again");
    e->SetAttribute("pos", "5", false);
    EXPECT_EQ(0, e->GetPosCount());
    e->SetAttribute("pos", "", false);
    EXPECT_EQ(0, e->GetPosCount());
}

TEST(ElementTree, InnerTextResizesAutomaticElementsInPlace) {
    auto root = LoadElement(kPlacement);
    Place(root.get(), 0, 0, 300, 200);
    CSkWindow* e = Find(root, 2);
    e->SetInnerText(L"a much longer text");
    SIZE s = TextExtent(L"a much longer text", SkFontPool::Instance().GetFont(0));
    ExpectRect(RECT{17, 24, 17 + s.cx, 24 + s.cy}, e->GetRect(), "top-left kept");
    // The first child has four items, so SetInnerText stores the text and skips the resizing.
    CSkWindow* fill = Find(root, 1);
    RECT before = fill->GetRect();
    fill->SetInnerText(L"x");
    ExpectRect(before, fill->GetRect(), "four items keep their size");
}

TEST(ElementTree, NaturalSizeWrapsWordsWithinTheAvailableWidth) {
    const char xml[] = "<dlg width=full height=full><text id=1 class=wrap pos=\"0,0\">"
                       "words that wrap within a narrow container of a hundred pixels</text></dlg>";
    auto root = LoadElement(xml);
    Place(root.get(), 0, 0, 100, 400);
    RECT got = RectOf(root, 1);
    wlwin::MemDC dc;
    wlwin::SelectScope sel(dc.Get(), SkFontPool::Instance().GetFont(0));
    // The expected height uses the same method as OnCalcSize: the available width limits the lines
    // while the bottom is far away, so the wrapped text can grow downwards.
    RECT want = {0, 0, 100, 0x7FFF};
    DrawTextW(dc.Get(), L"words that wrap within a narrow container of a hundred pixels", -1, &want,
              DT_WORDBREAK | DT_EXPANDTABS | DT_NOPREFIX | DT_CALCRECT);
    EXPECT_EQ(want.bottom - want.top, got.bottom - got.top);
    // Guards against a result that never wrapped: the height must exceed that of a single line.
    EXPECT_GT(got.bottom - got.top, TextExtent(L"words", SkFontPool::Instance().GetFont(0)).cy);
    EXPECT_LE(got.right - got.left, 100);
}

TEST(ElementTree, TextIsMeasuredInTheNearestAncestorsFont) {
    const char xml[] = R"(
<dlg width=full height=full class=bigbold>
  <dlg width=full height=full><text id=1 pos="0,0">Measure</text></dlg>
  <text id=2 pos="0,0" font=0000>Measure</text>
</dlg>)";
    auto root = LoadElement(xml);
    Place(root.get(), 0, 0, 400, 100);
    // The first text has no font, nor does the dialog around it, so the search climbs two levels
    // to the outer class. The second names font key 0, which still yields a real font handle and
    // ends the search at the element itself.
    SIZE big = TextExtent(L"Measure", SkStylePool::Instance().GetStyle("bigbold")->font);
    SIZE normal = TextExtent(L"Measure", SkFontPool::Instance().GetFont(0));
    // If both fonts measured alike, the comparisons below would prove nothing, so the test stops
    // here in that case.
    ASSERT_GT(big.cy, normal.cy);
    RECT a = RectOf(root, 1), b = RectOf(root, 2);
    EXPECT_EQ(big.cx, a.right - a.left);
    EXPECT_EQ(big.cy, a.bottom - a.top);
    EXPECT_EQ(normal.cx, b.right - b.left) << "its own font wins";
}

TEST(ElementTree, AttributesStylesAndPlaceholders) {
    const char xml[] = R"(
<dlg width=full height=full>
  <text id=1 crbg=FF0000 class=linktext crtext=00FF00 valign=sideways align=center>%str1% says %str5%</text>
  <text id=2 class=undefinedclass>x</text>
  <text id=3 font=0004 href="http://127.0.0.1/x" tip="ヒント" transparent=1 ctrlid=3>%str0%</text>
</dlg>)";
    auto root = LoadElement(xml);
    CSkWindow* a = Find(root, 1);
    // Placeholders with a known name are replaced while loading. An unknown one, as in the third
    // text, stays in the text exactly as written.
    EXPECT_EQ(L"Wareloom says 短い", a->GetInnerText());
    // Attributes are applied in document order. The class copies a complete style over the red set
    // before it, while the green text colour comes later and survives.
    EXPECT_EQ(kSkColorUnset, a->GetStyle().crbg) << "crbg before class is lost";
    EXPECT_EQ(RGB(0, 0xFF, 0), a->GetStyle().crtext) << "crtext after class overrides it";
    EXPECT_EQ(RGB(0xFF, 0, 0), a->GetStyle().crhover);
    EXPECT_EQ(0u, a->GetVAlign()) << "an unknown keyword fails alone";
    EXPECT_EQ(static_cast<DWORD>(SKA_HCENTER), a->GetHAlign());
    EXPECT_EQ(RGB(0x30, 0x64, 0xA5), SkStylePool::Instance().GetStyle("linktext")->crtext)
        << "the pooled style is not changed";
    CSkWindow* b = Find(root, 2);
    // For a class that is not defined the element still gets a usable style; 0x28 is DT_SINGLELINE
    // (0x20) with DT_BOTTOM (0x08).
    EXPECT_EQ(0x28u, b->GetStyle().textmode);
    EXPECT_EQ(kSkColorUnset, b->GetStyle().crtext);
    CSkWindow* c = Find(root, 3);
    EXPECT_EQ(L"%str0%", c->GetInnerText());
    EXPECT_EQ(SkFontPool::Instance().GetFont(4), c->GetStyle().font);
    EXPECT_EQ(L"http://127.0.0.1/x", c->GetHref());
    EXPECT_EQ(L"ヒント", c->GetTip());
    EXPECT_EQ(1, c->GetTransparent());
    // The same attribute was present in the XML, so a refused attribute does not stop the element
    // from loading.
    EXPECT_EQ(E_FAIL, c->SetAttribute("ctrlid", "3", false));
}

const char kHitLayout[] = R"(
<dlg id=100 width=full height=full>
  <text id=1 pos="0,0,100,100"/>
  <text id=2 pos="50,50,150,150"/>
  <text id=3 pos="0,0,100,100" transparent=1/>
  <text id=4 width=40 height=40 float=1/>
  <dlg id=5 pos="200,0,300,100" onlydrawchild=1><text id=6 pos="0,0,-0,-0"/></dlg>
  <dlg id=7 pos="200,100,300,200"><text id=8 pos="0,0,50,50"/></dlg>
  <text id=9 pos="0,150,50,200" show=0/>
</dlg>)";

int HitId(const std::unique_ptr<CSkWindow>& root, int x, int y) {
    // A miss returns handle 0, for which the map finds no element, and -1 stands for that because
    // no element of the layout uses it as an id.
    DWORD h = root->HitTest(x, y, true);
    CSkWindow* e = SkWndHandleMap::Instance().GetWindow(h);
    return e ? e->GetId() : -1;
}

TEST(ElementTree, HitTestingOrderAndSkippedChildren) {
    auto root = LoadElement(kHitLayout);
    Place(root.get(), 0, 0, 400, 300);
    // Point (10, 10) lies in elements 1, 3 and 4, and (45, 45) is just past the 40 pixel floating
    // box, which leaves 1 and the transparent 3. At (75, 75) element 2 joins them.
    EXPECT_EQ(4, HitId(root, 10, 10)) << "floating children come first";
    EXPECT_EQ(1, HitId(root, 45, 45)) << "the transparent child lets the mouse through";
    EXPECT_EQ(2, HitId(root, 75, 75)) << "the later child lies over the earlier one";
    EXPECT_EQ(5, HitId(root, 250, 50)) << "onlydrawchild answers for its children";
    EXPECT_EQ(8, HitId(root, 210, 110)) << "the deepest element";
    // Element 8 covers 200 to 250 across and 100 to 150 down. The first point is inside it; (280,
    // 180) is outside, so the enclosing 7 answers.
    EXPECT_EQ(7, HitId(root, 280, 180));
    EXPECT_EQ(100, HitId(root, 10, 160)) << "hidden children are skipped";
    EXPECT_EQ(-1, HitId(root, 500, 10)) << "outside: no element";
    // Without deep the search stops at the direct child, so the same point gives 7 instead of 8.
    DWORD shallow = root->HitTest(210, 110, false);
    EXPECT_EQ(Find(root, 7)->GetHandle(), shallow);
}

TEST(ElementTree, IdLookupVisibilityAndDisabledAncestors) {
    const char xml[] = R"(
<dlg width=full height=full>
  <dlg id=1><text id=5>nested</text><dlg id=2 show=0><text id=3>deep</text></dlg></dlg>
  <text id=5>direct</text>
</dlg>)";
    auto root = LoadElement(xml);
    // The nested element with the same id stands earlier in the document, so a plain depth-first
    // search would have returned it.
    EXPECT_EQ(L"direct", Find(root, 5)->GetInnerText()) << "direct children are searched first";
    CSkWindow* deep = Find(root, 3);
    ASSERT_NE(nullptr, deep) << "hidden elements are found too";
    // The element's own bits are clear; its parent carries the invisible bit, which counts only
    // when the parents are asked for.
    EXPECT_TRUE(deep->IsVisible(false));
    EXPECT_FALSE(deep->IsVisible(true));
    Find(root, 2)->SkSendMessage(WM_SHOWWINDOW, TRUE);
    EXPECT_TRUE(deep->IsVisible(true));
    Find(root, 1)->ModifyState(SKS_DISABLED, 0);
    EXPECT_TRUE(deep->IsDisabled(true));
    EXPECT_FALSE(deep->IsDisabled(false));
    EXPECT_EQ(nullptr, Find(root, 42));
    // The returned value is the state before the call. Afterwards hover alone remains, since the
    // removal of the disabled bit comes after the addition.
    EXPECT_EQ(SKS_DISABLED, Find(root, 1)->ModifyState(SKS_HOVER, SKS_DISABLED));
    EXPECT_EQ(static_cast<DWORD>(SKS_HOVER), Find(root, 1)->GetState());
}

// Containers make their children through the factory they were given and hand it on,
// tab pages included; a container given none makes no children.
int g_made = 0;
// Counts before it delegates, so a tag that produces no element is counted as well.
CSkWindow* CountingFactory(const char* tag) {
    ++g_made;
    return SkCreateElement(tag);
}

TEST(ElementTree, ContainersMakeChildrenThroughTheFactoryTheyWereGiven) {
    TiXmlDocument doc;
    doc.Parse("<dlg><dlg><text id=1/></dlg><tabctrl><tab><text id=2/></tab></tabctrl><nosuch/></dlg>", nullptr,
              TIXML_ENCODING_UTF8);
    ASSERT_FALSE(doc.Error());
    // With no factory set, CreateChild returns null for each tag, so loading leaves the dialog
    // without children.
    CSkDialog bare;
    bare.Load(doc.RootElement());
    EXPECT_TRUE(bare.Children().empty());

    CSkDialog root;
    root.SetElementFactory(&CountingFactory);
    g_made = 0;
    root.Load(doc.RootElement());
    // The tab page is missing from the count because the tab control makes it without the factory.
    // The text inside the page is counted, which shows that the factory was handed on to it.
    EXPECT_EQ(5, g_made) << "dlg, its text, tabctrl, the page's text and the unknown tag";
    ASSERT_NE(nullptr, root.FindChildByCmdID(1));
    ASSERT_NE(nullptr, root.FindChildByCmdID(2));
    auto* inner = static_cast<CSkContainerWnd*>(root.Children()[0]);
    // The default creator first gives a new container itself as factory. CreateChild must then
    // replace it with the parent's, or grandchildren would no longer pass through the counter.
    EXPECT_EQ(&CountingFactory, inner->GetElementFactory());

    std::unique_ptr<CSkWindow> made(SkCreateElement("dlg"));
    EXPECT_EQ(&SkCreateElement, static_cast<CSkContainerWnd*>(made.get())->GetElementFactory());
    root.DestroyChildren();
}

TEST(ElementTree, UnknownTagsAreSkippedWithTheirChildren) {
    const char xml[] = "<dlg><blink id=1><text id=2>x</text></blink><Text id=3>y</Text><text id=4>z</text></dlg>";
    auto root = LoadElement(xml);
    // Tag names are case-sensitive, so Text with a capital is as unknown as blink. The last
    // element is the one child left.
    EXPECT_EQ(1u, As<CSkPanel>(root)->Children().size());
    EXPECT_EQ(nullptr, Find(root, 2));
    EXPECT_NE(nullptr, Find(root, 4));
    EXPECT_EQ(nullptr, CSkPanel::CreateChildByTag("tab")) << "tabs come only from tab controls";
    EXPECT_EQ(nullptr, CSkPanel::CreateChildByTag("div"));
}

TEST(ElementTree, RedrawStateChangeRules) {
    const char xml[] = R"(
<dlg width=full height=full>
  <text id=1 class=linktext>hover colour</text>
  <text id=2>plain</text>
  <button id=3>button</button>
  <text id=4 class=hoverbg>hover background</text>
  <realwnd id=5/>
</dlg>)";
    auto root = LoadElement(xml);
    // The first qualifies by a hover colour in its style and the fourth by a hover background. The
    // button overrides the rule and wants a repaint regardless of style.
    EXPECT_TRUE(Find(root, 1)->NeedRedrawOnStateChange());
    EXPECT_FALSE(Find(root, 2)->NeedRedrawOnStateChange());
    EXPECT_TRUE(Find(root, 3)->NeedRedrawOnStateChange());
    EXPECT_TRUE(Find(root, 4)->NeedRedrawOnStateChange());
    EXPECT_FALSE(Find(root, 5)->NeedRedrawOnStateChange());
    CSkStatic stateful;
    stateful.Style().skin = "strip";  // a skin with sub-images
    EXPECT_TRUE(stateful.NeedRedrawOnStateChange());
    // The second skin ignores the state, so a state change alters nothing in its picture and no
    // repaint is needed.
    stateful.Style().skin = "wholestrip";
    EXPECT_FALSE(stateful.NeedRedrawOnStateChange());
}

TEST(ElementTree, PaintingBackgroundsSkinsAndTextIntoTheRegion) {
    const char xml[] = R"(
<dlg width=full height=full crbg=102030>
  <text id=1 pos="0,0,50,20" crbg=FF0000 crtext=0000FF textmode=25>WW</text>
  <text id=2 pos="60,0,120,30" class=normalbtn>OK</text>
  <text id=3 pos="0,40,50,60" crbg=00FF00 show=0/>
  <text id=4 pos="200,100,250,150" crbg=00FF00/>
</dlg>)";
    auto root = LoadElement(xml);
    Place(root.get(), 0, 0, 300, 200);
    wlwin::DibCanvas canvas(300, 200);
    canvas.Fill(RGB(1, 2, 3));
    HRGN region = CreateRectRgn(0, 0, 150, 90);
    // The region serves twice: as the clip it limits the pixels, and as the argument it lets
    // elements that lie wholly outside skip painting.
    SelectClipRgn(canvas.Dc(), region);  // as the host clips its back buffer
    EXPECT_TRUE(root->RedrawRegion(canvas.Dc(), region));
    EXPECT_EQ(RGB(0x10, 0x20, 0x30), canvas.Pixel(140, 80));
    EXPECT_EQ(RGB(0xFF, 0, 0), canvas.Pixel(1, 1));
    // Counts pixels that differ from the red background. Text is antialiased, so no exact text
    // colour is expected here.
    int blue = 0;
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 50; ++x) blue += canvas.Pixel(x, y) != RGB(0xFF, 0, 0);
    EXPECT_GT(blue, 5) << "the text is drawn over the background";
    EXPECT_EQ(RGB(0x7D, 0x9E, 0xBC), canvas.Pixel(60, 0)) << "the style's skin";
    EXPECT_EQ(RGB(0x10, 0x20, 0x30), canvas.Pixel(10, 50)) << "hidden children are not drawn";
    EXPECT_EQ(RGB(1, 2, 3), canvas.Pixel(225, 125)) << "outside the region nothing is drawn";
    // This element starts at (200, 100), beyond the region's 150 by 90, so RedrawRegion returns
    // before it paints.
    EXPECT_FALSE(Find(root, 4)->RedrawRegion(canvas.Dc(), region));
    DeleteObject(region);
    // The clip must go before the last paint, which would otherwise be cut off. The device context
    // holds its own copy of the region, so deleting the handle above does not remove the clip.
    SelectClipRgn(canvas.Dc(), nullptr);
    EXPECT_TRUE(Find(root, 4)->RedrawRegion(canvas.Dc(), nullptr));
    EXPECT_EQ(RGB(0, 0xFF, 0), canvas.Pixel(225, 125));
}

TEST(ElementTree, DisabledAndHoveredTextColours) {
    const char xml[] = R"(<dlg width=full height=full>
  <text id=1 pos="0,0,60,20" class=linktext crbg=FFFFFF>MMMM</text></dlg>)";
    auto root = LoadElement(xml);
    Place(root.get(), 0, 0, 100, 40);
    CSkWindow* e = Find(root, 1);
    auto colours = [&](DWORD state) {
        // Adding state and removing its complement leaves exactly the given bits, whatever was set
        // before, so the calls do not depend on each other.
        e->ModifyState(state, ~state);
        wlwin::DibCanvas c(100, 40);
        c.Fill(RGB(255, 255, 255));
        root->RedrawRegion(c.Dc(), nullptr);
        bool normal = false, hover = false, disabled = false;
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 60; ++x) {
                COLORREF p = c.Pixel(x, y);
                normal |= p == RGB(0x30, 0x64, 0xA5);
                hover |= p == RGB(0xFF, 0, 0);
                disabled |= p == RGB(0xCC, 0xCC, 0xCC);
            }
        return std::make_tuple(normal, hover, disabled);
    };
    // The fonts here are antialiased, so look for pixels of the exact colour at the strokes.
    auto n = colours(0);
    EXPECT_TRUE(std::get<0>(n));
    EXPECT_FALSE(std::get<1>(n));
    auto h = colours(SKS_HOVER);
    EXPECT_TRUE(std::get<1>(h));
    // With both bits set the disabled colour must appear and the hover colour must not, because
    // DrawInnerText tests disabled first.
    auto d = colours(SKS_HOVER | SKS_DISABLED);
    EXPECT_TRUE(std::get<2>(d));
    EXPECT_FALSE(std::get<1>(d));
}

// Texts are data (catalogue names, paths): "&" is drawn and measured as itself.
TEST(ElementTree, AmpersandsShowAsTyped) {
    const wchar_t kText[] = L"AT&T と Tom & Jerry";
    auto root = LoadElement(R"(<dlg width=full height=full>
  <text id=1 pos="0,0" crtext=000000>AT&amp;T と Tom &amp; Jerry</text>
  <check id=2 pos="0,30" crtext=000000>AT&amp;T と Tom &amp; Jerry</check></dlg>)");
    Place(root.get(), 0, 0, 300, 60);
    CSkWindow* text = Find(root, 1);
    ASSERT_EQ(kText, text->GetInnerText());
    HFONT font = SkFontPool::Instance().GetFont(0);
    auto measure = [&](UINT extra) {
        wlwin::MemDC dc;
        wlwin::SelectScope sel(dc.Get(), font);
        RECT r = {0, 0, 0, 0};
        DrawTextW(dc.Get(), kText, -1, &r, DT_SINGLELINE | DT_CALCRECT | extra);
        return r.right;
    };
    // Without DT_NOPREFIX a single ampersand is taken as an underline mark and loses its width. If
    // the two widths were equal, the next check could not tell the modes apart.
    ASSERT_GT(measure(DT_NOPREFIX), measure(0)) << "the font shows the difference";
    EXPECT_EQ(measure(DT_NOPREFIX), text->GetRect().right - text->GetRect().left);

    // What the element paints is the text drawn as typed.
    for (int id : {1, 2}) {
        SCOPED_TRACE(id);
        CSkWindow* e = Find(root, id);
        const RECT rc = e->GetRect();
        wlwin::DibCanvas painted(300, 60), typed(300, 60);
        painted.Fill(RGB(255, 255, 255));
        typed.Fill(RGB(255, 255, 255));
        {
            // DrawInnerText selects a font only when the style has one. These styles have none, so
            // the text appears in whatever the caller selected.
            wlwin::SelectScope sel(painted.Dc(), font);  // as the view selects it for the tree
            e->RedrawRegion(painted.Dc(), nullptr);
        }
        {
            wlwin::SelectScope sel(typed.Dc(), font);
            SetBkMode(typed.Dc(), TRANSPARENT);
            SetTextColor(typed.Dc(), RGB(0, 0, 0));
            RECT r = rc;
            if (id == 2) r.left += 17;  // beside the glyph
            // Both drawings must agree in vertical alignment as well: the check box centres its
            // text, and the plain text sits at the bottom.
            DrawTextW(typed.Dc(), kText, -1, &r, DT_SINGLELINE | DT_NOPREFIX | (id == 2 ? DT_VCENTER : DT_BOTTOM));
        }
        int differ = 0;
        // Compares inside the element's rectangle and, for the check box, starts 17 pixels in,
        // since the reference drawing has no glyph.
        for (int y = rc.top; y < rc.bottom; ++y)
            for (int x = rc.left + (id == 2 ? 17 : 0); x < rc.right; ++x)
                differ += painted.Pixel(x, y) != typed.Pixel(x, y);
        EXPECT_EQ(0, differ);
    }
}

TEST(ElementTree, CursorsComeFromTheStyle) {
    auto root = LoadElement("<dlg><text id=1 class=linktext>a</text><text id=2>b</text></dlg>");
    Find(root, 1)->OnSetCursor();
    // System cursors are shared, so loading the same one again gives a handle that can be compared
    // with the current cursor.
    EXPECT_EQ(LoadCursorW(nullptr, IDC_HAND), GetCursor());
    Find(root, 2)->OnSetCursor();
    EXPECT_EQ(LoadCursorW(nullptr, IDC_ARROW), GetCursor());
}

TEST(ElementTree, DialogFileLoadsItsChildrenFromAnotherResource) {
    auto root = LoadElement("<dlg width=full height=full><dlgfile id=9 src=310 width=full height=full/></dlg>");
    Place(root.get(), 0, 0, 200, 100);
    // The elements come from the other resource, yet the ordinary id search from the root reaches
    // them, because they are children of the dlgfile element.
    CSkWindow* text = Find(root, 501);
    ASSERT_NE(nullptr, text);
    EXPECT_EQ(L"page text", text->GetInnerText());
    ExpectRect(RECT{0, 20, 200, 100}, RectOf(root, 502), "placed inside the dlgfile");
    EXPECT_NE(nullptr, Find(root, 503));

    CSkDialogFile missing, broken, empty;
    // The document owns its elements, so it has to outlive the three Load calls that read them.
    TiXmlDocument doc;
    doc.Parse("<x><dlgfile src=4711/><dlgfile src=311/><dlgfile/></x>");
    const TiXmlElement* e = doc.RootElement()->FirstChildElement();
    EXPECT_TRUE(missing.Load(e)) << "a missing resource leaves it empty";
    EXPECT_TRUE(missing.Children().empty());
    EXPECT_FALSE(broken.Load(e->NextSiblingElement())) << "a resource that does not parse";
    EXPECT_TRUE(broken.Children().empty());
    // No src at all counts as a failure, unlike a src whose resource does not exist, which loads
    // as an empty element.
    EXPECT_FALSE(empty.Load(e->NextSiblingElement()->NextSiblingElement()));
}

TEST(ElementTree, InvalidateNoticesReachTheHostOnlyForVisibleElements) {
    sktest::TestHost host;
    ASSERT_NE(nullptr, host.CreateHost());
    auto root = LoadElement("<dlg width=full height=full><text id=7 pos=\"1,2,3,4\"/><dlg show=0><text id=8/></dlg></dlg>",
                            host.m_hWnd);
    Place(root.get(), 0, 0, 100, 100);
    Find(root, 7)->NotifyInvalidate();
    // The notice is sent synchronously, so it is recorded by now. Stopping on a wrong count
    // protects the access to the first entry below.
    ASSERT_EQ(1u, host.Count(SKN_INVALIDATE_RECT));
    EXPECT_EQ(7, host.notices[0].id);
    ExpectRect(RECT{1, 2, 3, 4}, host.notices[0].rc, "the element's rectangle");
    // The text itself is visible; the hidden dialog around it is what stops the notice, since
    // NotifyInvalidate checks the ancestors too.
    Find(root, 8)->NotifyInvalidate();
    EXPECT_EQ(1u, host.Count(SKN_INVALIDATE_RECT)) << "a hidden parent silences it";
}

TEST(ElementTree, DestroyingAContainerUnregistersEveryElement) {
    auto root = LoadElement(kHitLayout);
    // Keeps the handle, not the pointer: the element is freed by WM_DESTROY, and a lookup by
    // handle is the way to ask whether it still exists.
    DWORD deep = Find(root, 8)->GetHandle();
    ASSERT_NE(nullptr, SkWndHandleMap::Instance().GetWindow(deep));
    root->SkSendMessage(WM_DESTROY);
    EXPECT_EQ(nullptr, SkWndHandleMap::Instance().GetWindow(deep));
    EXPECT_TRUE(As<CSkPanel>(root)->Children().empty());
}

}  // namespace
