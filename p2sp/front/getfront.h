// getfront: numbered download tasks over the P2SP download core for an outside host program,
// which binds these plain C exports by name. Texts are UTF-16. The two records keep their
// layout on both targets (checked below).
//
// Reference times (P2SP_TASK_PARAM::reference_time) are compared with what the source server
// reports: for http URLs a FILETIME (100 ns units since 1601) of the Last-Modified header,
// for ftp URLs seconds since 1970 of the MDTM reply's digits read as local time.
#pragma once

#include <cstddef>
#include <cstdint>

struct P2SP_TASK_PARAM {
    wchar_t url[2084];
    wchar_t referrer[2084];  // the second text of URL size
    wchar_t user_name[64];
    wchar_t password[64];
    wchar_t file_name[260];    // a plain name inside the save folder
    wchar_t caller_name[260];  // the second file name
    wchar_t save_dir[260];     // created when missing
    uint64_t reference_time;   // 0: no check of the remote file's time
    int32_t max_connections;
    int32_t main_source_only;
    int32_t overwrite;
    int32_t keep_resume_ranges;  // never reaches the core: every start sets it to 1
};

struct P2SP_TASK_INFO {
    uint64_t file_size;
    uint8_t untouched_8[8];  // left as the host set them
    wchar_t file_name[260];
    int32_t state;       // 5 finished, 1 failed, 4 otherwise
    int32_t error_code;  // with state 1: 2, 3, 4 the core's error detail 1, 2, 3; 5 the remote file is unchanged
    int32_t percent;
    int32_t speed;
    int32_t value1;
    int32_t value2;
    uint64_t bytes[4];
};

static_assert(sizeof(P2SP_TASK_PARAM) == 10176, "P2SP_TASK_PARAM is 10,176 bytes");
static_assert(offsetof(P2SP_TASK_PARAM, referrer) == 4168 && offsetof(P2SP_TASK_PARAM, user_name) == 8336 &&
                  offsetof(P2SP_TASK_PARAM, password) == 8464 && offsetof(P2SP_TASK_PARAM, file_name) == 8592 &&
                  offsetof(P2SP_TASK_PARAM, caller_name) == 9112 && offsetof(P2SP_TASK_PARAM, save_dir) == 9632 &&
                  offsetof(P2SP_TASK_PARAM, reference_time) == 10152 &&
                  offsetof(P2SP_TASK_PARAM, max_connections) == 10160 &&
                  offsetof(P2SP_TASK_PARAM, main_source_only) == 10164 && offsetof(P2SP_TASK_PARAM, overwrite) == 10168 &&
                  offsetof(P2SP_TASK_PARAM, keep_resume_ranges) == 10172,
              "P2SP_TASK_PARAM offsets");
static_assert(sizeof(P2SP_TASK_INFO) == 592, "P2SP_TASK_INFO is 592 bytes");
static_assert(offsetof(P2SP_TASK_INFO, file_name) == 16 && offsetof(P2SP_TASK_INFO, state) == 536 &&
                  offsetof(P2SP_TASK_INFO, error_code) == 540 && offsetof(P2SP_TASK_INFO, percent) == 544 &&
                  offsetof(P2SP_TASK_INFO, speed) == 548 && offsetof(P2SP_TASK_INFO, value1) == 552 &&
                  offsetof(P2SP_TASK_INFO, value2) == 556 && offsetof(P2SP_TASK_INFO, bytes) == 560,
              "P2SP_TASK_INFO offsets");

// Result codes of the exports.
enum : int {
    P2SP_OK = 0,
    P2SP_E_NULL_INFO = 1,
    P2SP_E_ALREADY = 2,
    P2SP_E_NOT_INITIALISED = 3,
    P2SP_E_BAD_REQUEST = 4,
    P2SP_E_FOLDER = 5,
    P2SP_E_FILE_NAME = 7,
    P2SP_E_NO_TASK = 8,
};

#ifdef GETFRONT_EXPORTS
#define GETFRONT_API extern "C"
#else
#define GETFRONT_API extern "C" __declspec(dllimport)
#endif

GETFRONT_API int __cdecl P2SP_Init(const wchar_t* folder);
GETFRONT_API int __cdecl P2SP_Quit();
GETFRONT_API int __cdecl P2SP_SetMaxDownloadSpeed(int bytesPerSecond);
GETFRONT_API int __cdecl GetFilenameByURL(const wchar_t* url, wchar_t* name, int capacity);
GETFRONT_API int __cdecl SetProxy(int type, int port, const wchar_t* host, const wchar_t* user, const wchar_t* password);
GETFRONT_API int __cdecl P2SP_CreateTask(const P2SP_TASK_PARAM* param, int* taskId);
GETFRONT_API int __cdecl P2SP_StopTask(int taskId, int deleteFiles);
GETFRONT_API int __cdecl P2SP_GetTaskInfo(int taskId, P2SP_TASK_INFO* info);
GETFRONT_API int __cdecl P2SP_DeleteTask(int taskId);
GETFRONT_API int __cdecl P2SP_TASK_LimitDownloadSpeed(int taskId, int bytesPerSecond);

typedef int(__cdecl* P2SP_Init_Fn)(const wchar_t*);
typedef int(__cdecl* P2SP_Quit_Fn)();
typedef int(__cdecl* P2SP_SetMaxDownloadSpeed_Fn)(int);
typedef int(__cdecl* GetFilenameByURL_Fn)(const wchar_t*, wchar_t*, int);
typedef int(__cdecl* SetProxy_Fn)(int, int, const wchar_t*, const wchar_t*, const wchar_t*);
typedef int(__cdecl* P2SP_CreateTask_Fn)(const P2SP_TASK_PARAM*, int*);
typedef int(__cdecl* P2SP_StopTask_Fn)(int, int);
typedef int(__cdecl* P2SP_GetTaskInfo_Fn)(int, P2SP_TASK_INFO*);
typedef int(__cdecl* P2SP_DeleteTask_Fn)(int);
typedef int(__cdecl* P2SP_TASK_LimitDownloadSpeed_Fn)(int, int);
