// Builds LWAppInstall.log files as the package install and the game service write them.
#pragma once

#include <string>

#include "test_env.h"

namespace lwtest {

// UTF-16LE bytes of `text`, explicit little-endian.
inline std::string Utf16Bytes(const std::wstring& text) {
    std::string bytes;
    for (wchar_t c : text) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>((c >> 8) & 0xFF));
    }
    return bytes;
}

class InstallLog {
public:
    InstallLog& Line(const std::wstring& line) {
        text_ += line + L"\r\n";
        return *this;
    }
    InstallLog& Raw(const std::wstring& text) {
        text_ += text;
        return *this;
    }
    // With the byte-order mark, as the package install writes the file.
    std::string Bytes(bool mark = true) const { return (mark ? std::string("\xFF\xFE") : std::string()) + Utf16Bytes(text_); }
    bool Write(const std::wstring& path, bool mark = true) const { return wltest::WriteWholeFile(path, Bytes(mark)); }
    // Appended at the end without a mark, as the game service adds its "[FILE]" section.
    bool AppendTo(const std::wstring& path) const {
        std::string bytes;
        if (!wltest::ReadWholeFile(path, &bytes)) return false;
        return wltest::WriteWholeFile(path, bytes + Utf16Bytes(text_));
    }

private:
    std::wstring text_;
};

inline bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

inline bool Touch(const std::wstring& path, const std::string& content = "x") {
    return wltest::WriteWholeFile(path, content);
}

}  // namespace lwtest
