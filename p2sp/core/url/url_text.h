// Text routines of URL handling: escapes, safe file names, extensions, unique names, size
// texts and the small helpers the rest of the download core shares. URLs are 8-bit texts;
// names and paths that reach the file system are wide.
#pragma once

#include <cstdint>
#include <list>
#include <string>

namespace p2s {

std::string EscapeUtf8(const std::string& text);
std::string UnescapeUtf8(const std::string& text);
std::string UnescapeBytes(const std::string& text);
std::string UnescapeAuto(const std::string& text);
// Replaces the characters no file name may hold, drops line breaks and trailing dots and
// blanks, and keeps a name from naming a device (CON, NUL, COM1, ...) or starting with ".".
void SanitizeFileName(std::string* name);
bool IsReservedDeviceName(const std::string& name);

int UniqueFileName(const std::wstring& directory, std::wstring* name);
std::wstring FileExtension(const std::wstring& name);
bool IsPageName(const std::wstring& name);
bool IsTextPageExtension(const std::wstring& extension);
void ReplaceExtension(std::wstring* name, const std::wstring& extension);
std::wstring SizeText(int64_t bytes);
std::wstring UnitText(int64_t bytes);
std::wstring ModuleFilePath(const std::wstring& name);
void TrimText(std::string* text);
void ToLowerText(std::string* text);
void ToUpperText(std::string* text);
void HexToBytes(const std::string& text, unsigned char* bytes, size_t n);
std::string BytesToHex(const unsigned char* bytes, size_t n);
std::wstring Ipv4Text(uint32_t address);
std::wstring NumberTag(int value);
bool IsEmptyText(const std::wstring& text);
int SplitByTab(const std::string& text, std::list<std::string>* out);

// Case-insensitive search; npos when absent.
size_t FindNoCase(const std::string& text, const std::string& part);
bool StartsWithNoCase(const std::string& text, const char* prefix);
void ReplaceAll(std::string* text, const std::string& from, const std::string& to);

// Code-page conversions.
std::string WideToAnsi(const std::wstring& text);
std::wstring AnsiToWide(const std::string& text);
std::string WideToCodePage(const std::wstring& text, unsigned codePage);
std::wstring CodePageToWide(const std::string& text, unsigned codePage);

}  // namespace p2s
