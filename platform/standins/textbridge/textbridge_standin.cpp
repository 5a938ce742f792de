// STAND-IN for the text converter textbridge.dll, for tests only (never shipped).
// Gb2312ToUtf8 reads its input as code page 936 and writes UTF-8; the second entry maps a
// few simplified characters to traditional ones (other characters pass unchanged) into a
// VirtualAlloc'ed wide text. Each call is journaled as a UTF-8 line to the file
// %WARELOOM_TEXTBRIDGE_JOURNAL% names.
#include "textbridge_api.h"

#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "standin_journal.h"

namespace {

const wchar_t kTable[][2] = {{0x7B80, 0x7C21}, {0x4F53, 0x9AD4}, {0x56FD, 0x570B}, {0x95E8, 0x9580},
                             {0x4E66, 0x66F8}, {0x8F6F, 0x8EDF}, {0x4EF6, 0x4EF6}, {0x6E38, 0x904A},
                             {0x620F, 0x6232}, {0x7535, 0x96FB}};

std::string Utf8(const std::wstring& text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &out[0], n, nullptr, nullptr);
    out.resize(strlen(out.c_str()));
    return out;
}

void Journal(const std::string& line) { standin::AppendLine(L"WARELOOM_TEXTBRIDGE_JOURNAL", line); }

}  // namespace

extern "C" __declspec(dllexport) int Gb2312ToUtf8(char** input, char** output) {
    if (!input || !*input || !output || !*output) return 0;
    const char* in = *input;
    wchar_t wide[1024] = {};
    MultiByteToWideChar(936, 0, in, -1, wide, 1023);
    const std::string utf8 = Utf8(wide);
    memcpy(*output, utf8.c_str(), utf8.size() + 1);
    Journal("Gb2312ToUtf8(" + utf8 + ")");
    return 1;
}

extern "C" __declspec(dllexport) int GBKSimplified2GBKTraditional(const wchar_t* input, const wchar_t*,
                                                                  wchar_t** result, uint32_t* length) {
    if (!input || !result) return 0;
    std::wstring text = input;
    for (wchar_t& c : text)
        for (const auto& pair : kTable)
            if (c == pair[0]) c = pair[1];
    auto* out = static_cast<wchar_t*>(
        VirtualAlloc(nullptr, (text.size() + 1) * sizeof(wchar_t), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (!out) return 0;
    memcpy(out, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    *result = out;
    if (length) *length = static_cast<uint32_t>(text.size());
    Journal("GBKSimplified2GBKTraditional(" + Utf8(input) + ")");
    return 1;
}
