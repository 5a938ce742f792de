// tallycast: the P2SP family's statistics reporter. Thirteen plain C exports (C calling
// convention, undecorated names) that swarmget and peerweave look up by name at run time;
// the pointer types below are what their bindings cast GetProcAddress results to.
#pragma once

#include <cstdint>

#ifdef TALLYCAST_EXPORTS
#define TALLYCAST_API extern "C" __declspec(dllexport)
#else
#define TALLYCAST_API extern "C"
#endif

// Record types of Stat_Task_P2S and of the library's own runtime record.
enum : int { kStatTaskRecord = 1, kStatRuntimeRecord = 3 };
// Sizes of the blocks that Stat_Runtime_P2P_Update copies.
enum : int { kStatTimingBytes = 36, kStatNetworkBytes = 104, kStatCounterBytes = 1024, kStatShareBytes = 192 };
// The longest Stat_Task_P2S payload that fits one 1,500-byte packet.
enum : int { kStatMaxPayload = 1470 };

TALLYCAST_API int __cdecl Stat_Initialize();
TALLYCAST_API void __cdecl Stat_Terminate();
TALLYCAST_API int __cdecl Stat_IsAlive();
TALLYCAST_API int __cdecl Stat_Set_Product(int product, int subProduct);
TALLYCAST_API int __cdecl Stat_Set_P2SVersion(uint32_t version, uint32_t build);
TALLYCAST_API int __cdecl Stat_Set_P2PVersion(uint32_t version, uint32_t build);
TALLYCAST_API int __cdecl Stat_Set_P2P_UserID(uint32_t low, uint32_t high);
TALLYCAST_API int __cdecl Stat_Set_P2P_NetType(int32_t type);
TALLYCAST_API void __cdecl Stat_Task_Create(int kind);
TALLYCAST_API void __cdecl Stat_Task_Finish(int kind);
TALLYCAST_API void __cdecl Stat_Task_Error(int kind);
// 1 acknowledged; 0 not alive, no payload, longer than kStatMaxPayload, no answer within
// 600 ms or not an acknowledgement; 2 no bound socket; -1 reading the answer failed.
TALLYCAST_API int __cdecl Stat_Task_P2S(int type, int argument, const void* data, int length);
TALLYCAST_API int __cdecl Stat_Runtime_P2P_Update(const void* timing, const void* network, const void* counters,
                                                  const void* share);

typedef int(__cdecl* Stat_Initialize_Fn)();
typedef void(__cdecl* Stat_Terminate_Fn)();
typedef int(__cdecl* Stat_IsAlive_Fn)();
typedef int(__cdecl* Stat_Set_Product_Fn)(int, int);
typedef int(__cdecl* Stat_Set_P2SVersion_Fn)(uint32_t, uint32_t);
typedef int(__cdecl* Stat_Set_P2PVersion_Fn)(uint32_t, uint32_t);
typedef int(__cdecl* Stat_Set_P2P_UserID_Fn)(uint32_t, uint32_t);
typedef int(__cdecl* Stat_Set_P2P_NetType_Fn)(int32_t);
typedef void(__cdecl* Stat_Task_Create_Fn)(int);
typedef void(__cdecl* Stat_Task_Finish_Fn)(int);
typedef void(__cdecl* Stat_Task_Error_Fn)(int);
typedef int(__cdecl* Stat_Task_P2S_Fn)(int, int, const void*, int);
typedef int(__cdecl* Stat_Runtime_P2P_Update_Fn)(const void*, const void*, const void*, const void*);
