// What both front suites read and set: the time their servers report for the files
// (front_http.py's Last-Modified, and the times the tests give the files they serve), and
// the fields of the host's result lines.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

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

// The value of "key=" in a result line of the host (up to the next space); "?" without one.
inline std::string Value(const std::string& line, const std::string& key) {
    const std::string k = key + "=";
    size_t at = line.find(k);
    while (at != std::string::npos && at != 0 && line[at - 1] != ' ') at = line.find(k, at + 1);
    if (at == std::string::npos) return "?";
    const size_t end = line.find(' ', at);
    return line.substr(at + k.size(), end == std::string::npos ? std::string::npos : end - at - k.size());
}

}  // namespace fronttest
