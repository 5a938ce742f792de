#include "catalogue_test_support.h"
#include "xmlcfg.h"
#include <shellapi.h>
#include <sqlite3.h>
#include <cstdio>

namespace cattest {

ProgramFolder::ProgramFolder(bool withLog) {
    CreateDirectoryW((root.Path() + L"data").c_str(), nullptr);
    if (withLog) CreateDirectoryW((root.Path() + L"log").c_str(), nullptr);
}

void ProgramFolder::CopySample(const wchar_t* stem) const {
    CopyTo(SamplePath((std::wstring(stem) + L".dat").c_str()), Data((std::wstring(stem) + L".dat").c_str()));
}

void ProgramFolder::CopyAllSample() const {
    for (const wchar_t* stem : {L"format", L"categroy", L"softlib", L"error"}) CopySample(stem);
}

std::wstring FixturePath(const wchar_t* name) { return std::wstring(CATALOGUE_FIXTURES) + L"\\" + name; }
std::wstring SamplePath(const wchar_t* name) { return std::wstring(CATALOGUE_SAMPLE) + L"\\" + name; }

bool FileExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool CopyTo(const std::wstring& from, const std::wstring& to) { return CopyFileW(from.c_str(), to.c_str(), FALSE) != 0; }

bool WritePxbfXml(const std::wstring& path, const std::wstring& xml) {
    xmlcfg::PXBFFileOutputStream stream;
    if (!stream.Open(path.c_str())) return false;
    // Byte-order mark first, then each character with its low byte first: U+30B2 becomes B2 30.
    std::string bytes = "\xff\xfe";
    for (wchar_t c : xml) {
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>((c >> 8) & 0xFF);
    }
    const bool ok = stream.Write(bytes.data(), static_cast<std::uint32_t>(bytes.size())) && stream.Flush();
    // Close comes first in the expression so that it also runs after a failed write.
    return stream.Close() && ok;
}

std::string ReadFileBytes(const std::wstring& path) {
    std::string bytes;
    FILE* f = _wfopen(path.c_str(), L"rb");
    if (!f) return bytes;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
    fclose(f);
    return bytes;
}

bool AppendByte(const std::wstring& path) {
    FILE* f = _wfopen(path.c_str(), L"ab");
    if (!f) return false;
    fputc(0, f);
    return fclose(f) == 0;
}

std::vector<Row> Rows(CSoftIterator* first) {
    std::vector<Row> rows;
    for (CSoftIterator* row = first; row; row = row->Next())
        rows.push_back({row->Value(L"softid"), row->Value(L"softname"), row->Value(L"type"), row->Value(L"desc")});
    return rows;
}

// Empty parts are kept: "a,,b" gives a, an empty string and b, and an empty text gives one empty
// part.
std::vector<std::wstring> Split(const std::wstring& text, wchar_t separator) {
    std::vector<std::wstring> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::wstring::npos ? std::wstring::npos : at - start));
        if (at == std::wstring::npos) break;
        start = at + 1;
    }
    return parts;
}

std::wstring QueryText(CShelvantImplD& engine, const wchar_t* sql) {
    std::wstring value;
    sqlite3_stmt* statement = nullptr;
    // A missing connection, an SQL error, no row and a NULL value all end as an empty string.
    if (engine.Connection() && sqlite3_prepare16_v2(engine.Connection(), sql, -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
        const auto* text = static_cast<const wchar_t*>(sqlite3_column_text16(statement, 0));
        // Copied before the finalize below, because the text belongs to the statement.
        if (text) value = text;
    }
    // Also reached when preparing failed; SQLite accepts the null statement then.
    sqlite3_finalize(statement);
    return value;
}

unsigned long RunProcess(const std::wstring& command, unsigned long timeoutMs) {
    // CreateProcessW may write into its command line, so it gets a copy of its own.
    std::wstring line = command;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 9999;
    DWORD code = 9999;
    // On a timeout the code stays 9999 and the process is not ended, only its handles are closed.
    if (WaitForSingleObject(pi.hProcess, timeoutMs) == WAIT_OBJECT_0) GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
}

}  // namespace cattest
