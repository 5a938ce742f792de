/*
 * Keeps keyed blocks of bytes in one file laid out as a header, a table of fixed-size entries and
 * a data area that grows at its end. Open checks the file and loads the table, Write appends a new
 * key or overwrites a known one in place, and Close renews the checksums. table_ mirrors the raw
 * table on disk, so its CRC can be renewed after each new record without reading the file, while
 * entries_ finds a record by key.
 */
#include "zellivx/record_file.h"

#include <cstring>

#include "zel/checksum.h"
#include "zellivx/index_file.h"

namespace ZELUP {
namespace LOGICAL {

namespace {
constexpr uint32_t kRecordFileVersion = 1;

// The header arrives by value so its CRC field can be zeroed in the copy. Writing and checking
// both compute the sum that way, as a sum cannot cover itself.
uint32_t HeaderCrcOf(Zel::VxaHeader h) {
    uint8_t bytes[Zel::kVxaHeaderSize];
    h.headerCrc = 0;
    Zel::EncodeVxaHeader(h, bytes);
    return Zel::Crc32Update(0, bytes, sizeof bytes);
}

// A failure gives 0, and Open then refuses every entry as lying past the end.
uint64_t FileSizeOf(HANDLE file) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size)) return 0;
    return static_cast<uint64_t>(size.QuadPart);
}
}  // namespace

KRecordFile::KRecordFile() { Reset(); }

KRecordFile::~KRecordFile() { Close(); }

// Does not close file_, so Open can fall back to an empty state with the handle still open. It
// clears active_, which Open has to set again.
void KRecordFile::Reset() {
    active_ = false;
    header_ = Zel::NewVxaHeader(kRecordFileVersion);
    dataStart_ = header_.dataOffset;
    dataEnd_ = dataStart_;
    entries_.clear();
    table_.clear();
}

bool KRecordFile::WriteAt(uint32_t offset, const void* bytes, uint32_t length) {
    LARGE_INTEGER at;
    at.QuadPart = offset;
    if (!SetFilePointerEx(file_, at, nullptr, FILE_BEGIN)) return false;
    DWORD written = 0;
    return WriteFile(file_, bytes, length, &written, nullptr) && written == length;
}

// A short read still returns true. Callers compare *got, and Open relies on a count of 0 to
// recognise a new file.
bool KRecordFile::ReadAt(uint32_t offset, void* bytes, uint32_t length, DWORD* got) {
    *got = 0;
    LARGE_INTEGER at;
    at.QuadPart = offset;
    if (!SetFilePointerEx(file_, at, nullptr, FILE_BEGIN)) return false;
    return ReadFile(file_, bytes, length, got, nullptr) != FALSE;
}

// Layout: offset in bytes 0 to 3, length in 4 to 7, the mark in 8 and the key from 9. Open decodes
// the same positions, so change both together.
void KRecordFile::EncodeEntry(const Entry& e, uint8_t out[kRecordEntrySize]) const {
    Zel::PutU32(out, e.offset);
    Zel::PutU32(out + 4, e.length);
    out[8] = e.mark;
    std::memcpy(out + 9, e.key.data(), kRecordKeySize);
}

// False after the file was opened still leaves the object active with an empty table. The next
// Write then starts over at the first table slot.
bool KRecordFile::Open(const std::wstring& path) {
    if (IsOpen()) Close();
    active_ = true;
    DWORD attributes = GetFileAttributesW(path.c_str());
    // A read-only file would make the CreateFileW below fail, as it asks for write access.
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    file_ = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file_ == INVALID_HANDLE_VALUE) return false;

    uint8_t raw[Zel::kVxaHeaderSize];
    DWORD got = 0;
    if (!ReadAt(0, raw, sizeof raw, &got)) return false;
    if (got == 0) return true;  // new or empty: the new header and an empty table
    Zel::VxaHeader read;
    if (got < sizeof raw || !Zel::DecodeVxaHeader(raw, &read)) return false;
    if (HeaderCrcOf(read) != read.headerCrc) return false;

    // A header can carry a matching CRC and still describe a table that overlaps the data
    // area or records past the end of the file: such a file is as damaged as a torn one.
    const uint64_t fileSize = FileSizeOf(file_);
    // Computed in 64 bits, since a large count from a damaged header would wrap in 32 and seem to
    // fit.
    const uint64_t tableEnd = uint64_t(read.tableOffset) + uint64_t(read.entryCount) * kRecordEntrySize;
    // One more than the capacity is allowed because Write refuses only once the count exceeds it:
    // a capacity of 10 accepts 11 records.
    if (read.entryCount > uint64_t(read.tableCapacity) + 1 || tableEnd > read.dataOffset ||
        read.tableOffset < Zel::kVxaHeaderSize)
        return false;
    header_ = read;
    dataStart_ = dataEnd_ = header_.dataOffset;
    if (header_.entryCount == 0) return true;

    std::vector<uint8_t> table(size_t(header_.entryCount) * kRecordEntrySize);
    if (!ReadAt(header_.tableOffset, table.data(), static_cast<uint32_t>(table.size()), &got) ||
        got != table.size() || BufferCrc(table.data(), table.size()) != header_.tableCrc) {
        // header_ already holds the values just read, so they must be thrown away before
        // returning.
        Reset();
        active_ = true;
        return false;
    }
    for (uint32_t i = 0; i < header_.entryCount; ++i) {
        uint8_t* p = table.data() + size_t(i) * kRecordEntrySize;
        Entry e;
        e.offset = Zel::GetU32(p);
        e.length = Zel::GetU32(p + 4);
        e.mark = p[8];
        std::memcpy(e.key.data(), p + 9, kRecordKeySize);
        e.key[kRecordKeySize - 1] = 0;
        e.index = i;
        const uint64_t end = uint64_t(e.offset) + e.length;
        if (e.offset < dataStart_ || end > fileSize) {
            Reset();
            active_ = true;
            return false;
        }
        entries_[e.key] = e;
        // Takes the furthest end of all entries, not that of the last one, so appended data cannot
        // land on an existing record.
        if (end > dataEnd_) dataEnd_ = static_cast<uint32_t>(end);
    }
    table_ = std::move(table);
    return true;
}

bool KRecordFile::WriteHeaderWithCrcs(bool yield) {
    // Sealing may yield the processor in an automatic run; the renewal after every write
    // must not, or a run of many deferred files would crawl.
    header_.tableCrc = yield ? BufferCrc(table_.data(), table_.size()) : Zel::Crc32Update(0, table_.data(), table_.size());
    // Must follow the table CRC, because the header sum covers that field too.
    header_.headerCrc = HeaderCrcOf(header_);
    uint8_t raw[Zel::kVxaHeaderSize];
    Zel::EncodeVxaHeader(header_, raw);
    return WriteAt(0, raw, sizeof raw);
}

bool KRecordFile::Write(const uint8_t key[kRecordKeySize], const void* data, uint32_t length) {
    if (!active_ || !IsOpen() || !key || !data || length == 0) return false;
    RecordKey k;
    std::memcpy(k.data(), key, kRecordKeySize);
    uint8_t raw[kRecordEntrySize];

    auto found = entries_.find(k);
    if (found != entries_.end()) {
        const Entry& e = found->second;
        // A known record may shrink but not grow, as the next one may start right behind it.
        // Writing 60 bytes over a record of 100 leaves its last 40 bytes and its stored length as
        // they were, so neither count nor CRCs need renewing.
        if (length > e.length) return false;
        WriteAt(e.offset, data, length);
        EncodeEntry(e, raw);
        WriteAt(header_.tableOffset + e.index * kRecordEntrySize, raw, kRecordEntrySize);
        return true;
    }
    if (entries_.size() > header_.tableCapacity) return false;

    Entry e;
    e.mark = kRecordMark;
    e.key = k;
    // Position in the table, from which later overwrites compute where the entry lies.
    e.index = static_cast<uint32_t>(entries_.size());
    e.offset = dataEnd_;
    e.length = length;
    // Data first, then its entry, then the header that counts it, with both CRCs renewed:
    // a run ended between any two of these writes leaves a file that opens with every
    // record written before.
    WriteAt(e.offset, data, length);
    EncodeEntry(e, raw);
    WriteAt(header_.tableOffset + e.index * kRecordEntrySize, raw, kRecordEntrySize);
    table_.insert(table_.end(), raw, raw + kRecordEntrySize);
    header_.entryCount += 1;
    WriteHeaderWithCrcs(false);
    dataEnd_ += length;
    entries_[k] = e;
    return true;
}

// Returns the data area of all records in one piece, without keys or lengths. With no records it
// succeeds and reads nothing.
bool KRecordFile::ReadData(void* buffer, uint32_t capacity) {
    if (!IsOpen() || !buffer) return false;
    const uint32_t size = dataEnd_ - dataStart_;
    if (capacity < size) return false;
    DWORD got = 0;
    return ReadAt(dataStart_, buffer, size, &got) && got == size;
}

bool KRecordFile::Close() {
    if (IsOpen() && active_ && header_.entryCount != 0) {
        std::vector<uint8_t> table(size_t(header_.entryCount) * kRecordEntrySize);
        DWORD got = 0;
        // Reads the table back so the final CRC covers what is really on disk. If that fails, the
        // header from the last write stays.
        if (ReadAt(header_.tableOffset, table.data(), static_cast<uint32_t>(table.size()), &got) &&
            got == table.size()) {
            table_ = std::move(table);
            WriteHeaderWithCrcs(true);
        }
        FlushFileBuffers(file_);
    }
    if (IsOpen()) CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
    Reset();
    return true;
}

}  // namespace LOGICAL
}  // namespace ZELUP
