/*
 * ReadResource copies a resource out of the running module, and the XML and PNG readers work on
 * that copy, while bitmaps go through LoadImageW. Failure is reported as false, and the size
 * structures are written only on success.
 */
#include "resource_access.h"

#include <cstring>

namespace store_res_test {

namespace {

HRSRC Find(int id, const wchar_t* type) {
  return FindResourceW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id), type);
}

uint32_t BigEndian32(const unsigned char* p) {
  // Widening each byte before the shift keeps the top one out of a sign bit. The bytes 0, 0, 1, 59
  // give 256 + 59 = 315.
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

}  // namespace

bool ReadResource(int id, const wchar_t* type, std::string* bytes) {
  HMODULE module = GetModuleHandleW(nullptr);
  HRSRC found = Find(id, type);
  if (!found) return false;
  DWORD size = SizeofResource(module, found);
  HGLOBAL loaded = LoadResource(module, found);
  const void* data = loaded ? LockResource(loaded) : nullptr;
  // An empty resource counts as missing, so callers never get true with no bytes.
  if (!data || size == 0) return false;
  bytes->assign(static_cast<const char*>(data), size);
  return true;
}

bool HasResourceInSkinLanguage(int id, const wchar_t* type) {
  return FindResourceExW(GetModuleHandleW(nullptr), type, MAKEINTRESOURCEW(id), kSkinLanguage) != nullptr;
}

bool LoadXmlResource(int id, TiXmlDocument* doc, std::string* error) {
  std::string bytes;
  if (!ReadResource(id, L"XML", &bytes)) {
    *error = "missing";
    return false;
  }
  // The string table's texts begin and end with blanks that must survive parsing.
  TiXmlBase::SetCondenseWhiteSpace(false);
  // Parse reads up to a terminator, which the std::string copy supplies.
  doc->Parse(bytes.c_str(), nullptr, TIXML_ENCODING_UTF8);
  if (doc->Error()) {
    *error = std::string(doc->ErrorDesc()) + " at row " + std::to_string(doc->ErrorRow()) + ", column " +
             std::to_string(doc->ErrorCol());
    return false;
  }
  return true;
}

bool PngResourceSize(int id, ImageSize* size) {
  std::string bytes;
  // The fields read below end at byte 24: signature 8, chunk length 4, chunk type 4, width 4 and
  // height 4.
  if (!ReadResource(id, L"PNG", &bytes) || bytes.size() < 24) return false;
  static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  if (std::memcmp(p, kSignature, 8) != 0 || std::memcmp(p + 12, "IHDR", 4) != 0) return false;
  size->width = int(BigEndian32(p + 16));
  size->height = int(BigEndian32(p + 20));
  size->bits = 0;
  return true;
}

bool BitmapResourceSize(int id, ImageSize* size) {
  // LR_CREATEDIBSECTION keeps the bitmap's own colour depth instead of converting it to the
  // screen's, so the bits reported below are the resource's.
  HBITMAP bitmap = static_cast<HBITMAP>(
      LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
  if (!bitmap) return false;
  BITMAP info{};
  bool ok = GetObjectW(bitmap, sizeof(info), &info) == sizeof(info);
  DeleteObject(bitmap);
  if (!ok) return false;
  size->width = info.bmWidth;
  size->height = info.bmHeight < 0 ? -info.bmHeight : info.bmHeight;
  size->bits = info.bmBitsPixel;
  return true;
}

}  // namespace store_res_test
