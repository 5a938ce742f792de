// The stand-in's file system and I/O manager (see kfake_fs.h). Every file operation goes to the
// host folder of the volume by path; nothing is held open between requests.
#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "kfake_fs.h"

// Stands for both the file object and the handle the driver gets from createFile: foReference and
// handleClose cast one straight to the other. It holds no host handle, only the path, so each
// request finds the host file anew.
struct KsFileObject {
    wchar_t letter = 0;
    std::wstring name;  // as the I/O manager set it; the filter may replace it
    // Counted in the related object's refs by createThroughStack and given back by releaseObject,
    // so a folder outlives the objects opened relative to it.
    KsFileObject* related = nullptr;
    bool opened = false;
    std::wstring path;  // volume-relative, long spelling, once opened
    bool directory = false;
    // Set by fsCreate from the open options. Only for such an object does fsPerform move `offset`
    // after a read or write.
    bool synchronous = true;
    bool deleteOnClose = false;
    uint64_t offset = 0;
    // Shared by the opens of one path, since contextOf returns the same pointer for them. It is
    // the key into openCount and deletePending, and stays owned by FsState.
    void* context = nullptr;
    // Starts at one, which belongs to whoever created the object. releaseObject sends the close
    // request when the count reaches zero.
    int refs = 1;
    // directory scan
    bool scanned = false;
    // A snapshot taken by the first directory query or by a restart. Host files added later do not
    // show until the next restart.
    std::vector<std::wstring> listing;
    // Index in `listing` of the next entry to return.
    size_t cursor = 0;
    // Decides how an exhausted scan ends: kNoSuchFile when it never gave a record, kNoMoreFiles
    // when it did.
    bool returnedAny = false;
    std::wstring pattern;
};

// One request as the filter and the fake file system see it. It lives on the stack of the function
// that sends it, so its address must not be kept after that call returns.
struct KsIrp {
    ks::IrpInfo info;
    // Owns the search pattern. info.pattern is not filled here; irpInfo points its caller's copy
    // at this string, so a view lasts as long as the request does.
    std::wstring patternStore;
    uint8_t* buffer = nullptr;  // the caller's buffer
    uint32_t bufferLength = 0;
    // When it is not zero it takes precedence over `buffer`, and the data goes through
    // kfake::userCopy instead of a plain memcpy.
    uint32_t userBuffer = 0;  // or its address in the requestor's simulated user space
    uint32_t requestor = 0;
    uint8_t* systemBuffer = nullptr;
    NTSTATUS status = 0;
    uint32_t information = 0;
    // Set by irpPassOn and irpComplete but not by irpForwardAndWait. callTop uses it to decide
    // whether the status in the IRP or the one the dispatch returned counts.
    bool completed = false;
    bool pending = false;
};

namespace {

// A positive value, so a plain success test accepts it. createThroughStack therefore compares with
// it before calling ntSuccess.
constexpr NTSTATUS kReparse = 0x104;
constexpr NTSTATUS kNoMoreFiles = static_cast<NTSTATUS>(0x80000006);
// Negative as an NTSTATUS even though fsQueryDirectory has filled the buffer and set the byte
// count by the time it returns this.
constexpr NTSTATUS kBufferOverflow = static_cast<NTSTATUS>(0x80000005);
constexpr NTSTATUS kNoSuchFile = static_cast<NTSTATUS>(0xC000000F);
constexpr NTSTATUS kNameCollision = static_cast<NTSTATUS>(0xC0000035);
constexpr NTSTATUS kPathNotFound = static_cast<NTSTATUS>(0xC000003A);
constexpr NTSTATUS kNotADirectory = static_cast<NTSTATUS>(0xC0000103);
constexpr NTSTATUS kIsADirectory = static_cast<NTSTATUS>(0xC00000BA);
constexpr NTSTATUS kInvalidInfoClass = static_cast<NTSTATUS>(0xC0000003);
constexpr NTSTATUS kInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004);

// The state shared by all volumes and file objects of the process. It lasts from one test to the
// next until fsReset clears it.
struct FsState {
    std::recursive_mutex m;
    kfake::FilterDispatch dispatch = nullptr;
    // Only the address of each int matters, as the identity of a file. Holding it by pointer lets
    // a rename move it to another key without changing that address.
    std::map<std::wstring, std::unique_ptr<int>> contexts;  // by upper "X:path"
    // Number of open objects per context. fsClose acts on a pending deletion when this falls to
    // zero.
    std::map<void*, int> openCount;
    std::set<void*> deletePending;
    std::map<std::wstring, std::map<std::wstring, std::wstring>> shortNames;  // upper folder -> upper short -> long
    std::set<std::wstring> mapped;                                            // upper nt paths
    std::vector<kfake::JournalEntry> journal;
    // Raised by newObject and lowered by releaseObject. fsReset leaves it alone, so objects still
    // held across a reset stay counted.
    long live = 0;
    uint32_t failWriteAt = 0;
    std::function<void()> dirHook;
};

FsState& F() {
    static FsState s;
    return s;
}

std::wstring upper(std::wstring s) {
    for (auto& c : s) c = wchar_t(std::towupper(c));
    return s;
}

std::wstring slashes(std::wstring s) {
    for (auto& c : s)
        if (c == L'/') c = L'\\';
    return s;
}

std::wstring ntOf(wchar_t letter, const std::wstring& path) { return std::wstring(L"\\??\\") + letter + L":" + path; }

std::wstring hostOf(wchar_t letter, const std::wstring& path) { return kfake::hostPath(ntOf(letter, path)); }

// Called before the host operation, so a request that then fails is in the journal too. Query, set
// and directory requests pass their information class in the `offset` field.
void note(const char* op, wchar_t letter, const std::wstring& path, uint64_t offset = 0, uint32_t length = 0) {
    std::lock_guard<std::recursive_mutex> g(F().m);
    F().journal.push_back(kfake::JournalEntry{op, ntOf(letter, path), offset, length});
}

// Creates the identity on first use and returns the same one afterwards, whatever the case of the
// name. The pointer belongs to the map; callers never free it.
void* contextOf(wchar_t letter, const std::wstring& path) {
    auto& f = F();
    std::lock_guard<std::recursive_mutex> g(f.m);
    auto& slot = f.contexts[upper(std::wstring(1, letter) + L":" + path)];
    if (!slot) slot.reset(new int(0));
    return slot.get();
}

// Case-insensitive match by recursion. A star first tries to match nothing, then swallows one
// character and tries again: for "a*c" against "abbc" it takes both b's before the c fits. A
// question mark needs exactly one character, because the end of the name was ruled out just
// before.
bool wildcardMatch(const wchar_t* p, const wchar_t* n) {
    if (!*p) return !*n;
    if (*p == L'*') return wildcardMatch(p + 1, n) || (*n && wildcardMatch(p, n + 1));
    if (!*n) return false;
    if (*p == L'?' || std::towupper(*p) == std::towupper(*n)) return wildcardMatch(p + 1, n + 1);
    return false;
}

// Long spelling of each component: an alias the test registered, else as written.
std::wstring resolveAliases(wchar_t letter, const std::wstring& path) {
    auto& f = F();
    std::wstring out;
    // Starts after the leading backslash. Doubled or trailing backslashes produce empty
    // components, which are dropped, and a path with nothing left becomes the root.
    size_t pos = 1;
    while (pos <= path.size()) {
        size_t end = path.find(L'\\', pos);
        if (end == std::wstring::npos) end = path.size();
        std::wstring comp = path.substr(pos, end - pos);
        if (!comp.empty()) {
            auto folder = f.shortNames.find(upper(ntOf(letter, out.empty() ? L"" : out)));
            if (folder != f.shortNames.end()) {
                auto it = folder->second.find(upper(comp));
                if (it != folder->second.end()) comp = it->second;
            }
            out += L"\\" + comp;
        }
        pos = end + 1;
    }
    return out.empty() ? L"\\" : out;
}

// The reverse of the alias lookup: searches the folder's entries for the long name. The result is
// the upper-cased short name, or empty when none was registered.
std::wstring shortNameOf(wchar_t letter, const std::wstring& folder, const std::wstring& name) {
    auto it = F().shortNames.find(upper(ntOf(letter, folder == L"\\" ? L"" : folder)));
    if (it == F().shortNames.end()) return L"";
    for (auto& p : it->second)
        if (upper(p.second) == upper(name)) return p.first;
    return L"";
}

// "\a\b" gives "\a", while "\a" and the root itself both give the root.
std::wstring parentOf(const std::wstring& path) {
    size_t at = path.rfind(L'\\');
    return at == 0 || at == std::wstring::npos ? L"\\" : path.substr(0, at);
}

// The root already ends in a backslash, so it gets no second one: the root and "a" give "\a", "\a"
// and "b" give "\a\b".
std::wstring join(const std::wstring& folder, const std::wstring& name) {
    return folder == L"\\" ? L"\\" + name : folder + L"\\" + name;
}

DWORD attributesOf(const std::wstring& host) { return GetFileAttributesW(host.c_str()); }

// On failure both outputs keep what the caller put there, which fsQueryDirectory relies on for its
// defaults.
bool hostSize(const std::wstring& host, uint64_t* size, bool* dir) {
    WIN32_FILE_ATTRIBUTE_DATA d;
    if (!GetFileAttributesExW(host.c_str(), GetFileExInfoStandard, &d)) return false;
    *size = uint64_t(d.nFileSizeHigh) << 32 | d.nFileSizeLow;
    *dir = (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return true;
}

// Allocation size in clusters of 4096 bytes: 0 stays 0, 1 and 4096 give 4096, 4097 gives 8192.
uint64_t roundCluster(uint64_t v) { return (v + 4095) / 4096 * 4096; }

// --- the file system's side of each request -----------------------------------------------------------

NTSTATUS fsCreate(KsFileObject* fo, uint32_t options, uint32_t* information) {
    std::wstring path = slashes(fo->name);
    // A relative open builds on the related object's resolved path, so that object must itself be
    // open. An empty name below "\a" gives "\a\", which the trimming of trailing backslashes turns
    // back into "\a", so the folder itself is opened again.
    if (fo->related) {
        if (!fo->related->opened) return kst::INVALID_PARAMETER;
        path = fo->related->path == L"\\" ? L"\\" + path : fo->related->path + L"\\" + path;
    }
    if (path.empty() || path[0] != L'\\') return static_cast<NTSTATUS>(0xC0000033);  // name invalid
    while (path.size() > 1 && path.back() == L'\\') path.pop_back();
    // Done before the context is looked up, so the short and the long spelling of a file share one
    // context, one open count and one deletion mark.
    path = resolveAliases(fo->letter, path);
    std::wstring host = hostOf(fo->letter, path);
    if (host.empty()) return kPathNotFound;
    note("create", fo->letter, path);
    // The create options carry the disposition in the top byte, as ownCreate and ioCreate pack it.
    uint32_t disposition = options >> 24;
    bool wantDir = options & ks::kFileDirectoryFile, noDir = options & ks::kFileNonDirectoryFile;
    DWORD attrs = attributesOf(host);
    bool exists = attrs != INVALID_FILE_ATTRIBUTES;
    bool isDir = exists && (attrs & FILE_ATTRIBUTE_DIRECTORY);
    // Tells a missing folder on the way from a missing last component, which the switch below
    // reports differently. The root is left out because it is its own parent.
    if (!exists && path != L"\\" && attributesOf(hostOf(fo->letter, parentOf(path))) == INVALID_FILE_ATTRIBUTES)
        return kPathNotFound;
    uint32_t info = 1;  // FILE_OPENED
    switch (disposition) {
    case ks::kOpen:
        if (!exists) return kst::OBJECT_NAME_NOT_FOUND;
        break;
    case ks::kCreate:
        if (exists) return kNameCollision;
        break;
    case ks::kOverwrite:
        if (!exists) return kst::OBJECT_NAME_NOT_FOUND;
        break;
    case ks::kOpenIf:
    case ks::kOverwriteIf:
    case ks::kSupersede:
        break;
    default:
        return kst::INVALID_PARAMETER;
    }
    // Comes after the disposition check, so kCreate on an existing name reports a collision even
    // when the kind does not match either.
    if (exists && wantDir && !isDir) return kNotADirectory;
    if (exists && noDir && isDir) return kIsADirectory;
    if (!exists) {
        if (wantDir) {
            if (!CreateDirectoryW(host.c_str(), nullptr)) return kst::ACCESS_DENIED;
        } else {
            // CREATE_NEW makes this fail rather than open a file that appeared since the
            // attributes were read. Sharing is 7, that is read, write and delete, so other host
            // handles are not shut out.
            HANDLE h = CreateFileW(host.c_str(), GENERIC_WRITE, 7, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (h == INVALID_HANDLE_VALUE) return kst::ACCESS_DENIED;
            CloseHandle(h);
        }
        isDir = wantDir;
        info = 2;  // FILE_CREATED
    } else if (!isDir &&
               (disposition == ks::kOverwrite || disposition == ks::kOverwriteIf || disposition == ks::kSupersede)) {
        HANDLE h = CreateFileW(host.c_str(), GENERIC_WRITE, 7, nullptr, TRUNCATE_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return kst::ACCESS_DENIED;
        CloseHandle(h);
        // 0 stands for superseded and 3 for overwritten, as the platform numbers the results of a
        // create.
        info = disposition == ks::kSupersede ? 0 : 3;
    }
    // The object changes only from here on, past the last point of failure. A failed open thus
    // stays unopened, and releaseObject sends no close and lowers no open count for it.
    fo->opened = true;
    fo->path = path;
    fo->directory = isDir;
    fo->synchronous = (options & ks::kFileSynchronousIoNonalert) != 0;
    fo->deleteOnClose = (options & ks::kFileDeleteOnClose) != 0;
    fo->context = contextOf(fo->letter, path);
    {
        std::lock_guard<std::recursive_mutex> g(F().m);
        ++F().openCount[fo->context];
    }
    if (information) *information = info;
    return kst::SUCCESS;
}

// Opens the host file for one request; the caller closes the handle. Without the backup flag
// Windows refuses to open a folder this way, so a folder yields an invalid handle.
HANDLE openHost(KsFileObject* fo, bool write) {
    return CreateFileW(hostOf(fo->letter, fo->path).c_str(), write ? GENERIC_WRITE | GENERIC_READ : GENERIC_READ, 7,
                       nullptr, OPEN_EXISTING, 0, nullptr);
}

NTSTATUS fsRead(KsFileObject* fo, uint64_t offset, uint32_t length, void* buffer, uint32_t* done) {
    *done = 0;
    if (!fo->opened || fo->directory) return kst::INVALID_DEVICE_REQUEST;
    note("read", fo->letter, fo->path, offset, length);
    HANDLE h = openHost(fo, false);
    if (h == INVALID_HANDLE_VALUE) return kst::ACCESS_DENIED;
    LARGE_INTEGER size, at;
    GetFileSizeEx(h, &size);
    // A read that starts at or past the end fails with nothing done, while one that crosses the
    // end succeeds short: from a file of 100 bytes, offset 90 and length 20 give 10 bytes.
    if (offset >= uint64_t(size.QuadPart)) {
        CloseHandle(h);
        return kst::END_OF_FILE;
    }
    at.QuadPart = LONGLONG(offset);
    SetFilePointerEx(h, at, nullptr, FILE_BEGIN);
    DWORD got = 0;
    BOOL ok = ReadFile(h, buffer, length, &got, nullptr);
    CloseHandle(h);
    if (!ok) return kst::UNSUCCESSFUL;
    *done = got;
    return kst::SUCCESS;
}

NTSTATUS fsWrite(KsFileObject* fo, uint64_t offset, uint32_t length, const void* buffer, uint32_t* done) {
    *done = 0;
    if (!fo->opened || fo->directory) return kst::INVALID_DEVICE_REQUEST;
    note("write", fo->letter, fo->path, offset, length);
    {
        std::lock_guard<std::recursive_mutex> g(F().m);
        // The first test keeps a zero counter from wrapping. With a value of 2 the first write
        // lowers it to 1 and goes on; the second brings it to 0 and fails before the host file is
        // opened, and later writes work again.
        if (F().failWriteAt && --F().failWriteAt == 0) return static_cast<NTSTATUS>(0xC000007F);  // disk full
    }
    HANDLE h = openHost(fo, true);
    if (h == INVALID_HANDLE_VALUE) return kst::ACCESS_DENIED;
    LARGE_INTEGER at;
    at.QuadPart = LONGLONG(offset);
    SetFilePointerEx(h, at, nullptr, FILE_BEGIN);
    DWORD put = 0;
    BOOL ok = WriteFile(h, buffer, length, &put, nullptr);
    CloseHandle(h);
    if (!ok) return kst::UNSUCCESSFUL;
    *done = put;
    return kst::SUCCESS;
}

void put32(uint8_t* p, uint32_t v) { kWriteLe32(p, v); }
void put64(uint8_t* p, uint64_t v) { kWriteLe64(p, v); }

// Sizes and kind are read from the host on each call, so a file removed behind the object's back
// is reported as not found. A buffer shorter than the fixed structure is refused whole, never
// filled in part.
NTSTATUS fsQueryInformation(KsFileObject* fo, uint32_t cls, uint8_t* b, uint32_t length, uint32_t* done) {
    *done = 0;
    if (!fo->opened) return kst::INVALID_DEVICE_REQUEST;
    note("query", fo->letter, fo->path, cls, length);
    uint64_t size = 0;
    bool dir = false;
    if (!hostSize(hostOf(fo->letter, fo->path), &size, &dir)) return kst::OBJECT_NAME_NOT_FOUND;
    // Looked up by the shared context, so a deletion marked through one open shows in queries
    // through another.
    bool pending = F().deletePending.count(fo->context) != 0;
    // Writes the 24-byte standard record: allocation size, end of file, link count, then the two
    // flags. Class 5 places it at the start and class 18 at offset 40, behind the basic record.
    auto standard = [&](uint8_t* p) {
        put64(p, roundCluster(size));
        put64(p + 8, size);
        put32(p + 16, 1);
        p[20] = pending;
        p[21] = dir;
    };
    switch (cls) {
    case 4:  // basic
        if (length < 40) return kInfoLengthMismatch;
        memset(b, 0, 40);
        put32(b + 32, dir ? 0x10 : 0x20);
        *done = 40;
        return kst::SUCCESS;
    case 5:
        if (length < 24) return kInfoLengthMismatch;
        memset(b, 0, 24);
        standard(b);
        *done = 24;
        return kst::SUCCESS;
    case 18:  // all: basic, standard, then the rest with an empty name
        if (length < 104) return kInfoLengthMismatch;
        memset(b, 0, 104);
        put32(b + 32, dir ? 0x10 : 0x20);
        standard(b + 40);
        // The current offset sits behind 40 bytes of basic and 24 of standard information and 16
        // more bytes that stay zero: 40 + 24 + 16 = 80.
        put64(b + 80, fo->offset);
        *done = 104;
        return kst::SUCCESS;
    case 34:  // network open
        if (length < 56) return kInfoLengthMismatch;
        memset(b, 0, 56);
        // The four times before this take 32 bytes and stay zero.
        put64(b + 32, roundCluster(size));
        put64(b + 40, size);
        put32(b + 48, dir ? 0x10 : 0x20);
        *done = 56;
        return kst::SUCCESS;
    default:
        return kInvalidInfoClass;
    }
}

NTSTATUS fsSetInformation(KsFileObject* fo, uint32_t cls, const uint8_t* b, uint32_t length) {
    if (!fo->opened) return kst::INVALID_DEVICE_REQUEST;
    note(cls == 20 ? "seteof" : "setinfo", fo->letter, fo->path, cls, length);
    switch (cls) {
    case 13:  // disposition
        if (length < 1) return kInfoLengthMismatch;
        {
            std::lock_guard<std::recursive_mutex> g(F().m);
            // Only marks or unmarks the file. The host file goes away in fsClose, when the last
            // open object of the same context closes.
            if (b[0])
                F().deletePending.insert(fo->context);
            else
                F().deletePending.erase(fo->context);
        }
        return kst::SUCCESS;
    case 14:
        if (length < 8) return kInfoLengthMismatch;
        fo->offset = kReadLe64(b);
        return kst::SUCCESS;
    case 19:
        // The allocation size is accepted and has no effect on the host file.
        return length < 8 ? kInfoLengthMismatch : kst::SUCCESS;
    case 20: {
        if (length < 8) return kInfoLengthMismatch;
        uint64_t size = kReadLe64(b);
        // A mapped file may grow but not shrink: at 8192 bytes, a new size of 4096 is refused and
        // 12288 goes through.
        if (F().mapped.count(upper(ntOf(fo->letter, fo->path)))) {
            uint64_t now = 0;
            bool dir;
            if (hostSize(hostOf(fo->letter, fo->path), &now, &dir) && size < now)
                return static_cast<NTSTATUS>(0xC0000243);
        }
        HANDLE h = openHost(fo, true);
        if (h == INVALID_HANDLE_VALUE) return kst::ACCESS_DENIED;
        LARGE_INTEGER at;
        at.QuadPart = LONGLONG(size);
        // SetEndOfFile cuts or extends the file at the current pointer, hence the seek first.
        BOOL ok = SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && SetEndOfFile(h);
        CloseHandle(h);
        return ok ? kst::SUCCESS : kst::UNSUCCESSFUL;
    }
    case 10: {  // rename: replace flag, root handle, name length, name
        // The replace flag is padded to pointer size and the root handle follows it. With 8-byte
        // pointers the name length is at 16 and the name at 20; with 4-byte pointers they are at 8
        // and 12. renameInfo builds the same layout.
        const size_t p = sizeof(void*);
        if (length < 2 * p + 4) return kInfoLengthMismatch;
        uint32_t bytes = kReadLe32(b + 2 * p);
        if (2 * p + 4 + bytes > length) return kInfoLengthMismatch;
        std::wstring target(reinterpret_cast<const wchar_t*>(b + 2 * p + 4), bytes / 2);
        std::wstring newPath;
        if (target.size() > 6 && target.compare(0, 4, L"\\??\\") == 0) {
            if (wchar_t(std::towupper(target[4])) != wchar_t(std::towupper(fo->letter)))
                return static_cast<NTSTATUS>(0xC00000D4);  // not the same device
            newPath = slashes(target.substr(6));
        } else {
            newPath = join(parentOf(fo->path), target);
        }
        std::wstring from = hostOf(fo->letter, fo->path), to = hostOf(fo->letter, newPath);
        if (!MoveFileExW(from.c_str(), to.c_str(), b[0] ? MOVEFILE_REPLACE_EXISTING : 0)) return kNameCollision;
        std::lock_guard<std::recursive_mutex> g(F().m);
        auto key = upper(std::wstring(1, fo->letter) + L":" + fo->path);
        auto it = F().contexts.find(key);
        if (it != F().contexts.end()) {
            // The context moves to the new key with its address unchanged, so fo->context, the
            // open count and a pending deletion still refer to the file. The old entry must be
            // erased before the new one is stored: a rename that changes only case has the same
            // upper-cased key twice, and erasing last would drop the context.
            auto ctx = std::move(it->second);
            F().contexts.erase(it);
            F().contexts[upper(std::wstring(1, fo->letter) + L":" + newPath)] = std::move(ctx);
        }
        fo->path = newPath;
        fo->name = newPath;
        return kst::SUCCESS;
    }
    default:
        return kInvalidInfoClass;
    }
}

// Offsets of the records: name length, name, whether sizes and the short name are there.
struct Layout {
    uint32_t nameLengthAt, nameAt;
    bool sizes;
    int shortNameAt;  // -1: none
};
// The records with sizes share their first 64 bytes, so the name length is at 60 in each of them.
// The short form has only the link, the index and the length before its name at 12.
Layout layoutOf(uint32_t cls) {
    switch (cls) {
    case 1:
        return {60, 64, true, -1};
    case 2:
        return {60, 68, true, -1};
    case 3:
        return {60, 94, true, 68};
    case 37:
        return {60, 104, true, 68};
    case 38:
        return {60, 80, true, -1};
    default:
        return {8, 12, false, -1};  // 12, and any class the merge does not know
    }
}

NTSTATUS fsQueryDirectory(KsFileObject* fo, uint32_t cls, uint8_t* b, uint32_t length, bool restart, bool single,
                          const std::wstring* pattern, uint32_t* done) {
    *done = 0;
    if (!fo->opened || !fo->directory) return kst::INVALID_PARAMETER;
    note("dir", fo->letter, fo->path, cls, length);
    // Runs before the folder is listed, so files the hook creates or deletes show in a fresh scan.
    // The function is copied first, which lets a hook install another one while it runs.
    if (auto hook = F().dirHook) hook();
    bool fresh = restart || !fo->scanned;
    if (fresh) fo->pattern = pattern ? *pattern : L"";  // later queries keep the first one's
    if (fresh) {
        fo->listing.clear();
        // The two dot entries come first in any folder, the root included, and go through the
        // pattern filter like the rest.
        fo->listing.push_back(L".");
        fo->listing.push_back(L"..");
        std::vector<std::wstring> names;
        WIN32_FIND_DATAW d;
        HANDLE h = FindFirstFileW((hostOf(fo->letter, fo->path) + L"\\*").c_str(), &d);
        if (h != INVALID_HANDLE_VALUE) {
            do {
                std::wstring n = d.cFileName;
                if (n != L"." && n != L"..") names.push_back(n);
            } while (FindNextFileW(h, &d));
            FindClose(h);
        }
        // Sorting by upper-cased name makes the order independent of how the host file system
        // enumerates.
        std::sort(names.begin(), names.end(),
                  [](const std::wstring& a, const std::wstring& c) { return upper(a) < upper(c); });
        fo->listing.insert(fo->listing.end(), names.begin(), names.end());
        if (!fo->pattern.empty() && fo->pattern != L"*") {
            std::vector<std::wstring> kept;
            // Wildcards are applied to the long name only. A registered short name has to equal
            // the whole pattern.
            for (auto& n : fo->listing)
                if (wildcardMatch(fo->pattern.c_str(), n.c_str()) ||
                    upper(shortNameOf(fo->letter, fo->path, n)) == upper(fo->pattern))
                    kept.push_back(n);
            fo->listing.swap(kept);
        }
        fo->cursor = 0;
        fo->scanned = true;
        fo->returnedAny = false;
    }
    if (fo->cursor >= fo->listing.size()) return fo->returnedAny ? kNoMoreFiles : kNoSuchFile;
    Layout l = layoutOf(cls);
    uint32_t at = 0, last = 0;
    bool any = false;
    while (fo->cursor < fo->listing.size()) {
        const std::wstring& n = fo->listing[fo->cursor];
        uint32_t nameBytes = uint32_t(n.size() * 2), need = l.nameAt + nameBytes;
        // Records start on multiples of 8: after a first record ending at 66 the next one starts
        // at 72.
        uint32_t start = (at + 7) & ~7u;
        // With class 1 the "." record needs 64 + 2 = 66 bytes, and ".." then ends at 72 + 68 =
        // 140. In a buffer of 128 only the first is returned; the cursor has not moved past the
        // second, so the next query starts there.
        if (start + need > length) {
            if (!any) {
                // Without room for the fixed part nothing is written and the cursor stays, so a
                // retry with a larger buffer gets the same entry.
                if (length < l.nameAt) return kst::BUFFER_TOO_SMALL;
                // The record as far as it fits; the name length tells the whole.
                memset(b, 0, length);
                put32(b + l.nameLengthAt, nameBytes);
                memcpy(b + l.nameAt, n.c_str(), length - l.nameAt);
                // The cut-off entry counts as returned. The next query goes on with the following
                // one and does not repeat it.
                ++fo->cursor;
                fo->returnedAny = true;
                *done = length;
                return kBufferOverflow;
            }
            break;
        }
        // The link is written only once a next record is known to fit. The last record keeps the
        // zero from its memset, which ends the chain.
        if (any) put32(b + last, start - last);
        uint8_t* r = b + start;
        memset(r, 0, l.nameAt);
        put32(r + 4, uint32_t(fo->cursor));  // file index
        put32(r + l.nameLengthAt, nameBytes);
        memcpy(r + l.nameAt, n.c_str(), nameBytes);
        if (l.sizes) {
            uint64_t size = 0;
            bool dir = true;
            // The dot entries skip the host lookup and keep the defaults set above, a folder of
            // size zero.
            if (n != L"." && n != L"..") hostSize(hostOf(fo->letter, join(fo->path, n)), &size, &dir);
            if (dir) size = 0;
            put64(r + 40, size);
            put64(r + 48, roundCluster(size));
            put32(r + 56, dir ? 0x10 : 0x20);
            if (l.shortNameAt >= 0) {
                std::wstring sn = shortNameOf(fo->letter, fo->path, n);
                // The field holds 12 characters behind a length byte and a padding byte. In class
                // 3 it runs from 70 for 24 bytes, up to the name at 94. A longer alias is left out
                // and its length stays zero.
                if (sn.size() <= 12) {
                    r[l.shortNameAt] = uint8_t(sn.size() * 2);
                    memcpy(r + l.shortNameAt + 2, sn.c_str(), sn.size() * 2);
                }
            }
            // The file id is the position in the listing plus one: never zero, but not stable when
            // a new scan lists other files.
            if (cls == 37) put64(r + 96, fo->cursor + 1);
            if (cls == 38) put64(r + 72, fo->cursor + 1);
        }
        last = start;
        // The end without padding, so the count returned for the last record stops at the end of
        // its name.
        at = start + need;
        any = true;
        ++fo->cursor;
        if (single) break;
    }
    fo->returnedAny = true;
    *done = at;
    return kst::SUCCESS;
}

void fsClose(KsFileObject* fo) {
    // Makes a second close a no-op, which releaseObject counts on when it closes again what the
    // filter did not pass down.
    if (!fo->opened) return;
    note("close", fo->letter, fo->path);
    auto& f = F();
    std::lock_guard<std::recursive_mutex> g(f.m);
    // Turned into a mark on the shared context, so the file survives until the other objects open
    // on it are closed too.
    if (fo->deleteOnClose) f.deletePending.insert(fo->context);
    if (--f.openCount[fo->context] == 0 && f.deletePending.count(fo->context)) {
        std::wstring host = hostOf(fo->letter, fo->path);
        if (fo->directory)
            RemoveDirectoryW(host.c_str());
        else
            DeleteFileW(host.c_str());
        f.deletePending.erase(fo->context);
    }
    fo->opened = false;
}

// What a completion routine does in the kernel, at the level it runs at there: it signals the
// sender's event.
void completionRoutine() {
    // The work was already done synchronously, so nobody waits on this event. It is set up and
    // signalled only so that these calls are made at dispatch level. The old level must be
    // restored on the way out, or the caller would go on at the raised one.
    uint8_t old = kfake::raiseIrql(kfake::kDispatchLevel);
    ks::KsLocalEvent done;
    ks::localEventInit(&done);
    ks::localEventSet(&done);
    kfake::lowerIrql(old);
}

// Carries out an IRP at the file system (the device below our filter).
NTSTATUS fsPerform(KsIrp* irp) {
    ks::IrpInfo& i = irp->info;
    KsFileObject* fo = i.file;
    NTSTATUS s;
    uint32_t done = 0;
    switch (i.major) {
    case ks::kMjCreate:
        s = fsCreate(fo, i.createOptions, &done);
        break;
    case ks::kMjRead:
        if (irp->userBuffer) {
            // The user address belongs to a simulated address space and is no host pointer, so the
            // file is read into this block first and only the bytes really read are copied on.
            std::vector<uint8_t> bounce(i.length);
            s = fsRead(fo, i.offset, i.length, bounce.data(), &done);
            // A short copy counts as a fault. The read then reports no bytes and, being a failure,
            // does not move the file offset either.
            if (ntSuccess(s) && kfake::userCopy(irp->requestor, irp->userBuffer, bounce.data(), done, true) != done) {
                s = kst::ACCESS_DENIED;
                done = 0;
            }
        } else {
            s = fsRead(fo, i.offset, i.length, irp->buffer, &done);
        }
        // A read of 50 bytes at offset 100 leaves the position at 150. Paging transfers leave it
        // alone.
        if (ntSuccess(s) && fo->synchronous && !i.paging) fo->offset = i.offset + done;
        break;
    case ks::kMjWrite:
        if (irp->userBuffer) {
            std::vector<uint8_t> bounce(i.length);
            // The data is fetched before fsWrite is called, so a faulting buffer leaves the file
            // and the journal untouched.
            if (kfake::userCopy(irp->requestor, irp->userBuffer, bounce.data(), i.length, false) != i.length)
                s = kst::ACCESS_DENIED;
            else
                s = fsWrite(fo, i.offset, i.length, bounce.data(), &done);
        } else {
            s = fsWrite(fo, i.offset, i.length, irp->buffer, &done);
        }
        if (ntSuccess(s) && fo->synchronous && !i.paging) fo->offset = i.offset + done;
        break;
    case ks::kMjQueryInformation:
        s = fsQueryInformation(fo, i.infoClass, irp->systemBuffer, i.length, &done);
        break;
    case ks::kMjSetInformation:
        s = fsSetInformation(fo, i.infoClass, irp->systemBuffer, i.length);
        break;
    case ks::kMjDirectoryControl:
        s = fsQueryDirectory(fo, i.infoClass, irp->buffer, i.length, i.stackFlags & ks::kSlRestartScan,
                             i.stackFlags & ks::kSlReturnSingleEntry, i.hasPattern ? &irp->patternStore : nullptr,
                             &done);
        break;
    case ks::kMjClose:
        fsClose(fo);
        s = kst::SUCCESS;
        break;
    default:
        s = kst::INVALID_DEVICE_REQUEST;
    }
    // The result is stored in the IRP as well as returned, so the filter can read it with
    // irpInformation after a forward. `completed` is left to the caller.
    irp->status = s;
    irp->information = done;
    return s;
}

// The I/O manager's call of the top of the volume's stack.
NTSTATUS callTop(KsIrp* irp) {
    // Without a filter device on the volume, or without a dispatch routine set, the request goes
    // straight to the file system.
    KsFilterDevice* filter = kfake::filterDeviceOf(irp->info.file->letter);
    kfake::FilterDispatch d = F().dispatch;
    if (filter && d) {
        NTSTATUS s = d(filter, irp);
        if (!irp->completed) return s;  // the fake's lower calls always complete; a dispatch bug
        return irp->status;
    }
    return fsPerform(irp);
}

// Everything starts at zero, so callers fill in only the fields their major function uses.
KsIrp makeIrp(uint8_t major, KsFileObject* fo, bool userMode) {
    KsIrp irp;
    memset(&irp.info, 0, sizeof irp.info);
    irp.info.major = major;
    irp.info.file = fo;
    irp.info.userMode = userMode;
    return irp;
}

KsFileObject* newObject() {
    std::lock_guard<std::recursive_mutex> g(F().m);
    ++F().live;
    return new KsFileObject();
}

void releaseObject(KsFileObject* fo) {
    if (--fo->refs > 0) return;
    if (fo->opened) {
        // Sent while the object is still whole, so the filter can read its name and context during
        // the close.
        KsIrp irp = makeIrp(ks::kMjClose, fo, false);
        callTop(&irp);
        if (fo->opened) fsClose(fo);  // the close reaches the file system in any case
    }
    // Saved before the delete and released after it, once the lock is dropped. A chain of related
    // objects unwinds from the innermost file outwards, each folder closing after what was opened
    // below it.
    KsFileObject* related = fo->related;
    {
        std::lock_guard<std::recursive_mutex> g(F().m);
        --F().live;
        delete fo;
    }
    if (related) releaseObject(related);
}

// "\??\X:\rest" into its letter and volume-relative rest.
bool splitNt(const std::wstring& name, wchar_t* letter, std::wstring* rest) {
    if (name.size() < 6 || name.compare(0, 4, L"\\??\\") != 0 || name[5] != L':') return false;
    *letter = wchar_t(std::towupper(name[4]));
    *rest = name.size() == 6 ? L"\\" : name.substr(6);
    return true;
}

NTSTATUS createThroughStack(const std::wstring& name, KsFileObject* related, uint32_t options, uint8_t flags,
                            bool userMode, bool belowFilter, KsFileObject** out, uint32_t* information) {
    std::wstring current = name;
    KsFileObject* rel = related;
    // Each round is one open with a new file object. The limit stops a filter that keeps
    // redirecting names in a circle.
    for (int round = 0; round < 16; ++round) {
        KsFileObject* fo = newObject();
        if (rel) {
            fo->letter = rel->letter;
            fo->name = current;
            fo->related = rel;
            ++rel->refs;  // the I/O manager keeps the related object referenced
        } else if (!splitNt(current, &fo->letter, &fo->name) || kfake::hostPath(ntOf(fo->letter, L"")).empty()) {
            releaseObject(fo);
            return kst::OBJECT_NAME_NOT_FOUND;
        }
        KsIrp irp = makeIrp(ks::kMjCreate, fo, userMode);
        irp.info.createOptions = options;
        irp.info.stackFlags = flags;
        NTSTATUS s = belowFilter ? fsPerform(&irp) : callTop(&irp);
        if (s == kReparse) {
            // Copied before the object that owns it is released. The new name is parsed as a full
            // one, so the related object no longer applies in the next round.
            current = fo->name;  // the filter put the new name in place
            rel = nullptr;
            releaseObject(fo);
            continue;
        }
        if (!ntSuccess(s)) {
            releaseObject(fo);
            return s;
        }
        if (information) *information = irp.information;
        *out = fo;
        return s;
    }
    return static_cast<NTSTATUS>(0xC00002E9);  // too many reparses
}

}  // namespace

// --- the services ----------------------------------------------------------------------------------

namespace ks {

void irpInfo(KsIrp* irp, IrpInfo* out) {
    *out = irp->info;
    // The view covers patternStore and its length is in bytes, two per character.
    if (irp->info.hasPattern) out->pattern.initOver(irp->patternStore.c_str(), uint32_t(irp->patternStore.size() * 2));
}

// Completes the request: the lower device has finished when this returns, and callTop then takes
// the status stored in the IRP.
NTSTATUS irpPassOn(KsFilterDevice*, KsIrp* irp) {
    kfake::requireIrql("irpPassOn", kfake::kDispatchLevel);
    NTSTATUS s = fsPerform(irp);
    irp->completed = true;
    return s;
}

// Leaves the IRP uncompleted on purpose, so the filter can still change the result and must then
// call irpComplete. Waiting is what requires passive level here.
NTSTATUS irpForwardAndWait(KsFilterDevice*, KsIrp* irp) {
    kfake::requireIrql("irpForwardAndWait", kfake::kPassiveLevel);
    NTSTATUS s = fsPerform(irp);
    completionRoutine();
    return s;
}
uint32_t irpInformation(KsIrp* irp) { return irp->information; }

void irpComplete(KsIrp* irp, NTSTATUS status, uint32_t information) {
    kfake::requireIrql("irpComplete", kfake::kDispatchLevel);
    irp->status = status;
    irp->information = information;
    irp->completed = true;
}

void irpMarkPending(KsIrp* irp) { irp->pending = true; }

bool irpCopyOut(KsIrp* irp, uint32_t offset, const void* data, uint32_t bytes) {
    kfake::requireIrql("irpCopyOut", kfake::kApcLevel);
    // Added in 64 bits so that a large offset cannot wrap: 0xFFFFFFF0 plus 0x20 would be 0x10 in
    // 32 bits and pass the check.
    if (uint64_t(offset) + bytes > irp->bufferLength) return false;
    if (irp->userBuffer)
        return kfake::userCopy(irp->requestor, irp->userBuffer + offset, const_cast<void*>(data), bytes, true) ==
               bytes;
    if (!irp->buffer) return false;
    memcpy(irp->buffer + offset, data, bytes);
    return true;
}

bool irpCopyIn(KsIrp* irp, uint32_t offset, void* data, uint32_t bytes) {
    kfake::requireIrql("irpCopyIn", kfake::kApcLevel);
    if (uint64_t(offset) + bytes > irp->bufferLength) return false;
    if (irp->userBuffer) return kfake::userCopy(irp->requestor, irp->userBuffer + offset, data, bytes, false) == bytes;
    if (!irp->buffer) return false;
    memcpy(data, irp->buffer + offset, bytes);
    return true;
}

bool irpHasBuffer(KsIrp* irp) { return irp->buffer != nullptr || irp->userBuffer != 0; }
void* irpSystemBuffer(KsIrp* irp) { return irp->systemBuffer; }

void* topLevelIrpExchange(void* value) {
    // One slot per thread. A caller sets its own value and later passes the returned one back in
    // to restore the slot.
    static thread_local void* top = nullptr;
    void* old = top;
    top = value;
    return old;
}

// The view points into the object's own string, so it must not be used after the name is replaced,
// shortened or changed by a rename.
void foName(KsFileObject* fo, KString* view) { view->initOver(fo->name.c_str(), uint32_t(fo->name.size() * 2)); }

bool foReplaceName(KsFileObject* fo, const KString& text) {
    // Copies by length, so the text needs no terminator. After a reparse status createThroughStack
    // reads the new name from here.
    fo->name.assign(text.buffer, text.chars());
    return true;
}

void foShortenName(KsFileObject* fo, uint16_t bytes) {
    // Cuts from the end, in bytes: 8 bytes off a name of 10 characters leave 6. A cut longer than
    // the name changes nothing.
    if (bytes / 2 <= fo->name.size()) fo->name.resize(fo->name.size() - bytes / 2);
}

KsFileObject* foRelated(KsFileObject* fo) { return fo->related; }
// Null before the open succeeds and after the close. Two opens of one file give the same pointer,
// so it can serve to recognise the file.
void* foFsContext(KsFileObject* fo) { return fo->opened ? fo->context : nullptr; }
bool foSynchronous(KsFileObject* fo) { return fo->synchronous; }
uint64_t foCurrentOffset(KsFileObject* fo) { return fo->offset; }
void foSetCurrentOffset(KsFileObject* fo, uint64_t offset) { fo->offset = offset; }

bool foCanTruncate(KsFileObject* fo, uint64_t) {
    kfake::requireIrql("foCanTruncate", kfake::kApcLevel);
    std::lock_guard<std::recursive_mutex> g(F().m);
    return F().mapped.count(upper(ntOf(fo->letter, fo->path))) == 0;
}

// Adds a reference to the object behind the handle. Each success needs its own foDereference, and
// the object then stays valid even when the handle is closed first.
NTSTATUS foReference(KsHandle handle, uint32_t, KsFileObject** out) {
    kfake::requireIrql("foReference", kfake::kPassiveLevel);
    if (!handle) return kst::INVALID_PARAMETER;
    KsFileObject* fo = static_cast<KsFileObject*>(handle);
    ++fo->refs;
    *out = fo;
    return kst::SUCCESS;
}

void foDereference(KsFileObject* fo) { releaseObject(fo); }

static NTSTATUS ownCreate(const CreateParams& p, bool belowFilter, KsHandle* out) {
    // The mask keeps the options out of the disposition byte: kOpenIf with option 0x20 becomes
    // 0x03000020.
    uint32_t options = (p.disposition << 24) | (p.options & 0xFFFFFF);
    std::wstring name(p.name->buffer, p.name->chars());
    KsFileObject* fo = nullptr;
    NTSTATUS s =
        createThroughStack(name, static_cast<KsFileObject*>(p.root), options, 0, false, belowFilter, &fo, nullptr);
    // The handle is the object with its first reference, to be given back through handleClose. On
    // failure `out` is left as it was.
    if (ntSuccess(s)) *out = fo;
    return s;
}

// The create skips the filter's dispatch. The close does not: releaseObject sends it from the top
// of the stack for each opened object, so the filter sees closes of its own opens.
NTSTATUS createFileWithHint(KsFilterDevice*, const CreateParams& p, KsHandle* out) {
    kfake::requireIrql("createFileWithHint", kfake::kPassiveLevel);
    return ownCreate(p, true, out);
}
NTSTATUS createFile(const CreateParams& p, KsHandle* out) {
    kfake::requireIrql("createFile", kfake::kPassiveLevel);
    return ownCreate(p, false, out);
}
// Drops the handle's reference only; the close request goes out when no other reference is left. A
// null handle is ignored.
void handleClose(KsHandle h) {
    kfake::requireIrql("handleClose", kfake::kPassiveLevel);
    if (h) releaseObject(static_cast<KsFileObject*>(h));
}

// The driver's own requests: built, sent below and waited for at passive level; each completes
// through its completion routine.
NTSTATUS sendRead(KsFilterDevice*, KsFileObject* fo, uint64_t offset, uint32_t length, void* buffer, uint32_t* done) {
    kfake::requireIrql("sendRead", kfake::kPassiveLevel);
    // Calls the file system directly, so neither this nor sendWrite moves the object's current
    // offset, unlike a read or write request carried out by fsPerform.
    NTSTATUS s = fsRead(fo, offset, length, buffer, done);
    completionRoutine();
    return s;
}

NTSTATUS sendWrite(KsFilterDevice*, KsFileObject* fo, uint64_t offset, uint32_t length, const void* buffer,
                   uint32_t* done) {
    kfake::requireIrql("sendWrite", kfake::kPassiveLevel);
    NTSTATUS s = fsWrite(fo, offset, length, buffer, done);
    completionRoutine();
    return s;
}

NTSTATUS sendQueryInformation(KsFilterDevice*, KsFileObject* fo, uint32_t cls, void* buffer, uint32_t length,
                              uint32_t* done) {
    kfake::requireIrql("sendQueryInformation", kfake::kPassiveLevel);
    NTSTATUS s = fsQueryInformation(fo, cls, static_cast<uint8_t*>(buffer), length, done);
    completionRoutine();
    return s;
}

NTSTATUS sendSetInformation(KsFilterDevice*, KsFileObject* fo, uint32_t cls, const void* buffer, uint32_t length) {
    kfake::requireIrql("sendSetInformation", kfake::kPassiveLevel);
    NTSTATUS s = fsSetInformation(fo, cls, static_cast<const uint8_t*>(buffer), length);
    completionRoutine();
    return s;
}

NTSTATUS sendQueryDirectory(KsFilterDevice*, KsFileObject* fo, uint32_t cls, void* buffer, uint32_t length,
                            bool restart, bool single, const KString* pattern, uint32_t* done) {
    kfake::requireIrql("sendQueryDirectory", kfake::kPassiveLevel);
    completionRoutine();
    std::wstring p;
    // Copied by length because the counted string may have no terminator. A null pattern on a
    // fresh scan lists everything.
    if (pattern) p.assign(pattern->buffer, pattern->chars());
    return fsQueryDirectory(fo, cls, static_cast<uint8_t*>(buffer), length, restart, single, pattern ? &p : nullptr,
                            done);
}

void debugPrintName(const char* before, const KString& name, const char* after) {
    kfake::requireIrql("debugPrintName", kfake::kPassiveLevel);
    std::string text = before;
    // Characters outside ASCII are printed as question marks, one for each UTF-16 unit.
    for (uint32_t i = 0; i < name.chars(); ++i) text += char(name.buffer[i] < 128 ? name.buffer[i] : '?');
    text += after;
    debugPrint(text.c_str());
}

}  // namespace ks

// --- the test's side ----------------------------------------------------------------------------------

namespace kfake {

// File objects should be released before this: clearing the contexts frees what their `context`
// points to and forgets their open counts.
void fsReset() {
    auto& f = F();
    std::lock_guard<std::recursive_mutex> g(f.m);
    f.dispatch = nullptr;
    f.contexts.clear();
    f.openCount.clear();
    f.deletePending.clear();
    f.shortNames.clear();
    f.mapped.clear();
    f.journal.clear();
    f.failWriteAt = 0;
    f.dirHook = nullptr;
}

void setFilterDispatch(FilterDispatch dispatch) { F().dispatch = dispatch; }

NTSTATUS ioCreate(const OpenRequest& r, KsFileObject** out, uint32_t* information) {
    *out = nullptr;
    return createThroughStack(r.name, r.related, (r.disposition << 24) | (r.options & 0xFFFFFF), r.stackFlags,
                              r.userMode, false, out, information);
}

// Builds a user-mode read or write and sends it through the filter. Callers give either a host
// buffer or a simulated user address and leave the other one empty.
static NTSTATUS transfer(uint8_t major, KsFileObject* fo, uint64_t offset, uint32_t length, void* buffer,
                         uint32_t userBuffer, uint32_t* done, bool paging) {
    KsIrp irp = makeIrp(major, fo, true);
    irp.info.offset = offset;
    irp.info.length = length;
    irp.info.paging = paging;
    irp.buffer = static_cast<uint8_t*>(buffer);
    irp.userBuffer = userBuffer;
    // A user address means something only within a process, so the current one is recorded for
    // userCopy.
    irp.requestor = ks::currentProcessId();
    irp.bufferLength = length;
    NTSTATUS s = callTop(&irp);
    *done = irp.information;
    return s;
}

NTSTATUS ioRead(KsFileObject* fo, uint64_t offset, uint32_t length, void* buffer, uint32_t* done, bool paging) {
    return transfer(ks::kMjRead, fo, offset, length, buffer, 0, done, paging);
}

NTSTATUS ioWrite(KsFileObject* fo, uint64_t offset, uint32_t length, const void* buffer, uint32_t* done, bool paging) {
    return transfer(ks::kMjWrite, fo, offset, length, const_cast<void*>(buffer), 0, done, paging);
}

NTSTATUS ioReadUser(KsFileObject* fo, uint64_t offset, uint32_t length, uint32_t address, uint32_t* done) {
    return transfer(ks::kMjRead, fo, offset, length, nullptr, address, done, false);
}

NTSTATUS ioWriteUser(KsFileObject* fo, uint64_t offset, uint32_t length, uint32_t address, uint32_t* done) {
    return transfer(ks::kMjWrite, fo, offset, length, nullptr, address, done, false);
}

NTSTATUS ioQueryInformation(KsFileObject* fo, uint32_t cls, void* buffer, uint32_t length, uint32_t* done) {
    KsIrp irp = makeIrp(ks::kMjQueryInformation, fo, true);
    irp.info.infoClass = cls;
    irp.info.length = length;
    // The caller's buffer serves as the system buffer itself, so what the filter changes there is
    // seen directly.
    irp.systemBuffer = static_cast<uint8_t*>(buffer);
    NTSTATUS s = callTop(&irp);
    *done = irp.information;
    return s;
}

NTSTATUS ioSetInformation(KsFileObject* fo, uint32_t cls, const void* buffer, uint32_t length) {
    KsIrp irp = makeIrp(ks::kMjSetInformation, fo, true);
    irp.info.infoClass = cls;
    irp.info.length = length;
    // The request works on a copy, so the filter can edit the system buffer without changing the
    // test's const data. An empty buffer becomes a null one.
    std::vector<uint8_t> copy(static_cast<const uint8_t*>(buffer), static_cast<const uint8_t*>(buffer) + length);
    irp.systemBuffer = copy.empty() ? nullptr : copy.data();
    return callTop(&irp);
}

NTSTATUS ioQueryDirectory(KsFileObject* fo, uint32_t cls, void* buffer, uint32_t length, bool restart, bool single,
                          const std::wstring* pattern, uint32_t* done) {
    KsIrp irp = makeIrp(ks::kMjDirectoryControl, fo, true);
    irp.info.minor = ks::kMnQueryDirectory;
    irp.info.infoClass = cls;
    irp.info.length = length;
    irp.info.stackFlags = uint8_t((restart ? ks::kSlRestartScan : 0) | (single ? ks::kSlReturnSingleEntry : 0));
    if (pattern) {
        irp.info.hasPattern = true;
        irp.patternStore = *pattern;
    }
    irp.buffer = static_cast<uint8_t*>(buffer);
    irp.bufferLength = length;
    NTSTATUS s = callTop(&irp);
    *done = irp.information;
    return s;
}

void ioClose(KsFileObject* fo) {
    if (fo) releaseObject(fo);
}

std::vector<uint8_t> renameInfo(const std::wstring& newName, bool replace) {
    const size_t p = sizeof(void*);
    // Zero-filled, which leaves the root handle null. With 8-byte pointers a name of 5 characters
    // takes 16 + 4 + 10 = 30 bytes; no terminator is added.
    std::vector<uint8_t> b(2 * p + 4 + newName.size() * 2, 0);
    b[0] = replace;
    kWriteLe32(b.data() + 2 * p, uint32_t(newName.size() * 2));
    memcpy(b.data() + 2 * p + 4, newName.c_str(), newName.size() * 2);
    return b;
}

// Meaningful only after a successful open, since `path` is empty before. It follows redirections,
// aliases and renames made through this object.
std::wstring openedPath(KsFileObject* fo) { return ntOf(fo->letter, fo->path); }

void addShortName(const std::wstring& ntFolder, const std::wstring& shortName, const std::wstring& longName) {
    std::wstring folder = ntFolder;
    while (!folder.empty() && folder.back() == L'\\') folder.pop_back();
    F().shortNames[upper(folder)][upper(shortName)] = longName;
}

void setMappedView(const std::wstring& ntPath, bool mapped) {
    if (mapped)
        F().mapped.insert(upper(ntPath));
    else
        F().mapped.erase(upper(ntPath));
}

// Back at its earlier value when a test has released all it opened, which makes a leaked reference
// visible.
long liveFileObjects() { return F().live; }
// Fails the n-th write from now, 1 being the next one. Zero switches the failure off.
void failFsWrite(uint32_t n) { F().failWriteAt = n; }
void onDirectoryQuery(std::function<void()> hook) { F().dirHook = std::move(hook); }
// A reference to the live list, not a copy: later requests add to it and clearJournal empties it.
const std::vector<JournalEntry>& journal() { return F().journal; }
void clearJournal() { F().journal.clear(); }

}  // namespace kfake
