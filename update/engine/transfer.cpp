/*
 * Downloads the pending files of the enabled channels and reports each step to a callback.
 * PrepareTransfer has to run first, on the downloading thread; AnnounceFiles and DownloadAllFiles
 * refuse a task that is unprepared or belongs to another thread. Each file gets up to two tries on
 * different servers, with a patch preferred to the whole file, and is then copied or unpacked into
 * place and checked. Its downloadState carries the outcome: 1 under way, 2 failed, 3 ready. Stop
 * requests are looked up by thread ID between the steps.
 */
#include "zellivx/transfer.h"

#include <cwchar>

#include "zel/checksum.h"
#include "zel/clock.h"
#include "zel/paths.h"
#include "zellivx/environment.h"
#include "zellivx/index_file.h"
#include "zellivx/patch.h"
#include "zellivx/run_progress.h"
#include "zellivx/run_statistics.h"
#include "zellivx/servers.h"
#include "zellivx/session.h"
#include "zellivx/session_log.h"
#include "zellivx/state_map.h"
#include "zellivx/unpack.h"

namespace ZELUP {
namespace LOGICAL {

namespace {

bool StopTest(const DownloadTaskRecord& task) {
    if (!StopEvents::IsStopRequested(task.threadId)) return false;
    SessionLog::DebugWrite(L"CheckIsExitThread");
    return true;
}

// Progress and results go through OnDownloadError as well as errors. The payloads are locals of
// the sender, so a callback must copy what it wants to keep before it returns.
void Send(const DownloadTaskRecord& task, int code, UpdateEventData* data) {
    if (task.callback) task.callback->OnDownloadError(code, data);
}

void SendEmpty(const DownloadTaskRecord& task, int code) {
    UpdateEventData data{0, nullptr, 0};
    Send(task, code, &data);
}

std::wstring Slashed(std::wstring text) {
    for (auto& c : text)
        if (c == L'\\') c = L'/';
    return text;
}

// Compares the text without regard to case; two different spellings of one location count as
// different.
bool SamePath(const std::wstring& a, const std::wstring& b) { return _wcsicmp(a.c_str(), b.c_str()) == 0; }

// The pause after each file: a tenth of a second in automatic runs that may sleep, otherwise
// one clock increment less a millisecond.
void PauseAfterFile() {
    UpdateEnvironment& env = Environment();
    // The increment is in units of 100 ns, so 156250 becomes 15 ms.
    uint32_t increment = Zel::Clock().TimeIncrement100ns() / 10000;
    uint32_t ms = EnvironmentWork::WaitTime(increment, env.autorun, env.sleepEnabled);
    if (ms) Zel::Sleep(ms);
}

// Which server a try uses: the channel's current one, or the next for the second try.
void PrepareFileEntry(IndexEntry* entry, bool second, std::wstring* base) {
    base->clear();
    // A ready file leaves base empty; DownloadOneFile tests for state 3 before it builds a URL
    // from it.
    if (entry->downloadState == 3) return;
    entry->downloadState = 1;
    if (second)
        Servers().NextServer(entry->channel, base);
    else
        Servers().CurrentServer(entry->channel, base);
    SessionLog::LogTextFormat(1275, entry->FN.c_str());
}

// 1 fetched (patched or whole), 0 not; `error` is the transfer's result.
int FetchFile(DownloadTaskRecord* task, IndexEntry* entry, const std::wstring& url, int32_t* error) {
    *error = 0;
    UpdateEnvironment& env = Environment();
    // The patch comes first, and a failure at any step of it falls through to the whole file.
    // Since UP is cleared on that way, a second try goes straight to the whole file.
    if (IsPatchAllowed(*entry)) {
        std::wstring digest;
        if (Zel::FileIdentityHash(entry->destinationPath, &digest)) {
            entry->currentDigest = digest;
            // The patch is named by the digest of the installed file, so it is asked for exactly
            // the content it will be applied to.
            std::wstring patchUrl = url + L"_" + digest;
            if (FetchPatch(&task->file, *entry, patchUrl, entry->downloadPath) == kPatchApplied) {
                std::wstring ip;
                task->file.GetServerIP(&ip, patchUrl);
                // Checked here and not only in FinishFile, because at this point a bad result can
                // still be replaced by the whole file.
                if (FileMatchesCrc(entry->downloadPath, entry->C)) {
                    SessionLog::LogTextFormat(1277, ip.c_str(), digest.c_str());
                    return 1;
                }
                SessionLog::LogTextFormat(1276, ip.c_str(), digest.c_str());
            }
        }
    }
    // From here on a set "UP" means: the file came from a patch.
    entry->UP = 0;
    Zel::CreateFolderOfFile(entry->downloadPath);
    task->file.DownloadToFile(url, entry->downloadPath, error);
    if (*error == 0) return 1;
    env.lastFileError = *error;
    RunStatistics::Set(L"UP_FileErrCode", *error);
    return 0;
}

// Settles a file after its tries: it ends in state 3, or in state 2 with the channel's
// downloadFailed set. A successful transfer isn't enough, as copying, unpacking or the checksum
// can still fail.
void FinishFile(DownloadTaskRecord* task, IndexEntry* entry, const std::wstring& logUrl, int result, int32_t error) {
    UPDATE_DATA_CHANNEL& channel = StateMap().Record(entry->channel);
    std::wstring ip;
    task->file.GetServerIP(&ip, logUrl);
    if (result == 0) {
        channel.downloadFailed = 1;
        entry->downloadState = 2;
        if (ip.empty())
            SessionLog::LogTextFormat(1293, logUrl.c_str(), error);
        else
            SessionLog::LogTextFormat(1278, ip.c_str(), logUrl.c_str(), error);
        // In libcurl this error means that received data could not be written locally, as on a
        // full disk, so it gets its own log text and event 30 besides the general message.
        if (error == kCurlWriteError) {
            SessionLog::LogText(1279);
            SendEmpty(*task, 30);
        }
        return;
    }
    // Read before the counter goes up. The first file shows no estimate; later ones ask
    // RunProgress for the remaining time.
    const bool first = task->filesFetched == 0;
    ++task->filesFetched;
    uint32_t seconds = first ? 0 : RunProgress::Instance().Remaining(static_cast<uint32_t>(entry->SFS));
    std::wstring text = RemainingTimeText(first, seconds);
    EventText value{8, text.c_str()};
    UpdateEventData data{8, &value, static_cast<int32_t>(sizeof(value))};
    Send(*task, 34, &data);

    // UP survives FetchFile only when a patch was applied. The patch output is already the final
    // file, so it is copied even if ET says that the server's file is packed.
    const bool fromPatch = entry->UP != 0;
    if (!fromPatch) SessionLog::LogTextFormat(1280, ip.c_str(), logUrl.c_str());
    if (entry->ET == 0 || fromPatch) {
        // A server name equal to the file name leaves the download where it must end up.
        if (!SamePath(entry->downloadPath, entry->readyPath)) {
            DeleteFileW(entry->readyPath.c_str());
            Zel::CreateFolderOfFile(entry->readyPath);
            if (!CopyFileW(entry->downloadPath.c_str(), entry->readyPath.c_str(), FALSE)) {
                channel.downloadFailed = 1;
                entry->downloadState = 2;
                return;
            }
            // Deleted only after a successful copy; a failed one returns earlier and leaves the
            // download where it is.
            DeleteFileW(entry->downloadPath.c_str());
        }
    } else if (!UnpackFile(entry->downloadPath, entry->readyPath, entry->SFS, entry->ET)) {
        channel.downloadFailed = 1;
        entry->downloadState = 2;
        return;
    }
    // The checksum C belongs to the final file, so it is tested after copying or unpacking. This
    // is the only place here that sets state 3.
    if (FileMatchesCrc(entry->readyPath, entry->C)) {
        entry->downloadState = 3;
        SessionLog::LogText(1281);
    } else {
        entry->downloadState = 2;
        SessionLog::LogText(1282);
        channel.downloadFailed = 1;
    }
}

}  // namespace

std::wstring FileUrl(const std::wstring& base, const IndexEntry& entry) { return Slashed(base + entry.RP + entry.SFN); }

// Serves the log and the server IP lookup; the download itself uses FileUrl. For FT 2 the logged
// address leaves out RP and goes one folder up from the base.
std::wstring LoggedFileUrl(const std::wstring& base, const IndexEntry& entry) {
    if (entry.FT == 2) return Slashed(base + L"../" + entry.SFN);
    return FileUrl(base, entry);
}

// A patch needs the setting, the entry's UP mark, a PVS version other than zero and an installed
// file whose version is not below it. With PVS at 2.0, an installed 1.9 gets the whole file and
// 2.0 may be patched.
bool IsPatchAllowed(const IndexEntry& entry) {
    if (!Environment().patchDownload || !entry.UP) return false;
    SessionLog::DebugWrite(L"Support Patch Download");
    if (entry.PVSHigh == 0 && entry.PVSLow == 0) return false;
    uint32_t high = 0, low = 0;
    if (!Zel::GetFileVersion(entry.destinationPath, &high, &low)) return false;  // no version resource
    return CompareVersions(high, low, entry.PVSHigh, entry.PVSLow) >= 0;
}

// Returns ApplyPatchFile's result, or -1 when nothing was applied because the installed file, a
// temporary name or the download was missing. Diff_Count rises only for patches that arrived, and
// one of the three error counters for those that then failed.
int FetchPatch(KxDownloadFile* file, const IndexEntry& entry, const std::wstring& patchUrl,
               const std::wstring& output) {
    if (!Zel::IsExistingFile(entry.destinationPath)) return -1;
    std::wstring patchFile, spare;
    if (!Zel::MakeTempFileName(nullptr, &patchFile)) return -1;
    if (!Zel::MakeTempFileName(nullptr, &spare)) {
        DeleteFileW(patchFile.c_str());
        return -1;
    }
    int result = -1;
    int32_t code = 0;
    if (file->DownloadToFile(patchUrl, patchFile, &code)) {
        RunStatistics::Add(L"Diff_Count", 1);
        Zel::CreateFolderOfFile(output);
        result = ApplyPatchFile(patchFile, entry.destinationPath, output);
        if (result == kPatchLzmaFailed)
            RunStatistics::Add(L"Diff_7zErr", 1);
        else if (result == kPatchDoesNotApply)
            RunStatistics::Add(L"Diff_MergeErr", 1);
        else if (result != kPatchApplied)
            RunStatistics::Add(L"Diff_OtherErr", 1);
    }
    DeleteFileW(patchFile.c_str());
    DeleteFileW(spare.c_str());
    return result;
}

// Rounds down to tens of seconds: 135 s gives 2 minutes 10 seconds and 47 s gives 40 seconds.
// Below 10 s, and for the first file, the text without numbers is used.
std::wstring RemainingTimeText(bool first, uint32_t s) {
    std::wstring text;
    if (!first && s >= 60)
        SessionLog::GetTextFormat(&text, 1302, s / 60, (s % 60) / 10 * 10);
    else if (!first && s >= 10)
        SessionLog::GetTextFormat(&text, 1301, s / 10 * 10);
    else
        SessionLog::GetText(1303, &text);
    return text;
}

// threadId must be the calling thread's own. The task is marked prepared only once the request
// exists, and that mark is what the later stages test.
int PrepareTransfer(ProductList* products, DWORD threadId, DownloadTaskRecord* task, IKDownloadCallBack* callback) {
    if (threadId != GetCurrentThreadId()) {
        task->prepared = 0;
        return 0;
    }
    if (!products) return 0;
    task->products = products;
    if (!task->file.CreateRequest()) return 0;
    task->prepared = 1;
    task->callback = callback;
    task->threadId = threadId;
    // Finds or makes the stop entry for this thread before any work starts; StopTest asks for it
    // by the same ID.
    StopEvents::FindOrCreate(threadId);
    const KPROXY_SETTING& proxy = Environment().proxy;
    if (proxy.use) task->file.ApplyProxy(proxy);
    task->file.SetCallback(callback);
    return 1;
}

// The code 0 event goes out even when nothing is pending and the answer is 0. A stop in the middle
// of the list answers 1, like a full pass.
int AnnounceFiles(DownloadTaskRecord* task) {
    if (!task->prepared || task->threadId != GetCurrentThreadId()) return 0;
    SendEmpty(*task, 0);
    ChannelStateMap& map = StateMap();
    if (map.TotalEntries() == 0) return 0;
    for (const auto& [id, config] : task->products->Channels()) {
        if (!config.enabled || !map.WillUpdate(id)) continue;
        UPDATE_DATA_CHANNEL& record = map.Record(id);
        for (auto& [name, entry] : record.updateList) {
            if (StopTest(*task)) return 1;
            if (entry->downloadState == 3) continue;
            // Zeroed because wcsncpy adds no terminator when it copies the full 127 characters;
            // the zero after them ends the string.
            EventFileAnnounce value{};
            value.tag = 3;
            value.size = entry->FS;
            wcsncpy(value.name, entry->FN.c_str(), 127);
            std::wstring channelName = record.name;
            if (channelName.empty()) SessionLog::GetText(1114, &channelName);
            wcsncpy(value.channel, channelName.c_str(), 127);
            UpdateEventData data{3, &value, static_cast<int32_t>(sizeof(value))};
            Send(*task, 1, &data);
        }
    }
    return 1;
}

// Returns 1 only for a file in state 3. A 0 with *stopped set means a stop request, not a failure:
// FinishFile and the code 4 event are then left out.
int DownloadOneFile(DownloadTaskRecord* task, IndexEntry* entry, bool* stopped) {
    *stopped = false;
    if (StopTest(*task)) return *stopped = true, 0;
    std::wstring base;
    PrepareFileEntry(entry, false, &base);
    if (entry->downloadState == 3) {
        // A file that is already there gets the pause but no events.
        PauseAfterFile();
        return 1;
    }
    int result = 0;
    int32_t error = 0;
    std::wstring logUrl;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt == 1) PrepareFileEntry(entry, true, &base);
        std::wstring url = FileUrl(base, *entry);
        logUrl = LoggedFileUrl(base, *entry);
        SessionLog::DebugFormat(L"File:%s Size:%d", entry->FN.c_str(), entry->SFS);
        SendEmpty(*task, 3);
        // Tested right after the code 3 event, so a stop requested from inside that callback takes
        // effect before the transfer begins.
        if (StopTest(*task)) return *stopped = true, 0;
        result = FetchFile(task, entry, url, &error);
        // A stop wins over the result, so even a file that has just arrived is not finished in
        // this run.
        if (StopTest(*task)) return *stopped = true, 0;
        if (result) break;
    }
    PauseAfterFile();
    FinishFile(task, entry, logUrl, result, error);
    // Taken from the state again, since a fetched file may have failed while being unpacked or
    // checked.
    result = entry->downloadState == 3 ? 1 : 0;
    EventFileResult value{6, entry->SFS, result};
    UpdateEventData data{6, &value, static_cast<int32_t>(sizeof(value))};
    Send(*task, 4, &data);
    return result;
}

// Answers 1 after a stop or a failed file too, so success has to be read from the entries' states
// and the channels' downloadFailed.
int DownloadAllFiles(DownloadTaskRecord* task) {
    if (!task->prepared || task->threadId != GetCurrentThreadId()) return 0;
    ChannelStateMap& map = StateMap();
    int32_t program = 0, signature = 0;
    map.PendingSizes(*task->products, &program, &signature);
    RunProgress& progress = RunProgress::Instance();
    // The total and the start time are set before the first file, ahead of the Remaining calls in
    // FinishFile.
    progress.byteTotal = static_cast<uint32_t>(program) + static_cast<uint32_t>(signature);
    progress.startTick = Zel::TickCount();
    EventDownloadTotal total{5, program + signature};
    UpdateEventData data{5, &total, static_cast<int32_t>(sizeof(total))};
    Send(*task, 2, &data);

    // When channel 0 has updates, this run fetches that channel alone and the others are left out.
    const bool selfOnly = map.HasUpdates(0) != 0;
    for (const auto& [id, config] : task->products->Channels()) {
        if (selfOnly && id != 0) continue;
        if (!config.enabled || config.skipped) continue;
        if (StopTest(*task)) return 1;
        if (!map.WillUpdate(id)) continue;
        for (auto& [name, entry] : map.Record(id).updateList) {
            bool stopped = false;
            int ok = DownloadOneFile(task, entry, &stopped);
            if (stopped) return 1;
            if (!ok) break;  // the rest of this channel waits for another run
        }
    }
    return 1;
}

}  // namespace LOGICAL
}  // namespace ZELUP
