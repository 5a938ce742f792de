/*
 * Routes diagnostics, debug lines and sends through three replaceable function pointers. They are
 * atomic, so a setter may swap one while other threads call through it. A null argument selects
 * the default, so the pointers are never null.
 */
#include "net_diag.h"

#include <windows.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace zavoupd {
namespace {

void stdoutSink(const char* text) {
    fputs(text, stdout);
    fflush(stdout);
}

void debuggerSink(const char* text) { OutputDebugStringA(text); }

std::atomic<TextSink> g_diag{stdoutSink};
std::atomic<TextSink> g_debug{debuggerSink};
std::atomic<SendFunction> g_send{::send};

}  // namespace

void netDiag(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    // Text beyond 511 characters is cut.
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    g_diag.load()(text);
}

void netDebug(const char* text) { g_debug.load()(text); }

TextSink setDiagSink(TextSink sink) { return g_diag.exchange(sink ? sink : stdoutSink); }
TextSink setDebugSink(TextSink sink) { return g_debug.exchange(sink ? sink : debuggerSink); }

int netSend(SOCKET s, const char* bytes, int count) { return g_send.load()(s, bytes, count, 0); }

SendFunction setSendFunction(SendFunction fn) { return g_send.exchange(fn ? fn : ::send); }

}  // namespace zavoupd
