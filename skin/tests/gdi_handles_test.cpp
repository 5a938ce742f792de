// GDI objects neither leak from drawing nor from loading layouts: the pools create once,
// draws delete their temporaries.
#include <gtest/gtest.h>

#include <vector>

#include "gdi.h"
#include "sk_container.h"
#include "sk_resource.h"
#include "sk_skin.h"
#include "skin_test_support.h"

namespace {

// Live GDI objects of the process. Where GetGuiResources is not implemented (Wine), the
// count is measured as the room left in the handle table: objects are created until the
// table is full, then deleted again; fewer free handles means more live ones.
long LiveGdiObjects() {
    DWORD n = GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS);
    if (n) return static_cast<long>(n);
    std::vector<HRGN> probe;
    probe.reserve(70000);
    for (int i = 0; i < 70000; ++i) {
        HRGN r = CreateRectRgn(0, 0, 1, 1);
        if (!r) break;
        probe.push_back(r);
    }
    long room = static_cast<long>(probe.size());
    for (HRGN r : probe) DeleteObject(r);
    return -room;
}

const char* const kSkins[] = {"strip",     "wholestrip", "msgboxhead", "framebottom", "horz",     "horzwhole",
                              "masked",    "maskedframe", "alpha",     "normalbtn",   "tipbg",    "band",
                              "hband",     "closebtn",   "wholepng",   "brokenpng",   "missingpng"};

TEST(GdiHandles, ThousandDrawsOfEverySkinKindLeakNothing) {
    wlwin::DibCanvas canvas(300, 100);
    auto drawAll = [&](int times) {
        for (int i = 0; i < times; ++i) {
            for (const char* name : kSkins) {
                CSkSkinBase* s = SkSkinPool::Instance().GetSkin(name);
                ASSERT_NE(nullptr, s) << name;
                s->Draw(canvas.Dc(), RECT{0, 0, 120, 60}, i % 4 == 3 ? 17 : i % 4);
            }
        }
    };
    drawAll(2);  // lazily loaded bitmaps and images, GDI+ caches
    long before = LiveGdiObjects();
    drawAll(1000);
    EXPECT_EQ(before, LiveGdiObjects());
}

TEST(GdiHandles, RepeatedLayoutLoadsAndPaintsLeakNothing) {
    const char xml[] = R"(
<dlg class=panel7 width=full height=full crbg=FFFFFF>
  <text pos="0,0" class=normalbtn>OK</text>
  <text pos="10,30" class=linktext>link</text>
  <text pos="0,60,-0,-0" class=wrap font=0A04>some wrapped text in a large bold font</text>
  <tabctrl pos="100,0,-0,50" tabskin=tabmain><tab title=a><text>x</text></tab><tab title=b/></tabctrl>
  <dlgfile src=310 pos="0,0,50,50"/>
</dlg>)";
    wlwin::DibCanvas canvas(300, 200);
    auto cycle = [&](int times) {
        for (int i = 0; i < times; ++i) {
            auto root = sktest::LoadElement(xml);
            ASSERT_TRUE(root);
            sktest::Place(root.get(), 0, 0, 300, 200);
            root->ModifyState(i % 2 ? static_cast<DWORD>(SKS_HOVER) : 0u, 0);
            root->RedrawRegion(canvas.Dc(), nullptr);
            root->SkSendMessage(WM_DESTROY);
        }
    };
    cycle(2);
    long before = LiveGdiObjects();
    cycle(200);
    EXPECT_EQ(before, LiveGdiObjects());
}

TEST(GdiHandles, TheCountingSeesALeak) {
    long before = LiveGdiObjects();
    HPEN leak = CreatePen(PS_SOLID, 1, 0);
    EXPECT_EQ(before + 1, LiveGdiObjects());
    DeleteObject(leak);
    EXPECT_EQ(before, LiveGdiObjects());
}

}  // namespace
