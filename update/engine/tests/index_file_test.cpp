/*
 * Checks how index text becomes entries and the rules applied to an entry's values: packing and
 * comparing versions, reading a version out of a file, expanding folder macros and keeping
 * relative paths below their root. The parser tests hand text to KIndexFile directly or load it
 * from a file where the encoding matters, then read the entries back by name or by walking them.
 * The version tests mostly build their files byte by byte, so the offsets and smallest sizes can
 * be seen in the test.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "test_env.h"
#include "update_fixture.h"
#include "zellivx/index_file.h"

namespace {
using namespace ZELUP;

// Walks the index in map order. First returns false for an index without entries, and an entry
// without FN is given as "-" so that it still counts in the comparison.
std::vector<std::string> Names(KIndexFile& index) {
    std::vector<std::string> out;
    IndexEntry e;
    if (index.First())
        while (index.Next(&e)) out.push_back(wltest::Utf8(e.FN.empty() ? L"-" : e.FN));
    return out;
}

struct ParseCase {
    const char* name;
    const wchar_t* text;
    std::vector<std::string> fns;  // FN of each entry in map order ("-" for none)
};

// Keys before the first header go into that first section, but without any header they make no
// entry. That also explains the short header: "[x]" is skipped, FN=a.dll is carried into "[ab]",
// and the later FN=b.dll replaces it. Section names are compared without regard to case, so
// "[dup]" repeats "[Dup]".
TEST(IndexText, LinesSectionsAndKeys) {
    const ParseCase cases[] = {
        {"single section", L"[a.dll]\nFN=a.dll\n", {"a.dll"}},
        {"no header", L"FN=a.dll\nFS=3\n", {}},
        {"keys before the first header", L"FN=pre.dll\n[sec]\nFS=1\n", {"pre.dll"}},
        {"three-character header is no line", L"[x]\nFN=a.dll\n[ab]\nFN=b.dll\n", {"b.dll"}},
        {"repeated section keeps the first", L"[Dup]\nFN=first\n[dup]\nFN=second\n", {"first"}},
        {"repeated key keeps the later", L"[s1]\nFN=one\nFN=two\n", {"two"}},
        {"semicolon in key is a comment", L"[s1]\n;FN=x\nF;N=y\nFN=z\n", {"z"}},
        {"runs of CR LF and blanks", L"\r\n\r\n  [s1]  \r\r\n\t FN = a b \r\n", {"a b"}},
        {"line without equals", L"[s1]\nFN a.dll\nFN=c\n", {"c"}},
    };
    for (const auto& c : cases) {
        KIndexFile index;
        index.ParseText(c.text);
        EXPECT_EQ(Names(index), c.fns) << c.name;
    }
}

// Gives the same text to both parsers, because they settle a repeated key in opposite ways and so
// cannot stand in for each other.
TEST(IndexText, ARepeatedKeyDiffersFromTheSettingsText) {
    KIndexFile index;
    index.ParseText(L"[sec]\nFN=first\nFN=second\n");
    IndexEntry e;
    ASSERT_TRUE(index.Find(L"sec", &e));
    EXPECT_EQ(e.FN, L"second") << "an index keeps the later value";
    Zel::IniText ini;
    ASSERT_EQ(Zel::Parse(L"[sec]\nFN=first\nFN=second\n", &ini), 1);
    std::wstring value;
    Zel::GetText(L"sec", ini, L"FN", L"", &value);
    EXPECT_EQ(value, L"first") << "the settings text keeps the first";
}

TEST(IndexText, FieldsDefaultsAndLimits) {
    KIndexFile index;
    index.ParseText(
        L"[full]\nUF=0\nNUA=2\nET=9\nFN=f.dll\nFS=10\nSFS=5\nCV=1\nVer=1.2.3.4\nC=123\nSFN=f.dl_\nRb=1\nUR=1\n"
        L"SNR=2\nRP=sub/\nRNU=3\nUP=1\nPVS=1.2\nLP=%P%\nAV=7\nFT=99\nSDF=1\nValue=a=b\nunknown=1\n"
        L"[defaults]\nFN=d\n[zeropvs]\nFN=z\nPVS=0.0.0.0\n[longver]\nFN=l\nVer=12345678901234567890\n"
        L"[longc]\nFN=c\nC=12345678901234567890\n[ver19]\nFN=v\nVer=1234567890123456789\n");
    IndexEntry e;
    // Found although the text says "[full]": the lookup ignores case.
    ASSERT_TRUE(index.Find(L"FULL", &e));
    EXPECT_EQ(e.UF, 0);
    EXPECT_EQ(e.ET, 9) << "ET is mended when the entry is prepared, not when read";
    EXPECT_EQ(e.FS, 10);
    EXPECT_EQ(e.CV, 1);
    EXPECT_EQ(e.Ver, L"1.2.3.4");
    EXPECT_EQ(e.C, L"123");
    EXPECT_EQ(e.RP, L"sub/");
    // PVS=1.2 is packed as 1 * 65536 + 2 = 65538 in the high half; the two missing parts leave the
    // low half at 0.
    EXPECT_EQ(e.PVSHigh, 65538u);
    EXPECT_EQ(e.PVSLow, 0u);
    EXPECT_EQ(e.FT, 99);
    // The same record is used again, so Find has to set every field compared here; otherwise
    // values of the full entry, such as ET 9 or FT 99, would still be in it.
    ASSERT_TRUE(index.Find(L"defaults", &e));
    EXPECT_EQ(e.UF, 1);
    EXPECT_EQ(e.ET, 2);
    EXPECT_EQ(e.CV, 3);
    EXPECT_EQ(e.AV, 65536);
    EXPECT_EQ(e.FT, 6);
    EXPECT_EQ(e.channel, 404);
    ASSERT_TRUE(index.Find(L"zeropvs", &e));
    EXPECT_EQ(e.PVSHigh, 0u);
    EXPECT_EQ(e.PVSLow, 0u);
    // The limit lies between the two Ver texts: 20 characters drop the whole entry instead of
    // being cut, 19 are kept. C is refused at 20 characters as well.
    EXPECT_FALSE(index.Find(L"longver", &e)) << "a Ver the record cannot hold drops the entry";
    EXPECT_FALSE(index.Find(L"longc", &e));
    EXPECT_TRUE(index.Find(L"ver19", &e));
}

TEST(IndexText, Utf16AnsiMissingAndEmpty) {
    wltest::TempFolder temp;
    std::wstring text = L"[s\u00e9c]\r\nFN=\u00e9t\u00e9.dll\r\n";
    // The UTF-16 byte order mark. On Windows wchar_t is a two-byte little-endian unit, so the
    // text's memory can follow it unchanged.
    std::string utf16 = "\xFF\xFE";
    utf16.append(reinterpret_cast<const char*>(text.data()), text.size() * 2);
    ASSERT_TRUE(wltest::WriteWholeFile(temp.Path(L"u.txt"), utf16));
    char ansi[64];
    // Uses the code page of the machine running the test, which must contain the accented letter
    // for the text to come back the same.
    int n = WideCharToMultiByte(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), ansi, 64, nullptr, nullptr);
    ASSERT_TRUE(wltest::WriteWholeFile(temp.Path(L"a.txt"), std::string(ansi, n)));
    ASSERT_TRUE(wltest::WriteWholeFile(temp.Path(L"empty.txt"), ""));
    for (const wchar_t* name : {L"u.txt", L"a.txt"}) {
        KIndexFile index;
        ASSERT_TRUE(index.Load(temp.Path(name)));
        EXPECT_EQ(index.WasUtf16(), std::wstring(name) == L"u.txt");
        IndexEntry e;
        ASSERT_TRUE(index.Find(L"s\u00e9c", &e)) << wltest::Utf8(name);
        EXPECT_EQ(e.FN, L"\u00e9t\u00e9.dll");
    }
    // A missing or empty file loads successfully as an index without entries; only an empty file
    // name makes Load fail.
    for (const wchar_t* name : {L"missing.txt", L"empty.txt"}) {
        KIndexFile index;
        EXPECT_TRUE(index.Load(temp.Path(name)));
        EXPECT_FALSE(index.First());
    }
    KIndexFile index;
    EXPECT_FALSE(index.Load(L""));
}

TEST(Versions, TextPackingAndComparison) {
    uint32_t h = 0, l = 0;
    // Each half holds two parts of 16 bits: 1 * 65536 + 2 = 65538 and 3 * 65536 + 4 = 196612.
    // Written back as text, the first part is padded to four digits and the others to two.
    EXPECT_TRUE(ReadVersionText(L"1.2.3.4", &h, &l));
    EXPECT_EQ(h, 65538u);
    EXPECT_EQ(l, 196612u);
    EXPECT_EQ(PackedVersionText(h, l), L"0001.02.03.04");
    // A version of all zeros gives the same answer as an empty text, so false means that there is
    // no version to compare, not only that the text was unreadable.
    EXPECT_FALSE(ReadVersionText(L"0.0.0.0", &h, &l));
    EXPECT_FALSE(ReadVersionText(L"", &h, &l));
    EXPECT_TRUE(ReadVersionText(L"1.2", &h, &l));
    EXPECT_EQ(h, 65538u);
    EXPECT_EQ(l, 0u);
    EXPECT_EQ(CompareVersions(1, 0xFFFFFFFF, 2, 0), -1) << "high half first, unsigned";
    // As a signed number 0x80000000 would be negative and lose against 1.
    EXPECT_EQ(CompareVersions(0x80000000u, 0, 1, 0), 1);
    EXPECT_EQ(CompareVersions(3, 4, 3, 4), 0);
}

// The second argument chooses where the version is read from: 0 the version resource, 1 a fixed
// place in the file's header, 2 the dated header of a database file. Method 7 gives zeros for a
// file that exists.
TEST(Versions, FileMethods) {
    wltest::TempFolder temp;
    std::wstring data = updatetest::TestData(L"analysis") + L"product\\";
    uint32_t h = 0, l = 0;
    ASSERT_TRUE(ReadFileVersion(data + L"cv0_pe_older_index.dll", 0, &h, &l));
    EXPECT_EQ(h, 0x00010001u);
    EXPECT_EQ(l, 0u);
    EXPECT_FALSE(ReadFileVersion(data + L"cv0_nores_same.txt", 0, &h, &l)) << "no version resource";

    // 148 bytes are just enough for method 1, as the copy with 147 below is refused. Within each
    // 32-bit value the lower word comes first, so byte 60 holds the second part of the version and
    // byte 62 the first.
    std::string header(148, '\0');
    header[60] = 2;
    header[62] = 1;  // high 0x00010002
    header[64] = 4;
    header[66] = 3;  // low 0x00030004
    ASSERT_TRUE(wltest::WriteWholeFile(temp.Path(L"h.bin"), header));
    ASSERT_TRUE(wltest::WriteWholeFile(temp.Path(L"short.bin"), header.substr(0, 147)));
    ASSERT_TRUE(ReadFileVersion(temp.Path(L"h.bin"), 1, &h, &l));
    EXPECT_EQ(h, 0x00010002u);
    EXPECT_EQ(l, 0x00030004u);
    EXPECT_FALSE(ReadFileVersion(temp.Path(L"short.bin"), 1, &h, &l));

    std::string db(368, '\0');
    memcpy(&db[0], "Quorvane AntiVirus Database.", 28);
    db[78] = 7;                                   // build 7
    // The year is in the upper word, then one byte each for month and day. The reader spreads them
    // over a four-part version with the build number last: 2024, 5, 6, 7.
    uint32_t date = (2024u << 16) | (5u << 8) | 6u;  // 2024-05-06
    memcpy(&db[84], &date, 4);
    ASSERT_TRUE(wltest::WriteWholeFile(temp.Path(L"db.dat"), db));
    ASSERT_TRUE(ReadFileVersion(temp.Path(L"db.dat"), 2, &h, &l));
    EXPECT_EQ(h, (2024u << 16) + 5u);
    EXPECT_EQ(l, (6u << 16) + 7u);
    // Flipping this bit changes the case of a letter, so the loop shows that all 28 characters are
    // compared exactly, case included.
    for (int i = 0; i < 28; ++i) {
        std::string broken = db;
        broken[i] ^= 0x20;
        ASSERT_TRUE(wltest::WriteWholeFile(temp.Path(L"bad.dat"), broken));
        EXPECT_FALSE(ReadFileVersion(temp.Path(L"bad.dat"), 2, &h, &l)) << "byte " << i;
    }
    EXPECT_TRUE(ReadFileVersion(temp.Path(L"db.dat"), 7, &h, &l));
    EXPECT_EQ(h | l, 0u);
    EXPECT_FALSE(ReadFileVersion(temp.Path(L"missing"), 7, &h, &l));
    EXPECT_FALSE(ReadFileVersion(temp.Path(L""), 7, &h, &l)) << "a folder has no version";
}

TEST(Versions, FileVersionTextAndDates) {
    wltest::TempFolder temp;
    // The blanks around the commas are deliberate input: the four numbers must still be read as
    // 1.2.3.4.
    ASSERT_TRUE(wltest::WriteWholeFile(temp.Path(L"v.txt"), "head FILEVERSION 1, 2,3 ,4 tail"));
    ASSERT_TRUE(wltest::WriteWholeFile(temp.Path(L"none.txt"), "nothing here"));
    EXPECT_EQ(CompareFileVersionText(L"1.2.3.4", temp.Path(L"v.txt")), 0);
    EXPECT_EQ(CompareFileVersionText(L"1.2.4.0", temp.Path(L"v.txt")), -1);
    EXPECT_EQ(CompareFileVersionText(L"1.1.9.9", temp.Path(L"v.txt")), 1);
    EXPECT_EQ(CompareFileVersionText(L"9.9.9.9", temp.Path(L"none.txt")), 0) << "not found counts as equal";
    EXPECT_EQ(CompareFileVersionText(L"9.9.9.9", temp.Path(L"missing")), 0);

    SYSTEMTIME now;
    GetLocalTime(&now);
    auto ver = [](int y, int m, int d) { return std::to_wstring(y) + L"." + std::to_wstring(m) + L"." + std::to_wstring(d); };
    // Written a moment ago, so the file carries today's date, and the same day does not count as
    // newer.
    std::wstring file = temp.Path(L"v.txt");
    EXPECT_FALSE(DateIsNewer(file, ver(now.wYear, now.wMonth, now.wDay)));
    EXPECT_TRUE(DateIsNewer(file, ver(now.wYear + 1, 1, 1)));
    EXPECT_FALSE(DateIsNewer(file, ver(now.wYear - 1, 12, 31)));
    // On the last day of a month this gives a day that does not exist, such as 32, so the test
    // relies on the parts being compared as plain numbers.
    EXPECT_TRUE(DateIsNewer(file, ver(now.wYear, now.wMonth, now.wDay + 1)));
    EXPECT_TRUE(DateIsNewer(temp.Path(L"missing"), L"1")) << "a missing file has the date 0.0.0";
}

TEST(PathMacros, ExpandTable) {
    // The order of the folders is that of the macros T, S, W and K in the table; P is passed
    // separately.
    MacroFolders f{L"C:\\tmp\\", L"C:\\sys\\", L"C:\\win\\", L"C:\\data\\"};
    const std::wstring p = L"C:\\prog\\";
    struct Case {
        const wchar_t* value;
        const wchar_t* expected;
    } cases[] = {
        {L"", L"C:\\prog\\"},
        {L"%P%", L"C:\\prog\\"},
        {L"%T%", L"C:\\tmp\\"},
        {L"%S%", L"C:\\sys\\"},
        {L"%W%", L"C:\\win\\"},
        {L"%K%", L"C:\\data\\"},
        {L"%p%", L"C:\\prog\\%p%\\"},
        {L"%K\\sub\\", L"C:\\data\\sub\\"},
        {L"%P\\a\\b\\", L"C:\\prog\\a\\b\\"},
        {L"rel\\dir", L"C:\\prog\\rel\\dir\\"},
        {L"D:\\abs", L"D:\\abs\\"},
        {L"D:/abs/", L"D:/abs/\\"},
        {L"\\\\server\\share", L"\\\\server\\share\\"},
    };
    // The table fixes some less obvious rules: macros are case sensitive, so "%p%" is an ordinary
    // relative name; "%K\sub\" is expanded without a closing percent sign; and only a backslash
    // counts as the closing separator, so "D:/abs/" gets one more.
    for (const auto& c : cases) EXPECT_EQ(ExpandPathMacros(c.value, p, f), c.expected) << wltest::Utf8(c.value);
}

TEST(PathMacros, ContainmentOfIndexPaths) {
    for (const wchar_t* ok : {L"", L"a.dll", L"sub/a.dll", L"sub\\b\\", L"a..b", L".hidden"})
        EXPECT_TRUE(IsContainedRelativePath(ok)) << wltest::Utf8(ok);
    // A part made only of dots and blanks is refused like "..", since Windows drops trailing dots
    // and blanks from names. A colon is refused anywhere, be it after a drive letter or before a
    // stream name.
    for (const wchar_t* bad : {L"..", L"../a", L"a\\..\\..\\b", L"\\a", L"/a", L"C:a", L"C:\\a", L"\\\\srv\\x", L"a/ . /b",
                               L"...", L"a/. ./b", L"file:stream"})
        EXPECT_FALSE(IsContainedRelativePath(bad)) << wltest::Utf8(bad);
    // Dot parts are resolved before the comparison and case is ignored, so leaving sub again still
    // ends below the root.
    EXPECT_TRUE(FolderLiesBelow(L"C:\\prog\\sub\\..\\x\\", L"C:\\Prog\\"));
    EXPECT_FALSE(FolderLiesBelow(L"C:\\prog\\..\\other\\", L"C:\\prog\\"));
    // A shared beginning is not enough: progX starts with the root's letters but is a different
    // folder.
    EXPECT_FALSE(FolderLiesBelow(L"C:\\progX\\", L"C:\\prog\\"));
    EXPECT_FALSE(FolderLiesBelow(L"C:\\..\\..\\", L"C:\\"));
    EXPECT_FALSE(FolderLiesBelow(L"relative\\", L"C:\\prog\\"));
    // A colon after the drive names a stream on NTFS, not a folder below the root.
    EXPECT_FALSE(FolderLiesBelow(L"C:\\prog\\Z:outside\\", L"C:\\prog\\"));
    EXPECT_FALSE(FolderLiesBelow(L"C:\\prog\\sub:stream\\", L"C:\\prog\\"));
    EXPECT_FALSE(FolderLiesBelow(L"\\\\srv\\share\\a:b\\", L"\\\\srv\\share\\"));
    EXPECT_TRUE(FolderLiesBelow(L"\\\\srv\\share\\a\\", L"\\\\srv\\share\\"));
    // The extension only has to begin with .xml, in upper or lower case; a shorter one does not
    // count.
    EXPECT_TRUE(IsXmlFile(L"a\\b.XMLx"));
    EXPECT_FALSE(IsXmlFile(L"a.xm"));
}

}  // namespace
