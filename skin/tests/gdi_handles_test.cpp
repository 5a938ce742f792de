// GDI objects neither leak from drawing nor from loading layouts: the pools create once,
// draws delete their temporaries.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <objidl.h>
#include <gdiplus.h>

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

// Every element kind, loaded, placed, painted (plain and hovered) and destroyed.
TEST(GdiHandles, RepeatedLayoutLoadsAndPaintsLeakNothing) {
    Gdiplus::Bitmap image(16, 16, PixelFormat32bppARGB);  // what a memimage shows; GDI+ runs for the PNG pool
    ASSERT_EQ(Gdiplus::Ok, image.GetLastStatus());
    char mem[32];
    snprintf(mem, sizeof mem, "%llu", static_cast<unsigned long long>(reinterpret_cast<UINT_PTR>(&image)));
    const std::string xml = std::string(R"(
<dlg class=panel7 width=full height=full crbg=FFFFFF>
  <text pos="0,0" class=normalbtn>OK</text>
  <text pos="10,30" class=linktext>link</text>
  <button pos="10,40,60,60" class=normalbtn>go</button>
  <text pos="0,60,-0,-0" class=wrap font=0A04>some wrapped text in a large bold font</text>
  <tabctrl pos="100,0,-0,50" tabskin=tabmain><tab title=a><text>x</text></tab><tab title=b/></tabctrl>
  <dlgfile src=310 pos="0,0,50,50"/>
  <img pos="0,100" skin=strip sub=1/>
  <imgbtn pos="80,100" skin=closebtn/>
  <progress pos="0,120,100,134" min=0 max=100 value=40 showpercent=1/>
  <progress pos="0,136,100,150" bgskin=horz posskin=horz min=0 max=10 value=7 showpercent=1/>
  <check pos="110,120" check=1>check</check>
  <radio pos="110,140" group=gditest.g>radio</radio>
  <icon pos="200,100" src=32516 oem=1 size=32/>
  <richtext pos="0,160,-0,-0" linkclass=linktext>plain <b>bold <c color=EC3535>red</c></b> <u>u</u> <i>i</i> <a id=3>link</a></richtext>
  <imglisth pos="200,140,290,160" imagecount=2 skinlist="skin0=strip,skin1=closebtn" sublist="sub0=2,sub1=1"/>
  <hr pos="0,155,-0,155" crbg=FF0000 style=dash size=2/>
  <memimage pos="250,100,290,130" mempointer=)") + mem + R"(/>
</dlg>)";
    wlwin::DibCanvas canvas(300, 200);
    auto cycle = [&](int times) {
        for (int i = 0; i < times; ++i) {
            auto root = sktest::LoadElement(xml.c_str());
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
