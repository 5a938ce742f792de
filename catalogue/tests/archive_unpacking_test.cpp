// Unpacking catalogue archives through the real 7z format library.
#include "archive_extractor.h"
#include "catalogue_test_support.h"
#include "engine_log.h"
#include <gtest/gtest.h>

using namespace cattest;

namespace {

// One archive and what unpacking it must leave. Names are relative to the output folder, so
// "..\\escaped.xml" means a file beside that folder.
struct UnpackCase {
    const char* label;
    const wchar_t* archive;
    bool written;                         // format.xml came out whole
    std::vector<const wchar_t*> present;  // files expected in the output folder
    std::vector<const wchar_t*> absent;
};

class ArchiveUnpacking : public ::testing::TestWithParam<UnpackCase> {
protected:
    void TearDown() override { EngineLog::DestroyInstance(); }
};

// Asks each archive for format.xml in a folder that the test itself does not create. That folder
// sits one level below the temporary root, so an entry climbing out by one level would land where
// the last check looks.
TEST_P(ArchiveUnpacking, WritesOnlyTheDocumentTheArchiveIsFor) {
    const UnpackCase& c = GetParam();
    TempFolder root;
    const std::wstring out = root.Path() + L"out\\";
    ArchiveExtractor extractor;
    const HRESULT hr = extractor.ExtractDocument(FixturePath(c.archive).c_str(), out.c_str(), L"format.xml");
    // Just S_OK counts as written; another success code such as S_FALSE would fail a case that
    // expects the document.
    EXPECT_EQ(c.written, hr == S_OK) << std::hex << hr;
    for (const wchar_t* name : c.present) EXPECT_TRUE(FileExists(out + name)) << name;
    for (const wchar_t* name : c.absent) EXPECT_FALSE(FileExists(out + name)) << name;
    // Nothing ever lands beside the output folder.
    EXPECT_FALSE(FileExists(root.Path() + L"escaped.xml"));
}

// The label becomes the end of the test name, so it must be unique and hold just letters, digits
// and underscores. ClimbingItemFirst expects success: a refused entry does not keep the document
// from being written.
INSTANTIATE_TEST_SUITE_P(Fixtures, ArchiveUnpacking, ::testing::Values(
    UnpackCase{"OneItem", L"one_item.dat", true, {L"format.xml"}, {}},
    // other top-level entries are skipped, whatever their names
    UnpackCase{"TwoItems", L"two_items.dat", true, {L"format.xml"}, {L"second.xml"}},
    UnpackCase{"ForeignItems", L"foreign_items.dat", true, {L"format.xml"}, {L"install.dat", L"setting.xml"}},
    UnpackCase{"ItemInFolder", L"nested_item.dat", true, {L"format.xml"}, {L"nested", L"nested\\inner.xml"}},
    UnpackCase{"FolderItem", L"folder_item.dat", true, {L"format.xml"}, {L"nested"}},
    UnpackCase{"Empty", L"empty.dat", false, {}, {L"format.xml"}},
    // a stored name with ".." is never unpacked
    UnpackCase{"ClimbingItemFirst", L"first_fails.dat", true, {L"format.xml"}, {L"..\\escaped.xml"}},
    UnpackCase{"DotDotName", L"dotdot.dat", false, {}, {L"..\\escaped.xml"}},
    UnpackCase{"Encrypted", L"encrypted.dat", false, {}, {L"format.xml"}},
    UnpackCase{"NotSevenZip", L"not7z.dat", false, {}, {}},
    UnpackCase{"Missing", L"missing.dat", false, {}, {}}),
    [](const ::testing::TestParamInfo<UnpackCase>& info) { return std::string(info.param.label); });

TEST(ArchiveUnpackingLog, SkippedEntriesAreLogged) {
    ProgramFolder program;
    EngineLog::GetInstance()->Open((program.root.Path() + L"log\\").c_str());
    {
        ArchiveExtractor extractor;
        // The upper-case name must still find format.xml, so letter case does not matter in the
        // match. The last check would catch the wanted entry being logged as skipped.
        ASSERT_EQ(S_OK, extractor.ExtractDocument(FixturePath(L"foreign_items.dat").c_str(),
                                                  program.Data(L"").c_str(), L"FORMAT.XML"));
    }
    // The path is copied while the logger exists, and the logger is destroyed before its file is
    // read back.
    const std::wstring logPath = EngineLog::GetInstance()->Path();
    EngineLog::DestroyInstance();
    const std::string log = ReadFileBytes(logPath);
    EXPECT_NE(std::string::npos, log.find("<install.dat> skipped")) << log;
    EXPECT_NE(std::string::npos, log.find("<setting.xml> skipped")) << log;
    EXPECT_EQ(std::string::npos, log.find("<format.xml> skipped")) << log;
}

// A read-only document could not be deleted after reading nor replaced by the next archive.
TEST(ArchiveUnpackingPaths, DocumentsDoNotKeepAReadOnlyAttribute) {
    TempFolder root;
    const std::wstring doc = root / L"format.xml";
    // Pass 0 unpacks into an empty folder; pass 1 finds the copy that pass 0 made read-only at its
    // end and must replace it.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        ArchiveExtractor extractor;
        ASSERT_EQ(S_OK, extractor.ExtractDocument(FixturePath(L"readonly_item.dat").c_str(), root.Path().c_str(),
                                                  L"format.xml"));
        const DWORD attributes = GetFileAttributesW(doc.c_str());
        ASSERT_NE(INVALID_FILE_ATTRIBUTES, attributes);
        EXPECT_EQ(0u, attributes & FILE_ATTRIBUTE_READONLY);
        // A read-only copy left by an older version is replaced all the same.
        SetFileAttributesW(doc.c_str(), FILE_ATTRIBUTE_READONLY);
    }
    // Pass 1 left the file read-only again, and DeleteFileW refuses such files.
    SetFileAttributesW(doc.c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_TRUE(DeleteFileW(doc.c_str()));
}

// Win32 trims trailing dots and spaces from names, so a part such as ".. " could still turn into
// ".." and is refused too. "a\\..\\..\\x" goes one folder down and two up, ending outside. Dots
// within an ordinary name, as in "..x", and a single "." part are accepted.
TEST(ArchiveUnpackingPaths, RefusesNamesThatLeaveTheOutputFolder) {
    for (const wchar_t* bad : {L"..\\x", L"../x", L"a\\..\\..\\x", L"\\x", L"/x", L"C:x", L"C:\\x",
                               L"\\\\server\\share\\x", L"x:stream", L"..", L"",
                               L"a\\.. \\x", L"...\\x", L". .\\x", L".. "})
        EXPECT_FALSE(archive::IsSafeItemPath(bad)) << bad;
    for (const wchar_t* good : {L"format.xml", L"a\\b\\c.txt", L"a/b", L"..x", L"x..", L"a\\.\\b"})
        EXPECT_TRUE(archive::IsSafeItemPath(good)) << good;
}

TEST(ArchiveUnpackingPaths, OverwritesAnOlderCopy) {
    TempFolder root;
    ASSERT_TRUE(WritePxbfXml(root / L"format.xml", L"<old/>"));
    ArchiveExtractor extractor;
    ASSERT_EQ(S_OK, extractor.ExtractDocument(FixturePath(L"one_item.dat").c_str(), root.Path().c_str(), L"format.xml"));
    EXPECT_NE(ReadFileBytes(root / L"format.xml").size(), 10u);
    // The old text has six characters, so more than 20 bytes shows that the archived document
    // replaced it.
    EXPECT_GT(ReadFileBytes(root / L"format.xml").size(), 20u);
}

TEST(ArchiveUnpackingPaths, FormatLibraryComesFromTheEngineFolderNotTheCurrentOne) {
    TempFolder elsewhere;  // holds no 7zra.dll
    wchar_t saved[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, saved);
    ASSERT_TRUE(SetCurrentDirectoryW(elsewhere.Path().c_str()));
    TempFolder out;
    ArchiveExtractor extractor;
    const HRESULT hr = extractor.ExtractDocument(FixturePath(L"one_item.dat").c_str(), out.Path().c_str(), L"format.xml");
    // Put back before the checks and before the temporary folders go: Windows does not delete a
    // folder that is a process's current directory.
    SetCurrentDirectoryW(saved);
    EXPECT_EQ(S_OK, hr);
    EXPECT_TRUE(FileExists(out / L"format.xml"));
}

// While one archive is open a second Open is refused, even with the same arguments.
TEST(ArchiveUnpackingPaths, SecondOpenOnOneExtractorIsRefused) {
    TempFolder out;
    ArchiveExtractor extractor;
    ASSERT_EQ(S_OK, extractor.Open(FixturePath(L"one_item.dat").c_str(), out.Path().c_str(), nullptr, nullptr));
    EXPECT_EQ(E_ACCESSDENIED, extractor.Open(FixturePath(L"one_item.dat").c_str(), out.Path().c_str(), nullptr, nullptr));
}

// The game service's mode of the same client: item folders are created below the output.
TEST(ArchiveReaderFolders, CreatesTheFoldersOfItemPathsAndStillRefusesEscapes) {
    TempFolder out;
    archive::ReaderOptions options;
    options.createObject = LoadArchiveEngine();
    ASSERT_TRUE(options.createObject);
    {
        archive::CArchiveReader reader;
        // In the FolderItem case above the extractor leaves out the folder of this same archive;
        // the reader used directly unpacks it.
        ASSERT_EQ(S_OK, reader.Open(FixturePath(L"folder_item.dat").c_str(), out.Path().c_str(), options));
        EXPECT_EQ(S_OK, reader.ExtractAll());
        EXPECT_EQ(0u, reader.CallbackSpec()->FailedItems());
    }
    EXPECT_TRUE(FileExists(out / L"nested\\inner.xml"));
    EXPECT_TRUE(FileExists(out / L"format.xml"));
    TempFolder second;
    // The reader writes one level below the second folder, so an escaped file would be found
    // there.
    const std::wstring inner = second.Path() + L"x\\";
    CreateDirectoryW(inner.c_str(), nullptr);
    archive::CArchiveReader reader;
    ASSERT_EQ(S_OK, reader.Open(FixturePath(L"first_fails.dat").c_str(), inner.c_str(), options));
    // ExtractAll reports the refused entry, whereas ExtractDocument succeeds on this archive
    // because it needs just the one document.
    EXPECT_NE(S_OK, reader.ExtractAll());
    EXPECT_FALSE(FileExists(second / L"escaped.xml"));
}

}  // namespace
