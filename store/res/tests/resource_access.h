// Reading the store's compiled resources back the way the skin loader does: from the
// running module, by type name and id, without naming a language.
#pragma once

#include <windows.h>

#include <string>

#include "tinyxml.h"

namespace store_res_test {

constexpr WORD kSkinLanguage = 2052;

// The bytes of resource `id` of type `type` ("XML", "PNG" or RT_BITMAP), or false.
bool ReadResource(int id, const wchar_t* type, std::string* bytes);

// True when resource `id` of `type` exists under the skin language itself.
bool HasResourceInSkinLanguage(int id, const wchar_t* type);

// Parses XML resource `id` (UTF-8, blanks kept) into `doc`; false with `error` filled.
bool LoadXmlResource(int id, TiXmlDocument* doc, std::string* error);

struct ImageSize {
  int width = 0;
  int height = 0;
  int bits = 0;  // bits per pixel; 0 when not known (PNG)
};

// Size of PNG resource `id` from its header; false when missing or not a PNG.
bool PngResourceSize(int id, ImageSize* size);

// Size and depth of bitmap resource `id` as the bitmap pool would load it.
bool BitmapResourceSize(int id, ImageSize* size);

}  // namespace store_res_test
