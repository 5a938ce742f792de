#include "file_naming.h"

#include "data_file_store.h"
#include "download_task.h"
#include "engine_settings.h"
#include "p2s_file.h"
#include "source_manager.h"
#include "url.h"
#include "url_text.h"

#include <cstdio>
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
    if (wcsstr(format, L"%d"))
        _snwprintf(text, 2047, format, static_cast<int>(code));
    else
        _snwprintf(text, 2047, format, path.c_str());
    text[2047] = 0;
    return text;
}

// A name that names a file of the folder itself.
bool IsPlainName(const std::wstring& name) {
    return !name.empty() && name != L"." && name != L".." && name.find_first_of(L"\\/:") == std::wstring::npos;
}

}  // namespace

std::wstring CleanFileName(const std::wstring& name) {
    std::wstring out;
    for (wchar_t c : name) {
        if (c == L'\r' || c == L'\n') continue;
        if (c < 32 || wcschr(L"\"\\/*:><|?", c)) c = L'_';
        out.push_back(c);
    }
    while (!out.empty() && (out.back() == L'.' || out.back() == L' ')) out.pop_back();
    if (!out.empty() && out[0] == L'.') out.insert(0, L"1");
    if (IsReservedDeviceName(WideToAnsi(out))) out.insert(0, L"_");
    return out;
}

int ChooseFileName(DownloadTask& t, int peersPresent) {
    std::wstring name;
    for (int i = 0; i < t.sourceCount && i < kSourceSlots; ++i) {
        const SourceRecord& s = t.sources[i];
        if (s.peerFlag || s.state != kSourceDownload) continue;
        if (!s.dispositionName.empty()) {
            name = s.dispositionName;
        } else {
            const std::wstring u = AnsiToWide(FileNameFromUrl(s.currentUrl));
            if (t.ownSources < 2 || (!FileExtension(u).empty() && !IsPageName(u))) name = u;
        }
        break;
    }
    if (name.empty() && peersPresent) {
        for (int i = 0; i < t.sourceCount && i < kSourceSlots; ++i) {
            const SourceRecord& s = t.sources[i];
            if (s.peerFlag || s.currentUrl.empty() || s.currentUrl.find('?') != std::string::npos) continue;
            const std::wstring u = AnsiToWide(FileNameFromUrl(s.currentUrl));
            if (EndsWithNoCase(u, L".htm") || EndsWithNoCase(u, L".html")) continue;
            name = u;
            break;
        }
    }
    if (name.empty()) {
        name = AnsiToWide(FileNameFromUrl(t.url));
        t.renamePending = 1;
    }
    if (name.empty()) return 0;
    if (t.callerSize != 0)
        t.renamePending = 0;
    else
        t.fileName = name;
    const std::wstring urlName = AnsiToWide(FileNameFromUrl(t.url));
    if (!t.callerName.empty() && t.callerName != urlName) {
        std::wstring caller = t.callerName;
        if (t.autoNaming) ReplaceExtension(&caller, FileExtension(t.fileName));
        t.fileName = caller;
        t.renamePending = 0;
    }
    if (_wcsicmp(t.fileName.c_str(), L"vqseed") == 0) t.fileName += L".torrent";
    // Cleaned before anything touches the disk: a server's or caller's name never deletes or
    // creates outside the save folder.
    t.fileName = CleanFileName(t.fileName);
    if (t.fileName.empty()) t.fileName = L"file";
    if (t.autoNaming && !t.overwrite && !t.hold) UniqueFileName(t.saveDir, &t.fileName);
    if (IsPlainName(t.fileName) && ((!t.autoNaming && !t.callerName.empty()) || t.overwrite))
        RemoveFile(t.saveDir + t.fileName);
    return 1;
}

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

int AllocateDataFileLocked(DownloadTask& t, int peersPresent) {
    EnterCriticalSection(&t.allocLock);
    int result = 0;
    if (!t.dataFilePath.empty()) {
        result = 1;
    } else if (ChooseFileName(t, peersPresent)) {
        const bool zh = UseChineseMessages();
        t.TaskLog(64, 0, zh ? L"\x6b63\x5728\x5206\x914d\x6587\x4ef6\x7a7a\x95f4" : L"Allocating file size");
        MakeFolderPath(t.saveDir);
        const std::wstring path = t.saveDir + t.fileName + DataFileExtension();
        t.SetStatusText(L"\x6b63\x5728\x5206\x914d\x7a7a\x95f4");
        DWORD code = 0;
        const std::wstring message = CreateDataFile(path, t.fileSize, &code);
        if (message.empty()) {
            t.SetStatusText(L"");
            t.allocated = 1;
            for (SourceRecord& s : t.sources) s.fileName = t.fileName;
            t.dataFilePath = path;
            t.fileAllocated = 1;
            result = 1;
        } else {
            t.TaskLog(16, 0, L"%ls", message.c_str());
            t.diskFullMark = code == 112 ? 1 : 0;
            t.state = 3;
            t.SetStatusText(message);
            if (FileExists(path) && FileSizeOf(path) == 0) RemoveFile(path);
            t.StopAsync();
        }
    }
    LeaveCriticalSection(&t.allocLock);
    return result;
}

int CheckCacheTail(DownloadTask& t, int) {
    for (int i = 0; i < t.sourceCount && i < kSourceSlots; ++i) {
        const SourceRecord& s = t.sources[i];
        if (s.peerFlag || s.totalBytes == 0 || !HasCachePort(s.currentUrl)) continue;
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

int CheckIntegrity(const std::wstring&, FileIndexRecord& record, DownloadTask&, FileIndexRecord* computed, int) {
    // Hashing and the comparison against file ids and part hashes come with the
    // index-server client; a record without a kind has nothing to compare.
    if (computed) computed->Clear();
    if (record.kind == 0) return 0;
    return 0;
}

}  // namespace p2s
