// SandboxConnection: holds the sandbox client's root interface for the service, keeps a
// keep-alive sink registered with it, and owns the game manager and the download worker.
// When the client cannot be reached the service runs the sandbox runtime setup and
// reports its outcome as events 401 to 406. The version text and the two version gates
// that other parts consult live here too.
#pragma once
#include <windows.h>

#include "game_manager.h"
#include "sandbox_sink.h"
#include "sandbox_version.h"
#include "zavo_client.h"

// {68B5CB12-F775-41B3-BB35-EB08224F30BD}
inline constexpr GUID IID_SandboxConnection = {
    0x68B5CB12, 0xF775, 0x41B3, {0xBB, 0x35, 0xEB, 0x08, 0x22, 0x4F, 0x30, 0xBD}};
// {BA9EE27E-E121-4B38-A3C7-654239B4667D}
inline constexpr GUID IID_SandboxKeepAliveSink = {
    0xBA9EE27E, 0xE121, 0x4B38, {0xA3, 0xC7, 0x65, 0x42, 0x39, 0xB4, 0x66, 0x7D}};

struct ISandboxConnection : public IUnknown {
    STDMETHOD(getVersion)(DWORD* major, DWORD* minor, DWORD* build) = 0;
    STDMETHOD(getGameManager)(IGrydGameManager** out) = 0;
    STDMETHOD(stop)() = 0;
    STDMETHOD(registerProcess)(UINT32 a, UINT32 b, UINT32 c, UINT32 d, UINT32 e) = 0;
};

namespace gryd {

// Connects for `service` (its IGrydCore) with the service's sandbox event sink; on
// failure runs the runtime setup, connects once more when it answered 0, and reports a
// lasting failure through `core` (events 401-406, the failure code as the parameter).
// S_OK with a new reference in `out`, else the last connect's failure.
HRESULT CreateSandboxConnection(IGrydCore* service, ISandboxEventSink* sink, IGrydCoreEventSink* core,
                                ISandboxConnection** out);

// Starts "<host program folder>zavo_setup.exe /S" through the shell (elevated on Vista and
// 7), waits for it to end and answers HKLM "SOFTWARE\Lorrow\zavo" "installstatus" (0 when
// absent); -4 when the program is missing or does not start.
int RunRuntimeSetup();

}  // namespace gryd
