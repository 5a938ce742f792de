// Loading the catalogue archives into the database, and the checksums that decide
// which tables are rebuilt.
#include "catalogue_test_support.h"
#include "engine_log.h"
#include <gtest/gtest.h>
#include <sqlite3.h>

using namespace cattest;

namespace {

// Each test has its own program folder with the sample archives. The database stays in that
// folder's database path, so engines built one after another in a test stand for successive starts
// of the program.
class CatalogueLoad : public ::testing::Test {
protected:
    void SetUp() override { program.CopyAllSample(); }
    void TearDown() override { EngineLog::DestroyInstance(); }

    void Load(CShelvantImplD& engine) { engine.Initialize(program.root.Path().c_str()); }
    // Returns the count as text. count(*) yields one row even for an empty table, so "" means that
    // the query could not run, for example because the table does not exist.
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
        // The checksum characters are ASCII, so each becomes its code and a zero byte, low byte
        // first: "cb" is stored as 63006200.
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

// The marker rows show whether a table was kept: 15 + 1 and 159 + 1 rows mean it was, 15 and 159
// that it was rebuilt. The inner block ends the first engine before the second opens the database.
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
    // The added byte changes the checksum while the archive still unpacks. The item marker goes,
    // 160 rows back to 159, and the 16 categories stay.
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
        // GetAllSoft creates a view, which is the trace looked for after the restart. The caller
        // has to free the returned chain.
        CSoftIterator* rows = engine.GetAllSoft(L"ゲーム");
        FreeSoftRowChain(rows);
        EXPECT_EQ(L"1", QueryText(engine, L"select count(*) from sqlite_master where type = 'view';"));
    }
    ASSERT_TRUE(AppendByte(program.Data(L"format.dat")));
    CShelvantImplD engine(program.DatabaseFolder());
    Load(engine);
    // The marker is gone although the category archive did not change: a new format discards the
    // whole database, the view included.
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
        // ArchiveChecksum gives lower-case digits, so the upper-case copy differs in its bytes but
        // not in its value. The surviving marker, 160 rows, shows that no rebuild took place.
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
    // The empty name stands for an archive that is not there. two_items.dat does unpack, but
    // brings format.xml and not the item document.
    for (const wchar_t* fixture : {L"", L"not7z.dat", L"encrypted.dat", L"empty.dat", L"two_items.dat"}) {
        ProgramFolder other;
        other.CopySample(L"format");
        other.CopySample(L"categroy");
        if (*fixture) {
            ASSERT_TRUE(CopyTo(FixturePath(fixture), other.Data(L"softlib.dat")));
        }
        CShelvantImplD engine(other.DatabaseFolder());
        engine.Initialize(other.root.Path().c_str());
        // This must not fill in the checksum of the table that failed: sl stays null while cg is
        // set, so the next start retries the items.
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
        // A folder under the document's name keeps the file from being created, without touching
        // the archive or its checksum.
        ASSERT_TRUE(CreateDirectoryW(other.Data(document).c_str(), nullptr));
        {
            CShelvantImplD engine(other.DatabaseFolder());
            engine.Initialize(other.root.Path().c_str());
            // If this recorded a checksum for the failed table, the second engine would take the
            // unchanged archive as loaded and keep the incomplete table.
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
    // The result is "" and not "0": with no format archive there is no soft table to count.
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

// A file layer over the default one, made the default while it lives: counts the rollback
// journals opened (one per write transaction) and, once armed, fails every write after a
// number of them, as a full disk or a crash half-way through a load would.
class CountingVfs {
public:
    // Copies the default layer and replaces just the parts that have to know this object.
    // Registering with 1 makes the copy the default for databases opened from now on without a
    // named layer.
    CountingVfs() {
        base_ = sqlite3_vfs_find(nullptr);
        vfs_ = *base_;
        vfs_.zName = "counting";
        // SQLite allocates szOsFile bytes for each open file. File already counts real as a bare
        // sqlite3_file, so that size is taken off again: with 8-byte pointers, 32 - 8 = 24 bytes
        // are added to the base size.
        vfs_.szOsFile = base_->szOsFile + static_cast<int>(sizeof(File) - sizeof(sqlite3_file));
        vfs_.pAppData = this;
        vfs_.xOpen = &Open;
        sqlite3_vfs_register(&vfs_, 1);
    }
    // Databases opened through this layer must be closed by now, because their files point at
    // methods_ in this object.
    ~CountingVfs() {
        sqlite3_vfs_unregister(&vfs_);
        sqlite3_vfs_register(base_, 1);
    }
    int journals = 0;
    int writesLeft = -1;  // -1: no limit

private:
    // base must come first, since SQLite passes a sqlite3_file pointer that is cast to File. real
    // must come last, since the default layer's data runs on past its declared end.
    struct File {
        sqlite3_file base;  // our methods
        const sqlite3_io_methods* realMethods;
        CountingVfs* owner;
        sqlite3_file real;  // the default layer's file; its size is szOsFile of that layer
    };
    static sqlite3_file* Real(sqlite3_file* f) { return &reinterpret_cast<File*>(f)->real; }
    static int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
        auto* self = static_cast<CountingVfs*>(vfs->pAppData);
        auto* f = reinterpret_cast<File*>(file);
        f->owner = self;
        // SQLite calls xClose on a file whose pMethods is set, even after a failed open, so it
        // stays null until the real file is open.
        f->base.pMethods = nullptr;
        const int rc = self->base_->xOpen(self->base_, name, &f->real, flags, outFlags);
        if (rc != SQLITE_OK || !f->real.pMethods) return rc;
        if (flags & SQLITE_OPEN_MAIN_JOURNAL) ++self->journals;
        f->realMethods = f->real.pMethods;
        // One method table serves all open files, and each open writes the same entries again. The
        // version 1 methods are all replaced, because the default ones would take the File they
        // are given for their own structure. The lambdas capture nothing, so they convert to plain
        // function pointers.
        self->methods_ = *f->real.pMethods;
        self->methods_.xClose = [](sqlite3_file* x) { return Real(x)->pMethods->xClose(Real(x)); };
        self->methods_.xRead = [](sqlite3_file* x, void* b, int n, sqlite3_int64 o) {
            return Real(x)->pMethods->xRead(Real(x), b, n, o);
        };
        self->methods_.xWrite = [](sqlite3_file* x, const void* b, int n, sqlite3_int64 o) {
            CountingVfs* owner = reinterpret_cast<File*>(x)->owner;
            // With writesLeft at 4, four writes pass and later ones fail until the test resets it;
            // journal writes count too. -1 passes both tests and is never counted down.
            if (owner->writesLeft == 0) return SQLITE_IOERR_WRITE;
            if (owner->writesLeft > 0) --owner->writesLeft;
            return Real(x)->pMethods->xWrite(Real(x), b, n, o);
        };
        self->methods_.xTruncate = [](sqlite3_file* x, sqlite3_int64 n) { return Real(x)->pMethods->xTruncate(Real(x), n); };
        self->methods_.xSync = [](sqlite3_file* x, int fl) { return Real(x)->pMethods->xSync(Real(x), fl); };
        self->methods_.xFileSize = [](sqlite3_file* x, sqlite3_int64* n) { return Real(x)->pMethods->xFileSize(Real(x), n); };
        self->methods_.xLock = [](sqlite3_file* x, int l) { return Real(x)->pMethods->xLock(Real(x), l); };
        self->methods_.xUnlock = [](sqlite3_file* x, int l) { return Real(x)->pMethods->xUnlock(Real(x), l); };
        self->methods_.xCheckReservedLock = [](sqlite3_file* x, int* r) {
            return Real(x)->pMethods->xCheckReservedLock(Real(x), r);
        };
        self->methods_.xFileControl = [](sqlite3_file* x, int op, void* a) {
            return Real(x)->pMethods->xFileControl(Real(x), op, a);
        };
        self->methods_.xSectorSize = [](sqlite3_file* x) { return Real(x)->pMethods->xSectorSize(Real(x)); };
        self->methods_.xDeviceCharacteristics = [](sqlite3_file* x) {
            return Real(x)->pMethods->xDeviceCharacteristics(Real(x));
        };
        // No shared memory or memory mapping through this layer: the journal mode stays "delete".
        self->methods_.iVersion = 1;
        f->base.pMethods = &self->methods_;
        return rc;
    }
    sqlite3_vfs* base_;
    sqlite3_vfs vfs_;
    sqlite3_io_methods methods_;
};

TEST_F(CatalogueLoad, ATableIsRebuiltInOneTransactionWholeOrNotAtAll) {
    // Declared before the engines, so it is destroyed after they have closed their files.
    CountingVfs vfs;
    {
        CShelvantImplD engine(program.DatabaseFolder());
        // One transaction a row would open at least 15 + 159 = 174 journals here.
        Load(engine);
        EXPECT_EQ(L"159", Count(engine, L"soft"));
        engine.Execute(L"insert into soft(softid) values ('marker');");
    }
    // A handful of write transactions for the whole load, not one a row.
    EXPECT_LT(vfs.journals, 12) << "journals opened";
    EngineLog::DestroyInstance();

    // The rebuild of the item table fails part-way (after more or fewer writes): the table
    // is the old one or the new one, whole, never a part of it; the next start loads it again.
    for (int budget : {4, 16, 40, 100}) {
        SCOPED_TRACE(budget);
        // Without a changed archive the load would keep the table and have nothing to rebuild.
        ASSERT_TRUE(AppendByte(program.Data(L"softlib.dat")));
        std::wstring before;
        {
            CShelvantImplD engine(program.DatabaseFolder());
            // OpenDatabase without Initialize shows what is on disk; a load would rebuild the
            // table first. In the first round the count is 160, the marker included.
            engine.OpenDatabase();
            before = Count(engine, L"soft");
        }
        {
            CShelvantImplD engine(program.DatabaseFolder());
            // Armed for the load alone. The engine opened below may have to roll back a journal
            // left by the failed writes, which needs writes of its own.
            vfs.writesLeft = budget;
            Load(engine);
            vfs.writesLeft = -1;
        }
        EngineLog::DestroyInstance();
        CShelvantImplD engine(program.DatabaseFolder());
        engine.OpenDatabase();
        const std::wstring count = Count(engine, L"soft");
        // With 160 rows before, 160 means the rebuild was rolled back and 159 that it was
        // committed; 0 or 80 would be a table caught between emptying and filling.
        EXPECT_TRUE(count == before || count == L"159") << "a table of " << count << " rows, " << before << " before";
        EngineLog::DestroyInstance();
    }
    CShelvantImplD engine(program.DatabaseFolder());
    Load(engine);
    EXPECT_EQ(L"159", Count(engine, L"soft"));
}

TEST_F(CatalogueLoad, DatabaseGetsTheDocumentedPageSizeAndEncoding) {
    CShelvantImplD engine(program.DatabaseFolder());
    Load(engine);
    // SQLite fixes the encoding when the database is created and changes the page size of an
    // existing one only through VACUUM, so both have to be set before the first table.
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
    // The byte lands behind 3 MiB, beyond the part that is read, so the checksum stays. The tests
    // above that append a byte to force a rebuild therefore need archives below 2 MiB.
    ASSERT_TRUE(AppendByte(path));
    EXPECT_EQ(before, ArchiveChecksum(path));
    // A missing and an empty file share the text "0", which is not padded to eight digits.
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
