/*
 * Hashes a seed stored in the registry together with hardware text into one identifier for the PC.
 * GenUUID gets the seed and a mode from ReadSeed, and the mode decides which part functions supply
 * the text that is hashed. A part function asks the current HardwareSource on its first call, cuts
 * the answer to a bounded text and keeps it in g_parts. GetMachineIdString keeps the finished id
 * in the same way under a second lock, and SetHardwareSource empties both stores. A failed
 * hardware read gives empty or filler text rather than an error, so an id still comes out.
 */
#include "machine_identity.h"

#include <iphlpapi.h>
#include <objbase.h>
#include <wbemidl.h>
#include <winioctl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "hash_routines.h"

namespace gryd {

const wchar_t kIdentityKey[] =
    L"CLSID\\{4A27A907-4DBE-438b-B827-573144ACA3DE}\\Implemented Categories\\{5B44B39A-2618-4685-8896-FAA8D9FEF1F6}";

namespace {

std::string Narrow(const wchar_t* text) {
    if (!text) return std::string();
    // With -1 as the source length the count includes the closing NUL, so 0 is a failure and 1 is
    // an empty text; both end as an empty string.
    const int n = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return std::string();
    std::string out(n - 1, '\0');
    WideCharToMultiByte(CP_ACP, 0, text, -1, &out[0], n, nullptr, nullptr);
    return out;
}

// Property `property` of every object of `wmiClass` in ROOT\CIMV2.
std::vector<std::string> QueryWmi(const wchar_t* wmiClass, const wchar_t* property) {
    std::vector<std::string> values;
    // COM may already run on this thread in another mode. The call then fails, but the query can
    // still work, so the result only decides whether CoUninitialize is owed at the end.
    const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    IWbemLocator* locator = nullptr;
    IWbemServices* services = nullptr;
    IEnumWbemClassObject* objects = nullptr;
    if (SUCCEEDED(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                   reinterpret_cast<void**>(&locator)))) {
        BSTR ns = SysAllocString(L"ROOT\\CIMV2");
        // The proxy needs its own authentication and impersonation settings before ExecQuery. If
        // they cannot be set, no query is made, and services is still released further down.
        if (SUCCEEDED(locator->ConnectServer(ns, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services)) &&
            SUCCEEDED(CoSetProxyBlanket(services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                                        RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE))) {
            BSTR language = SysAllocString(L"WQL");
            BSTR query = SysAllocString((std::wstring(L"SELECT * FROM ") + wmiClass).c_str());
            if (SUCCEEDED(services->ExecQuery(language, query, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY,
                                              nullptr, &objects))) {
                for (;;) {
                    IWbemClassObject* object = nullptr;
                    ULONG got = 0;
                    // A forward-only enumerator is read once, one object at a time. Anything but
                    // S_OK, whether the end or an error, stops the loop and keeps the values
                    // collected so far.
                    if (objects->Next(WBEM_INFINITE, 1, &object, &got) != S_OK || got == 0) break;
                    VARIANT value;
                    VariantInit(&value);
                    // A property that is null or not a string adds no entry, so the list can be
                    // shorter than the number of objects.
                    if (SUCCEEDED(object->Get(property, 0, &value, nullptr, nullptr)) && value.vt == VT_BSTR)
                        values.push_back(Narrow(value.bstrVal));
                    VariantClear(&value);
                    object->Release();
                }
                objects->Release();
            }
            SysFreeString(query);
            SysFreeString(language);
        }
        SysFreeString(ns);
        if (services) services->Release();
        locator->Release();
    }
    if (SUCCEEDED(init)) CoUninitialize();
    return values;
}

// This and ObjectAttributes are passed straight to ntdll, so field order and sizes must match the
// native structures.
struct UnicodeString {
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
};
struct ObjectAttributes {
    ULONG Length;
    HANDLE RootDirectory;
    UnicodeString* ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
};
using ZwOpenSectionFn = LONG(WINAPI*)(HANDLE*, ACCESS_MASK, ObjectAttributes*);
using ZwMapViewOfSectionFn = LONG(WINAPI*)(HANDLE, HANDLE, PVOID*, ULONG_PTR, SIZE_T, LARGE_INTEGER*, SIZE_T*, DWORD,
                                           ULONG, ULONG);
using ZwUnmapViewOfSectionFn = LONG(WINAPI*)(HANDLE, PVOID);
using RtlInitUnicodeStringFn = VOID(WINAPI*)(UnicodeString*, PCWSTR);
using ZwCloseFn = LONG(WINAPI*)(HANDLE);

template <class T>
bool Find(HMODULE module, const char* name, T* out) {
    *out = reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    return *out != nullptr;
}

class MachineHardware final : public HardwareSource {
public:
    std::vector<std::string> BoardSerials() override { return QueryWmi(L"Win32_BaseBoard", L"SerialNumber"); }
    std::vector<std::string> ProcessorIds() override { return QueryWmi(L"Win32_Processor", L"ProcessorId"); }

    std::vector<AdapterFact> Adapters() override {
        std::vector<AdapterFact> out;
        // Room for four records is a first guess. On overflow the call writes the needed size into
        // size, and the second attempt uses exactly that.
        ULONG size = sizeof(IP_ADAPTER_INFO) * 4;
        std::vector<unsigned char> buffer(size);
        DWORD rc = GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data()), &size);
        if (rc == ERROR_BUFFER_OVERFLOW) {
            buffer.resize(size);
            rc = GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data()), &size);
        }
        if (rc != NO_ERROR) return out;
        for (auto* a = reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data()); a; a = a->Next) {
            AdapterFact fact;
            fact.description = a->Description;
            std::memset(fact.address, 0, 6);
            // A longer hardware address is cut to six bytes, and a shorter one keeps the zeros set
            // above as padding.
            std::memcpy(fact.address, a->Address, a->AddressLength < 6 ? a->AddressLength : 6);
            out.push_back(fact);
        }
        return out;
    }

    std::string BiosArea() override {
        HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        ZwOpenSectionFn open;
        ZwMapViewOfSectionFn map;
        ZwUnmapViewOfSectionFn unmap;
        RtlInitUnicodeStringFn initName;
        ZwCloseFn close;
        // The checks run left to right and stop at the first failure, so no lookup is made without
        // the module and no unset pointer is called later.
        if (!ntdll || !Find(ntdll, "ZwOpenSection", &open) || !Find(ntdll, "ZwMapViewOfSection", &map) ||
            !Find(ntdll, "ZwUnmapViewOfSection", &unmap) || !Find(ntdll, "RtlInitUnicodeString", &initName) ||
            !Find(ntdll, "ZwClose", &close))
            return std::string();
        UnicodeString name;
        initName(&name, L"\\Device\\PhysicalMemory");
        // The attributes only point at name, which therefore has to live until the section is
        // open.
        ObjectAttributes attributes = {sizeof attributes, nullptr, &name, 0x40 /* OBJ_CASE_INSENSITIVE */, nullptr,
                                       nullptr};
        HANDLE section = nullptr;
        if (open(&section, SECTION_MAP_READ, &attributes) < 0) return std::string();
        const ULONG_PTR address = 0xFEC71;
        LARGE_INTEGER base;
        // A view has to start on an aligned offset, so the address is rounded down: 0xFEC71 gives
        // base 0xFE000 and an offset of 0xC71 into the view. The 512 bytes end at 0xE71, well
        // inside the 0x2000 mapped.
        base.QuadPart = address & ~static_cast<ULONG_PTR>(0xFFF);
        SIZE_T size = 0x2000;
        PVOID view = nullptr;
        std::string out;
        if (map(section, GetCurrentProcess(), &view, 0, size, &base, &size, 1 /* ViewShare */, 0, PAGE_READONLY) >= 0) {
            const char* at = static_cast<const char*>(view) + (address - static_cast<ULONG_PTR>(base.QuadPart));
            // The bytes are copied because the view is unmapped on the next line. NULs are kept
            // here; BiosPart cuts at the first one.
            out.assign(at, 512);
            unmap(GetCurrentProcess(), view);
        }
        close(section);
        return out;
    }

    std::string DiskIdentify() override {
        for (int drive = 0; drive < 4; ++drive) {
            wchar_t name[32];
            _snwprintf(name, 32, L"\\\\.\\PhysicalDrive%d", drive);
            HANDLE device = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, 0, nullptr);
            // A missing drive, or one this account may not open for reading and writing, is passed
            // over and the next number is tried.
            if (device == INVALID_HANDLE_VALUE) continue;
            unsigned char version[24] = {};
            DWORD got = 0;
            std::string block;
            // DFP_GET_VERSION; byte 4 of the reply holds the capabilities (bit 0: IDE).
            if (DeviceIoControl(device, 0x74080, nullptr, 0, version, sizeof version, &got, nullptr) &&
                (version[4] & 1)) {
                unsigned char in[33] = {};
                in[0] = 0;  // buffer size word: 512, little-endian, at offset 0
                in[1] = 2;
                in[4 + 6] = static_cast<unsigned char>((drive & 1) ? 0xB0 : 0xA0);
                in[4 + 7] = 0xEC;
                // The reply starts with a 16-byte header, and the 512 data bytes follow it. A
                // shorter reply leaves block empty, which moves the search to the next drive.
                std::vector<unsigned char> out(16 + 512);
                if (DeviceIoControl(device, 0x7C088, in, 32, out.data(), static_cast<DWORD>(out.size()), &got, nullptr) &&
                    got >= 16 + 512)
                    block.assign(reinterpret_cast<char*>(out.data()) + 16, 512);
            }
            // Closed before block is looked at, so the handle is released whether the drive
            // answered or not.
            CloseHandle(device);
            if (!block.empty()) return block;
        }
        return std::string();
    }
};

MachineHardware g_machine;
// Read by the part functions under g_partsLock. It does not own its target.
HardwareSource* g_source = &g_machine;

// The kept parts and the last seed mode; one lock, since tests swap the source.
std::mutex g_partsLock;
struct Parts {
    // A separate flag marks each part as read because an empty text is a valid result; without it,
    // failing hardware would be queried again on every call.
    bool board = false, processor = false, adapters = false, bios = false, disk = false;
    std::string boardText, processorText, adapterText, biosText, diskText;
} g_parts;
int g_lastMode = 0;

// Joins with "+" up to 511 characters. The first value that does not fit ends the list, even if a
// later one would fit. Leading empty values vanish, while inner ones leave their separator: "A",
// "", "B" gives "A++B".
std::string JoinCut(const std::vector<std::string>& values) {
    std::string out;
    for (const std::string& v : values) {
        const size_t more = (out.empty() ? 0 : 1) + v.size();
        if (out.size() + more > 511) break;
        if (!out.empty()) out += '+';
        out += v;
    }
    return out;
}

// True for an empty text as well, which GenUUID relies on to treat a missing board serial like a
// blank one.
bool OnlySpace(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// Mode 4 (new seeds), 3 or 1, with the 38-character seed text.
int ReadSeed(std::string* seed) {
    HKEY key = nullptr;
    // Creates the key when it is absent. The request includes write access, so an account without
    // it gets the filler seed and mode 3 even if a seed is stored.
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, kIdentityKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS) {
        *seed = std::string(38, 'x');
        return 3;
    }
    wchar_t value[128] = {};
    // One character is held back from the size, so the zeroed array stays terminated even if the
    // stored text has no NUL.
    DWORD size = sizeof value - sizeof(wchar_t);
    DWORD type = 0;
    std::wstring text;
    if (RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value), &size) == ERROR_SUCCESS &&
        type == REG_SZ)
        text.assign(value, wcsnlen(value, 127));
    // Two stored shapes are accepted: 38 characters, a bare GUID in braces, or 39, the same with a
    // mode digit in front. Any other length, including a missing value, is replaced by a new seed.
    if (text.size() != 38 && text.size() != 39) {
        GUID id;
        wchar_t fresh[64] = {};
        bool written = false;
        if (SUCCEEDED(CoCreateGuid(&id))) {
            // The digit 4, two braces, 32 hex digits and four hyphens make 39 characters, which
            // the length check above accepts on the next run.
            _snwprintf(fresh, 63, L"4{%08lX-%04X-%04x-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                       static_cast<unsigned long>(id.Data1), id.Data2, id.Data3, id.Data4[0], id.Data4[1], id.Data4[2],
                       id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6], id.Data4[7]);
            // The seed counts only once it is stored. An unsaved one would differ in the next
            // process and change the id, so a failed write falls back to the constant filler.
            written = RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(fresh),
                                     static_cast<DWORD>((wcslen(fresh) + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
        }
        RegCloseKey(key);
        if (!written) {
            *seed = std::string(38, 'x');
            return 3;
        }
        text = fresh;
    } else {
        RegCloseKey(key);
    }
    const std::string narrow = Narrow(text.c_str());
    // "4{...}" gives mode 4 and the 38 characters after the digit. A 38-character "{...}" fails
    // the digit test and is used whole as mode 1.
    if (!narrow.empty() && (narrow[0] == '3' || narrow[0] == '4') && narrow.size() >= 39) {
        *seed = narrow.substr(1, 38);
        return narrow[0] - '0';
    }
    *seed = narrow.substr(0, 38);
    return 1;
}

std::mutex g_idLock;
std::wstring g_id;
bool g_idDone = false;

}  // namespace

HardwareSource& Hardware() { return *g_source; }

// The caller keeps ownership and must keep the source alive until another call replaces it. The
// finished id is dropped with the parts because it was computed from them.
void SetHardwareSource(HardwareSource* source) {
    std::lock_guard<std::mutex> hold(g_partsLock);
    g_source = source ? source : &g_machine;
    g_parts = Parts();
    std::lock_guard<std::mutex> id(g_idLock);
    g_id.clear();
    g_idDone = false;
}

std::string BoardSerialPart() {
    std::lock_guard<std::mutex> hold(g_partsLock);
    // The hardware is read with the lock held, so simultaneous first callers wait for one query
    // instead of starting several.
    if (!g_parts.board) {
        g_parts.boardText = JoinCut(g_source->BoardSerials());
        g_parts.board = true;
    }
    return g_parts.boardText;
}

std::string ProcessorPart() {
    std::lock_guard<std::mutex> hold(g_partsLock);
    if (!g_parts.processor) {
        g_parts.processorText = JoinCut(g_source->ProcessorIds());
        g_parts.processor = true;
    }
    return g_parts.processorText;
}

std::string AdapterPart() {
    std::lock_guard<std::mutex> hold(g_partsLock);
    if (!g_parts.adapters) {
        std::vector<std::string> addresses;
        for (const AdapterFact& a : g_source->Adapters()) {
            std::string lower = a.description;
            // Lower-casing makes the search below independent of case. The cast to unsigned char
            // is needed because tolower is undefined for negative values.
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (lower.find("vmware") != std::string::npos) continue;
            char text[32];
            // An address takes 17 characters and a separator one more, so JoinCut's limit holds 28
            // adapters (503 characters).
            std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", a.address[0], a.address[1], a.address[2],
                          a.address[3], a.address[4], a.address[5]);
            addresses.push_back(text);
        }
        g_parts.adapterText = JoinCut(addresses);
        g_parts.adapters = true;
    }
    return g_parts.adapterText;
}

std::string BiosPart() {
    std::lock_guard<std::mutex> hold(g_partsLock);
    if (!g_parts.bios) {
        const std::string area = g_source->BiosArea();
        g_parts.biosText = std::string(area.c_str());  // up to the first NUL
        if (g_parts.biosText.size() > 515) g_parts.biosText.resize(515);
        g_parts.bios = true;
    }
    return g_parts.biosText;
}

std::string DiskPart() {
    std::lock_guard<std::mutex> hold(g_partsLock);
    if (!g_parts.disk) {
        std::string block = g_source->DiskIdentify();
        if (block.size() < 512) {
            // A fixed filler stands in for a missing block, so the id stays the same on each run
            // without a readable drive.
            g_parts.diskText = std::string(39, 'k');
        } else {
            // IDENTIFY text is stored with the two bytes of each word exchanged, so "BA" on the
            // drive reads "AB" after this.
            for (size_t i = 0; i + 1 < 512; i += 2) std::swap(block[i], block[i + 1]);
            // Offsets are word numbers times two: model at byte 54, firmware at 46, serial at 20.
            // Together they give at most 28 characters, cut at the first NUL and then stripped of
            // leading blanks.
            const std::string model = block.substr(27 * 2, 4);
            const std::string firmware = block.substr(23 * 2, 4);
            const std::string serial = block.substr(10 * 2, 20);
            std::string text = model + firmware + serial;
            text = std::string(text.c_str());
            const size_t first = text.find_first_not_of(' ');
            text = first == std::string::npos ? std::string() : text.substr(first);
            if (text.size() > 39) text.resize(39);
            g_parts.diskText = text;
        }
        g_parts.disk = true;
    }
    return g_parts.diskText;
}

// The buffer must hold 50 characters, since wcsncpy fills the first 49 with text and zeros and the
// last is set to NUL. The outcome is kept either way, so a failure is not retried until
// SetHardwareSource clears it.
int GetMachineIdString(wchar_t* buffer) {
    if (!buffer) return 0;
    std::lock_guard<std::mutex> hold(g_idLock);
    if (!g_idDone) {
        char text[64] = {};
        int length = 50;
        if (GenUUID(text, &length) == 1 && text[0]) {
            g_id.assign(text, text + std::strlen(text));
        } else {
            g_id = L"-1";
        }
        g_idDone = true;
    }
    wcsncpy(buffer, g_id.c_str(), 49);
    buffer[49] = L'\0';
    return g_id == L"-1" ? 0 : 1;
}

}  // namespace gryd

// The part functions take g_partsLock themselves, and it is not recursive, so a caller must not
// hold it. Any change to the order, separators or cuts of the hashed text gives existing machines
// a new id.
extern "C" int WINAPI GenUUID(char* buffer, int* length) {
    using namespace gryd;
    if (!buffer || !length || *length < 50) return 0;
    std::string seed;
    const int mode = ReadSeed(&seed);
    g_lastMode = mode;
    std::string text;
    if (mode == 4) {
        std::string board = BoardSerialPart();
        // A blank serial tells machines apart no better than none, so the BIOS text takes its
        // place in this mode only.
        if (OnlySpace(board)) board = BiosPart();
        text = seed + "-" + board + "-" + AdapterPart() + "-" + ProcessorPart();
    } else if (mode == 3) {
        text = seed + "-" + BoardSerialPart();
    } else {
        text = DiskPart() + "-" + seed + "-" + BiosPart();
    }
    std::uint8_t digest[16];
    Md5Digest(digest, text.data(), static_cast<unsigned>(text.size()));
    char hex[33];
    // Each step writes two digits and a NUL that the next step overwrites; the last NUL lands in
    // hex[32].
    for (int i = 0; i < 16; ++i) std::snprintf(hex + i * 2, 3, "%02X", digest[i]);
    std::memcpy(buffer, hex, 33);
    *length = 32;
    return 1;
}
