// Public face of swarmget, the P2SP download core: the class P2SP (one object a download),
// the plain p2s_* exports and the records they take. Exported records keep their 32-bit
// layouts under i686 (checked below); the host zeroes a record before filling it.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "peerweave.h"

#ifdef SWARMGET_EXPORTS
// The macro must be defined when building the DLL itself and left undefined in a host, so that the
// same declarations export on one side and import on the other.
#define SWARMGET_API __declspec(dllexport)
#else
#define SWARMGET_API __declspec(dllimport)
#endif
// C linkage keeps these names free of C++ mangling, so a host can look them up by plain name. It
// also rules out overloading: two exports can't share a name with different arguments.
#define SWARMGET_C_API extern "C" SWARMGET_API

// The callbacks of a report-only task (range_context non-zero); each removes its own
// arguments from the stack.
typedef int(__stdcall* P2SP_DATA_CALLBACK)(intptr_t context, int source, int64_t offset, int length, const char* data);
// Here start and length are pointers, so the host can write a range back through them. The data
// and return callbacks take their offsets and counts by value.
typedef int(__stdcall* P2SP_RANGE_REQUEST_CALLBACK)(intptr_t context, int source, int64_t* start, int* length);
typedef void(__stdcall* P2SP_RANGE_RETURN_CALLBACK)(intptr_t context, int source, int64_t start, int count);

// Strings sit inline in fixed buffers, terminator included, so url holds at most 2,083 characters
// plus the null. Up to unused_18928 nothing depends on pointer size. The number in an unused_ name
// is the field's byte offset under i686, which makes a shifted field easy to spot.
struct st_TASK_PARAMS {
    wchar_t url[2084];
    wchar_t referrer[2084];
    wchar_t user_name[64];
    wchar_t password[64];
    wchar_t cookie[4096];
    wchar_t file_name[260];
    wchar_t caller_name[260];
    wchar_t reserved_text[260];
    wchar_t save_dir[260];
    int max_connections;
    int unused_18868;
    int no_auto_naming;
    int unused_18876;
    int main_source_only;
    int overwrite;
    int use_mirrors;
    int use_peers;
    int keep_resume_ranges;
    int player_mode;
    int complete_if_exists;
    int hold;
    int delayed_mirrors;
    int unused_18916;
    int stat_word_a;
    int stat_word_b;
    int unused_18928;
    // This is the first pointer-sized field. It sits at 18932 under i686, but 8-byte alignment
    // would move it to 18936 in a 64-bit build, and the callbacks after it would move too.
    intptr_t range_context;
    P2SP_DATA_CALLBACK data_callback;
    P2SP_RANGE_REQUEST_CALLBACK range_request_callback;
    P2SP_RANGE_RETURN_CALLBACK range_return_callback;
    // Under i686 the tail starts at 18948, and its 64 bytes bring the record to 19,012. Taking a
    // new field out of this space must shrink the array by the same amount.
    uint8_t unused_18948[64];
};

// Fixed-width types and explicit filler give this record the same 1,288 bytes in 32-bit and 64-bit
// Windows builds. A new field has to replace filler bytes, since inserting one would shift the
// offsets that hosts were built against.
struct st_TASK_INFO {
    // A zeroed record reads 0 here, which is none of the listed states, so a host can tell a
    // record that was never filled.
    int32_t state;  // 1 failed, 2 stopped, 4 running, 5 finished
    int32_t disk_full;
    wchar_t file_name[260];
    // Room for 32 characters and a terminator, enough for a 16-byte id written as hex digits.
    wchar_t file_id[33];
    wchar_t status_text[260];
    // Spells out the alignment gap: the text ends at 594 + 260 * 2 = 1114, and the 64-bit counters
    // need a multiple of 8, so 6 bytes lead to 1120.
    uint8_t unused_1114[6];
    uint64_t file_size;
    uint64_t done_bytes;
    uint64_t zero_1136;
    uint64_t peer_bytes;
    uint64_t lan_peer_bytes;
    uint64_t url_source_bytes;
    uint64_t main_url_bytes;
    uint64_t hosting_site_bytes;
    uint64_t report_main_url_bytes;
    uint64_t peer_task_bytes;
    uint64_t refetched_bytes;
    float progress;
    int32_t elapsed_seconds;
    int32_t source_figure;
    int32_t delivering_sources;
    int32_t delivering_peers;
    int32_t delivering_url_sources;
    uint8_t allocated;
    // Fills the rest of the word after the one-byte flag, so that speed lands on 1236. The filler
    // after hashing does the same for hashing_progress at 1252.
    uint8_t unused_1233[3];
    int32_t speed;
    int32_t url_source_rate;
    int32_t peer_rate;
    uint8_t hashing;
    uint8_t unused_1249[3];
    float hashing_progress;
    int32_t peer_event;
    int32_t unused_1260;
    int32_t player_report;
    uint8_t unused_1268[20];
};

// One row of the source table that GetSourceList fills. Rows are 2,552 bytes, so an array of 100
// takes 255,200 bytes.
struct P2SP_SOURCE_LIST {
    int32_t index;
    wchar_t label[64];
    uint32_t ip;
    uint16_t port;
    uint16_t unused_138;
    float available;
    int32_t speed;
    int32_t unused_148;
    // Being 32 bits wide, this can't express 4 GiB or more; the low half of a 5 GiB total, for
    // instance, reads as 1 GiB.
    uint32_t bytes_low;
    int32_t unused_156;
    int32_t hosting_site;
    int32_t extra_word;
    int32_t attempts;
    int32_t kind;
    int32_t state;
    wchar_t state_text[128];
    uint8_t peer_fields[68];
    wchar_t url[1024];
};

struct P2S_SEARCH_MIRROR {
    char url[1024];
    char referrer[1024];
};

// The record is about 164 KB because the hashes and the 50 mirrors are stored inline. That is a
// large share of a default 1 MB thread stack, so heap or static storage suits it better.
struct P2S_SEARCH_RESULT {
    int32_t result;
    // Keeps the 64-bit file_size on offset 8, where natural alignment would place it anyway.
    uint8_t unused_4[4];
    uint64_t file_size;
    uint8_t file_id[16];
    uint8_t part_hashes[65536];
    uint32_t part_hash_length;
    P2S_SEARCH_MIRROR mirrors[50];
    uint32_t mirror_count;
};

// Owned by the live-streaming library; the engine touches a few bytes of it (offsets below).
struct LIVE_INFO_CORE_STAT {
    // A plain byte array has alignment 1 and no padding, so the size stays at the odd 219.
    uint8_t bytes[219];
};
enum : size_t {
    // Offset 173 isn't a multiple of 4, so the value should be copied with memcpy rather than
    // reached through a uint32 pointer. Its four bytes end at 176, right before the next flag.
    kLiveStatSpeed = 173,       // uint32: the task's speed, bytes a second
    kLiveStatNotRunning = 177,  // uint8: 1 while the task is not running
    kLiveStatSendRequest = 182  // uint8: the library asks for a statistics send
};

// Declared early because the callback types below take a P2SP pointer before the class itself is
// defined.
class P2SP;
// The live-streaming library's calls back into the engine; each removes its own arguments.
typedef unsigned char(__stdcall* P2S_LIVE_CHECK_FINISH)(P2SP* p, int64_t offset, int length, char* path,
                                                        bool set_position);
// Takes the same arguments as P2SP::GetBlockInfo, with the object passed explicitly and block_size
// as a pointer instead of a reference. A member function can't be stored in this type, so a free
// or static function has to stand between them.
typedef int(__stdcall* P2S_LIVE_BLOCK_INFO)(P2SP* p, int* states, int max, int* block_size);
typedef unsigned char(__stdcall* P2S_LIVE_UPDATE)(P2SP* p, LIVE_INFO_CORE_STAT* stat, char* message, char* path);
// Takes no task, so its figure can't be tied to one download by the caller.
typedef int(__stdcall* P2S_LIVE_NET_TRAFFIC)();

// Handed to the live-streaming library when a player-mode task starts running.
#pragma pack(push, 4)
struct LIVE_START_PARAM {
    uint32_t size;  // 308 under i686
    P2SP* task;
    P2S_LIVE_CHECK_FINISH check_finish;
    P2S_LIVE_BLOCK_INFO block_info;
    P2S_LIVE_UPDATE update;
    P2S_LIVE_NET_TRAFFIC net_traffic;
    // The 4-byte packing matters because of this field: with its natural 8-byte alignment the
    // record's size would round up from 308 to 312.
    uint64_t file_size;
    uint8_t zero_32[8];
    uint32_t real_media;  // 1 for a ".rmvb" or ".rm" file
    uint8_t zero_44[264];
};
#pragma pack(pop)

static_assert(sizeof(st_TASK_INFO) == 1288, "st_TASK_INFO is 1,288 bytes");
static_assert(offsetof(st_TASK_INFO, file_id) == 528 && offsetof(st_TASK_INFO, status_text) == 594 &&
                  offsetof(st_TASK_INFO, file_size) == 1120 && offsetof(st_TASK_INFO, refetched_bytes) == 1200 &&
                  offsetof(st_TASK_INFO, progress) == 1208 && offsetof(st_TASK_INFO, allocated) == 1232 &&
                  offsetof(st_TASK_INFO, speed) == 1236 && offsetof(st_TASK_INFO, hashing) == 1248 &&
                  offsetof(st_TASK_INFO, peer_event) == 1256 && offsetof(st_TASK_INFO, player_report) == 1264,
              "st_TASK_INFO offsets");
// These offsets come before the first pointer-sized field, so they can be checked in 32-bit and
// 64-bit builds alike. The later ones are checked under i686 below.
static_assert(offsetof(st_TASK_PARAMS, referrer) == 4168 && offsetof(st_TASK_PARAMS, user_name) == 8336 &&
                  offsetof(st_TASK_PARAMS, cookie) == 8592 && offsetof(st_TASK_PARAMS, file_name) == 16784 &&
                  offsetof(st_TASK_PARAMS, caller_name) == 17304 && offsetof(st_TASK_PARAMS, save_dir) == 18344 &&
                  offsetof(st_TASK_PARAMS, max_connections) == 18864 && offsetof(st_TASK_PARAMS, hold) == 18908 &&
                  offsetof(st_TASK_PARAMS, stat_word_b) == 18924,
              "st_TASK_PARAMS offsets");
static_assert(sizeof(P2SP_SOURCE_LIST) == 2552 && offsetof(P2SP_SOURCE_LIST, state_text) == 180 &&
                  offsetof(P2SP_SOURCE_LIST, url) == 504,
              "P2SP_SOURCE_LIST");
static_assert(sizeof(P2S_SEARCH_RESULT) == 167976 && offsetof(P2S_SEARCH_RESULT, part_hash_length) == 65568 &&
                  offsetof(P2S_SEARCH_RESULT, mirrors) == 65572 && offsetof(P2S_SEARCH_RESULT, mirror_count) == 167972,
              "P2S_SEARCH_RESULT");
static_assert(sizeof(LIVE_INFO_CORE_STAT) == 219, "LIVE_INFO_CORE_STAT is 219 bytes");
#if defined(__i386__)
// GCC and Clang define __i386__ for 32-bit x86. The checks inside depend on 4-byte pointers: task
// at 4 and four callbacks from 8 to 20 leave file_size at 24.
static_assert(sizeof(LIVE_START_PARAM) == 308 && offsetof(LIVE_START_PARAM, task) == 4 &&
                  offsetof(LIVE_START_PARAM, check_finish) == 8 && offsetof(LIVE_START_PARAM, net_traffic) == 20 &&
                  offsetof(LIVE_START_PARAM, file_size) == 24 && offsetof(LIVE_START_PARAM, real_media) == 40,
              "LIVE_START_PARAM is 308 bytes");
static_assert(sizeof(st_TASK_PARAMS) == 19012, "st_TASK_PARAMS is 19,012 bytes");
static_assert(offsetof(st_TASK_PARAMS, range_context) == 18932 && offsetof(st_TASK_PARAMS, data_callback) == 18936 &&
                  offsetof(st_TASK_PARAMS, range_request_callback) == 18940 &&
                  offsetof(st_TASK_PARAMS, range_return_callback) == 18944,
              "st_TASK_PARAMS callbacks");
#endif

namespace p2s {
// A forward declaration is enough for the pointer member below, so hosts don't need the task's
// definition and its layout can change without rebuilding them.
class DownloadTask;
}

// Exporting the class exports its members under mangled C++ names, so a host needs a compiler with
// a matching C++ ABI. Static methods act without an object; the others work on the one download
// behind m_task.
class SWARMGET_API P2SP {
public:
    // Engine lifetime and settings.
    static int Init();
    static void InitOther();
    static void Quit();
    static void DebugDisableLoadLive();
    static void SetUseServerTime(int on);
    static void SetVO(int mode);
    static void SetRetry(int ignored, int wait_seconds, int limit);
    static void SetCacheSize(int bytes);
    static void SetProxy(int type, unsigned port, wchar_t* host, wchar_t* user, wchar_t* password);

    // Functions that need no task.
    static void GetFilenameByURL(const wchar_t* url, wchar_t* name, int capacity);
    static long long GetFilesizeByURL(const wchar_t* url);
    // Both records are non-const references, so the call can write to the parameters as well as
    // the info.
    static int ParseResume(wchar_t* dir, wchar_t* name, st_TASK_PARAMS& params, st_TASK_INFO& info);
    static int DelResumeInfo(st_TASK_PARAMS& params);
    static int DelTempFile(st_TASK_PARAMS& params);
    static void SearchTest(const wchar_t* url_or_id, P2S_SEARCH_RESULT& result);
    static int AsyncReportPartHash(unsigned char* file_id, unsigned char* second, long long size,
                                   unsigned char* part_hashes, int length);

    // One download.
    P2SP();
    ~P2SP();
    // A memberwise copy would leave two objects holding the same m_task pointer, so copy
    // construction is ruled out at compile time.
    P2SP(const P2SP&) = delete;
    P2SP& operator=(const P2SP& other);
    void Start(st_TASK_PARAMS& params);
    void StopAsync();
    void StopSync();
    bool Delete();
    void UpdateInfo(st_TASK_INFO& info);
    void LimitDownloadSpeed(int bytes_per_second);
    void NotifyExternalSpeed(int bytes_per_second);
    void SetP2sTz();
    unsigned long GetTaskPartHash(unsigned char* buffer, int size);
    // unsigned long is 32 bits on Windows, in 64-bit builds too, so the count has the same width
    // for either kind of host.
    unsigned long GetSourceList(P2SP_SOURCE_LIST* out, unsigned long max);
    unsigned long GetSourceLog(wchar_t* buffer, unsigned long size, int index);
    unsigned long UpdateDebugConsole(wchar_t* buffer, unsigned long size);
    // The returned pointer carries no size, so the length comes back through the reference and
    // must be read together with it.
    unsigned char* get_complete(int& length);
    // begins and ends are parallel arrays: entry i of both describes one range, so both need room
    // for max entries.
    int get_p2p_user_complete(unsigned long peer_key, long long* begins, long long* ends, int max, int& block_count);
    int GetTaskLog(wchar_t* buffer, int size, unsigned long& level, unsigned long& counter, int& source);
    int GetBlockInfo(int* states, int max, int& block_size);
    bool CheckFinish(long long offset, int length, char* path, bool set_position);
    int SendLiveStat(LIVE_INFO_CORE_STAT* stat);
    // The item type comes from peerweave.h, which is why a host including this header needs that
    // one too.
    unsigned long GetServerList(tagP2SServerItem* items, unsigned long max);
    unsigned long GetServerLog(wchar_t* buffer, unsigned long size);

private:
    // The sole data member, so the object is one pointer in size. Hosts allocate P2SP themselves,
    // and adding a member would break those already built.
    p2s::DownloadTask* m_task;
};

// Engine settings.
SWARMGET_C_API bool p2s_setlanguage(int value);
SWARMGET_C_API int p2sp_set_product(int product, int channel);
SWARMGET_C_API int p2s_enable_p4s(int on);
SWARMGET_C_API int p2s_p2p_set_max_downspeed(int bytes_per_second);

// Forwarded to the peer core.
SWARMGET_C_API void p2s_p2p_set_temp_mode();
SWARMGET_C_API void p2s_p2p_set_downloader_mode();
SWARMGET_C_API void p2s_p2p_no_submit_share();
SWARMGET_C_API void p2s_p2p_set_uploader_mode();
SWARMGET_C_API void p2s_p2p_set_local_share();
SWARMGET_C_API void p2s_p2p_set_app_path(const wchar_t* folder);
SWARMGET_C_API void p2s_p2p_set_ini_filename(const wchar_t* name);
SWARMGET_C_API void p2s_p2p_set_upload_speed_control(int mode);
SWARMGET_C_API void p2s_p2p_set_upload_speed_max(int bytes_per_second);
SWARMGET_C_API int p2s_p2p_pause_upload(int paused);
SWARMGET_C_API int p2s_p2p_move_share(const wchar_t* old_path, const wchar_t* new_path);
// The array bound in the parameter isn't enforced, since the compiler sees a plain pointer; the
// caller must supply 16 raw bytes, not hex text.
SWARMGET_C_API int p2s_p2p_add_share(const wchar_t* path, uint64_t size, const uint8_t hash[16]);
// Results come back through pointers, and id and user each need room for two 32-bit words.
SWARMGET_C_API int p2s_get_p2p_id(uint32_t id[2], uint32_t user[2], int* nat_class, int* nat_kind, uint32_t* public_ip,
                                  int* public_port, uint32_t* lan_ip, int* lan_port);
// Has the shape of P2S_LIVE_NET_TRAFFIC but isn't declared __stdcall, so under i686's default
// convention the pointer types differ and a small wrapper is needed.
SWARMGET_C_API int p2s_p2p_get_network_traffic();
SWARMGET_C_API void p2s_p2p_get_upload_speed(int* speed, int* limit);

// Functions that need no task.
SWARMGET_C_API void p2s_GetFilenameByURL(const wchar_t* url, wchar_t* name, int capacity);
// Works on narrow strings, unlike p2s_GetFilenameByURL, so a wide URL has to be converted first.
SWARMGET_C_API bool p2s_UrlNormalize(const char* url, char* out, int capacity);
SWARMGET_C_API int p2s_hash_cid(const wchar_t* path, unsigned char cid[20]);
SWARMGET_C_API int p2s_get_sharefile_url(const wchar_t* path, wchar_t* out);
SWARMGET_C_API int p2s_make_upload(const wchar_t* path, HANDLE* stop_event, float* progress);
// The file id is text here, while p2s_p2p_add_share takes its hash as raw bytes. A second outcome
// is delivered through result, apart from the returned bool.
SWARMGET_C_API bool p2s_report_url_fid(const wchar_t* file_id, const wchar_t* url, const wchar_t* referrer,
                                       int* result);
