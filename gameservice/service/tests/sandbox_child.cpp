// Computes the sandbox version gates in a fresh process (they are kept for its life):
// exit code bit 0 the "path" gate, bit 1 "initial_blocks_server", bit 2 "app_data_server";
// 100 when a second look, after the client's version changed, answers otherwise.
#include <windows.h>

#include <cstdio>

#include "sandbox_connection.h"

int wmain() {
    const int first = gryd::SandboxHasAppPathProperty() | gryd::SandboxHasInitialBlocksProperty() << 1 |
                      gryd::SandboxHasAppDataServerProperty() << 2;
    wchar_t script[MAX_PATH * 2];
    const DWORD n = GetEnvironmentVariableW(L"ZAVOCLIENT_SCRIPT", script, MAX_PATH * 2);
    if (n && n < MAX_PATH * 2) {
        FILE* f = _wfopen(script, L"ab");
        if (f) {
            fputs("\nversion=9.9.9\n", f);
            fclose(f);
        }
    }
    const int second = gryd::SandboxHasAppPathProperty() | gryd::SandboxHasInitialBlocksProperty() << 1 |
                       gryd::SandboxHasAppDataServerProperty() << 2;
    return first == second ? first : 100;
}
