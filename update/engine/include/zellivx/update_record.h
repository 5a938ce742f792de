// The update record file: the replacements that a run could not finish (a file in use, or one
// that waits for a restart), kept for the re-update pass. `KUpdateRecord2` is its one keeper per
// process; the apply stage and the re-update pass reach it through `IUpdateRecord`, on the
// thread of the running stage only (no lock).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "zel/settings_text.h"
#include "zellivx/record_file.h"

namespace ZELUP {
namespace LOGICAL {

constexpr size_t kRecordPathUnits = 521;
constexpr uint32_t kRecordItemSize = 2096;
constexpr uint32_t kRecordHeadSize = 10;
constexpr uint32_t kRecordFlagSystemFolder = 1;  // also copied into the system folder
constexpr uint32_t kRecordFlagRestart = 2;       // needs a restart of the machine

struct UpdateRecordItem {
    uint32_t list = 0;  // 0 replace list, 1 deferred list
    uint32_t pending = 1;
    uint32_t flags = 0;
    wchar_t target[kRecordPathUnits] = {};
    wchar_t source[kRecordPathUnits] = {};
};

// Fills an item's two paths, cut so that the last unit stays 0.
void SetRecordPaths(UpdateRecordItem* item, const std::wstring& target, const std::wstring& source);
void EncodeRecordItem(const UpdateRecordItem& item, uint8_t out[kRecordItemSize]);
void DecodeRecordItem(const uint8_t in[kRecordItemSize], UpdateRecordItem* item);
// TextHash of the lower-cased target as 4 little-endian bytes, then 0.
RecordKey RecordKeyOf(const std::wstring& target);

using UpdateRecordMap = std::map<std::wstring, UpdateRecordItem, Zel::NoCaseLess>;

class IUpdateRecord {
public:
    virtual ~IUpdateRecord() = default;
    virtual bool IsLoaded() = 0;
    virtual bool PutReplaceItem(UpdateRecordItem* item) = 0;
    virtual bool PutDeferredItem(UpdateRecordItem* item) = 0;
    virtual uint32_t GetReplaceCount() = 0;
    virtual uint32_t GetDeferredCount() = 0;
    virtual bool HasRebootItem() = 0;
    virtual bool GetReplaceItems(UpdateRecordMap* out) = 0;
    virtual bool GetDeferredItems(UpdateRecordMap* out) = 0;
    virtual bool SetHeadFlags(const int* first, const int* second) = 0;
};

class KUpdateRecord2 : public IUpdateRecord {
public:
    KUpdateRecord2() = default;
    // The record file at a path of the caller's (tests); empty means the installation's
    // "ZELLIVExxxxxxxxREUPDATE.DAT" in the update data folder.
    explicit KUpdateRecord2(std::wstring path) : path_(std::move(path)) {}
    ~KUpdateRecord2() override;

    bool Load();
    void Unload();
    std::wstring Path() const;

    bool IsLoaded() override { return loaded_; }
    bool PutReplaceItem(UpdateRecordItem* item) override;
    bool PutDeferredItem(UpdateRecordItem* item) override;
    uint32_t GetReplaceCount() override { return replaceCount_; }
    uint32_t GetDeferredCount() override { return deferredCount_; }
    bool HasRebootItem() override { return reboot_; }
    bool GetReplaceItems(UpdateRecordMap* out) override;
    bool GetDeferredItems(UpdateRecordMap* out) override;
    bool SetHeadFlags(const int* first, const int* second) override;

    char FirstFlag() const { return firstFlag_; }
    char SecondFlag() const { return secondFlag_; }

private:
    bool Put(UpdateRecordItem* item, uint32_t list);
    void ReadRecords();
    bool WriteHead();

    std::wstring path_;
    KRecordFile file_;
    UpdateRecordMap replace_;
    UpdateRecordMap deferred_;
    char firstFlag_ = 'N';
    char secondFlag_ = 'N';
    uint32_t replaceCount_ = 0;
    uint32_t deferredCount_ = 0;
    bool reboot_ = false;
    bool open_ = false;
    bool loaded_ = false;
};

// The process-wide keeper, made on first use.
KUpdateRecord2* GetUpdateRecord();

}  // namespace LOGICAL
}  // namespace ZELUP
