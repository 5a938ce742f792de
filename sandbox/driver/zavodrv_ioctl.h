// The control device of zavodrv as its one client, the sandbox service, sees it: the I/O control
// codes and the records that cross the boundary. Includable from user mode. The records are laid
// out for a 32-bit process; on i686 their pointers are real pointers, elsewhere 32-bit addresses
// (the x86_64 tests build the records in a simulated 32-bit address space). The driver never
// overlays these structs on the caller's bytes: it reads each field at its offset.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define ZAVODRV_DEVICE_NAME L"\\Device\\ZAVODRV2.2"
#define ZAVODRV_DOS_NAME L"\\DosDevices\\ZAVODRV2.2"
#define ZAVODRV_USER_PATH L"\\\\.\\ZAVODRV2.2"

#define ZAVODRV_DEVICE_TYPE 0x6898u
#define ZAVODRV_METHOD_BUFFERED 0u
#define ZAVODRV_FILE_ANY_ACCESS 0u
#define ZAVODRV_CODE(function) \
    ((ZAVODRV_DEVICE_TYPE << 16) | (ZAVODRV_FILE_ANY_ACCESS << 14) | ((function) << 2) | ZAVODRV_METHOD_BUFFERED)

#define IOCTL_ZAVODRV_GET_PROCESS_IMAGE_PATH ZAVODRV_CODE(1u)
#define IOCTL_ZAVODRV_EDIT_PLACEHOLDER_PROGRAM ZAVODRV_CODE(2u)
#define IOCTL_ZAVODRV_SET_PLACEHOLDER_PATH ZAVODRV_CODE(3u)
#define IOCTL_ZAVODRV_CREATE_SANDBOX ZAVODRV_CODE(4u)
#define IOCTL_ZAVODRV_DELETE_SANDBOX ZAVODRV_CODE(5u)
#define IOCTL_ZAVODRV_ADD_PROCESS ZAVODRV_CODE(6u)
#define IOCTL_ZAVODRV_TERMINATE_PROCESS ZAVODRV_CODE(7u)
#define IOCTL_ZAVODRV_GET_PROCESS_COUNT ZAVODRV_CODE(8u)
#define IOCTL_ZAVODRV_LIST_PROCESSES ZAVODRV_CODE(9u)
#define IOCTL_ZAVODRV_GET_BLOCK_REQUEST ZAVODRV_CODE(10u)
#define IOCTL_ZAVODRV_GET_PROCESS_EVENT ZAVODRV_CODE(11u)
#define IOCTL_ZAVODRV_GET_MOST_INCOMPLETE_FILE ZAVODRV_CODE(12u)
#define IOCTL_ZAVODRV_GET_BLOCK_BITMAP ZAVODRV_CODE(13u)
#define IOCTL_ZAVODRV_GET_CACHE_TOTALS ZAVODRV_CODE(14u)
#define IOCTL_ZAVODRV_READ_BLOCK ZAVODRV_CODE(15u)
#define IOCTL_ZAVODRV_WRITE_BLOCK ZAVODRV_CODE(16u)
#define IOCTL_ZAVODRV_LIST_MODIFIED_FILES ZAVODRV_CODE(17u)

static_assert(IOCTL_ZAVODRV_GET_PROCESS_IMAGE_PATH == 0x68980004u, "code 1");
static_assert(IOCTL_ZAVODRV_EDIT_PLACEHOLDER_PROGRAM == 0x68980008u, "code 2");
static_assert(IOCTL_ZAVODRV_SET_PLACEHOLDER_PATH == 0x6898000Cu, "code 3");
static_assert(IOCTL_ZAVODRV_CREATE_SANDBOX == 0x68980010u, "code 4");
static_assert(IOCTL_ZAVODRV_DELETE_SANDBOX == 0x68980014u, "code 5");
static_assert(IOCTL_ZAVODRV_ADD_PROCESS == 0x68980018u, "code 6");
static_assert(IOCTL_ZAVODRV_TERMINATE_PROCESS == 0x6898001Cu, "code 7");
static_assert(IOCTL_ZAVODRV_GET_PROCESS_COUNT == 0x68980020u, "code 8");
static_assert(IOCTL_ZAVODRV_LIST_PROCESSES == 0x68980024u, "code 9");
static_assert(IOCTL_ZAVODRV_GET_BLOCK_REQUEST == 0x68980028u, "code 10");
static_assert(IOCTL_ZAVODRV_GET_PROCESS_EVENT == 0x6898002Cu, "code 11");
static_assert(IOCTL_ZAVODRV_GET_MOST_INCOMPLETE_FILE == 0x68980030u, "code 12");
static_assert(IOCTL_ZAVODRV_GET_BLOCK_BITMAP == 0x68980034u, "code 13");
static_assert(IOCTL_ZAVODRV_GET_CACHE_TOTALS == 0x68980038u, "code 14");
static_assert(IOCTL_ZAVODRV_READ_BLOCK == 0x6898003Cu, "code 15");
static_assert(IOCTL_ZAVODRV_WRITE_BLOCK == 0x68980040u, "code 16");
static_assert(IOCTL_ZAVODRV_LIST_MODIFIED_FILES == 0x68980044u, "code 17");

#if defined(__i386__) || defined(_M_IX86)
#define ZAVODRV_PTR(T) T*
#else
#define ZAVODRV_PTR(T) uint32_t
#endif

#define ZAVODRV_BLOCK_SIZE 65536u

#pragma pack(push, 4)

typedef uint64_t ZAVODRV_HANDLE;  // the sandbox handle; only its low 32 bits are compared

struct EXCLUSION_INFO {
    ZAVODRV_PTR(const wchar_t) path;  // the only field the driver reads
};

struct STREAM_FILE_INFO {
    uint32_t kind;  // 0; other kinds are skipped
    uint32_t id;
    ZAVODRV_PTR(const wchar_t) path;  // relative to the rule's target folder
    uint32_t size;
    uint32_t sizeHigh;  // must be 0
};

struct FILE_RULE_INFO {
    ZAVODRV_PTR(const wchar_t) source;
    ZAVODRV_PTR(const wchar_t) alternate;  // optional
    ZAVODRV_PTR(const wchar_t) target;
    uint32_t flags;  // bit 0: a process started from an image under the target folder joins
    uint32_t streamFileCount;
    ZAVODRV_PTR(ZAVODRV_PTR(const STREAM_FILE_INFO)) streamFiles;
};

struct REG_RULE_INFO {
    ZAVODRV_PTR(const wchar_t) source;
    ZAVODRV_PTR(const wchar_t) target;
};

struct RULE_LIST_INFO {
    uint32_t ruleCount;
    uint32_t exclusionCount;
    ZAVODRV_PTR(ZAVODRV_PTR(const void)) rules;
    ZAVODRV_PTR(ZAVODRV_PTR(const EXCLUSION_INFO)) exclusions;
};

struct SANDBOX_PATHS_INFO {
    ZAVODRV_PTR(const wchar_t) userKeyName;
    ZAVODRV_PTR(const wchar_t) protectedFolder;
    ZAVODRV_PTR(const wchar_t) storeFolder;
    ZAVODRV_PTR(const wchar_t) registryRootName;
};

struct SANDBOX_CREATE_INFO {
    uint8_t id[16];  // GUID bytes
    uint32_t noRedirect;
    uint32_t reserved;
    uint32_t teardownEvent;  // event handles of the calling process
    uint32_t notifyEvent;
    RULE_LIST_INFO fileRules;
    RULE_LIST_INFO registryRules;
    SANDBOX_PATHS_INFO paths;
};

struct ADD_PROCESS_INFO {
    ZAVODRV_HANDLE handle;
    uint32_t processId;
    uint32_t childrenFollow;
};

struct TERMINATE_PROCESS_INFO {
    ZAVODRV_HANDLE handle;
    uint32_t processId;  // 0: every member
};

struct BLOCK_IO_INFO {
    ZAVODRV_HANDLE handle;
    uint32_t fileId;
    uint32_t blockIndex;
    ZAVODRV_PTR(uint8_t) buffer;  // one block
};

struct BLOCK_BITMAP_INFO {
    ZAVODRV_HANDLE handle;
    uint32_t fileId;
    uint32_t bitmapBytes;
    ZAVODRV_PTR(uint8_t) bitmap;
    ZAVODRV_PTR(uint32_t) missingBlocks;
};

struct BLOCK_REQUEST {
    uint32_t processId;
    uint32_t threadId;
    uint32_t fileId;
    uint32_t blockIndex;
};

struct PROCESS_EVENT {
    uint32_t processId;
    uint32_t joined;  // 1 joined, 0 left
};

#pragma pack(pop)

// The layouts as the service builds them. On i686 the pointers are 4 bytes; elsewhere the
// stand-in addresses are too, so the sizes hold on both targets.
#define ZAVODRV_LAYOUT(T, size) static_assert(sizeof(T) == (size), #T " size")
#define ZAVODRV_AT(T, field, offset) static_assert(offsetof(T, field) == (offset), #T "." #field)
ZAVODRV_LAYOUT(SANDBOX_CREATE_INFO, 80);
ZAVODRV_AT(SANDBOX_CREATE_INFO, noRedirect, 16);
ZAVODRV_AT(SANDBOX_CREATE_INFO, reserved, 20);
ZAVODRV_AT(SANDBOX_CREATE_INFO, teardownEvent, 24);
ZAVODRV_AT(SANDBOX_CREATE_INFO, notifyEvent, 28);
ZAVODRV_AT(SANDBOX_CREATE_INFO, fileRules, 32);
ZAVODRV_AT(SANDBOX_CREATE_INFO, registryRules, 48);
ZAVODRV_AT(SANDBOX_CREATE_INFO, paths, 64);
ZAVODRV_LAYOUT(RULE_LIST_INFO, 16);
ZAVODRV_AT(RULE_LIST_INFO, exclusionCount, 4);
ZAVODRV_AT(RULE_LIST_INFO, rules, 8);
ZAVODRV_AT(RULE_LIST_INFO, exclusions, 12);
ZAVODRV_LAYOUT(FILE_RULE_INFO, 24);
ZAVODRV_AT(FILE_RULE_INFO, alternate, 4);
ZAVODRV_AT(FILE_RULE_INFO, target, 8);
ZAVODRV_AT(FILE_RULE_INFO, flags, 12);
ZAVODRV_AT(FILE_RULE_INFO, streamFileCount, 16);
ZAVODRV_AT(FILE_RULE_INFO, streamFiles, 20);
ZAVODRV_LAYOUT(STREAM_FILE_INFO, 20);
ZAVODRV_AT(STREAM_FILE_INFO, id, 4);
ZAVODRV_AT(STREAM_FILE_INFO, path, 8);
ZAVODRV_AT(STREAM_FILE_INFO, size, 12);
ZAVODRV_AT(STREAM_FILE_INFO, sizeHigh, 16);
ZAVODRV_LAYOUT(REG_RULE_INFO, 8);
ZAVODRV_AT(REG_RULE_INFO, target, 4);
ZAVODRV_LAYOUT(EXCLUSION_INFO, 4);
ZAVODRV_LAYOUT(SANDBOX_PATHS_INFO, 16);
ZAVODRV_AT(SANDBOX_PATHS_INFO, protectedFolder, 4);
ZAVODRV_AT(SANDBOX_PATHS_INFO, storeFolder, 8);
ZAVODRV_AT(SANDBOX_PATHS_INFO, registryRootName, 12);
ZAVODRV_LAYOUT(ADD_PROCESS_INFO, 16);
ZAVODRV_AT(ADD_PROCESS_INFO, processId, 8);
ZAVODRV_AT(ADD_PROCESS_INFO, childrenFollow, 12);
ZAVODRV_LAYOUT(TERMINATE_PROCESS_INFO, 12);
ZAVODRV_AT(TERMINATE_PROCESS_INFO, processId, 8);
ZAVODRV_LAYOUT(BLOCK_IO_INFO, 20);
ZAVODRV_AT(BLOCK_IO_INFO, fileId, 8);
ZAVODRV_AT(BLOCK_IO_INFO, blockIndex, 12);
ZAVODRV_AT(BLOCK_IO_INFO, buffer, 16);
ZAVODRV_LAYOUT(BLOCK_BITMAP_INFO, 24);
ZAVODRV_AT(BLOCK_BITMAP_INFO, fileId, 8);
ZAVODRV_AT(BLOCK_BITMAP_INFO, bitmapBytes, 12);
ZAVODRV_AT(BLOCK_BITMAP_INFO, bitmap, 16);
ZAVODRV_AT(BLOCK_BITMAP_INFO, missingBlocks, 20);
ZAVODRV_LAYOUT(BLOCK_REQUEST, 16);
ZAVODRV_LAYOUT(PROCESS_EVENT, 8);
#undef ZAVODRV_LAYOUT
#undef ZAVODRV_AT
