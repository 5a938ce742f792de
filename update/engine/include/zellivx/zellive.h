// The public interface of zellivx.dll: the update object IZellive, the callback interfaces
// the engine reports through, their event record and the proxy record that crosses to the
// caller. The upgrade program builds against this header too.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace ZELUP {

// {A2B79F67-A177-458F-9015-C2B8C0E654BC}
constexpr GUID kIidZellive = {0xA2B79F67, 0xA177, 0x458F, {0x90, 0x15, 0xC2, 0xB8, 0xC0, 0xE6, 0x54, 0xBC}};
// {88EE7ED7-547E-47E6-957E-CF41F5D5399B}
constexpr GUID kIidZelliveCfg = {0x88EE7ED7, 0x547E, 0x47E6, {0x95, 0x7E, 0xCF, 0x41, 0xF5, 0xD5, 0x39, 0x9B}};
// {08D9C551-8062-46B8-8B51-1343F13EFE3D} and {0CC14037-1D20-41C2-9318-DE89D6B83412}
constexpr GUID kIidServiceCallClient = {0x08D9C551, 0x8062, 0x46B8, {0x8B, 0x51, 0x13, 0x43, 0xF1, 0x3E, 0xFE, 0x3D}};
constexpr GUID kIidServiceCallClient2 = {0x0CC14037, 0x1D20, 0x41C2, {0x93, 0x18, 0xDE, 0x89, 0xD6, 0xB8, 0x34, 0x12}};

// The store's product, as the upgrade program names it to QueryProduct.
constexpr wchar_t kStoreProductId[] = L"{7A4B23C8-3C71-4fe0-97B2-613F8F94D0C9}";

#pragma pack(push, 4)
// The proxy record: 392 bytes, laid out as the caller reads it from OnSetting code 3.
struct KPROXY_SETTING {
    uint32_t use;            // 1 when a proxy is in use
    uint32_t method;         // 0 none, 1 the browser's settings, 2 the record's host and port
    uint32_t mode;           // 1 HTTP, 4, 5 SOCKS
    uint32_t browserEnable;  // the browser's "ProxyEnable" with method 1
    uint32_t authorization;  // 1 when user name and password are sent
    wchar_t host[81];
    uint16_t pad;
    uint32_t port;
    wchar_t user[51];
    wchar_t password[51];
};
#pragma pack(pop)
static_assert(sizeof(KPROXY_SETTING) == 392, "KPROXY_SETTING is 392 bytes");
static_assert(offsetof(KPROXY_SETTING, host) == 20 && offsetof(KPROXY_SETTING, pad) == 182 &&
                  offsetof(KPROXY_SETTING, port) == 184 && offsetof(KPROXY_SETTING, user) == 188 &&
                  offsetof(KPROXY_SETTING, password) == 290,
              "KPROXY_SETTING offsets");

// The event record: lives on the sender's stack for one call.
struct UpdateEventData {
    int32_t type;  // 0: no value; else the tag of the value record
    void* value;
    int32_t size;  // of the value record in bytes
};

struct EventText {  // type 8
    int32_t tag;
    const wchar_t* text;
};
struct EventNumber {  // type 9
    int32_t tag;
    alignas(8) double number;
};
struct EventChannelReport {  // type 11
    int32_t tag;
    uint32_t channel;
    wchar_t name[128];
    int32_t pendingSize;
};
// Type 12: files still in use (re-update pass event 43).
struct EventInUseRecord {
    int32_t tag;
    int32_t restart;  // restart items held, or the stopper's reboot flag
    int32_t show;     // the user can help by closing programs
    const wchar_t* prompt;
    int32_t promptLength;  // in characters
    int32_t zero[3];
};
// Type 14: the result of the re-update pass (event 44).
struct EventPassResult {
    int32_t tag;
    int32_t restart;
    int32_t result;  // 1 when nothing failed
    int32_t zero[3];
};
// Type 15: a stage failed before the apply.
struct EventFailureReport {
    int32_t tag;
    int32_t one;
    int32_t failureStage;
    int32_t errorCode;
    int32_t zero[10];
};
// Type 16: the signature report.
struct EventSignatureReport {
    int32_t tag;
    const wchar_t* version;  // or null
    int32_t newSignatures;
    int32_t zero[10];
};

// The download stage's records: type 2 transfer progress, type 3 one file announced, type 5
// the stage's total, type 6 one file's result.
struct EventTransferProgress {
    int32_t tag;
    int32_t total;
    int32_t done;
};
struct EventFileAnnounce {
    int32_t tag;
    int32_t size;  // "FS"
    wchar_t name[128];
    wchar_t channel[128];
};
struct EventDownloadTotal {
    int32_t tag;
    int32_t total;
};
struct EventFileResult {
    int32_t tag;
    int32_t size;    // "SFS"
    int32_t result;  // 1 ready, 0 failed
};
static_assert(sizeof(EventFileAnnounce) == 520, "type 3 is 520 bytes");
static_assert(sizeof(EventTransferProgress) == 12 && sizeof(EventDownloadTotal) == 8 && sizeof(EventFileResult) == 12,
              "types 2, 5 and 6");
#if defined(_M_IX86) || defined(__i386__)
static_assert(sizeof(EventText) == 8, "type 8 is 8 bytes");
static_assert(sizeof(EventChannelReport) == 268, "type 11 is 268 bytes");
static_assert(sizeof(EventInUseRecord) == 32, "type 12 is 32 bytes");
static_assert(sizeof(EventPassResult) == 24, "type 14 is 24 bytes");
static_assert(sizeof(EventFailureReport) == 56, "type 15 is 56 bytes");
static_assert(sizeof(EventSignatureReport) == 52, "type 16 is 52 bytes");
#endif
static_assert(sizeof(EventNumber) == 16, "type 9 is 16 bytes");

// The callback interfaces: plain abstract classes, every method answers an int32.
class IKAnalyzeCallBack {
public:
    virtual int32_t STDMETHODCALLTYPE OnAnalyzeError(int32_t code, UpdateEventData* data) = 0;

protected:
    ~IKAnalyzeCallBack() = default;
};
class IKDownloadCallBack {
public:
    virtual int32_t STDMETHODCALLTYPE OnDownloadError(int32_t code, UpdateEventData* data) = 0;

protected:
    ~IKDownloadCallBack() = default;
};
class IKUpdateCallBack {
public:
    virtual int32_t STDMETHODCALLTYPE OnUpdateEvent(int32_t code, UpdateEventData* data) = 0;

protected:
    ~IKUpdateCallBack() = default;
};
class IKUpvaneCallBack : public IKAnalyzeCallBack, public IKDownloadCallBack, public IKUpdateCallBack {
public:
    virtual int32_t STDMETHODCALLTYPE OnNotify(int32_t code, UpdateEventData* data) = 0;
    virtual int32_t STDMETHODCALLTYPE OnSetting(int32_t code, UpdateEventData* data) = 0;

protected:
    ~IKUpvaneCallBack() = default;
};

// The update object. Slot 3 is a plain virtual method taking the delete flag.
class IZellive : public IUnknown {
public:
    static const GUID& Iid() { return kIidZellive; }
    virtual void STDMETHODCALLTYPE Destroy(int deleteFlag) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryProduct(const wchar_t* productId, int32_t* out, int32_t reserved) = 0;
    virtual HRESULT STDMETHODCALLTYPE Initialize(const wchar_t* commandLine) = 0;
    virtual HRESULT STDMETHODCALLTYPE Uninitialize() = 0;
    virtual HRESULT STDMETHODCALLTYPE SetCallBack(IKUpvaneCallBack* callback) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetOption(const wchar_t* option) = 0;
    virtual HRESULT STDMETHODCALLTYPE ReportSettings() = 0;
    virtual HRESULT STDMETHODCALLTYPE CheckUpdate() = 0;
    virtual HRESULT STDMETHODCALLTYPE DownloadFiles() = 0;
    virtual HRESULT STDMETHODCALLTYPE UpdateFiles() = 0;
    virtual HRESULT STDMETHODCALLTYPE ReUpdate(int32_t mode) = 0;
    virtual HRESULT STDMETHODCALLTYPE FlashPrograms() = 0;
    virtual HRESULT STDMETHODCALLTYPE HasIndexFile(const wchar_t* folder) = 0;
    virtual HRESULT STDMETHODCALLTYPE CopyToFolder(const wchar_t* folder) = 0;
    virtual HRESULT STDMETHODCALLTYPE TestConnection(int32_t kind) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved18(int32_t a, int32_t b) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved19(int32_t a, int32_t b) = 0;
};

class IZelliveCfg : public IUnknown {
public:
    static const GUID& Iid() { return kIidZelliveCfg; }
    virtual void STDMETHODCALLTYPE Destroy(int deleteFlag) = 0;
    virtual HRESULT STDMETHODCALLTYPE Apply() = 0;
};

using DllGetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);

}  // namespace ZELUP
