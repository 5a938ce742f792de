// Client of the 7-Zip format library: file streams it reads and writes through, the
// open and extract callbacks, and a reader that ties them to one archive.
// A reader and its callbacks serve one thread at a time.
#pragma once
#include <windows.h>
#include "7zip/Archive/IArchive.h"
#include "7zip/IPassword.h"
#include "com_ptr.h"
#include <string>

namespace archive {

// The format library's export.
using CreateObjectFunc = HRESULT(WINAPI*)(const GUID* clsid, const GUID* iid, void** out);

extern const GUID CLSID_Format7z;

// Loads the format library by full path from the sandbox runtime's folder (registry),
// else from the folder of the module holding this code, and caches its
// CreateObject; null when neither library loads (the next call tries again).
CreateObjectFunc GetCreateObject() noexcept;
// Loads one library by its full path and looks up CreateObject; null when either fails
// (the module is then freed again). A module that served is kept until the process ends.
CreateObjectFunc LoadCreateObjectFrom(const wchar_t* fullPath) noexcept;

// True when an item path stays inside the output folder: relative, no drive, no UNC or
// device prefix, no ".." component, no alternate stream.
bool IsSafeItemPath(const wchar_t* path) noexcept;

class CMyFileStream {
public:
    CMyFileStream() noexcept = default;
    CMyFileStream(const CMyFileStream&) = delete;
    CMyFileStream& operator=(const CMyFileStream&) = delete;
    virtual ~CMyFileStream() { if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_); }
    HANDLE File() const noexcept { return file_; }

protected:
    HRESULT SeekFile(Int64 offset, UInt32 origin, UInt64* newPosition) noexcept;
    HANDLE file_ = INVALID_HANDLE_VALUE;
};

class CMyInFileStream final : public IInStream, public IStreamGetSize, public CMyFileStream {
public:
    // Shared read, existing file only.
    bool Open(const wchar_t* path) noexcept;

    STDMETHOD(QueryInterface)(REFIID iid, void** out) throw() override;
    STDMETHOD_(ULONG, AddRef)() throw() override { return ++refs_; }
    STDMETHOD_(ULONG, Release)() throw() override;
    Z7_IFACE_COM7_IMP(ISequentialInStream)
    Z7_IFACE_COM7_IMP(IInStream)
    Z7_IFACE_COM7_IMP(IStreamGetSize)

private:
    ULONG refs_ = 0;
};

class CMyOutFileStream final : public IOutStream, public CMyFileStream {
public:
    // Write access, no sharing, always created anew.
    bool Create(const wchar_t* path) noexcept;
    // Closes the file now (the stream may still be referenced by the format library).
    void CloseFile() noexcept { if (file_ != INVALID_HANDLE_VALUE) { CloseHandle(file_); file_ = INVALID_HANDLE_VALUE; } }

    STDMETHOD(QueryInterface)(REFIID iid, void** out) throw() override;
    STDMETHOD_(ULONG, AddRef)() throw() override { return ++refs_; }
    STDMETHOD_(ULONG, Release)() throw() override;
    Z7_IFACE_COM7_IMP(ISequentialOutStream)
    Z7_IFACE_COM7_IMP(IOutStream)

private:
    ULONG refs_ = 0;
};

class CArchiveOpenCallback final : public IArchiveOpenCallback, public ICryptoGetTextPassword {
public:
    STDMETHOD(QueryInterface)(REFIID iid, void** out) throw() override;
    STDMETHOD_(ULONG, AddRef)() throw() override { return ++refs_; }
    STDMETHOD_(ULONG, Release)() throw() override;
    Z7_IFACE_COM7_IMP(IArchiveOpenCallback)
    Z7_IFACE_COM7_IMP(ICryptoGetTextPassword)

private:
    ULONG refs_ = 0;
};

using ProgressFunc = void (*)(void* context, UInt64 total, UInt64 completed);

// Where the items of an archive go.
enum class FolderMode {
    // Every folder of an item path is created below the output folder (game service).
    CreatePathFolders,
    // Only the output folder itself is created, one level; an item inside a folder
    // cannot be written and ends the extraction (catalogue engine).
    OutputFolderOnly,
};

class CArchiveExtractCallback final : public IArchiveExtractCallback, public ICryptoGetTextPassword {
public:
    void Init(IInArchive* archive, const wchar_t* outputFolder, FolderMode mode,
              ProgressFunc progress, void* context);
    // Items that ended with a failure, refused item paths included.
    UInt64 FailedItems() const noexcept { return failed_; }
    // Written files do not take the read-only attribute from the archive, and a read-only
    // file in the way is replaced (files that their reader deletes or that the next
    // archive overwrites).
    void SetDropReadOnly(bool drop) noexcept { dropReadOnly_ = drop; }

    STDMETHOD(QueryInterface)(REFIID iid, void** out) throw() override;
    STDMETHOD_(ULONG, AddRef)() throw() override { return ++refs_; }
    STDMETHOD_(ULONG, Release)() throw() override;
    Z7_IFACE_COM7_IMP(IProgress)
    Z7_IFACE_COM7_IMP(IArchiveExtractCallback)
    Z7_IFACE_COM7_IMP(ICryptoGetTextPassword)

private:
    ~CArchiveExtractCallback();
    void CloseOutput() noexcept;

    ULONG refs_ = 0;
    wlcom::ComPtr<IInArchive> archive_;
    std::wstring outputFolder_;
    FolderMode mode_ = FolderMode::CreatePathFolders;
    ProgressFunc progress_ = nullptr;
    void* context_ = nullptr;
    std::wstring itemPath_;
    std::wstring fullPath_;
    UInt64 total_ = 0;
    UInt64 completed_ = 0;
    bool extractMode_ = false;
    UInt32 attributes_ = 0;
    bool hasAttributes_ = false;
    bool isDir_ = false;
    FILETIME mtime_{};
    bool hasMtime_ = false;
    bool dropReadOnly_ = false;
    CMyOutFileStream* outStreamSpec_ = nullptr;
    wlcom::ComPtr<ISequentialOutStream> outStream_;
    UInt64 failed_ = 0;
};

struct ReaderOptions {
    CreateObjectFunc createObject = nullptr;  // null: GetCreateObject()
    FolderMode folderMode = FolderMode::CreatePathFolders;
    ProgressFunc progress = nullptr;
    void* context = nullptr;
    bool dropReadOnly = false;  // see CArchiveExtractCallback::SetDropReadOnly
};

class CArchiveReader {
public:
    CArchiveReader() noexcept = default;
    CArchiveReader(const CArchiveReader&) = delete;
    CArchiveReader& operator=(const CArchiveReader&) = delete;
    ~CArchiveReader() { Close(); }

    HRESULT Open(const wchar_t* archivePath, const wchar_t* outputFolder,
                 const ReaderOptions& options = ReaderOptions()) noexcept;
    void Close() noexcept;
    // Extracts every item (count 0xFFFFFFFF, test mode off); E_FAIL when any item failed
    // (a CRC error, a refused path, a write that could not be done).
    HRESULT ExtractAll() noexcept;
    // Extracts the first top-level file named `name` (case-insensitive) and nothing else;
    // `skipped` hears every other item. S_OK when it was written whole, E_FAIL when it
    // failed, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when the archive has none.
    using SkippedFunc = void (*)(void* context, const wchar_t* itemPath);
    HRESULT ExtractDocument(const wchar_t* name, SkippedFunc skipped = nullptr, void* context = nullptr) noexcept;

    IInArchive* Archive() const noexcept { return archive_.Get(); }
    IArchiveExtractCallback* Callback() const noexcept { return callback_.Get(); }
    CArchiveExtractCallback* CallbackSpec() const noexcept { return callbackSpec_; }

private:
    wlcom::ComPtr<IInArchive> archive_;
    wlcom::ComPtr<IInStream> stream_;
    wlcom::ComPtr<IArchiveExtractCallback> callback_;
    CArchiveExtractCallback* callbackSpec_ = nullptr;
};

}  // namespace archive
