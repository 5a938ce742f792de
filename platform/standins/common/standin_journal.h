// The stand-ins' script and journal plumbing: environment texts, and one appended UTF-8 line
// per call in the file an environment variable names. Header only: each stand-in is a module
// of its own.
#pragma once

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace standin {

inline std::wstring Env(const wchar_t* name) {
    wchar_t buffer[1024];
    DWORD n = GetEnvironmentVariableW(name, buffer, 1024);
    return n > 0 && n < 1024 ? std::wstring(buffer, n) : std::wstring();
}

inline std::string ToUtf8(const std::wstring& s) {
    if (s.empty()) return std::string();
    int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
    std::string out(n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), &out[0], n, nullptr, nullptr);
    return out;
}

inline std::wstring FromUtf8(const std::string& s) {
    if (s.empty()) return std::wstring();
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(n, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), &out[0], n);
    return out;
}

// `line` and a line feed appended to the file `variable` names; nothing when it is unset.
// One write on a handle opened for appending lands whole, whichever thread or process of the
// test writes beside it.
inline void AppendLine(const wchar_t* variable, const std::string& line) {
    const std::wstring path = Env(variable);
    if (path.empty()) return;
    const std::string bytes = line + "\n";
    HANDLE f = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(f);
}

// Nothing when the variable is unset; lines longer than 2,047 characters are cut.
inline void JournalLine(const wchar_t* variable, const wchar_t* format, va_list args) {
    wchar_t line[2048];
    _vsnwprintf(line, 2047, format, args);
    line[2047] = 0;
    AppendLine(variable, ToUtf8(line));
}

// printf into a text of at most 1,023 characters.
inline std::string Format(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// Two lower-case hexadecimal digits a byte; "null" for no data.
inline std::string Hex(const void* data, size_t length) {
    if (!data) return "null";
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < length; ++i) {
        out += kDigits[p[i] >> 4];
        out += kDigits[p[i] & 15];
    }
    return out;
}

}  // namespace standin
