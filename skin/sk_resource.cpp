/*
 * Finds skin data by number and keeps what was made from it in process-wide pools. XML and PNG
 * bytes come through SkLoadResourceData, which tries the skin folder and then the program's
 * module; bitmaps follow a similar path through LoadImageW. Lookups return what is cached, so
 * SkSkinSource has to be filled in before the first request. The singletons are allocated with new
 * and never deleted, so borrowed pointers survive static destruction at exit. The handle map is
 * separate: it ties numbers to elements under a critical section.
 */
#include "sk_resource.h"

#include <objidl.h>
#include <gdiplus.h>
#include <tinyxml.h>

#include <cstdio>

#include "sk_object.h"
#include "sk_value.h"

namespace {

// Opens a skin-folder file "<folder>\<id>.<ext>"; the whole file or nothing.
bool ReadSkinFolderFile(const std::wstring& folder, int id, const char* ext, std::string* out) {
    wchar_t path[MAX_PATH * 2];
    // _snwprintf writes no terminator when the path fills the space, so the last slot is zeroed by
    // hand.
    _snwprintf(path, MAX_PATH * 2 - 1, L"%ls\\%d.%hs", folder.c_str(), id, ext);
    path[MAX_PATH * 2 - 1] = 0;
    HANDLE f = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    bool ok = false;
    LARGE_INTEGER size;
    // An empty file, or one of 256 MB or more, is refused, so the caller falls back to the
    // module's resource.
    if (GetFileSizeEx(f, &size) && size.QuadPart > 0 && size.QuadPart < 0x10000000) {
        DWORD n = static_cast<DWORD>(size.QuadPart), got = 0;
        out->assign(n, '\0');
        // A short read counts as failure, and the partial bytes are cleared below.
        ok = ReadFile(f, &(*out)[0], n, &got, nullptr) && got == n;
    }
    CloseHandle(f);
    if (!ok) out->clear();
    return ok;
}

}  // namespace

SkSkinSource& SkSkinSource::Instance() {
    static SkSkinSource* s = new SkSkinSource;
    return *s;
}

bool SkLoadResourceData(int id, std::string* buffer, const char* type) {
    buffer->clear();
    const SkSkinSource& src = SkSkinSource::Instance();
    if (!src.skinFolder.empty() && ReadSkinFolderFile(src.skinFolder, id, type, buffer)) return true;
    std::wstring wtype = SkUtf8ToWide(type);
    HMODULE mod = GetModuleHandleW(nullptr);
    HRSRC res = FindResourceW(mod, MAKEINTRESOURCEW(id), wtype.c_str());
    if (!res) return false;
    DWORD size = SizeofResource(mod, res);
    if (!size) return false;
    HGLOBAL h = LoadResource(mod, res);
    const void* p = h ? LockResource(h) : nullptr;
    if (!p) return false;
    buffer->reserve(size + 1);
    buffer->assign(static_cast<const char*>(p), size);
    return true;
}

// ---- strings ----------------------------------------------------------------------------

SkString& SkString::Instance() {
    static SkString* s = new SkString;
    return *s;
}

bool SkString::LoadXml(int id) {
    std::string data;
    if (!SkLoadResourceData(id, &data, "xml")) return false;
    return LoadText(data.c_str());
}

bool SkParseXml(const char* utf8, TiXmlDocument* doc) {
    // Null is parsed as an empty text, which TinyXML reports as an error.
    doc->Parse(utf8 ? utf8 : "", nullptr, TIXML_ENCODING_UTF8);
    return !doc->Error();
}

bool SkParseXmlKeepingBlanks(const char* utf8, TiXmlDocument* doc) {
    // TinyXML's switch is process-wide; it is put back at once (UI thread only).
    const bool condense = TiXmlBase::IsWhiteSpaceCondensed();
    TiXmlBase::SetCondenseWhiteSpace(false);
    const bool parsed = SkParseXml(utf8, doc);
    TiXmlBase::SetCondenseWhiteSpace(condense);
    return parsed;
}

// Adds to the table rather than replacing it: a repeated id overwrites the earlier text, and input
// that fails to parse or has another root leaves the table untouched.
bool SkString::LoadText(const char* utf8) {
    // Texts keep their leading and trailing blanks (several store texts begin with one).
    TiXmlDocument doc;
    if (!SkParseXmlKeepingBlanks(utf8, &doc)) return false;
    const TiXmlElement* root = doc.RootElement();
    if (!root || strcmp(root->Value(), "string") != 0) return false;
    for (const TiXmlElement* s = root->FirstChildElement("s"); s; s = s->NextSiblingElement("s")) {
        const char* idText = s->Attribute("id");
        if (!idText) continue;
        table_[SkParseInt(idText)] = SkUtf8ToWide(s->GetText());
    }
    return true;
}

const wchar_t* SkString::Get(int id) const {
    auto it = table_.find(id);
    return it == table_.end() ? nullptr : it->second.c_str();
}

// Replaces references of the form %str12% by the string with that id. In A%str12%B the marker is
// at 1, the digits start at 5 and the closing sign is at 7, so seven characters are replaced. An
// unknown id becomes empty text.
std::wstring SkExpandStringRefs(const std::wstring& text) {
    static const wchar_t kMarker[] = L"%str";
    std::wstring out = text;
    size_t from = 0;
    for (;;) {
        size_t at = out.find(kMarker, from);
        if (at == std::wstring::npos) break;
        size_t p = at + 4;
        long id = 0;
        size_t digits = 0;
        while (p < out.size() && out[p] >= L'0' && out[p] <= L'9') {
            // The cap keeps the number within a 32-bit long: 99999999 can still grow to 999999999,
            // after which further digits are consumed but not added.
            if (id < 100000000) id = id * 10 + (out[p] - L'0');
            ++p;
            ++digits;
        }
        // A malformed reference ends the scan, and the rest of the text is returned as it stands.
        if (digits == 0 || id <= 0 || p >= out.size() || out[p] != L'%') break;
        const wchar_t* s = SkString::Instance().Get(static_cast<int>(id));
        std::wstring ins = s ? s : L"";
        out.replace(at, p + 1 - at, ins);
        // Scanning resumes after the inserted text, so a string that contains a reference, even to
        // itself, cannot cause an endless loop.
        from = at + ins.size();
    }
    return out;
}

// ---- fonts ------------------------------------------------------------------------------

SkFontPool& SkFontPool::Instance() {
    static SkFontPool* p = new SkFontPool;
    return *p;
}

SkFontPool::SkFontPool() {
    BuildBase();
    fonts_[0] = CreateFontIndirectW(&base_);
}

// Takes the stock GUI font for the fields not set here, such as the character set. A face name
// longer than 31 characters is cut.
void SkFontPool::BuildBase() {
    LOGFONTW lf = {};
    GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof(lf), &lf);
    lstrcpynW(lf.lfFaceName, face_.c_str(), LF_FACESIZE);
    lf.lfHeight = height_;
    lf.lfQuality = ANTIALIASED_QUALITY;
    base_ = lf;
}

// Replaces only the key 0 font; others already cached keep the old face and height, so call this
// before they are requested. The old handle is deleted, so key 0 must be fetched again afterwards.
void SkFontPool::SetDefaultFont(const wchar_t* face, int height) {
    face_ = face ? face : L"";
    height_ = height;
    BuildBase();
    HFONT font = CreateFontIndirectW(&base_);
    HFONT old = fonts_[0];
    fonts_[0] = font;
    if (old && old != font) DeleteObject(old);
}

HFONT SkFontPool::CreateFont(bool bold, bool underline, bool italic, int sizeStep) const {
    LOGFONTW lf = base_;
    lf.lfWeight = bold ? FW_BOLD : FW_NORMAL;
    lf.lfUnderline = underline ? 1 : 0;
    lf.lfItalic = italic ? 1 : 0;
    // A negative height counts character size, so subtracting enlarges the font: base -11 with
    // step 2 gives -13.
    lf.lfHeight = base_.lfHeight - sizeStep;
    return CreateFontIndirectW(&lf);
}

HFONT SkFontPool::GetFont(SkFontKey key) {
    auto it = fonts_.find(key);
    if (it != fonts_.end() && it->second) return it->second;
    // Key 0 is the base font as it stands; CreateFont would force its weight to normal.
    if (key == 0) {
        HFONT f = CreateFontIndirectW(&base_);
        if (f) fonts_[0] = f;
        return f;
    }
    // The cast restores the sign of the step: key 0xFF04 is bold with step -1, so a base of -11
    // gives -10.
    HFONT f = CreateFont((key & 4) != 0, (key & 2) != 0, (key & 1) != 0, static_cast<signed char>(key >> 8));
    if (f) fonts_[key] = f;
    return f;
}

// ---- bitmaps ----------------------------------------------------------------------------

SkBmpPool& SkBmpPool::Instance() {
    static SkBmpPool* p = new SkBmpPool;
    return *p;
}

HBITMAP SkBmpPool::GetBitmap(int id) {
    auto it = bitmaps_.find(id);
    if (it != bitmaps_.end()) return it->second;
    const SkSkinSource& src = SkSkinSource::Instance();
    HBITMAP bmp = nullptr;
    // DIB sections keep 32-bit pixels intact for the alpha mode.
    if (!src.skinFolder.empty()) {
        wchar_t path[MAX_PATH * 2];
        _snwprintf(path, MAX_PATH * 2 - 1, L"%ls\\%d.bmp", src.skinFolder.c_str(), id);
        path[MAX_PATH * 2 - 1] = 0;
        bmp = static_cast<HBITMAP>(LoadImageW(nullptr, path, IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE | LR_CREATEDIBSECTION));
    }
    if (!bmp && src.resourceModule)
        bmp = static_cast<HBITMAP>(LoadImageW(src.resourceModule, MAKEINTRESOURCEW(id), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
    if (!bmp)
        bmp = static_cast<HBITMAP>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
    if (bmp) bitmaps_[id] = bmp;
    return bmp;
}

// ---- PNG images -------------------------------------------------------------------------

SkPngPool& SkPngPool::Instance() {
    static SkPngPool* p = new SkPngPool;
    return *p;
}

SkPngPool::SkPngPool() {
    Gdiplus::GdiplusStartupInput input;  // version 1, no debug callback, nothing suppressed
    Gdiplus::GdiplusStartup(&token_, &input, nullptr);
}

SkPngPool::~SkPngPool() {
    for (auto& kv : images_) delete kv.second;
    images_.clear();
    if (token_) Gdiplus::GdiplusShutdown(token_);
}

Gdiplus::Image* SkPngPool::GetPng(int id) {
    auto it = images_.find(id);
    if (it != images_.end()) return it->second;
    std::string data;
    // The result is not checked: after a failed load the buffer is empty, and an image that draws
    // nothing is cached under the id.
    SkLoadResourceData(id, &data, "png");
    // The image may keep reading from its stream, so the block stays for the process.
    HGLOBAL block = GlobalAlloc(GMEM_FIXED, data.size() ? data.size() : 1);
    if (!block) return nullptr;
    if (!data.empty()) memcpy(block, data.data(), data.size());
    IStream* stream = nullptr;
    Gdiplus::Image* img = nullptr;
    // FALSE leaves the block alone when the stream is released.
    if (SUCCEEDED(CreateStreamOnHGlobal(block, FALSE, &stream)) && stream) {
        ULARGE_INTEGER sz;
        sz.QuadPart = data.size();
        // The block may be larger than requested, so the stream is cut to the real byte count.
        stream->SetSize(sz);
        img = new Gdiplus::Image(stream);  // GdiplusBase allocates through GdipAlloc
        stream->Release();
    }
    if (img) images_[id] = img;
    return img;
}

// ---- element handles --------------------------------------------------------------------

SkWndHandleMap& SkWndHandleMap::Instance() {
    static SkWndHandleMap* m = new SkWndHandleMap;
    return *m;
}

SkWndHandleMap::SkWndHandleMap() { InitializeCriticalSection(&cs_); }

// Stores a borrowed pointer, so an element must be unregistered before it is deleted. Counting
// starts at 1, which leaves 0 to mean no element.
DWORD SkWndHandleMap::Register(CSkWindow* wnd) {
    if (!wnd) return 0;
    Guard g(&cs_);
    DWORD h = ++counter_;
    map_[h] = wnd;
    return h;
}

bool SkWndHandleMap::Unregister(DWORD handle) {
    Guard g(&cs_);
    return map_.erase(handle) != 0;
}

CSkWindow* SkWndHandleMap::GetWindow(DWORD handle) {
    if (!handle) return nullptr;
    Guard g(&cs_);
    auto it = map_.find(handle);
    return it == map_.end() ? nullptr : it->second;
}

void SkWndHandleMap::JoinGroup(const std::string& group, DWORD handle) {
    Guard g(&cs_);
    groups_[group].push_back(handle);
}

// Removes the first entry with this handle and keeps the order of the others. A group that becomes
// empty is dropped.
void SkWndHandleMap::LeaveGroup(const std::string& group, DWORD handle) {
    Guard g(&cs_);
    auto it = groups_.find(group);
    if (it == groups_.end()) return;
    auto& v = it->second;
    for (auto i = v.begin(); i != v.end(); ++i) {
        if (*i == handle) {
            v.erase(i);
            break;
        }
    }
    if (v.empty()) groups_.erase(it);
}
