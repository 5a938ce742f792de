// Shared helpers of the catalogue tests: temporary program folders, PXBF documents
// written on the spot, and row chains turned into plain values.
#pragma once
#include "catalogue_engine.h"
#include "test_env.h"
#include <string>
#include <vector>

namespace cattest {

// A fresh folder below %TEMP%, removed with everything in it at the end of the scope.
class TempFolder {
public:
    // With a trailing backslash.
    const std::wstring& Path() const { return path_; }
    std::wstring operator/(const wchar_t* name) const { return path_ + name; }

private:
    wltest::TempFolder folder_;
    std::wstring path_ = folder_.path() + L"\\";
};

// A program folder with data\ and log\ (unless withLog is false).
struct ProgramFolder {
    explicit ProgramFolder(bool withLog = true);
    TempFolder root;
    std::wstring Data(const wchar_t* name) const { return root.Path() + L"data\\" + name; }
    std::wstring DatabaseFolder() const { return root.Path() + L"SoftData\\"; }
    // Copies the sample catalogue's archive (format, categroy, softlib, error).
    void CopySample(const wchar_t* stem) const;
    void CopyAllSample() const;
};

std::wstring FixturePath(const wchar_t* name);
std::wstring SamplePath(const wchar_t* name);
bool FileExists(const std::wstring& path);
bool CopyTo(const std::wstring& from, const std::wstring& to);
// UTF-16 LE document with byte-order mark through the PXBF writer.
bool WritePxbfXml(const std::wstring& path, const std::wstring& xml);
std::string ReadFileBytes(const std::wstring& path);
// Appends one byte, which changes the archive's checksum but not what 7-Zip reads.
bool AppendByte(const std::wstring& path);

struct Row {
    std::wstring id, name, type, desc;
};
// Values of a chain, in order; the chain stays owned by the caller.
std::vector<Row> Rows(CSoftIterator* first);
std::vector<std::wstring> Split(const std::wstring& text, wchar_t separator);

// Runs a command line and waits for it; its exit code, 9999 when it could not start or
// did not end in time.
unsigned long RunProcess(const std::wstring& command, unsigned long timeoutMs = 90000);

// Runs one SQL statement that yields a single text value ("" when none).
std::wstring QueryText(CShelvantImplD& engine, const wchar_t* sql);

}  // namespace cattest
