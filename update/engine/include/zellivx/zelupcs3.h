// The object the engine takes from the outside version-check component zelupcs3.dll through
// its DllGetClassObject, fixed by how the engine calls it. Slot 3 is not called by the engine.
// Every slot answers an int32.
#pragma once

#include <windows.h>

#include <cstdint>

namespace ZELUP {

// {AA81B702-A36B-4E52-B9A0-DB5C9C00FA8A}
constexpr GUID kIidVersionCheck = {0xAA81B702, 0xA36B, 0x4E52, {0xB9, 0xA0, 0xDB, 0x5C, 0x9C, 0x00, 0xFA, 0x8A}};
constexpr int kVersionCheckTextCapacity = 260;  // characters of every text buffer

class IVersionCheck : public IUnknown {
public:
    virtual int32_t STDMETHODCALLTYPE Reserved3() = 0;
    // `request` is the engine's HTTP request object (LOGICAL::IHttpRequest2); 0: ready.
    virtual int32_t STDMETHODCALLTYPE Initialize(const wchar_t* productList, void* request) = 0;
    virtual int32_t STDMETHODCALLTYPE Uninitialize(int32_t selfUpdatePending) = 0;
    virtual int32_t STDMETHODCALLTYPE SetInstallText(const wchar_t* text, int32_t a, int32_t b, int32_t c) = 0;
    virtual int32_t STDMETHODCALLTYPE BeginCheck(int32_t autorun, int32_t forced, int32_t mode) = 0;
    virtual int32_t STDMETHODCALLTYPE DownloadEnded() = 0;
    // Non-zero: the download may go on.
    virtual int32_t STDMETHODCALLTYPE PreDownload(const wchar_t* productList, int32_t totalBytes, int32_t omitIndex,
                                                  int32_t mode) = 0;
    virtual int32_t STDMETHODCALLTYPE RunFinished() = 0;
    // 0: *value is valid.
    virtual int32_t STDMETHODCALLTYPE Query(int32_t key, int32_t* value) = 0;
    // `size` in characters, in and out.
    virtual int32_t STDMETHODCALLTYPE GetProductText(wchar_t* buffer, int32_t* size) = 0;
    virtual int32_t STDMETHODCALLTYPE GetNoticeText(int32_t kind, int32_t* number, wchar_t* buffer, int32_t* size) = 0;
    virtual int32_t STDMETHODCALLTYPE Notify(int32_t a, int32_t b, int32_t c) = 0;
    virtual int32_t STDMETHODCALLTYPE GetReportText(wchar_t* buffer, int32_t* size) = 0;
};

}  // namespace ZELUP
