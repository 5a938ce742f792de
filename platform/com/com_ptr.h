// Holders for COM pointers, BSTRs and (PROP)VARIANTs: every early return releases what
// it holds.
#pragma once
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <propidl.h>

namespace wlcom {

// Lets go of a raw interface field and clears it; a null field is left as it is.
template <class T>
void ReleaseField(T*& field) noexcept {
    // Works on the caller's own field by reference, so a second call on the same field finds null
    // and does nothing.
    if (field) field->Release();
    field = nullptr;
}

// Owns one reference or holds null. The pointer constructor, copying and Reset add a reference of
// their own; Attach, Out and moves take over one that already exists, so handing Attach a borrowed
// pointer would release it once too often.
template <class T>
class ComPtr {
public:
    ComPtr() noexcept = default;
    // Takes a new reference.
    explicit ComPtr(T* p) noexcept : p_(p) { if (p_) p_->AddRef(); }
    ComPtr(const ComPtr& other) noexcept : ComPtr(other.p_) {}
    ComPtr(ComPtr&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    ComPtr& operator=(const ComPtr& other) noexcept { Reset(other.p_); return *this; }
    ComPtr& operator=(ComPtr&& other) noexcept {
        // Without the self check, moving a holder onto itself would release its pointer and leave
        // it null.
        if (this != &other) { Release(); p_ = other.p_; other.p_ = nullptr; }
        return *this;
    }
    ~ComPtr() { Release(); }

    void Reset(T* p = nullptr) noexcept {
        // The new pointer is counted before the old one is released, so Reset with the pointer
        // already held, or a copy onto itself, cannot drop the count to zero in between.
        if (p) p->AddRef();
        T* old = p_;
        p_ = p;
        if (old) old->Release();
    }
    // Takes over a reference that the caller already owns.
    void Attach(T* p) noexcept { Release(); p_ = p; }
    [[nodiscard]] T* Detach() noexcept { T* p = p_; p_ = nullptr; return p; }
    // The field is cleared before the call, so code that runs inside the object's Release and
    // reaches this holder again finds null.
    void Release() noexcept { if (p_) { T* p = p_; p_ = nullptr; p->Release(); } }
    // For out parameters: drops the old pointer first.
    T** Out() noexcept { Release(); return &p_; }
    void** OutVoid() noexcept { return reinterpret_cast<void**>(Out()); }

    T* Get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    template <class Q>
    HRESULT QueryInto(const IID& iid, ComPtr<Q>& out) const noexcept {
        // An empty source returns before OutVoid runs and leaves out as it was; otherwise out
        // gives up its old pointer even when the query then fails.
        if (!p_) return E_POINTER;
        return p_->QueryInterface(iid, out.OutVoid());
    }

private:
    T* p_ = nullptr;
};

class Bstr {
public:
    Bstr() noexcept = default;
    explicit Bstr(const wchar_t* text) noexcept : s_(text ? SysAllocString(text) : nullptr) {}
    Bstr(const wchar_t* text, UINT length) noexcept : s_(SysAllocStringLen(text, length)) {}
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    Bstr(Bstr&& other) noexcept : s_(other.s_) { other.s_ = nullptr; }
    Bstr& operator=(Bstr&& other) noexcept {
        if (this != &other) { Free(); s_ = other.s_; other.s_ = nullptr; }
        return *this;
    }
    ~Bstr() { Free(); }

    void Free() noexcept { if (s_) { SysFreeString(s_); s_ = nullptr; } }
    void Attach(BSTR s) noexcept { Free(); s_ = s; }
    [[nodiscard]] BSTR Detach() noexcept { BSTR s = s_; s_ = nullptr; return s; }
    BSTR* Out() noexcept { Free(); return &s_; }
    BSTR Get() const noexcept { return s_; }
    // Never null: an empty text for a null BSTR.
    const wchar_t* Text() const noexcept { return s_ ? s_ : L""; }
    // Reads the BSTR's stored length, so characters after an embedded zero count too.
    UINT Length() const noexcept { return s_ ? SysStringLen(s_) : 0; }
    explicit operator bool() const noexcept { return s_ != nullptr; }

private:
    BSTR s_ = nullptr;
};

class PropVariant {
public:
    // The destructor clears by the type tag, so the tag must be valid from the start.
    PropVariant() noexcept { PropVariantInit(&v_); }
    PropVariant(const PropVariant&) = delete;
    PropVariant& operator=(const PropVariant&) = delete;
    ~PropVariant() { PropVariantClear(&v_); }
    PROPVARIANT* Out() noexcept { PropVariantClear(&v_); return &v_; }
    const PROPVARIANT& Get() const noexcept { return v_; }
    VARTYPE Type() const noexcept { return v_.vt; }

private:
    PROPVARIANT v_;
};

class Variant {
public:
    Variant() noexcept { VariantInit(&v_); }
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
    ~Variant() { VariantClear(&v_); }
    VARIANT* Out() noexcept { VariantClear(&v_); return &v_; }
    const VARIANT& Get() const noexcept { return v_; }

private:
    VARIANT v_;
};

}  // namespace wlcom
