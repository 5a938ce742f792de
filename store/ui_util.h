// Small helpers the controller's sources share: BSTR holders, id comparison, rows.
#pragma once

#include <windows.h>

#include <cwctype>
#include <string>

#include "com_ptr.h"
#include "shelvant.h"

namespace storeutil {

inline std::wstring Lower(std::wstring s) {
    for (wchar_t& c : s) c = static_cast<wchar_t>(std::towlower(c));
    return s;
}

inline bool SameText(const std::wstring& a, const std::wstring& b) { return _wcsicmp(a.c_str(), b.c_str()) == 0; }

// A BSTR from a getter, freed when it goes.
class Bstr {
public:
    Bstr() = default;
    ~Bstr() { SysFreeString(b_); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    BSTR* operator&() { return &b_; }
    std::wstring str() const { return b_ ? std::wstring(b_, SysStringLen(b_)) : std::wstring(); }
    BSTR get() const { return b_; }

private:
    BSTR b_ = nullptr;
};

class BstrIn {
public:
    explicit BstrIn(const std::wstring& s) : b_(SysAllocStringLen(s.c_str(), static_cast<UINT>(s.size()))) {}
    ~BstrIn() { SysFreeString(b_); }
    BstrIn(const BstrIn&) = delete;
    BstrIn& operator=(const BstrIn&) = delete;
    BSTR get() const { return b_; }

private:
    BSTR b_;
};

inline ISoftIterator* AsIterator(IUnknown* unk) {
    // Chains hand rows out as IUnknown; the row is an ISoftIterator and is used without a
    // reference of its own, so no QueryInterface (which would add one) is made here.
    return reinterpret_cast<ISoftIterator*>(unk);
}

// A column of a row of a catalogue chain by name; "" when the row has no such column or no
// column interface. Only for rows of a chain: those outlive a count that drops to 0.
inline std::wstring ChainRowColumn(ISoftIterator* row, const wchar_t* name) {
    ISoftColumns* columns = nullptr;
    if (!row || FAILED(row->QueryInterface(IID_ISoftColumns, reinterpret_cast<void**>(&columns))) || !columns)
        return std::wstring();
    BstrIn key(name);
    Bstr value;
    columns->GetColumn(key.get(), &value);
    columns->Release();
    return value.str();
}

}  // namespace storeutil
