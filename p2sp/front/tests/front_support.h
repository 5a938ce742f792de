// The time the front tests' servers report for their files (front_http.py's Last-Modified,
// and the times the tests give the files they serve).
#pragma once

#include <windows.h>

#include <cstdint>

namespace fronttest {

// 2023-05-06 07:08:09 UTC.
inline SYSTEMTIME ServerTime() {
    SYSTEMTIME t = {};
    t.wYear = 2023;
    t.wMonth = 5;
    t.wDay = 6;
    t.wHour = 7;
    t.wMinute = 8;
    t.wSecond = 9;
    return t;
}

// A UTC time as the 64-bit FILETIME count the core reports.
inline uint64_t FileTimeOf(const SYSTEMTIME& utc) {
    FILETIME ft;
    SystemTimeToFileTime(&utc, &ft);
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

}  // namespace fronttest
