// Helpers of the tests of the engine services (game-service client, settings, checker):
// a virtual clock, a store callback that records what it is told, the stand-in gryd.dll
// with its script and journal, and HKLM keys made for one test.
#pragma once
#include "catalogue_test_support.h"
#include "engine_clock.h"
#include "shelvant.h"
#include "test_env.h"
#include <gtest/gtest.h>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace svctest {

// Sleeps and timed waits cost no real time: each advances the clock by its length.
class VirtualClock final : public EngineClock {
public:
    ULONGLONG Now() override { return now_.load(); }
    void Sleep(DWORD ms) override;
    DWORD WaitAny(const HANDLE* handles, DWORD count, DWORD ms) override;

private:
    std::atomic<ULONGLONG> now_{0};
};

// Installs a clock for one scope.
class ClockScope {
public:
    explicit ClockScope(EngineClock* clock) { SetEngineClock(clock); }
    ~ClockScope() { SetEngineClock(nullptr); }
};

// Records every call as one text ("CBInstallResult id 1 0"); CBProgress answers
// progressAnswer.
class RecordingCallback final : public IShelvantCallBack {
public:
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(InterlockedDecrement(&refs_)); }
    STDMETHODIMP CBInstalled(BSTR id) override { return Note(L"CBInstalled " + Text(id)); }
    STDMETHODIMP CBInstalledCache(BSTR id) override { return Note(L"CBInstalledCache " + Text(id)); }
    STDMETHODIMP CBUpdated(IUnknown* row) override { return Note(L"CBUpdated " + RowText(row)); }
    STDMETHODIMP CBUpdatedCache(IUnknown* row) override { return Note(L"CBUpdatedCache " + RowText(row)); }
    STDMETHODIMP CBUnInstalled(IUnknown* row) override { return Note(L"CBUnInstalled " + RowText(row)); }
    STDMETHODIMP CBProgress(BSTR id, double percent, LONG* answer) override;
    STDMETHODIMP CBInstallResult(BSTR id, LONG success, LONG error) override;
    STDMETHODIMP CBProcessCreated(BSTR id) override { return Note(L"CBProcessCreated " + Text(id)); }
    STDMETHODIMP CBProcessCreatedFailed(BSTR id) override { return Note(L"CBProcessCreatedFailed " + Text(id)); }

    std::vector<std::wstring> Calls();
    // Waits (real time) until `count` install results have come.
    bool WaitForResults(size_t count, DWORD ms = 20000);
    LONG refs() const { return refs_; }
    LONG progressAnswer = 0;

private:
    static std::wstring Text(BSTR text) { return text ? text : L"(null)"; }
    static std::wstring RowText(IUnknown* row);
    HRESULT Note(const std::wstring& call);

    LONG refs_ = 0;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::wstring> calls_;
    size_t results_ = 0;
};

// The stand-in gryd.dll in its build folder, the script it plays and its journal.
class GrydStandIn {
public:
    GrydStandIn();
    ~GrydStandIn();
    const std::wstring& Folder() const { return folder_; }
    // Replaces the script (read at the next initGrydCore); lines end with "\n".
    void Script(const std::string& lines);
    std::vector<std::string> Journal() const;
    // Journal lines that begin with `prefix`.
    std::vector<std::string> JournalLines(const std::string& prefix) const;

private:
    cattest::TempFolder temp_;
    std::wstring folder_;
};

// An HKLM key made for the test and deleted with everything below it at the end; the key
// given as `path` is removed even when the test did not create it.
class MachineKey {
public:
    explicit MachineKey(std::wstring path);
    ~MachineKey();
    bool Set(const wchar_t* name, const std::wstring& value) const;
    const std::wstring& Path() const { return path_; }

private:
    std::wstring path_;
};

using wltest::Utf8;

// The game service starts only with its game library: puts the sample gamelib.dat in the
// program folder and names the folder as ProgramPath.
void ProvideGameLibrary(const cattest::ProgramFolder& program, const MachineKey& product);

// Polls (real time) until the condition holds; false after `ms`.
template <class Condition>
bool WaitUntil(Condition condition, DWORD ms = 10000) {
    const DWORD start = GetTickCount();
    while (!condition()) {
        if (GetTickCount() - start > ms) return false;
        Sleep(5);
    }
    return true;
}

// The common frame of the service tests: COM on the test thread, a program folder with
// the game library as ProgramPath, the stand-in as the game service; the client and the
// engine log are gone after each case.
class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    cattest::ProgramFolder program;
    MachineKey product{L"SOFTWARE\\Meridax\\Wareloom"};
    GrydStandIn standIn;
    RecordingCallback callback;
};

}  // namespace svctest
