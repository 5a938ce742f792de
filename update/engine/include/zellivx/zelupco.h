// The objects the engine takes from the outside text library zelupco.dll through its
// DllGetClassObject, fixed by how the engine calls them. Slot 3 is a destructor with a
// delete flag; slots named Reserved are not called by the engine.
#pragma once

#include <windows.h>

namespace ZELUP {

// {2AD430EF-4F39-4D05-9851-CAF6642974C9}
constexpr GUID kIidZelLangCall = {0x2AD430EF, 0x4F39, 0x4D05, {0x98, 0x51, 0xCA, 0xF6, 0x64, 0x29, 0x74, 0xC9}};
// {254A8094-900A-4932-A623-F78BE964A9BD}
constexpr GUID kIidPolicyFilter = {0x254A8094, 0x900A, 0x4932, {0xA6, 0x23, 0xF7, 0x8B, 0xE9, 0x64, 0xA9, 0xBD}};
// {100FFB10-1134-44C1-AE79-6AA92AC64457}
constexpr GUID kIidGroupFile = {0x100FFB10, 0x1134, 0x44C1, {0xAE, 0x79, 0x6A, 0xA9, 0x2A, 0xC6, 0x44, 0x57}};

class IZelLangCall : public IUnknown {
public:
    virtual void STDMETHODCALLTYPE Destroy(int deleteFlag) = 0;
    virtual HRESULT STDMETHODCALLTYPE Initialize() = 0;
    virtual HRESULT STDMETHODCALLTYPE Uninitialize() = 0;
    // Negative: the buffer is too small or the key/number unknown.
    virtual HRESULT STDMETHODCALLTYPE GetTextByKey(wchar_t* buffer, int capacity, const wchar_t* key) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTextById(wchar_t* buffer, int capacity, int number) = 0;
    // One log line, a NUL-terminated text; 0 when written.
    virtual HRESULT STDMETHODCALLTYPE WriteLog(const wchar_t* line) = 0;
};

class IPolicyFilter : public IUnknown {
public:
    virtual void STDMETHODCALLTYPE Destroy(int deleteFlag) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved4() = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved5() = 0;
    // 0: the named filter is set.
    virtual HRESULT STDMETHODCALLTYPE QueryValue(const wchar_t* name, void* data) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetValue(const wchar_t* name, const wchar_t* value) = 0;
};

class IGroupFile : public IUnknown {
public:
    virtual void STDMETHODCALLTYPE Destroy(int deleteFlag) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved4() = 0;
    virtual HRESULT STDMETHODCALLTYPE Load(const wchar_t* kidPath) = 0;
    virtual HRESULT STDMETHODCALLTYPE Unload() = 0;
    virtual HRESULT STDMETHODCALLTYPE Verify() = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved8() = 0;
    virtual HRESULT STDMETHODCALLTYPE NotifyFile(const wchar_t* path) = 0;
    virtual HRESULT STDMETHODCALLTYPE Enter() = 0;
    virtual HRESULT STDMETHODCALLTYPE Leave() = 0;
};

}  // namespace ZELUP
