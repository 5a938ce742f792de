/*
 * Holds the process-wide handle of zelupco.dll and the objects taken from it: the language texts,
 * the policy filter and one group file object per product. Load or LoadFrom has to succeed before
 * anything can be taken. Each of the three holders counts itself as a user of the library, and
 * Free leaves the DLL loaded until they have given their counts back. The records are plain
 * globals without a lock, so calls must not overlap.
 */
#include "zellivx/text_library.h"

#include "zel/paths.h"
#include "zel/system.h"
#include "zellivx/engine_log.h"

namespace ZELUP {

namespace {
// users counts the holders of objects, not the calls to Load; loaded is true exactly while module
// is set.
struct TextLibraryRecord {
    HMODULE module = nullptr;
    bool loaded = false;
    int users = 0;
} g_library;

// counted is kept apart from ready because Init may count its user and then fail to get the
// object.
struct LangTextRecord {
    IZelLangCall* object = nullptr;
    HMODULE module = nullptr;
    bool ready = false;
    bool counted = false;
} g_lang;

struct FilterRecord {
    IPolicyFilter* object = nullptr;
    bool taken = false;
} g_filter;

// Each entry in products owns one reference to its object. Contexts are only compared as pointers,
// and selectedObject borrows from the list.
struct GroupRecord {
    std::vector<std::pair<const void*, IGroupFile*>> products;
    const void* selected = GroupFileSet::NoProduct();
    IGroupFile* selectedObject = nullptr;
    HMODULE module = nullptr;
    bool active = false;
} g_groups;

// S_OK guarantees a non-null object: a call that succeeds but delivers null is turned into E_FAIL.
// On failure *out is left as it was.
template <class T>
HRESULT TakeObject(REFIID iid, T** out) {
    if (!g_library.module) return E_FAIL;
    void* object = nullptr;
    HRESULT hr = Zel::GetClassObject(g_library.module, iid, &object);
    if (SUCCEEDED(hr) && object) {
        *out = static_cast<T*>(object);
        return S_OK;
    }
    return FAILED(hr) ? hr : E_FAIL;
}

// Calls `call` with a buffer of `step` characters, growing by `step` while it answers
// negative, for at most `tries` calls.
template <class Call>
int LookUpGrowing(int step, int tries, std::wstring* out, Call call) {
    std::vector<wchar_t> buffer;
    for (int i = 1; i <= tries; ++i) {
        // One character more than the callee is told about, so the terminator written at
        // buffer[capacity] stays inside. With a step of 260 the first buffer has 261 characters
        // and the callee hears 260.
        buffer.assign(static_cast<size_t>(step) * i + 1, L'\0');
        int capacity = step * i;
        if (call(buffer.data(), capacity) >= 0) {
            buffer[capacity] = 0;
            *out = buffer.data();
            return 1;
        }
    }
    return 0;
}
}  // namespace

namespace TextLibrary {
// The folder must end in a backslash, as the file name is appended directly. Once a library is
// loaded, the folder is ignored and the answer is 1.
int LoadFrom(const std::wstring& folder) {
    if (g_library.loaded) return 1;
    std::wstring path = folder + L"zelupco.dll";
    g_library.module = LoadLibraryW(path.c_str());
    g_library.loaded = g_library.module != nullptr;
    return g_library.loaded ? 1 : 0;
}

// Looks in the folder of the library's own path, or in that of the process when the former can't
// be had.
int Load() {
    if (g_library.loaded) return 1;
    std::wstring path, folder;
    if (!Zel::GetLibraryPath(&path)) Zel::GetProcessPath(&path);
    if (!Zel::GetFolderOfPath(path, &folder)) return 0;
    return LoadFrom(folder);
}

// Answers 0 only when nothing was loaded. With users left it answers 1 and keeps the DLL, so
// IsLoaded is what tells whether it has gone.
int Free() {
    if (!g_library.loaded) return 0;
    if (g_library.users != 0) {
        EngineLog::DebugWrite(L"Failed to free zelupco.dll");
        return 1;
    }
    FreeLibrary(g_library.module);
    g_library.module = nullptr;
    g_library.loaded = false;
    return 1;
}

HMODULE Module() { return g_library.module; }
bool IsLoaded() { return g_library.loaded; }
int Users() { return g_library.users; }
void AddUser() { ++g_library.users; }
void RemoveUser() {
    if (g_library.users > 0) --g_library.users;
}
}  // namespace TextLibrary

namespace LangText {
int Init() {
    if (g_lang.ready) return 1;
    // The flag stops a repeated Init after a failure from counting again: two failed calls leave
    // one user, which one Shutdown removes.
    if (!g_lang.counted) TextLibrary::AddUser();  // counted whether or not the rest succeeds
    g_lang.counted = true;
    if (FAILED(TakeObject(kIidZelLangCall, &g_lang.object))) {
        g_lang.object = nullptr;
        return 0;
    }
    g_lang.module = g_library.module;
    g_lang.ready = true;
    return g_lang.object->Initialize() >= 0 ? 1 : 0;
}

void Shutdown() {
    if (g_lang.object) {
        g_lang.object->Uninitialize();
        g_lang.object->Release();
        g_lang.object = nullptr;
    }
    // Also the user that a failed Init counted, so that the library can be freed.
    if (g_lang.counted) TextLibrary::RemoveUser();
    g_lang.counted = false;
    g_lang.module = nullptr;
    g_lang.ready = false;
}

bool IsReady() { return g_lang.ready && g_lang.object; }
IZelLangCall* Object() { return g_lang.object; }

// Tries buffers of 260, 520 and so on up to 2860 characters. Answers 0, with *out unchanged, when
// the texts aren't ready or each try is refused.
int GetTextById(std::wstring* out, int number) {
    if (!IsReady()) return 0;
    return LookUpGrowing(260, 11, out,
                         [&](wchar_t* b, int capacity) { return g_lang.object->GetTextById(b, capacity, number); });
}

int GetTextByKey(std::wstring* out, const wchar_t* key) {
    if (!IsReady() || !key) return 0;
    return LookUpGrowing(260, 11, out,
                         [&](wchar_t* b, int capacity) { return g_lang.object->GetTextByKey(b, capacity, key); });
}
}  // namespace LangText

// Further calls while the filter is held answer 1 without counting again, so a single
// ReleaseFilter undoes them all.
int TakeFilter() {
    if (g_filter.taken) return 1;
    TextLibrary::AddUser();
    if (FAILED(TakeObject(kIidPolicyFilter, &g_filter.object))) {
        g_filter.object = nullptr;
        TextLibrary::RemoveUser();  // nothing taken, nothing to give back later
        return 0;
    }
    g_filter.taken = true;
    return 1;
}

// Only an answer of exactly 0 counts as found; other success codes give 0 here too.
int QueryFilter(const wchar_t* name, void* data) {
    if (!g_filter.taken || !g_filter.object) return 0;
    return g_filter.object->QueryValue(name, data) == 0 ? 1 : 0;
}

// 1 means that the value was handed to a filter; the filter's own answer is dropped.
int SetFilterValue(const wchar_t* name, const wchar_t* value) {
    if (!g_filter.taken || !g_filter.object) return 0;
    g_filter.object->SetValue(name, value);
    return 1;
}

void ReleaseFilter() {
    if (!g_filter.taken) return;
    // The object goes before the user count, since its code lives in the DLL that Free may unload
    // once the count is zero.
    if (g_filter.object) g_filter.object->Release();
    g_filter.object = nullptr;
    g_filter.taken = false;
    TextLibrary::RemoveUser();
}

namespace GroupFileSet {
int Activate() {
    if (g_groups.active) return 1;
    TextLibrary::AddUser();
    g_groups.module = g_library.module;
    if (g_groups.module) {
        g_groups.active = true;
        return 1;
    }
    TextLibrary::RemoveUser();
    return 0;
}

// Needs Activate first and takes each context once; a duplicate answers 0 and keeps the earlier
// object.
int AddProduct(const void* context, const std::wstring& logModule, const std::wstring& updateSvr) {
    if (!g_groups.active) return 0;
    for (auto& p : g_groups.products)
        if (p.first == context) return 0;
    IGroupFile* object = nullptr;
    if (FAILED(TakeObject(kIidGroupFile, &object))) return 0;
    // The parts are joined as they are, so logModule must bring its own separator: "C:\p\" and
    // "zelrun" give "C:\p\zelrun.kid".
    std::wstring path = logModule + updateSvr + L".kid";
    // Verify runs only after a successful Load, and the product is listed only when both answer 0.
    if (object->Load(path.c_str()) != 0 || object->Verify() != 0) {
        object->Unload();
        object->Release();
        return 0;
    }
    g_groups.products.emplace_back(context, object);
    return 1;
}

namespace {
// Remembers the last lookup. A context without a product leaves selectedObject null, which makes
// Enter, Leave and NotifyFile answer 0.
void Select(const void* context) {
    if (context == g_groups.selected) return;
    g_groups.selected = context;
    g_groups.selectedObject = nullptr;
    for (auto& p : g_groups.products)
        if (p.first == context) g_groups.selectedObject = p.second;
}
}  // namespace

int EnterProduct(const void* context) {
    Select(context);
    return g_groups.selectedObject && g_groups.selectedObject->Enter() >= 0 ? 1 : 0;
}

// The product stays selected after leaving, so NotifyFile still goes to it until another context
// is selected or Deactivate runs.
int LeaveProduct(const void* context) {
    Select(context);
    return g_groups.selectedObject && g_groups.selectedObject->Leave() >= 0 ? 1 : 0;
}

int NotifyFile(const wchar_t* path) {
    if (!g_groups.selectedObject || !path) return 0;
    g_groups.selectedObject->NotifyFile(path);
    return 1;
}

int Deactivate() {
    if (!g_groups.active) return 0;
    // The selection is dropped first, so that selectedObject never points to an object released
    // below.
    g_groups.selected = NoProduct();
    g_groups.selectedObject = nullptr;
    for (auto& p : g_groups.products) {
        p.second->Unload();
        p.second->Release();
    }
    g_groups.products.clear();
    g_groups.module = nullptr;
    TextLibrary::RemoveUser();
    g_groups.active = false;
    return 1;
}

bool IsActive() { return g_groups.active; }
size_t Count() { return g_groups.products.size(); }
}  // namespace GroupFileSet

}  // namespace ZELUP
