// Programs, processes, modules, services, windows, privileges and libraries: the
// system-facing part of the update family's common library.
#pragma once

#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "zel/settings_text.h"

namespace ZELUP {
namespace Zel {

// 0 on success, else the system error code.
DWORD RunProcess(bool show, const wchar_t* program, const wchar_t* parameters, bool wait, DWORD* exitCode);
int ShellOpen(const wchar_t* program, const wchar_t* parameters);
int Random100();

// Image name (or full path) -> process id; a name occurs once per distinct id.
using ProcessNameMap = std::multimap<std::wstring, DWORD, NoCaseLess>;
// Lower-cased module path -> id of a process that has it loaded.
using ModuleOwnerMap = std::multimap<std::wstring, DWORD, NoCaseLess>;

int ListProcessesByName(ProcessNameMap* out);
int ListProcessesByPath(ProcessNameMap* out);
int ListModulesOf(const DWORD* ids, size_t count, ModuleOwnerMap* out);
int FindProcessesUsingModules(const std::vector<DWORD>* ids, const std::vector<std::wstring>& modules,
                              ProcessNameMap* out);
int HasVisibleWindow(DWORD processId);
int FlashWindowOf(HWND window, DWORD timeout);
int StopFlashWindow(HWND window);
struct FlashProcessWindowsParam {
    DWORD processId;
    DWORD timeout;
    int flash;  // 1: flash, 0: stop flashing
};
BOOL CALLBACK FlashProcessWindows(HWND window, LPARAM param);  // param: FlashProcessWindowsParam*

// Service polls give up after this long (a service that stays pending would hold us forever).
constexpr DWORD kServicePollLimitMs = 30000;
int StartServiceAndWait(SC_HANDLE* manager, const wchar_t* name);
int StopServiceAndWait(SC_HANDLE* manager, const wchar_t* name);

int EnableDebugPrivilege();
int MakeOpenSecurityAttributes(SECURITY_ATTRIBUTES** out);
void FreeSecurityAttributes(SECURITY_ATTRIBUTES* attributes);
int IsSystemAccount();

HRESULT GetClassObject(HMODULE module, REFIID iid, void** object);
HRESULT LoadClassObject(const wchar_t* path, HMODULE* module, REFIID iid, void** object);
void UnloadClassObject(IUnknown* object, HMODULE module);
int LoadNtFunctions();
int LoadPsapiFunctions();

}  // namespace Zel
}  // namespace ZELUP
