// Loading the catalogue archives into the database, and the checksums that decide
// which tables are rebuilt.
#include "catalogue_test_support.h"
#include "engine_log.h"
#include <gtest/gtest.h>

using namespace cattest;

namespace {

class CatalogueLoad : public ::testing::Test {
protected:
    void SetUp() override { program.CopyAllSample(); }
    void TearDown() override { EngineLog::DestroyInstance(); }

    void Load(CShelvantImplD& engine) { engine.Initialize(program.root.Path().c_str()); }
    std::wstring Count(CShelvantImplD& engine, const wchar_t* table) {
        return QueryText(engine, (std::wstring(L"select count(*) from ") + table + L";").c_str());
    }

    ProgramFolder program;
};

TEST_F(CatalogueLoad, FirstRunLoadsBothTablesAndRecordsThreeChecksums) {
    CShelvantImplD engine(program.DatabaseFolder());
    Load(engine);
    EXPECT_EQ(L"15", Count(engine, L"categroy"));
    EXPECT_EQ(L"159", Count(engine, L"soft"));
    // The stored blobs are the UTF-16 code units of the checksum texts.
    for (auto [column, archive] : {std::pair{L"fm", L"format.dat"}, {L"cg", L"categroy.dat"}, {L"sl", L"softlib.dat"}}) {
        const std::wstring sql = std::wstring(L"select hex(") + column + L") from checker;";
        std::wstring expected;
        for (wchar_t c : ArchiveChecksum(program.Data(archive))) {
            wchar_t hex[8];
            _snwprintf(hex, 8, L"%02X00", static_cast<unsigned>(c));
            expected += hex;
        }
        EXPECT_EQ(expected, QueryText(engine, sql.c_str())) << column;
    }
    // The unpacked documents are gone again.
    for (const wchar_t* doc : {L"format.xml", L"categroy.xml", L"softlib.xml"}) EXPECT_FALSE(FileExists(program.Data(doc))) << doc;
}

TEST_F(CatalogueLoad, ValuesWithQuotesAndNestedColumnsArriveUnchanged) {
    CShelvantImplD engine(program.DatabaseFolder());
    Load(engine);
    EXPECT_EQ(L"Tom's \"Quick\" Notes", QueryText(engine, L"select softname from soft where softid = '2010';"));
    // "version" is a sub element whose attribute "newest" is nested below it.
    EXPECT_EQ(L"1.0", QueryText(engine, L"select curv from soft where softid = '{5A3E0C1D-7B2F-4C11-9E00-000000001001}';"));
    EXPECT_EQ(L"1.1", QueryText(engine, L"select newv from soft where softid = '{5A3E0C1D-7B2F-4C11-9E00-000000001001}';"));
}

TEST_F(CatalogueLoad, UnchangedArchivesKeepBothTables) {
    {
        CShelvantImplD engine(program.DatabaseFolder());
        Load(engine);
        engine.Execute(L"insert into categroy(id, type) values ('900', 'marker');");
        engine.Execute(L"insert into soft(softid) values ('marker');");
    }
    CShelvantImplD engine(program.DatabaseFolder());
    Load(engine);
    EXPECT_EQ(L"16", Count(engine, L"categroy"));
    EXPECT_EQ(L"160", Count(engine, L"soft"));
}

TEST_F(CatalogueLoad, ChangedItemArchiveRebuildsOnlyTheItemTable) {
    {
        CShelvantImplD engine(program.DatabaseFolder());
        Load(engine);
        engine.Execute(L"insert into categroy(id, type) values ('900', 'marker');");
        engine.Execute(L"insert into soft(softid) values ('marker');");
    }
    ASSERT_TRUE(AppendByte(program.Data(L"softlib.dat")));
    CShelvantImplD engine(program.DatabaseFolder());
    Load(engine);
    EXPECT_EQ(L"16", Count(engine, L"categroy"));
    EXPECT_EQ(L"159", Count(engine, L"soft"));
}

TEST_F(CatalogueLoad, ChangedFormatArchiveRecreatesTheDatabase) {
    {
        CShelvantImplD engine(program.DatabaseFolder());
        Load(engine);
        engine.Execute(L"insert into categroy(id, type) values ('900', 'marker');");
        CSoftIterator* rows = engine.GetAllSoft(L"ゲーム");
        FreeSoftRowChain(rows);
        EXPECT_EQ(L"1", QueryText(engine, L"select count(*) from sqlite_master where type = 'view';"));
    }
    ASSERT_TRUE(AppendByte(program.Data(L"format.dat")));
    CShelvantImplD engine(program.DatabaseFolder());
    Load(engine);
    EXPECT_EQ(L"15", Count(engine, L"categroy"));
    EXPECT_EQ(L"0", QueryText(engine, L"select count(*) from sqlite_master where type = 'view';"));
}

TEST_F(CatalogueLoad, StoredChecksumInOtherLetterCaseCountsAsEqual) {
    {
        CShelvantImplD engine(program.DatabaseFolder());
        Load(engine);
        engine.Execute(L"insert into soft(softid) values ('marker');");
        // Rewrite the stored item checksum in upper case.
        std::wstring upper;
        for (wchar_t c : ArchiveChecksum(program.Data(L"softlib.dat"))) upper += static_cast<wchar_t>(towupper(c));
        std::wstring hex;
        for (wchar_t c : upper) { wchar_t h[8]; _snwprintf(h, 8, L"%02X00", static_cast<unsigned>(c)); hex += h; }
        engine.Execute((L"update checker set sl = x'" + hex + L"';").c_str());
    }
    CShelvantImplD engine(program.DatabaseFolder());
    Load(engine);
    EXPECT_EQ(L"160", Count(engine, L"soft"));
}

// An archive that cannot be unpacked or holds no document leaves its table empty and
// without a checksum, so the next start tries again.
TEST_F(CatalogueLoad, MissingOrDamagedItemArchiveGivesAnEmptyTableWithoutChecksum) {
    for (const wchar_t* fixture : {L"", L"not7z.dat", L"encrypted.dat", L"empty.dat", L"two_items.dat"}) {
        ProgramFolder other;
        other.CopySample(L"format");
        other.CopySample(L"categroy");
        if (*fixture) {
            ASSERT_TRUE(CopyTo(FixturePath(fixture), other.Data(L"softlib.dat")));
        }
        CShelvantImplD engine(other.DatabaseFolder());
        engine.Initialize(other.root.Path().c_str());
        engine.RecordChecksums();  // as UpdateCache does right after
        EXPECT_EQ(L"15", QueryText(engine, L"select count(*) from categroy;")) << fixture;
        EXPECT_EQ(L"0", QueryText(engine, L"select count(*) from soft;")) << fixture;
        EXPECT_EQ(L"1", QueryText(engine, L"select sl is null from checker;")) << fixture;
        EXPECT_EQ(L"0", QueryText(engine, L"select cg is null from checker;")) << fixture;
        EngineLog::DestroyInstance();
    }
}

// A load that failed while the archive was fine (here: a folder where the document is
// unpacked, as a missing 7zra.dll or a locked file would do) must not count as current
// once the obstacle is gone, although the archive has not changed.
TEST_F(CatalogueLoad, TableWhoseLoadFailedIsLoadedAgainFromTheSameArchive) {
    for (const wchar_t* document : {L"format.xml", L"categroy.xml", L"softlib.xml"}) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(document)));
        ProgramFolder other;
        other.CopyAllSample();
        ASSERT_TRUE(CreateDirectoryW(other.Data(document).c_str(), nullptr));
        {
            CShelvantImplD engine(other.DatabaseFolder());
            engine.Initialize(other.root.Path().c_str());
            engine.RecordChecksums();
            EXPECT_FALSE(Count(engine, L"categroy") == L"15" && Count(engine, L"soft") == L"159");
        }
        EngineLog::DestroyInstance();
        ASSERT_TRUE(RemoveDirectoryW(other.Data(document).c_str()));
        CShelvantImplD engine(other.DatabaseFolder());
        engine.Initialize(other.root.Path().c_str());
        engine.RecordChecksums();
        EXPECT_EQ(L"15", Count(engine, L"categroy"));
        EXPECT_EQ(L"159", Count(engine, L"soft"));
        EXPECT_EQ(L"0", QueryText(engine, L"select count(*) from checker where fm is null or cg is null or sl is null;"));
        EngineLog::DestroyInstance();
    }
}

TEST_F(CatalogueLoad, WithoutFormatArchiveNothingIsLoaded) {
    DeleteFileW(program.Data(L"format.dat").c_str());
    CShelvantImplD engine(program.DatabaseFolder());
    Load(engine);
    EXPECT_EQ(L"", QueryText(engine, L"select count(*) from soft;"));
    EXPECT_TRUE(engine.Definitions().empty());
}

TEST_F(CatalogueLoad, FolderWithoutTrailingBackslashBuildsTheSamePaths) {
    CShelvantImplD engine(program.DatabaseFolder());
    std::wstring folder = program.root.Path();
    folder.pop_back();
    engine.Initialize(folder.c_str());
    EXPECT_EQ(L"159", Count(engine, L"soft"));
}

TEST_F(CatalogueLoad, NullFolderLoadsNothing) {
    CShelvantImplD engine(program.DatabaseFolder());
    engine.Initialize(nullptr);
    EXPECT_EQ(L"", QueryText(engine, L"select count(*) from soft;"));
}

TEST_F(CatalogueLoad, DatabaseGetsTheDocumentedPageSizeAndEncoding) {
    CShelvantImplD engine(program.DatabaseFolder());
    Load(engine);
    EXPECT_EQ(L"8192", QueryText(engine, L"pragma page_size;"));
    EXPECT_EQ(L"UTF-16le", QueryText(engine, L"pragma encoding;"));
    EXPECT_TRUE(FileExists(program.DatabaseFolder() + L"loomsdb"));
}

TEST(ArchiveChecksumTest, CoversOnlyTheFirstTwoMebibytes) {
    TempFolder root;
    const std::wstring path = root / L"big.dat";
    {
        FILE* f = _wfopen(path.c_str(), L"wb");
        ASSERT_TRUE(f);
        std::string block(1 << 20, 'x');
        for (int i = 0; i < 3; ++i) fwrite(block.data(), 1, block.size(), f);
        fclose(f);
    }
    const std::wstring before = ArchiveChecksum(path);
    ASSERT_TRUE(AppendByte(path));
    EXPECT_EQ(before, ArchiveChecksum(path));
    EXPECT_EQ(L"0", ArchiveChecksum(root / L"missing.dat"));
    FILE* f = _wfopen((root / L"empty.dat").c_str(), L"wb");
    fclose(f);
    EXPECT_EQ(L"0", ArchiveChecksum(root / L"empty.dat"));
    // "123456789" is the standard check value of CRC-32.
    f = _wfopen((root / L"check.dat").c_str(), L"wb");
    fputs("123456789", f);
    fclose(f);
    EXPECT_EQ(L"cbf43926", ArchiveChecksum(root / L"check.dat"));
}

}  // namespace
