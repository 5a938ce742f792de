/*
 * Turns the rows of a SQLite query into a linked chain of COM objects that a client reads by
 * column name. SoftRowChain steps the statement, copies each row's text into a new object and
 * links it behind the last one; clients then follow GetNext, and FreeSoftRowChain destroys the
 * rows along the same links. Because the text is copied, the statement can be finalised before a
 * client sees a row. Create and Destroy must stay paired, since each moves the module's object
 * count.
 */
#include "soft_iterator.h"
#include "com_ptr.h"
#include "module.h"
#include <new>
#include <sqlite3.h>

CSoftIterator* CSoftIterator::Create(IMalloc* allocator) noexcept {
    void* memory = allocator->Alloc(sizeof(CSoftIterator));
    if (!memory) return nullptr;
    wlcom::Module().ObjectCreated();  // a row a client still holds keeps the DLL loaded
    return new (memory) CSoftIterator;
}

void CSoftIterator::Destroy(CSoftIterator* row) noexcept {
    if (!row) return;
    // Create used placement new, so the destructor is run by hand before the memory goes back to
    // the task allocator.
    row->~CSoftIterator();
    CoTaskMemFree(row);
    wlcom::Module().ObjectDestroyed();
}

// A column the query did not select reads as empty text, the same as an SQL NULL. The static keeps
// the returned reference valid.
const std::wstring& CSoftIterator::Value(const wchar_t* column) const {
    static const std::wstring empty;
    auto it = values_.find(column);
    return it == values_.end() ? empty : it->second;
}

STDMETHODIMP CSoftIterator::QueryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_ISoftIterator)) {
        *out = static_cast<ISoftIterator*>(this);
        AddRef();
        return S_OK;
    }
    if (IsEqualIID(iid, IID_ISoftColumns)) {
        *out = static_cast<ISoftColumns*>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CSoftIterator::Release() {
    if (refs_ == 0) return 0;  // rows start at 0: an unmatched Release changes nothing
    if (--refs_ != 0) return refs_;
    // Destroying a chained row would leave its predecessor and EndGet pointing at freed
    // memory; the chain frees it.
    if (!chained_) Destroy(this);
    return 0;
}

HRESULT CSoftIterator::Get(const wchar_t* column, BSTR* value) {
    if (!value) return E_POINTER;
    const std::wstring& text = Value(column);
    *value = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *value ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CSoftIterator::GetColumn(BSTR name, BSTR* value) {
    if (!value) return E_POINTER;
    *value = nullptr;
    if (!name) return E_INVALIDARG;
    return Get(std::wstring(name, SysStringLen(name)).c_str(), value);
}

STDMETHODIMP CSoftIterator::GetFlag(long* flag) {
    if (!flag) return E_POINTER;
    *flag = 1;
    return S_OK;
}

// newest is cleared first, so a failure on the current version leaves null there and not a stray
// pointer.
STDMETHODIMP CSoftIterator::GetVersion(BSTR* current, BSTR* newest) {
    if (!current || !newest) return E_POINTER;
    *newest = nullptr;
    HRESULT hr = Get(L"curv", current);
    if (FAILED(hr)) return hr;
    return Get(L"newv", newest);
}

// The pointer comes without AddRef, which fits rows that start at 0. The last row answers S_OK
// with null, so the end shows in the pointer, not in the result.
STDMETHODIMP CSoftIterator::GetNext(ISoftIterator** next) {
    if (!next) return E_POINTER;
    *next = next_;
    return S_OK;
}

CSoftIterator* SoftRowChain(sqlite3_stmt* statement) {
    if (!statement) return nullptr;
    wlcom::ComPtr<IMalloc> allocator;
    if (FAILED(CoGetMalloc(1, allocator.Out())) || !allocator) {
        sqlite3_finalize(statement);
        return nullptr;
    }
    CSoftIterator* first = nullptr;
    CSoftIterator* last = nullptr;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        const int columns = sqlite3_column_count(statement);
        if (columns <= 0) continue;
        // Out of memory: the whole rows so far are the answer, and the statement is still
        // finalised below.
        CSoftIterator* row = CSoftIterator::Create(allocator.Get());
        if (!row) break;
        row->MarkChained();
        try {
            for (int i = 0; i < columns; ++i) {
                const auto* name = static_cast<const wchar_t*>(sqlite3_column_name16(statement, i));
                // The text call comes before the byte count because it converts the value to
                // UTF-16, which the count then measures: "1.0" gives 6 bytes, so 3 characters.
                const auto* text = static_cast<const wchar_t*>(sqlite3_column_text16(statement, i));
                const int bytes = text ? sqlite3_column_bytes16(statement, i) : 0;
                row->Set(name ? name : L"",
                         std::wstring(text ? text : L"", static_cast<size_t>(bytes) / sizeof(wchar_t)));
            }
        } catch (const std::bad_alloc&) {
            // This row is not linked yet, so it goes alone and the finished rows before it stay
            // the answer.
            CSoftIterator::Destroy(row);
            break;
        }
        if (last) last->SetNext(row); else first = row;
        last = row;
    }
    sqlite3_finalize(statement);
    return first;
}

void FreeSoftRowChain(CSoftIterator* first) noexcept {
    while (first) {
        CSoftIterator* next = first->Next();
        CSoftIterator::Destroy(first);
        first = next;
    }
}
