// Applies every "fNNN.dll" of an update folder over its installed copy in a product folder,
// recording what it defers in the folder's record file, as the apply stage does. Destinations
// whose number is a multiple of 7 are held by the host itself, so they are deferred. Ended at
// random points by the kill test.
#include <windows.h>

#include <string>
#include <vector>

#include "zel/checksum.h"
#include "zellivx/apply_context.h"
#include "zellivx/update_record.h"

using namespace ZELUP;
using namespace ZELUP::LOGICAL;

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) return 2;
    const std::wstring root = argv[1];
    const int count = _wtoi(argv[2]);
    const std::wstring product = root + L"\\product\\", ready = root + L"\\update\\";
    std::vector<HANDLE> held;
    for (int i = 0; i < count; i += 7) {
        const std::wstring path = product + L"f" + std::to_wstring(i) + L".dll";
        held.push_back(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    }
    KUpdateRecord2 record(root + L"\\REUPDATE.DAT");
    if (!record.Load()) return 3;
    ApplyContext context;
    context.Bind(nullptr, &record, root + L"\\system");
    context.pause = [] {};
    context.logText = nullptr;
    context.countDone = nullptr;
    int failures = 0;
    for (int i = 0; i < count; ++i) {
        IndexEntry e;
        e.channel = 1001;
        e.FN = L"f" + std::to_wstring(i) + L".dll";
        e.destinationPath = product + e.FN;
        e.readyPath = ready + e.FN;
        uint32_t crc = 0;
        if (!Zel::Crc32OfFile(e.readyPath, &crc, 0, 0)) continue;  // applied by an earlier run
        e.C = std::to_wstring(crc);
        e.needsUpdate = 1;
        e.downloadState = 3;
        if (!context.ApplyFileNow(&e)) ++failures;
    }
    record.Unload();
    for (HANDLE h : held) CloseHandle(h);
    return failures ? 1 : 0;
}
