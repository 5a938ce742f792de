/*
 * Wraps Win32 file handles in an output and an input stream, and puts a cached-output class on top
 * that owns one output stream at a time. Open must come before the other calls of that class;
 * after Close they fail. Seek, Read and Write return 0 on success, and otherwise E_FAIL or a plain
 * Win32 error code.
 */
#include "file_streams.h"

#include "zel/paths.h"

namespace zeldl {

namespace {
// The error code is cast, not converted: ERROR_INVALID_PARAMETER comes back as 87, which the
// SUCCEEDED macro would accept. Compare the result with 0, as SetSize does.
HRESULT SeekHandle(HANDLE h, LONGLONG distance, DWORD method) {
    if (h == INVALID_HANDLE_VALUE) return E_FAIL;
    LARGE_INTEGER d;
    d.QuadPart = distance;
    if (!SetFilePointerEx(h, d, nullptr, method)) return static_cast<HRESULT>(GetLastError());
    return 0;
}
}  // namespace

// OPEN_ALWAYS keeps the bytes of an existing file, and share mode 0 keeps other opens out. A
// failed open shows only in the handle, which the methods test.
CFileOutStream::CFileOutStream(const wchar_t* path)
    : handle_(CreateFileW(path, GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)) {}

CFileOutStream::~CFileOutStream() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
}

HRESULT CFileOutStream::Seek(LONGLONG distance, DWORD method) { return SeekHandle(handle_, distance, method); }

HRESULT CFileOutStream::Write(const void* data, DWORD length, DWORD* written) {
    if (handle_ == INVALID_HANDLE_VALUE) return E_FAIL;
    DWORD done = 0;
    BOOL ok = WriteFile(handle_, data, length, &done, nullptr);
    if (written) *written = done;
    if (!ok) return static_cast<HRESULT>(GetLastError());
    // A write that succeeds but stores fewer bytes still counts as a failure.
    return done == length ? 0 : static_cast<HRESULT>(ERROR_WRITE_FAULT);
}

CFileInStream::CFileInStream(const wchar_t* path)
    : handle_(CreateFileW(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}

CFileInStream::~CFileInStream() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
}

HRESULT CFileInStream::Seek(LONGLONG distance, DWORD method) { return SeekHandle(handle_, distance, method); }

HRESULT CFileInStream::Read(void* buffer, DWORD length, DWORD* read) {
    if (handle_ == INVALID_HANDLE_VALUE) return E_FAIL;
    DWORD done = 0;
    BOOL ok = ReadFile(handle_, buffer, length, &done, nullptr);
    if (read) *read = done;
    if (!ok) return static_cast<HRESULT>(GetLastError());
    // Asking for 100 bytes with 40 left gives ERROR_HANDLE_EOF, with *read set to 40 and those
    // bytes in the buffer.
    return done == length ? 0 : static_cast<HRESULT>(ERROR_HANDLE_EOF);
}

KCacheOutStreamImpl::~KCacheOutStreamImpl() {
    delete file_;
    delete lock_;
}

int KCacheOutStreamImpl::Open(const wchar_t* path) {
    // The old stream goes first: its handle shares nothing, so opening the same path again would
    // fail while it lives.
    delete file_;
    file_ = new (std::nothrow) CFileOutStream(path);
    // 1 says that the stream object exists. A file that could not be opened makes later Seek and
    // Write calls return E_FAIL.
    return file_ ? 1 : 0;
}

int KCacheOutStreamImpl::Close() {
    delete file_;
    file_ = nullptr;
    return 1;
}

// SetEndOfFile cuts or extends at the current position, hence the seek. The position stays at the
// new end, so seek again before writing elsewhere.
bool KCacheOutStreamImpl::SetSize(LONGLONG size) {
    if (!IsOpen() || file_->Seek(size, FILE_BEGIN) != 0) return false;
    return SetEndOfFile(file_->Handle()) != 0;
}

bool KCacheOutStreamImpl::Flush() { return IsOpen() && FlushFileBuffers(file_->Handle()) != 0; }

// Sets disk space aside without moving the end of the file. A size below the current length would
// cut the file.
bool KCacheOutStreamImpl::Reserve(LONGLONG size) {
    if (!IsOpen() || size <= 0) return false;
    // NtSetInformationFile with FileAllocationInformation: there since NT 4, unlike its
    // Win32 wrapper; looked up, so that a system without it only loses the reservation.
    struct IoStatus {
        union {
            LONG status;
            void* pointer;
        };
        ULONG_PTR information;
    };
    using SetInformation = LONG(WINAPI*)(HANDLE, IoStatus*, void*, ULONG, int);
    constexpr int kFileAllocationInformation = 19;
    // Looked up once and kept for later calls. ntdll is loaded in every process, so its handle
    // needs no LoadLibrary.
    static const auto set = reinterpret_cast<SetInformation>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtSetInformationFile")));
    if (!set) return false;
    IoStatus io{};
    LARGE_INTEGER room;
    room.QuadPart = size;
    // An NTSTATUS is negative for warnings and errors, so zero and above is success.
    return set(file_->Handle(), &io, &room, sizeof(room), kFileAllocationInformation) >= 0;
}

HRESULT KCacheOutStreamImpl::Seek(LONGLONG distance, DWORD method) {
    return file_ ? file_->Seek(distance, method) : E_FAIL;
}

HRESULT KCacheOutStreamImpl::Write(const void* data, DWORD length, DWORD* written) {
    return file_ ? file_->Write(data, length, written) : E_FAIL;
}

// The update family's common helpers.
bool FileExists(const std::wstring& path) { return ZELUP::Zel::IsExistingFile(path) != 0; }
int DeleteFileForce(const std::wstring& path) { return ZELUP::Zel::DeleteFileForce(path); }

// Returns -1 for a missing path or a folder, which keeps 0 for a file that is really empty.
LONGLONG FileSizeOf(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA d;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &d)) return -1;
    if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return -1;
    // The high half is widened before the shift, or its bits would be lost: high 1 and low 5 give
    // 4294967301.
    return (static_cast<LONGLONG>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
}

}  // namespace zeldl
