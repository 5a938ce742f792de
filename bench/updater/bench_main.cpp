// Benchmark program of the update service's download layer; bench/updater/bench.py drives it.
//   bench_updater crc                 CRC-32 of 256 MiB in 16 KiB pieces, ours and zlib's
//   bench_updater get URL TARGET      one GET on one connection into TARGET
//   bench_updater dlf FOLDER          1 GiB through the .dlf store in shuffled 512 KiB blocks,
//                                     and one sequential WriteFile pass of the same bytes
//   bench_updater dlfchild FOLDER     writes the .dlf until killed (for the reopen time)
//   bench_updater reopen FOLDER       times the reopen of what dlfchild left
// Each prints "name seconds" lines.
#include <winsock2.h>
#include <windows.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "../bench_clock.h"
#include "codecs.h"
#include "http_client.h"
#include "http_download.h"
#include "zavo_download.h"

using namespace zavoupd;

namespace {

double now() { return bench::NowSeconds(); }

// Cuts each UTF-16 unit to one char, so only ASCII arguments stay readable; the result goes into
// wmain's error message and nowhere else.
std::string narrow(const wchar_t* w) {
    std::string s;
    for (; *w; ++w) s += char(*w);
    return s;
}

// Both sides run over the same buffer, which is filled before the clock starts, so neither time
// includes making the data. The exit code is 0 only when the two checksums agree.
int benchCrc() {
    const size_t size = size_t(256) << 20, piece = 16384;
    std::vector<unsigned char> data(size);
    // A fixed seed gives the same bytes on each run, which keeps the runs comparable.
    std::mt19937 rng(1);
    for (size_t i = 0; i < size; i += 4) {
        const uint32_t v = rng();
        memcpy(&data[i], &v, 4);
    }
    double t = now();
    uint32_t ours = 0;
    // Each call takes the previous result as its start value. 256 MiB is exactly 16384 pieces of
    // 16384 bytes, so the last piece needs no shorter length.
    for (size_t at = 0; at < size; at += piece) ours = crc32Update(ours, &data[at], piece);
    const double tOurs = now() - t;
    t = now();
    uLong theirs = crc32(0L, Z_NULL, 0);
    for (size_t at = 0; at < size; at += piece) theirs = crc32(theirs, &data[at], uInt(piece));
    const double tZlib = now() - t;
    printf("crc_ours %.4f\ncrc_zlib %.4f\ncrc_equal %d\n", tOurs, tZlib, ours == uint32_t(theirs));
    return ours == uint32_t(theirs) ? 0 : 1;
}

// Each failing step has its own code from 2 to 7. The time covers connecting, the request, the
// reads and the writes, but not the splitting of the URL.
int benchGet(const wchar_t* url, const wchar_t* target) {
    std::string host, path;
    int port = 80;
    if (!splitHttpUrl(url, &host, &port, &path)) return 2;
    const double t = now();
    HTTPClient c;
    if (!c.connect(nullptr, host.c_str(), port, nullptr)) return 3;
    if (!c.sendRequest(nullptr, kHttpGet, path.c_str(), int(path.size()), 0)) return 4;
    int status = 0;
    int64_t length = 0;
    if (!c.recvResponseHeader(nullptr, &status, nullptr, &length) || status != 200) return 5;
    // Created only after a 200 answer, so a refused request leaves an existing target as it was.
    HANDLE f = CreateFileW(target, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return 6;
    std::vector<char> buffer(1 << 20);
    for (int64_t left = length; left > 0;) {
        // The last piece is cut to what is left: a length of 2.5 MiB is read as 1 MiB, 1 MiB and
        // 0.5 MiB. A length of 0 skips the loop and leaves an empty file.
        const size_t n = size_t(std::min<int64_t>(left, int64_t(buffer.size())));
        DWORD done = 0;
        if (!c.read(buffer.data(), n) || !WriteFile(f, buffer.data(), DWORD(n), &done, nullptr)) return 7;
        left -= int64_t(n);
    }
    CloseHandle(f);
    printf("get %.4f\nbytes %lld\n", now() - t, static_cast<long long>(length));
    return 0;
}

// With blocks of 524288 bytes this makes exactly 2048 blocks, with no short one at the end. The
// 1024 in dlfChild is half of that and must follow any change here.
constexpr uint64_t kDlfSize = uint64_t(1) << 30;
constexpr uint32_t B = 524288;

// A fixed time, because dlfChild and benchReopen run in separate processes and should pass the
// same value to open.
SYSTEMTIME benchTime() {
    SYSTEMTIME st = {};
    st.wYear = 2022;
    st.wMonth = 3;
    st.wDay = 4;
    return st;
}

// Gives each block index once, in an order that the fixed seed repeats on each run.
std::vector<uint32_t> shuffledBlocks() {
    std::vector<uint32_t> order(kDlfSize / B);
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    return order;
}

int benchDlf(const std::wstring& folder) {
    std::vector<char> block(B);
    for (uint32_t i = 0; i < B; ++i) block[i] = char(i * 31);
    const std::wstring target = folder + L"\\dlf.bin";
    // A store left by an earlier run would otherwise be there when open runs, and the run would
    // not begin from nothing.
    DeleteFileW((target + L".dlf").c_str());
    const SYSTEMTIME st = benchTime();
    double t = now();
    {
        // The inner scope ends the store's life before the clock is read, so its closing and
        // destruction count in the time.
        ZavoDownload store;
        if (!store.open(&st, target.c_str(), "/bench", kDlfSize)) return 2;
        uint32_t written;
        for (uint32_t i : shuffledBlocks()) {
            // The index times the block size is the file offset: block 2047 starts at 1073217536
            // and ends exactly at 1 GiB.
            if (store.write(uint64_t(i) * B, block.data(), B, &written) != S_OK) return 3;
        }
        if (!store.close()) return 4;
    }
    const double tDlf = now() - t;
    const std::wstring plain = folder + L"\\plain.bin";
    // The baseline writes the same block as often as the store did, but in rising order and
    // straight to a file.
    t = now();
    HANDLE f = CreateFileW(plain.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return 5;
    for (uint64_t at = 0; at < kDlfSize; at += B) {
        DWORD done = 0;
        if (!WriteFile(f, block.data(), B, &done, nullptr)) return 6;
    }
    CloseHandle(f);
    const double tPlain = now() - t;
    DeleteFileW(target.c_str());
    DeleteFileW(plain.c_str());
    printf("dlf_shuffled %.4f\nwritefile_sequential %.4f\n", tDlf, tPlain);
    return 0;
}

int dlfChild(const std::wstring& folder) {
    std::vector<char> block(B, 'k');
    const std::wstring target = folder + L"\\killed.bin";
    const SYSTEMTIME st = benchTime();
    ZavoDownload store;
    if (!store.open(&st, target.c_str(), "/bench", kDlfSize)) return 2;
    uint32_t written;
    int n = 0;
    for (uint32_t i : shuffledBlocks()) {
        store.write(uint64_t(i) * B, block.data(), B, &written);
        if (++n == 1024) {  // half of the blocks, then wait to be killed
            printf("half\n");
            // Output to a pipe is buffered, so without the flush a waiting parent would not see
            // the line while this process sleeps.
            fflush(stdout);
            // Sleeping here keeps the store open: neither close nor the destructor runs before the
            // kill, which is the state benchReopen is to measure.
            Sleep(INFINITE);
        }
    }
    return 0;
}

// Path, time and size match those in dlfChild. Only open is timed; the child wrote 1024 blocks, or
// 536870912 bytes, to compare with the printed count.
int benchReopen(const std::wstring& folder) {
    const std::wstring target = folder + L"\\killed.bin";
    const SYSTEMTIME st = benchTime();
    const double t = now();
    ZavoDownload store;
    const bool ok = store.open(&st, target.c_str(), "/bench", kDlfSize);
    const double tOpen = now() - t;
    // Read before close, while the store is still open.
    const uint64_t done = store.downloadedBytes();
    store.close();
    // Removed so that the next dlfchild run starts afresh.
    DeleteFileW((target + L".dlf").c_str());
    printf("reopen %.4f\nreopen_done_bytes %llu\n", tOpen, static_cast<unsigned long long>(done));
    return ok ? 0 : 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 1;
    const std::wstring mode = argv[1];
    if (mode == L"crc") return benchCrc();
    // argc counts the program name too, so a mode with two arguments needs 4. A wrong count falls
    // through to the error below.
    if (mode == L"get" && argc == 4) return benchGet(argv[2], argv[3]);
    if (mode == L"dlf" && argc == 3) return benchDlf(argv[2]);
    if (mode == L"dlfchild" && argc == 3) return dlfChild(argv[2]);
    if (mode == L"reopen" && argc == 3) return benchReopen(argv[2]);
    fprintf(stderr, "bad arguments: %s\n", narrow(argv[1]).c_str());
    return 1;
}
