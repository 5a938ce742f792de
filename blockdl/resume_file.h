// The resume-state file (target + "~lw"): the VXADATA header with version 2, the block
// count, an 80-byte task record and one 24-byte record per block, all little-endian.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zeldl {

constexpr uint32_t kResumeVersion = 2;
constexpr size_t kResumeHeaderSize = 90;  // VXADATA header + block count
constexpr size_t kTaskRecordSize = 80;
constexpr size_t kBlockRecordSize = 24;
constexpr int32_t kMaxFileSize = 0x7FFFFFFF;
constexpr uint32_t kMaxResumeBlocks = 1u << 16;  // more in a file is damage

struct TaskRecord {
    int32_t ranges = 0;
    int32_t size = 0;
    int32_t statusSeen = 0;
    int32_t extraStarted = 0;
    int32_t closeSeen = 0;
    int32_t resumed = 0;
};

struct BlockData {
    int32_t index = 0;
    int32_t start = 0;
    int32_t flushed = 0;
    int32_t position = 0;
    int32_t end = 0;
    int32_t running = 0;
};

// The whole file as bytes (for writing and for tests).
std::string EncodeResumeState(const TaskRecord& task, const std::vector<BlockData>& blocks);

// Parses and checks a file's bytes: tag, version, a block count that the bytes and the
// size can hold, blocks that tile [0, size) in order. Each block continues from its
// flushed offset. False for anything damaged or foreign: the caller starts afresh.
bool DecodeResumeState(const std::string& bytes, TaskRecord* task, std::vector<BlockData>* blocks);

// Written under a temporary name, flushed and renamed over the old file.
bool WriteResumeFile(const std::wstring& path, const TaskRecord& task, const std::vector<BlockData>& blocks);
bool ReadResumeFile(const std::wstring& path, TaskRecord* task, std::vector<BlockData>* blocks);

// One past the last byte of a block: the one-block layout's end is the size itself,
// every other end is the offset of the block's last byte. -1 while unknown.
inline int64_t BlockLimit(const BlockData& b, bool wholeFile) {
    if (b.end == 0 && wholeFile) return -1;
    return wholeFile ? static_cast<int64_t>(b.end) : static_cast<int64_t>(b.end) + 1;
}

struct BlockRange {
    int32_t start;
    int32_t end;
};
// Cuts size S into blocks for N connections; a single range {0, S} is the one-block layout.
std::vector<BlockRange> MakeBlockLayout(int32_t size, int32_t connections, bool ranges);

}  // namespace zeldl
