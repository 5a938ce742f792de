/*
 * Forwards settings calls to a wrapped object, one at a time. Each forwarding method hands a
 * lambda to Guarded, which takes the lock, makes the call and returns its HRESULT unchanged, or
 * E_UNEXPECTED if there is no object. The wrapper has its own reference count and holds one
 * reference to the inner object from construction to destruction.
 */
#include "guarded_setting.h"

CGuardedSetting::CGuardedSetting(IShelvantSetting* inner) : inner_(inner) {
    if (inner_) inner_->AddRef();
    InitializeCriticalSection(&lock_);
}

CGuardedSetting::~CGuardedSetting() {
    if (inner_) inner_->Release();
    DeleteCriticalSection(&lock_);
}

HRESULT CGuardedSetting::QueryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    // Answers with the wrapper and never with inner_, so callers cannot get round the lock this
    // way.
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IShelvantSetting)) {
        *out = static_cast<IShelvantSetting*>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG CGuardedSetting::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }

ULONG CGuardedSetting::Release() {
    // The count is kept in a local because refs_ is gone after the delete.
    const LONG left = InterlockedDecrement(&refs_);
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
}

// The object calls nothing of ours back, so holding the lock across the call is safe.
template <typename Call>
HRESULT CGuardedSetting::Guarded(Call call) {
    if (!inner_) return E_UNEXPECTED;
    EnterCriticalSection(&lock_);
    const HRESULT hr = call(inner_);
    LeaveCriticalSection(&lock_);
    return hr;
}

HRESULT CGuardedSetting::LoadSetting(BSTR path) {
    return Guarded([&](IShelvantSetting* s) { return s->LoadSetting(path); });
}
HRESULT CGuardedSetting::SaveSetting() {
    return Guarded([&](IShelvantSetting* s) { return s->SaveSetting(); });
}
HRESULT CGuardedSetting::GetCachePath(BSTR* path) {
    return Guarded([&](IShelvantSetting* s) { return s->GetCachePath(path); });
}
HRESULT CGuardedSetting::SetCachePath(BSTR path) {
    return Guarded([&](IShelvantSetting* s) { return s->SetCachePath(path); });
}
HRESULT CGuardedSetting::GetDefaultCachePath(BSTR* path) {
    return Guarded([&](IShelvantSetting* s) { return s->GetDefaultCachePath(path); });
}
HRESULT CGuardedSetting::GetTaskCount(ULONG* count) {
    return Guarded([&](IShelvantSetting* s) { return s->GetTaskCount(count); });
}
HRESULT CGuardedSetting::SetTaskCount(ULONG count) {
    return Guarded([&](IShelvantSetting* s) { return s->SetTaskCount(count); });
}
