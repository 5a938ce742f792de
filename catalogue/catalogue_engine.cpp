/*
 * Keeps a SQLite database in step with three packed archives and answers queries from it.
 * Initialize reads the format document first, because its table definitions say how the other two
 * documents become rows; a table is rebuilt only when its archive's checksum differs from the one
 * in the checker table. A changed format throws the whole database away. The load methods share
 * one connection, the definitions and a cached insert statement, and checksums are recorded after
 * the loads. The queries at the end need the tables that these loads made.
 */
#include "catalogue_engine.h"
#include "archive_extractor.h"
#include "engine_log.h"
#include "sql_statement.h"
#include "xmlcfg.h"
#include <sqlite3.h>
#include <cstdio>

namespace {

// The connection opened last by an instance of the class. It is borrowed, not owned: a format
// change closes it and publishes another, so a caller should fetch it anew rather than keep it.
sqlite3* g_published = nullptr;

#define LOG1(...) EngineLog::GetInstance()->Write(1, __VA_ARGS__)

// Folds the ASCII letters alone, so the result does not depend on the locale and other characters
// must match exactly. Neither argument may be null.
bool AsciiEqualNoCase(const wchar_t* a, const wchar_t* b) noexcept {
    for (;; ++a, ++b) {
        wchar_t x = *a, y = *b;
        if (x >= L'A' && x <= L'Z') x = static_cast<wchar_t>(x - L'A' + L'a');
        if (y >= L'A' && y <= L'Z') y = static_cast<wchar_t>(y - L'A' + L'a');
        if (x != y) return false;
        if (!x) return true;
    }
}

bool FileExists(const std::wstring& path) noexcept {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Attribute value with a value (an empty value counts), or null.
const wchar_t* AttributeValue(const xmlcfg::XmlNode* node, const wchar_t* name) noexcept {
    const wchar_t* value = nullptr;
    return node->GetAttributeValue(name, &value) ? value : nullptr;
}

const wchar_t* NonEmpty(const wchar_t* text) noexcept { return (text && *text) ? text : nullptr; }

// Turns the children of a format node into column definitions. In both kinds "cn" names the
// column, while the node's text names the attribute ("att") or child element ("sub") that supplies
// the value. A "sub" without either is dropped together with everything below it.
void ReadColumns(const xmlcfg::XmlNode* parent, std::vector<ColumnAttribute>& attributes,
                 std::vector<ColumnElement>& elements, int depth) {
    // The limit also bounds ElementColumns and GatherElement, which recurse as deep as the
    // definition does.
    if (depth > 64) return;  // a hostile file nests without end
    for (int32_t i = 0; i < parent->childCount; ++i) {
        const xmlcfg::XmlNode* child = parent->children[i];
        const wchar_t* column = NonEmpty(AttributeValue(child, L"cn"));
        const wchar_t* text = NonEmpty(child->text);
        if (AsciiEqualNoCase(child->name, L"att")) {
            if (column && text) attributes.push_back({column, text});
        } else if (AsciiEqualNoCase(child->name, L"sub")) {
            if (!column || !text) continue;
            ColumnElement element{column, text, {}, {}};
            ReadColumns(child, element.attributes, element.elements, depth + 1);
            elements.push_back(std::move(element));
        }
    }
}

// Lists an element's own column, then its attributes, then the nested elements; the table is
// created with its columns in this order.
void ElementColumns(const ColumnElement& element, std::vector<std::wstring>& out) {
    if (!element.column.empty()) out.push_back(element.column);
    for (const auto& a : element.attributes)
        if (!a.column.empty()) out.push_back(a.column);
    for (const auto& e : element.elements) ElementColumns(e, out);
}

std::vector<std::wstring> TableColumns(const TableDefinition& definition) {
    std::vector<std::wstring> out;
    for (const auto& a : definition.attributes)
        if (!a.column.empty()) out.push_back(a.column);
    for (const auto& e : definition.elements) ElementColumns(e, out);
    return out;
}

// Appends column and value pairs for one node and its matching descendants. The pairs are pointers
// into the definition and the XML document, so both must outlive the row. A child element that
// occurs twice yields its column twice, which InsertRow sorts out.
void GatherElement(const xmlcfg::XmlNode* node, const std::vector<ColumnAttribute>& attributes,
                   const std::vector<ColumnElement>& elements, RowValues& row) {
    for (const auto& a : attributes) {
        const wchar_t* value = AttributeValue(node, a.attribute.c_str());
        // A missing attribute adds no pair, so its column stays NULL; an empty one is stored as
        // empty text.
        if (value) row.emplace_back(&a.column, value);
    }
    for (const auto& e : elements) {
        for (int32_t i = 0; i < node->childCount; ++i) {
            const xmlcfg::XmlNode* child = node->children[i];
            if (!AsciiEqualNoCase(child->name, e.element.c_str())) continue;
            row.emplace_back(&e.column, child->text ? child->text : L"");
            GatherElement(child, e.attributes, e.elements, row);
        }
    }
}

// Column names of a table, in their order; empty when there is no such table.
std::vector<std::wstring> TableColumnNames(sqlite3* db, const wchar_t* table) {
    std::vector<std::wstring> names;
    SqlStatement statement(db, (L"pragma table_info(" + QuoteIdentifier(table) + L");").c_str());
    while (statement.Step()) names.push_back(statement.Text(1));
    return names;
}

bool LoadPxbfDocument(const std::wstring& path, xmlcfg::XmlDocument& document) {
    xmlcfg::PXBFFileInputStream stream;
    if (!stream.Open(path.c_str())) return false;
    return document.Load(stream, nullptr, 0, L"..");
}

// Table-driven CRC-32 that can be continued over several buffers. The caller starts with
// 0xFFFFFFFF, passes each result into the next call and inverts the last one.
uint32_t Crc32Update(uint32_t crc, const unsigned char* data, size_t size) noexcept {
    static uint32_t table[256];
    static bool ready = false;
    if (!ready) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            // Works from the low bit up with the reflected polynomial. For i = 128, seven shifts
            // bring c to 1 and the eighth step gives 0xEDB88320.
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        ready = true;
    }
    for (size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

// UTF-16 LE bytes of the text, as the checker table stores it.
std::string Utf16Bytes(const std::wstring& text) {
    std::string bytes;
    // Low byte first and no terminator: "1f" becomes 31 00 66 00 in hex. IsTableCurrent joins the
    // pairs in the same order.
    for (wchar_t c : text) {
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>((c >> 8) & 0xFF);
    }
    return bytes;
}

}  // namespace

// Accepts 1 to 64 ASCII letters, digits and underscores with no digit in front: "soft2" passes,
// "2soft" and "soft-id" do not. Table and column names from the format document go through this
// before they reach a statement.
bool IsPlainIdentifier(const std::wstring& name) noexcept {
    if (name.empty() || name.size() > 64) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const wchar_t c = name[i];
        const bool letter = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || c == L'_';
        const bool digit = c >= L'0' && c <= L'9';
        if (!letter && !(digit && i > 0)) return false;
    }
    return true;
}

namespace {
// SQL quoting: the text between two quote marks, each quote mark inside doubled.
std::wstring Quoted(const std::wstring& text, wchar_t mark) {
    std::wstring out(1, mark);
    for (wchar_t c : text) {
        if (c == mark) out += mark;
        out += c;
    }
    return out + mark;
}
}  // namespace

std::wstring QuoteIdentifier(const std::wstring& name) { return Quoted(name, L'"'); }

// For example, it's becomes 'it''s'.
std::wstring QuoteLiteral(const std::wstring& text) { return Quoted(text, L'\''); }

// Gives the CRC of at most the first 2097152 bytes as lower-case hex without leading zeros. A file
// that is missing, empty or unreadable gives "0".
std::wstring ArchiveChecksum(const std::wstring& path) {
    // Sharing for writing lets the file be opened while another handle to it has write access.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return L"0";
    LARGE_INTEGER size;
    uint32_t crc = 0xFFFFFFFFu;
    bool ok = GetFileSizeEx(file, &size) && size.QuadPart > 0;
    if (ok) {
        const uint64_t limit = 2097152;
        uint64_t left = static_cast<uint64_t>(size.QuadPart) < limit ? static_cast<uint64_t>(size.QuadPart) : limit;
        std::vector<unsigned char> buffer(65536);
        while (ok && left > 0) {
            const DWORD want = static_cast<DWORD>(left < buffer.size() ? left : buffer.size());
            DWORD got = 0;
            // A short read counts as a failure, so a file that shrinks meanwhile gives "0" and not
            // the checksum of a part.
            if (!ReadFile(file, buffer.data(), want, &got, nullptr) || got != want) ok = false;
            else { crc = Crc32Update(crc, buffer.data(), got); left -= got; }
        }
    }
    CloseHandle(file);
    if (!ok) return L"0";
    wchar_t text[16];
    _snwprintf(text, 16, L"%x", crc ^ 0xFFFFFFFFu);
    text[15] = L'\0';
    return text;
}

sqlite3* PublishedCatalogueConnection() noexcept { return g_published; }

// The file name is appended to the folder as it stands, so a folder passed in must end with a
// backslash. A failed open is not reported here; db_ stays null and the methods test for that.
CShelvantImplD::CShelvantImplD(const std::wstring& databaseFolder)
    : databaseFolder_(databaseFolder.empty() ? HostProgramFolder() + L"SoftData\\" : databaseFolder) {
    OpenDatabase();
}

CShelvantImplD::~CShelvantImplD() { CloseDatabase(); }

void CShelvantImplD::CloseDatabase() {
    // The cached statement must go first: sqlite3_close refuses to close a connection that still
    // has unfinalized statements.
    ForgetInsert();
    if (!db_) return;
    // Another instance may have published its own connection since, and that one must stay.
    if (g_published == db_) g_published = nullptr;
    sqlite3_close(db_);
    db_ = nullptr;
}

int CShelvantImplD::OpenDatabase() {
    CloseDatabase();
    databasePath_ = databaseFolder_ + L"loomsdb";
    CreateDirectoryW(databaseFolder_.c_str(), nullptr);
    const int rc = sqlite3_open16(databasePath_.c_str(), &db_);
    // SQLite can hand out a handle even when opening fails, and it has to be closed all the same.
    if (rc != SQLITE_OK && db_) {
        sqlite3_close(db_);
        db_ = nullptr;
    }
    // Page size and encoding take effect only while the database is still empty, so they come
    // before any table is made. The synchronous setting belongs to the connection and is needed at
    // every open. Without a connection these calls just return SQLITE_MISUSE.
    Execute(L"PRAGMA page_size=8192;");
    Execute(L"PRAGMA synchronous=OFF;");
    Execute(L"PRAGMA encoding = \"UTF-16\";");
    g_published = db_;
    return rc;
}

// Takes the tables, the views and the recorded checksums away together, so later checks find
// nothing current. The connection is closed first because Windows cannot delete the file while
// SQLite holds it open.
void CShelvantImplD::RecreateDatabase() {
    CloseDatabase();
    if (FileExists(databasePath_)) DeleteFileW(databasePath_.c_str());
    OpenDatabase();
}

// Runs the first statement in the text for a single step. Success for a statement without rows is
// therefore SQLITE_DONE, not SQLITE_OK, and callers compare with that.
int CShelvantImplD::Execute(const wchar_t* statement) {
    if (!statement) return 160;
    if (!db_) return SQLITE_MISUSE;
    sqlite3_stmt* prepared = nullptr;
    int rc = sqlite3_prepare16_v2(db_, statement, -1, &prepared, nullptr);
    if (rc != SQLITE_OK) return rc;
    rc = sqlite3_step(prepared);
    sqlite3_finalize(prepared);
    return rc;
}

void CShelvantImplD::Initialize(const wchar_t* folder) {
    if (!folder) return;
    folder_ = folder;
    if (folder_.empty() || folder_.back() != L'\\') folder_ += L'\\';
    EngineLog::GetInstance()->Open((folder_ + L"log\\").c_str());
    formatArchive_ = folder_ + L"data\\format.dat";
    categoryArchive_ = folder_ + L"data\\categroy.dat";
    softArchive_ = folder_ + L"data\\softlib.dat";
    // Until a table is shown to match its archive, it must not be recorded as current.
    stale_[0] = stale_[1] = stale_[2] = true;
    // Runs even when the format is unchanged, because the definitions live in memory only. When
    // the format did change, this call empties the database, so the two checks below fail and both
    // tables are rebuilt.
    _LoadFormatFile(formatArchive_.c_str());
    if (definitions_.empty()) return;
    // The first definition must describe the category table and the second the software table;
    // they are picked by position. A current table skips unpacking altogether.
    stale_[1] = !IsTableCurrent(1) && !LoadTable(L"_LoadTypeFile", categoryArchive_, L"categroy.xml", definitions_[0]);
    // Leaving early here or above records no checksums, so the checker table keeps whatever it
    // held.
    if (definitions_.size() < 2) return;
    stale_[2] = !IsTableCurrent(2) && !LoadTable(L"_LoadSoftFile", softArchive_, L"softlib.xml", definitions_[1]);
    RecordChecksums();
}

// Rebuilds one table from its archive. The result is true only when the document was unpacked and
// read and no commit failed; the caller turns false into a stale mark.
bool CShelvantImplD::LoadTable(const wchar_t* name, const std::wstring& archivePath, const wchar_t* document,
                               const TableDefinition& definition) {
    LOG1(L"CShelvantImplD::%ls Begins.", name);
    HRESULT unpacked = E_FAIL;
    {
        // The inner scope destroys the extractor before the document is read.
        ArchiveExtractor extractor;
        unpacked = extractor.ExtractDocument(archivePath.c_str(), (folder_ + L"data\\").c_str(), document);
    }
    const std::wstring xmlPath = folder_ + L"data\\" + document;
    // The whole rebuild is one transaction: a load is whole or not at all (a crash half-way
    // leaves the old table), readers see the old table until it is done, and rows cost one
    // journal write together instead of one each. The index comes after the rows.
    const bool inTransaction = db_ && Execute(L"begin;") == SQLITE_DONE;
    PrepareTable(definition);
    const bool read = LoadRows(xmlPath, definition);
    if (definition.valid) CreateIndex(definition.table, definition.index);
    // Removed after a failure too, so that a later unpacking that fails cannot fall back on an old
    // document.
    DeleteFileW(xmlPath.c_str());
    // Both parts count: a readable document from an unpacking that reported failure is not taken
    // as loaded.
    const bool loaded = SUCCEEDED(unpacked) && read;
    // A document that could not be read still leaves its (empty) table, without a checksum;
    // a commit that fails leaves the old table, also without one.
    if (inTransaction && Execute(L"commit;") != SQLITE_DONE) {
        // A failed commit can leave the transaction open, and the next begin would then fail.
        Execute(L"rollback;");
        LOG1(L"CShelvantImplD::%ls <%ls> could not be committed; it is loaded again next time.", name,
             archivePath.c_str());
        LOG1(L"CShelvantImplD::%ls Ends.", name);
        return false;
    }
    if (!loaded)
        LOG1(L"CShelvantImplD::%ls <%ls> not loaded (unpacking 0x%08lx); it is loaded again next time.", name,
             archivePath.c_str(), static_cast<unsigned long>(unpacked));
    LOG1(L"CShelvantImplD::%ls Ends.", name);
    return loaded;
}

// Returns 0 even when loading fails; the outcome shows in definitions_ and stale_[0].
int CShelvantImplD::_LoadFormatFile(const wchar_t* archivePath) {
    if (!archivePath) return 160;
    // Called for its side effect: a differing format checksum recreates the database before
    // anything is loaded into it.
    IsTableCurrent(0);
    LOG1(L"CShelvantImplD::_LoadFormatFile Begins.");
    definitions_.clear();
    HRESULT unpacked = E_FAIL;
    {
        ArchiveExtractor extractor;
        unpacked = extractor.ExtractDocument(archivePath, (folder_ + L"data\\").c_str(), L"format.xml");
    }
    const std::wstring xmlPath = folder_ + L"data\\format.xml";
    xmlcfg::XmlDocument document;
    const bool read = LoadPxbfDocument(xmlPath, document);
    if (read) {
        const xmlcfg::XmlNode* root = document.GetRoot()->FindChild(L"root");
        const xmlcfg::XmlNode* format = root ? root->FindChild(L"format") : nullptr;
        if (format && NonEmpty(AttributeValue(format, L"Version"))) {
            LOG1(L"CShelvantImplD::_LoadFormatFile Begins.");
            for (int32_t i = 0; i < format->childCount; ++i) {
                const xmlcfg::XmlNode* table = format->children[i];
                const wchar_t* node = NonEmpty(AttributeValue(table, L"node"));
                const wchar_t* item = NonEmpty(AttributeValue(table, L"item"));
                const wchar_t* name = NonEmpty(AttributeValue(table, L"table"));
                // An incomplete entry takes no place in the list, so the entries after it move up.
                if (!node || !item || !name) continue;
                TableDefinition definition;
                definition.node = node;
                definition.item = item;
                definition.table = name;
                const wchar_t* index = AttributeValue(table, L"index");
                if (index) definition.index = index;
                ReadColumns(table, definition.attributes, definition.elements, 0);
                // Names go into statements: anything but plain identifiers is refused.
                bool valid = IsPlainIdentifier(definition.table) &&
                             (definition.index.empty() || IsPlainIdentifier(definition.index));
                for (const auto& column : TableColumns(definition)) valid = valid && IsPlainIdentifier(column);
                if (!valid) {
                    // Unlike an incomplete entry, a refused one keeps its place, so that
                    // Initialize still finds the other table at its usual position. The flag makes
                    // PrepareTable and LoadRows pass it over.
                    definition.valid = false;
                    LOG1(L"CShelvantImplD::_LoadFormatFile table <%ls> has a name that is not an identifier; skipped.",
                         definition.table.c_str());
                }
                definitions_.push_back(std::move(definition));
            }
        }
        if (root) LOG1(L"CShelvantImplD::_LoadFormatFile Ends.");
    }
    DeleteFileW(xmlPath.c_str());
    // A document without usable definitions counts as not loaded, even if it was unpacked and
    // read.
    stale_[0] = !(SUCCEEDED(unpacked) && read && !definitions_.empty());
    if (stale_[0])
        LOG1(L"CShelvantImplD::_LoadFormatFile <%ls> not loaded (unpacking 0x%08lx); it is loaded again next time.",
             archivePath, static_cast<unsigned long>(unpacked));
    LOG1(L"CShelvantImplD::_LoadFormatFile Ends.");
    return 0;
}

// Compares an archive's checksum with the recorded one; kind 0 is the format, 1 the categories, 2
// the software. Anything that prevents the comparison gives 0, which leads to a reload.
int CShelvantImplD::IsTableCurrent(int kind) {
    if (kind < 0 || kind > 2) return 0;
    if (!FileExists(databasePath_) || !db_) return 0;
    const std::wstring& path = kind == 0 ? formatArchive_ : kind == 1 ? categoryArchive_ : softArchive_;
    const std::wstring now = ArchiveChecksum(path);
    static const wchar_t* const queries[] = {L"select fm from checker;", L"select cg from checker;",
                                             L"select sl from checker;"};
    sqlite3_stmt* statement = nullptr;
    int current = 0;
    // On a new database there is no checker table, so preparing fails and the answer stays 0.
    if (sqlite3_prepare16_v2(db_, queries[kind], -1, &statement, nullptr) == SQLITE_OK) {
        if (sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_type(statement, 0) != SQLITE_NULL) {
            const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(statement, 0));
            const int length = sqlite3_column_bytes(statement, 0);
            std::wstring stored;
            // Joins two bytes per character, low byte first: 31 00 66 00 gives "1f". An odd last
            // byte is ignored.
            for (int i = 0; bytes && i + 1 < length; i += 2)
                stored += static_cast<wchar_t>(bytes[i] | (bytes[i + 1] << 8));
            current = AsciiEqualNoCase(stored.c_str(), now.c_str()) ? 1 : 0;
        }
    }
    // Has to come before RecreateDatabase, since an open statement would keep the connection from
    // closing.
    sqlite3_finalize(statement);
    if (!current && kind == 0) RecreateDatabase();
    return current;
}

// Replaces the checker table with a fresh one of a single row. On a new database the drop fails,
// which does no harm.
void CShelvantImplD::RecordChecksums() {
    Execute(L"drop table checker;");
    Execute(L"create table checker(fm,cg,sl);");
    if (!db_) return;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare16_v2(db_, L"insert into checker values (?,?,?);", -1, &statement, nullptr) != SQLITE_OK) return;
    // The order must match the columns fm, cg, sl and the indexes of stale_.
    const std::wstring* paths[] = {&formatArchive_, &categoryArchive_, &softArchive_};
    for (int i = 0; i < 3; ++i) {
        if (stale_[i]) continue;  // left NULL: never equal to a checksum
        const std::string bytes = Utf16Bytes(ArchiveChecksum(*paths[i]));
        // SQLITE_TRANSIENT makes SQLite copy the bytes, which are gone at the end of this pass.
        sqlite3_bind_blob(statement, i + 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    }
    sqlite3_step(statement);
    sqlite3_finalize(statement);
}

void CShelvantImplD::PrepareTable(const TableDefinition& definition) {
    if (!definition.valid) {
        LOG1(L"CShelvantImplD::PrepareTable table <%ls> refused.", definition.table.c_str());
        return;
    }
    // columns_ is how the names reach CreateTable; it is filled just before the call and emptied
    // after it.
    columns_ = TableColumns(definition);
    CreateTable(definition.table);
    columns_.clear();
}

void CShelvantImplD::CreateTable(const std::wstring& table) {
    // Inside the caller's transaction when there is one (a load), else one of its own.
    const bool own = db_ && sqlite3_get_autocommit(db_) && Execute(L"begin;") == SQLITE_DONE;
    // Fails harmlessly when the table is not there yet. Dropping a table drops its index too,
    // which frees the name tindex for CreateIndex.
    Execute((L"drop table " + QuoteIdentifier(table) + L";").c_str());
    std::wstring create = L"create table " + QuoteIdentifier(table) + L"(";
    for (size_t i = 0; i < columns_.size(); ++i) {
        if (i) create += L",";
        // The columns get no type, so the texts bound by InsertRow stay texts, numbers included.
        create += QuoteIdentifier(columns_[i]);
    }
    create += L");";
    Execute(create.c_str());
    if (own) Execute(L"commit;");
}

void CShelvantImplD::CreateIndex(const std::wstring& table, const std::wstring& column) {
    if (table.empty() || column.empty()) return;
    if (!IsPlainIdentifier(table) || !IsPlainIdentifier(column)) return;
    Execute((L"create index tindex on " + QuoteIdentifier(table) + L"(" + QuoteIdentifier(column) + L")").c_str());
}

// Inserts a row for each matching item under the definition's node. A false result means that
// nothing was inserted; a readable document with no matching item still counts as read.
bool CShelvantImplD::LoadRows(const std::wstring& dataFile, const TableDefinition& definition) {
    if (!definition.valid) return false;
    xmlcfg::XmlDocument document;
    if (!LoadPxbfDocument(dataFile, document)) return false;
    const xmlcfg::XmlNode* root = document.GetRoot()->FindChild(L"root");
    const xmlcfg::XmlNode* node = root ? root->FindChild(definition.node.c_str()) : nullptr;
    if (!node) return false;
    // One row buffer serves all items; it must be cleared before the next one, or old values would
    // win as the first ones met.
    RowValues row;
    for (int32_t i = 0; i < node->childCount; ++i) {
        const xmlcfg::XmlNode* item = node->children[i];
        if (!AsciiEqualNoCase(item->name, definition.item.c_str())) continue;
        GatherElement(item, definition.attributes, definition.elements, row);
        if (!row.empty()) InsertRow(definition.table, row);
        row.clear();
    }
    // The cached insert was prepared for this table and is released before the caller commits.
    ForgetInsert();
    return true;
}

// Clears the statement together with the table and column names that describe it, as InsertRow
// compares those to decide on reuse. Finalizing null does nothing, so this may be called at any
// time.
void CShelvantImplD::ForgetInsert() {
    sqlite3_finalize(insert_);
    insert_ = nullptr;
    insertTable_.clear();
    insertColumns_.clear();
}

// Stores one row. Columns that the values do not name stay NULL, and a row left without usable
// columns is skipped.
void CShelvantImplD::InsertRow(const std::wstring& table, const RowValues& values) {
    if (!db_ || !IsPlainIdentifier(table)) return;
    // A column met twice in one row keeps its first value (an insert names it once).
    std::vector<const std::pair<const std::wstring*, const wchar_t*>*> pairs;
    for (const auto& pair : values) {
        if (!IsPlainIdentifier(*pair.first)) continue;
        bool seen = false;
        for (const auto* p : pairs) seen = seen || *p->first == *pair.first;
        if (!seen) pairs.push_back(&pair);
    }
    if (pairs.empty()) return;
    // Inside a load's transaction the rows go into it; alone, a row is its own.
    const bool own = sqlite3_get_autocommit(db_) && Execute(L"begin;") == SQLITE_DONE;
    // Rows of one table mostly name the same columns: the statement is made and prepared
    // again only when they change.
    bool same = insert_ && insertTable_ == table && insertColumns_.size() == pairs.size();
    // The order counts as well, because values are bound by position.
    for (size_t i = 0; same && i < pairs.size(); ++i) same = insertColumns_[i] == *pairs[i]->first;
    if (!same) {
        ForgetInsert();
        std::wstring sql = L"insert into " + QuoteIdentifier(table) + L" (";
        std::wstring marks;
        for (size_t i = 0; i < pairs.size(); ++i) {
            if (i) { sql += L","; marks += L","; }
            sql += QuoteIdentifier(*pairs[i]->first);
            // Columns id and type of categroy give: insert into "categroy" ("id","type") values
            // (?,?);
            marks += L"?";
        }
        sql += L") values (" + marks + L");";
        if (sqlite3_prepare16_v2(db_, sql.c_str(), -1, &insert_, nullptr) == SQLITE_OK) {
            insertTable_ = table;
            // The names are copied, so the next row can be compared after its pairs have been
            // rebuilt.
            for (const auto* p : pairs) insertColumns_.push_back(*p->first);
        } else {
            // Leaves nothing cached: this row is skipped and the next one prepares again.
            ForgetInsert();
        }
    }
    if (insert_) {
        for (size_t i = 0; i < pairs.size(); ++i)
            sqlite3_bind_text16(insert_, static_cast<int>(i + 1), pairs[i]->second, -1, SQLITE_TRANSIENT);
        sqlite3_step(insert_);
        // The reset readies the statement for the next row, and clearing the bindings keeps this
        // row's values out of it.
        sqlite3_reset(insert_);
        sqlite3_clear_bindings(insert_);
    }
    if (own) {
        // A row with its own transaction gives up the cached statement before ending it; reuse
        // pays off only inside a load.
        ForgetInsert();
        Execute(L"end;");
    }
}

// --- queries -----------------------------------------------------------------------------

void CShelvantImplD::GetCategroy(BSTR* names, unsigned long* count) {
    if (!db_) return;
    unsigned long total = 0;
    {
        SqlStatement statement;
        if (!statement.Prepare(db_, L"select count(type) from categroy;")) return;
        if (sqlite3_step(statement.Get()) == SQLITE_ROW) {
            const auto* text = static_cast<const wchar_t*>(sqlite3_column_text16(statement.Get(), 0));
            total = text ? wcstoul(text, nullptr, 10) : 0;
        }
    }
    *count = total;
    SqlStatement statement;
    // The ids are stored as text; dividing by 1 makes them numbers, so 10 sorts after 2 and not
    // before it.
    if (!statement.Prepare(db_, L"select type from categroy order by id/1;")) return;
    std::wstring joined;
    unsigned long position = 0;
    bool any = false;
    while (sqlite3_step(statement.Get()) == SQLITE_ROW) {
        any = true;
        ++position;
        joined += statement.Text(0);
        // The count taken above tells which name is last: with a total of 3, commas follow names 1
        // and 2.
        if (position != total) joined += L",";
    }
    if (any) *names = SysAllocStringLen(joined.data(), static_cast<UINT>(joined.size()));
}

void CShelvantImplD::GetSoftCount(const wchar_t* category, unsigned long* count) {
    if (!db_) return;
    // The join leaves out software whose typeid matches no category, also when no category is
    // asked for.
    const wchar_t* sql = category
        ? L"select count(soft.softid) as cnt from soft join categroy on soft.typeid = categroy.id where categroy.type = ?;"
        : L"select count(soft.softid) as cnt from soft join categroy on soft.typeid = categroy.id;";
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare16_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) return;
    if (category) sqlite3_bind_text16(statement, 1, category, -1, SQLITE_TRANSIENT);
    if (sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_count(statement) > 0) {
        const auto* text = static_cast<const wchar_t*>(sqlite3_column_text16(statement, 0));
        *count = text ? wcstoul(text, nullptr, 10) : 0;
    }
    sqlite3_finalize(statement);
}

// Reads the software through a view, one per category and one for all, that is created at first
// use and stays in the database. Its column list is fixed at that moment; a format change removes
// it along with the database.
CSoftIterator* CShelvantImplD::GetAllSoft(const wchar_t* category) {
    LOG1(L"CShelvantImplD::GetAllSoft Type <%ls> Begin.", category ? category : L"(null)");
    CSoftIterator* chain = nullptr;
    if (db_) {
        const std::wstring view = category ? CategoryViewName(category) : L"all_soft_view";
        bool exists = false;
        {
            SqlStatement lookup;
            if (lookup.Prepare(db_, L"select 1 from sqlite_master where type = 'view' and name = ?;")) {
                // The length is given in bytes, not characters.
                sqlite3_bind_text16(lookup.Get(), 1, view.data(), static_cast<int>(view.size() * sizeof(wchar_t)),
                                    SQLITE_TRANSIENT);
                exists = sqlite3_step(lookup.Get()) == SQLITE_ROW;
            }
        }
        // Empty when the view exists or when a table is missing. In the second case no view is
        // made, the select below cannot be prepared and the result is null.
        const std::wstring columns = exists ? std::wstring() : CategoryViewColumns();
        if (!columns.empty()) {
            std::wstring create = L"create view " + QuoteIdentifier(view) + L" as select " + columns +
                                  L" from soft join categroy on soft.typeid = categroy.id";
            // A view cannot contain bound parameters, so the category has to be written in as a
            // quoted literal.
            if (category) create += L" where categroy.type = " + QuoteLiteral(category);
            create += L";";
            Execute(create.c_str());
        }
        SqlStatement statement;
        if (statement.Prepare(db_, (L"select * from " + QuoteIdentifier(view) + L";").c_str()))
            chain = SoftRowChain(statement.Release());
    }
    LOG1(L"CShelvantImplD::GetAllSoft Type <%ls> End.", category ? category : L"(null)");
    return chain;
}

std::wstring CShelvantImplD::CategoryViewName(const wchar_t* category) {
    // Every code unit as four hex digits, behind a ':' that no table name can hold.
    static const wchar_t kDigits[] = L"0123456789abcdef";
    // "ab" gives all_cat:00610062_view. SQLite compares names without ASCII case, so the digits
    // also keep "A" and "a" apart as 0041 and 0061.
    std::wstring name = L"all_cat:";
    for (const wchar_t* p = category; *p; ++p) {
        const unsigned unit = static_cast<unsigned>(*p) & 0xFFFFu;
        for (int shift = 12; shift >= 0; shift -= 4) name += kDigits[(unit >> shift) & 0xF];
    }
    return name + L"_view";
}

std::wstring CShelvantImplD::CategoryViewColumns() {
    const std::vector<std::wstring> items = TableColumnNames(db_, L"soft");
    const std::vector<std::wstring> categories = TableColumnNames(db_, L"categroy");
    if (items.empty() || categories.empty()) return std::wstring();
    // A view cannot hold two columns of one name (SQLite would rename the second), so
    // an item column that a category column shadows is left out.
    std::wstring list;
    for (const auto& item : items) {
        bool shadowed = false;
        // Ignores case as SQLite does for column names. If both tables had an id, the list would
        // hold categroy.id and not soft.id.
        for (const auto& category : categories) shadowed = shadowed || AsciiEqualNoCase(item.c_str(), category.c_str());
        if (shadowed) continue;
        if (!list.empty()) list += L",";
        list += L"soft." + QuoteIdentifier(item);
    }
    for (const auto& category : categories) {
        if (!list.empty()) list += L",";
        list += L"categroy." + QuoteIdentifier(category);
    }
    return list;
}

// Finds at most 100 entries whose name, scname or desc matches the keyword. Null comes back
// without a keyword, without a connection or when the query cannot be prepared.
CSoftIterator* CShelvantImplD::SearchSoft(const wchar_t* keyword) {
    if (!keyword || !db_) return nullptr;
    std::wstring pattern = L"%";
    // Spaces, the full-width one included, become wildcards: "foo bar" turns into %foo%bar%, which
    // matches both words in that order with anything between them.
    for (const wchar_t* p = keyword; *p; ++p)
        pattern += (*p == L'%' || *p == L' ' || *p == L'\x3000') ? L'%' : *p;
    pattern += L"%";
    sqlite3_stmt* statement = nullptr;
    // The one pattern serves all three comparisons through ?1, and grouping by softid gives one
    // row per id.
    const wchar_t* sql =
        L"select *, (softname like ?1) as son, (scname like ?1) as scn, (\"desc\" like ?1) as dpn from soft"
        L" where son = 1 or scn = 1 or dpn = 1 group by softid limit 100 offset 0;";
    if (sqlite3_prepare16_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement);
        return nullptr;
    }
    sqlite3_bind_text16(statement, 1, pattern.data(), static_cast<int>(pattern.size() * sizeof(wchar_t)),
                        SQLITE_TRANSIENT);
    // The statement is handed on unfinalized, because the rows are still to be read from it.
    return SoftRowChain(statement);
}
