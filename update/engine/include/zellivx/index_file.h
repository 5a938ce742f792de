// Update index files: the INI-like text of one index, loaded into `KIndexFile`; the version
// forms that entries and installed files carry; the path macros of destination folders; and
// the small readers that the analysis and the index download use on index texts.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "zel/settings_text.h"
#include "zellivx/index_entry.h"

namespace ZELUP {

// Longest "Ver" and "C" that an entry keeps; longer ones drop the entry.
constexpr size_t kIndexShortText = 19;

class KIndexFile {
public:
    // Empty path: false. A missing or empty file loads as an empty index.
    bool Load(const std::wstring& path);
    bool Unload();
    bool First();
    bool Next(IndexEntry* out);
    bool Find(const std::wstring& name, IndexEntry* out) const;

    bool Loaded() const { return loaded_; }
    bool WasUtf16() const { return utf16_; }
    size_t Count() const { return entries_.size(); }
    // Parses a text as Load does after decoding (tests and the signature readers).
    void ParseText(const std::wstring& text);

private:
    using Map = std::map<std::wstring, IndexEntry, Zel::NoCaseLess>;
    bool loaded_ = false;
    bool utf16_ = false;
    std::wstring path_;
    Map entries_;
    Map::const_iterator cursor_;
    bool cursorValid_ = false;
};

// Four dot-separated numbers a.b.c.d: high = a*65536+b, low = c*65536+d. 0 when the four
// numbers sum to 0 ("no version").
bool ReadVersionText(const std::wstring& text, uint32_t* high, uint32_t* low);
std::wstring PackedVersionText(uint32_t high, uint32_t low);
// (high, low) compared unsigned, high first: -1, 0 or 1.
int CompareVersions(uint32_t aHigh, uint32_t aLow, uint32_t bHigh, uint32_t bLow);

// Method 0 version resource, 1 the 148-byte header, 2 the signature database header; any
// other method answers true with 0.0. False for a missing file or a folder.
bool ReadFileVersion(const std::wstring& path, int method, uint32_t* high, uint32_t* low);
// "Ver" as y.m.d against the file's last-write date in local time.
bool DateIsNewer(const std::wstring& path, const std::wstring& ver);
// "FILEVERSION" followed by comma-separated numbers in the file's first 1 MiB, against the
// dot-separated numbers of `ver`: -1 the file is older, 0 equal (or not found), 1 newer.
int CompareFileVersionText(const std::wstring& ver, const std::wstring& path);

// The folders the destination macros name.
struct MacroFolders {
    std::wstring temp, system, windows, commonData;
};
MacroFolders EnvironmentMacroFolders();
// The destination folder of "LP" with a trailing backslash.
std::wstring ExpandPathMacros(const std::wstring& value, const std::wstring& programFolder,
                              const MacroFolders& folders);
std::wstring ExpandPathMacros(const std::wstring& value, const std::wstring& programFolder);

bool IsXmlFile(const std::wstring& path);
// The throttled CRC checks: 50 ms after each 153,600 bytes in automatic runs that may sleep.
bool FileMatchesCrc(const std::wstring& path, const std::wstring& crcText);
uint32_t BufferCrc(const void* data, size_t length);

// Index readers (section "info", "diff", "COMMENT" of a ".txt" index).
int IndexChildCount(const std::wstring& indexPath);
std::wstring IndexChildFolder(const std::wstring& indexPath, int i);
std::wstring IndexChildDigest(const std::wstring& indexPath, int i);
int IndexItemCount(const std::wstring& indexPath);
// "oem/" -> (true, OEM folder name); "lang/" -> (true, language + "/"); else (false, "").
bool IndexFolderFilter(const std::wstring& relativeFolder, std::wstring* name);
// Whether child folder `child` passes the filter of its parent's relative folder.
bool ChildPassesFilter(const std::wstring& relativeFolder, const std::wstring& child);

// Path texts from an index that must stay below their root: no drive, UNC or leading
// separator, no ".." part, no part of only dots and spaces. An empty text passes.
bool IsContainedRelativePath(const std::wstring& text);
// `folder` with its "." and ".." parts resolved lies at or below one of the roots.
bool FolderLiesBelow(const std::wstring& folder, const std::wstring& root);
// Resolves "." and ".." parts; false when ".." climbs above the drive, or when a part after
// the drive or share holds a ':' (on NTFS that names a stream, not a folder).
bool NormalizeFolder(const std::wstring& folder, std::wstring* out);
// The folders the engine writes files into: the product folders given, and the macro folders.
// An entry's destination, and a record item's target, must lie below one of them.
bool LiesBelowDestinationRoots(const std::wstring& folder, const std::vector<std::wstring>& programFolders,
                               const MacroFolders& macros);

}  // namespace ZELUP
