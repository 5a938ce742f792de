// Resources read from the program's own module and the process-wide pools built from them.
#include <gtest/gtest.h>

#include <objidl.h>
#include <gdiplus.h>

#include "sk_resource.h"
#include "sk_skin.h"
#include "sk_skin_factory.h"
#include "sk_style.h"
#include "sk_window.h"

#include <set>
#include <thread>
#include <vector>

namespace {

// Exercises the process-wide tables and pools: strings, raw resources, fonts, bitmaps, PNG images,
// skins, styles and element handles. Each is reached through an Instance() singleton, so what one
// test loads stays there for the next. Several tests depend on that order, for example the
// failed-load test expects the strings loaded here, and the skin size test expects the pool that
// the skin loading test refills at its end. Tests that change a shared setting put it back before
// they finish.
TEST(StringTable, LoadsTheProgramsTable) {
    SkString& t = SkString::Instance();
    ASSERT_TRUE(t.LoadXml(102));
    ASSERT_NE(nullptr, t.Get(1));
    EXPECT_STREQ(L"Wareloom", t.Get(1));
    EXPECT_STREQ(L"second", t.Get(2)) << "the later definition wins";
    ASSERT_NE(nullptr, t.Get(8124)) << "an empty entry exists";
    EXPECT_STREQ(L"", t.Get(8124));
    // An id that was never defined gives null, which callers can tell apart from the empty text of
    // a defined entry such as 8124.
    EXPECT_EQ(nullptr, t.Get(3));
    EXPECT_STREQ(L"  <c color=BB0000>%s</c> に一致するソフトウェア", t.Get(8002)) << "entities decoded, blanks kept";
    EXPECT_STREQ(L"%sのインストール中にエラーが発生しました。\n", t.Get(1002));
    EXPECT_STREQ(L"<button id=%d pos=\"%d,0,%d,-0\" class=normalbtn>%s</button>", t.Get(17));
}

// Does not load table 102 itself. The final check needs the strings left by the test above, so
// running this test alone would fail there.
TEST(StringTable, RefusesWrongRootMissingResourceAndBadXml) {
    SkString& t = SkString::Instance();
    EXPECT_FALSE(t.LoadXml(200));
    // Shows that the refused document added none of its entries to the table.
    EXPECT_EQ(nullptr, t.Get(7));
    EXPECT_FALSE(t.LoadXml(4711));
    EXPECT_FALSE(t.LoadText("<string><s id=1>x</string>"));
    EXPECT_STREQ(L"Wareloom", t.Get(1)) << "a failed load leaves the table as it was";
}

TEST(ResourceData, ReadsWholeResourcesAndRefusesMissingOnes) {
    std::string data;
    // The last argument is the resource type and is part of the lookup: id 44 is found as "png"
    // but not as "xml" below.
    ASSERT_TRUE(SkLoadResourceData(44, &data, "png"));
    EXPECT_EQ(std::string("\x89PNG", 4), data.substr(0, 4));
    EXPECT_FALSE(SkLoadResourceData(46, &data, "png"));
    // The string still held the PNG bytes from the first call, so a failed load clears the output
    // instead of leaving old data.
    EXPECT_TRUE(data.empty());
    EXPECT_FALSE(SkLoadResourceData(44, &data, "xml"));
}

TEST(ResourceData, SkinFolderFilesTakePrecedence) {
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    std::wstring folder = std::wstring(tmp) + L"wareloom-skin-folder-test";
    CreateDirectoryW(folder.c_str(), nullptr);
    // CREATE_ALWAYS truncates a file left over from an aborted run. For an empty text strlen is 0,
    // so a file of zero bytes is left behind.
    auto write = [&](const wchar_t* name, const char* text) {
        HANDLE f = CreateFileW((folder + L"\\" + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD n = 0;
        WriteFile(f, text, static_cast<DWORD>(strlen(text)), &n, nullptr);
        CloseHandle(f);
    };
    write(L"310.xml", "<text>from the folder</text>");
    write(L"311.xml", "");  // empty: the resource is used instead
    // This setting is shared by the whole process. It is cleared again before the last load, which
    // shows that folder contents are not remembered and keeps later tests on the module's own
    // resources.
    SkSkinSource::Instance().skinFolder = folder;
    std::string data;
    EXPECT_TRUE(SkLoadResourceData(310, &data, "xml"));
    EXPECT_EQ("<text>from the folder</text>", data);
    EXPECT_TRUE(SkLoadResourceData(311, &data, "xml"));
    EXPECT_NE(std::string::npos, data.find("unclosed"));
    SkSkinSource::Instance().skinFolder.clear();
    EXPECT_TRUE(SkLoadResourceData(310, &data, "xml"));
    EXPECT_NE(std::string::npos, data.find("page text"));
    DeleteFileW((folder + L"\\310.xml").c_str());
    DeleteFileW((folder + L"\\311.xml").c_str());
    RemoveDirectoryW(folder.c_str());
}

// Copies the attributes the font was created with. The handle still belongs to the pool and must
// not be deleted by the caller.
LOGFONTW FontOf(HFONT f) {
    LOGFONTW lf = {};
    GetObjectW(f, sizeof(lf), &lf);
    return lf;
}

// The key's low byte holds style flags and its high byte a signed size step that is subtracted
// from the base height. With base -12, 0x0204 is bold with step 2 and gives -14, 0xFE00 is step -2
// and gives -10, and 0x0A04 is step 10 and gives -22. Negative heights grow in size as they move
// away from zero.
TEST(FontPool, KeysGiveWeightStyleAndSizeSteps) {
    SkFontPool& p = SkFontPool::Instance();
    HFONT base = p.GetFont(0);
    ASSERT_NE(nullptr, base);
    LOGFONTW b = FontOf(base);
    EXPECT_EQ(-12, b.lfHeight) << "the skin loader sets height -12";
    EXPECT_STREQ(L"Tahoma", b.lfFaceName) << "string 0 names the face";
    EXPECT_EQ(ANTIALIASED_QUALITY, b.lfQuality);

    LOGFONTW bold2 = FontOf(p.GetFont(0x0204));
    EXPECT_EQ(FW_BOLD, bold2.lfWeight);
    EXPECT_EQ(b.lfHeight - 2, bold2.lfHeight);
    LOGFONTW small = FontOf(p.GetFont(0xFE00));
    EXPECT_EQ(FW_NORMAL, small.lfWeight);
    EXPECT_EQ(b.lfHeight + 2, small.lfHeight);
    LOGFONTW big = FontOf(p.GetFont(0x0A04));
    EXPECT_EQ(b.lfHeight - 10, big.lfHeight);
    LOGFONTW ul = FontOf(p.GetFont(0x0003));
    EXPECT_TRUE(ul.lfUnderline);
    EXPECT_TRUE(ul.lfItalic);
    EXPECT_EQ(p.GetFont(0x0204), p.GetFont(0x0204)) << "created once per key";
}

TEST(FontPool, DefaultFontWithoutFaceUsesAnEmptyName) {
    SkFontPool& p = SkFontPool::Instance();
    // Fetched before the default changes, so that the later comparison can show whether this
    // handle survived.
    HFONT bold = p.GetFont(4);
    p.SetDefaultFont(nullptr, -12);
    LOGFONTW lf = FontOf(p.GetFont(0));
    EXPECT_STREQ(L"", lf.lfFaceName);
    EXPECT_EQ(-12, lf.lfHeight);
    EXPECT_EQ(bold, p.GetFont(4)) << "fonts of other keys are not recreated";
    // Restores the face for the tests that follow, and shows that key 0 is rebuilt on each change
    // of the default.
    p.SetDefaultFont(L"Tahoma", -12);
    EXPECT_STREQ(L"Tahoma", FontOf(p.GetFont(0)).lfFaceName);
}

TEST(BitmapPool, LoadsOnceAndRetriesMissingIds) {
    SkBmpPool& p = SkBmpPool::Instance();
    HBITMAP a = p.GetBitmap(11);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(a, p.GetBitmap(11));
    BITMAP bm = {};
    GetObjectW(a, sizeof(bm), &bm);
    EXPECT_EQ(284, bm.bmWidth);
    EXPECT_EQ(8, bm.bmHeight);
    // A missing bitmap is reported as null on each request, unlike the PNG pool below, which
    // returns an object.
    EXPECT_EQ(nullptr, p.GetBitmap(4242));
    EXPECT_EQ(nullptr, p.GetBitmap(4242));
}

// A non-null pointer does not mean a usable picture here. Both the undecodable id 45 and the
// missing id 46 yield an image object that is cached like a good one, so callers have to look at
// its size or status.
TEST(PngPool, CachesImagesEvenWhenTheyDoNotDecode) {
    SkPngPool& p = SkPngPool::Instance();
    Gdiplus::Image* ok = p.GetPng(44);
    ASSERT_NE(nullptr, ok);
    EXPECT_EQ(Gdiplus::Ok, ok->GetLastStatus());
    EXPECT_EQ(129u, ok->GetWidth());
    EXPECT_EQ(ok, p.GetPng(44));
    Gdiplus::Image* broken = p.GetPng(45);
    ASSERT_NE(nullptr, broken);
    // GetLastStatus() resets the status it reports, so an earlier test that asked for it
    // would hide the failure: a decode that failed leaves an image without pixels.
    EXPECT_EQ(0u, broken->GetWidth());
    EXPECT_EQ(broken, p.GetPng(45)) << "not read again";
    Gdiplus::Image* missing = p.GetPng(46);
    ASSERT_NE(nullptr, missing);
    EXPECT_EQ(missing, p.GetPng(46));
}

TEST(SkinPool, LoadsDefinitionsByExactTagAndName) {
    SkSkinPool& p = SkSkinPool::Instance();
    ASSERT_TRUE(p.LoadXml(100));
    ASSERT_NE(nullptr, p.GetSkin("strip"));
    EXPECT_TRUE(p.GetSkin("strip")->IsClass("imglst"));
    EXPECT_EQ(nullptr, p.GetSkin("wrongcase")) << "Imglst is no kind";
    EXPECT_EQ(nullptr, p.GetSkin("Strip")) << "names are case-sensitive";
    ASSERT_NE(nullptr, p.GetSkin("dup"));
    // Both pools hand out the same bitmap handle, so comparing handles tells which of the two
    // definitions won.
    EXPECT_EQ(SkBmpPool::Instance().GetBitmap(12), static_cast<CSkImageSkin*>(p.GetSkin("dup"))->bitmap)
        << "the later definition replaces the first";
    EXPECT_TRUE(p.GetSkin("msgboxhead")->IsClass("imgframe"));
    EXPECT_TRUE(p.GetSkin("horz")->IsClass("imghorzex"));
    EXPECT_TRUE(p.GetSkin("normalbtn")->IsClass("button"));
    EXPECT_TRUE(p.GetSkin("tipbg")->IsClass("gradation"));
    EXPECT_TRUE(p.GetSkin("closebtn")->IsClass("png"));
    EXPECT_EQ(nullptr, p.GetSkin(nullptr));

    EXPECT_FALSE(p.LoadXml(4711)) << "a missing resource";
    EXPECT_NE(nullptr, p.GetSkin("strip")) << "leaves the pool as it was";
    // A well-formed document with the wrong root counts as a successful load but leaves the pool
    // empty, whereas the missing resource above fails and changes nothing.
    EXPECT_TRUE(p.LoadText("<notskins><imglst name=x src=11/></notskins>"));
    EXPECT_EQ(0u, p.Count());
    EXPECT_FALSE(p.LoadText("<skins><imglst name=x"));
    EXPECT_EQ(0u, p.Count());
    // Refills the pool after the loads above emptied it. Later tests look skins up without loading
    // them.
    ASSERT_TRUE(p.LoadXml(100));
}

TEST(SkinObjects, AttributesAreRefusedByKindAndValue) {
    // SkCreateSkin returns an object outside the pool, so the test owns it and deletes it.
    CSkSkinBase* frame = SkCreateSkin("imgframe");
    ASSERT_NE(nullptr, frame);
    EXPECT_EQ(S_OK, frame->SetAttribute("subwidth", "4", true)) << "offered to the image first";
    EXPECT_EQ(S_OK, frame->SetAttribute("part", "center", true));
    EXPECT_EQ(0x07u, static_cast<CSkSkinImgFrame*>(frame)->part);
    // Values are matched exactly, and a refused one must leave the previous part value of 0x07 in
    // place.
    EXPECT_EQ(E_FAIL, frame->SetAttribute("part", "Top", true));
    EXPECT_EQ(0x07u, static_cast<CSkSkinImgFrame*>(frame)->part);
    EXPECT_EQ(E_FAIL, frame->SetAttribute("direction", "vert", true));
    delete frame;
    CSkSkinBase* horz = SkCreateSkin("imghorzex");
    EXPECT_EQ(E_FAIL, horz->SetAttribute("top", "5", true));
    EXPECT_EQ(E_FAIL, horz->SetAttribute("mode", "blend", true));
    delete horz;
    EXPECT_EQ(nullptr, SkCreateSkin("IMGLST"));
    EXPECT_EQ(nullptr, SkCreateSkin(""));
}

// Uses the skins loaded by the pool test above. A size of 0 in one direction means the skin has no
// natural extent there, either because it stretches or because there is no image.
TEST(SkinObjects, SizesAndStateDependence) {
    SkSkinPool& p = SkSkinPool::Instance();
    SIZE s = p.GetSkin("strip")->GetSkinSize();
    // One sub-image, not the whole bitmap: 284 pixels hold four columns of 71. Without a
    // sub-width, "wholestrip" reports all 284 and does not depend on the state.
    EXPECT_EQ(71, s.cx);
    EXPECT_EQ(8, s.cy);
    EXPECT_FALSE(p.GetSkin("strip")->IgnoreState());
    s = p.GetSkin("wholestrip")->GetSkinSize();
    EXPECT_EQ(284, s.cx);
    EXPECT_TRUE(p.GetSkin("wholestrip")->IgnoreState());
    s = p.GetSkin("nobitmap")->GetSkinSize();
    EXPECT_EQ(0, s.cx);
    s = p.GetSkin("horz")->GetSkinSize();
    EXPECT_EQ(0, s.cx);
    EXPECT_EQ(5, s.cy);
    s = p.GetSkin("closebtn")->GetSkinSize();
    EXPECT_EQ(43, s.cx);
    EXPECT_EQ(10, s.cy);
    s = p.GetSkin("brokenpng")->GetSkinSize();
    EXPECT_EQ(0, s.cx);
    EXPECT_FALSE(p.GetSkin("normalbtn")->IgnoreState());
    EXPECT_TRUE(p.GetSkin("tipbg")->IgnoreState());
    s = p.GetSkin("msgboxhead")->GetSkinSize();
    EXPECT_EQ(0, s.cx);
}

TEST(StylePool, ClassesAttributesAndTheDefault) {
    SkStylePool& p = SkStylePool::Instance();
    ASSERT_TRUE(p.LoadXml(101));
    const SkStyle* def = p.GetStyle("examtext");
    // Compares pointers: the empty name returns the very same style object, not an equal copy.
    EXPECT_EQ(def, p.GetStyle(""));
    EXPECT_EQ(kSkColorUnset, def->crbg);
    EXPECT_EQ(kSkColorUnset, def->crtext);
    EXPECT_EQ(0x28u, def->textmode);
    EXPECT_EQ(32512, def->cursor);
    EXPECT_EQ(0xCCCCCCu, def->crdisabled);
    EXPECT_EQ(20, def->linespacing);

    const SkStyle* btn = p.GetStyle("normalbtn");
    EXPECT_EQ("normalbtn", btn->skin);
    EXPECT_EQ(0x25u, btn->textmode);
    EXPECT_EQ(32649, btn->cursor);
    EXPECT_EQ(5, btn->xmargin);
    // The style holds the font pool's own handle, so it shares the font and does not own it.
    EXPECT_EQ(SkFontPool::Instance().GetFont(0), btn->font);

    const SkStyle* order = p.GetStyle("marginorder");
    EXPECT_EQ(3, order->xmargin) << "margin after x-margin overrides it";
    EXPECT_EQ(2, order->ymargin) << "y-margin after margin overrides it";
    EXPECT_EQ(10, p.GetStyle("client")->xmargin);
    EXPECT_EQ(10, p.GetStyle("client")->ymargin);

    const SkStyle* bad = p.GetStyle("badvalues");
    // The refused value leaves the cursor at the same 32512 that the default style has.
    EXPECT_EQ(32512, bad->cursor) << "\"Hand\" is refused";
    EXPECT_EQ(0u, bad->textmode) << "\"8030 \" reads 0";
    // A COLORREF stores red in its lowest byte, so this is red 0xFB, green 0xFC and blue 0.
    EXPECT_EQ(0x0000FCFBu, bad->crbg);

    const SkStyle* split = p.GetStyle("split");
    EXPECT_EQ(RGB(0x11, 0x22, 0x33), split->crtext) << "a second class of the same name adds to the first";
    EXPECT_EQ(RGB(0x44, 0x55, 0x66), split->crbg);

    LOGFONTW lf = {}, base = {};
    GetObjectW(p.GetStyle("bigbold")->font, sizeof(lf), &lf);
    // The step is measured against the current base font, so the check holds whatever height the
    // default has.
    GetObjectW(SkFontPool::Instance().GetFont(0), sizeof(base), &base);
    EXPECT_EQ(FW_BOLD, lf.lfWeight);
    EXPECT_EQ(base.lfHeight - 10, lf.lfHeight);
    EXPECT_FALSE(p.HasStyle("ignored")) << "only class children define styles";

    SkStyle s;
    EXPECT_EQ(E_FAIL, s.SetAttribute("colour", "000000", true));
    EXPECT_EQ(E_FAIL, s.SetAttribute("cursor", "ibeam", true));
}

TEST(HandleMap, HandlesCountUpAndAreNeverReused) {
    SkWndHandleMap& m = SkWndHandleMap::Instance();
    DWORD first, second;
    {
        CSkStatic a;
        first = a.GetHandle();
        EXPECT_EQ(&a, m.GetWindow(first));
    }
    EXPECT_EQ(nullptr, m.GetWindow(first)) << "unregistered when destroyed";
    {
        CSkStatic b;
        second = b.GetHandle();
    }
    // Holds although the first handle is already free again, and only while nothing else creates
    // elements between the two scopes.
    EXPECT_EQ(first + 1, second);
    // Zero is never a valid handle: it finds no window, and it is what registering null returns.
    EXPECT_EQ(nullptr, m.GetWindow(0));
    EXPECT_EQ(0u, m.Register(nullptr));
    // The destructor of b already removed this handle, so a second removal reports false.
    EXPECT_FALSE(m.Unregister(second));
}

TEST(HandleMap, ElementsOfSeveralThreadsGetDistinctHandles) {
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::vector<DWORD>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread appends only to its own inner vector and the outer one is sized beforehand,
        // so the results need no lock. Each element dies at the end of its pass, so reuse of a
        // freed handle would show up as a duplicate too.
        threads.emplace_back([&got, t] {
            for (int i = 0; i < kEach; ++i) {
                CSkStatic e;
                got[t].push_back(e.GetHandle());
            }
        });
    }
    for (auto& th : threads) th.join();
    std::set<DWORD> all;
    for (const auto& v : got) all.insert(v.begin(), v.end());
    // The set drops duplicates, so its size reaches 4 * 500 = 2000 only if no two elements shared
    // a handle.
    EXPECT_EQ(static_cast<size_t>(kThreads * kEach), all.size());
    EXPECT_EQ(0u, all.count(0));
}

TEST(HandleMap, RadioGroupsKeepMembersInOrderAndDropEmptyGroups) {
    SkWndHandleMap& m = SkWndHandleMap::Instance();
    m.JoinGroup("g", 5);
    m.JoinGroup("g", 9);
    // The empty string is a group name like any other, and its member 7 must not appear in "g".
    m.JoinGroup("", 7);
    std::vector<DWORD> seen;
    m.WithGroup("g", [&](const std::vector<DWORD>& v) { seen = v; });
    EXPECT_EQ((std::vector<DWORD>{5, 9}), seen);
    m.LeaveGroup("g", 5);
    m.LeaveGroup("g", 9);
    // seen still holds 5 and 9 from the first call, so it can only become empty if the callback
    // runs with an empty list even for a group without members.
    m.WithGroup("g", [&](const std::vector<DWORD>& v) { seen = v; });
    EXPECT_TRUE(seen.empty());
    m.LeaveGroup("", 7);
    // Leaving a group that does not exist has to be tolerated.
    m.LeaveGroup("none", 1);
}

}  // namespace
