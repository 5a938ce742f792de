// The IUnknown of a small COM object that serves one interface: a reference count that
// starts at one (the maker's; objects whose makers count the first reference pass 0) and a
// QueryInterface that answers to IUnknown and to what
// Derived::Answers names, always with the same I*. The base adds no virtual function, so
// the vtable is I's followed by Derived's own (some peers call slots by their place).
//
//   class Sink final : public wlcom::RefCounted<Sink, IDispatch> {
//       friend class wlcom::RefCounted<Sink, IDispatch>;  // deletes through Sink*
//       bool Answers(REFIID iid) const { return IsEqualIID(iid, IID_IDispatch); }
//       ...
#pragma once
#include <windows.h>
#include <objbase.h>

namespace wlcom {

template <class Derived, class I>
class RefCounted : public I {
public:
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || static_cast<const Derived*>(this)->Answers(iid)) {
            *out = static_cast<I*>(this);
            this->AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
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

private:
    volatile LONG refs_;
};

}  // namespace wlcom
