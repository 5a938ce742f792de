// The exported class P2SP: the engine's static members and one download per object.
#include "download_task.h"
#include "engine_bindings.h"
#include "p2s_file.h"
#include "share_link.h"
#include "source_manager.h"
#include "url.h"
#include "url_text.h"

#include <cstring>
#include <cwchar>
#include <new>

using namespace p2s;

namespace {

void StoreText(char* field, const wchar_t* text) {
    std::string ansi = WideToAnsi(std::wstring(text, wcsnlen(text, 1023)));
    if (ansi.size() > 1023) ansi.resize(1023);
    memset(field, 0, 1024);
    memcpy(field, ansi.data(), ansi.size());
}

std::wstring Field(const wchar_t* text, size_t capacity) { return std::wstring(text, wcsnlen(text, capacity)); }

// The live-streaming hook of a stop: finish for a finished task, else stop.
void LiveStopHook(P2SP* self, DownloadTask* task) {
    const LiveBinding& live = Live();
    if (task->state == 5) {
        if (live.liveFinish) live.liveFinish(self);
    } else if (live.liveStop) {
        live.liveStop(self);
    }
}

}  // namespace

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
    if (Engine().peersStarted) p2p_uninitialize();
}

void P2SP::DebugDisableLoadLive() { Engine().loadLive = 0; }
void P2SP::SetUseServerTime(int on) { Engine().useServerTime = on; }
void P2SP::SetVO(int mode) { Engine().voMode = static_cast<uint8_t>(mode & 0xFF); }

void P2SP::SetRetry(int, int waitSeconds, int limit) {
    Engine().reconnectWait = waitSeconds < 1 ? 1 : waitSeconds;
    Engine().reconnectLimit = limit < 0 ? -1 : limit;
}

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
    if (host) StoreText(p.host, host);
    if (user) StoreText(p.user, user);
    if (password) StoreText(p.password, password);
    p.enabled = (type != 0 && port != 0 && p.host[0]) ? 1 : 0;
    if (host) p.carrierGateway = (Hosts().carrierGateway == p.host && port == 80) ? 1 : 0;
}

void P2SP::GetFilenameByURL(const wchar_t* url, wchar_t* name, int capacity) {
    if (!url || !name || capacity <= 0) return;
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
    if (UrlKind(text) != kUrlShareLink) return 0;
    ShareLinkInfo info;
    ParseShareLink(text, &info);
    return info.fileSize;
}

int P2SP::ParseResume(wchar_t* dir, wchar_t* name, st_TASK_PARAMS& params, st_TASK_INFO& info) {
    if (!dir || !name) return 0;
    DownloadTask* task = new (std::nothrow) DownloadTask;
    if (!task) return 0;
    task->saveDir = dir;
    task->fileName = name;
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

void P2SP::SearchTest(const wchar_t*, P2S_SEARCH_RESULT&) {}

int P2SP::AsyncReportPartHash(unsigned char*, unsigned char*, long long, unsigned char*, int) { return 0; }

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

void P2SP::StopSync() {
    if (!m_task) return;
    LiveStopHook(this, m_task);
    m_task->StopAndWait();
    m_task->liveStartMark = 1;
}

bool P2SP::Delete() {
    if (!m_task) return false;
    LiveStopHook(this, m_task);
    m_task->StopAndWait();
    return true;
}

void P2SP::UpdateInfo(st_TASK_INFO& info) {
    if (!m_task) return;
    m_task->FillInfo(info);
    if (m_task->playerMode && info.file_size && info.state == 4 && m_task->liveStartMark) {
        m_task->liveStartMark = 0;  // the live-streaming start record goes out here once bound
    }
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
    if (length && size >= static_cast<int>(length)) memcpy(buffer, m_task->partHashes.data(), length);
    return length;
}

unsigned long P2SP::GetSourceList(P2SP_SOURCE_LIST*, unsigned long) { return 0; }
unsigned long P2SP::GetSourceLog(wchar_t*, unsigned long, int) { return 0; }
unsigned long P2SP::UpdateDebugConsole(wchar_t*, unsigned long) { return 0; }

unsigned char* P2SP::get_complete(int& length) {
    length = 0;
    if (!m_task || m_task->verifiedParts.empty()) return nullptr;
    length = static_cast<int>(m_task->verifiedParts.size());
    return m_task->verifiedParts.data();
}

int P2SP::get_p2p_user_complete(unsigned long, long long*, long long*, int, int& blockCount) {
    blockCount = 0;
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
        if (ansi.size() > 259) ansi.resize(259);
        memcpy(path, ansi.c_str(), ansi.size() + 1);
    }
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
