// Where the download layer's reports go. HTTP diagnostics are printf lines on standard output
// (seen in console runs); debug lines go to the debugger. Both sinks can be replaced, so tests
// read what a run reported, and every send() passes one seam that a test can count.
#pragma once

#include <winsock2.h>

namespace zavoupd {

using TextSink = void (*)(const char* text);

// Formats like printf and hands the text to the diagnostics sink (standard output by default).
void netDiag(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Hands one debug line to the debug sink (OutputDebugStringA by default).
void netDebug(const char* text);

// Replace a sink; null restores the default. Gives the previous one.
TextSink setDiagSink(TextSink sink);
TextSink setDebugSink(TextSink sink);

using SendFunction = int(WSAAPI*)(SOCKET, const char*, int, int);
// Every send of the client goes through here.
int netSend(SOCKET s, const char* bytes, int count);
// Replace the send seam (null restores ::send). Gives the previous one.
SendFunction setSendFunction(SendFunction fn);

}  // namespace zavoupd
