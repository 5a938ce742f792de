/*
 * Helpers for the download tests: reproducible file content, small whole-file reads and writes,
 * and a callback that records what it is told. Pattern computes the bytes expected at any offset,
 * so a test can check any part of a file without keeping a reference copy. The callback's fields
 * add up over calls and are not reset here.
 */
#include "dl_test_support.h"

#include <vector>

namespace dltest {

std::string Pattern(size_t start, size_t count) {
    static std::vector<unsigned char> table;
    const size_t kPeriod = 65521;
    if (table.empty()) {
        table.resize(kPeriod);
        // The 64-bit factor keeps the product from overflowing. Entry 0 is 0 and entry 1 is 198.
        for (unsigned long long k = 0; k < kPeriod; ++k)
            table[k] = static_cast<unsigned char>(((k * 1103515245ULL + 12345) >> 16) & 255);
    }
    std::string out(count, '\0');
    // The period is 15 short of 65536, so data misplaced by 64 KiB reads from entries 15 further
    // on and does not simply repeat.
    for (size_t i = 0; i < count; ++i) out[i] = static_cast<char>(table[(start + i) % kPeriod]);
    return out;
}

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// A file that cannot be opened gives an empty string, just like an empty file; use Exists to tell
// them apart. The share flags allow reading while another handle is still writing.
std::string Read(const std::wstring& path) {
    std::string out;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return out;
    char buf[65536];
    DWORD got = 0;
    while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
    CloseHandle(h);
    return out;
}

bool WriteFileBytes(const std::wstring& path, const std::string& bytes) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD done = 0;
    BOOL ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
    CloseHandle(h);
    return ok && done == bytes.size();
}

// Each char is converted by itself, so this is right for ASCII text only.
std::wstring Widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

HRESULT RecordingCallBack::OnSpeed(LONG kind, double*, void* cookie) {
    ++speedCalls;
    lastKind = kind;
    if (cookie != expectCookie) cookieMismatch = true;
    return S_OK;
}

HRESULT RecordingCallBack::OnProgress(ULONG total, ULONG received, void* cookie) {
    ++progressCalls;
    lastTotal = total;
    lastReceived = received;
    // The maximum is kept apart from the last value so that a count that went backwards can be
    // noticed.
    if (received > maxReceived) maxReceived = received;
    lastCookie = cookie;
    if (cookie != expectCookie) cookieMismatch = true;
    // The hook runs last, so it sees the fields already updated for this call.
    if (onProgress) onProgress(total, received);
    return S_OK;
}

}  // namespace dltest
