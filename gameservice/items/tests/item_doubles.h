// Doubles around a game item: a sandbox event sink that records what it is told, a
// configuration object with a cache folder of the test's own, a host lookup, and an item
// double for the package callback.
#pragma once
#include <windows.h>

#include <mutex>
#include <string>
#include <vector>

#include "flow_stats.h"
#include "game_item.h"
#include "sandbox_doubles.h"
#include "sandbox_sink.h"
#include "test_env.h"

namespace grydtest {

// Items and callbacks report here, possibly from another thread, while a test reads. One lock
// guards both lists, and the getters return copies, so a caller never walks a list that is still
// growing. The answers to questions are fixed; the 5 for entries and the 1 for dependencies differ
// from what the package callback gives without a sink (0 and 4), so a test can tell who answered.
class RecordingSink final : public StackObject<ISandboxEventSink> {
public:
    struct State {
        int type, kind;
        UINT32 a, b;
        std::wstring id;
        // Set together with progress, so a report without a record can be told from one whose
        // fields are all zero.
        bool hasProgress = false;
        DownloadProgress progress = {};  // the record of a (10, 2) report
    };
    STDMETHODIMP QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    STDMETHODIMP onNotify(IGrydGameItem*) override {
        Note("notify");
        return S_OK;
    }
    STDMETHODIMP reserved4(LONG_PTR, LONG_PTR, LONG_PTR, LONG_PTR) override { return S_OK; }
    // Package states are kept as structured values, apart from the text notes, because tests
    // compare their numbers and ids.
    STDMETHODIMP onPackageState(IGrydGameItem* app, int type, int kind, UINT32 a, UINT32 b, void* record) override {
        BSTR id = nullptr;
        // The item is asked before the lock is taken, so no foreign code runs while it is held.
        // Without an item, or when the id cannot be had, id stays null and is stored as an empty
        // text.
        if (app) app->getAppId(&id);
        {
            std::lock_guard<std::mutex> hold(lock_);
            State state{type, kind, a, b, id ? id : L""};
            // The record is an untyped pointer, read as DownloadProgress only for type 10, kind 2.
            // It is copied because it belongs to the caller and may not outlive this call.
            if (type == 10 && kind == 2 && record) {
                state.hasProgress = true;
                state.progress = *static_cast<const DownloadProgress*>(record);
            }
            states_.push_back(state);
        }
        // Accepts null, so the case without an id needs no branch.
        SysFreeString(id);
        // Whatever the test has put in stateAnswer, so it can check that the value travels back to
        // the caller unchanged.
        return stateAnswer;
    }
    STDMETHODIMP onDeleteDone(int, const wchar_t*) override { return S_OK; }
    STDMETHODIMP onEntries(IGrydGameItem*, unsigned count, void*, short* out) override {
        Note("entries " + std::to_string(count));
        *out = 5;
        return S_OK;
    }
    STDMETHODIMP onQuery(IGrydGameItem*, int, int, double, int, short* out) override {
        Note("query");
        *out = 6;
        return S_OK;
    }
    STDMETHODIMP onSignal(IGrydGameItem*, short* out) override {
        Note("signal");
        *out = -1;
        return S_OK;
    }
    STDMETHODIMP onDependencies(IGrydGameItem*, unsigned count, const ZavoDependencyEntry*, int* out) override {
        Note("deps " + std::to_string(count));
        *out = 1;
        return S_OK;
    }
    STDMETHODIMP onProgress(IGrydGameItem*, int phase, int step, UINT32, UINT32) override {
        Note("progress " + std::to_string(phase) + " " + std::to_string(step));
        return S_OK;
    }
    // Neither question is noted and neither answer is written: the caller's value stays as it was.
    STDMETHODIMP onQueryA(IGrydGameItem*, int, int*) override { return S_OK; }
    STDMETHODIMP onQueryB(IGrydGameItem*, int, int*) override { return S_OK; }

    std::vector<State> States() {
        std::lock_guard<std::mutex> hold(lock_);
        return states_;
    }
    // "type kind a b" of every package state, in order.
    std::vector<std::string> StateTexts() {
        std::vector<std::string> out;
        // a and b are unsigned but are printed as signed, so 0xFFFFFFFF reads as "-1".
        for (const State& s : States())
            out.push_back(std::to_string(s.type) + " " + std::to_string(s.kind) + " " +
                          std::to_string(static_cast<int>(s.a)) + " " + std::to_string(static_cast<int>(s.b)));
        return out;
    }
    std::vector<std::string> Notes() {
        std::lock_guard<std::mutex> hold(lock_);
        return notes_;
    }
    // Both lists are emptied under one lock. stateAnswer is kept, so a test's chosen answer
    // survives a restart of the recording.
    void Clear() {
        std::lock_guard<std::mutex> hold(lock_);
        states_.clear();
        notes_.clear();
    }
    HRESULT stateAnswer = S_OK;

private:
    // Takes the lock itself, so it must not be called with the lock held: std::mutex cannot be
    // locked twice by one thread.
    void Note(const std::string& text) {
        std::lock_guard<std::mutex> hold(lock_);
        notes_.push_back(text);
    }
    std::mutex lock_;
    std::vector<State> states_;
    std::vector<std::string> notes_;
};

// Only the cache folder works here; proxy and sandbox settings answer E_NOTIMPL and leave their
// arguments untouched. A test picks the folder by setting the cache field.
class FakeConfigure final : public StackObject<GrydConfigure> {
public:
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_GrydConfigure)) {
            *out = static_cast<GrydConfigure*>(this);
            // A successful QueryInterface hands out a reference that the caller must release.
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP ensureCacheDirectory() override { return S_OK; }
    STDMETHODIMP setCacheDirectory(const wchar_t*) override { return S_OK; }
    STDMETHODIMP getCacheDirectory(BSTR* out, int create) override {
        // An empty path stands for a configuration without a cache folder. The out value is not
        // written then, so callers must look at the result first.
        if (cache.empty()) return E_FAIL;
        // Makes the last level only, and an existing folder is no error. The path returned next is
        // a new BSTR that the caller frees.
        if (create) CreateDirectoryW(cache.c_str(), nullptr);
        *out = SysAllocString(cache.c_str());
        return S_OK;
    }
    STDMETHODIMP getServerProxyInfo(ServerProxyInfo*) override { return E_NOTIMPL; }
    STDMETHODIMP putServerProxyInfo(ServerProxyInfo*) override { return E_NOTIMPL; }
    STDMETHODIMP putSandboxSetting(LONG_PTR) override { return E_NOTIMPL; }
    STDMETHODIMP setSandboxSwitch(int) override { return E_NOTIMPL; }
    std::wstring cache;
};

// Every lookup fails with E_NOTIMPL, so an item linked to it gets no entry path from the host.
class FakeHostLookup final : public ::GrydHostLookup {
public:
    HRESULT STDMETHODCALLTYPE lookupEntryPath(const wchar_t*, BSTR, BSTR*) override { return E_NOTIMPL; }
};

// Every item method answering plainly; lives on the stack.
class ItemDoubleBase : public StackObject<IGrydGameItem> {
public:
    // Lives on the stack and offers no other interface. Most methods answer E_NOTIMPL without
    // touching their out values, so a derived double overrides just what its test needs.
    STDMETHODIMP QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    STDMETHODIMP getAppId(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP getAppName(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP getLoadState(int*) override { return E_NOTIMPL; }
    STDMETHODIMP run(LaunchRequest*) override { return E_NOTIMPL; }
    STDMETHODIMP isIdle(int*) override { return E_NOTIMPL; }
    STDMETHODIMP close(int) override { return E_NOTIMPL; }
    STDMETHODIMP removeData(int) override { return E_NOTIMPL; }
    STDMETHODIMP cancel() override { return S_OK; }
    // The HRESULT serves as a flag here, with 0 for no. E_NOTIMPL would be non-zero and read as a
    // cancelled item; isReady below follows the same pattern.
    STDMETHODIMP isCancelled() override { return 0; }
    STDMETHODIMP update(int) override { return E_NOTIMPL; }
    STDMETHODIMP getEntryPath(BSTR, BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP setDownloadActive(int) override { return S_OK; }
    STDMETHODIMP isReady() override { return 0; }
    STDMETHODIMP setPackageProperty(BSTR, BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP setPackageValue(BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP getPackageProperty(BSTR, int*) override { return E_NOTIMPL; }
    STDMETHODIMP install(const wchar_t*, int) override { return E_NOTIMPL; }
    STDMETHODIMP pauseDownload() override { return S_OK; }
    STDMETHODIMP resumeDownload() override { return S_OK; }
    STDMETHODIMP getIcon(BSTR*, IUnknown*) override { return E_NOTIMPL; }
};

// An item for the package callback: its id, a cancel flag and the download flag it is given.
class CallbackItem final : public ItemDoubleBase {
public:
    explicit CallbackItem(const wchar_t* id) : id_(id) {}
    // A fresh string for each call, owned by the caller, so the item's own copy of the id is not
    // exposed.
    STDMETHODIMP getAppId(BSTR* out) override {
        *out = SysAllocString(id_.c_str());
        return S_OK;
    }
    // Read on each call, so a test can cancel and resume in the middle by changing the field.
    STDMETHODIMP isCancelled() override { return cancelled; }
    STDMETHODIMP setDownloadActive(int value) override {
        downloadActive = value;
        return S_OK;
    }
    LONG cancelled = 0;
    // -1 is neither of the values 0 and 1 that the callback passes, so it shows that the flag was
    // not set yet.
    int downloadActive = -1;

private:
    std::wstring id_;
};

// The records of lwflow.dat (under the test's base folder), by id.
inline std::vector<gryd::FlowStatRecord> FlowRecords(const std::wstring& base) {
    std::vector<gryd::FlowStatRecord> out;
    std::string bytes;
    // A missing file gives the same empty list as a file without records. A test that cares about
    // the difference has to look for the file itself.
    if (!wltest::ReadWholeFile(base + L"\\Lorrow\\common\\lwflow.dat", &bytes)) return out;
    // Records begin after the first 8 bytes and have a fixed size. The condition admits whole
    // records only, so an incomplete one at the end is left out and Decode does not read past the
    // buffer.
    for (size_t at = 8; at + gryd::kFlowRecordSize <= bytes.size(); at += gryd::kFlowRecordSize)
        out.push_back(gryd::FlowStatRecord::Decode(reinterpret_cast<const unsigned char*>(bytes.data() + at)));
    return out;
}

}  // namespace grydtest
