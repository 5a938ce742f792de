// The streamed-file and listing paths of the driver over the user-mode stand-in, in one run:
// readRange over present blocks against plain reads of the same bytes through the stand-in's file
// system, and a merged listing of three copies of 10,000 names against listing the three folders
// one after another (with the merge's existence tests counted). Prints the times and the ratios.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "../bench_clock.h"
#include "file_container.h"
#include "file_filter.h"
#include "kdriver.h"
#include "klib/kfake_fs.h"
#include "ksandbox_mgr.h"
#include "zavodrv_ioctl.h"

namespace {

// Builds a small fake machine whose drive C: is a host folder, starts the driver on it and times
// two things through it. The first part fills a block container and a plain file with the same
// bytes, then reads both at the same offsets in alternating passes. The second part creates two
// sandboxes that redirect C:\Games and lists that folder as another process, after listing the
// three real folders as the service. The process set as current decides which view a listing gets,
// and the journal is cleared between the two sides so that only the merged listing's creates are
// counted.
constexpr uint32_t kService = 100, kOther = 400, kNames = 10000, kBlocks = 64, kRounds = 8;

double nowMs() { return bench::NowSeconds() * 1e3; }

std::wstring g_root;

void hostFile(const std::wstring& path, const std::vector<uint8_t>& data) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD put = 0;
    if (!data.empty()) WriteFile(h, data.data(), DWORD(data.size()), &put, nullptr);
    CloseHandle(h);
}

uint32_t userWords(const std::vector<uint32_t>& w) {
    uint32_t at = kfake::userAlloc(uint32_t(w.size() * 4));
    kfake::userWriteBytes(at, w.data(), uint32_t(w.size() * 4));
    return at;
}

// CREATE_SANDBOX with the one rule C:\Games -> target, as the service sends it.
void createSandbox(uint8_t idByte, const std::wstring& target) {
    uint32_t rule = userWords({kfake::userString(L"C:\\Games"), 0, kfake::userString(target), 0, 0, 0});
    std::vector<uint8_t> b(80, 0);
    // Only this byte of the 16-byte id differs between sandboxes, so each call needs its own
    // value.
    b[15] = idByte;
    kWriteLe32(&b[24], kfake::createUserEvent(kService));
    kWriteLe32(&b[28], kfake::createUserEvent(kService));
    kWriteLe32(&b[32], 1);
    // There are two levels here: the request points to an array of addresses, and its single
    // element points to the rule's six words.
    kWriteLe32(&b[40], userWords({rule}));
    kWriteLe32(&b[64], kfake::userString(L"S-1-5-21-7"));
    kWriteLe32(&b[68], kfake::userString(L"C:\\Zavo\\Protected"));
    kWriteLe32(&b[72], kfake::userString(L"C:\\Zavo\\Store"));
    kWriteLe32(&b[76], kfake::userString(L"Root"));
    KControlRequest r{kIrpMjDeviceControl, IOCTL_ZAVODRV_CREATE_SANDBOX, b.data(), 80, 80};
    KRequestResult res = g_driver.deviceMgr->dispatchControlDevice(r);
    // A failure is only printed and the run goes on, so a merged entry count that looks wrong
    // should be read together with this message.
    if (res.status) std::printf("create failed %08lx\n", static_cast<unsigned long>(res.status));
}

// Lists a folder as process pid and returns the milliseconds spent in the query loop alone;
// opening and closing are outside the time. The count is added to *entries, not stored, so several
// calls can share one total, which the caller must start at zero.
double listFolder(uint32_t pid, const std::wstring& name, uint32_t* entries) {
    kfake::setThreadCurrent(pid, pid + 4);
    kfake::OpenRequest o;
    o.name = name;
    o.options |= ks::kFileDirectoryFile;
    KsFileObject* fo = nullptr;
    kfake::ioCreate(o, &fo);
    std::vector<uint8_t> b(64 * 1024);
    double start = nowMs();
    for (;;) {
        uint32_t done = 0;
        // Any status other than 0 ends the loop, so the normal end of the listing and an error
        // look the same here; the printed entry count tells them apart.
        if (kfake::ioQueryDirectory(fo, 3, b.data(), uint32_t(b.size()), false, false, nullptr, &done) != 0) break;
        // Each entry begins with the distance to the next one, and 0 marks the last in the buffer.
        // With 96 stored at offset 0 and 0 stored at offset 96, the loop counts two entries and
        // then asks for the next batch.
        for (uint32_t at = 0;; at += kReadLe32(&b[at])) {
            ++*entries;
            if (!kReadLe32(&b[at])) break;
        }
    }
    double ms = nowMs() - start;
    kfake::ioClose(fo);
    kfake::setThreadCurrent(0, 0);
    return ms;
}

size_t existenceTests() {
    size_t n = 0;
    for (auto& e : kfake::journal())
        if (e.op == "create") ++n;
    return n;
}

}  // namespace

// argv[1]: a folder already holding Games, TA and TB with the names (run-file.sh lays them down
// natively; through Wine every new name costs a scan of its folder).
int wmain(int argc, wchar_t** argv) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    bool laid = argc > 1;
    g_root = laid ? std::wstring(argv[1]) : std::wstring(temp) + L"zavodrv_file_bench";
    CreateDirectoryW(g_root.c_str(), nullptr);
    // CreateDirectoryW makes one level at a time, so a parent must stand before its child in this
    // list. Folders that already exist just make the call fail, which is ignored.
    for (const wchar_t* f : {L"\\Zavo", L"\\Zavo\\Store", L"\\Games", L"\\TA", L"\\TB"})
        CreateDirectoryW((g_root + f).c_str(), nullptr);
    kfake::reset();
    kfake::fsReset();
    kfake::addVolume(L'C', kfake::VolumeKind::Disk, g_root, 4096);
    kfake::addKey(L"\\REGISTRY\\MACHINE\\SYSTEM\\ControlSet001");
    kfake::addLink(L"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet", L"\\REGISTRY\\MACHINE\\SYSTEM\\ControlSet001");
    kfake::addProcess(kService, L"C:\\Program Files\\Zavo\\zavosvc.exe");
    kfake::addProcess(kOther, L"C:\\Windows\\explorer.exe");
    if (driverStart() != 0) return 1;
    // The control requests that follow, including those of createSandbox, are sent as the service
    // process.
    kfake::setCurrent(kService, kService + 4);
    KControlRequest open{kIrpMjCreate, 0, nullptr, 0, 0};
    g_driver.deviceMgr->dispatchControlDevice(open);
    kfake::setFilterDispatch(&kFilterDispatch);

    // --- readRange over present blocks against plain reads --------------------------------------------
    std::vector<uint8_t> data(size_t(kBlocks) * 65536);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
    hostFile(g_root + L"\\Zavo\\plain.bin", data);
    KBlockContainerFile c;
    c.create(kStringView(L"\\??\\C:\\Zavo\\Store\\bench"), data.size(), nullptr);
    // Every block is written before any timing, so no read meets a missing one.
    for (uint32_t b = 0; b < kBlocks; ++b) c.writeBlock(b, data.data() + size_t(b) * 65536);
    KsHandle h = nullptr;
    KsFileObject* plain = nullptr;
    KString plainName = kStringView(L"\\??\\C:\\Zavo\\plain.bin");
    openWithObject(plainName, nullptr, ks::kShareRead, ks::kOpen, &h, &plain);
    std::vector<uint8_t> out(65536);
    // Collects something from each read so that the results are used. A full read adds 60,000 plus
    // the byte at offset 1000, which is 7000 mod 256 = 88; twelve passes of 512 such reads give
    // 369,180,672.
    uint64_t sink = 0;
    auto containerPass = [&] {
        double t = nowMs();
        for (uint32_t r = 0; r < kRounds; ++r)
            for (uint32_t b = 0; b < kBlocks; ++b) {
                uint32_t done = 0;
                // Bytes 1000 to 60,999 lie inside one 65,536-byte block, so each read touches a
                // single block but does not start on its boundary.
                c.readRange(uint64_t(b) * 65536 + 1000, 60000, out.data(), &done);
                sink += out[0] + done;
            }
        return nowMs() - t;
    };
    auto plainPass = [&] {
        double t = nowMs();
        for (uint32_t r = 0; r < kRounds; ++r)
            for (uint32_t b = 0; b < kBlocks; ++b) {
                uint32_t done = 0;
                ks::sendRead(nullptr, plain, uint64_t(b) * 65536 + 1000, 60000, out.data(), &done);
                sink += out[0] + done;
            }
        return nowMs() - t;
    };
    // Both warmed, then the best of five alternating passes each.
    containerPass();
    plainPass();
    // The start value is larger than any real pass, so the first one replaces it. Taking the
    // minimum drops passes slowed by other activity, and alternating spreads such a slow spell
    // over both sides.
    double container = 1e30, direct = 1e30;
    for (int i = 0; i < 5; ++i) {
        container = std::min(container, containerPass());
        direct = std::min(direct, plainPass());
    }
    ks::foDereference(plain);
    ks::handleClose(h);
    c.close();
    std::printf("readRange over present blocks: %u reads of 60000 bytes (best of 5)\n", kRounds * kBlocks);
    std::printf("  container %.1f ms, plain reads %.1f ms, ratio %.2f\n", container, direct, container / direct);

    // --- a merged listing of three copies against three plain listings -----------------------------------
    if (!laid)
        for (const wchar_t* f : {L"\\Games\\", L"\\TA\\", L"\\TB\\"})
            for (uint32_t i = 0; i < kNames; ++i) hostFile(g_root + f + L"file" + std::to_wstring(i) + L".dat", {});
    createSandbox(1, L"C:\\TA");
    createSandbox(2, L"C:\\TB");
    uint32_t plainEntries = 0, mergedEntries = 0;
    // The order in which these three calls run is not fixed by the language, but both the sum and
    // the shared count come out the same.
    double three = listFolder(kService, L"\\??\\C:\\Games", &plainEntries) +
                   listFolder(kService, L"\\??\\C:\\TA", &plainEntries) +
                   listFolder(kService, L"\\??\\C:\\TB", &plainEntries);
    // Drops the creates of the plain listings, which existenceTests would otherwise count as well.
    kfake::clearJournal();
    double merged = listFolder(kOther, L"\\??\\C:\\Games", &mergedEntries);
    std::printf("merged listing of 3 copies of %u names: %u entries in %.1f ms (%zu existence tests)\n", kNames,
                mergedEntries, merged, existenceTests());
    std::printf("three folders one after another: %u entries in %.1f ms; ratio %.2f\n", plainEntries, three,
                merged / three);
    driverDiscard();
    return sink == 42 ? 2 : 0;
}
