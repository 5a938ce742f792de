// The in-process server's module object: object and lock counts for DllCanUnloadNow,
// the module handle and its path, and a class factory template.
#pragma once
#include "com_ptr.h"
#include <new>
#include <string>

namespace wlcom {

class ComModule {
public:
    // Called from DllMain (process attach) with the DLL's handle.
    void Init(HMODULE module) noexcept { module_ = module; }
    HMODULE Handle() const noexcept { return module_; }
    // The module's full path; empty when it cannot be read.
    std::wstring Path() const;

    void ObjectCreated() noexcept { InterlockedIncrement(&objects_); }
    void ObjectDestroyed() noexcept { InterlockedDecrement(&objects_); }
    void Lock() noexcept { InterlockedIncrement(&locks_); }
    void Unlock() noexcept { InterlockedDecrement(&locks_); }
    // S_OK only while no object and no lock is alive.
    HRESULT CanUnloadNow() const noexcept {
        return (objects_ == 0 && locks_ == 0) ? S_OK : S_FALSE;
    }
    LONG ObjectCount() const noexcept { return objects_; }

private:
    HMODULE module_ = nullptr;
    volatile LONG objects_ = 0;
    volatile LONG locks_ = 0;
};

// The module of the server this library is linked into.
ComModule& Module() noexcept;

// A class factory for T, which provides
//   static HRESULT CreateInstance(const IID& iid, void** out) noexcept;
// Factories live in static storage and do not count as objects.
template <class T>
class ClassFactory final : public IClassFactory {
public:
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory)) {
            *out = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { Module().Lock(); return 2; }
    STDMETHODIMP_(ULONG) Release() override { Module().Unlock(); return 1; }
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        return T::CreateInstance(iid, out);
    }
    STDMETHODIMP LockServer(BOOL lock) override {
        if (lock) Module().Lock(); else Module().Unlock();
        return S_OK;
    }
};

// Hands out the factory with a reference, for DllGetClassObject.
template <class T>
HRESULT GetFactory(REFIID iid, void** out) noexcept {
    static ClassFactory<T> factory;
    return factory.QueryInterface(iid, out);
}

}  // namespace wlcom
