// KRecordFile: a small keyed store in one file: the 86-byte VXADATA header, a table of
// 14-byte entries at the header's table offset, and records appended to a data area at its
// data offset. Keys are 5 raw bytes. All numbers are little-endian bytes on disk.
#pragma once

#include <windows.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "zel/vxadata.h"

namespace ZELUP {
namespace LOGICAL {

constexpr size_t kRecordKeySize = 5;
constexpr size_t kRecordEntrySize = 14;
constexpr uint8_t kRecordMark = '#';

using RecordKey = std::array<uint8_t, kRecordKeySize>;

class KRecordFile {
public:
    KRecordFile();
    virtual ~KRecordFile();
    KRecordFile(const KRecordFile&) = delete;
    KRecordFile& operator=(const KRecordFile&) = delete;

    // Opens or creates the file and reads the header and the table. False for a file that
    // cannot be opened, a foreign tag, a header or table whose CRC does not match, or a table
    // that does not fit the file.
    virtual bool Open(const std::wstring& path);
    // Stores a record under a key. A known key keeps its place and may not grow.
    virtual bool Write(const uint8_t key[kRecordKeySize], const void* data, uint32_t length);
    // The whole data area, from the data start to the data end.
    virtual bool ReadData(void* buffer, uint32_t capacity);
    // Seals (renews both CRCs), flushes and closes; the object then holds a new header.
    virtual bool Close();

    bool IsOpen() const { return file_ != INVALID_HANDLE_VALUE; }
    uint32_t EntryCount() const { return header_.entryCount; }
    uint32_t DataSize() const { return dataEnd_ - dataStart_; }

private:
    struct Entry {
        uint32_t offset = 0;
        uint32_t length = 0;
        uint8_t mark = 0;
        RecordKey key{};
        uint32_t index = 0;
    };
    void Reset();
    bool WriteAt(uint32_t offset, const void* bytes, uint32_t length);
    bool ReadAt(uint32_t offset, void* bytes, uint32_t length, DWORD* got);
    void EncodeEntry(const Entry& e, uint8_t out[kRecordEntrySize]) const;
    bool WriteHeaderWithCrcs(bool yield);

    HANDLE file_ = INVALID_HANDLE_VALUE;
    bool active_ = false;
    Zel::VxaHeader header_;
    uint32_t dataStart_ = Zel::kVxaDataOffset;
    uint32_t dataEnd_ = Zel::kVxaDataOffset;
    std::map<RecordKey, Entry> entries_;
    // The table as it stands on disk, kept so each write can renew the table CRC.
    std::vector<uint8_t> table_;
};

}  // namespace LOGICAL
}  // namespace ZELUP
