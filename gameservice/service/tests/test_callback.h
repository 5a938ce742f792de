// A callback playing the catalogue engine's caller: it counts every event, sets the
// "<id>_DeleteEvent" of code 1, re-enters the service on code 2 and answers code 9 with 0.
#pragma once
#include <windows.h>

#include <map>
#include <mutex>
#include <string>

#include "gryd_core.h"

namespace grydtest {

class TestCallback final : public IGrydCoreCallback {
public:
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
    // Only count: the object lives as long as its owner, as the engine's does.
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(InterlockedDecrement(&refs_)); }
    STDMETHODIMP grydCoreEvent(int code, void* param) override;

    // The service that code 2 calls back into (stopApp, then the sink's getAppName).
    void SetService(IUnknown* service) { service_ = service; }

    int Count(int code);
    int Total();
    std::wstring LastText(int code);  // the text parameter of the last event `code`
    LONG refs() const { return refs_; }

private:
    std::mutex lock_;
    std::map<int, int> counts_;
    std::map<int, std::wstring> texts_;
    IUnknown* service_ = nullptr;
    volatile LONG refs_ = 0;
};

// Loads the gryd.dll beside this program, as a host does, and finds its GrydGetService
// (null when it is missing). Null when the library does not load.
HMODULE LoadGrydBesideProgram(GrydGetServiceFunc* entry);

}  // namespace grydtest
