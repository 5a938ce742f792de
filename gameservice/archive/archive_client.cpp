/*
 * Opens 7z archives through a 7-Zip library loaded at run time and unpacks them to disk. The
 * reader takes the library's CreateObject function, creates an archive object, opens it over a
 * file stream and keeps one extract callback for later extractions. For an item to extract, the
 * engine asks that callback for a stream, writes into it and reports the result, at which point
 * the time is set, the file closed and its attributes applied. Failures of single items do not
 * come back as the engine's error code, so the callback counts them and the reader compares the
 * count before and after.
 */
#include "Common/MyInitGuid.h"  // defines the 7-Zip interface ids once, here
#include "archive_client.h"

namespace archive {

// {23170F69-40C1-278A-1000-000110070000}
const GUID CLSID_Format7z = {0x23170F69, 0x40C1, 0x278A, {0x10, 0x00, 0x00, 0x01, 0x10, 0x07, 0x00, 0x00}};

namespace {

// Kept after the first success. It points into the loaded library, which therefore has to stay
// loaded.
CreateObjectFunc g_createObject = nullptr;

bool IsSeparator(wchar_t c) noexcept { return c == L'\\' || c == L'/'; }

}  // namespace

// On success the module handle is not returned and the library stays loaded; it is freed here when
// the export is missing. The path must be a full one, as the altered search order requires.
CreateObjectFunc LoadCreateObjectFrom(const wchar_t* fullPath) noexcept {
    // The altered search path makes the library's own imports resolve beside it.
    HMODULE module = LoadLibraryExW(fullPath, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module) return nullptr;
    auto func = reinterpret_cast<CreateObjectFunc>(reinterpret_cast<void*>(GetProcAddress(module, "CreateObject")));
    if (!func) FreeLibrary(module);
    return func;
}

// Without a trailing separator; empty when unknown.
static std::wstring OwnModuleFolder() {
    HMODULE self = nullptr;
    // The address of this very function tells Windows which module is meant, so it also works
    // inside a DLL. The reference count is left alone, hence no FreeLibrary.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&OwnModuleFolder), &self))
        return std::wstring();
    wchar_t path[MAX_PATH * 2];
    const DWORD n = GetModuleFileNameW(self, path, MAX_PATH * 2);
    // A result equal to the buffer size means the path was cut, and a cut path would name the
    // wrong folder.
    if (n == 0 || n >= MAX_PATH * 2) return std::wstring();
    std::wstring folder(path, n);
    // "C:\app\x.dll" becomes "C:\app"; the library names tried later bring their own backslash.
    const size_t cut = folder.find_last_of(L"\\/");
    return cut == std::wstring::npos ? std::wstring() : folder.substr(0, cut);
}

// A failure is not remembered, so the next call searches again. When the registry names a folder,
// the module's own folder is not tried.
CreateObjectFunc GetCreateObject() noexcept {
    if (!g_createObject) {
        std::wstring folder;
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Lorrow\\zavo", 0, KEY_READ, &key) == ERROR_SUCCESS) {
            wchar_t value[MAX_PATH] = {};
            // One character is held back for the terminator: 520 bytes less 2 leave 518, so the
            // index used below is at most 259, the last element. Registry strings may be stored
            // without a terminator.
            DWORD type = 0, bytes = sizeof value - sizeof(wchar_t);
            if (RegQueryValueExW(key, L"installdir", nullptr, &type, reinterpret_cast<BYTE*>(value), &bytes) == ERROR_SUCCESS &&
                (type == REG_SZ || type == REG_EXPAND_SZ)) {
                value[bytes / sizeof(wchar_t)] = L'\0';
                folder = value;
            }
            RegCloseKey(key);
        }
        // Only by full path: the sandbox runtime's folder, else the folder of the module
        // that holds this code (a bare "\\7zra.dll" would mean the root of the current drive).
        if (folder.empty()) folder = OwnModuleFolder();
        if (folder.empty()) return nullptr;
        // The first library that loads and exports CreateObject wins; the second name is tried
        // after the first has failed.
        for (const wchar_t* name : {L"\\7zra.dll", L"\\7zxr.dll"}) {
            const std::wstring path = folder + name;
            if ((g_createObject = LoadCreateObjectFrom(path.c_str()))) break;
        }
    }
    return g_createObject;
}

// Splits the name at both kinds of slash and tests part by part. "a\..\b" fails at its second
// part, while "a\.\b" passes, as a single dot does not climb. A name such as "a..b" passes too,
// because it holds other characters.
bool IsSafeItemPath(const wchar_t* path) noexcept {
    if (!path || !*path) return false;
    if (IsSeparator(path[0])) return false;  // rooted, UNC or device path
    if (wcschr(path, L':')) return false;    // drive letter or alternate stream
    const wchar_t* part = path;
    for (;;) {
        const wchar_t* end = part;
        while (*end && !IsSeparator(*end)) ++end;
        // Windows drops trailing dots and spaces from a name, so ".. " and "..." climb
        // like "..": refuse any part made only of dots and spaces with two dots or more.
        size_t dots = 0;
        // An empty part, as in "a\\b", keeps this true but has no dots, so it passes.
        bool onlyDotsAndSpaces = true;
        for (const wchar_t* c = part; c != end; ++c) {
            if (*c == L'.') ++dots;
            else if (*c != L' ') onlyDotsAndSpaces = false;
        }
        if (onlyDotsAndSpaces && dots >= 2) return false;
        if (!*end) break;
        part = end + 1;
    }
    return true;
}

// --- file streams ------------------------------------------------------------------------

HRESULT CMyFileStream::SeekFile(Int64 offset, UInt32 origin, UInt64* newPosition) noexcept {
    // Origins 0, 1 and 2 (begin, current, end) have the same values in the stream interface and in
    // SetFilePointerEx, so they go through unchanged.
    if (origin > FILE_END) return STG_E_INVALIDFUNCTION;
    LARGE_INTEGER distance, position;
    distance.QuadPart = offset;
    if (!SetFilePointerEx(file_, distance, &position, origin)) return E_FAIL;
    // The caller may pass null when it does not need the new position.
    if (newPosition) *newPosition = static_cast<UInt64>(position.QuadPart);
    return S_OK;
}

bool CMyInFileStream::Open(const wchar_t* path) noexcept {
    // Other programs may read the archive meanwhile, but opening it for writing is refused to
    // them.
    file_ = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    return file_ != INVALID_HANDLE_VALUE;
}

// The class has two interface bases, so each cast selects the matching part of the object.
// IUnknown gives the IInStream part every time, as COM identity demands.
STDMETHODIMP CMyInFileStream::QueryInterface(REFIID iid, void** out) throw() {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IInStream))
        *out = static_cast<IInStream*>(this);
    else if (IsEqualIID(iid, IID_IStreamGetSize))
        *out = static_cast<IStreamGetSize*>(this);
    else
        return E_NOINTERFACE;
    ++refs_;
    return S_OK;
}

// The object deletes itself with the last reference, so it must come from new and must not be
// deleted by its holders.
STDMETHODIMP_(ULONG) CMyInFileStream::Release() throw() {
    if (--refs_ != 0) return refs_;
    delete this;
    return 0;
}

// At the end of the file ReadFile succeeds with 0 bytes, which the engine sees as S_OK and a
// processed size of 0.
STDMETHODIMP CMyInFileStream::Read(void* data, UInt32 size, UInt32* processedSize) throw() {
    DWORD read = 0;
    const BOOL ok = ReadFile(file_, data, size, &read, nullptr);
    if (processedSize) *processedSize = read;
    return ok ? S_OK : E_FAIL;
}

STDMETHODIMP CMyInFileStream::Seek(Int64 offset, UInt32 seekOrigin, UInt64* newPosition) throw() {
    return SeekFile(offset, seekOrigin, newPosition);
}

STDMETHODIMP CMyInFileStream::GetSize(UInt64* size) throw() {
    LARGE_INTEGER value;
    if (!size || !GetFileSizeEx(file_, &value)) return E_FAIL;
    *size = static_cast<UInt64>(value.QuadPart);
    return S_OK;
}

bool CMyOutFileStream::Create(const wchar_t* path) noexcept {
    // An existing file is emptied and nobody else may open it until it is closed. Windows refuses
    // this for a read-only file, which is why GetStream can clear that attribute first.
    file_ = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    return file_ != INVALID_HANDLE_VALUE;
}

STDMETHODIMP CMyOutFileStream::QueryInterface(REFIID iid, void** out) throw() {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IOutStream)) return E_NOINTERFACE;
    *out = static_cast<IOutStream*>(this);
    ++refs_;
    return S_OK;
}

STDMETHODIMP_(ULONG) CMyOutFileStream::Release() throw() {
    if (--refs_ != 0) return refs_;
    delete this;
    return 0;
}

// Without an open file nothing is written and E_FAIL comes back. The processed size is filled in
// on failure too.
STDMETHODIMP CMyOutFileStream::Write(const void* data, UInt32 size, UInt32* processedSize) throw() {
    DWORD written = 0;
    const BOOL ok = file_ != INVALID_HANDLE_VALUE && WriteFile(file_, data, size, &written, nullptr);
    if (processedSize) *processedSize = written;
    return ok ? S_OK : E_FAIL;
}

STDMETHODIMP CMyOutFileStream::Seek(Int64 offset, UInt32 seekOrigin, UInt64* newPosition) throw() {
    return SeekFile(offset, seekOrigin, newPosition);
}

STDMETHODIMP CMyOutFileStream::SetSize(UInt64 newSize) throw() {
    LARGE_INTEGER distance;
    distance.QuadPart = static_cast<LONGLONG>(newSize);
    // SetEndOfFile cuts or extends at the file pointer, so the pointer has to be moved there
    // first.
    if (!SetFilePointerEx(file_, distance, nullptr, FILE_BEGIN)) return E_FAIL;
    return SetEndOfFile(file_) ? S_OK : E_FAIL;
}

// --- callbacks ---------------------------------------------------------------------------

STDMETHODIMP CArchiveOpenCallback::QueryInterface(REFIID iid, void** out) throw() {
    if (!out) return E_POINTER;
    *out = nullptr;
    // Other interfaces are refused; the engine gets the open callback itself as an argument and
    // needs this method just for the password interface.
    if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_ICryptoGetTextPassword)) return E_NOINTERFACE;
    *out = static_cast<ICryptoGetTextPassword*>(this);
    ++refs_;
    return S_OK;
}

STDMETHODIMP_(ULONG) CArchiveOpenCallback::Release() throw() {
    if (--refs_ != 0) return refs_;
    delete this;
    return 0;
}

// Progress while opening is not reported; S_OK lets the engine go on.
STDMETHODIMP CArchiveOpenCallback::SetTotal(const UInt64*, const UInt64*) throw() { return S_OK; }
STDMETHODIMP CArchiveOpenCallback::SetCompleted(const UInt64*, const UInt64*) throw() { return S_OK; }
// Encrypted archives are not supported.
STDMETHODIMP CArchiveOpenCallback::CryptoGetTextPassword(BSTR*) throw() { return E_ABORT; }

// Starts the counters and per-item flags afresh. The failure count then runs on over all later
// extractions of the open archive.
void CArchiveExtractCallback::Init(IInArchive* archive, const wchar_t* outputFolder, FolderMode mode,
                                   ProgressFunc progress, void* context) {
    archive_.Reset(archive);
    outputFolder_ = outputFolder ? outputFolder : L"";
    mode_ = mode;
    progress_ = progress;
    context_ = context;
    total_ = completed_ = failed_ = 0;
    extractMode_ = hasAttributes_ = isDir_ = hasMtime_ = false;
}

// An extraction that stops before the item's result is reported leaves its file open; it is closed
// here at the latest.
CArchiveExtractCallback::~CArchiveExtractCallback() { CloseOutput(); }

void CArchiveExtractCallback::CloseOutput() noexcept {
    // The file is closed explicitly because the engine may still hold a reference to the stream.
    // outStreamSpec_ is a bare pointer to the object that outStream_ keeps alive, so it is used
    // and cleared before the release.
    if (outStreamSpec_) outStreamSpec_->CloseFile();
    outStreamSpec_ = nullptr;
    outStream_.Release();
}

STDMETHODIMP CArchiveExtractCallback::QueryInterface(REFIID iid, void** out) throw() {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_ICryptoGetTextPassword)) return E_NOINTERFACE;
    *out = static_cast<ICryptoGetTextPassword*>(this);
    ++refs_;
    return S_OK;
}

STDMETHODIMP_(ULONG) CArchiveExtractCallback::Release() throw() {
    if (--refs_ != 0) return refs_;
    delete this;
    return 0;
}

STDMETHODIMP CArchiveExtractCallback::SetTotal(UInt64 total) throw() {
    total_ = total;
    return S_OK;
}

STDMETHODIMP CArchiveExtractCallback::SetCompleted(const UInt64* completeValue) throw() {
    // Null leaves the last value in place, and the progress function is called with it.
    if (completeValue) completed_ = *completeValue;
    if (progress_) progress_(context_, total_, completed_);
    return S_OK;
}

namespace {

// Creates each folder of the item path below the output folder.
void CreatePathFolders(const std::wstring& outputFolder, const std::wstring& item, bool isDir) {
    // For "D:\out" and "a\b\c.txt" this creates "D:\out\a" and then "D:\out\a\b"; the last part is
    // created for a folder item alone. The output folder itself is not created here, so it must
    // exist. Results are ignored: a folder may be there already, and a real failure shows when the
    // file is created.
    std::wstring base = outputFolder;
    if (!base.empty() && !IsSeparator(base.back())) base += L'\\';
    for (size_t i = 0; i < item.size(); ++i) {
        if (!IsSeparator(item[i])) continue;
        const std::wstring prefix = base + item.substr(0, i);
        if (prefix.size() == 2 && prefix[1] == L':') continue;  // bare drive
        CreateDirectoryW(prefix.c_str(), nullptr);
    }
    if (isDir) CreateDirectoryW((base + item).c_str(), nullptr);
}

}  // namespace

STDMETHODIMP CArchiveExtractCallback::GetStream(UInt32 index, ISequentialOutStream** outStream, Int32 askExtractMode) throw() {
    // Closes what an earlier item may have left open before the members are reused.
    CloseOutput();
    if (!outStream) return E_POINTER;
    *outStream = nullptr;
    {
        wlcom::PropVariant prop;
        if (FAILED(archive_->GetProperty(index, kpidPath, prop.Out()))) return E_FAIL;
        if (prop.Type() != VT_BSTR) return E_FAIL;
        itemPath_.assign(prop.Get().bstrVal ? prop.Get().bstrVal : L"");
    }
    // When the engine tests or skips an item it gets S_OK with a null stream, and nothing is
    // touched on disk.
    if (askExtractMode != NArchive::NExtract::NAskMode::kExtract) return S_OK;
    // A name from the archive never leaves the output folder: such an archive is damaged.
    if (!IsSafeItemPath(itemPath_.c_str())) {
        // Counted and also returned as an error, so the extraction stops and the reader reports
        // failure in either way.
        ++failed_;
        return E_FAIL;
    }
    {
        wlcom::PropVariant prop;
        if (FAILED(archive_->GetProperty(index, kpidAttrib, prop.Out()))) return E_FAIL;
        // A missing property is allowed but must clear its flag, since the members still hold the
        // previous item's values. A value of an unexpected type is an error.
        if (prop.Type() == VT_EMPTY) hasAttributes_ = false;
        else if (prop.Type() == VT_UI4) { attributes_ = prop.Get().ulVal; hasAttributes_ = true; }
        else return E_FAIL;
    }
    {
        wlcom::PropVariant prop;
        if (FAILED(archive_->GetProperty(index, kpidIsDir, prop.Out()))) return E_FAIL;
        if (prop.Type() == VT_EMPTY) isDir_ = false;
        else if (prop.Type() == VT_BOOL) isDir_ = prop.Get().boolVal != VARIANT_FALSE;
        else return E_FAIL;
    }
    {
        wlcom::PropVariant prop;
        if (FAILED(archive_->GetProperty(index, kpidMTime, prop.Out()))) return E_FAIL;
        if (prop.Type() == VT_EMPTY) hasMtime_ = false;
        else if (prop.Type() == VT_FILETIME) { mtime_ = prop.Get().filetime; hasMtime_ = true; }
        else return E_FAIL;
    }
    if (mode_ == FolderMode::CreatePathFolders) {
        CreatePathFolders(outputFolder_, itemPath_, isDir_);
        fullPath_ = outputFolder_;
        if (!fullPath_.empty() && !IsSeparator(fullPath_.back())) fullPath_ += L'\\';
        fullPath_ += itemPath_;
    } else {
        // In this mode the output folder is created if needed, and folder and item name are joined
        // as they stand, so the folder must bring its own trailing separator.
        CreateDirectoryW(outputFolder_.c_str(), nullptr);
        fullPath_ = outputFolder_ + itemPath_;
    }
    // A folder needs no stream. Its path is already stored, so its attributes are applied when its
    // result is reported.
    if (isDir_) return S_OK;
    if (dropReadOnly_) {
        // CREATE_ALWAYS is denied on a read-only file, so an earlier copy would block its own
        // replacement.
        const DWORD existing = GetFileAttributesW(fullPath_.c_str());
        if (existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_READONLY) &&
            !(existing & FILE_ATTRIBUTE_DIRECTORY))
            SetFileAttributesW(fullPath_.c_str(), existing & ~FILE_ATTRIBUTE_READONLY);
    }
    auto* fileStream = new (std::nothrow) CMyOutFileStream;
    if (!fileStream) return E_OUTOFMEMORY;
    wlcom::ComPtr<ISequentialOutStream> stream(fileStream);
    // The local pointer drops the stream on this return, and E_ABORT ends the whole extraction
    // instead of skipping the file.
    if (!fileStream->Create(fullPath_.c_str())) return E_ABORT;
    outStreamSpec_ = fileStream;
    // Two references: this one lets SetOperationResult set the time and close the file, the other
    // goes to the engine, which releases it.
    outStream_ = stream;
    *outStream = stream.Detach();
    return S_OK;
}

STDMETHODIMP CArchiveExtractCallback::PrepareOperation(Int32 askExtractMode) throw() {
    // Remembered because SetOperationResult is not told the mode; a test run must not change
    // attributes on disk.
    extractMode_ = askExtractMode == NArchive::NExtract::NAskMode::kExtract;
    return S_OK;
}

STDMETHODIMP CArchiveExtractCallback::SetOperationResult(Int32 opRes) throw() {
    // A damaged item is counted and S_OK is still returned, so the remaining items are extracted.
    if (opRes != NArchive::NExtract::NOperationResult::kOK) ++failed_;
    // Needs the file handle, so it comes before CloseOutput. Folders have no stream and keep their
    // own time.
    if (outStreamSpec_ && hasMtime_) SetFileTime(outStreamSpec_->File(), nullptr, nullptr, &mtime_);
    CloseOutput();
    if (extractMode_ && hasAttributes_) {
        // The low 16 bits hold the Windows attributes; archives made on other systems may use the
        // upper ones for their own modes. 0x00010021 becomes 0x21, and 0x20 once read-only is
        // dropped.
        DWORD attributes = attributes_ & 0xFFFF;
        if (dropReadOnly_) attributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
        // When no bit is left, FILE_ATTRIBUTE_NORMAL says so explicitly.
        SetFileAttributesW(fullPath_.c_str(), attributes ? attributes : FILE_ATTRIBUTE_NORMAL);
    }
    return S_OK;
}

// An archive may open without a password and still hold encrypted items; the request for one then
// ends the extraction.
STDMETHODIMP CArchiveExtractCallback::CryptoGetTextPassword(BSTR*) throw() { return E_ABORT; }

// --- reader ------------------------------------------------------------------------------

HRESULT CArchiveReader::Open(const wchar_t* archivePath, const wchar_t* outputFolder, const ReaderOptions& options) noexcept {
    // A reader holds one archive at a time; Close has to come before the next Open.
    if (archive_) return E_ACCESSDENIED;
    CreateObjectFunc create = options.createObject ? options.createObject : GetCreateObject();
    if (!create) return E_FAIL;
    HRESULT hr = create(&CLSID_Format7z, &IID_IInArchive, archive_.OutVoid());
    if (FAILED(hr)) { archive_.Release(); return hr; }
    if (!archive_) return E_FAIL;
    auto* in = new (std::nothrow) CMyInFileStream;
    // From here on each failure goes through Close, which copes with a reader that is only partly
    // built.
    if (!in) { Close(); return E_OUTOFMEMORY; }
    stream_.Reset(in);
    if (!in->Open(archivePath)) { Close(); return E_FAIL; }
    auto* openCallback = new (std::nothrow) CArchiveOpenCallback;
    if (!openCallback) { Close(); return E_OUTOFMEMORY; }
    // Keeps the open callback alive during the call and drops this reference on every way out.
    wlcom::ComPtr<IArchiveOpenCallback> openHolder(openCallback);
    hr = archive_->Open(stream_.Get(), nullptr, openCallback);
    if (hr != S_OK) { Close(); return FAILED(hr) ? hr : E_FAIL; }  // S_FALSE: not an archive of this format
    auto* extract = new (std::nothrow) CArchiveExtractCallback;
    if (!extract) { Close(); return E_OUTOFMEMORY; }
    callback_.Reset(extract);
    // Second pointer to the same object, for methods outside the COM interface; callback_ holds
    // the reference.
    callbackSpec_ = extract;
    extract->Init(archive_.Get(), outputFolder, options.folderMode, options.progress, options.context);
    extract->SetDropReadOnly(options.dropReadOnly);
    return S_OK;
}

// May be called at any stage and more than once. The bare pointer is cleared before the reference
// that keeps its object alive is dropped, and the archive is closed before its own release.
void CArchiveReader::Close() noexcept {
    callbackSpec_ = nullptr;
    callback_.Release();
    stream_.Release();
    if (archive_) archive_->Close();
    archive_.Release();
}

HRESULT CArchiveReader::ExtractAll() noexcept {
    if (!archive_ || !callback_) return E_FAIL;
    // The count runs on from earlier extractions, so just the difference belongs to this call.
    const UInt64 failedBefore = callbackSpec_->FailedItems();
    // A null list with the count 0xFFFFFFFF asks 7-Zip for all items; the 0 after it means
    // extract, not test.
    const HRESULT hr = archive_->Extract(nullptr, 0xFFFFFFFF, 0, callback_.Get());
    if (FAILED(hr)) return hr;
    return callbackSpec_->FailedItems() != failedBefore ? E_FAIL : hr;
}

// Extracts the first file whose whole path inside the archive equals the name, ignoring case. The
// loop goes on after that, so the skipped function also hears of later items, including duplicates
// of the name.
HRESULT CArchiveReader::ExtractDocument(const wchar_t* name, SkippedFunc skipped, void* context) noexcept {
    if (!name || !*name) return E_INVALIDARG;
    if (!archive_ || !callback_) return E_FAIL;
    UInt32 count = 0;
    HRESULT hr = archive_->GetNumberOfItems(&count);
    if (FAILED(hr)) return hr;
    bool written = false;
    for (UInt32 i = 0; i < count; ++i) {
        wlcom::PropVariant path, isDir;
        // An item whose path cannot be read is passed over without telling the skipped function.
        if (FAILED(archive_->GetProperty(i, kpidPath, path.Out())) || path.Type() != VT_BSTR) continue;
        const wchar_t* item = path.Get().bstrVal ? path.Get().bstrVal : L"";
        // When the property is missing or unreadable the item is taken for a file.
        const bool folder = SUCCEEDED(archive_->GetProperty(i, kpidIsDir, isDir.Out())) && isDir.Type() == VT_BOOL &&
                            isDir.Get().boolVal != VARIANT_FALSE;
        if (written || folder || _wcsicmp(item, name) != 0) {
            if (skipped) skipped(context, item);
            continue;
        }
        const UInt64 failedBefore = callbackSpec_->FailedItems();
        // A list of one index; the path, time and attribute handling is the same as for a full
        // extraction.
        hr = archive_->Extract(&i, 1, 0, callback_.Get());
        if (FAILED(hr)) return hr;
        // The engine can return success for a damaged item, so the count decides whether the file
        // is good.
        if (callbackSpec_->FailedItems() != failedBefore) return E_FAIL;
        written = true;
    }
    return written ? S_OK : HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
}

}  // namespace archive
