// Resume records beside an unfinished download: ".vqre" (which byte ranges of the ".vqtp"
// data file are valid, the URL, size, part hashes and counters) and the older ".rkcfg",
// which is read once, turned into the block table and deleted. All integers little-endian.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace p2s {

class DownloadTask;

constexpr uint32_t kResumeVersion = 3;
constexpr uint32_t kResumeNoCrc = 0x90909090u;
constexpr uint32_t kResumeCounterMark = 0x12345678u;
constexpr uint32_t kResumeMaxBytes = 268435456u;

// Reflected CRC-32 (0xEDB88320) from register 0, no final inversion.
uint32_t ResumeCrc(const uint8_t* data, size_t length, uint32_t crc = 0);

const std::wstring& OldResumeFileExtension();
// The name a record is written to before it replaces the old one.
const std::wstring& ResumeTempExtension();

// The record of the task as it would be written (header included).
std::vector<uint8_t> BuildResumeRecord(DownloadTask& task);

bool HasResume(const DownloadTask& task);
// 0 when there is no record to use; *damaged then says whether a record was there but refused
// as unreadable (one of another URL is not damaged: it is another download's).
int LoadResume(DownloadTask& task, bool* damaged = nullptr);
int LoadOldResume(DownloadTask& task);
int SaveResume(DownloadTask& task);
int DeleteResume(const std::wstring& directory, const std::wstring& name, bool record, bool data);

}  // namespace p2s
