// The catalogue engine object behind a Shelvant object: catalogue archives, the SQLite
// catalogue database and the queries. Used by one thread at a time; takes no lock.
#pragma once
#include "soft_iterator.h"
#include <string>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

struct ColumnAttribute {
    std::wstring column;
    std::wstring attribute;
};

struct ColumnElement {
    std::wstring column;
    std::wstring element;
    std::vector<ColumnAttribute> attributes;
    std::vector<ColumnElement> elements;
};

struct TableDefinition {
    std::wstring node;
    std::wstring item;
    std::wstring table;
    std::wstring index;
    std::vector<ColumnAttribute> attributes;
    std::vector<ColumnElement> elements;
    // False when a table or column name is not a plain identifier: the table is then
    // neither created nor filled.
    bool valid = true;
};

// One row: column names of the table's definition and values held by the document being
// read, both alive until the row is inserted; a row costs no copies.
using RowValues = std::vector<std::pair<const std::wstring*, const wchar_t*>>;

// Plain SQL identifier: a letter or "_", then letters, digits or "_"; at most 64.
bool IsPlainIdentifier(const std::wstring& name) noexcept;
// "name" with inner quotes doubled, and 'text' likewise.
std::wstring QuoteIdentifier(const std::wstring& name);
std::wstring QuoteLiteral(const std::wstring& text);

// CRC-32 of the first 2 MiB of the file as "%x"; "0" when empty or unreadable.
std::wstring ArchiveChecksum(const std::wstring& path);

class CShelvantImplD {
public:
    // The database lives in `databaseFolder` (with trailing backslash), by default the
    // host program's "SoftData" folder.
    explicit CShelvantImplD(const std::wstring& databaseFolder = std::wstring());
    ~CShelvantImplD();
    CShelvantImplD(const CShelvantImplD&) = delete;
    CShelvantImplD& operator=(const CShelvantImplD&) = delete;

    // Steps 1 to 8 of IShelvant::Initialize.
    void Initialize(const wchar_t* folder);
    void SetCallBack(IShelvantCallBack* callback) noexcept { callback_ = callback; }

    int OpenDatabase();
    void RecreateDatabase();
    int _LoadFormatFile(const wchar_t* archivePath);
    int IsTableCurrent(int kind);
    void PrepareTable(const TableDefinition& definition);
    void CreateTable(const std::wstring& table);
    void CreateIndex(const std::wstring& table, const std::wstring& column);
    // False when the document could not be read or lacks "root" or the node element.
    bool LoadRows(const std::wstring& dataFile, const TableDefinition& definition);
    void InsertRow(const std::wstring& table, const RowValues& values);
    // Writes the archives' checksums; a table whose last load failed gets none, so that
    // the next start loads it again.
    void RecordChecksums();
    int Execute(const wchar_t* statement);

    // Queries; out values already set by the caller to null / 0.
    void GetCategroy(BSTR* names, unsigned long* count);
    void GetSoftCount(const wchar_t* category, unsigned long* count);
    CSoftIterator* GetAllSoft(const wchar_t* category);
    CSoftIterator* SearchSoft(const wchar_t* keyword);

    const std::vector<TableDefinition>& Definitions() const noexcept { return definitions_; }
    const std::wstring& DatabasePath() const noexcept { return databasePath_; }
    sqlite3* Connection() const noexcept { return db_; }

private:
    void CloseDatabase();
    // Finalises the insert statement kept between the rows of one load.
    void ForgetInsert();
    // True when the archive was unpacked, its document read and the table committed.
    bool LoadTable(const wchar_t* name, const std::wstring& archive, const wchar_t* document,
                   const TableDefinition& definition);
    // The name of the view of one category: distinct for every category (SQLite folds
    // the case of identifiers) and from every table.
    static std::wstring CategoryViewName(const wchar_t* category);
    // The select list of the category views: the item columns, then the category columns,
    // which replace item columns of the same name.
    std::wstring CategoryViewColumns();

    std::wstring databaseFolder_;
    std::wstring databasePath_;
    sqlite3* db_ = nullptr;
    std::wstring folder_;
    std::wstring formatArchive_, categoryArchive_, softArchive_;
    std::vector<TableDefinition> definitions_;
    std::vector<std::wstring> columns_;
    sqlite3_stmt* insert_ = nullptr;
    // The table and the columns the kept insert statement names, in its order.
    std::wstring insertTable_;
    std::vector<std::wstring> insertColumns_;
    // Per kind (format, categories, items): the last load did not take the table from
    // its archive as it is now.
    bool stale_[3] = {false, false, false};
    IShelvantCallBack* callback_ = nullptr;
};

// The connection opened last, for the install-state checker.
sqlite3* PublishedCatalogueConnection() noexcept;
