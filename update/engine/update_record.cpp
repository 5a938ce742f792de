#include "zellivx/update_record.h"

#include <cstring>
#include <cwctype>

#include "zel/checksum.h"
#include "zel/paths.h"
#include "zellivx/index_file.h"

namespace ZELUP {
namespace LOGICAL {

namespace {
constexpr uint32_t kEntrySize = 14;
constexpr uint8_t kMark = '#';
const RecordKey kHeadKey = {'H', 'E', 'A', 'D', 0};

uint32_t HeaderCrc(const Zel::VxaHeader& header) {
    Zel::VxaHeader h = header;
    h.headerCrc = 0;
    uint8_t bytes[Zel::kVxaHeaderSize];
    Zel::EncodeVxaHeader(h, bytes);
    return BufferCrc(bytes, sizeof(bytes));
}

std::wstring Lower(std::wstring text) {
    for (auto& c : text) c = static_cast<wchar_t>(towlower(c));
    return text;
}
}  // namespace

KRecordFile::KRecordFile() { Reset(); }
KRecordFile::~KRecordFile() { Close(); }

void KRecordFile::Reset() {
    header_ = Zel::NewVxaHeader(1);
    dataStart_ = dataEnd_ = header_.dataOffset;
    entries_.clear();
    table_.clear();
}

bool KRecordFile::Open(const std::wstring& path) {
    Close();
    active_ = true;
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    file_ = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file_ == INVALID_HANDLE_VALUE) return false;
    uint8_t bytes[Zel::kVxaHeaderSize];
    DWORD got = 0;
    if (!ReadFile(file_, bytes, sizeof(bytes), &got, nullptr)) return false;
    if (got != 0) {
        Zel::VxaHeader h;
        if (got != sizeof(bytes) || !Zel::DecodeVxaHeader(bytes, &h) || HeaderCrc(h) != h.headerCrc) return false;
        // Values no writer of ours makes would put the table or the data where they cannot be.
        if (h.tableOffset < Zel::kVxaHeaderSize || h.entryCount > h.tableCapacity + 1 ||
            static_cast<uint64_t>(h.tableOffset) + uint64_t{kEntrySize} * h.entryCount > h.dataOffset)
            return false;
        header_ = h;
    }
    dataStart_ = dataEnd_ = header_.dataOffset;
    if (header_.entryCount != 0) {
        table_.assign(size_t{kEntrySize} * header_.entryCount, 0);
        LARGE_INTEGER at{};
        at.QuadPart = header_.tableOffset;
        if (!SetFilePointerEx(file_, at, nullptr, FILE_BEGIN) ||
            !ReadFile(file_, table_.data(), static_cast<DWORD>(table_.size()), &got, nullptr) || got != table_.size() ||
            BufferCrc(table_.data(), table_.size()) != header_.tableCrc)
            return false;
        for (uint32_t i = 0; i < header_.entryCount; ++i) {
            uint8_t* e = &table_[size_t{kEntrySize} * i];
            e[13] = 0;
            Entry entry;
            entry.offset = Zel::GetU32(e);
            entry.length = Zel::GetU32(e + 4);
            entry.index = i;
            RecordKey key;
            std::memcpy(key.data(), e + 9, 5);
            entries_[key] = entry;
            uint64_t end = uint64_t{entry.offset} + entry.length;
            if (end > dataEnd_ && end <= 0xFFFFFFFFu) dataEnd_ = static_cast<uint32_t>(end);
        }
    }
    return true;
}

void KRecordFile::WriteAt(uint32_t offset, const void* data, uint32_t length) {
    LARGE_INTEGER at{};
    at.QuadPart = offset;
    DWORD written = 0;
    if (SetFilePointerEx(file_, at, nullptr, FILE_BEGIN)) WriteFile(file_, data, length, &written, nullptr);
}

void KRecordFile::WriteHeader(bool renewCrcs) {
    if (renewCrcs) {
        header_.tableCrc = BufferCrc(table_.data(), table_.size());
        header_.headerCrc = HeaderCrc(header_);
    }
    uint8_t bytes[Zel::kVxaHeaderSize];
    Zel::EncodeVxaHeader(header_, bytes);
    WriteAt(0, bytes, sizeof(bytes));
}

bool KRecordFile::Write(const RecordKey& key, const void* data, uint32_t length) {
    if (!active_ || file_ == INVALID_HANDLE_VALUE || !data || length == 0) return false;
    auto it = entries_.find(key);
    if (it != entries_.end()) {
        if (length > it->second.length) return false;
        WriteAt(it->second.offset, data, length);
        WriteAt(header_.tableOffset + kEntrySize * it->second.index, &table_[size_t{kEntrySize} * it->second.index],
                kEntrySize);
        WriteHeader(true);
        return true;
    }
    if (entries_.size() > header_.tableCapacity) return false;
    if (static_cast<uint64_t>(dataEnd_) + length > 0xFFFFFFFFu) return false;
    Entry entry;
    entry.offset = dataEnd_;
    entry.length = length;
    entry.index = static_cast<uint32_t>(entries_.size());
    uint8_t e[kEntrySize] = {};
    Zel::PutU32(e, entry.offset);
    Zel::PutU32(e + 4, entry.length);
    e[8] = kMark;
    std::memcpy(e + 9, key.data(), 5);
    table_.insert(table_.end(), e, e + kEntrySize);
    header_.entryCount = static_cast<uint32_t>(entries_.size()) + 1;
    dataEnd_ += length;
    entries_[key] = entry;
    // Data first, then the entry that points at it, then the header that counts the entry.
    WriteAt(entry.offset, data, length);
    WriteAt(header_.tableOffset + kEntrySize * entry.index, e, kEntrySize);
    WriteHeader(true);
    return true;
}

bool KRecordFile::ReadData(void* buffer, uint32_t capacity) {
    if (file_ == INVALID_HANDLE_VALUE || !buffer) return false;
    uint32_t length = dataEnd_ - dataStart_;
    if (capacity < length) return false;
    LARGE_INTEGER at{};
    at.QuadPart = dataStart_;
    DWORD got = 0;
    return SetFilePointerEx(file_, at, nullptr, FILE_BEGIN) && ReadFile(file_, buffer, length, &got, nullptr) &&
           got == length;
}

bool KRecordFile::Close() {
    if (file_ != INVALID_HANDLE_VALUE) {
        if (active_ && header_.entryCount != 0) {
            WriteHeader(true);
            FlushFileBuffers(file_);
        }
        CloseHandle(file_);
        file_ = INVALID_HANDLE_VALUE;
    }
    active_ = false;
    Reset();
    return true;
}

void EncodeRecordItem(const UpdateRecordItem& item, uint8_t out[kRecordItemSize]) {
    std::memset(out, 0, kRecordItemSize);
    Zel::PutU32(out, static_cast<uint32_t>(item.list));
    Zel::PutU32(out + 4, static_cast<uint32_t>(item.pending));
    Zel::PutU32(out + 8, static_cast<uint32_t>(item.flags));
    for (size_t i = 0; i < kRecordPathUnits; ++i) {
        out[12 + 2 * i] = static_cast<uint8_t>(item.target[i]);
        out[13 + 2 * i] = static_cast<uint8_t>(item.target[i] >> 8);
        out[1054 + 2 * i] = static_cast<uint8_t>(item.source[i]);
        out[1055 + 2 * i] = static_cast<uint8_t>(item.source[i] >> 8);
    }
}

void DecodeRecordItem(const uint8_t in[kRecordItemSize], UpdateRecordItem* item) {
    item->list = static_cast<int32_t>(Zel::GetU32(in));
    item->pending = static_cast<int32_t>(Zel::GetU32(in + 4));
    item->flags = static_cast<int32_t>(Zel::GetU32(in + 8));
    for (size_t i = 0; i < kRecordPathUnits; ++i) {
        item->target[i] = static_cast<wchar_t>(in[12 + 2 * i] | (in[13 + 2 * i] << 8));
        item->source[i] = static_cast<wchar_t>(in[1054 + 2 * i] | (in[1055 + 2 * i] << 8));
    }
    item->target[kRecordPathUnits - 1] = item->source[kRecordPathUnits - 1] = 0;
}

RecordKey TargetKey(const std::wstring& target) {
    uint32_t hash = Zel::TextHash(Lower(target));
    return RecordKey{static_cast<uint8_t>(hash), static_cast<uint8_t>(hash >> 8), static_cast<uint8_t>(hash >> 16),
                     static_cast<uint8_t>(hash >> 24), 0};
}

std::wstring KUpdateRecord2::Path() {
    std::wstring path;
    Zel::GetUpdateDataFolder(Zel::GetInstallSpecificName() + L"REUPDATE.DAT", &path);
    return path;
}

bool KUpdateRecord2::WriteHead() {
    uint8_t head[kRecordHeadSize];
    head[0] = static_cast<uint8_t>(head_[0]);
    head[1] = static_cast<uint8_t>(head_[1]);
    Zel::PutU32(head + 2, static_cast<uint32_t>(counts_[0]));
    Zel::PutU32(head + 6, static_cast<uint32_t>(counts_[1]));
    return file_.Write(kHeadKey, head, sizeof(head));
}

bool KUpdateRecord2::Load() {
    if (open_) return true;
    std::wstring path = pathForTests_.empty() ? Path() : pathForTests_;
    if (path.empty()) return false;
    if (Zel::IsExistingFile(path)) Zel::DeleteAtRebootOnce(path);
    if (!file_.Open(path)) {
        // A damaged file cannot be trusted in part: it starts again empty.
        file_.Close();
        DeleteFileW(path.c_str());
        if (!file_.Open(path)) {
            file_.Close();
            return false;
        }
    }
    open_ = true;
    ReadRecords();
    loaded_ = true;
    return true;
}

void KUpdateRecord2::ReadRecords() {
    if (file_.EntryCount() == 0) {
        WriteHead();
        return;
    }
    std::vector<uint8_t> data(file_.DataLength());
    if (data.size() < kRecordHeadSize || !file_.ReadData(data.data(), static_cast<uint32_t>(data.size()))) return;
    head_[0] = static_cast<char>(data[0]);
    head_[1] = static_cast<char>(data[1]);
    counts_[0] = counts_[1] = 0;
    for (uint32_t i = 0; i + 1 < file_.EntryCount(); ++i) {
        size_t at = kRecordHeadSize + size_t{kRecordItemSize} * i;
        if (at + kRecordItemSize > data.size()) continue;
        UpdateRecordItem item;
        DecodeRecordItem(&data[at], &item);
        if (!item.pending || !item.target[0] || !item.source[0]) continue;
        if (item.flags & 2) reboot_ = true;
        int list = item.list == 1 ? 1 : 0;
        lists_[list][Lower(item.target)] = item;
        ++counts_[list];
    }
}

bool KUpdateRecord2::Put(UpdateRecordItem* item, int list) {
    if (!open_ || !item) return false;
    item->target[kRecordPathUnits - 1] = item->source[kRecordPathUnits - 1] = 0;
    std::wstring key = Lower(item->target);
    if (item->flags & 2) reboot_ = true;
    const int other = 1 - list;
    auto held = lists_[other].find(key);
    if (held != lists_[other].end()) {
        if (list == 0 && held->second.pending) return false;  // a deferred replacement waits for the restart
        if (held->second.pending && counts_[other] > 0) --counts_[other];
        lists_[other].erase(held);
    }
    auto mine = lists_[list].find(key);
    if (mine != lists_[list].end()) {
        if (!item->pending && mine->second.pending && counts_[list] > 0) --counts_[list];
        mine->second = *item;
    } else {
        if (!item->pending) return true;
        lists_[list][key] = *item;
        ++counts_[list];
        WriteHead();
    }
    item->list = list;
    lists_[list][key].list = list;
    uint8_t bytes[kRecordItemSize];
    EncodeRecordItem(*item, bytes);
    return file_.Write(TargetKey(item->target), bytes, kRecordItemSize);
}

bool KUpdateRecord2::SetHeadFlags(const int* first, const int* second) {
    if (first) head_[0] = *first ? 'Y' : 'N';
    if (second) head_[1] = *second ? 'Y' : 'N';
    return WriteHead();
}

void KUpdateRecord2::Unload() {
    open_ = loaded_ = false;
    lists_[0].clear();
    lists_[1].clear();
    counts_[0] = counts_[1] = 0;
    head_[0] = head_[1] = 'N';
    reboot_ = false;
    file_.Close();
}

KUpdateRecord2& GetUpdateRecord() {
    static KUpdateRecord2* record = new KUpdateRecord2();
    return *record;
}

}  // namespace LOGICAL
}  // namespace ZELUP
