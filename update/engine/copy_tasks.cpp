/*
 * Copies the update files of enabled channels that are not skipped into a target folder, and
 * answers two side questions: whether a folder already holds an index, and whether the notice
 * server can be reached. CopyToFolder walks the channels twice with a CopyContext. The first walk
 * only counts bytes and files; the second copies, and runs only after the free space and the
 * target have passed their checks. CopyChannel does the work of both walks and leaves its totals
 * or error sum in the context.
 */
#include "zellivx/copy_tasks.h"

#include <windows.h>

#include <vector>

#include "zel/paths.h"
#include "zellivx/environment.h"
#include "zellivx/http_request.h"
#include "zellivx/index_stage.h"
#include "zellivx/products.h"
#include "zellivx/session.h"
#include "zellivx/session_log.h"

namespace ZELUP {

namespace {
bool SystemFreeSpace(const wchar_t* folder, uint64_t* available) {
    ULARGE_INTEGER free{}, total{}, totalFree{};
    // The first value is the space open to the calling user, which a disk quota can make smaller
    // than the free space of the disk. A null folder asks about the disk of the current directory.
    if (!GetDiskFreeSpaceExW(folder, &free, &total, &totalFree)) return false;
    *available = free.QuadPart;
    return true;
}
FreeSpaceQuery g_freeSpace = SystemFreeSpace;

// Every enabled channel that is not skipped, through the per-channel routine.
void CopyChannels(CopyContext* context) {
    for (const auto& [id, c] : Products().Channels()) {
        if (!c.enabled || c.skipped) continue;
        // The product name is joined straight onto the target, so a real target must end in a
        // backslash before it gets here. CopyToFolder sees to that for the copying walk.
        CopyChannel(context->target + c.ProductName + L"\\", c.IndexName, context, id, c.ProgramPath, c.folder,
                    context->caller);
    }
}
}  // namespace

void SetFreeSpaceQueryForTests(FreeSpaceQuery query) { g_freeSpace = query ? query : SystemFreeSpace; }

void CopyChannel(const std::wstring& target, const std::wstring& indexName, CopyContext* context, int32_t channel,
                 const std::wstring& installFolder, const std::wstring& sourceFolder, IKAnalyzeCallBack* caller) {
    // A channel without an index in its source folder is passed over quietly: it adds nothing to
    // the totals and no error to the result.
    if (!Zel::IsExistingFile(sourceFolder + indexName + L".txt")) return;
    LOGICAL::CWinSynIndex copy;
    copy.SetAnalyzeCallBack(caller);
    copy.SetChannelFolder(sourceFolder);
    copy.SetProgramFolder(installFolder);
    copy.SetChannel(channel);
    std::wstring to = target;
    Zel::EnsureTrailingBackslash(&to);
    copy.SetTargetFolder(to);
    if (context->measuring) {
        copy.SetCountOnly(1);
        copy.Analyze(sourceFolder, indexName + L".txt");
        context->byteTotal += static_cast<int32_t>(copy.ByteTotal());
        context->fileCount += static_cast<int32_t>(copy.EntryCount());
        return;
    }
    copy.Analyze(sourceFolder, indexName + L".txt");
    // The codes are 1 to 3; anything else would not fit the sum.
    const int error = copy.LastError();
    // Code 1 adds 2, code 2 adds 4 and code 3 adds 8. One channel failing with 1 and another with
    // 3 give 10.
    if (error > 0 && error < 31) context->result += 1 << error;
}

// Trailing slashes go first so that exactly one slash stands before the fixed path. The scheme is
// added only when the server text names none.
std::wstring NoticeFileUrl(const std::wstring& server) {
    std::wstring base = server;
    while (!base.empty() && base.back() == L'/') base.pop_back();
    if (base.find(L"://") == std::wstring::npos) base = L"http://" + base;
    return base + L"/vesko/message.dat";
}

// The result mixes libcurl codes, HTTP statuses and WinHTTP errors in one number: 7 and 12029 are
// failed connections, 28 and 12002 time-outs, 407 a proxy asking for credentials. A 404 is not
// listed, because a server had to answer to send it.
bool IsUnreachedResult(int32_t result) {
    switch (result) {
    case 5:
    case 6:
    case 7:
    case 28:
    case 75:
    case 400:
    case 407:
    case 12002:
    case 12007:
    case 12020:
    case 12029:
        return true;
    default:
        return false;
    }
}

// Events 27 and 28 frame the call on every path. A null or empty folder still gets the sizes and
// the space check, and ends with kCopyNoTarget only if those find nothing to report.
int32_t UpdateSession::CopyToFolder(const wchar_t* folder) {
    Notify(27);
    CopyContext measure;
    measure.target = L"zellive";
    measure.measuring = true;
    CopyChannels(&measure);
    SendSetting(13, measure.byteTotal);
    SendSetting(14, measure.fileCount);

    const bool hasTarget = folder && *folder;
    uint64_t available = 0;
    int32_t result = 0;
    if (!g_freeSpace(hasTarget ? folder : nullptr, &available)) {
        Notify(29);
        result = kCopyNoFreeSpaceReading;
    } else if (measure.byteTotal == 0) {
        Notify(30);
        result = kCopyNothingToCopy;
    } else if (available < static_cast<uint64_t>(static_cast<uint32_t>(measure.byteTotal)) + kCopySpareBytes) {
        // The total was narrowed to a signed 32-bit value, so the test goes back through uint32_t.
        // A total of 3,000,000,000 is held as -1,294,967,296; widened directly, it would become a
        // huge number and no disk would have room.
        Notify(31);
        result = kCopyNotEnoughSpace;
    } else if (!hasTarget) {
        result = kCopyNoTarget;
    } else {
        CopyContext copy;
        copy.target = folder;
        // Without it the product folders would land beside the target, not in it.
        Zel::EnsureTrailingBackslash(&copy.target);
        copy.caller = notify2_;
        CopyChannels(&copy);
        result = copy.result;
    }
    Notify(28);
    return result;
}

// Looks for the layout that CopyChannels writes, folder\ProductName\IndexName.txt, and is content
// with the first channel that has it.
bool UpdateSession::HasIndexFile(const wchar_t* folder) const {
    if (!folder) return false;
    std::wstring base = folder;
    Zel::EnsureTrailingBackslash(&base);
    std::vector<ChannelConfig> channels;
    Products().EnabledChannels(&channels);
    for (const ChannelConfig& c : channels)
        if (Zel::IsExistingFile(base + c.ProductName + L"\\" + c.IndexName + L".txt")) return true;
    return false;
}

// The return value says whether a test was made, *reached what it found. Without a proxy in use,
// or with another update method, no test runs and *reached stays 1.
bool UpdateSession::TestConnection(int32_t* reached) {
    *reached = 1;
    if (env_->updateMethod != 0 || !env_->proxy.use) return false;
    Notify(0);
    SessionLog::LogText(1286);
    const std::wstring folder = Products().UpdateFolder();
    // A folder that is not there would fail the write, which counts as reached.
    Zel::CreateFolderPath(folder);
    LOGICAL::KxDownloadFile file;
    int32_t code = LOGICAL::kHttpNoRequest;
    if (file.CreateRequest()) {
        // The proxy belongs to the request, so it can be set only after CreateRequest and must be
        // set before the transfer starts.
        file.ApplyProxy(env_->proxy);
        file.DownloadToFile(NoticeFileUrl(DatSettings().noticeServer), folder + L"testSvcAddr.dat", &code);
    }
    SessionLog::DebugFormat(L"TestConnection: transfer result %d", code);
    if (IsUnreachedResult(code)) *reached = 0;
    NotifyProgress(1, *reached);
    file.FreeRequest();
    return true;
}

}  // namespace ZELUP
