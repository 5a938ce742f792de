// Named events that the service's processes of one machine share (the game-library
// update, the desktop-library writers). Any signed-in user's process may wait on them and
// set or reset them; only SYSTEM and the administrators may do more.
#pragma once
#include <windows.h>

namespace gryd {

// The rights a process that did not create the event opens it with.
constexpr DWORD kSharedEventRights = SYNCHRONIZE | EVENT_MODIFY_STATE;

// Opens the event `name` (passed through KernelObjectName) with kSharedEventRights, or
// creates it (initially not signalled) with the access list above. `existed` tells which
// happened. Null when neither worked.
HANDLE OpenOrCreateSharedEvent(const wchar_t* name, bool manualReset, bool* existed);

}  // namespace gryd
