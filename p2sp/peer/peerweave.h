// Plain interface of peerweave, the peer-to-peer core, and the records that cross it. The
// records keep their 32-bit layouts under i686 (checked below); on x86_64 pointers widen
// and the layouts only have to agree with themselves.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstddef>
#include <cstdint>

#ifdef PEERWEAVE_EXPORTS
// Unmangled C names let a caller look the functions up by plain name. No calling convention is
// given, so on i686 these functions use the compiler's default, while the callbacks below are
// explicitly __stdcall.
#define PEERWEAVE_API extern "C" __declspec(dllexport)
#else
#define PEERWEAVE_API extern "C" __declspec(dllimport)
#endif

// A peer task: a 32-bit value the peer core gives out; 0 is none.
typedef uint32_t P2P_HANDLE;

// Declared ahead of its definition because the event callback type below already names it.
struct P2P_TASK_EVENT;

// Finished ranges of a file: a 23-byte header, then `count` ranges of `width` bytes (two
// values of width / 2 bytes each: first and last unit, both inclusive).
#pragma pack(push, 1)
struct P2P_RANGE_RECORD {
    // Byte packing puts `unit` at offset 3 and `count` at 13, so the multi-byte fields are
    // unaligned. Read them through the struct, not through a plain pointer to a field.
    uint8_t kind;       // 2
    uint8_t overwrite;  // 1: the ranges replace what the receiver knew of the sender
    uint8_t reset;      // 1: the receiver drops its pending requests to the sender
    uint32_t unit;      // bytes per range value
    uint32_t wrap;
    uint16_t width;  // 2, 4, 8 or 16
    // Has to be bounded together with `width`: the 1,300 bytes of `ranges` hold 325 ranges of
    // width 4, enough for a capacity of 300, but only 162 of width 8 and 81 of width 16.
    uint16_t count;  // on the way into event 3: the capacity, 300
    uint8_t zero_15[8];
    // Worked example: width 4 stores two 16-bit values, and the pair 2, 5 covers four units. With
    // a unit of 1,024 bytes that is bytes 2,048 to 6,143. As both ends are inclusive, a single
    // unit has equal values and an empty range cannot be written.
    uint8_t ranges[1300];
};
#pragma pack(pop)

// The three callbacks of a peer task; they run on the peer core's scheduler thread.
typedef int(__stdcall* P2P_HAS_BLOCK_CALLBACK)(void* context, int64_t offset, int32_t length, char* path);
// `length` is 64-bit here but 32-bit in the has-block callback, so the two are not
// interchangeable. A slow callback holds up the scheduler thread it runs on.
typedef int(__stdcall* P2P_ON_DATA_CALLBACK)(void* context, uint32_t peer_key, int64_t offset, int64_t length,
                                             const void* data, int32_t flag);
// The only one of the three without a context argument; the record's `context` field takes its
// place.
typedef int(__stdcall* P2P_ON_EVENT_CALLBACK)(int32_t event, P2P_TASK_EVENT* record);

// The callback code and whatever `context` points to have to outlive the task, because the core
// calls back long after creation returns.
struct P2P_TASK_PARAM {
    uint32_t size;  // 56
    uint8_t kind_flag;
    uint8_t pad_5[3];
    uint32_t vo_mode;
    P2P_HAS_BLOCK_CALLBACK p2p_task_has_block;
    P2P_ON_DATA_CALLBACK p2p_task_on_data;
    P2P_ON_EVENT_CALLBACK p2p_task_on_event;
    void* context;
    uint8_t file_hash[16];
    // On i686 the hash ends at 44, so alignment leaves four unused bytes before this field.
    // Packing the struct would move it and fail the checks below.
    uint64_t file_size;  // natural alignment: offset 48 on i686, 64 on x86_64
};

// 32 words of pointer size: 128 bytes on i686, 256 on x86_64.
typedef uintptr_t P2P_EVENT_WORD;
// Every member up to `blocks` and beyond takes exactly one pointer-sized word, which is why the
// numbers beside the fields are word indexes: word 8 is byte 32 on i686 and byte 64 on x86_64.
struct P2P_TASK_EVENT {
    P2P_EVENT_WORD event;
    void* context;
    P2P_EVENT_WORD peer_handle;  // 2
    P2P_EVENT_WORD peer_key;     // 3
    P2P_EVENT_WORD vo_peer;      // 4
    P2P_EVENT_WORD ip;           // 5, network order
    P2P_EVENT_WORD port;         // 6
    P2P_EVENT_WORD lan_peer;     // 7
    // The elements stay 32-bit on both targets, unlike the words of the record itself.
    uint32_t* blocks;            // 8
    P2P_EVENT_WORD capacity;     // 9
    P2P_EVENT_WORD count;        // 10
    P2P_EVENT_WORD added;        // 11
    P2P_EVENT_WORD in_list;      // 12
    P2P_EVENT_WORD on_server;    // 13
    P2P_RANGE_RECORD* ranges;    // 14
    // Read as one little-endian word with zero padding, percentages 40 and 75 would give 40 + 75 *
    // 256 = 19,240, so take the two bytes separately.
    uint8_t percent[2];          // 15: event 3's two percentages
    // Fills the word, two bytes on i686 and six on x86_64, so that `reserved` starts at word 16
    // and the total stays 32.
    uint8_t pad_15[sizeof(void*) - 2];
    P2P_EVENT_WORD reserved[16];
};

struct P2P_HANDLE_INFO {
    uint32_t size;  // 36
    uint32_t peers;
    uint32_t connected;
    uint32_t reserved[6];
};

#pragma pack(push, 1)
// Without packing, `user_id` would move from offset 4 to 8. An array steps by 194 bytes, so
// alignment differs from one entry to the next; copy a field to a local before passing its address
// on.
struct P2P_PEER_INFO {
    uint32_t zero_0;
    uint64_t user_id;
    uint32_t connection;
    uint8_t swap_version[106];
    uint32_t zero_122;
    uint8_t nat_type;
    uint8_t lan;
    uint32_t ip;
    uint16_t port;
    uint32_t lan_ip;
    uint16_t lan_port;
    uint8_t connected;
    uint32_t payload_bytes;
    uint32_t zero_145;
    uint32_t queued;
    uint32_t unanswered;
    uint32_t resent;
    uint32_t unmatched;
    uint32_t rate;
    uint32_t previous_rate;
    uint32_t response_ms;
    uint8_t vo_peer;
    uint8_t zero_178[16];
};
#pragma pack(pop)

struct P2P_NET_INFO {
    uint32_t words[19];
};

struct P2P_TRAFFIC_INFO {
    uint32_t size;  // 104
    // Takes up what would otherwise be an alignment gap, keeping `counters` at offset 8 on both
    // targets: 8 + 12 * 8 = 104.
    uint32_t zero;
    uint64_t counters[12];
};

struct P2P_SESSION_TIMES {
    uint32_t size;  // 36
    uint32_t ticks[8];
};

struct tagP2SServerItem {
    uint32_t kind;
    uint32_t server_id;
    uint32_t ip;
    uint16_t port;
    // Carries the header from 14 to 64 bytes, where `address` begins.
    uint8_t reserved_14[50];
    wchar_t address[128];  // 64
    // With two-byte wchar_t this takes 6,144 of the item's 6,464 bytes.
    wchar_t name[3072];    // 320
};

static_assert(sizeof(P2P_RANGE_RECORD) == 1323 && offsetof(P2P_RANGE_RECORD, count) == 13 &&
                  offsetof(P2P_RANGE_RECORD, ranges) == 23,
              "P2P_RANGE_RECORD is 1,323 packed bytes");
static_assert(sizeof(P2P_PEER_INFO) == 194, "P2P_PEER_INFO is 194 packed bytes");
static_assert(offsetof(P2P_PEER_INFO, nat_type) == 126 && offsetof(P2P_PEER_INFO, payload_bytes) == 141 &&
                  offsetof(P2P_PEER_INFO, vo_peer) == 177,
              "P2P_PEER_INFO offsets");
static_assert(sizeof(P2P_HANDLE_INFO) == 36 && sizeof(P2P_NET_INFO) == 76, "peer core records");
static_assert(sizeof(P2P_TRAFFIC_INFO) == 104 && sizeof(P2P_SESSION_TIMES) == 36, "peer core statistics records");
static_assert(sizeof(tagP2SServerItem) == 6464 && offsetof(tagP2SServerItem, address) == 64 &&
                  offsetof(tagP2SServerItem, name) == 320,
              "tagP2SServerItem");
#if defined(__i386__)
static_assert(sizeof(P2P_TASK_PARAM) == 56, "P2P_TASK_PARAM is 56 bytes");
static_assert(offsetof(P2P_TASK_PARAM, p2p_task_has_block) == 12 && offsetof(P2P_TASK_PARAM, context) == 24 &&
                  offsetof(P2P_TASK_PARAM, file_hash) == 28 && offsetof(P2P_TASK_PARAM, file_size) == 48,
              "P2P_TASK_PARAM offsets");
static_assert(sizeof(P2P_TASK_EVENT) == 128 && offsetof(P2P_TASK_EVENT, blocks) == 32 &&
                  offsetof(P2P_TASK_EVENT, ranges) == 56 && offsetof(P2P_TASK_EVENT, percent) == 60,
              "P2P_TASK_EVENT is 32 words");
#else
// Taken wherever __i386__ is not defined. With 8-byte pointers the first callback moves from 12 to
// 16, the context to 40 and the hash to 48, so the size lands at 64.
static_assert(sizeof(P2P_TASK_PARAM) == 72 && offsetof(P2P_TASK_PARAM, file_size) == 64, "P2P_TASK_PARAM on x86_64");
#endif
// Holds for both targets and catches a field that is not one word wide anywhere before `percent`.
static_assert(sizeof(P2P_TASK_EVENT) == 32 * sizeof(void*) && offsetof(P2P_TASK_EVENT, percent) == 15 * sizeof(void*),
              "P2P_TASK_EVENT is 32 pointer-sized words");

// Lifetime and settings.
PEERWEAVE_API int p2p_initialize();
PEERWEAVE_API void p2p_uninitialize();
PEERWEAVE_API void set_p2p_app_path(const wchar_t* folder);
PEERWEAVE_API void set_p2p_ini_filename(const wchar_t* name);
PEERWEAVE_API void set_p2p_temp_mode();
PEERWEAVE_API void set_p2p_local_share();
PEERWEAVE_API void set_p2p_downloader_mode();
PEERWEAVE_API void set_p2p_uploader_mode();
PEERWEAVE_API void set_p2p_upload_english_ver();
PEERWEAVE_API void set_p2p_no_submit_share();
PEERWEAVE_API void set_p2p_upload_speed_control(int mode);
PEERWEAVE_API void set_p2p_upload_speed_max(int bytes_per_second);
PEERWEAVE_API int set_p2p_download_speed_max(int bytes_per_second);
PEERWEAVE_API int p2p_pause_upload(int paused);
PEERWEAVE_API int set_p2p_allow_add_share(int allowed);
PEERWEAVE_API int set_auto_reload_sharelist(int on);
PEERWEAVE_API int set_p2p_debug_flag(int flag);
PEERWEAVE_API int set_p2p_debug_supernode(const char* ipv4_text, int port);
PEERWEAVE_API int set_p2p_product(int product, int channel);
PEERWEAVE_API void p2p_reload_option();
PEERWEAVE_API void get_p2p_version(uint32_t* version, int* build);
PEERWEAVE_API int get_p2p_id(uint32_t id[2], uint32_t user[2], int* nat_class, int* nat_kind, uint32_t* public_ip,
                             int* public_port, uint32_t* lan_ip, int* lan_port);
PEERWEAVE_API hostent* my_gethostbyname(const char* name);

// Tasks.
PEERWEAVE_API int create_p2p_task(P2P_HANDLE* out, const P2P_TASK_PARAM* param);
PEERWEAVE_API int start_p2p_task(P2P_HANDLE handle);
PEERWEAVE_API int delete_p2p_task(P2P_HANDLE handle);
PEERWEAVE_API int p2p_task_limit_speed(P2P_HANDLE handle, int bytes_per_second);
PEERWEAVE_API int get_p2phandle_peerinfo(P2P_HANDLE handle, P2P_PEER_INFO* buffer, unsigned* count);
PEERWEAVE_API int p2p_get_handle_info(P2P_HANDLE handle, P2P_HANDLE_INFO* info);
PEERWEAVE_API int p2p_get_handle_natstat(P2P_HANDLE handle, int* listed, int* connected);
PEERWEAVE_API int get_p2phandle_serverlog(P2P_HANDLE handle, wchar_t* buffer, int size);
// `max` counts items, not bytes. A hundred items need 646,400 bytes, so a long list belongs on the
// heap rather than the stack.
PEERWEAVE_API int get_p2phandle_serverlist(P2P_HANDLE handle, tagP2SServerItem* items, int max);
PEERWEAVE_API int p2p_notify_new_finish(P2P_HANDLE handle, const P2P_RANGE_RECORD* record);

// Network and statistics.
PEERWEAVE_API int p2p_get_netinfo(void* last_second, void* totals, void* last_codes, void* total_codes,
                                  P2P_NET_INFO* info);
PEERWEAVE_API int p2p_get_nat_stat(int* a, int* b);
PEERWEAVE_API int p2p_get_uplist(void* entries, int max);

// Share list.
PEERWEAVE_API int p2p_add_share(const wchar_t* path, uint64_t size, const uint8_t hash[16]);
// Here the hash is an output, so the array behind it needs room for 16 bytes.
PEERWEAVE_API int p2p_find_share(const wchar_t* path, uint64_t* size, uint8_t hash[16]);
PEERWEAVE_API int p2p_move_share(const wchar_t* old_path, const wchar_t* new_path);
PEERWEAVE_API int p2p_delete_share(const wchar_t* path);
PEERWEAVE_API int p2p_pause_share(const wchar_t* path, int paused);
PEERWEAVE_API int p2p_get_share_filelist(void* entries, void* extra, int max);
