/*
 * Names the data file, creates it and checks it once the bytes are there. Allocation runs under
 * the task's lock: it chooses a name from the sources, the task's URL or the caller, cleans it,
 * and reserves the space, or stops the task with a message. The integrity check hashes the
 * finished file, compares it with the server's record and either accepts it or sets damaged parts
 * back for another pass. Source counters and the block map in the task link these steps, since
 * they tell who delivered what and what is still to be fetched.
 */
#include "file_naming.h"

#include "data_file_store.h"
#include "download_task.h"
#include "engine_settings.h"
#include "index_record.h"
#include "p2s_env.h"
#include "p2s_file.h"
#include "part_check.h"
#include "source_manager.h"
#include "url.h"
#include "url_text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <vector>

namespace p2s {
namespace {

bool EndsWithNoCase(const std::wstring& text, const wchar_t* end) {
    const size_t n = wcslen(end);
    return text.size() >= n && _wcsicmp(text.c_str() + text.size() - n, end) == 0;
}

std::wstring Format(const wchar_t* format, const std::wstring& path, DWORD code) {
    wchar_t text[2048];
    // The format tells which argument it wants: %d takes the error code, otherwise the path is
    // passed.
    if (wcsstr(format, L"%d"))
        _snwprintf(text, 2047, format, static_cast<int>(code));
    else
        _snwprintf(text, 2047, format, path.c_str());
    // _snwprintf writes no terminator when the text is cut, so one is set here.
    text[2047] = 0;
    return text;
}

// A name that names a file of the folder itself.
bool IsPlainName(const std::wstring& name) {
    // The colon rules out drive prefixes and stream names; the slashes rule out other folders.
    return !name.empty() && name != L"." && name != L".." && name.find_first_of(L"\\/:") == std::wstring::npos;
}

}  // namespace

// Line breaks vanish, other forbidden characters become an underscore, and dots and spaces at the
// end go: "a:b?.txt. " gives "a_b_.txt". The result can be empty, as for "...", so callers must be
// ready for that.
std::wstring CleanFileName(const std::wstring& name) {
    std::wstring out;
    for (wchar_t c : name) {
        if (c == L'\r' || c == L'\n') continue;
        if (c < 32 || wcschr(L"\"\\/*:><|?", c)) c = L'_';
        out.push_back(c);
    }
    while (!out.empty() && (out.back() == L'.' || out.back() == L' ')) out.pop_back();
    // A leading dot gets a 1 in front, so ".profile" becomes "1.profile".
    if (!out.empty() && out[0] == L'.') out.insert(0, L"1");
    // Tested after the trimming, which can uncover such a name: "CON." has become "CON" by now.
    if (IsReservedDeviceName(WideToAnsi(out))) out.insert(0, L"_");
    return out;
}

std::wstring FitFileName(const std::wstring& name) {
    // Room for the longest companion: a "(999)" tag and ".vqre.new" beside the data file.
    constexpr size_t kLongest = 255 - 5 - 9;
    if (name.size() <= kLongest) return name;
    std::wstring ext = FileExtension(name);
    if (ext.size() > 16) ext.clear();  // no extension worth keeping
    // The limit is 241, so a four-character extension leaves 237 for the rest. Trimming below may
    // make it shorter still.
    std::wstring out = name.substr(0, kLongest - ext.size());
    while (!out.empty() && (out.back() == L'.' || out.back() == L' ')) out.pop_back();
    return out + ext;
}

// Cleaning comes first because it can add a character in front, which the cut must still take into
// account.
std::wstring DerivedFileName(const std::wstring& name) { return FitFileName(CleanFileName(name)); }

// Sets t.fileName from the best name at hand and returns 0 just when no source and not even the
// task's URL yields one. A name from the caller that differs from the URL's then takes precedence.
// Depending on the flags, this also deletes a file of the same name, so it belongs directly before
// allocation.
int ChooseFileName(DownloadTask& t, int peersPresent) {
    std::wstring name;
    for (int i = 0; i < t.sourceCount && i < kSourceSlots; ++i) {
        const SourceRecord& s = t.sources[i];
        // The first own source that is downloading decides; the loop ends there even if its name
        // is turned down below.
        if (s.peerFlag || s.state != kSourceDownload) continue;
        if (!s.dispositionName.empty()) {
            name = s.dispositionName;
        } else {
            const std::wstring u = AnsiToWide(FileNameFromUrl(s.currentUrl));
            // With two or more own sources a URL name counts just when it has an extension and is
            // no page name; a single source's name is taken as it is.
            if (t.ownSources < 2 || (!FileExtension(u).empty() && !IsPageName(u))) name = u;
        }
        break;
    }
    if (name.empty() && peersPresent) {
        for (int i = 0; i < t.sourceCount && i < kSourceSlots; ++i) {
            const SourceRecord& s = t.sources[i];
            // A URL with a query is passed over, as its last part often names a script and not the
            // file.
            if (s.peerFlag || s.currentUrl.empty() || s.currentUrl.find('?') != std::string::npos) continue;
            const std::wstring u = AnsiToWide(FileNameFromUrl(s.currentUrl));
            if (EndsWithNoCase(u, L".htm") || EndsWithNoCase(u, L".html")) continue;
            name = u;
            break;
        }
    }
    if (name.empty()) {
        name = AnsiToWide(FileNameFromUrl(t.url));
        // Marks the name as provisional, since no source confirmed it.
        t.renamePending = 1;
    }
    if (name.empty()) return 0;
    // With a size given by the caller the name already in the task stays and no rename is due.
    if (t.callerSize != 0)
        t.renamePending = 0;
    else
        t.fileName = name;
    const std::wstring urlName = AnsiToWide(FileNameFromUrl(t.url));
    bool callers = false;
    // A caller's name equal to the URL's own is not treated as a choice and changes nothing.
    if (!t.callerName.empty() && t.callerName != urlName) {
        std::wstring caller = t.callerName;
        // Under automatic naming the caller's name takes the extension that t.fileName has at this
        // point, so this must come before t.fileName is overwritten.
        if (t.autoNaming) ReplaceExtension(&caller, FileExtension(t.fileName));
        t.fileName = caller;
        t.renamePending = 0;
        callers = true;
    }
    if (_wcsicmp(t.fileName.c_str(), L"vqseed") == 0) t.fileName += L".torrent";
    // Cleaned before anything touches the disk: a server's or caller's name never deletes or
    // creates outside the save folder. A derived name is also cut to what the disk takes.
    t.fileName = callers ? CleanFileName(t.fileName) : DerivedFileName(t.fileName);
    // Cleaning may have left nothing, and the path needs a name.
    if (t.fileName.empty()) t.fileName = L"file";
    if (t.autoNaming && !t.overwrite && !t.hold) UniqueFileName(t.saveDir, &t.fileName);
    // An existing file gives way when the caller fixed the name without automatic naming, or asked
    // to overwrite. The plain-name test keeps the deletion inside the save folder.
    if (IsPlainName(t.fileName) && ((!t.autoNaming && !t.callerName.empty()) || t.overwrite))
        RemoveFile(t.saveDir + t.fileName);
    return 1;
}

// Returns an empty text on success, otherwise the message to show; codeOut receives the system's
// error code, 0 for success.
std::wstring CreateDataFile(const std::wstring& path, uint64_t size, DWORD* codeOut) {
    const DWORD e = StoreFiles().preallocate(path, size);
    if (codeOut) *codeOut = e;
    if (e == 0) return std::wstring();
    const bool zh = UseChineseMessages();
    const wchar_t* format;
    switch (e) {
    case 112:
        format = zh ? L"\x78c1\x76d8\x5269\x4f59\x7a7a\x95f4\x4e0d\x8db3\xff0c\x65e0\x6cd5\x5206\x914d\x6587\x4ef6\x7a7a\x95f4"
                    : L"Disk space not enough.";
        // This message has no placeholder, so it skips Format, which the other cases go through.
        return format;
    case 123:
        format = zh ? L"\x521b\x5efa\x6587\x4ef6\x5931\x8d25\xff0c\x975e\x6cd5\x6587\x4ef6\x540d\n%ls"
                    : L"Create file failed , invalid file name\n%ls";
        break;
    case 3:
        format = zh ? L"\x521b\x5efa\x6587\x4ef6\x5931\x8d25\xff0c\x975e\x6cd5\x8def\x5f84\x540d\n%ls"
                    : L"Create file failed , invalid file path\n%ls";
        break;
    case 32:
    case 33:
        format = zh ? L"\x5206\x914d\x6587\x4ef6\x7a7a\x95f4\x5931\x8d25\xff0c\x6587\x4ef6\x6b63\x5728\x88ab\x4f7f\x7528\n%ls"
                    : L"Create file failed, file is using by other process\n%ls";
        break;
    case 5:
        format = zh ? L"\x521b\x5efa\x6587\x4ef6\x5931\x8d25\xff0c\x65e0\x6cd5\x5199\x5165\x6570\x636e\n%ls"
                    : L"Create file failed, access denied\n%ls";
        break;
    default:
        format = zh ? L"\x521b\x5efa\x6587\x4ef6\x5931\x8d25\xff0c\x9519\x8bef %d" : L"Create file failed , error code %d";
        break;
    }
    return Format(format, path, e);
}

// Returns 1 when the data file exists or was just created. The lock spans both the test and the
// creation, so two callers cannot both create the file; the later one finds the path set and
// returns.
int AllocateDataFileLocked(DownloadTask& t, int peersPresent) {
    EnterCriticalSection(&t.allocLock);
    int result = 0;
    if (!t.dataFilePath.empty()) {
        result = 1;
    } else if (ChooseFileName(t, peersPresent)) {
        const bool zh = UseChineseMessages();
        t.TaskLog(64, 0, zh ? L"\x6b63\x5728\x5206\x914d\x6587\x4ef6\x7a7a\x95f4" : L"Allocating file size");
        // The folder has to exist before the file can be created in it.
        MakeFolderPath(t.saveDir);
        const std::wstring path = t.saveDir + t.fileName + DataFileExtension();
        t.SetStatusText(L"\x6b63\x5728\x5206\x914d\x7a7a\x95f4");
        DWORD code = 0;
        const std::wstring message = CreateDataFile(path, t.fileSize, &code);
        if (message.empty()) {
            t.SetStatusText(L"");
            t.allocated = 1;
            for (SourceRecord& s : t.sources) s.fileName = t.fileName;
            // Set just after success, because a filled path is what later calls take as proof of
            // allocation.
            t.dataFilePath = path;
            t.fileAllocated = 1;
            result = 1;
        } else {
            t.TaskLog(16, 0, L"%ls", message.c_str());
            // Keeps a full disk apart from the other failures, which share the same state.
            t.diskFullMark = code == 112 ? 1 : 0;
            t.state = 3;
            t.SetStatusText(message);
            // Removes the empty file that a failed reservation can leave; a file with bytes in it
            // is kept.
            if (FileExists(path) && FileSizeOf(path) == 0) RemoveFile(path);
            t.StopAsync();
        }
    }
    LeaveCriticalSection(&t.allocLock);
    return result;
}

// Returns 1 when an own source with a cache port delivered bytes and the file's last block is
// nothing but zeros. The first such source settles the answer; a short read gives 0.
int CheckCacheTail(DownloadTask& t, int) {
    for (int i = 0; i < t.sourceCount && i < kSourceSlots; ++i) {
        const SourceRecord& s = t.sources[i];
        if (s.peerFlag || s.totalBytes == 0 || !HasCachePort(s.currentUrl)) continue;
        // The tail runs from the last 4096 boundary: 10000 bytes leave 1808, and 8192 bytes leave
        // a full 4096. An empty file also gets 4096 here and is turned away by the next test.
        uint64_t tail = t.fileSize % 4096;
        if (tail == 0) tail = 4096;
        if (tail > t.fileSize) return 0;
        std::vector<unsigned char> bytes(static_cast<size_t>(tail));
        const uint32_t n = ReadFilePart(t.dataFilePath, t.fileSize - tail, bytes.data(), static_cast<uint32_t>(tail));
        if (n != tail) return 0;
        for (unsigned char b : bytes)
            if (b) return 0;
        return 1;
    }
    return 0;
}

namespace {

// The damaged path: the parts set back are fetched again by every URL source and the peers.
int RefetchDamaged(DownloadTask& t, uint64_t damagedBytes, int k) {
    const std::wstring size = SizeText(static_cast<int64_t>(damagedBytes));
    t.TaskLog(32, 0, Say(L"文件已损坏%ls, 尝试重下载%d个坏块", L"%ls of file is damaged , try to recover %d parts of file"),
              size.c_str(), k);
    t.runRefetchedBytes += damagedBytes;
    // Cleared so that the stop which ended the last pass does not carry over into the next.
    InterlockedExchange(&t.stopFlag, 0);
    for (int i = 0; i < t.sourceCount && i < kSourceSlots; ++i) {
        SourceRecord& s = t.sources[i];
        if (!s.peerFlag) {
            s.running = 1;
            continue;
        }
        // Peer counters start again from zero while the URL sources keep theirs, which shifts the
        // comparison of main and peer bytes at the next check.
        s.rangeBytes = s.totalBytes = 0;
        s.peerReleased = 0;
        s.peerKey = 0;
    }
    // The peer task of the pass that ended is gone: the next cycle makes and starts a new
    // one, so that peers help with the parts again.
    t.peerTaskStarted = 0;
    // Tells the caller to run another download pass.
    return -1;
}

}  // namespace

// Returns 0 when the file is accepted or there is nothing to check, -1 when bytes must be fetched
// again, and -3 when hashing stopped or the file could not be read. The record is both input and
// output: it may be replaced by the computed one or cleared, so the caller must not count on the
// server's values afterwards.
int CheckIntegrity(const std::wstring& path, FileIndexRecord& record, DownloadTask& t, FileIndexRecord* computed,
                   int attempt) {
    FileIndexRecord scratch;
    FileIndexRecord& mine = computed ? *computed : scratch;
    mine.Clear();
    if (record.kind == 0) return 0;
    // Parts verified earlier are reused when the caller gave the size; streamed hashes are tried
    // just when this does not apply.
    const bool reuse = t.callerSize && !t.verifiedParts.empty();
    t.TaskLog(64, 0, reuse ? Say(L"正在校验文件完整性", L"Checking file integrity (hashing )")
                           : Say(L"正在校验文件完整性...", L"Checking file integrity (hashing )..."));
    // Hashing reads the file by its path, so bytes still held in the write cache must reach it
    // first.
    if (Store().HasEntry(path)) Store().FlushFile(path, true);
    t.hashingStartTick = TickMs();
    t.hashingProgress = 0.0f;
    t.hashing = 1;
    // Parts hashed as their bytes came are not read back.
    FileIndexRecord streamed;
    std::vector<unsigned char> streamedFlags;
    const FileIndexRecord* related = &record;
    const std::vector<unsigned char>* flags = reuse ? &t.verifiedParts : nullptr;
    if (!reuse && t.streamedHashes.Take(FileSizeOf(path), &streamedFlags, &streamed.partHashes)) {
        related = &streamed;
        flags = &streamedFlags;
    }
    const int hashed = IndexFromFile(mine, 4, path, related, flags, &t.hashingProgress, t.stopEvent);
    t.hashing = 0;
    if (!hashed) {
        t.TaskLog(32, 0, Say(L"校验时停止，或者无法读取文件", L"Hash stopped , failed to read data from file"));
        return -3;
    }
    // Once peer data is barred, the server's record no longer counts: with it cleared nothing
    // below can fail, and the computed record is adopted.
    if (!t.peerDataAllowed) record.Clear();
    bool failed = false;
    // The sample id is compared just when there is no file id. A mismatch is not yet the verdict,
    // because matching part hashes below can overrule it.
    if (!record.fileId.empty()) {
        failed = record.fileId != mine.fileId;
        t.TaskLog(failed ? 32 : 64, 0, failed ? Say(L"校验失败", L"File integrity check failed")
                                              : Say(L"校验成功", L"File integrity check successed"));
    } else if (!record.sampleId.empty()) {
        failed = record.sampleId != mine.sampleId;
        t.TaskLog(failed ? 32 : 64, 0, failed ? Say(L"校验失败(small)", L"File integrity check failed (small)")
                                              : Say(L"校验成功(small)", L"File integrity check successed (small)"));
    }
    // Accepts the file as it is and makes the computed record the valid one.
    auto adopt = [&]() {
        record = mine;
        const std::wstring id = AnsiToWide(record.fileId), size = SizeText(static_cast<int64_t>(record.size));
        t.TaskLog(64, 0, Say(L"生成 hash[%ls] 文件大小:%ls", L"FID hash [%ls] file size:%ls"), id.c_str(), size.c_str());
        return 0;
    };
    // Parts can be compared just when both lists have the same length; otherwise the id comparison
    // alone decides.
    if (!record.partHashes.empty() && record.hashLength > 0 && record.partHashes.size() == mine.partHashes.size()) {
        // The hashes lie end to end, so 48 bytes with a hash length of 16 are three parts.
        const size_t count = record.partHashes.size() / static_cast<size_t>(record.hashLength);
        const uint64_t part = mine.partSize;
        int k = 0;
        for (size_t i = 0; i < count; ++i) {
            const size_t at = i * static_cast<size_t>(record.hashLength);
            const uint64_t offset = static_cast<uint64_t>(i) * part;
            if (memcmp(&record.partHashes[at], &mine.partHashes[at], 16) == 0) {
                // Keeps a copy of the start of the first part that matched, once per task: the
                // offset stays negative until a full read succeeds.
                if (t.firstGoodPart < 0 && ReadFilePart(path, offset, t.goodPartCopy, sizeof t.goodPartCopy) ==
                                               sizeof t.goodPartCopy)
                    t.firstGoodPart = static_cast<int64_t>(offset);
                continue;
            }
            // The end is inclusive and the last part may be short: with 4194304-byte parts and a
            // 10000000-byte file, the third runs from 8388608 to 9999999.
            const uint64_t last = std::min(offset + part, t.fileSize) - 1;
            NoteDamagedPart(t, offset, last);
            // The zero takes the range back out of the finished bytes, so the next pass fetches
            // it.
            t.blocks.MarkRangeDone(offset, last, 0);
            ++k;
        }
        // Every part matches its hash: the file is whole whatever id the server gave.
        if (k == 0) return failed ? adopt() : 0;
        uint64_t mainBytes = 0, peerBytes = 0;
        for (int i = 0; i < t.sourceCount && i < kSourceSlots; ++i) {
            const SourceRecord& s = t.sources[i];
            if (s.peerFlag)
                peerBytes += s.totalBytes;
            else if (s.fromMainUrl)
                mainBytes += s.totalBytes;
        }
        // Counts full parts, so a short last part makes this figure larger than the bytes really
        // affected.
        const uint64_t damaged = static_cast<uint64_t>(k) * part;
        // Repair from all sources is chosen when the main URL gave nothing, or when peers gave at
        // least as much and this is attempt 3 or earlier. With 30 MB from the main URL and 50 MB
        // from peers, attempt 2 repairs and attempt 4 goes on to keep the main URL's data alone.
        if (mainBytes == 0 || (peerBytes >= mainBytes && attempt <= 3)) return RefetchDamaged(t, damaged, k);
        t.TaskLog(64, 0, Say(L"只保留原始源下载", L"Only download data from original URL"));
        for (int i = 0; i < t.sourceCount && i < kSourceSlots; ++i) {
            SourceRecord& s = t.sources[i];
            if (s.fromMainUrl) continue;
            if (s.totalBytes) {
                t.blocks.Lock();
                // Blocks know their source by a number that starts at 1, hence slot 0 is released
                // as 1.
                t.blocks.ReleaseSource(i + 1);
                t.blocks.Unlock();
            }
            s.state = kSourceStop;
        }
        t.blocks.Lock();
        const uint64_t done = t.blocks.DoneBytes();
        t.blocks.Unlock();
        // What is still finished now came from the main URL. If that is not the whole file, the
        // rest is fetched with peers barred and the record cleared, so the next check has no
        // server hashes to fail against.
        if (done != t.fileSize) {
            t.peerDataAllowed = 0;
            record.Clear();
            return RefetchDamaged(t, damaged, k);
        }
        t.TaskLog(64, 0, Say(L"原始源下载已足够", L"Download all data from original url, P4S is not involved"));
        return adopt();
    }
    if (failed) {
        // Without part hashes the damage cannot be located, so the whole file is set back.
        t.ResetBlocks(t.fileSize);
        t.peerDataAllowed = 0;
        InterlockedExchange(&t.stopFlag, 0);
        record.Clear();
        t.TaskLog(32, 0, Say(L"无分块校验信息，重新下载", L"No available part hash , file will be download again"));
        return -1;
    }
    // Nothing contradicted the file, so the computed record takes the server's place.
    return adopt();
}

}  // namespace p2s
