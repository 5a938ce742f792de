// One catalogue row as a map from column name to text, linked to the next row.
// Rows count references without interlocking: a chain serves one thread at a time.
#pragma once
#include "shelvant.h"
#include <map>
#include <string>

struct sqlite3_stmt;

class CSoftIterator final : public ISoftIterator, public ISoftColumns {
public:
    // Allocated with the COM task allocator; the count starts at 0.
    static CSoftIterator* Create(IMalloc* allocator) noexcept;
    // Destroys the row and frees its memory through the task allocator.
    static void Destroy(CSoftIterator* row) noexcept;

    void Set(const std::wstring& column, const std::wstring& value) { values_[column] = value; }
    void SetNext(CSoftIterator* next) noexcept { next_ = next; }
    // A row of a chain is freed only with its chain (EndGet), whatever its count says.
    void MarkChained() noexcept { chained_ = true; }
    CSoftIterator* Next() const noexcept { return next_; }
    const std::wstring& Value(const wchar_t* column) const;

    STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override;

    STDMETHODIMP GetFileType(BSTR* value) override { return Get(L"filetype", value); }
    STDMETHODIMP GetExePath(BSTR* value) override { return Get(L"exepath", value); }
    STDMETHODIMP GetUnInsPath(BSTR* value) override { return Get(L"uinspath", value); }
    STDMETHODIMP GetSoftID(BSTR* value) override { return Get(L"softid", value); }
    STDMETHODIMP GetSoftName(BSTR* value) override { return Get(L"softname", value); }
    STDMETHODIMP GetTarget(BSTR* value) override { return Get(L"target", value); }
    STDMETHODIMP GetDesc(BSTR* value) override { return Get(L"desc", value); }
    STDMETHODIMP GetFlag(long* flag) override;
    STDMETHODIMP GetVSize(BSTR* value) override { return Get(L"vsize", value); }
    STDMETHODIMP GetRSize(BSTR* value) override { return Get(L"rsize", value); }
    STDMETHODIMP GetType(BSTR* value) override { return Get(L"type", value); }
    STDMETHODIMP GetTypeID(BSTR* value) override { return Get(L"typeid", value); }
    STDMETHODIMP GetIcon(BSTR* value) override { return Get(L"icon", value); }
    STDMETHODIMP GetDate(BSTR* value) override { return Get(L"date", value); }
    STDMETHODIMP GetVersion(BSTR* current, BSTR* newest) override;
    STDMETHODIMP GetNext(ISoftIterator** next) override;
    STDMETHODIMP GetColumn(BSTR name, BSTR* value) override;

private:
    CSoftIterator() = default;
    ~CSoftIterator() = default;
    HRESULT Get(const wchar_t* column, BSTR* value);

    std::map<std::wstring, std::wstring> values_;
    CSoftIterator* next_ = nullptr;
    ULONG refs_ = 0;
    bool chained_ = false;
};

// Builds the row chain from a prepared statement and finalises it. Null for no rows.
CSoftIterator* SoftRowChain(sqlite3_stmt* statement);
// Destroys every row of a chain.
void FreeSoftRowChain(CSoftIterator* first) noexcept;
