/*
 * Stores one HTTP download on disk so that it can be resumed, and turns it into the finished file
 * at the end. open() picks up a matching .dlf through reopen() or starts a fresh one through
 * create(); both leave the mapped state area, the layout and the count of finished blocks for the
 * later calls. write() copies content through a short-lived view and then marks its blocks done.
 * close() uses the same count to choose between leaving the .dlf for a later run and cutting,
 * renaming and dating it.
 */
#include "zavo_download.h"

#include <cstring>

#include "fault_guard.h"
#include "net_diag.h"

namespace zavoupd {
namespace {

// Trailer fields, from the trailer's first byte.
constexpr size_t kTrLength = 0;
constexpr size_t kTrTotal = 8;
constexpr size_t kTrFileTime = 16;
constexpr size_t kTrPath = 24;
// The path field fills bytes 24 to 1047, so the magic starts at 1048 and its nine bytes end the
// trailer exactly.
constexpr size_t kTrMagic = kTrPath + kRequestPathSize;
static_assert(kTrMagic + 9 == kTrailerSize, "trailer layout");

// Written byte by byte, low byte first, so the pointer needs no alignment and the file format does
// not depend on the processor.
void putLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void putLe64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t getLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t getLe64(const uint8_t* p) { return uint64_t(getLe32(p)) | uint64_t(getLe32(p + 4)) << 32; }

bool toFileTime(const SYSTEMTIME& time, FILETIME* out) { return SystemTimeToFileTime(&time, out) != 0; }

// Carries the copy into runGuarded and reports back whether the view is already unmapped, which
// write() must know after a failed run.
struct CopyJob {
    void* view;
    const void* bytes;
    uint32_t count;
    bool unmapped;
};

void copyAndUnmap(void* context) {
    CopyJob* job = static_cast<CopyJob*>(context);
    memcpy(job->view, job->bytes, job->count);
    UnmapViewOfFile(job->view);
    // Set after the unmap, so a fault inside memcpy leaves it false and write() releases the view
    // itself.
    job->unmapped = true;
}

}  // namespace

uint32_t allocationGranularity() {
    SYSTEM_INFO info = {};
    GetSystemInfo(&info);
    if (info.dwPageSize == 0 || info.dwAllocationGranularity == 0) return 65536;
    return info.dwAllocationGranularity;
}

// Area start and block size are multiples of the granularity because MapViewOfFile accepts no
// other file offsets. With length 1,000,000 and granularity 65,536 the area starts at 1,048,576,
// the block size is 524,288, there are 2 blocks and the file is 1,048,576 + 8 + 2 + 1,057 =
// 1,049,643 bytes long.
DlfLayout DlfLayout::compute(uint64_t length, uint32_t granularity) {
    DlfLayout l;
    if (granularity == 0) granularity = 65536;
    l.length = length;
    l.areaStart = (length + granularity - 1) / granularity * granularity;
    l.blockSize = kPreferredBlockSize / granularity * granularity;
    // Rounding down gives 0 when the granularity exceeds the preferred size; one block is then one
    // granule.
    if (l.blockSize == 0) l.blockSize = granularity;
    l.blockCount = uint32_t((length + l.blockSize - 1) / l.blockSize);
    l.totalSize = l.areaStart + 8 + l.blockCount + kTrailerSize;
    return l;
}

// Destroying the object runs the full close(), so a complete download is renamed to its target
// here too.
ZavoDownload::~ZavoDownload() { close(); }

bool ZavoDownload::open(const SYSTEMTIME* lastModified, const wchar_t* targetPath, const char* requestPath,
                        uint64_t contentLength) {
    if (!targetPath || !*targetPath || !requestPath || !lastModified) return false;
    if (strlen(requestPath) >= kRequestPathSize) return false;
    // Must run before the paths change, since close() may still rename the previous download with
    // them.
    close();
    targetPath_ = targetPath;
    dlfPath_ = targetPath_ + L".dlf";
    if (GetFileAttributesW(dlfPath_.c_str()) != INVALID_FILE_ATTRIBUTES) {
        if (reopen(*lastModified, requestPath, contentLength)) return true;
        // The old file did not match or was damaged. Its handle denies delete sharing, so it has
        // to be closed before the delete can work.
        closeHandles();
        DeleteFileW(dlfPath_.c_str());
    }
    if (create(*lastModified, requestPath, contentLength)) return true;
    closeHandles();
    return false;
}

// Finds the trailer by counting back from the end of the file. The total stored inside must equal
// the real size, so a file that was cut or extended is refused. trailer_ stays filled: reopen()
// compares its fields and close() takes the file time from it.
bool ZavoDownload::readTrailer(uint64_t fileSize) {
    if (fileSize <= kTrailerSize - 1) return false;
    LARGE_INTEGER at;
    at.QuadPart = LONGLONG(fileSize - kTrailerSize);
    DWORD got = 0;
    if (!SetFilePointerEx(file_, at, nullptr, FILE_BEGIN) ||
        !ReadFile(file_, trailer_, DWORD(kTrailerSize), &got, nullptr) || got != kTrailerSize)
        return false;
    return memcmp(trailer_ + kTrMagic, kDlfMagic, 9) == 0 && getLe64(trailer_ + kTrTotal) == fileSize;
}

// Maps from areaStart to the end of the file; the content below is mapped piece by piece in
// write(). On failure whatever was opened stays in the members, and open() releases it through
// closeHandles().
bool ZavoDownload::mapArea(uint64_t totalSize, uint64_t areaStart) {
    mapping_ = CreateFileMappingW(file_, nullptr, PAGE_READWRITE, DWORD(totalSize >> 32), DWORD(totalSize), nullptr);
    if (!mapping_) return false;
    view_ = static_cast<uint8_t*>(MapViewOfFile(mapping_, FILE_MAP_WRITE, DWORD(areaStart >> 32), DWORD(areaStart),
                                                SIZE_T(totalSize - areaStart)));
    return view_ != nullptr;
}

// Accepts the old file when path, server time, content length and layout all agree with the new
// request. A different time points to different content on the server, and old blocks must not be
// mixed with new ones.
bool ZavoDownload::reopen(const SYSTEMTIME& lastModified, const char* requestPath, uint64_t contentLength) {
    if (contentLength == 0) return false;
    file_ = CreateFileW(dlfPath_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file_ == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER size = {};
    if (!GetFileSizeEx(file_, &size) || !readTrailer(uint64_t(size.QuadPart))) return false;
    FILETIME ft;
    if (!toFileTime(lastModified, &ft)) return false;
    // The stored path must end inside its field: compare it as the text it claims to be.
    const char* storedPath = reinterpret_cast<const char*>(trailer_ + kTrPath);
    if (memchr(storedPath, 0, kRequestPathSize) == nullptr || strcmp(storedPath, requestPath) != 0) return false;
    if (getLe32(trailer_ + kTrFileTime) != ft.dwLowDateTime || getLe32(trailer_ + kTrFileTime + 4) != ft.dwHighDateTime)
        return false;
    if (getLe64(trailer_ + kTrLength) != contentLength) return false;
    const DlfLayout expected = DlfLayout::compute(contentLength, allocationGranularity());
    const uint64_t total = getLe64(trailer_ + kTrTotal);
    if (total != uint64_t(size.QuadPart) || total != expected.totalSize) return false;
    if (!mapArea(total, expected.areaStart)) return false;
    const uint32_t storedBlock = getLe32(view_);
    const uint32_t storedCount = getLe32(view_ + 4);
    // A damaged size or count would leave blocks that no write could ever fill.
    if (storedBlock == 0 || storedBlock != expected.blockSize || storedCount != expected.blockCount ||
        uint64_t(storedCount) != total - expected.areaStart - 8 - kTrailerSize)
        return false;
    layout_ = expected;
    LONG done = 0;
    uint8_t* states = view_ + 8;
    // The number of finished blocks is not stored in the file, so it is rebuilt from the state
    // bytes.
    for (uint32_t i = 0; i < storedCount; ++i) {
        if (states[i] == kBlockDone) {
            ++done;
        } else if (states[i] != kBlockMissing) {
            states[i] = kBlockMissing;  // claimed by a run that died (or unreadable): fetch again
        }
    }
    InterlockedExchange(&doneCount_, done);
    LARGE_INTEGER zero = {};
    SetFilePointerEx(file_, zero, nullptr, FILE_BEGIN);
    return true;
}

bool ZavoDownload::create(const SYSTEMTIME& lastModified, const char* requestPath, uint64_t contentLength) {
    FILETIME ft;
    if (contentLength == 0 || !toFileTime(lastModified, &ft)) return false;
    const DlfLayout l = DlfLayout::compute(contentLength, allocationGranularity());
    // The trailer is built in memory first and kept there, because close() reads the file time
    // from it after the view is gone.
    memset(trailer_, 0, sizeof trailer_);
    putLe64(trailer_ + kTrLength, l.length);
    putLe64(trailer_ + kTrTotal, l.totalSize);
    putLe32(trailer_ + kTrFileTime, ft.dwLowDateTime);
    putLe32(trailer_ + kTrFileTime + 4, ft.dwHighDateTime);
    memcpy(trailer_ + kTrPath, requestPath, strlen(requestPath) + 1);
    memcpy(trailer_ + kTrMagic, kDlfMagic, 9);

    file_ = CreateFileW(dlfPath_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file_ == INVALID_HANDLE_VALUE) return false;
    // Mapping the full size gives the file its length, zero-filled.
    if (!mapArea(l.totalSize, l.areaStart)) return false;
    putLe32(view_, l.blockSize);
    putLe32(view_ + 4, l.blockCount);
    memset(view_ + 8, kBlockMissing, l.blockCount);
    memcpy(view_ + 8 + l.blockCount, trailer_, kTrailerSize);
    FlushViewOfFile(view_ + 8 + l.blockCount, kTrailerSize);
    layout_ = l;
    InterlockedExchange(&doneCount_, 0);
    return true;
}

// A write starts on a block boundary and either covers whole blocks or ends exactly at the
// content's end. With 1,000,000 bytes in blocks of 524,288, the second block takes 475,712 bytes;
// a count of 524,288 is accepted there too and clamped to 475,712.
HRESULT ZavoDownload::write(uint64_t offset, const void* bytes, uint32_t count, uint32_t* written) {
    if (written) *written = 0;
    if (!isOpen() || !view_ || !bytes) return E_FAIL;
    const uint64_t L = layout_.length;
    const uint32_t B = layout_.blockSize;
    if (offset >= L || count == 0 || offset % B != 0) return E_FAIL;
    if (count % B != 0 && offset + count != L) return E_FAIL;
    const uint32_t first = uint32_t(offset / B);
    uint8_t* states = view_ + 8;
    if (states[first] == kBlockDone) return S_FALSE;
    if (offset + count > L) count = uint32_t(L - offset);
    if (count == 0) return S_FALSE;

    void* view = MapViewOfFile(mapping_, FILE_MAP_WRITE, DWORD(offset >> 32), DWORD(offset), count);
    if (!view) return E_FAIL;
    CopyJob job = {view, bytes, count, false};
    if (!runGuarded(copyAndUnmap, &job)) {
        netDebug("EXCEPTION : ZavoDownload::map mem view\n");
        if (!job.unmapped) UnmapViewOfFile(view);
        return E_FAIL;
    }
    // States change after the copy has succeeded, so a process that dies in between leaves the
    // blocks to be fetched again. The division rounds up: 475,712 bytes still make one block.
    const uint32_t blocks = uint32_t((uint64_t(count) + B - 1) / B);
    for (uint32_t i = first; i < first + blocks && i < layout_.blockCount; ++i) {
        // Count each block once, however often it is delivered.
        if (states[i] != kBlockDone) {
            states[i] = kBlockDone;
            InterlockedIncrement(&doneCount_);
        }
    }
    if (written) *written = count;
    return S_OK;
}

// Drops the handles without judging the download. open() uses it after a failed attempt, when
// nothing may be cut or renamed.
void ZavoDownload::closeHandles() {
    if (view_) UnmapViewOfFile(view_);
    view_ = nullptr;
    if (mapping_) CloseHandle(mapping_);
    mapping_ = nullptr;
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
}

// True means that the target now holds the whole content. An incomplete download returns false and
// keeps its .dlf for reopen(); a repeated call finds no file handle and returns false as well.
bool ZavoDownload::close() {
    bool complete = false;
    if (view_) {
        complete = isComplete();
        uint8_t* states = view_ + 8;
        for (uint32_t i = 0; i < layout_.blockCount; ++i) {
            // A claim ends with this session; a block left in progress was not delivered and has
            // to be offered again.
            if (states[i] == kBlockInProgress) states[i] = kBlockMissing;
        }
        // View and mapping must both be gone before the cut below, since Windows refuses to
        // shorten a file that still has a mapped section.
        UnmapViewOfFile(view_);
        view_ = nullptr;
    }
    if (mapping_) CloseHandle(mapping_);
    mapping_ = nullptr;
    if (file_ == INVALID_HANDLE_VALUE) return false;
    if (!complete) {
        CloseHandle(file_);
        file_ = INVALID_HANDLE_VALUE;
        return false;
    }
    LARGE_INTEGER end;
    end.QuadPart = LONGLONG(layout_.length);
    const bool cut = SetFilePointerEx(file_, end, nullptr, FILE_BEGIN) && SetEndOfFile(file_);
    // The handle denies delete sharing, so the rename would fail while it is open.
    CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
    if (!cut) return false;
    if (!MoveFileExW(dlfPath_.c_str(), targetPath_.c_str(), MOVEFILE_REPLACE_EXISTING)) return false;
    FILETIME ft;
    ft.dwLowDateTime = getLe32(trailer_ + kTrFileTime);
    ft.dwHighDateTime = getLe32(trailer_ + kTrFileTime + 4);
    HANDLE target = CreateFileW(targetPath_.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (target != INVALID_HANDLE_VALUE) {
        // A failure here does not change the result: the content is already in place under its
        // final name.
        SetFileTime(target, nullptr, nullptr, &ft);
        CloseHandle(target);
    }
    return true;
}

// Before the first open() both counts are 0 and would compare equal; the first test keeps that
// from passing as complete.
bool ZavoDownload::isComplete() const {
    const LONG done = doneCount_;
    return done > 0 && uint32_t(done) == layout_.blockCount;
}

// The last block may be shorter than the others. With 1,000,000 bytes in two blocks, one finished
// block means 524,288 bytes if it is the first and 475,712 if it is the last.
uint64_t ZavoDownload::downloadedBytes() const {
    const uint32_t done = uint32_t(doneCount_);
    if (!isOpen() || !view_ || done == 0) return 0;
    const uint32_t N = layout_.blockCount;
    const uint64_t B = layout_.blockSize;
    if (view_[8 + N - 1] != kBlockDone) return done * B;
    return (layout_.length - uint64_t(N - 1) * B) + uint64_t(done - 1) * B;
}

int ZavoDownload::blockState(uint32_t index) const {
    if (!view_ || index >= layout_.blockCount) return 3;
    return view_[8 + index];
}

// Read from the mapped area while it exists. After close() these two fall back to the preferred
// size and 0, while contentLength() keeps its last value.
uint32_t ZavoDownload::blockSize() const { return view_ ? getLe32(view_) : kPreferredBlockSize; }
uint32_t ZavoDownload::blockCount() const { return view_ ? getLe32(view_ + 4) : 0; }
uint64_t ZavoDownload::contentLength() const { return layout_.length; }

}  // namespace zavoupd
