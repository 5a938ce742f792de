// CPackageCallback: what the game item hands the sandbox client whenever it opens, updates
// or installs a package. It answers the client's retry questions itself, keeps a byte and
// time account of the download for lwflow.dat, tells the item when the background
// download starts and ends, refuses to go on while the item is cancelled or every
// application is being stopped, and forwards the rest to the sandbox event sink. Made
// without a sink it answers and accounts but forwards nothing.
//
// Threads: the client calls it on its own threads, one package operation's events in
// sequence; the account fields are plain values without a lock.
#pragma once
#include <windows.h>

#include <string>

#include "game_item.h"
#include "sandbox_sink.h"
#include "zavo_client.h"

namespace gryd {

class CPackageCallback final : public IZavoPackageCallback {
public:
    // One reference, not yet bound.
    static CPackageCallback* Create();

    // Keeps the item (a reference) and its id, and the sink when one is given; the retry
    // count starts at component 3.
    void bind(IGrydGameItem* item, ISandboxEventSink* sink);

    STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    STDMETHODIMP onPackageEvent(int type, int kind, int a, int b) override;
    STDMETHODIMP onNotify() override;
    STDMETHODIMP onCommError(int processId, int* choice) override;
    STDMETHODIMP onComponentDownloadError(int component, int reserved, int* choice) override;
    STDMETHODIMP onEntries(unsigned count, void* entries, short* answer) override;
    STDMETHODIMP onQuery(int a, int b, double x, int c, short* answer) override;
    STDMETHODIMP onSignal(short* answer) override;

    IZavoInstallCallback* installTable() { return &install_; }
    IZavoDependencyCallback* dependencyTable() { return &dependency_; }

private:
    CPackageCallback();
    ~CPackageCallback();
    void accountValue(int kind, int a, int b);
    void accountStep(int kind);
    void closeResumePhase();
    void writeAccount();

    // The secondary tables share the object's count and identity.
    class Reserved final : public IZavoCallbackReserved {
    public:
        explicit Reserved(CPackageCallback* owner) : owner_(owner) {}
        STDMETHODIMP QueryInterface(REFIID iid, void** out) override { return owner_->QueryInterface(iid, out); }
        STDMETHODIMP_(ULONG) AddRef() override { return owner_->AddRef(); }
        STDMETHODIMP_(ULONG) Release() override { return owner_->Release(); }
        STDMETHODIMP reserved3() override { return 0; }

    private:
        CPackageCallback* owner_;
    };
    class Install final : public IZavoInstallCallback {
    public:
        explicit Install(CPackageCallback* owner) : owner_(owner) {}
        STDMETHODIMP QueryInterface(REFIID iid, void** out) override { return owner_->QueryInterface(iid, out); }
        STDMETHODIMP_(ULONG) AddRef() override { return owner_->AddRef(); }
        STDMETHODIMP_(ULONG) Release() override { return owner_->Release(); }
        STDMETHODIMP onProgress(int phase, int step, int total, int done) override;
        STDMETHODIMP onQueryA(int a, int* answer) override;
        STDMETHODIMP onQueryB(int a, int* answer) override;

    private:
        CPackageCallback* owner_;
    };
    class Dependency final : public IZavoDependencyCallback {
    public:
        explicit Dependency(CPackageCallback* owner) : owner_(owner) {}
        STDMETHODIMP QueryInterface(REFIID iid, void** out) override { return owner_->QueryInterface(iid, out); }
        STDMETHODIMP_(ULONG) AddRef() override { return owner_->AddRef(); }
        STDMETHODIMP_(ULONG) Release() override { return owner_->Release(); }
        STDMETHODIMP onDependencies(int count, const GrydDependencyEntry* entries, int* answer) override;

    private:
        CPackageCallback* owner_;
    };

    LONG refs_ = 1;
    Reserved reserved_{this};
    Install install_{this};
    Dependency dependency_{this};

    IGrydGameItem* item_ = nullptr;
    ISandboxEventSink* sink_ = nullptr;
    std::wstring appId_;
    int component_ = 3;
    unsigned retriedCount_ = 0;

    // The download account: bytes before the initial download was complete, and after.
    int initialDone_ = 0;
    int firstSample_ = 1;
    int secondSample_ = 1;
    int resumeMode_ = 0;
    int failed_ = 0;
    std::uint32_t lastValue_ = 0;
    std::uint32_t initialLast_ = 0;
    std::uint32_t resumeLast_ = 0;
    std::uint32_t initialAdjust_ = 0;
    std::uint32_t resumeAdjust_ = 0;
    std::uint32_t initialStart_ = 0;
    std::uint32_t resumeStart_ = 0;
    DWORD firstTick_ = static_cast<DWORD>(-1);
};

}  // namespace gryd
