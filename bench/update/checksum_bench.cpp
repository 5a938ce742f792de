// One side of the checksum benchmark per run, so that each side's peak working set is its own:
//   bench_zel_checksum crc-ours FILE | crc-zlib FILE | md5-ours FILE
// prints "value <hex or digest>", "seconds <s>" and "peak_bytes <n>".
#include <windows.h>
#include <psapi.h>
#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "zel/checksum.h"

namespace {
double Now() {
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) / static_cast<double>(f.QuadPart);
}

// zlib's crc32 over the file, read in the same blocks as Crc32OfFile.
bool ZlibCrcOfFile(const wchar_t* path, uint32_t* crc) {
    HANDLE f = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    std::vector<unsigned char> block(ZELUP::Zel::kCrcBlockSize);
    uLong c = crc32(0L, Z_NULL, 0);
    DWORD got = 0;
    while (ReadFile(f, block.data(), static_cast<DWORD>(block.size()), &got, nullptr) && got > 0)
        c = crc32(c, block.data(), got);
    CloseHandle(f);
    *crc = static_cast<uint32_t>(c);
    return true;
}
}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: bench_zel_checksum crc-ours|crc-zlib|md5-ours FILE\n");
        return 2;
    }
    std::wstring mode = argv[1];
    std::string value;
    double start = Now();
    if (mode == L"crc-ours" || mode == L"crc-zlib") {
        uint32_t crc = 0;
        bool ok = mode == L"crc-ours" ? ZELUP::Zel::Crc32OfFile(argv[2], &crc, 0, 0) == 1 : ZlibCrcOfFile(argv[2], &crc);
        if (!ok) return 1;
        char text[16];
        snprintf(text, sizeof(text), "%08x", crc);
        value = text;
    } else if (mode == L"md5-ours") {
        std::wstring hex;
        if (!ZELUP::Zel::Md5HexOfFile(argv[2], &hex)) return 1;
        value.assign(hex.begin(), hex.end());
    } else {
        return 2;
    }
    double took = Now() - start;
    PROCESS_MEMORY_COUNTERS pmc = {};
    pmc.cb = sizeof(pmc);
    GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof(pmc));
    printf("value %s\nseconds %.4f\npeak_bytes %.0f\n", value.c_str(), took,
           static_cast<double>(pmc.PeakWorkingSetSize));
    return 0;
}
