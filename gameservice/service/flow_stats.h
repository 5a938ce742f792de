// lwflow.dat: per-application transfer counters that every process using the service merges
// into one file in the common folder, guarded by a named mutex.
//   8 bytes "LWFS" as UTF-16LE, then 552-byte records in ascending id order:
//   520 bytes id (UTF-16LE, zero-terminated, zero-filled), 8 counters (uint32 LE).
#pragma once
#include <windows.h>

#include <cstdint>
#include <map>
#include <string>

namespace gryd {

constexpr size_t kFlowRecordSize = 552;
constexpr size_t kFlowIdChars = 260;  // 259 and the terminator

struct FlowStatRecord {
    wchar_t id[kFlowIdChars] = {};
    std::uint32_t counters[8] = {};

    // Copies the id (at most 259 characters) and the eight counters.
    void Copy(const FlowStatRecord& other);
    void SetId(const wchar_t* text);
    void Encode(unsigned char out[kFlowRecordSize]) const;
    static FlowStatRecord Decode(const unsigned char in[kFlowRecordSize]);
};

extern const wchar_t kFlowStatMutexName[];

class CFlowStatStack {
public:
    CFlowStatStack();
    ~CFlowStatStack();
    CFlowStatStack(const CFlowStatStack&) = delete;
    CFlowStatStack& operator=(const CFlowStatStack&) = delete;

    // Merges one record into the file: a new id is added, a known one gets counters 0 to 4
    // added and keeps 5 to 7. E_FAIL at once when another writer holds the file.
    HRESULT pop(const FlowStatRecord& record);

private:
    void Load();
    bool Save();

    // Ordered by UTF-16 code units, a prefix before the longer text: std::wstring's order
    // on Windows, where wchar_t is 16 bits.
    std::map<std::wstring, FlowStatRecord> records_;
    std::wstring path_;
    HANDLE mutex_ = nullptr;
};

}  // namespace gryd
