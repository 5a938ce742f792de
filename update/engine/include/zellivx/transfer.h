// The download stage's file transfer: every out-of-date entry of the channels' update lists
// is fetched (as a delta patch on the installed file when allowed, else whole), unpacked into
// its ready path and checked against its CRC. Runs on the thread that prepared the record; a
// stop comes from another thread through that thread's stop event.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "zellivx/http_request.h"
#include "zellivx/index_entry.h"
#include "zellivx/products.h"
#include "zellivx/zellive.h"

namespace ZELUP {
namespace LOGICAL {

struct DownloadTaskRecord {
    ProductList* products = nullptr;
    IKDownloadCallBack* callback = nullptr;
    int prepared = 0;
    KxDownloadFile file;
    DWORD threadId = 0;  // the preparing thread; its stop event is found by this id
    int filesFetched = 0;
};

int PrepareTransfer(ProductList* products, DWORD threadId, DownloadTaskRecord* task, IKDownloadCallBack* callback);
// Events 0 and 1; 1 when there are pending files.
int AnnounceFiles(DownloadTaskRecord* task);
// Event 2, then every pending file; 0 when not prepared or called from another thread.
int DownloadAllFiles(DownloadTaskRecord* task);
// 1 when the entry became ready or needed nothing. `stopped` is set when a stop ended it.
int DownloadOneFile(DownloadTaskRecord* task, IndexEntry* entry, bool* stopped);

// The file URL of the entry on `base`, and the one the log lines name ("FT" 2: "../" + "SFN").
std::wstring FileUrl(const std::wstring& base, const IndexEntry& entry);
std::wstring LoggedFileUrl(const std::wstring& base, const IndexEntry& entry);
// Whether a patch may be asked for the installed file of the entry.
bool IsPatchAllowed(const IndexEntry& entry);
// Fetches the patch at `patchUrl` and applies it to the installed file, producing `output`.
// 0 on success, else the applier's result (or -1 when no patch could be fetched at all).
int FetchPatch(KxDownloadFile* file, const IndexEntry& entry, const std::wstring& patchUrl,
               const std::wstring& output);
// The event-34 text for the remaining seconds (`first`: the first finished file).
std::wstring RemainingTimeText(bool first, uint32_t seconds);

}  // namespace LOGICAL
}  // namespace ZELUP
