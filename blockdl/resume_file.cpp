/*
 * Plans how a download is cut into blocks and stores its progress so that a later run can go on
 * from it. MakeBlockLayout yields the ranges; WriteResumeFile turns the task and its blocks into
 * bytes and swaps them in for the old state; ReadResumeFile loads such bytes and accepts them only
 * if DecodeResumeState finds them consistent. Encoder and decoder use the same hard-coded offsets,
 * so a field moved in one must move in the other.
 */
#include "resume_file.h"

#include <windows.h>

#include <cstring>

#include "file_streams.h"
#include "zel/vxadata.h"

namespace zeldl {

using ZELUP::Zel::GetU32;
using ZELUP::Zel::PutU32;

namespace {
constexpr int32_t kMaxBlockSize = 0xA00000;

int32_t GetI32(const uint8_t* p) { return static_cast<int32_t>(GetU32(p)); }
void PutI32(uint8_t* p, int32_t v) { PutU32(p, static_cast<uint32_t>(v)); }
}  // namespace

std::vector<BlockRange> MakeBlockLayout(int32_t size, int32_t n, bool ranges) {
    std::vector<BlockRange> out;
    // The added one keeps the count within n as long as the cap below does not apply: size 10 with
    // n 2 gives b = 6 and the blocks {0, 5} and {6, 9}.
    int32_t b = n >= 2 ? size / n + 1 : 0;
    // The cap can give more blocks than connections: 100 MiB with n 2 is cut into ten blocks of 10
    // MiB.
    if (b > kMaxBlockSize) b = kMaxBlockSize;
    // Blocks of one byte would have end 0, which means "unknown": such files take one block.
    if (n < 2 || !ranges || b < 2) {
        out.push_back({0, size});
        return out;
    }
    int32_t full = size / b;
    for (int32_t i = 0; i < full; ++i) out.push_back({i * b, i * b + b - 1});
    if (size != full * b) out.push_back({full * b, size - 1});
    // Size 2 with n 2 arrives here as {0, 1}; the decoder accepts a lone block only if its end
    // equals the size, hence {0, 2}.
    if (out.size() == 1) out[0] = {0, size};  // one range is the one-block layout
    return out;
}

std::string EncodeResumeState(const TaskRecord& t, const std::vector<BlockData>& blocks) {
    // The zero fill also covers bytes 8 to 63 of the task record, which no field below writes.
    std::string out(kResumeHeaderSize + kTaskRecordSize + kBlockRecordSize * blocks.size(), '\0');
    auto* p = reinterpret_cast<uint8_t*>(&out[0]);
    ZELUP::Zel::EncodeVxaHeader(ZELUP::Zel::NewVxaHeader(kResumeVersion), p);
    PutU32(p + 86, static_cast<uint32_t>(blocks.size()));
    uint8_t* r = p + kResumeHeaderSize;
    PutI32(r + 0, t.ranges);
    PutI32(r + 4, t.size);
    PutI32(r + 64, t.statusSeen);
    PutI32(r + 68, t.extraStarted);
    PutI32(r + 72, t.closeSeen);
    PutI32(r + 76, t.resumed);
    uint8_t* q = r + kTaskRecordSize;
    for (const BlockData& b : blocks) {
        PutI32(q + 0, b.index);
        PutI32(q + 4, b.start);
        PutI32(q + 8, b.flushed);
        PutI32(q + 12, b.position);
        PutI32(q + 16, b.end);
        PutI32(q + 20, b.running);
        q += kBlockRecordSize;
    }
    return out;
}

// Both outputs are assigned only after the last check, so a false return leaves them as they were.
bool DecodeResumeState(const std::string& bytes, TaskRecord* task, std::vector<BlockData>* blocks) {
    if (bytes.size() < kResumeHeaderSize + kTaskRecordSize) return false;
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    ZELUP::Zel::VxaHeader h;
    if (!ZELUP::Zel::DecodeVxaHeader(p, &h) || h.version != kResumeVersion) return false;
    uint32_t count = GetU32(p + 86);
    if (count == 0 || count > kMaxResumeBlocks) return false;
    // Dividing the bytes that remain avoids a product that could overflow. Extra bytes after the
    // last record are tolerated.
    if ((bytes.size() - kResumeHeaderSize - kTaskRecordSize) / kBlockRecordSize < count) return false;

    const uint8_t* r = p + kResumeHeaderSize;
    TaskRecord t;
    t.ranges = GetI32(r + 0);
    t.size = GetI32(r + 4);
    t.statusSeen = GetI32(r + 64);
    t.extraStarted = GetI32(r + 68);
    t.closeSeen = GetI32(r + 72);
    t.resumed = GetI32(r + 76);
    // Every block holds at least one byte, so a size below the count cannot be tiled.
    if (t.size <= 0 || static_cast<uint32_t>(t.size) < count) return false;

    std::vector<BlockData> out;
    out.reserve(count);
    const bool whole = count == 1;
    int64_t next = 0;
    const uint8_t* q = r + kTaskRecordSize;
    for (uint32_t i = 0; i < count; ++i, q += kBlockRecordSize) {
        BlockData b;
        b.index = GetI32(q + 0);
        b.start = GetI32(q + 4);
        b.flushed = GetI32(q + 8);
        b.position = GetI32(q + 12);
        b.end = GetI32(q + 16);
        // The stored flag is ignored, since no transfer is running for a block that was just
        // loaded.
        b.running = 0;
        // For {0, 5} and {6, 9} the limits are 6 and 10: each must be the next block's start, and
        // the last must equal the size.
        int64_t limit = whole ? b.end : static_cast<int64_t>(b.end) + 1;
        if (b.index != static_cast<int32_t>(i) || b.start != next) return false;
        if (whole ? b.end != t.size : (b.end < b.start || b.end >= t.size)) return false;
        // A flushed offset equal to the limit is valid and means the block is complete.
        if (b.flushed < b.start || b.flushed > limit) return false;
        // Bytes past the flushed offset never reached the disk: continue from there.
        b.position = b.flushed;
        next = limit;
        out.push_back(b);
    }
    if (next != t.size) return false;
    // Several blocks can only be continued with range requests.
    if (count > 1 && t.ranges != 1) return false;
    *task = t;
    *blocks = std::move(out);
    return true;
}

bool WriteResumeFile(const std::wstring& path, const TaskRecord& task, const std::vector<BlockData>& blocks) {
    std::string bytes = EncodeResumeState(task, blocks);
    std::wstring tmp = path + L".tmp";
    bool ok;
    {
        HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        DWORD done = 0;
        ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) && done == bytes.size();
        // Flushing before the rename keeps the new name from pointing at data that has not reached
        // the disk.
        ok = ok && FlushFileBuffers(h);
        // The handle was opened without sharing, so it must be closed before the file can be moved
        // or deleted.
        CloseHandle(h);
    }
    if (ok) ok = MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    if (!ok) DeleteFileW(tmp.c_str());
    return ok;
}

bool ReadResumeFile(const std::wstring& path, TaskRecord* task, std::vector<BlockData>* blocks) {
    LONGLONG size = FileSizeOf(path);
    const LONGLONG kLargest =
        kResumeHeaderSize + kTaskRecordSize + kBlockRecordSize * static_cast<LONGLONG>(kMaxResumeBlocks);
    // The bound keeps a damaged, huge file from being loaded into memory. An empty file passes
    // here and is refused by the decoder's length check.
    if (size < 0 || size > kLargest) return false;
    CFileInStream in(path.c_str());
    if (!in.IsOpen()) return false;
    std::string bytes(static_cast<size_t>(size), '\0');
    DWORD got = 0;
    if (size > 0 && in.Read(&bytes[0], static_cast<DWORD>(size), &got) != 0) return false;
    return DecodeResumeState(bytes, task, blocks);
}

}  // namespace zeldl
