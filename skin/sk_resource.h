// Where the skin's data comes from and the process-wide pools that hold what was read:
// strings, fonts, bitmaps, PNG images, skins and styles, plus the element registry.
// The pools are created on first use and live until the process ends; callers borrow
// what they are given and never free it. Everything but SkWndHandleMap is UI-thread only.
#pragma once

#include <windows.h>

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace Gdiplus {
class Image;
}
class CSkSkinBase;
class CSkWindow;
class SkStyle;
class TiXmlDocument;

// Resources are read from the program's own module; a skin folder, when set, holds files
// "<id>.<type>" that take precedence, and a resource module is tried for bitmaps first.
struct SkSkinSource {
    std::wstring skinFolder;
    HMODULE resourceModule = nullptr;
    static SkSkinSource& Instance();
};

// Reads resource `id` of `type` ("xml", "png") into `buffer` (a terminating zero
// follows the bytes in the buffer's storage). True when the buffer was filled.
bool SkLoadResourceData(int id, std::string* buffer, const char* type);

// Parses UTF-8 XML (a byte-order mark may precede it); false on a parse error.
bool SkParseXml(const char* utf8, TiXmlDocument* doc);
// Parses UTF-8 XML with TinyXML's whitespace condensing off, so that texts keep their
// leading, trailing and repeated blanks. False on a parse error.
bool SkParseXmlKeepingBlanks(const char* utf8, TiXmlDocument* doc);

class SkString {
public:
    static SkString& Instance();
    // Loads XML resource `id` (root `string`, entries `s` with `id`); false when missing,
    // unparsable or of another root.
    bool LoadXml(int id);
    bool LoadFromResource(int id) { return LoadXml(id); }
    // Loads the same grammar from UTF-8 text.
    bool LoadText(const char* utf8);
    // The text of an id, or null; valid until the id is defined again.
    const wchar_t* Get(int id) const;
    void Set(int id, const std::wstring& text) { table_[id] = text; }

private:
    std::unordered_map<int, std::wstring> table_;
};

// Font keys: bit 0 italic, bit 1 underline, bit 2 bold, bits 8-15 a signed size step.
using SkFontKey = WORD;

class SkFontPool {
public:
    static SkFontPool& Instance();
    void SetDefaultFont(const wchar_t* face, int height);
    // Cached on first use; null when the font cannot be created (retried next time).
    HFONT GetFont(SkFontKey key);
    // A new font from the base description; the caller owns it.
    HFONT CreateFont(bool bold, bool underline, bool italic, int sizeStep) const;
    const LOGFONTW& BaseFont() const { return base_; }

private:
    SkFontPool();
    void BuildBase();
    LOGFONTW base_ = {};
    std::wstring face_ = L"Tahoma";
    int height_ = -11;
    std::unordered_map<SkFontKey, HFONT> fonts_;
};

class SkBmpPool {
public:
    static SkBmpPool& Instance();
    // Cached on first success; null when it cannot be loaded (tried again next time).
    HBITMAP GetBitmap(int id);

private:
    std::unordered_map<int, HBITMAP> bitmaps_;
};

class SkPngPool {
public:
    static SkPngPool& Instance();
    // Cached on first use, also when the bytes do not decode (the image then draws nothing).
    Gdiplus::Image* GetPng(int id);
    ~SkPngPool();

private:
    SkPngPool();
    ULONG_PTR token_ = 0;
    std::unordered_map<int, Gdiplus::Image*> images_;
};

class SkSkinPool {
public:
    static SkSkinPool& Instance();
    // Loads XML resource `id` (root `skins`); replaces every skin of the pool.
    bool LoadXml(int id);
    bool LoadText(const char* utf8);
    CSkSkinBase* GetSkin(const char* name) const;
    size_t Count() const { return skins_.size(); }
    ~SkSkinPool();

private:
    void Clear();
    std::unordered_map<std::string, CSkSkinBase*> skins_;
};

class SkStylePool {
public:
    static SkStylePool& Instance();
    // Loads XML resource `id` (root `style`, children `class`).
    bool LoadXml(int id);
    bool LoadText(const char* utf8);
    // The named style, else the default style (empty name); never null.
    const SkStyle* GetStyle(const char* name);
    bool HasStyle(const char* name) const;

private:
    std::unordered_map<std::string, std::unique_ptr<SkStyle>> styles_;
};

// Handles of elements (from 1, never reused) and the radio groups, under one lock.
class SkWndHandleMap {
public:
    static SkWndHandleMap& Instance();
    DWORD Register(CSkWindow* wnd);
    bool Unregister(DWORD handle);
    CSkWindow* GetWindow(DWORD handle);

    // Radio groups: group name -> handles in order of joining.
    void JoinGroup(const std::string& group, DWORD handle);
    void LeaveGroup(const std::string& group, DWORD handle);
    // Calls f(handles) under the lock; f must not call out to elements that lock again.
    template <typename F>
    void WithGroup(const std::string& group, F f) {
        Guard g(&cs_);
        auto it = groups_.find(group);
        static const std::vector<DWORD> empty;
        f(it == groups_.end() ? empty : it->second);
    }

private:
    SkWndHandleMap();
    struct Guard {
        explicit Guard(CRITICAL_SECTION* cs) : cs_(cs) { EnterCriticalSection(cs_); }
        ~Guard() { LeaveCriticalSection(cs_); }
        CRITICAL_SECTION* cs_;
    };
    CRITICAL_SECTION cs_;
    DWORD counter_ = 0;
    std::unordered_map<DWORD, CSkWindow*> map_;
    std::unordered_map<std::string, std::vector<DWORD>> groups_;
};

// Loads the program's skin: strings 102, default font from string 0 at height -12,
// skins 100, styles 101.
void SkLoadSkinResources();
// The same steps for programs whose resource ids differ.
bool SkLoadSkinDefinitions(int id);
bool SkLoadStyles(int id);
