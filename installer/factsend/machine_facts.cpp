// The machine facts as the system gives them: WMI for the board and the processor, the
// firmware text through the physical-memory section.
#include "report.h"

#include <objbase.h>
#include <wbemidl.h>
#include <winternl.h>

#include <cstring>

namespace factsend {
namespace {

// Owns one COM reference and gives it back when the scope ends, so RunQuery can return from any
// step without a cleanup path. Copying is off because two owners would release the same reference
// twice.
template <class T>
class ComRef {
public:
    ComRef() = default;
    ~ComRef() {
        if (p_) p_->Release();
    }
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;
    // Hands out the bare slot for a call that returns an interface. A pointer already held is
    // overwritten without a Release, so the object must be empty; RunQuery's loop gets this from a
    // fresh object per turn.
    T** Out() { return &p_; }
    T* operator->() const { return p_; }
    T* get() const { return p_; }

private:
    T* p_ = nullptr;
};

class Bstr {
public:
    explicit Bstr(const wchar_t* text) : b_(SysAllocString(text)) {}
    ~Bstr() { SysFreeString(b_); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    BSTR get() const { return b_; }

private:
    BSTR b_;
};

// Appends to `values` as it goes, so a failure halfway leaves the earlier rows in the list;
// QueryWmiValues clears it then.
bool RunQuery(const wchar_t* cls, const wchar_t* property, std::vector<std::wstring>* values) {
    ComRef<IWbemLocator> locator;
    if (FAILED(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                reinterpret_cast<void**>(locator.Out()))))
        return false;
    ComRef<IWbemServices> services;
    Bstr space(L"ROOT\\CIMV2");
    if (FAILED(locator->ConnectServer(space.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr, services.Out())))
        return false;
    // WMI works in another process and acts for the caller, which needs the impersonation level
    // set on this proxy before ExecQuery.
    if (FAILED(CoSetProxyBlanket(services.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                                 RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE)))
        return false;
    Bstr language(L"WQL");
    Bstr query((std::wstring(L"SELECT * FROM ") + cls).c_str());
    ComRef<IEnumWbemClassObject> objects;
    if (FAILED(services->ExecQuery(language.get(), query.get(), WBEM_FLAG_FORWARD_ONLY, nullptr, objects.Out())))
        return false;
    for (;;) {
        ComRef<IWbemClassObject> object;
        ULONG returned = 0;
        // The end of the rows is a success code with a count of zero, so the loop ends on
        // `returned`, not on `hr`.
        const HRESULT hr = objects->Next(static_cast<long>(WBEM_INFINITE), 1, object.Out(), &returned);
        if (FAILED(hr)) return false;
        if (returned == 0) break;
        VARIANT value;
        VariantInit(&value);
        if (FAILED(object->Get(property, 0, &value, nullptr, nullptr))) return false;
        if (V_VT(&value) == VT_NULL || V_VT(&value) == VT_EMPTY) {
            VariantClear(&value);
            return false;
        }
        // Converted in place, so a number comes back as text as well; a null BSTR counts as an
        // empty text.
        const bool text = SUCCEEDED(VariantChangeType(&value, &value, 0, VT_BSTR));
        if (text) values->push_back(V_BSTR(&value) ? V_BSTR(&value) : L"");
        VariantClear(&value);
        if (!text) return false;
    }
    return true;
}

using OpenSectionFunc = NTSTATUS(NTAPI*)(HANDLE*, ACCESS_MASK, OBJECT_ATTRIBUTES*);
using MapViewFunc = NTSTATUS(NTAPI*)(HANDLE, HANDLE, void**, ULONG_PTR, SIZE_T, LARGE_INTEGER*, SIZE_T*, DWORD, ULONG,
                                     ULONG);
using UnmapViewFunc = NTSTATUS(NTAPI*)(HANDLE, void*);
using InitStringFunc = void(NTAPI*)(UNICODE_STRING*, const wchar_t*);
using CloseFunc = NTSTATUS(NTAPI*)(HANDLE);

template <class F>
F Lookup(HMODULE module, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

}  // namespace

bool MachineFacts::QueryWmiValues(const wchar_t* cls, const wchar_t* property, std::vector<std::wstring>* values) {
    values->clear();
    // S_FALSE, COM already running on this thread, is a success too and needs its own
    // CoUninitialize. When the thread has another apartment model the call fails, the query still
    // runs in that apartment, and nothing is undone afterwards.
    const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    bool ok = false;
    try {
        // The COM references live inside RunQuery, so they are released before CoUninitialize
        // below, also when it throws.
        ok = RunQuery(cls, property, values);
    } catch (...) {
        ok = false;
    }
    if (SUCCEEDED(init)) CoUninitialize();
    if (!ok) values->clear();
    return ok;
}

std::string MachineFacts::ReadFirmwareText() {
    HMODULE ntdll = LoadLibraryW(L"ntdll.dll");
    if (!ntdll) return {};
    std::string text;
    auto openSection = Lookup<OpenSectionFunc>(ntdll, "ZwOpenSection");
    auto mapView = Lookup<MapViewFunc>(ntdll, "ZwMapViewOfSection");
    auto unmapView = Lookup<UnmapViewFunc>(ntdll, "ZwUnmapViewOfSection");
    auto initString = Lookup<InitStringFunc>(ntdll, "RtlInitUnicodeString");
    auto close = Lookup<CloseFunc>(ntdll, "ZwClose");
    if (openSection && mapView && unmapView && initString && close) {
        UNICODE_STRING name;
        initString(&name, L"\\Device\\PhysicalMemory");
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        HANDLE section = nullptr;
        if (openSection(&section, SECTION_MAP_READ, &attributes) >= 0 && section) {
            void* view = nullptr;
            LARGE_INTEGER offset;
            // The page starts at 0xFE000 and the text 0xC71 bytes into it, together 0xFEC71. The
            // bytes needed end at 3185 + 512 = 3697, inside the 4096 asked for.
            offset.QuadPart = 0xFE000;
            SIZE_T size = 4096;
            if (mapView(section, GetCurrentProcess(), &view, 0, 512, &offset, &size, 1 /* ViewShare */, 0,
                        PAGE_READONLY) >= 0 &&
                view) {
                // Only what the view really holds is read.
                if (size >= 0xC71 + 512) {
                    const char* at = static_cast<const char*>(view) + 0xC71;
                    // Copied out before the view is unmapped; the text ends at the first NUL or
                    // after 512 bytes.
                    text.assign(at, strnlen(at, 512));
                }
                unmapView(GetCurrentProcess(), view);
            }
            close(section);
        }
    }
    FreeLibrary(ntdll);
    return text;
}

}  // namespace factsend
