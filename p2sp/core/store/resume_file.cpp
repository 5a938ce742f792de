/*
 * Keeps a download's progress in a checksummed record beside its data file and turns that record
 * back into the task's block table. Saving lists the done ranges, flushes the data file and only
 * then replaces the record. Loading checks the header, the length and the CRC before the reader
 * for the record's kind gets the payload. A record of the older format is looked for first and is
 * removed after one attempt to read it. Paths come from RecordPath, and its empty result, a
 * refused folder or name, ends each operation early.
 */
#include "resume_file.h"

#include "data_file_store.h"
#include "download_task.h"
#include "p2s_file.h"
#include "share_link.h"
#include "task_report.h"
#include "url.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace p2s {
namespace {

// Five 32-bit fields: version, a zero, CRC, payload length and kind. The CRC and the length cover
// only what follows them.
constexpr uint32_t kHeaderBytes = 20;
// The most bytes Cursor::Text takes for one string, so a damaged count cannot ask for a huge
// buffer.
constexpr uint32_t kTextLimit = 4095;

// Fills the table on the first call, one entry per byte value, so that ResumeCrc needs one lookup
// per byte instead of eight shifts. Entry 128, for example, is shifted down to 1 in seven steps,
// and the eighth turns it into 0xEDB88320.
const uint32_t* CrcTable() {
    static uint32_t table[256];
    static bool made = false;
    if (!made) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        made = true;
    }
    return table;
}

// Only a plain name inside the folder: a record is never read or written elsewhere.
bool PlainName(const std::wstring& name) {
    // The colon is refused along with the slashes because on Windows it can name a drive or a
    // stream of another file.
    return !name.empty() && name.find_first_of(L"\\/:") == std::wstring::npos && name != L"." && name != L"..";
}

// An empty result means the folder or the name was refused, and callers must test for it before
// touching a file. The extension goes after the whole name: a.zip becomes a.zip.vqre.new for the
// temporary record.
std::wstring RecordPath(const std::wstring& dir, const std::wstring& name, const std::wstring& ext) {
    if (dir.empty() || !PlainName(name)) return std::wstring();
    return NormalizeFolder(dir) + name + ext;
}

// Low byte first whatever the host's order: 0x12345678 goes out as 78 56 34 12.
void Put32(std::vector<uint8_t>* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Put64(std::vector<uint8_t>* out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutBytes(std::vector<uint8_t>* out, const void* data, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    out->insert(out->end(), p, p + n);
}
// A byte count and then the bytes, without a terminator: "abc" takes seven bytes.
void PutText(std::vector<uint8_t>* out, const std::string& text) {
    Put32(out, static_cast<uint32_t>(text.size()));
    PutBytes(out, text.data(), text.size());
}
// Overwrites four bytes that are already in the buffer, for header fields whose values are known
// only once the payload is complete.
void Set32(std::vector<uint8_t>* out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) (*out)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Reads little-endian values; past the end it yields zeros (a short record reads as zeros).
class Cursor {
public:
    Cursor(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    // The position may lie past the end after a short read, where a plain subtraction would wrap
    // to a huge count and defeat the checks made with it.
    size_t Left() const { return pos_ < size_ ? size_ - pos_ : 0; }
    uint32_t U32() { return static_cast<uint32_t>(Value(4)); }
    uint64_t U64() { return Value(8); }
    uint8_t U8() { return static_cast<uint8_t>(Value(1)); }
    // The position moves by the full n even when the data runs out; Overrun relies on that.
    void Bytes(void* out, size_t n) {
        uint8_t* p = static_cast<uint8_t*>(out);
        for (size_t i = 0; i < n; ++i) p[i] = pos_ + i < size_ ? data_[pos_ + i] : 0;
        pos_ += n;
    }
    void Skip(size_t n) { pos_ += n; }
    // The text stops at its first zero byte, but the cursor still passes all the counted bytes: a
    // count of 5 before "ab", a zero and "cd" gives "ab" and moves nine bytes.
    std::string Text() {
        uint32_t n = U32();
        if (n > kTextLimit) n = kTextLimit;
        std::string s(n, '\0');
        Bytes(&s[0], n);
        const size_t zero = s.find('\0');
        if (zero != std::string::npos) s.resize(zero);
        return s;
    }
    // For the strict reader of the older record: false once anything was read past the end.
    bool Overrun() const { return pos_ > size_; }
    // Takes any position, even one past the end, where reads give zeros.
    void Seek(size_t at) { pos_ = at; }

private:
    // Missing bytes count as zero: with only 01 02 03 left, a 32-bit read gives 0x00030201.
    uint64_t Value(int n) {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i)
            if (pos_ + i < size_) v |= static_cast<uint64_t>(data_[pos_ + i]) << (8 * i);
        pos_ += n;
        return v;
    }
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// The size is checked against the limit before anything is allocated. An empty file, one over the
// limit and a short read all give false.
bool ReadWhole(const std::wstring& path, uint32_t limit, std::vector<uint8_t>* bytes) {
    const uint64_t size = FileSizeOf(path);
    if (size == 0 || size > limit) return false;
    bytes->resize(static_cast<size_t>(size));
    return ReadFilePart(path, 0, bytes->data(), static_cast<uint32_t>(size)) == size;
}

// Two share links with the same hash count as one download even if the rest of their text differs.
// An empty hash matches nothing.
bool SameUrl(const std::string& stored, const std::string& own) {
    if (stored == own) return true;
    ShareLinkInfo a, b;
    return ParseShareLink(stored, &a) == 1 && ParseShareLink(own, &b) == 1 && !a.hash.empty() && a.hash == b.hash;
}

// LoadResume uses this with size 0, before reading and again after a refusal, so that a refused
// record leaves no done ranges behind.
void ResetTable(DownloadTask& t, uint64_t size, int blockSize) {
    t.blocks.Lock();
    t.blocks.Reset(size, blockSize, t.sources);
    t.blocks.Unlock();
}

// Gives 1 when loaded, 0 for damage and -1 for a record of another URL. The order of the reads
// must mirror the mode 0 branch of BuildResumeRecord. The URL and referrer are taken while
// reading; the size and the block table change only after all the counts have passed their checks.
int LoadKind0(DownloadTask& t, Cursor& c) {
    const std::string url = c.Text();
    if (!t.url.empty()) {
        if (!SameUrl(url, t.url)) return -1;  // another download's record
    } else {
        std::string taken = url;
        // A share link ends at its first "|/"; what follows is cut, and the +2 keeps those two
        // characters.
        if (UrlKind(taken) == kUrlShareLink) {
            const size_t end = taken.find("|/");
            if (end != std::string::npos) taken.resize(end + 2);
        }
        t.url = taken;
    }
    t.referrer = c.Text();
    const uint64_t size = c.U64();
    const int32_t elapsed = static_cast<int32_t>(c.U32());
    const uint32_t blockSize = c.U32();
    // The zero that BuildResumeRecord puts between the block size and the range count.
    c.U32();
    const uint32_t n = c.U32();
    // A count that needs more bytes than are left is damage, not a short record.
    if (n > c.Left() / 16) return 0;
    // A range takes 16 bytes, so with 40 bytes left a count of 2 passes and 3 is refused, which
    // bounds this allocation by the record's size.
    std::vector<std::pair<uint64_t, uint64_t>> ranges(n);
    for (auto& r : ranges) {
        r.first = c.U64();
        r.second = c.U64();
    }
    const uint32_t m = c.U32();
    if (m > c.Left()) return 0;
    std::vector<unsigned char> hashes(m);
    if (m) c.Bytes(hashes.data(), m);
    std::vector<unsigned char> flags;
    uint64_t counters[kCounterCount] = {};
    // The counters and flags are optional: a record that ends after the hashes reads 0 here, and
    // the counters stay zero and the flags empty.
    if (c.U32() == 80) {
        c.Bytes(counters, sizeof counters);  // the host is little-endian like the record
        // The flags follow only behind this mark; without it the counters are still used.
        if (c.U32() == kResumeCounterMark) {
            const uint32_t k = c.U32();
            if (k > c.Left()) return 0;
            flags.resize(k);
            if (k) c.Bytes(flags.data(), k);
        }
    }
    t.fileSize = size;
    t.blocks.Lock();
    // A stored block size of 0 selects the default. Reset and MarkRangesDone run under one hold of
    // the lock, so no other holder sees the new table before its done ranges are in.
    const bool made = t.blocks.Reset(size, blockSize ? static_cast<int>(blockSize) : BlockScheduler::kBlockSize, t.sources);
    if (made) t.blocks.MarkRangesDone(ranges);
    t.blocks.Unlock();
    if (!made) return 0;
    t.partHashes.swap(hashes);
    memcpy(t.earlierCounters, counters, sizeof counters);
    t.verifiedParts.swap(flags);
    if (t.partHashes.empty()) t.verifiedParts.clear();
    t.earlierElapsed = elapsed;
    t.elapsedSeconds = elapsed;
    return 1;
}

// For records of a mode other than 0: they carry one range per source instead of done ranges, so
// the block table stays as LoadResume reset it. The URL is taken over without a comparison. A
// refusal happens before the task is changed.
int LoadKind1(DownloadTask& t, Cursor& c) {
    const std::string url = c.Text();
    const uint32_t mode = c.U32();
    const int32_t elapsed = static_cast<int32_t>(c.U32());
    const uint32_t s = c.U32();
    // The table holds 100 sources; a longer list is not ours.
    if (s > static_cast<uint32_t>(kSourceSlots) || s > c.Left() / 16) return 0;
    t.url = url;
    t.recordMode = static_cast<int>(mode);
    for (uint32_t i = 0; i < s; ++i) {
        t.sources[i].rangeStart = static_cast<int64_t>(c.U64());
        t.sources[i].rangeEnd = static_cast<int64_t>(c.U64());
    }
    t.earlierElapsed = elapsed;
    t.elapsedSeconds = elapsed;
    return 1;
}

}  // namespace

// With no final inversion the result can be passed back as crc to go on over a following piece. A
// length of 0 gives crc back unchanged.
uint32_t ResumeCrc(const uint8_t* data, size_t length, uint32_t crc) {
    const uint32_t* table = CrcTable();
    for (size_t i = 0; i < length; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

const std::wstring& OldResumeFileExtension() {
    static const std::wstring ext = L".rkcfg";
    return ext;
}
const std::wstring& ResumeTempExtension() {
    static const std::wstring ext = L".vqre.new";
    return ext;
}

// Only the done ranges are read under the block lock, which is released before the record is put
// together. The CRC and length go in as zeros and are filled in at the end.
std::vector<uint8_t> BuildResumeRecord(DownloadTask& t) {
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    t.blocks.Lock();
    t.blocks.ListDoneRanges(&ranges);
    t.blocks.Unlock();
    std::vector<uint8_t> out;
    // Sixteen bytes per range and 64 KB for the rest. This is only a first guess; longer hashes or
    // texts make the buffer grow.
    out.reserve((ranges.size() + 4096) * 16);
    Put32(&out, kResumeVersion);
    Put32(&out, 0);
    Put32(&out, 0);  // CRC
    Put32(&out, 0);  // payload length
    // The header tells just two layouts apart. A mode of 5 is stored as kind 1, and the 5 itself
    // follows in the payload.
    Put32(&out, t.recordMode ? 1 : 0);
    if (t.recordMode == 0) {
        PutText(&out, t.url);
        PutText(&out, t.referrer);
        Put64(&out, t.fileSize);
        Put32(&out, static_cast<uint32_t>(t.elapsedSeconds));
        // LoadKind0 takes this as the block size of the whole table.
        Put32(&out, static_cast<uint32_t>(t.sources[0].blockSizeHint));
        Put32(&out, 0);
        Put32(&out, static_cast<uint32_t>(ranges.size()));
        for (const auto& r : ranges) {
            Put64(&out, r.first);
            Put64(&out, r.second);
        }
        Put32(&out, static_cast<uint32_t>(t.partHashes.size()));
        PutBytes(&out, t.partHashes.data(), t.partHashes.size());
        // The byte length of the counters that follow, ten of 64 bits. LoadKind0 reads them only
        // under exactly this length and expects the mark right behind them.
        Put32(&out, 80);
        for (uint64_t v : t.statBlock.cumulative) Put64(&out, v);
        Put32(&out, kResumeCounterMark);
        Put32(&out, static_cast<uint32_t>(t.verifiedParts.size()));
        PutBytes(&out, t.verifiedParts.data(), t.verifiedParts.size());
    } else {
        PutText(&out, t.url);
        Put32(&out, static_cast<uint32_t>(t.recordMode));
        Put32(&out, static_cast<uint32_t>(t.elapsedSeconds));
        // Keeps the loop inside the source table and the count within what LoadKind1 accepts: -1
        // becomes 0.
        const int s = std::min(std::max(t.sourceCount, 0), kSourceSlots);
        Put32(&out, static_cast<uint32_t>(s));
        for (int i = 0; i < s; ++i) {
            Put64(&out, static_cast<uint64_t>(t.sources[i].rangeStart));
            Put64(&out, static_cast<uint64_t>(t.sources[i].rangeEnd));
        }
    }
    const size_t payload = out.size() - kHeaderBytes;
    // Offsets 8 and 12 are the third and fourth header fields. The CRC leaves the header out, so
    // filling them in does not change it.
    Set32(&out, 8, ResumeCrc(out.data() + kHeaderBytes, payload));
    Set32(&out, 12, static_cast<uint32_t>(payload));
    return out;
}

// A quick look that reads no content, so LoadResume may still refuse what is found here. An old
// record counts by existing; a current one must be longer than its header.
bool HasResume(const DownloadTask& t) {
    const std::wstring old = RecordPath(t.saveDir, t.fileName, OldResumeFileExtension());
    if (old.empty()) return false;
    if (FileExists(old)) return true;
    return FileSizeOf(RecordPath(t.saveDir, t.fileName, ResumeFileExtension())) > kHeaderBytes;
}

int LoadResume(DownloadTask& t, bool* damaged) {
    if (damaged) *damaged = false;
    ResetTable(t, 0, BlockScheduler::kBlockSize);
    const std::wstring old = RecordPath(t.saveDir, t.fileName, OldResumeFileExtension());
    if (old.empty()) return 0;
    if (FileExists(old)) {
        const int result = LoadOldResume(t);
        // Removed even when it could not be used, as it would otherwise hide the current record at
        // each load. Until the next save its progress lives only in the task.
        RemoveFile(old);
        return result;
    }
    const std::wstring path = RecordPath(t.saveDir, t.fileName, ResumeFileExtension());
    if (!FileExists(path)) return 0;
    // From here on a refusal means the record is damaged, unless it names another URL.
    if (damaged) *damaged = true;
    std::vector<uint8_t> bytes;
    if (!ReadWhole(path, kResumeMaxBytes, &bytes)) return 0;
    if (bytes.size() <= kHeaderBytes) return 0;
    Cursor head(bytes.data(), kHeaderBytes);
    const uint32_t version = head.U32();
    head.U32();
    const uint32_t crc = head.U32();
    const uint32_t payload = head.U32();
    const uint32_t kind = head.U32();
    // The length must match exactly, so a cut or extended file is refused before the CRC is
    // computed: a file of 120 bytes has to state 100.
    if (version != kResumeVersion || kind > 1 || payload != bytes.size() - kHeaderBytes) return 0;
    // A record with kResumeNoCrc in its CRC field is taken without the comparison.
    if (crc != kResumeNoCrc && crc != ResumeCrc(bytes.data() + kHeaderBytes, payload)) return 0;
    Cursor c(bytes.data() + kHeaderBytes, payload);
    const int result = kind == 0 ? LoadKind0(t, c) : LoadKind1(t, c);
    if (result == 1) {
        if (damaged) *damaged = false;
        return 1;
    }
    if (result < 0 && damaged) *damaged = false;
    ResetTable(t, 0, BlockScheduler::kBlockSize);
    return 0;
}

// Two variants exist, told apart by the first word. The task is changed only after the whole file
// has been parsed, and a size of 0 gives 0.
int LoadOldResume(DownloadTask& t) {
    std::vector<uint8_t> bytes;
    const std::wstring path = RecordPath(t.saveDir, t.fileName, OldResumeFileExtension());
    if (path.empty() || !ReadWhole(path, kResumeMaxBytes, &bytes)) return 0;
    Cursor c(bytes.data(), bytes.size());
    const uint32_t magic = c.U32();
    if (magic != 0x43444746u && magic != 0x46474554u) return 0;
    const bool tegf = magic == 0x46474554u;
    // Two hops: the word after the magic gives a position, and the word found there gives the
    // position of the file size.
    c.Seek(c.U32());
    c.Seek(c.U32());
    const uint64_t size = c.U64();
    c.U64();
    c.U32();
    if (c.Overrun()) return 0;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    // Joins a piece to the last range when it starts where that one ends: (0, 100) and (100, 50)
    // become 0 to 150, and (200, 10) then starts a new range. The second value is the end, not
    // included.
    auto add = [&ranges](uint64_t start, uint64_t length) {
        if (!ranges.empty() && ranges.back().second == start)
            ranges.back().second = start + length;
        else
            ranges.emplace_back(start, start + length);
    };
    if (size > 0) {
        c.U32();
        const uint32_t g = c.U32();
        // The Overrun test ends the loop when the data does; a damaged count could otherwise run
        // through billions of groups of zeros.
        for (uint32_t i = 0; i < g && !c.Overrun(); ++i) {
            c.U8();
            const uint64_t start = c.U64();
            c.U64();
            const uint64_t length = c.U64();
            if (tegf) c.Skip(33);
            const int32_t n = static_cast<int32_t>(c.U32());
            if (c.Overrun()) return 0;
            // With a single piece the group's own start and length are the range. With more, each
            // piece is listed behind the group; a count of 0 or less adds nothing.
            if (n == 1) {
                add(start, length);
            } else if (n > 1) {
                // A piece takes 25 bytes, one and three times eight, so 60 bytes left allow two.
                if (static_cast<uint32_t>(n) > c.Left() / 25) return 0;
                for (int32_t k = 0; k < n; ++k) {
                    c.U8();
                    const uint64_t s = c.U64();
                    c.U64();
                    add(s, c.U64());
                }
            }
        }
        if (c.Overrun()) return 0;
    }
    t.fileSize = size;
    t.blocks.Lock();
    if (t.blocks.Reset(size, BlockScheduler::kBlockSize, t.sources)) t.blocks.MarkRangesDone(ranges);
    t.blocks.Unlock();
    return size > 0 ? 1 : 0;
}

// Gives 1 for a held task without writing anything, and 0 when the name is refused or a step
// fails.
int SaveResume(DownloadTask& t) {
    if (t.hold) return 1;
    const std::wstring path = RecordPath(t.saveDir, t.fileName, ResumeFileExtension());
    if (path.empty()) return 0;
    RefreshStats(t);
    // A record must never name bytes that are not on disk: the runs are listed before the
    // flush, so a block cached meanwhile waits for the next save; when the flush left blocks
    // cached, the previous record stays.
    const std::vector<uint8_t> record = BuildResumeRecord(t);
    // FlushFile also gives 0 for a path without an entry, so HasEntry is asked first; a data file
    // the store does not hold must not block the save.
    if (!t.dataFilePath.empty() && Store().HasEntry(t.dataFilePath) && !Store().FlushFile(t.dataFilePath, true))
        return 0;
    // Written beside the record and renamed over it: a failed save leaves the old one whole.
    const std::wstring temp = RecordPath(t.saveDir, t.fileName, ResumeTempExtension());
    const uint32_t count = static_cast<uint32_t>(record.size());
    if (WriteFilePart(temp, 0, record.data(), count, true, true) != count) {
        RemoveFile(temp);
        return 0;
    }
    // Both names lie in one folder, so this is a rename within a volume and not a copy.
    if (!MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        RemoveFile(temp);
        return 0;
    }
    return 1;
}

// Gives 0 only for a refused folder or name; files that were not there make no difference. The old
// record has to go with the current one, since LoadResume would pick it up first, and a temporary
// one may remain from an interrupted save.
int DeleteResume(const std::wstring& directory, const std::wstring& name, bool record, bool data) {
    if (RecordPath(directory, name, ResumeFileExtension()).empty()) return 0;
    if (record) {
        RemoveFile(RecordPath(directory, name, ResumeFileExtension()));
        RemoveFile(RecordPath(directory, name, OldResumeFileExtension()));
        RemoveFile(RecordPath(directory, name, ResumeTempExtension()));
    }
    if (data) RemoveFile(RecordPath(directory, name, DataFileExtension()));
    return 1;
}

}  // namespace p2s
