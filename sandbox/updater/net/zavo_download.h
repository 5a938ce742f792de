// The resumable store of one HTTP download: "<target>.dlf" holds the content at full size,
// then (at the allocation granularity) the block size, the block count, one state byte per
// block and a 1,057-byte trailer that names the download. States and trailer live in a mapped
// view, so progress survives a crash; each block is written through a view of its own. When
// every block is there, close() cuts the file to the content, renames it to the target and
// stamps the server's time on it.
#pragma once

#include <winsock2.h>  // before windows.h, which would bring the old winsock.h
#include <windows.h>

#include <cstdint>
#include <string>

namespace zavoupd {

constexpr size_t kTrailerSize = 1057;
constexpr size_t kRequestPathSize = 1024;
constexpr char kDlfMagic[] = "ZAVO-DLF2";  // nine characters, stored without the NUL
constexpr uint32_t kPreferredBlockSize = 524288;

enum BlockState : uint8_t { kBlockMissing = 0, kBlockDone = 1, kBlockInProgress = 2 };

// dwAllocationGranularity, 65,536 when the system reports a page size of 0.
uint32_t allocationGranularity();

// Where things lie in a .dlf of content length `length` with granularity `granularity`.
struct DlfLayout {
    uint64_t length = 0;      // L
    uint64_t areaStart = 0;   // R: L rounded up to the granularity
    uint32_t blockSize = 0;   // B
    uint32_t blockCount = 0;  // N
    uint64_t totalSize = 0;   // T = R + 8 + N + 1,057
    static DlfLayout compute(uint64_t length, uint32_t granularity);
};

class ZavoDownload {
public:
    ZavoDownload() = default;
    ~ZavoDownload();
    ZavoDownload(const ZavoDownload&) = delete;
    ZavoDownload& operator=(const ZavoDownload&) = delete;

    bool open(const SYSTEMTIME* lastModified, const wchar_t* targetPath, const char* requestPath,
              uint64_t contentLength);
    // S_OK stored (*written = the clamped count), S_FALSE block already done or nothing left to
    // write, E_FAIL refused or faulted.
    HRESULT write(uint64_t offset, const void* bytes, uint32_t count, uint32_t* written);
    bool close();

    bool isOpen() const { return file_ != INVALID_HANDLE_VALUE; }
    bool isComplete() const;
    uint64_t downloadedBytes() const;
    // 0, 1 or 2; 3 for an index out of range or no view.
    int blockState(uint32_t index) const;

    // The mapped area from R: block size, block count, then the state bytes. Null when closed.
    // The task manager claims blocks by writing state 2 here.
    uint8_t* mappedArea() const { return view_; }
    uint32_t blockSize() const;
    uint32_t blockCount() const;
    uint64_t contentLength() const;
    const std::wstring& dlfPath() const { return dlfPath_; }

private:
    bool reopen(const SYSTEMTIME& lastModified, const char* requestPath, uint64_t contentLength);
    bool create(const SYSTEMTIME& lastModified, const char* requestPath, uint64_t contentLength);
    bool readTrailer(uint64_t fileSize);
    bool mapArea(uint64_t totalSize, uint64_t areaStart);
    void closeHandles();

    HANDLE file_ = INVALID_HANDLE_VALUE;
    HANDLE mapping_ = nullptr;
    uint8_t trailer_[kTrailerSize] = {};
    uint8_t* view_ = nullptr;
    std::wstring targetPath_;
    std::wstring dlfPath_;
    volatile LONG doneCount_ = 0;
    DlfLayout layout_;
};

}  // namespace zavoupd
