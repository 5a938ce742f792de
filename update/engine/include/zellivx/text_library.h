// The binding of the outside text library zelupco.dll: the module holder, its language object
// (texts by number and key, and the session log's sink), its filter object and the per-product
// group objects that the apply stage notifies. Process-wide and not locked: set up and torn
// down on the thread that starts and stops logging, used by the stage threads in between.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "zellivx/zelupco.h"

namespace ZELUP {

namespace TextLibrary {
// Loads zelupco.dll from the folder of this module (or of the program when that cannot be had).
int Load();
// The same from a given folder (with its trailing backslash).
int LoadFrom(const std::wstring& folder);
// Unloads it unless objects are still taken from it (then logs and keeps it); 0 when not loaded.
int Free();
HMODULE Module();
bool IsLoaded();
int Users();
void AddUser();
void RemoveUser();
}  // namespace TextLibrary

namespace LangText {
int Init();
// Calls Uninitialize, releases the object and removes its user.
void Shutdown();
bool IsReady();
IZelLangCall* Object();
int GetTextById(std::wstring* out, int number);
int GetTextByKey(std::wstring* out, const wchar_t* key);
}  // namespace LangText

int TakeFilter();
// 1 exactly when the filter's QueryValue gave 0; 0 when the filter was not taken.
int QueryFilter(const wchar_t* name, void* data);
int SetFilterValue(const wchar_t* name, const wchar_t* value);
// Releases the filter and removes its user.
void ReleaseFilter();

namespace GroupFileSet {
// The selection that stands for no product.
inline const void* NoProduct() { return reinterpret_cast<const void*>(static_cast<uintptr_t>(404)); }
int Activate();
// Takes a group object for the product and loads LogModule + UpdateSvr + ".kid" into it.
int AddProduct(const void* context, const std::wstring& logModule, const std::wstring& updateSvr);
int EnterProduct(const void* context);
int LeaveProduct(const void* context);
// NotifyFile on the selected product's object; 0 without one.
int NotifyFile(const wchar_t* path);
int Deactivate();
bool IsActive();
size_t Count();
}  // namespace GroupFileSet

}  // namespace ZELUP
