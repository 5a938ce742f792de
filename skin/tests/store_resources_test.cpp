// The store's own skin (strings, skins, styles, images from store_res) loaded through the
// pools, as the store loads it at start-up.
#include <gtest/gtest.h>

#include <objidl.h>
#include <gdiplus.h>

#include "gdi.h"
#include "sk_resource.h"
#include "sk_skin.h"
#include "sk_style.h"

namespace {

// The load runs once, before the first test of this group. The pools are singletons reached
// through Instance(), so the tests share what was loaded; they only read it and do not depend on
// each other's order.
class StoreSkin : public ::testing::Test {
protected:
    static void SetUpTestSuite() { SkLoadSkinResources(); }
};

TEST_F(StoreSkin, StringTableAndDefaultFont) {
    SkString& t = SkString::Instance();
    ASSERT_NE(nullptr, t.Get(0));
    EXPECT_STREQ(L"MS UI Gothic", t.Get(0));
    EXPECT_STREQ(L"Wareloom", t.Get(1));
    EXPECT_STREQ(L"OK", t.Get(18));
    // Strings 26, 8002 and 1005 hold printf places such as %d and %s. The table must hand them out
    // unformatted, with the places intact and in order, because code that fills them in relies on
    // their number and type.
    EXPECT_STREQ(L"<dlg pos=\"|-%d,0,|%d,-0\">%s</dlg>", t.Get(26));
    EXPECT_STREQ(L"  <c color=BB0000>%s</c> に一致するソフトウェア", t.Get(8002));
    ASSERT_NE(nullptr, t.Get(8010));
    std::wstring s8010 = t.Get(8010);
    // Blanks at both ends of a string are part of it. A loader that trimmed or condensed white
    // space would fail here.
    EXPECT_EQ(L' ', s8010.front());
    EXPECT_EQ(L' ', s8010.back());
    ASSERT_NE(nullptr, t.Get(8124));
    EXPECT_STREQ(L"", t.Get(8124));
    EXPECT_STREQ(L"%sの起動に失敗しました。\n%sを再インストールしてください。", t.Get(1005));

    LOGFONTW lf = {};
    GetObjectW(SkFontPool::Instance().GetFont(0), sizeof(lf), &lf);
    EXPECT_STREQ(L"MS UI Gothic", lf.lfFaceName);
    // A negative height asks for characters 12 units high, not for a line cell of 12. The
    // structure tells what the font was created with, not which installed face is really used, so
    // the text is measured separately below.
    EXPECT_EQ(-12, lf.lfHeight);
    // The face is mapped to an installed font: text has an extent.
    wlwin::MemDC dc;
    wlwin::SelectScope sel(dc.Get(), SkFontPool::Instance().GetFont(0));
    SIZE ext = {};
    GetTextExtentPoint32W(dc.Get(), L"キャンセル", 5, &ext);
    EXPECT_GT(ext.cx, 20);
}

struct Named {
    const char* name;
    const char* tag;
};

TEST_F(StoreSkin, EverySkinTheProgramUsesExistsWithItsImage) {
    // The names are grouped by skin class, since each loop casts to the type of its group with
    // static_cast, which checks nothing at run time. A skin whose class changes has to move to the
    // matching list.
    const char* frames[] = {"panel", "panelwhite", "panelffffff", "panelclear", "mainbgbody", "msgboxhead",
                            "dlgbody", "dlgfoot", "msgboxbody", "msgboxfoot", "softtopbk", "softtoptabbg",
                            "softbottombk", "downdetail", "clear_bk", "shelvant_uninstall_dlg_bg",
                            "panelrundelay", "softdlgbody"};
    const char* horz[] = {"mainbghead", "mainbgfoot", "progressbg", "progresspos", "listheaderbg", "tableft",
                          "detail_header", "softdlgfoot", "softdlghead", "softonektopbg", "onekeyseldirbg",
                          "onekeyinstingbg"};
    const char* lists[] = {"tabmain", "tableftsplitter", "icondetail", "listheaderarrowup", "listheaderarrowdown",
                           "uni_sweep_result", "onekeyseldirbgsanjiao", "onekeyinstingsanjiao"};
    const char* pngs[] = {"logomodule", "closebtn", "closeonlybtn", "maxbtn", "minbtn", "restorebtn", "stat15",
                          "arrow", "selectfolder", "settingshelvant", "refrshshelvant", "queryshelvant",
                          "btndetailsetup", "btndetaildownloaded", "btnonekey", "btndetaildown", "btndetailundown",
                          "btnbackquery", "btnbackdetail", "splitdetail", "btndetailupdate", "uninstall_btn",
                          "powersweep_ico", "loadinfotip", "loadinfotip_brown", "shelvantinstall1",
                          "shelvantinstall2", "shelvantinstall3", "shelvantuninstall1", "shelvantuninstall2",
                          "shelvantuninstall3", "updatenum", "infoicon", "infored", "shelvantpause",
                          "shelvantcontinue", "shelvantcancel", "ignoreicon", "star", "onekeytopicon",
                          "onekeytopicon2", "wareloom_logo"};
    SkSkinPool& p = SkSkinPool::Instance();
    for (const char* n : frames) {
        CSkSkinBase* s = p.GetSkin(n);
        // A missing skin stops the test at once, because the lines after it use the pointer. A
        // wrong class or a missing image is only noted, so one run can report several of them.
        ASSERT_NE(nullptr, s) << n;
        EXPECT_TRUE(s->IsClass("imgframe")) << n;
        EXPECT_NE(nullptr, static_cast<CSkSkinImgFrame*>(s)->image.bitmap) << n;
    }
    for (const char* n : horz) {
        CSkSkinBase* s = p.GetSkin(n);
        ASSERT_NE(nullptr, s) << n;
        EXPECT_TRUE(s->IsClass("imghorzex")) << n;
        EXPECT_NE(nullptr, static_cast<CSkSkinImgHorzExtend*>(s)->image.bitmap) << n;
    }
    for (const char* n : lists) {
        CSkSkinBase* s = p.GetSkin(n);
        ASSERT_NE(nullptr, s) << n;
        EXPECT_TRUE(s->IsClass("imglst")) << n;
        EXPECT_NE(nullptr, static_cast<CSkImageSkin*>(s)->bitmap) << n;
    }
    for (const char* n : pngs) {
        CSkSkinBase* s = p.GetSkin(n);
        ASSERT_NE(nullptr, s) << n;
        EXPECT_TRUE(s->IsClass("png")) << n;
        auto* png = static_cast<CSkPngSkin*>(s);
        ASSERT_NE(nullptr, png->image) << n;
        // A GDI+ image object can exist although its data could not be read, so a pointer that is
        // not null proves too little; the status tells whether the picture was loaded.
        EXPECT_EQ(Gdiplus::Ok, png->image->GetLastStatus()) << n;
    }
    ASSERT_NE(nullptr, p.GetSkin("normalbtn"));
    EXPECT_TRUE(p.GetSkin("normalbtn")->IsClass("button"));
    ASSERT_NE(nullptr, p.GetSkin("tipbg"));
    EXPECT_TRUE(p.GetSkin("tipbg")->IsClass("gradation"));
}

TEST_F(StoreSkin, TheLibrarysOwnDefinitionsHaveTheirSizes) {
    SkSkinPool& p = SkSkinPool::Instance();
    auto* head = static_cast<CSkSkinImgFrame*>(p.GetSkin("msgboxhead"));
    ASSERT_NE(nullptr, head);
    EXPECT_EQ(32, head->top);
    EXPECT_EQ(5, head->left);
    EXPECT_EQ(0x2Bu, head->part);
    EXPECT_EQ(RGB(0xFB, 0xFC, 0xFD), head->crbg);
    SIZE hs = head->image.BitmapSize();
    EXPECT_GT(hs.cx, 6) << "room for both corners and the line";
    EXPECT_GT(hs.cy, 33);
    SIZE close = p.GetSkin("closebtn")->GetSkinSize();
    EXPECT_EQ(43, close.cx);
    SIZE tab = p.GetSkin("tabmain")->GetSkinSize();
    EXPECT_EQ(71, tab.cx);

    wlwin::DibCanvas c(200, 80);
    // Filled with a colour the checks below do not expect from the skin, so that a pixel the skin
    // leaves alone can be told from a drawn one.
    c.Fill(RGB(1, 2, 3));
    head->Draw(c.Dc(), RECT{0, 0, 200, 80}, 0);
    // The point (100,60) lies right of the left part, 5 wide, and below the top part, 32 high, so
    // it shows the fill colour crbg. The point (0,5) lies inside the top-left corner, which comes
    // from the image; there it is enough that the canvas colour is gone.
    EXPECT_EQ(RGB(0xFB, 0xFC, 0xFD), c.Pixel(100, 60)) << "the centre colour";
    EXPECT_NE(RGB(1, 2, 3), c.Pixel(0, 5)) << "the top-left corner is drawn";
}

TEST_F(StoreSkin, StylesTheLayoutsName) {
    const char* classes[] = {"mainhead", "mainbody", "mainfoot", "msgboxhead", "msgboxbody", "msgboxfoot",
                             "softdlghead", "softdlgbody", "softdlgfoot", "linktext", "linktext2", "linktext5",
                             "linktextignorename", "linktextshelvantdesc", "linktextwhite", "panel", "panelclear",
                             "client", "normalbtn", "linkimage", "mark", "vcentertext", "centertext", "spacetext",
                             "filename", "msgtext", "listheader", "dlgtitle", "settingpage", "settingsubtitle",
                             "settingline", "downmgrdlg", "shelvanttopbk", "shelvantbottombk", "shelvanttoptabbg",
                             "shelvantdowndetail", "addspace", "linkcenter", "loadtip", "shelvantdetailheader",
                             "softonektopbg", "onekeyseldirbg", "onekeyinstingbg", "onekeyseldirbgsanjiao",
                             "onekeyinstingsanjiao"};
    SkStylePool& p = SkStylePool::Instance();
    // HasStyle is needed here because GetStyle hands out the default style for an undefined name,
    // so a missing class would go unnoticed through it.
    for (const char* n : classes) EXPECT_TRUE(p.HasStyle(n)) << n;
    const SkStyle* btn = p.GetStyle("normalbtn");
    EXPECT_EQ("normalbtn", btn->skin);
    EXPECT_EQ(0x25u, btn->textmode);
    EXPECT_EQ(32649, btn->cursor);
    EXPECT_EQ(5, btn->xmargin);
    EXPECT_EQ(0x8030u, p.GetStyle("dlgtitle")->textmode);
    EXPECT_EQ(0x850u, p.GetStyle("msgtext")->textmode);
    EXPECT_EQ(10, p.GetStyle("client")->xmargin);
    EXPECT_EQ(7, p.GetStyle("mainbody")->xmargin);
    EXPECT_EQ(1, p.GetStyle("mainfoot")->ymargin);
    EXPECT_EQ(RGB(0x30, 0x64, 0xA5), p.GetStyle("linktext")->crtext);
    EXPECT_EQ(0x4020u, p.GetStyle("filename")->textmode);
    // Compares pointers: an undefined class gives the very same object as the empty name, not an
    // equal copy. A caller therefore gets a style to read even for a name nobody defined.
    EXPECT_EQ(p.GetStyle(""), p.GetStyle("examtext")) << "undefined classes give the default";
    for (const char* n : classes) {
        const SkStyle* s = p.GetStyle(n);
        // A style may name no skin at all, which is fine. One that does name a skin must find it
        // in the skin pool, so renaming a skin without changing the styles that use it fails here.
        if (!s->skin.empty()) {
            EXPECT_NE(nullptr, SkSkinPool::Instance().GetSkin(s->skin.c_str())) << n << " names " << s->skin;
        }
    }
}

}  // namespace
