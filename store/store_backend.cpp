/*
 * Creates the engine's objects through COM and the downloader from a library in the program's own
 * folder, and works out that folder and the server addresses. The engine objects need registered
 * classes; the downloader needs none, because its export is called directly. StoreProgramFolder
 * gives a path in the form that LoadDownloader and StoreServers::Load expect, without a trailing
 * backslash. The library handle is kept, so later calls reuse it.
 */
#include "store_backend.h"

#include <vector>

ComStoreBackend::~ComStoreBackend() {
    // The downloader's objects are released by the controller before the backend goes;
    // the library stays loaded until the process ends, as a COM server would.
}

HRESULT ComStoreBackend::CreateShelvant(IShelvant** out) {
    return CoCreateInstance(CLSID_Shelvant, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, IID_IShelvant,
                            reinterpret_cast<void**>(out));
}

HRESULT ComStoreBackend::CreateSoftChecker(ISoftChecker** out) {
    return CoCreateInstance(CLSID_SoftChecker, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, IID_ISoftChecker,
                            reinterpret_cast<void**>(out));
}

HRESULT ComStoreBackend::CreateErrorContainer(IErrorContainer** out) {
    return CoCreateInstance(CLSID_ErrorContainer, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
                            IID_IErrorContainer, reinterpret_cast<void**>(out));
}

HRESULT ComStoreBackend::CreateSetting(IShelvantSetting** out) {
    return CoCreateInstance(CLSID_ShelvantSetting, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
                            IID_IShelvantSetting, reinterpret_cast<void**>(out));
}

IZelDownloader* ComStoreBackend::LoadDownloader(const std::wstring& programFolder) {
    // By full path: a search by name would also look in the current folder, where anyone
    // could have put a library of that name.
    if (!download_) download_ = LoadLibraryW((programFolder + L"\\download.dll").c_str());
    if (!download_) return nullptr;
    using GetClassObject = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
    // The export is asked for the downloader interface itself, not for a class factory, so no
    // CreateInstance step follows.
    auto get = reinterpret_cast<GetClassObject>(reinterpret_cast<void*>(GetProcAddress(download_, "DllGetClassObject")));
    if (!get) return nullptr;
    IZelDownloader* dl = nullptr;
    get(CLSID_ZelDownloader, IID_IZelDownloader, reinterpret_cast<void**>(&dl));
    // The call's result code is not looked at; dl starts as null, and the caller tests the
    // pointer.
    return dl;
}

std::wstring StoreProgramFolder() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return L".";
        // A length equal to the buffer size means the path was cut, so the buffer doubles, from
        // 260 to 520 and so on, until the path fits.
        if (n < buf.size()) {
            std::wstring path(buf.data(), n);
            size_t slash = path.find_last_of(L"\\/");
            return slash == std::wstring::npos ? L"." : path.substr(0, slash);
        }
        buf.resize(buf.size() * 2);
    }
}

namespace {

// The fallback serves a missing file or key; a key that is present but empty gives an empty
// string. Values are cut at 1023 characters.
std::wstring IniValue(const std::wstring& file, const wchar_t* key, const wchar_t* fallback) {
    wchar_t buf[1024];
    DWORD n = GetPrivateProfileStringW(L"Servers", key, fallback, buf, 1024, file.c_str());
    std::wstring v(buf, n);
    while (!v.empty() && (v.back() == L' ' || v.back() == L'\t')) v.pop_back();
    return v;
}

}  // namespace

StoreServers StoreServers::Load(const std::wstring& programFolder) {
    // A full path matters: the profile functions look for a bare file name in the Windows folder.
    const std::wstring file = programFolder + L"\\data\\store.ini";
    StoreServers s;
    s.setup = IniValue(file, L"setup", L"https://dl.wareloom.example/setup/");
    s.flash = IniValue(file, L"flash", L"https://dl.wareloom.example/flash/");
    s.icon = IniValue(file, L"icon", L"https://dl.wareloom.example/icon/");
    s.forum = IniValue(file, L"forum", L"https://www.wareloom.example/forum/");
    s.site = IniValue(file, L"site", L"https://www.wareloom.example/");
    return s;
}
