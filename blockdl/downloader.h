// The downloader's interfaces as the store sees them. Slot order is fixed: the store calls
// through these vtables across the DLL boundary.
#pragma once

#include <windows.h>
#include <unknwn.h>

// {D845976C-A870-4BF2-93C7-4827CA571824}
inline const GUID IID_IZelDownloader = {0xD845976C, 0xA870, 0x4BF2, {0x93, 0xC7, 0x48, 0x27, 0xCA, 0x57, 0x18, 0x24}};
// The class id the store passes (not examined).
inline const GUID CLSID_ZelDownloader = {0xE57A7070, 0xC82B, 0x47D7, {0x99, 0xCE, 0xC4, 0xE6, 0x12, 0x82, 0x6C, 0xB9}};

class IDownloadCallBack {
public:
    virtual HRESULT STDMETHODCALLTYPE OnSpeed(LONG kind, double* kibPerSecond, void* cookie) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnProgress(ULONG totalSize, ULONG received, void* cookie) = 0;
};

class IDownloader {
public:
    virtual ~IDownloader() {}
    // 1 when every block is complete and the file is at its target name, else 0.
    virtual int STDMETHODCALLTYPE Download(const wchar_t* url, const wchar_t* target, LONG* result) = 0;
    virtual int STDMETHODCALLTYPE Pause() = 0;
    virtual int STDMETHODCALLTYPE Resume() = 0;
    virtual int STDMETHODCALLTYPE Stop() = 0;
    virtual void STDMETHODCALLTYPE SetCallBack(IDownloadCallBack* callback, void* cookie) = 0;
};

class IMultiDownloader : public IDownloader {
public:
    virtual void STDMETHODCALLTYPE SetConnectionCount(LONG count) = 0;
    // The HTTP status of the answer that ended the last Download with an error status
    // (its result then CURLE_HTTP_RETURNED_ERROR); 0 when no answer did.
    virtual LONG STDMETHODCALLTYPE GetErrorStatus() = 0;
};

class IZelDownloader : public IUnknown {
public:
    virtual ~IZelDownloader() {}
    virtual HRESULT STDMETHODCALLTYPE Initialize() = 0;
    virtual HRESULT STDMETHODCALLTYPE UnInitialize() = 0;
    virtual HRESULT STDMETHODCALLTYPE SetOption(LONG value) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateDownloader(IDownloader** out) = 0;
    virtual HRESULT STDMETHODCALLTYPE ReleaseDownloader(IDownloader* downloader) = 0;
};

// Results of Download beyond libcurl's own codes.
enum : LONG {
    kDlErrFdSet = -30,
    kDlErrSelect = -40,
    kDlErrMultiMessage = -50,
};
