// The update record file: a small keyed store in one file (the 86-byte VXADATA header, a table
// of 14-byte entries, a data area) holding the replacements a run could not finish, and its
// process-wide keeper. Used by the stage thread only; no lock.
#pragma once

#include <windows.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "zel/settings_text.h"
#include "zel/vxadata.h"

namespace ZELUP {
namespace LOGICAL {

using RecordKey = std::array<uint8_t, 5>;

class KRecordFile {
public:
    KRecordFile();
    ~KRecordFile();
    KRecordFile(const KRecordFile&) = delete;
    KRecordFile& operator=(const KRecordFile&) = delete;

    bool Open(const std::wstring& path);
    // Writes the data, then its table entry, then the header with the CRCs renewed, so a
    // file whose writer was killed between two writes still opens with every record before.
    bool Write(const RecordKey& key, const void* data, uint32_t length);
    bool ReadData(void* buffer, uint32_t capacity);
    bool Close();

    uint32_t EntryCount() const { return header_.entryCount; }
    uint32_t DataLength() const { return dataEnd_ - dataStart_; }
    bool IsOpen() const { return file_ != INVALID_HANDLE_VALUE; }

private:
    struct Entry {
        uint32_t offset = 0, length = 0;
        uint32_t index = 0;
    };
    void WriteAt(uint32_t offset, const void* data, uint32_t length);
    void WriteHeader(bool renewCrcs);
    void Reset();

    HANDLE file_ = INVALID_HANDLE_VALUE;
    bool active_ = false;
    Zel::VxaHeader header_;
    uint32_t dataStart_ = Zel::kVxaDataOffset, dataEnd_ = Zel::kVxaDataOffset;
    std::map<RecordKey, Entry> entries_;
    std::vector<uint8_t> table_;  // the entry table as it stands in the file
};

constexpr size_t kRecordPathUnits = 521;
constexpr uint32_t kRecordItemSize = 2096;
constexpr uint32_t kRecordHeadSize = 10;

struct UpdateRecordItem {
    int32_t list = 0;     // 0 replace list, 1 deferred list
    int32_t pending = 1;  // 1 while the replacement is still to be done
    int32_t flags = 0;    // bit 0 also copied into the system folder, bit 1 needs a restart
    wchar_t target[kRecordPathUnits] = {};
    wchar_t source[kRecordPathUnits] = {};

    void SetTarget(const std::wstring& text) { Copy(text, target); }
    void SetSource(const std::wstring& text) { Copy(text, source); }

private:
    static void Copy(const std::wstring& text, wchar_t* out) {
        size_t n = text.size() < kRecordPathUnits - 1 ? text.size() : kRecordPathUnits - 1;
        text.copy(out, n);
        out[n] = 0;
    }
};

// The 2096 bytes of an item, and back.
void EncodeRecordItem(const UpdateRecordItem& item, uint8_t out[kRecordItemSize]);
void DecodeRecordItem(const uint8_t in[kRecordItemSize], UpdateRecordItem* item);
// The record key of a target: TextHash of the lower-cased path, then a 0 byte.
RecordKey TargetKey(const std::wstring& target);

using RecordItems = std::map<std::wstring, UpdateRecordItem, Zel::NoCaseLess>;

class IUpdateRecord {
public:
    virtual ~IUpdateRecord() = default;
    virtual bool IsLoaded() = 0;
    virtual bool PutReplaceItem(UpdateRecordItem* item) = 0;
    virtual bool PutDeferredItem(UpdateRecordItem* item) = 0;
    virtual int32_t GetReplaceCount() = 0;
    virtual int32_t GetDeferredCount() = 0;
    virtual bool HasRebootItem() = 0;
    virtual void GetReplaceItems(RecordItems* out) = 0;
    virtual void GetDeferredItems(RecordItems* out) = 0;
    virtual bool SetHeadFlags(const int* first, const int* second) = 0;
};

class KUpdateRecord2 final : public IUpdateRecord {
public:
    bool IsLoaded() override { return loaded_; }
    bool PutReplaceItem(UpdateRecordItem* item) override { return Put(item, 0); }
    bool PutDeferredItem(UpdateRecordItem* item) override { return Put(item, 1); }
    int32_t GetReplaceCount() override { return counts_[0]; }
    int32_t GetDeferredCount() override { return counts_[1]; }
    bool HasRebootItem() override { return reboot_; }
    void GetReplaceItems(RecordItems* out) override { *out = lists_[0]; }
    void GetDeferredItems(RecordItems* out) override { *out = lists_[1]; }
    bool SetHeadFlags(const int* first, const int* second) override;

    bool Load();
    void Unload();
    // The record file's path: GetInstallSpecificName + "REUPDATE.DAT" in the update data folder.
    static std::wstring Path();
    // Tests: another path in place of Path() (empty puts it back).
    void SetPathForTests(const std::wstring& path) { pathForTests_ = path; }
    char FirstFlag() const { return head_[0]; }
    char SecondFlag() const { return head_[1]; }

private:
    bool Put(UpdateRecordItem* item, int list);
    bool WriteHead();
    void ReadRecords();

    RecordItems lists_[2];
    int32_t counts_[2] = {0, 0};
    char head_[2] = {'N', 'N'};
    bool reboot_ = false;
    KRecordFile file_;
    bool open_ = false, loaded_ = false;
    std::wstring pathForTests_;
};

KUpdateRecord2& GetUpdateRecord();

}  // namespace LOGICAL
}  // namespace ZELUP
