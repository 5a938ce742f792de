// The base of every object that the engine's DllGetClassObject hands out: one interface, a
// plain (not interlocked) reference count starting at 0, QueryInterface for IUnknown and the
// interface's own id. Slot 3 of each interface is the destructor with a delete flag.
#pragma once

#include <windows.h>

namespace ZELUP {
namespace Zel {

template <class Derived, class Interface>
class IZelCoObjectT : public Interface {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_INVALIDARG;
        *out = nullptr;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, Interface::Iid())) {
            *out = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs_); }
    ULONG STDMETHODCALLTYPE Release() override {
        LONG left = --refs_;
        if (left == 0) {
            Destroy(1);
            return 0;
        }
        return static_cast<ULONG>(left);
    }
    void STDMETHODCALLTYPE Destroy(int deleteFlag) override {
        Derived* self = static_cast<Derived*>(this);
        if (deleteFlag)
            delete self;
        else
            self->~Derived();
    }
    LONG RefCount() const { return refs_; }

protected:
    IZelCoObjectT() = default;
    ~IZelCoObjectT() = default;

private:
    LONG refs_ = 0;
};

}  // namespace Zel
}  // namespace ZELUP
