// A prepared SQLite statement (UTF-16 interface) that is finalised on every way out of
// its scope.
#pragma once
#include <sqlite3.h>
#include <string>

class SqlStatement {
public:
    SqlStatement() noexcept = default;
    // Prepares at once; test with operator bool.
    SqlStatement(sqlite3* db, const wchar_t* sql) noexcept { Prepare(db, sql); }
    ~SqlStatement() { sqlite3_finalize(statement_); }
    SqlStatement(const SqlStatement&) = delete;
    SqlStatement& operator=(const SqlStatement&) = delete;

    bool Prepare(sqlite3* db, const wchar_t* sql) noexcept {
        sqlite3_finalize(statement_);
        statement_ = nullptr;
        if (!db || sqlite3_prepare16_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK) {
            sqlite3_finalize(statement_);
            statement_ = nullptr;
        }
        return statement_ != nullptr;
    }
    explicit operator bool() const noexcept { return statement_ != nullptr; }
    sqlite3_stmt* Get() const noexcept { return statement_; }
    // Hands the statement over; the caller finalises it.
    sqlite3_stmt* Release() noexcept {
        sqlite3_stmt* statement = statement_;
        statement_ = nullptr;
        return statement;
    }
    // True while a row is there.
    bool Step() noexcept { return statement_ && sqlite3_step(statement_) == SQLITE_ROW; }
    int Run() noexcept { return statement_ ? sqlite3_step(statement_) : SQLITE_MISUSE; }
    void Bind(int index, const std::wstring& text) noexcept {
        sqlite3_bind_text16(statement_, index, text.data(), static_cast<int>(text.size() * sizeof(wchar_t)),
                            SQLITE_TRANSIENT);
    }
    // The column's text, an SQL NULL as "".
    std::wstring Text(int column) const {
        const auto* text = static_cast<const wchar_t*>(sqlite3_column_text16(statement_, column));
        if (!text) return std::wstring();
        return std::wstring(text, static_cast<size_t>(sqlite3_column_bytes16(statement_, column)) / sizeof(wchar_t));
    }

private:
    sqlite3_stmt* statement_ = nullptr;
};
