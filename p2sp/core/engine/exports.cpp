// The plain exports of swarmget: engine settings, forwarders to the peer core and the
// functions that need no task.
#include "connect.h"
#include "download_task.h"
#include "engine_bindings.h"
#include "index_client.h"
#include "index_record.h"
#include "p2s_sys.h"
#include "p2s_text.h"
#include "peer_task.h"
#include "share_link.h"
#include "url.h"
#include "url_text.h"

#include <cstring>
#include <cwchar>
#include <new>

using namespace p2s;

namespace {

// Belongs to the thread once that has started. The progress pointer is the caller's and must stay
// valid until it reads 200, the value that marks the end whether the work succeeded or not.
struct UploadJob {
    std::wstring path;
    float* progress;
    HANDLE stop;
};

DWORD WINAPI MakeUploadThread(void* argument) {
    NameCurrentThread("p2s_make_upload");
    auto* job = static_cast<UploadJob*>(argument);
    FileIndexRecord record;
    // Hashing can fail or be stopped through the event; the file is shared just when it has part
    // hashes and a size above zero.
    if (IndexFromFile(record, 4, job->path, nullptr, nullptr, job->progress, job->stop) && !record.partHashes.empty() &&
        record.size > 0)
        AddToShareList(job->path, record.size, record.fileId);
    *job->progress = 200.0f;
    // The caller holds the same handle value, so it must not use it once the progress reads 200.
    CloseHandleSlot(&job->stop);
    delete job;
    return 0;
}

}  // namespace

bool p2s_setlanguage(int value) {
    Engine().language = value;
    return true;
}

// The settings keep the low byte of both values, so 257 is stored as 1, while the peer core
// receives them uncut.
int p2sp_set_product(int product, int channel) {
    Engine().product = static_cast<uint8_t>(product & 0xFF);
    Engine().channel = static_cast<uint8_t>(channel & 0xFF);
    return set_p2p_product(product, channel);
}

// The peer core's switch has the opposite sense: on means not paused. Just the low byte counts, so
// 256 switches off.
int p2s_enable_p4s(int on) {
    const uint8_t low = static_cast<uint8_t>(on & 0xFF);
    const int result = p2p_pause_upload(low == 0 ? 1 : 0);
    Engine().p4s = low;
    return result;
}

int p2s_p2p_set_max_downspeed(int bytesPerSecond) {
    // A negative limit counts as 0, and 0 is passed on without the allowance. A positive one gets
    // 16384 on top, so 100000 becomes 116384, and the same figure goes to the engine's own limit
    // and to the peer core.
    int limit = bytesPerSecond < 0 ? 0 : bytesPerSecond;
    if (limit > 0) limit += 16384;
    SetGlobalDownloadLimit(limit);
    return set_p2p_download_speed_max(limit);
}

void p2s_p2p_set_temp_mode() { set_p2p_temp_mode(); }
void p2s_p2p_set_downloader_mode() { set_p2p_downloader_mode(); }
void p2s_p2p_no_submit_share() { set_p2p_no_submit_share(); }
void p2s_p2p_set_uploader_mode() { set_p2p_uploader_mode(); }
void p2s_p2p_set_local_share() { set_p2p_local_share(); }
void p2s_p2p_set_app_path(const wchar_t* folder) { set_p2p_app_path(folder); }
void p2s_p2p_set_ini_filename(const wchar_t* name) { set_p2p_ini_filename(name); }
void p2s_p2p_set_upload_speed_control(int mode) { set_p2p_upload_speed_control(mode); }
void p2s_p2p_set_upload_speed_max(int bytesPerSecond) { set_p2p_upload_speed_max(bytesPerSecond); }
int p2s_p2p_pause_upload(int paused) { return p2p_pause_upload(paused); }
int p2s_p2p_move_share(const wchar_t* oldPath, const wchar_t* newPath) { return p2p_move_share(oldPath, newPath); }
int p2s_p2p_add_share(const wchar_t* path, uint64_t size, const uint8_t hash[16]) {
    return p2p_add_share(path, size, hash);
}
int p2s_get_p2p_id(uint32_t id[2], uint32_t user[2], int* natClass, int* natKind, uint32_t* publicIp,
                   int* publicPort, uint32_t* lanIp, int* lanPort) {
    return get_p2p_id(id, user, natClass, natKind, publicIp, publicPort, lanIp, lanPort);
}

int p2s_p2p_get_network_traffic() {
    // Zeroed first, so that a call which fills nothing in reads as 0.
    P2P_NET_INFO info{};
    p2p_get_netinfo(nullptr, nullptr, nullptr, nullptr, &info);
    return static_cast<int>(info.words[2]);
}

// Either pointer may be null when the caller wants just the other value.
void p2s_p2p_get_upload_speed(int* speed, int* limit) {
    P2P_NET_INFO info{};
    p2p_get_netinfo(nullptr, nullptr, nullptr, nullptr, &info);
    if (speed) *speed = static_cast<int>(info.words[1]);
    if (limit) *limit = static_cast<int>(info.words[4]);
}

void p2s_GetFilenameByURL(const wchar_t* url, wchar_t* name, int capacity) { P2SP::GetFilenameByURL(url, name, capacity); }

// Works on a copy of the URL and leaves out untouched when it returns false.
bool p2s_UrlNormalize(const char* url, char* out, int capacity) {
    if (!url || !out || capacity <= 0) return false;
    std::string text = url;
    NormalizeUrl(&text);
    if (text.size() > static_cast<size_t>(capacity)) return false;
    memcpy(out, text.c_str(), text.size() + 1);
    return true;
}

int p2s_hash_cid(const wchar_t* path, unsigned char* cid) { return ComputeContentId(path, cid); }

// Builds a share link for a file that the peer core already shares; an unknown file or one of size
// 0 gives 0 and an empty out. No capacity is passed, so the caller must bring room for the whole
// link and its terminator.
int p2s_get_sharefile_url(const wchar_t* path, wchar_t* out) {
    if (!path || !out) return 0;
    out[0] = 0;
    uint64_t size = 0;
    uint8_t id[16] = {};
    if (!p2p_find_share(path, &size, id) || size == 0) return 0;
    // The link carries the name without its folder: D:\films\a.rar gives a.rar.
    std::string name = WideToAnsi(path);
    size_t cut = name.find_last_of('/');
    if (cut == std::string::npos) cut = name.find_last_of('\\');
    if (cut != std::string::npos) name = name.substr(cut + 1);
    std::vector<char> encoded(4095);
    // Goes in as the room in the buffer and comes back as the encoded length, which is what trims
    // the text below.
    int capacity = static_cast<int>(encoded.size());
    if (!Base64Encode(reinterpret_cast<const unsigned char*>(name.data()), static_cast<int>(name.size()), encoded.data(),
                      &capacity))
        return 0;
    const std::string inner = "vopxp://|file|" + std::string(encoded.data(), static_cast<size_t>(capacity)) + "|" +
                              std::to_string(size) + "|" + DigestText(id, 16) + "|privateshare|/";
    // The inner link, whose name is already Base64, is put between two marks and encoded a second
    // time as a whole.
    const std::string link = "vodpxp://" + Base64Text("[VODPXP]" + inner + "[VODPXP]");
    const std::wstring wide = AnsiToWide(link);
    wmemcpy(out, wide.c_str(), wide.size() + 1);
    return 1;
}

// Starts hashing a file in the background so that it can be shared. A result of 1 means the
// request was accepted, not that it worked: when the thread cannot start the result is still 1,
// with the progress at 200 and no stop event.
int p2s_make_upload(const wchar_t* path, HANDLE* stopEvent, float* progress) {
    if (!path || !stopEvent || !progress) return 0;
    // Takes at most 260 characters of the path, copied because the thread outlives this call.
    auto* job = new (std::nothrow) UploadJob{std::wstring(path, wcsnlen(path, 260)), progress, nullptr};
    if (!job) return 0;
    job->stop = CreateManualEvent();
    *progress = 0.0f;
    *stopEvent = job->stop;
    // The outputs are set before this line, since the thread may finish and delete the job at
    // once; after a successful start the job is not touched here.
    HANDLE thread = StartThread(MakeUploadThread, job);
    if (!thread) {
        *progress = 200.0f;
        // No thread took the job over, so the event and the job are released here.
        CloseHandleSlot(&job->stop);
        *stopEvent = nullptr;
        delete job;
        return 1;
    }
    // Lets go of the handle alone; the thread runs on.
    CloseHandle(thread);
    return 1;
}

// Tells the index server that a URL leads to a known file. The URL is asked about first, then the
// file id, and a report is queued just when the URL is unknown and the id is known. The result is
// 1 with false for a known URL, 2 with true for a queued report, and 0 with false when neither
// query brought a size.
bool p2s_report_url_fid(const wchar_t* fileId, const wchar_t* url, const wchar_t* referrer, int* result) {
    if (!fileId || !url) return false;
    int ignored = 0;
    if (!result) result = &ignored;
    *result = 0;
    const std::string urlText = WideToAnsi(url);
    // The name and size in this link are placeholders; it only carries the file id.
    const std::string link = "vopxp://|file|MTIxMzc3Mjk3MDIyMS5yYXI=|613060|" + WideToAnsi(fileId) + "|/";
    // An empty answer is tried again, which makes six queries at most.
    for (int round = 0; round < 3; ++round) {
        {
            FileIndexRecord record;
            HANDLE event = CreateManualEvent();
            SOCKET socket = 0;
            QueryIndexServer(urlText, event, &socket, 4, record);
            CloseSocket(&socket);
            CloseHandleSlot(&event);
            if (record.size) {
                *result = 1;  // the server knows this URL already
                return false;
            }
        }
        // A fresh record, event and socket, so that nothing left by the URL query mixes with this
        // answer.
        FileIndexRecord record;
        HANDLE event = CreateManualEvent();
        SOCKET socket = 0;
        QueryIndexServer(link, event, &socket, 4, record);
        CloseSocket(&socket);
        CloseHandleSlot(&event);
        if (record.size) {
            *result = 2;
            FileIndexRecord::Reported entry;
            entry.referrer = referrer ? WideToAnsi(referrer) : std::string();
            // A referrer with control characters is dropped, but the URL is still reported.
            if (HasControlCharacter(entry.referrer)) entry.referrer.clear();
            entry.bytes = 1;
            entry.kind = 0;
            record.reported[urlText] = entry;
            QueueReport(record);
            return record.size > 0;
        }
    }
    return false;
}
