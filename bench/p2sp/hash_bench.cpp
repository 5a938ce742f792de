// Part hashing of one file (ComputePartHashes, as the finish check and p2s_make_upload run
// it): prints the milliseconds, the file id and the peak working set, for bench/p2sp/mirrors.py
// to set against md5sum.
#include <windows.h>
#include <psapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "index_record.h"
#include "p2s_file.h"
#include "p2s_sys.h"

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: p2sp_hash_bench FILE\n");
        return 2;
    }
    const std::wstring path = argv[1];
    const uint64_t size = p2s::FileSizeOf(path);
    HANDLE stop = p2s::CreateManualEvent();
    std::string sample, id;
    std::vector<unsigned char> hashes;
    float progress = 0;
    const DWORD start = GetTickCount();
    const int ok = p2s::ComputePartHashes(stop, &progress, path, size, &sample, &hashes, &id, nullptr, nullptr);
    const DWORD ms = GetTickCount() - start;
    PROCESS_MEMORY_COUNTERS pmc{};
    pmc.cb = sizeof pmc;
    GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc);
    printf("{\"ok\":%d,\"ms\":%lu,\"file_id\":\"%s\",\"parts\":%u,\"peak_working_set\":%llu}\n", ok, ms, id.c_str(),
           static_cast<unsigned>(hashes.size() / 16), static_cast<unsigned long long>(pmc.PeakWorkingSetSize));
    return ok ? 0 : 1;
}
