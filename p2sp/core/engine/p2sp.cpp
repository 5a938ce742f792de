// The exported class P2SP: the engine's static members and one download per object.
#include "download_task.h"
#include "engine_bindings.h"
#include "index_record.h"
#include "p2s_digest.h"
#include "p2s_sys.h"
#include "p2s_file.h"
#include "peer_task.h"
#include "share_link.h"
#include "source_manager.h"
#include "source_table.h"
#include "url.h"
#include "url_text.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <new>

using namespace p2s;

namespace {

// The field must hold 1024 bytes. The text is cut twice because conversion can lengthen it: 1000
// characters of two bytes each become 2000 bytes, of which 1023 are kept. The zero fill supplies
// the terminator.
void StoreText(char* field, const wchar_t* text) {
    std::string ansi = WideToAnsi(std::wstring(text, wcsnlen(text, 1023)));
    if (ansi.size() > 1023) ansi.resize(1023);
    memset(field, 0, 1024);
    memcpy(field, ansi.data(), ansi.size());
}

// A fixed field that is filled to its capacity has no terminator, so the length is bounded instead
// of searched for.
std::wstring Field(const wchar_t* text, size_t capacity) { return std::wstring(text, wcsnlen(text, capacity)); }

// The live-streaming hook of a stop: finish for a finished task, else stop.
void LiveStopHook(P2SP* self, DownloadTask* task) {
    // This reads the task's state, so it has to run before the task is deleted. A hook that is not
    // bound is skipped.
    const LiveBinding& live = Live();
    if (task->state == 5) {
        if (live.liveFinish) live.liveFinish(self);
    } else if (live.liveStop) {
        live.liveStop(self);
    }
}

// The live-streaming library's calls into the engine.
unsigned char __stdcall LiveCheckFinish(P2SP* p, int64_t offset, int length, char* path, bool setPosition) {
    return p && p->CheckFinish(offset, length, path, setPosition) ? 1 : 0;
}

int __stdcall LiveBlockInfo(P2SP* p, int* states, int max, int* blockSize) {
    if (!p || !blockSize) return 0;
    return p->GetBlockInfo(states, max, *blockSize);
}

unsigned char __stdcall LiveUpdate(P2SP* p, LIVE_INFO_CORE_STAT* stat, char* message, char* path) {
    // The outputs get their defaults before the null check on p, so the library finds defined
    // values even when the call returns 0.
    uint8_t* bytes = stat ? stat->bytes : nullptr;
    const uint32_t zero = 0;
    if (bytes) {
        memcpy(bytes + kLiveStatSpeed, &zero, 4);
        bytes[kLiveStatNotRunning] = 0;
    }
    if (path) path[0] = 0;
    if (!p) return 0;
    if (bytes && bytes[kLiveStatSendRequest]) p->SendLiveStat(stat);
    st_TASK_INFO info{};
    // UpdateInfo leaves the structure alone when the object has no task. State 2 then stands, and
    // the library sees speed 0 and the not-running byte set to 1.
    info.state = 2;
    p->UpdateInfo(info);
    if (bytes) {
        const uint32_t speed = static_cast<uint32_t>(info.speed);
        memcpy(bytes + kLiveStatSpeed, &speed, 4);
    }
    if (info.state == 5) {
        if (path) {
            std::string ansi = WideToAnsi(std::wstring(info.file_name, wcsnlen(info.file_name, 260)));
            // The path buffer must hold 260 bytes: at most 259 of text and the null.
            if (ansi.size() > 259) ansi.resize(259);
            memcpy(path, ansi.c_str(), ansi.size() + 1);
        } else if (bytes) {
            bytes[kLiveStatNotRunning] = 1;
        }
    }
    // State 4 is the only one that leaves this byte at 0.
    if (info.state != 4 && bytes) bytes[kLiveStatNotRunning] = 1;
    if ((info.state == 1 || info.state == 2) && info.disk_full && message) {
        const std::string text = WideToAnsi(L"\x9519\x8bef: \x78c1\x76d8\x6ee1");  // 错误: 磁盘满
        // No length comes with the message buffer, so the library has to provide room for the
        // whole text and its null.
        memcpy(message, text.c_str(), text.size() + 1);
    }
    return 1;
}

int __stdcall LiveNetTraffic() { return p2s_p2p_get_network_traffic(); }

bool EndsWithNoCase(const wchar_t* text, const wchar_t* end) {
    // The length test comes first, so a text shorter than the ending never leads to a pointer
    // before its start.
    const size_t n = wcsnlen(text, 260), m = wcslen(end);
    return n >= m && _wcsicmp(text + n - m, end) == 0;
}

}  // namespace

// The settings are written before the logs, the report thread and the libraries start, as those
// may read them. The peer core is not started here but in InitOther, and Quit undoes these steps
// in reverse order.
int P2SP::Init() {
    EngineSettings& e = Engine();
    e.actionLog = 0;
    e.blockSelectionLog = 0;
    e.peerSourceAllowance = 30;
    e.voMode = 2;
    LoadHostingSites();
    OpenEngineLogs();
    StartReportThread();
    BindStatistics();
    if (e.loadLive) LoadLiveLibrary();
    return 1;
}

void P2SP::InitOther() {
    p2p_initialize();
    Engine().peersStarted = 1;
}

void P2SP::Quit() {
    UnloadLiveLibrary();
    UnbindStatistics();
    StopReportThread();
    // Peers are shut down only if InitOther ran, which keeps the two library calls paired.
    if (Engine().peersStarted) p2p_uninitialize();
}

// Init reads this flag once, so the call has an effect only before Init.
void P2SP::DebugDisableLoadLive() { Engine().loadLive = 0; }
void P2SP::SetUseServerTime(int on) { Engine().useServerTime = on; }
// Only the low byte is kept: 258 becomes 2.
void P2SP::SetVO(int mode) { Engine().voMode = static_cast<uint8_t>(mode & 0xFF); }

// The first argument is ignored. The wait is at least 1 second, and every negative limit is stored
// as -1.
void P2SP::SetRetry(int, int waitSeconds, int limit) {
    Engine().reconnectWait = waitSeconds < 1 ? 1 : waitSeconds;
    Engine().reconnectLimit = limit < 0 ? -1 : limit;
}

// Sizes are brought into the range 65536 to 536870912: 1000 becomes 65536 and 600000000 becomes
// 536870912. Zero asks for the default of 4194304, -1 also clears writeCacheOn, and other negative
// values store 0.
void P2SP::SetCacheSize(int bytes) {
    EngineSettings& e = Engine();
    if (bytes == -1) {
        e.writeCacheOn = 0;
        e.writeCacheSize = -1;
    } else if (bytes == 0) {
        e.writeCacheSize = 4194304;
    } else if (bytes < 0) {
        e.writeCacheSize = 0;
    } else if (bytes <= 65535) {
        e.writeCacheSize = 65536;
    } else if (bytes > 536870912) {
        e.writeCacheSize = 536870912;
    } else {
        e.writeCacheSize = bytes;
    }
}

void P2SP::SetProxy(int type, unsigned port, wchar_t* host, wchar_t* user, wchar_t* password) {
    EngineProxy& p = Engine().proxy;
    p.type = type;
    p.port = port;
    // A null text keeps what an earlier call stored. The enabled flag is worked out afterwards
    // because it tests the stored host, which may be the kept one.
    if (host) StoreText(p.host, host);
    if (user) StoreText(p.user, user);
    if (password) StoreText(p.password, password);
    p.enabled = (type != 0 && port != 0 && p.host[0]) ? 1 : 0;
    // Tested only when a host is passed; without one the previous answer stays, even if the port
    // changes.
    if (host) p.carrierGateway = (Hosts().carrierGateway == p.host && port == 80) ? 1 : 0;
}

void P2SP::GetFilenameByURL(const wchar_t* url, wchar_t* name, int capacity) {
    if (!url || !name || capacity <= 0) return;
    // The capacity counts the terminator. With everything zeroed and at most capacity - 1
    // characters copied, the result always ends in a null: "setup.exe" with capacity 5 gives
    // "setu".
    wmemset(name, 0, static_cast<size_t>(capacity));
    std::string text = WideToAnsi(url);
    NormalizeUrl(&text);
    const std::wstring result = AnsiToWide(FileNameFromUrl(text));
    const size_t n = result.size() < static_cast<size_t>(capacity - 1) ? result.size() : static_cast<size_t>(capacity - 1);
    wmemcpy(name, result.data(), n);
}

long long P2SP::GetFilesizeByURL(const wchar_t* url) {
    if (!url) return 0;
    std::string text = WideToAnsi(url);
    NormalizeUrl(&text);
    // Only a share link carries the size in its text. Other URLs give 0, and the server is not
    // asked.
    if (UrlKind(text) != kUrlShareLink) return 0;
    ShareLinkInfo info;
    ParseShareLink(text, &info);
    return info.fileSize;
}

int P2SP::ParseResume(wchar_t* dir, wchar_t* name, st_TASK_PARAMS& params, st_TASK_INFO& info) {
    if (!dir || !name) return 0;
    // A scratch task is used because LoadResume fills a whole task. It is never started, and it is
    // deleted once the wanted values are copied out.
    DownloadTask* task = new (std::nothrow) DownloadTask;
    if (!task) return 0;
    task->saveDir = dir;
    task->fileName = name;
    // Callers may pass the name of the record file: "film.mp4.rk" becomes "film.mp4".
    if (task->fileName.size() >= 3 && _wcsicmp(task->fileName.c_str() + task->fileName.size() - 3, L".rk") == 0)
        task->fileName.resize(task->fileName.size() - 3);
    const int result = LoadResume(*task);
    if (result) {
        const std::wstring url = AnsiToWide(task->url);
        wcsncpy(params.url, url.c_str(), 2083);
        const std::wstring second = AnsiToWide(task->referrer);
        wcsncpy(params.referrer, second.c_str(), 2083);
        info.file_size = task->fileSize;
        task->blocks.Lock();
        info.done_bytes = task->blocks.DoneBytes();
        task->blocks.Unlock();
        info.elapsed_seconds = task->earlierElapsed;
        // Progress is a fraction, so 250 of 1000 bytes gives 0.25. With an unknown size the
        // caller's value stays as it was.
        if (task->fileSize) info.progress = static_cast<float>(static_cast<double>(info.done_bytes) / task->fileSize);
    }
    delete task;
    return result;
}

int P2SP::DelResumeInfo(st_TASK_PARAMS& params) {
    return DeleteResume(Field(params.save_dir, 260), Field(params.file_name, 260), true, false);
}

int P2SP::DelTempFile(st_TASK_PARAMS& params) {
    return DeleteResume(Field(params.save_dir, 260), Field(params.file_name, 260), true, true);
}

void P2SP::SearchTest(const wchar_t* urlOrId, P2S_SEARCH_RESULT& result) {
    if (!urlOrId) return;
    FileIndexRecord record;
    record.hashLength = 16;
    std::string text = WideToAnsi(urlOrId);
    // A bare file id travels as a share link with a placeholder name and no size.
    if (text.find(':') == std::string::npos) text = "vopxp://|file|VGh1bWJzLmR|0|" + text + "|/";
    // QueryIndexServer takes a stop event, but nothing sets this one, so the search cannot be
    // cancelled and the caller waits for it to finish.
    HANDLE event = CreateManualEvent();
    SOCKET socket = 0;
    result.result = QueryIndexServer(text, event, &socket, 4, record);
    result.file_size = record.size;
    // Without a size from the text as given, the query is repeated once with the normalized text,
    // and its result code replaces the first.
    if (record.size == 0) {
        NormalizeUrl(&text);
        result.result = QueryIndexServer(text, event, &socket, 4, record);
        result.file_size = record.size;
    }
    // The caller's file_id stays untouched unless an id of exactly 32 hex digits, that is 16
    // bytes, came back.
    if (record.fileId.size() == 32) HexToBytes(record.fileId, result.file_id, 16);
    const size_t hashes = std::min<size_t>(record.partHashes.size(), sizeof result.part_hashes);
    if (hashes) memcpy(result.part_hashes, record.partHashes.data(), hashes);
    result.part_hash_length = static_cast<uint32_t>(hashes);
    uint32_t count = 0;
    for (const auto& mirror : record.mirrors) {
        if (count == 50) break;
        P2S_SEARCH_MIRROR& m = result.mirrors[count++];
        // Cut at 1023 bytes to leave room for the null written below.
        const size_t u = std::min<size_t>(mirror.first.size(), 1023), r = std::min<size_t>(mirror.second.size(), 1023);
        memcpy(m.url, mirror.first.data(), u);
        m.url[u] = 0;
        memcpy(m.referrer, mirror.second.data(), r);
        m.referrer[r] = 0;
    }
    result.mirror_count = count;
    CloseSocket(&socket);
    CloseHandleSlot(&event);
}

int P2SP::AsyncReportPartHash(unsigned char* fileId, unsigned char*, long long size, unsigned char* partHashes,
                              int length) {
    // Each part hash takes 16 bytes, so the limit of 4096 allows 256 parts, and a length such as
    // 40 is refused as no whole number of hashes.
    if (!fileId || !partHashes || size <= 0 || length <= 0 || length > 4096 || length % 16 != 0) return 0;
    unsigned char digest[16];
    Md5Buffer(partHashes, static_cast<size_t>(length), digest);
    // The file id must be the MD5 of the hash list, so a list that does not belong to the id is
    // never queued.
    if (memcmp(digest, fileId, 16) != 0) return 0;
    FileIndexRecord record;
    record.kind = 4;
    record.hashLength = 16;
    record.size = static_cast<uint64_t>(size);
    record.partSize = PartSize(record.size);
    record.partHashes.assign(partHashes, partHashes + length);
    record.fileId = record.sampleId = BytesToHex(fileId, 16);
    return QueueReport(record);
}

// The allocation may fail without an exception and leave m_task null, so methods that use the task
// must test it first. Start tries the allocation again.
P2SP::P2SP() : m_task(new (std::nothrow) DownloadTask) {}

P2SP::~P2SP() {
    if (!m_task) return;
    LiveStopHook(this, m_task);
    delete m_task;
}

P2SP& P2SP::operator=(const P2SP& other) {
    m_task = other.m_task;
    return *this;
}

void P2SP::Start(st_TASK_PARAMS& params) {
    if (!m_task) m_task = new (std::nothrow) DownloadTask;
    if (m_task) m_task->Start(params);
}

void P2SP::StopAsync() {
    if (m_task) m_task->StopAsync();
}

// The task object is kept after the stop and can be started again. Setting liveStartMark lets the
// next run start the live library once more.
void P2SP::StopSync() {
    if (!m_task) return;
    LiveStopHook(this, m_task);
    m_task->StopAndWait();
    m_task->liveStartMark = 1;
}

// Stops the download and waits for it to end; the task object itself is freed by the destructor.
// False means there was no task.
bool P2SP::Delete() {
    if (!m_task) return false;
    LiveStopHook(this, m_task);
    m_task->StopAndWait();
    return true;
}

void P2SP::UpdateInfo(st_TASK_INFO& info) {
    if (!m_task) return;
    m_task->FillInfo(info);
    // The live library is started from this polling call, on the first poll that finds player mode
    // on, the file size known and the task in state 4.
    if (m_task->playerMode && info.file_size && info.state == 4 && m_task->liveStartMark) {
        m_task->liveStartMark = 0;  // once a start; StopSync sets it again
        LIVE_START_PARAM& param = LiveStartParam();
        param.task = this;
        param.check_finish = LiveCheckFinish;
        param.block_info = LiveBlockInfo;
        param.update = LiveUpdate;
        param.net_traffic = LiveNetTraffic;
        param.file_size = info.file_size;
        param.real_media = EndsWithNoCase(info.file_name, L".rmvb") || EndsWithNoCase(info.file_name, L".rm") ? 1 : 0;
        if (Live().liveStart) Live().liveStart(&param);
    }
    // Outside state 4 the live figures are zeroed, so a stopped or finished task does not show its
    // last speed.
    if (info.state != 4) {
        info.source_figure = 0;
        info.delivering_sources = 0;
        info.speed = 0;
    }
}

void P2SP::LimitDownloadSpeed(int bytesPerSecond) {
    if (m_task) SetTaskSpeedLimit(*m_task, bytesPerSecond);
}

void P2SP::NotifyExternalSpeed(int bytesPerSecond) {
    if (m_task) m_task->externalSpeed = bytesPerSecond;
}

void P2SP::SetP2sTz() {
    if (m_task) m_task->allHostingSites = 1;
}

unsigned long P2SP::GetTaskPartHash(unsigned char* buffer, int size) {
    if (!m_task || !buffer) return 0;
    const unsigned long length = static_cast<unsigned long>(m_task->partHashes.size());
    // The hashes are copied whole or not at all, and the needed length is returned in both cases.
    // For three parts it is 48: a size of 32 copies nothing, so the caller must compare the result
    // with its size.
    if (length && size >= static_cast<int>(length)) memcpy(buffer, m_task->partHashes.data(), length);
    return length;
}

namespace {

void PutText(wchar_t* field, size_t capacity, const std::wstring& text) {
    // No terminator is written; the record must have been zeroed before, as GetSourceList does.
    wmemcpy(field, text.data(), text.size() < capacity ? text.size() : capacity);
}

// Copies a view's text into the caller's buffer (as much as it holds) and gives its length.
unsigned long GiveText(const std::wstring& text, wchar_t* buffer, unsigned long size) {
    // The returned length is that of the full text, even when less was copied. A text that exactly
    // fills the buffer gets no null, so callers must go by the length.
    if (buffer && size) {
        const size_t n = text.size() < size ? text.size() : size;
        wmemcpy(buffer, text.data(), n);
        if (n < size) buffer[n] = 0;
    }
    return static_cast<unsigned long>(text.size());
}

std::wstring SourceStateText(const SourceRecord& s) {
    static const wchar_t* const names[] = {L"ready", L"connect", L"connected", L"download", L"done",
                                           L"error", L"stop", L"redirect", L"cancel"};
    // The table is indexed by the state number, so its order must follow those values; a number
    // outside 0 to 8 gives an empty name. State 3 with status text "206" reads "download (206)".
    std::wstring text = s.state >= 0 && s.state <= 8 ? names[s.state] : L"";
    const std::wstring status = s.statusText;
    if (!status.empty()) text += L" (" + status + L")";
    return text;
}

void UrlSourceRecord(SourceRecord& s, int index, P2SP_SOURCE_LIST* r) {
    r->index = index;
    wchar_t label[64];
    swprintf(label, 64, L"(%02d) %ls", index, AnsiToWide(s.hostName).c_str());
    PutText(r->label, 63, label);
    r->ip = s.address;
    UrlParts parts;
    ParseUrl(s.currentUrl, &parts);
    r->port = static_cast<uint16_t>(parts.port);
    // A URL source is shown as having all or nothing: 1 once it reported a size or delivered
    // bytes.
    r->available = s.reportedSize || s.totalBytes ? 1.0f : 0.0f;
    r->speed = s.state == kSourceDownload ? static_cast<int32_t>(s.speedMeter.Rate()) : 0;
    // Only the low 32 bits fit: 5368709120 bytes are shown as 1073741824.
    r->bytes_low = static_cast<uint32_t>(s.totalBytes);
    r->hosting_site = s.hostingSite;
    r->extra_word = s.wordA;
    r->attempts = s.attempts;
    r->kind = 1;
    r->state = s.state;
    // Cut without a terminator when it fills the field; the next field's zeros end it.
    PutText(r->state_text, 128, SourceStateText(s));
    // Shown, so in the display form: a password in the URL stays out of the view.
    PutText(r->url, 1023, AnsiToWide(DisplayUrl(s.currentUrl)));
}

void PeerRecord(DownloadTask& t, const P2P_PEER_INFO& p, P2SP_SOURCE_LIST* r) {
    // The id is cut to 32 bits here, and this cut form is what the sources' peerKey is compared
    // with below.
    const uint32_t id = static_cast<uint32_t>(p.user_id);
    r->index = static_cast<int32_t>(id);
    // A peer reached on the LAN is shown at the address it announced there.
    const uint32_t ip = p.lan ? p.lan_ip : p.ip;
    const uint16_t port = p.lan ? p.lan_port : p.port;
    in_addr address;
    address.s_addr = ip;
    wchar_t label[64];
    swprintf(label, 64, L"%hs:%d - %u", inet_ntoa(address), static_cast<int>(port), id);
    PutText(r->label, 63, label);
    r->ip = ip;
    r->port = port;
    r->available = p.connected ? 1.0f : 0.0f;
    r->speed = static_cast<int32_t>(p.rate);
    r->bytes_low = p.payload_bytes;
    r->kind = 3;
    bool ours = false;
    for (int i = 0; i < t.sourceCount && i < kSourceSlots; ++i) {
        SourceRecord& s = t.sources[i];
        if (!s.peerFlag || s.peerKey != id) continue;
        ours = true;
        // Besides filling the view, this stores the peer's current address in the matching source.
        s.peerAddress = ip;
        s.peerPort = port;
        // A VO peer shows how much of the file it announced.
        if (s.voPeer) r->available = s.announcedShare;
    }
    wchar_t state[64];
    // "limit" marks a peer that is connected but has no source slot in this task. Others show
    // queued and unanswered requests, such as "4|1".
    if (!ours && p.connected)
        wcscpy(state, L"limit");
    else
        swprintf(state, 64, L"%d|%d", static_cast<int>(p.queued), static_cast<int>(p.unanswered));
    PutText(r->state_text, 128, state);
    // The peer core's own figures, passed through: NAT type, the request counters, both
    // ports, the response time and the start of the peer's version text.
    uint8_t* out = r->peer_fields;
    // The block takes 60 bytes: NAT type at 0, four counters at 4, two ports at 20, response time
    // at 24 and 32 bytes of version text at 28. It is a plain byte array, so the values are copied
    // in with memcpy.
    const uint32_t nat = p.nat_type;
    const uint32_t words[4] = {p.queued, p.unanswered, p.resent, p.unmatched};
    const uint16_t ports[2] = {p.port, p.lan_port};
    const uint32_t response = p.response_ms;
    memcpy(out, &nat, 4);
    memcpy(out + 4, words, 16);
    memcpy(out + 20, ports, 4);
    memcpy(out + 24, &response, 4);
    memcpy(out + 28, p.swap_version, 32);
}

}  // namespace

unsigned long P2SP::GetSourceList(P2SP_SOURCE_LIST* out, unsigned long max) {
    DownloadTask* t = m_task;
    if (!t || InterlockedCompareExchange(&t->stopFlag, 0, 0)) return 0;
    const unsigned peers = PeerTaskPeers(*t, nullptr, 0);
    // With no buffer this gives an upper estimate for sizing one: sourceCount also includes peer
    // sources and sources that never ran, which the listing below leaves out.
    if (!out) return static_cast<unsigned long>(t->sourceCount) + peers;
    if (max == 0) return 0;
    t->peerListCount = 0;
    if (peers > 0) {
        // The buffer is made twice as large as needed, 20 entries for 10 peers, so that a few more
        // peers at the next poll need no new allocation.
        if (t->peerList.size() < peers) t->peerList.assign(2 * static_cast<size_t>(peers), P2P_PEER_INFO{});
        t->peerListCount = PeerTaskPeers(*t, t->peerList.data(), peers);
    }
    unsigned long written = 0;
    for (int i = 0; i < t->sourceCount && i < kSourceSlots && written < max; ++i) {
        SourceRecord& s = t->sources[i];
        // Sources that are peers are skipped because the peer loop below lists them; otherwise
        // they would appear twice.
        if (s.peerFlag || IsNoHandle(s.stopEvent)) continue;  // a source that never ran is not shown
        memset(&out[written], 0, sizeof out[written]);
        UrlSourceRecord(s, i, &out[written]);
        ++written;
    }
    for (unsigned k = 0; k < t->peerListCount && written < max; ++k) {
        memset(&out[written], 0, sizeof out[written]);
        PeerRecord(*t, t->peerList[k], &out[written]);
        ++written;
    }
    return written;
}

unsigned long P2SP::GetSourceLog(wchar_t* buffer, unsigned long size, int index) {
    if (size == 0 || index < 0 || index >= kSourceSlots || !m_task) return 0;
    return GiveText(AnsiToWide(CopyProtocolLog(m_task->sources[index])), buffer, size);
}

unsigned long P2SP::UpdateDebugConsole(wchar_t* buffer, unsigned long size) {
    DownloadTask* t = m_task;
    if (!t) return 0;
    std::wstring text;
    const int32_t elapsed = t->elapsedSeconds;
    // Nothing is shown before the first full second, which also keeps the average below from
    // dividing by zero.
    if (elapsed != 0) {
        const int64_t done = static_cast<int64_t>(t->doneBytesCopy), total = static_cast<int64_t>(t->fileSizeCopy);
        text = UnitText(done) + L"/" + UnitText(total) + L"  " + std::to_wstring(elapsed) + L"s  ";
        // With no source left there is no current speed, so the average over the run is shown:
        // 1000 bytes in 50 s gives 20 a second.
        if (t->sourceCount > 0)
            text += UnitText(t->speed);
        else
            text += UnitText(total / elapsed) + L"(avg)";
        text += L"\r\n";
        std::string map;
        // The map is taken under the block lock, while the text conversion happens after its
        // release to keep the lock short.
        t->blocks.Lock();
        t->blocks.BlockMapText(&map);
        t->blocks.Unlock();
        text += AnsiToWide(map);
    }
    return GiveText(text, buffer, size);
}

unsigned char* P2SP::get_complete(int& length) {
    length = 0;
    if (!m_task || m_task->verifiedParts.empty()) return nullptr;
    length = static_cast<int>(m_task->verifiedParts.size());
    // The pointer leads into the task's own vector: the caller must not free it, and it is valid
    // only until that vector changes or the task is deleted.
    return m_task->verifiedParts.data();
}

int P2SP::get_p2p_user_complete(unsigned long peerKey, long long* begins, long long* ends, int max, int& blockCount) {
    blockCount = 0;
    if (!m_task) return 0;
    for (int i = 0; i < kSourceSlots; ++i) {
        const SourceRecord& s = m_task->sources[i];
        if (s.peerKey != peerKey) continue;
        // The peer callbacks rewrite the set under the block lock.
        m_task->blocks.Lock();
        const std::vector<std::pair<int64_t, int64_t>> ranges = s.heldBlocks;
        m_task->blocks.Unlock();
        const int r = static_cast<int>(ranges.size());
        // When the caller's arrays are too small or absent, nothing is copied and blockCount stays
        // 0, but the number of ranges is still returned so that the caller can come back with
        // enough room.
        if (r <= max && begins && ends) {
            for (int k = 0; k < r; ++k) {
                begins[k] = ranges[static_cast<size_t>(k)].first;
                ends[k] = ranges[static_cast<size_t>(k)].second;
            }
            blockCount = static_cast<int>(static_cast<uint32_t>(m_task->blocks.blockCount()));
        }
        return r;
    }
    return 0;
}

int P2SP::GetTaskLog(wchar_t* buffer, int size, unsigned long& level, unsigned long& counter, int& source) {
    return m_task ? m_task->GetTaskLog(buffer, size, level, counter, source) : 0;
}

int P2SP::GetBlockInfo(int* states, int max, int& blockSize) {
    return m_task ? m_task->blocks.CopyStates(max, states, blockSize) : 0;
}

bool P2SP::CheckFinish(long long offset, int length, char* path, bool setPosition) {
    if (!m_task) return false;
    if (path) {
        std::string ansi = WideToAnsi(m_task->dataFilePath);
        // The path buffer must hold 260 bytes, the null included.
        if (ansi.size() > 259) ansi.resize(259);
        memcpy(path, ansi.c_str(), ansi.size() + 1);
    }
    // An offset of -1 clears playerReport and is still passed on to the range check.
    if (offset == -1) m_task->playerReport = 0;
    return m_task->blocks.CheckRange(offset, length, setPosition);
}

int P2SP::SendLiveStat(LIVE_INFO_CORE_STAT*) { return 0; }

unsigned long P2SP::GetServerList(tagP2SServerItem* items, unsigned long max) {
    if (!m_task) return 0;
    return static_cast<unsigned long>(get_p2phandle_serverlist(m_task->peerTask, items, static_cast<int>(max)));
}

unsigned long P2SP::GetServerLog(wchar_t* buffer, unsigned long size) {
    if (!m_task) return 0;
    return static_cast<unsigned long>(get_p2phandle_serverlog(m_task->peerTask, buffer, static_cast<int>(size)));
}
