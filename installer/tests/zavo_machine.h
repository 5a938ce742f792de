// A sandbox runtime laid out in the Wine prefix for CheckZavoSvcDLL: the runtime key, an
// install folder with service stand-ins (version 1.2.204.1) and a repair recorder, the
// three services, the four COM keys. Shared by the gtest suite and zavo_layout.exe, which
// lays it out for the installers the Python driver runs.
#pragma once
#include <string>
#include <vector>

namespace zavotest {

extern const wchar_t* const kServices[3];   // ZAVOSVC, ZAVOUPD, ZAVODRV
extern const wchar_t* const kFiles[3];      // zavosvc.exe, zavoupd.exe, zavodrv.sys
extern const wchar_t* const kComKeys[4];    // below HKLM\Software\Classes
constexpr wchar_t kRuntimeKey[] = L"Software\\Lorrow\\zavo";
constexpr wchar_t kAppsKey[] = L"SYSTEM\\CurrentControlSet\\services\\ZAVOSVC\\Apps";
constexpr wchar_t kRegisteredVersion[] = L"1.2.204.1";

// Lays the runtime out with `folder` as installdir; false with *error on the first failure.
bool LayOut(const std::wstring& folder, std::wstring* error);
// Stops and deletes the services and deletes the keys and the folder's files.
void Clear(const std::wstring& folder);

bool StartService(const wchar_t* name);
bool StopService(const wchar_t* name);
// The service's current state, 0 when it cannot be queried.
unsigned long ServiceState(const wchar_t* name);
bool DeleteService(const wchar_t* name);

bool SetMachineString(const std::wstring& key, const wchar_t* name, const std::wstring& value);
bool DeleteMachineValue(const std::wstring& key, const wchar_t* name);
bool DeleteMachineTree(const std::wstring& key);

}  // namespace zavotest
