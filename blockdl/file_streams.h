// Streams over Win32 file handles for the partial data file and the resume-state file.
#pragma once

#include <windows.h>

#include <string>

#include "zel/klocker.h"

namespace zeldl {

class CFileOutStream {
public:
    explicit CFileOutStream(const wchar_t* path);  // write, no sharing, created when missing
    ~CFileOutStream();
    CFileOutStream(const CFileOutStream&) = delete;
    CFileOutStream& operator=(const CFileOutStream&) = delete;

    bool IsOpen() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE Handle() const { return handle_; }
    // 0, or the Win32 error; E_FAIL without an open file.
    HRESULT Seek(LONGLONG distance, DWORD method);
    HRESULT Write(const void* data, DWORD length, DWORD* written);

private:
    HANDLE handle_;
};

class CFileInStream {
public:
    explicit CFileInStream(const wchar_t* path);  // read, no sharing; never creates a file
    ~CFileInStream();
    CFileInStream(const CFileInStream&) = delete;
    CFileInStream& operator=(const CFileInStream&) = delete;

    bool IsOpen() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE Handle() const { return handle_; }
    HRESULT Seek(LONGLONG distance, DWORD method);
    HRESULT Read(void* buffer, DWORD length, DWORD* read);

private:
    HANDLE handle_;
};

// The data stream of one download.
class KCacheOutStreamImpl {
public:
    KCacheOutStreamImpl() : lock_(new ZELUP::Zel::KLocker) {}
    ~KCacheOutStreamImpl();
    KCacheOutStreamImpl(const KCacheOutStreamImpl&) = delete;
    KCacheOutStreamImpl& operator=(const KCacheOutStreamImpl&) = delete;

    int Open(const wchar_t* path);  // 1 when the stream object exists, opened or not
    int Close();
    bool IsOpen() const { return file_ && file_->IsOpen(); }
    // Cuts or extends the file to `size` through the open handle.
    bool SetSize(LONGLONG size);
    // Hands what was written to the disk (not only to the system's cache).
    bool Flush();
    // Asks the file system for `size` bytes of room at once (the file's length stays), so
    // that blocks written at many offsets land in one allocation; false where it cannot.
    bool Reserve(LONGLONG size);
    HRESULT Seek(LONGLONG distance, DWORD method);
    HRESULT Write(const void* data, DWORD length, DWORD* written);

private:
    CFileOutStream* file_ = nullptr;
    ZELUP::Zel::KLocker* lock_;
};

bool FileExists(const std::wstring& path);      // an existing file, not a folder
int DeleteFileForce(const std::wstring& path);  // 0 for "", 1 when nothing is there
// Size of an existing file, or -1.
LONGLONG FileSizeOf(const std::wstring& path);

}  // namespace zeldl
