// The IUnknown of small COM objects. None of these bases adds a virtual function, so each
// interface's vtable stays the interface's followed by the object's own (some peers call
// slots by their place).
//
// RefCounted<Derived, I...>: a reference count that starts at one (the maker's; objects
// whose makers count the first reference pass 0) and a QueryInterface that answers to
// IUnknown with the first interface, always the same pointer. With one interface Derived
// names the ids it answers to in Answers; with several it maps an id to the interface in
// Interface, null for one it does not serve.
//
//   class Sink final : public wlcom::RefCounted<Sink, IDispatch> {
//       friend class wlcom::RefCounted<Sink, IDispatch>;  // deletes through Sink*
//       bool Answers(REFIID iid) const { return IsEqualIID(iid, IID_IDispatch); }
//       ...
//
// SharedCount<Derived, I>: an interface an object serves through a member of its own (the
// frame of a site, the connection point of a control); it counts on its owner.
#pragma once
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

namespace wlcom {

// What QueryInterface hands out for the interface found (null: none).
inline HRESULT AnswerQuery(IUnknown* found, void** out) noexcept {
    if (!out) return E_POINTER;
    *out = found;
    if (!found) return E_NOINTERFACE;
    found->AddRef();
    return S_OK;
}

template <class Derived, class First, class... More>
class RefCounted : public First, public More... {
public:
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        return AnswerQuery(IsEqualIID(iid, IID_IUnknown) ? static_cast<First*>(this)
                                                         : static_cast<Derived*>(this)->Interface(iid),
                           out);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    STDMETHODIMP_(ULONG) Release() override {
        const LONG n = InterlockedDecrement(&refs_);
        if (n == 0) delete static_cast<Derived*>(this);
        return static_cast<ULONG>(n);
    }

protected:
    explicit RefCounted(LONG initial = 1) noexcept : refs_(initial) {}
    ~RefCounted() = default;
    RefCounted(const RefCounted&) = delete;
    RefCounted& operator=(const RefCounted&) = delete;

    // One interface: the ids Derived::Answers names. An object of several hides this.
    IUnknown* Interface(REFIID iid) {
        return static_cast<const Derived*>(this)->Answers(iid) ? static_cast<First*>(this) : nullptr;
    }

private:
    volatile LONG refs_;
};

template <class Derived, class I>
class SharedCount : public I {
public:
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
        const bool mine = IsEqualIID(iid, IID_IUnknown) || static_cast<const Derived*>(this)->Answers(iid);
        return AnswerQuery(mine ? static_cast<I*>(this) : nullptr, out);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return owner_->AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return owner_->Release(); }

protected:
    explicit SharedCount(IUnknown* owner) noexcept : owner_(owner) {}
    ~SharedCount() = default;
    SharedCount(const SharedCount&) = delete;
    SharedCount& operator=(const SharedCount&) = delete;
    IUnknown* Owner() const noexcept { return owner_; }

private:
    IUnknown* owner_;
};

// The IDispatch of an interface called through its vtable or by fixed dispatch ids: no
// type information, no names; Invoke refuses unless the object has its own.
template <class I>
class NoTypeInfo : public I {
public:
    STDMETHODIMP GetTypeInfoCount(UINT* n) override {
        if (n) *n = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }

protected:
    NoTypeInfo() = default;
    ~NoTypeInfo() = default;
};

}  // namespace wlcom
