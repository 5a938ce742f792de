/*
 * Merges counter records into one file shared between processes. Each pop takes a named mutex,
 * reads the whole file into records_, adds or sums one record and writes everything back. The map
 * is therefore only a working copy, and the mutex must be held from the load to the final rename.
 * On disk, a tag is followed by fixed-size records, each a UTF-16 id and eight 32-bit counters.
 */
#include "flow_stats.h"

#include <cstring>
#include <vector>

#include "data_folders.h"
#include "service_env.h"
#include "service_log.h"

namespace gryd {

// Processes exclude each other only while they use the same name, including what KernelObjectName
// makes of it.
const wchar_t kFlowStatMutexName[] = L"LWFS{036F27D6-0F92-4bd1-84F3-EDF08D814904}";

namespace {

// Save writes these bytes first; Load takes no records from a file that starts differently.
const unsigned char kTag[8] = {'L', 0, 'W', 0, 'F', 0, 'S', 0};

// Writes the low byte first, whatever the alignment of p: 0x01020304 becomes 04 03 02 01. GetU32
// is the inverse.
void PutU32(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

std::uint32_t GetU32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

}  // namespace

void FlowStatRecord::SetId(const wchar_t* text) {
    // Zeroing first supplies the terminator that wcsncpy leaves out when it fills its limit;
    // longer ids are cut.
    std::memset(id, 0, sizeof id);
    if (text) wcsncpy(id, text, kFlowIdChars - 1);
}

void FlowStatRecord::Copy(const FlowStatRecord& other) {
    SetId(other.id);
    std::memcpy(counters, other.counters, sizeof counters);
}

void FlowStatRecord::Encode(unsigned char out[kFlowRecordSize]) const {
    std::memset(out, 0, kFlowRecordSize);
    for (size_t i = 0; i < kFlowIdChars - 1 && id[i]; ++i) {
        out[2 * i] = static_cast<unsigned char>(id[i]);
        out[2 * i + 1] = static_cast<unsigned char>(static_cast<unsigned>(id[i]) >> 8);
    }
    // The counters sit at a fixed offset whatever the id's length; the last one occupies bytes 548
    // to 551.
    for (int i = 0; i < 8; ++i) PutU32(out + 520 + 4 * i, counters[i]);
}

FlowStatRecord FlowStatRecord::Decode(const unsigned char in[kFlowRecordSize]) {
    FlowStatRecord r;
    for (size_t i = 0; i < kFlowIdChars - 1; ++i) {
        r.id[i] = static_cast<wchar_t>(in[2 * i] | in[2 * i + 1] << 8);
        if (!r.id[i]) break;
    }
    for (int i = 0; i < 8; ++i) r.counters[i] = GetU32(in + 520 + 4 * i);
    return r;
}

// Failures are not reported here: a null mutex or an empty path makes each later pop return
// E_FAIL.
CFlowStatStack::CFlowStatStack() {
    mutex_ = CreateMutexW(nullptr, FALSE, KernelObjectName(kFlowStatMutexName).c_str());
    CommonDataFilePath(&path_, L"lwflow.dat");
}

CFlowStatStack::~CFlowStatStack() {
    if (mutex_) CloseHandle(mutex_);
}

void CFlowStatStack::Load() {
    HANDLE file = CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    unsigned char tag[8];
    DWORD got = 0;
    if (ReadFile(file, tag, sizeof tag, &got, nullptr) && got == sizeof tag && std::memcmp(tag, kTag, 8) == 0) {
        unsigned char bytes[kFlowRecordSize];
        // The end of the file reads as zero bytes and ends the loop, as does an incomplete last
        // record, which is ignored.
        while (ReadFile(file, bytes, sizeof bytes, &got, nullptr) && got == sizeof bytes) {
            const FlowStatRecord r = FlowStatRecord::Decode(bytes);
            records_.emplace(r.id, r);  // a repeated id keeps the first record
        }
    }
    CloseHandle(file);
}

bool CFlowStatStack::Save() {
    std::vector<unsigned char> bytes(kTag, kTag + 8);
    bytes.reserve(8 + records_.size() * kFlowRecordSize);
    for (const auto& entry : records_) {
        unsigned char record[kFlowRecordSize];
        entry.second.Encode(record);
        bytes.insert(bytes.end(), record, record + kFlowRecordSize);
    }
    // Written whole under a temporary name and renamed over: a reader never sees half a file.
    const std::wstring temp = path_ + L".tmp";
    HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                    written == bytes.size() && FlushFileBuffers(file);
    CloseHandle(file);
    if (!ok || !MoveFileExW(temp.c_str(), path_.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        DeleteFileW(temp.c_str());
        return false;
    }
    return true;
}

HRESULT CFlowStatStack::pop(const FlowStatRecord& record) {
    // Waits one millisecond at most, so a busy file yields E_FAIL and the record is not added.
    const DWORD wait = mutex_ ? WaitForSingleObject(mutex_, 1) : WAIT_FAILED;
    // WAIT_ABANDONED also grants ownership, after a holder ended without releasing the mutex.
    if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
        LogPrintf(L"CFlowStatStack::pop", 5, L"lwflow.dat failed");
        return E_FAIL;
    }
    HRESULT hr = S_OK;
    if (path_.empty()) {
        hr = E_FAIL;
    } else {
        records_.clear();
        Load();
        auto it = records_.find(record.id);
        if (it == records_.end()) {
            FlowStatRecord copy;
            copy.Copy(record);
            records_.emplace(copy.id, copy);
        } else {
            // Only the first five counters add up: 100 stored and 20 passed give 120. The last
            // three keep the values stored when the id was first added.
            for (int i = 0; i < 5; ++i) it->second.counters[i] += record.counters[i];
        }
        if (!Save()) hr = E_FAIL;
    }
    // Reached only with the mutex owned, and only after Save, so no other process can load between
    // this one's read and write.
    ReleaseMutex(mutex_);
    if (FAILED(hr)) LogPrintf(L"CFlowStatStack::pop", 5, L"lwflow.dat failed");
    return hr;
}

}  // namespace gryd
