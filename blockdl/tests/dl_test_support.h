// Helpers of the downloader's tests: temp folders, the servers' byte pattern, callbacks.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "downloader.h"
#include "test_env.h"

namespace dltest {

// A fresh empty folder under the temp folder, removed with its files when destroyed.
class TempDir {
public:
    const std::wstring& Path() const { return folder_.path(); }
    std::wstring File(const wchar_t* name) const { return folder_.Path(name); }

private:
    wltest::TempFolder folder_;
};

// Byte i of every file that range_faults.py serves.
std::string Pattern(size_t start, size_t count);
bool Exists(const std::wstring& path);
std::string Read(const std::wstring& path);
bool WriteFileBytes(const std::wstring& path, const std::string& bytes);
std::wstring Widen(const std::string& s);

// A callback that records what it saw and may act on each progress notice.
class RecordingCallBack : public IDownloadCallBack {
public:
    HRESULT STDMETHODCALLTYPE OnSpeed(LONG kind, double* speed, void* cookie) override;
    HRESULT STDMETHODCALLTYPE OnProgress(ULONG total, ULONG received, void* cookie) override;

    std::function<void(ULONG total, ULONG received)> onProgress;
    int speedCalls = 0;
    LONG lastKind = 0;
    int progressCalls = 0;
    ULONG lastTotal = 0, lastReceived = 0, maxReceived = 0;
    void* lastCookie = nullptr;
    bool cookieMismatch = false;
    void* expectCookie = nullptr;
};

}  // namespace dltest
