// The optional debug log p2sp_stat.log: time-stamped message lines and a dump of every
// payload sent, in 8-bit text with CR LF. One lock keeps lines whole across threads.
#pragma once

#include <cstdint>
#include <string>

namespace tally {

void OpenLog(const std::wstring& path);
void CloseLog();
// "[hh:mm:ss:mmm] text"
void LogMessage(const char* text);
// The payload decoded group by group, or "Error decode pack, code=N".
void LogPayload(const uint8_t* payload, uint32_t length);
// The dump's lines for a payload, without the log (for the log and its tests).
std::string PayloadDump(const uint8_t* payload, uint32_t length);

// Called from DllMain on unload (defined with the exports): closes the log, the socket and
// the socket layer; with processEnding only the log.
void UnloadLibrary(bool processEnding);

}  // namespace tally
