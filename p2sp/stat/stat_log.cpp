/*
 * Writes the debug log through one lock and one file handle held in a static Log. The log is off
 * until OpenLog stores a valid handle, and off again after CloseLog. Both logging calls ask
 * LogOpen first, which spares the formatting when it is off, then hand a finished string to Write,
 * which checks the handle again under the lock. PayloadDump touches neither lock nor file; it only
 * decodes a payload into text.
 */
#include "stat_log.h"

#include "p2s_fields.h"
#include "p2s_file.h"

#include <windows.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

namespace tally {
namespace {

struct Log {
    CRITICAL_SECTION lock;
    HANDLE file = INVALID_HANDLE_VALUE;
    Log() { InitializeCriticalSection(&lock); }
};

Log& L() {
    static Log log;
    return log;
}

void Write(const std::string& text) {
    Log& log = L();
    EnterCriticalSection(&log.lock);
    // Another thread may have closed the log since LogOpen, in which case the text is dropped.
    // Passing the whole string under one lock keeps a dump's lines together.
    if (p2s::IsValidHandle(log.file)) p2s::WriteAll(log.file, text.data(), static_cast<uint32_t>(text.size()));
    LeaveCriticalSection(&log.lock);
}

bool LogOpen() {
    Log& log = L();
    EnterCriticalSection(&log.lock);
    const bool open = p2s::IsValidHandle(log.file);
    LeaveCriticalSection(&log.lock);
    return open;
}

void Line(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Line(std::string* out, const char* format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    // Text beyond 2,047 characters is cut; the line ending is added afterwards and so survives.
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    *out += text;
    *out += "\r\n";
}

}  // namespace

void OpenLog(const std::wstring& path) {
    Log& log = L();
    EnterCriticalSection(&log.lock);
    p2s::OpenLogFile(path, false, true, false, &log.file);
    LeaveCriticalSection(&log.lock);
}

void CloseLog() {
    Log& log = L();
    EnterCriticalSection(&log.lock);
    p2s::CloseFileHandle(&log.file);
    // Makes LogOpen and Write see a closed log.
    log.file = INVALID_HANDLE_VALUE;
    LeaveCriticalSection(&log.lock);
}

void LogMessage(const char* text) {
    if (!LogOpen()) return;
    SYSTEMTIME t;
    GetLocalTime(&t);
    char line[1024];
    // Null text gives a line with only the time stamp.
    snprintf(line, sizeof line, "[%02d:%02d:%02d:%03d] %s\r\n", t.wHour, t.wMinute, t.wSecond, t.wMilliseconds,
             text ? text : "");
    Write(line);
}

void LogPayload(const uint8_t* payload, uint32_t length) {
    if (!LogOpen()) return;
    Write(PayloadDump(payload, length));
}

std::string PayloadDump(const uint8_t* payload, uint32_t length) {
    p2s::TypedFieldGroups groups;
    std::string out;
    const int rc = groups.Unpack(payload, length);
    // A failed decode gives the error line alone, without any fields read before the failure.
    if (rc != p2s::TypedFieldGroups::kDone) {
        Line(&out, "Error decode pack, code=%d", rc);
        return out;
    }
    Line(&out, "U8:%d", static_cast<int>(groups.u8().size()));
    for (const auto& e : groups.u8()) Line(&out, "key=%0X value=%u", e.first, static_cast<unsigned>(e.second));
    Line(&out, "U16:%d", static_cast<int>(groups.u16().size()));
    for (const auto& e : groups.u16()) Line(&out, "key=%0X value=%u", e.first, static_cast<unsigned>(e.second));
    Line(&out, "U32:%d", static_cast<int>(groups.u32().size()));
    for (const auto& e : groups.u32()) Line(&out, "key=%0X value=%u", e.first, static_cast<unsigned>(e.second));
    Line(&out, "U64:%d", static_cast<int>(groups.u64().size()));
    for (const auto& e : groups.u64()) Line(&out, "key=%0X value=%" PRIu64, e.first, e.second);
    Line(&out, "U128:%d", static_cast<int>(groups.u128().size()));
    for (const auto& e : groups.u128()) {
        char digits[33];
        // Each call writes two digits and a NUL that the next one overwrites; the last starts at
        // offset 30 and puts its NUL at index 32, filling the 33 characters.
        for (int i = 0; i < 16; ++i) snprintf(digits + 2 * i, 3, "%02X", e.second[static_cast<size_t>(i)]);
        Line(&out, "key=%0X value=%s", e.first, digits);
    }
    Line(&out, "UV1:%d", static_cast<int>(groups.bytes().size()));
    // Variable-length values print as text: up to their first NUL.
    for (const auto& e : groups.bytes()) Line(&out, "key=%0X value=%s", e.first, e.second.c_str());
    return out;
}

}  // namespace tally
