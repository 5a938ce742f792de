/*
 * Checks how installed products are found, filtered by word and turned into update channels, and
 * how downloaded files are sorted into resource lists. The fixture lays out registry keys, marker
 * files and configuration text, then the tests drive one shared Products() object in a fixed
 * order: Load, optionally SelectByWord, BuildChannels, then the channel queries and selections.
 * Because that object, BuiltInProducts() and DatSettings() outlive a test, SetUp puts them back to
 * a fresh state. Expected channel ids are the product's sequence number (1000, 2000) plus the part
 * of SvrType below 1000.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "engine_fixture.h"
#include "zellivx/environment.h"
#include "zellivx/products.h"
#include "zellivx/state_map.h"

namespace {
using namespace ZELUP;
using namespace enginetest;

// Keeps one byte per character, enough for the ASCII words shown in failure messages.
std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

class ProductsTest : public ::testing::Test {
protected:
    // Both registry keys go first, so products of an earlier run are not loaded and no common
    // component supplies an update folder; the update folder then falls back to one below
    // program_.
    void SetUp() override {
        DeleteKey(HKEY_LOCAL_MACHINE, kInstallKey);
        DeleteKey(HKEY_LOCAL_MACHINE, L"Software\\Quorvane\\ZELCommon\\install");
        // Ends with a backslash, so the tests form expected paths by plain appending.
        program_ = temp_.MakeFolder(L"program") + L"\\";
        SetRunningProgramFolderForTests(program_);
        Products().Reset();
        BuiltInProducts().Reset();
        DatSettings() = ZelliveDatSettings();
    }
    void TearDown() override {
        SetRunningProgramFolderForTests(L"");
        Products().Reset();
        BuiltInProducts().Reset();
        DeleteKey(HKEY_LOCAL_MACHINE, kInstallKey);
    }
    // A product below the installed-product key; its marker only when `present`.
    std::wstring AddRegistryProduct(const wchar_t* sub, const wchar_t* name, bool present,
                                    const wchar_t* id = L"0x10") {
        // The folder is stored in the registry without a trailing backslash but returned with one.
        // A loaded ProgramPath that ends in a backslash therefore shows that Load added it.
        std::wstring folder = temp_.MakeFolder(std::wstring(L"p_") + sub);
        std::wstring key = std::wstring(kInstallKey) + L"\\" + sub;
        SetText(HKEY_LOCAL_MACHINE, key, L"ProductName", name);
        SetText(HKEY_LOCAL_MACHINE, key, L"ProgramPath", folder);
        SetText(HKEY_LOCAL_MACHINE, key, L"ProgramName", L"mark");
        SetText(HKEY_LOCAL_MACHINE, key, L"ProductId", id);
        // A product counts as present when a file named after its ProgramName with the ending .kid
        // lies in its folder; here "mark" gives mark.kid.
        if (present) wltest::WriteWholeFile(folder + L"\\mark.kid", "");
        return folder + L"\\";
    }
    std::wstring Write(const wchar_t* name, const std::string& text) {
        std::wstring path = temp_.Path(name);
        wltest::WriteWholeFile(path, text);
        return path;
    }

    wltest::TempFolder temp_;
    std::wstring program_;
};

// The prefix 0x, in either case, selects base 16: 0x1F is 16 + 15 = 31. Without it the text is
// read as decimal, and an empty text gives 0.
TEST(ProductIds, HexDecimalAndEmpty) {
    EXPECT_EQ(ParseProductId(L"0x1F"), 31);
    EXPECT_EQ(ParseProductId(L"0X10"), 16);
    EXPECT_EQ(ParseProductId(L"12"), 12);
    EXPECT_EQ(ParseProductId(L""), 0);
}

// The absent product comes first in the registry, yet the present one gets 1000 and not 2000:
// numbers are given to accepted products, so a rejected one leaves no gap.
TEST_F(ProductsTest, OnlyPresentRegistryProductsAreAcceptedAndNumbered) {
    AddRegistryProduct(L"a", L"First", false);
    AddRegistryProduct(L"b", L"Wareloom", true, L"0X10");
    ASSERT_EQ(Products().Load(true, L""), 1);
    ASSERT_EQ(Products().Products().size(), 1u);
    const ProductRecord& p = Products().Products()[0];
    EXPECT_EQ(p.sequence, 1000);
    EXPECT_EQ(p.ProductName, L"wareloom");
    EXPECT_EQ(p.Description, L"wareloom") << "an empty description takes the lower-cased name";
    EXPECT_EQ(p.ProductId, 16);
    EXPECT_EQ(p.ProgramPath.back(), L'\\');
    EXPECT_EQ(Products().UpdateFolder(), program_ + L"update\\") << "no ProgramPath of the common component";
    EXPECT_TRUE(GetFileAttributesW(Products().UpdateFolder().c_str()) & FILE_ATTRIBUTE_DIRECTORY);
}

TEST_F(ProductsTest, NoPresentProductFailsTheLoad) {
    AddRegistryProduct(L"a", L"First", false);
    EXPECT_EQ(Products().Load(true, L""), 0);
}

TEST_F(ProductsTest, TheConfigurationCopyWithCurDirInLowerCase) {
    // The marker of the section [Wareloom], whose ProgramPath becomes program_ and whose
    // ProgramName is wareloom.
    wltest::WriteWholeFile(program_ + L"wareloom.kid", "");
    // Of the three listed products one is accepted: p1 is empty and p2 points to a folder without
    // its marker. The placeholder is written as %curdir% and %CurDir% and must be replaced in both
    // spellings, with a single backslash before zelupdate.kid although program_ already ends in
    // one.
    std::wstring copy = Write(L"zelrun.kid_k",
                              "[Install]\nUpdateTmpDir=%curdir%\nProductCount=3\np0=Wareloom\np1=\np2=Missing\n"
                              "[Wareloom]\nProductId=0x199\nProductName= Wareloom \nProgramPath=%CurDir%\n"
                              "UpdateSvr=%CurDir%\\zelupdate.kid\nProgramName=wareloom\n"
                              "[Missing]\nProductName=missing\nProgramPath=C:\\nowhere\nProgramName=x\n");
    ASSERT_EQ(Products().Load(false, copy), 1);
    ASSERT_EQ(Products().Products().size(), 1u);
    const ProductRecord& p = Products().Products()[0];
    EXPECT_EQ(p.ProductName, L"wareloom") << "trimmed and lower-cased";
    EXPECT_EQ(p.ProgramPath, program_);
    EXPECT_EQ(p.UpdateSvr, program_ + L"zelupdate.kid");
    EXPECT_EQ(p.ProductId, 0x199);
    EXPECT_EQ(Products().UpdateFolder(), program_ + L"update\\");
}

TEST_F(ProductsTest, SelectionByWordIsASubstringTestOfTheNameAndASpace) {
    AddRegistryProduct(L"a", L"tray", true);
    AddRegistryProduct(L"b", L"systray", true);
    // The product name plus a space is searched for in the words plus a space. "systray " contains
    // "tray ", so the word systray keeps both products, while "tray " does not contain "systray "
    // and keeps one. When nothing matches the result is 0 and the list stays whole.
    struct Case {
        const wchar_t* words;
        int result;
        size_t kept;
    } cases[] = {{L"tray", 1, 1}, {L"systray", 1, 2}, {L"nothing", 0, 2}, {L"", 0, 2}, {L"x\ttray", 1, 1}};
    for (const auto& c : cases) {
        // Selecting removes products from the shared list, so each case loads it again.
        Products().Reset();
        ASSERT_EQ(Products().Load(true, L""), 1);
        EXPECT_EQ(Products().SelectByWord(c.words), c.result) << Narrow(c.words);
        EXPECT_EQ(Products().Products().size(), c.kept) << Narrow(c.words);
    }
    Products().Reset();
    Products().Load(true, L"");
    Products().SelectByWord(L"systray");
    EXPECT_EQ(Products().Products()[1].sequence, 2000) << "kept products keep their numbers";
}

// One product at sequence 1000 with its own update-configuration file.
class ChannelsTest : public ProductsTest {
protected:
    // Writes the registry values, update.kid and the markers main.kid and sig.kid before loading.
    // The ASSERT at the end leaves this helper but not the calling test.
    void Product(const std::string& kid) {
        folder_ = AddRegistryProduct(L"w", L"Wareloom", true);
        SetText(HKEY_LOCAL_MACHINE, std::wstring(kInstallKey) + L"\\w", L"UpdateSvr", folder_ + L"update.kid");
        wltest::WriteWholeFile(folder_ + L"update.kid", kid);
        for (const char* marker : {"main", "sig"}) wltest::WriteWholeFile(folder_ + Widen(marker) + L".kid", "");
        ASSERT_EQ(Products().Load(true, L""), 1);
    }
    static std::wstring Widen(const char* s) { return std::wstring(s, s + strlen(s)); }
    std::wstring folder_;
};

// SvrType1 has no IndexName, DescripName or CheckFile and takes them from SvrType0; the inherited
// CheckFile also lets it pass the marker check. Its TryType is read from its own section instead,
// and there "x" gives 0 and not the 1 of the section before.
TEST_F(ChannelsTest, SectionsInheritTextFieldsAndReadTheRestAfresh) {
    Product(
        "[common]\nSvrCount=3\n"
        "[SvrType0]\nSvrType=1\nIndexName=main\nCheckFile=MAIN\nMethod=data\nTryType=4\nDescripName=Main\n"
        "[SvrType1]\nSvrType=2\nMethod=DRG\nTryType=x\n"
        "[SvrType2]\nSvrType=5\nCheckFile=gone\n");
    EXPECT_EQ(Products().BuildChannels(), 1);
    ChannelConfig c1, c2, c0;
    ASSERT_EQ(Products().GetChannel(1001, &c1), 1);
    ASSERT_EQ(Products().GetChannel(1002, &c2), 1);
    EXPECT_EQ(Products().GetChannel(1005, &c0), 0) << "its marker gone.kid is missing";
    EXPECT_EQ(c1.CheckFile, L"main");
    EXPECT_EQ(c1.signature, 0);
    EXPECT_EQ(c1.program, 0);
    EXPECT_EQ(c1.TryType, 1) << "4 is out of range";
    EXPECT_EQ(c2.IndexName, L"main") << "inherited";
    EXPECT_EQ(c2.DescripName, L"Main") << "inherited";
    EXPECT_EQ(c2.signature, 1);
    EXPECT_EQ(c2.program, 0);
    EXPECT_EQ(c2.TryType, 0) << "not a number reads as 0";
    EXPECT_EQ(c1.folder, Products().UpdateFolder() + L"wareloom\\");
    EXPECT_EQ(c1.ProgramPath, folder_);
    ASSERT_EQ(Products().GetChannel(0, &c0), 1) << "the engine's own channel";
    EXPECT_EQ(c0.enabled, 1);
    // Channel 1001 comes earlier but has signature 0, so the first match is 1002, whose Method is
    // DRG.
    EXPECT_EQ(Products().FirstSignatureChannel(), 1002);
    std::vector<int32_t> ids;
    Products().EnabledChannelIds(&ids);
    EXPECT_EQ(ids, (std::vector<int32_t>{0, 1001, 1002}));
}

// SvrType 1003 and 3 both lead to 2003, because the thousands come from the product's sequence.
// The second section is refused and the build returns 0, but the first channel stays usable.
TEST_F(ChannelsTest, ARepeatedIdKeepsTheFirstChannelAndFailsTheBuild) {
    AddRegistryProduct(L"a", L"First", true);  // takes 1000, Wareloom gets 2000
    folder_ = AddRegistryProduct(L"w", L"Wareloom", true);
    SetText(HKEY_LOCAL_MACHINE, std::wstring(kInstallKey) + L"\\w", L"UpdateSvr", folder_ + L"update.kid");
    wltest::WriteWholeFile(folder_ + L"update.kid",
                           "[common]\nSvrCount=2\n[SvrType0]\nSvrType=1003\nCheckFile=main\nIndexName=one\n"
                           "[SvrType1]\nSvrType=3\nIndexName=two\n");
    wltest::WriteWholeFile(folder_ + L"main.kid", "");
    ASSERT_EQ(Products().Load(true, L""), 1);
    // First has no UpdateSvr and so no channels of its own, which can fail a build too, as the
    // next test shows. Dropping it ties the 0 to the repeated id.
    ASSERT_EQ(Products().SelectByWord(L"wareloom"), 1);
    EXPECT_EQ(Products().BuildChannels(), 0);
    ChannelConfig c;
    ASSERT_EQ(Products().GetChannel(2003, &c), 1);
    EXPECT_EQ(c.IndexName, L"one");
}

// With SvrCount=0 the product falls back to the [ProductSet] text of DatSettings. A set that lists
// just "Other" fails the build, though fromProductSet is already 1. In the second half "WARELOOM"
// matches regardless of case, and its SvrType 1004 gives channel 1004.
TEST_F(ChannelsTest, WithoutChannelsAProductOutsideTheBuiltInSetFails) {
    Product("[common]\nSvrCount=0\n");
    Zel::Parse(L"[ProductSet]\nProductCount=1\n[Product0]\nProductName=Other\nIndexName=i\nURL=u\nSvrType=4\n",
               &DatSettings().text);
    EXPECT_EQ(Products().BuildChannels(), 0);
    EXPECT_EQ(Products().Channels().size(), 1u) << "only the engine's own channel";
    EXPECT_EQ(Products().Products()[0].fromProductSet, 1);

    // The registry key and update.kid are still there, so loading again finds the same product.
    // The settings text is cleared before the second Parse so that the entry for "Other" is gone.
    Products().Reset();
    BuiltInProducts().Reset();
    Products().Load(true, L"");
    DatSettings().text.clear();
    Zel::Parse(L"[ProductSet]\nProductCount=1\n[Product0]\nProductName=WARELOOM\nIndexName=Idx\nURL=u\nSvrType=1004\n",
               &DatSettings().text);
    EXPECT_EQ(Products().BuildChannels(), 1);
    ChannelConfig c;
    ASSERT_EQ(Products().GetChannel(1004, &c), 1);
    EXPECT_EQ(c.IndexName, L"idx");
}

// The word is matched against CheckFile here: "sig" leaves 1002 and skips 1001. The word that
// matches nothing has to come second, since clearing a skip can be seen only after one was set.
TEST_F(ChannelsTest, TheChannelWordSkipsOthersOrNothingWhenItMatchesNone) {
    Product("[common]\nSvrCount=2\n[SvrType0]\nSvrType=1\nCheckFile=main\n[SvrType1]\nSvrType=2\nCheckFile=sig\n");
    Products().BuildChannels();
    ChannelConfig c;
    EXPECT_EQ(Products().SelectChannels(L"sig"), 1);
    Products().GetChannel(1001, &c);
    EXPECT_EQ(c.skipped, 1);
    // `c` is the caller's own object, so it is filled again after a selection before its fields
    // are checked.
    Products().GetChannel(1002, &c);
    EXPECT_EQ(c.skipped, 0);
    EXPECT_EQ(Products().SelectChannels(L"nothing"), 0);
    Products().GetChannel(1001, &c);
    EXPECT_EQ(c.skipped, 0) << "no match clears every skip";
    EXPECT_EQ(Products().PointChannelsToFolder(L"D:\\lan"), 1);
    Products().GetChannel(1001, &c);
    EXPECT_EQ(c.folder, L"D:\\lan\\wareloom\\");
}

// A language file goes to the ressrc folder of its language, taken from the OEM copy of the same
// name if that exists and from the download otherwise. Here a.txt has such a copy and b.txt has
// none.
TEST(ResourceLists, LanguageFilesComeFromTheOemCopyWhenThereIsOne) {
    wltest::TempFolder temp;
    std::wstring base = temp.path() + L"\\";
    ResourceLists lists;
    // Upper-case letters and the trailing slash are given on purpose: both prefixes must come out
    // in lower case and end in one backslash.
    lists.PrepareWith(L"CHS", L"0x00345678/");
    EXPECT_EQ(lists.LanguagePrefix(), L"lang\\chs\\");
    EXPECT_EQ(lists.OemPrefix(), L"oem\\0x00345678\\");
    temp.MakeFolder(L"oem\\0x00345678");
    std::wstring oemFile = Zel::AsciiLower(base) + L"oem\\0x00345678\\a.txt";
    ASSERT_TRUE(wltest::WriteWholeFile(oemFile, "oem"));
    EXPECT_EQ(lists.Sort(base + L"Lang\\CHS\\A.TXT", L"downloaded-a"), 1);
    EXPECT_EQ(lists.Sort(base + L"lang\\chs\\b.txt", L"downloaded-b"), 1);
    EXPECT_EQ(lists.Sort(base + L"oem\\0x00345678\\c.txt", L"downloaded-c"), 1);
    // A path below neither prefix returns 0 and enters neither list, which the size checks below
    // confirm.
    EXPECT_EQ(lists.Sort(base + L"other\\d.txt", L"downloaded-d"), 0);
    ASSERT_EQ(lists.Language().size(), 2u);
    EXPECT_EQ(lists.Language()[0].first, oemFile);
    EXPECT_EQ(lists.Language()[0].second, Zel::AsciiLower(base) + L"ressrc\\chs\\a.txt");
    EXPECT_EQ(lists.Language()[1].first, L"downloaded-b");
    ASSERT_EQ(lists.Oem().size(), 1u);
    // An OEM file is aimed at the same ressrc\chs folder as the language files, not at a folder of
    // its own.
    EXPECT_EQ(lists.Oem()[0].second, Zel::AsciiLower(base) + L"ressrc\\chs\\c.txt");
}

}  // namespace
