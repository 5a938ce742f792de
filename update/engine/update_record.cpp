/*
 * Keeps two lists of file replacements, one to carry out and one deferred, in memory and in a data
 * file from which a later run can rebuild them. Load opens the file and fills the maps from its
 * records; after that Put updates the maps and writes the matching record. Maps and record keys
 * both start from the lower-cased target path, and Put takes a target out of one list before
 * entering it in the other. Put refuses work until Load has succeeded, and Unload empties the
 * memory and closes the file.
 */
#include "zellivx/update_record.h"

#include <cwctype>
#include <cstring>
#include <vector>

#include "zel/checksum.h"
#include "zel/paths.h"

namespace ZELUP {
namespace LOGICAL {

namespace {
const uint8_t kHeadKey[kRecordKeySize] = {'H', 'E', 'A', 'D', 0};
const wchar_t kRecordFileSuffix[] = L"REUPDATE.DAT";

// Lower-cased as the lists compare (_wcsicmp), so that two spellings of one target share
// both the list entry and the record key.
std::wstring LowerText(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(towlower(c));
    return text;
}

void PutPath(uint8_t* out, const wchar_t* path) {
    for (size_t i = 0; i < kRecordPathUnits; ++i) {
        // Paths are stored at full width as 16-bit units, low byte first, so the letter A becomes
        // 41 00 in hex. The last unit is written as zero whatever the array holds there.
        uint16_t u = i + 1 < kRecordPathUnits ? static_cast<uint16_t>(path[i]) : 0;
        out[2 * i] = static_cast<uint8_t>(u);
        out[2 * i + 1] = static_cast<uint8_t>(u >> 8);
    }
}

void GetPath(const uint8_t* in, wchar_t* path) {
    for (size_t i = 0; i < kRecordPathUnits; ++i)
        path[i] = static_cast<wchar_t>(in[2 * i] | (in[2 * i + 1] << 8));
    path[kRecordPathUnits - 1] = 0;
}

// The caller may have filled the arrays itself, so Put forces a terminator before the target is
// read as a string for its key.
void SealPaths(UpdateRecordItem* item) {
    item->target[kRecordPathUnits - 1] = 0;
    item->source[kRecordPathUnits - 1] = 0;
}
}  // namespace

void SetRecordPaths(UpdateRecordItem* item, const std::wstring& target, const std::wstring& source) {
    // Copying adds no terminator, so the arrays are cleared first and the last unit stays zero. A
    // path longer than the array is cut.
    std::memset(item->target, 0, sizeof item->target);
    std::memset(item->source, 0, sizeof item->source);
    target.copy(item->target, kRecordPathUnits - 1);
    source.copy(item->source, kRecordPathUnits - 1);
}

// Three 32-bit fields sit at offsets 0, 4 and 8, the target path at 12 and the source path right
// behind it. DecodeRecordItem reads the same offsets, so the two must change together or existing
// files are misread.
void EncodeRecordItem(const UpdateRecordItem& item, uint8_t out[kRecordItemSize]) {
    Zel::PutU32(out, item.list);
    Zel::PutU32(out + 4, item.pending);
    Zel::PutU32(out + 8, item.flags);
    PutPath(out + 12, item.target);
    PutPath(out + 12 + 2 * kRecordPathUnits, item.source);
}

void DecodeRecordItem(const uint8_t in[kRecordItemSize], UpdateRecordItem* item) {
    item->list = Zel::GetU32(in);
    item->pending = Zel::GetU32(in + 4);
    item->flags = Zel::GetU32(in + 8);
    GetPath(in + 12, item->target);
    GetPath(in + 12 + 2 * kRecordPathUnits, item->source);
}

RecordKey RecordKeyOf(const std::wstring& target) {
    RecordKey key{};
    // The key is a four-byte hash followed by a zero, the same shape as the head's key. Hashing
    // the lower-cased text lets a new spelling of a target overwrite its old record.
    Zel::PutU32(key.data(), Zel::TextHash(LowerText(target)));
    key[4] = 0;
    return key;
}

KUpdateRecord2::~KUpdateRecord2() { file_.Close(); }

std::wstring KUpdateRecord2::Path() const {
    if (!path_.empty()) return path_;
    std::wstring path;
    if (!Zel::GetUpdateDataFolder(Zel::GetInstallSpecificName() + kRecordFileSuffix, &path)) return std::wstring();
    return path;
}

bool KUpdateRecord2::Load() {
    if (open_) return true;
    const std::wstring path = Path();
    if (path.empty()) return false;
    // Whatever happens to this run, the file does not outlive the next restart of the machine.
    if (Zel::IsExistingFile(path)) Zel::DeleteAtRebootOnce(path);
    if (!file_.Open(path)) {
        file_.Close();
        // A file that does not open is deleted and tried once more. Its records are lost, but one
        // damaged file does not block later runs.
        Zel::DeleteFileForce(path);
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
    // A new file gets its head before any item, because the reading below expects the head at
    // offset 0 and the items behind it.
    if (file_.EntryCount() == 0) {
        WriteHead();
        return;
    }
    const uint32_t size = file_.DataSize();
    if (size < kRecordHeadSize) return;
    std::vector<uint8_t> data(size);
    if (!file_.ReadData(data.data(), size)) return;
    firstFlag_ = static_cast<char>(data[0]);
    secondFlag_ = static_cast<char>(data[1]);
    // The counts stored in the head are not used; they are built again from the pending items
    // found.
    replaceCount_ = deferredCount_ = 0;
    // The entry count includes the head, so three entries mean items 0 and 1.
    for (uint32_t i = 0; i + 1 < file_.EntryCount(); ++i) {
        const size_t at = kRecordHeadSize + size_t(i) * kRecordItemSize;
        if (at + kRecordItemSize > size) continue;
        UpdateRecordItem item;
        DecodeRecordItem(data.data() + at, &item);
        // Finished or incomplete items stay in the file but do not enter the lists.
        if (!item.pending || !item.target[0] || !item.source[0]) continue;
        if (item.flags & kRecordFlagRestart) reboot_ = true;
        if (item.list == 0) {
            replace_[LowerText(item.target)] = item;
            ++replaceCount_;
        } else if (item.list == 1) {
            deferred_[LowerText(item.target)] = item;
            ++deferredCount_;
        }
    }
}

bool KUpdateRecord2::WriteHead() {
    uint8_t head[kRecordHeadSize];
    head[0] = static_cast<uint8_t>(firstFlag_);
    head[1] = static_cast<uint8_t>(secondFlag_);
    Zel::PutU32(head + 2, replaceCount_);
    Zel::PutU32(head + 6, deferredCount_);
    return file_.Write(kHeadKey, head, sizeof head);
}

bool KUpdateRecord2::Put(UpdateRecordItem* item, uint32_t list) {
    if (!open_ || !item) return false;
    SealPaths(item);
    const std::wstring key = LowerText(item->target);
    if (item->flags & kRecordFlagRestart) reboot_ = true;

    UpdateRecordMap& own = list == 0 ? replace_ : deferred_;
    UpdateRecordMap& other = list == 0 ? deferred_ : replace_;
    uint32_t& ownCount = list == 0 ? replaceCount_ : deferredCount_;
    // A pending target can move from the replace list to the deferred one, but not back. When a
    // finished deferred item moves to the replace list, deferredCount_ needs no change because
    // only pending items are counted.
    auto held = other.find(key);
    if (held != other.end()) {
        if (list == 0) {
            // A target still waiting for a restart is not taken back into the replace list.
            if (held->second.pending) return false;
        } else if (held->second.pending && replaceCount_ > 0) {
            --replaceCount_;
        }
        other.erase(held);
    }

    auto mine = own.find(key);
    if (mine != own.end()) {
        // The count follows the pending items either way, so that it agrees with what the next
        // load recounts.
        if (!item->pending && mine->second.pending && ownCount > 0) --ownCount;
        // Going from pending to finished takes one off the count, going back adds one, and an
        // unchanged state leaves it alone.
        if (item->pending && !mine->second.pending) ++ownCount;
        mine->second = *item;
    } else {
        // A finished item for a target this list does not hold is neither stored nor written, and
        // the call still succeeds.
        if (!item->pending) return true;
        own[key] = *item;
        ++ownCount;
        WriteHead();
    }
    // The map received its copy before the list number was set, so the number goes into both: the
    // caller's item is what gets encoded, the map's copy is what the getters return.
    item->list = list;
    own[key].list = list;
    uint8_t raw[kRecordItemSize];
    EncodeRecordItem(*item, raw);
    const RecordKey recordKey = RecordKeyOf(item->target);
    return file_.Write(recordKey.data(), raw, sizeof raw);
}

bool KUpdateRecord2::PutReplaceItem(UpdateRecordItem* item) { return Put(item, 0); }

bool KUpdateRecord2::PutDeferredItem(UpdateRecordItem* item) { return Put(item, 1); }

bool KUpdateRecord2::GetReplaceItems(UpdateRecordMap* out) {
    if (!out) return false;
    *out = replace_;
    return true;
}

bool KUpdateRecord2::GetDeferredItems(UpdateRecordMap* out) {
    if (!out) return false;
    *out = deferred_;
    return true;
}

bool KUpdateRecord2::SetHeadFlags(const int* first, const int* second) {
    // A null pointer leaves its flag as it was, so one flag can be changed without knowing the
    // other.
    if (first) firstFlag_ = *first ? 'Y' : 'N';
    if (second) secondFlag_ = *second ? 'Y' : 'N';
    return WriteHead();
}

void KUpdateRecord2::Unload() {
    // reboot_ is not reset here, so a restart request already noted outlasts the unload.
    open_ = loaded_ = false;
    replace_.clear();
    deferred_.clear();
    replaceCount_ = deferredCount_ = 0;
    firstFlag_ = secondFlag_ = 'N';
    file_.Close();
}

KUpdateRecord2* GetUpdateRecord() {
    static KUpdateRecord2* record = new KUpdateRecord2();
    return record;
}

}  // namespace LOGICAL
}  // namespace ZELUP
