// The signature-merge library DRGMerge.DLL as the engine calls it: the merge object's slots, the
// callback through which the library reports files, and the two creators it exports by name.
// Every slot takes the object first (stdcall), so the layout is that of a COM-style table.
#pragma once

#include <windows.h>

#include <cstdint>

namespace ZELUP {

// Slot 0: a file the merge needs from the server; 1: a file it produced; 2: a file it no longer
// wants; 3: nothing the engine uses. Each answers 0.
class ISignMergeCallbackW {
public:
    virtual int32_t STDMETHODCALLTYPE NeedFile(const wchar_t* path, int32_t a, int32_t b) = 0;
    virtual int32_t STDMETHODCALLTYPE ProducedFile(const wchar_t* path, int32_t a, const wchar_t* second) = 0;
    virtual int32_t STDMETHODCALLTYPE DroppedFile(const wchar_t* path) = 0;
    virtual int32_t STDMETHODCALLTYPE Other(const wchar_t* a, const wchar_t* b, const wchar_t* c) = 0;

protected:
    ~ISignMergeCallbackW() = default;
};

// Three 32-bit numbers; an automatic run hands {12, 50, 160}.
struct SignMergeThrottle {
    uint32_t first;
    uint32_t second;
    uint32_t third;
};
static_assert(sizeof(SignMergeThrottle) == 12, "the library reads three 32-bit numbers");

class ISignMerge {
public:
    virtual void STDMETHODCALLTYPE Release() = 0;                                            // 0
    virtual int32_t STDMETHODCALLTYPE Reserved1() = 0;                                       // 1
    virtual int32_t STDMETHODCALLTYPE Init(ISignMergeCallbackW* callback, const wchar_t* programFolder,
                                           const wchar_t* workFolder, int32_t zero1, const wchar_t* signatureFolder,
                                           int32_t zero2) = 0;                               // 2
    virtual int32_t STDMETHODCALLTYPE End() = 0;                                             // 3
    virtual int32_t STDMETHODCALLTYPE PrepareSignatures() = 0;                               // 4
    virtual int32_t STDMETHODCALLTYPE Merge() = 0;                                           // 5
    virtual int32_t STDMETHODCALLTYPE Reserved6() = 0;                                       // 6
    virtual int32_t STDMETHODCALLTYPE Reserved7() = 0;                                       // 7
    virtual int32_t STDMETHODCALLTYPE RemoveGarbageFileIn(const wchar_t* programFolder) = 0;  // 8
    virtual int32_t STDMETHODCALLTYPE Reserved9() = 0;                                       // 9
    virtual int32_t STDMETHODCALLTYPE RemoveGarbageFile() = 0;                               // 10
    virtual int32_t STDMETHODCALLTYPE SetThrottle(const SignMergeThrottle* throttle) = 0;   // 11

protected:
    ~ISignMerge() = default;
};

// "CreateSignMergeInstance"(1, &object): 0 with an object on success.
using CreateSignMergeInstanceFn = int32_t(WINAPI*)(int32_t kind, ISignMerge** object);
// "CreateWithRemoveSignMergeObj"(&object): success when the object is set.
using CreateWithRemoveSignMergeObjFn = int32_t(WINAPI*)(ISignMerge** object);

}  // namespace ZELUP
