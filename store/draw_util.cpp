/*
 * Paints the parts of owner-drawn list rows. Skin images are converted once into premultiplied
 * bitmaps, kept by id, and blended from there as frames, stretched columns or progress bars. The
 * text and fill helpers put back the device context state they change, so calls can be mixed in
 * any order. ItemRowPainter builds on them: it takes the row's origin and the list's widths, and
 * RightHand picks the parts to draw from the item's layout. Painting a failed row also stores its
 * link rectangles in the item. GDI+ must be running when images are used.
 */
#include "draw_util.h"

// clang-format off
#include <objidl.h>
#include <gdiplus.h>
// clang-format on

#include <cstdio>
#include <unordered_map>

#include "sk_resource.h"
#include "window.h"

namespace storedraw {

namespace {

// The skin's PNG images as premultiplied 32-bit DIB sections: the lists draw dozens of
// them per repaint, and a GDI+ context per image costs far more than AlphaBlend.
struct PngBitmap {
    // Null means there is nothing to draw. Test this and not the size, which can be set even
    // though making the bitmap failed.
    HBITMAP bmp = nullptr;
    int w = 0, h = 0;
};

// Converts a GDI+ bitmap to a DIB section that AlphaBlend can use. A null, empty or non-bitmap
// image gives an empty result, as does any failure on the way, so callers need only check bmp.
PngBitmap MakePngBitmap(Gdiplus::Image* img) {
    PngBitmap out;
    if (!img || img->GetType() != Gdiplus::ImageTypeBitmap || img->GetWidth() == 0) return out;
    auto* src = static_cast<Gdiplus::Bitmap*>(img);
    out.w = static_cast<int>(img->GetWidth());
    out.h = static_cast<int>(img->GetHeight());
    BITMAPINFO bi = {};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = out.w;
    // A negative height puts the top row first, matching the positive stride given to LockBits;
    // otherwise images would come out upside down.
    bi.bmiHeader.biHeight = -out.h;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    out.bmp = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!out.bmp) return out;
    Gdiplus::Rect all(0, 0, out.w, out.h);
    Gdiplus::BitmapData data = {};
    data.Width = static_cast<UINT>(out.w);
    data.Height = static_cast<UINT>(out.h);
    // Rows of 32-bit pixels need no padding: an image 105 wide takes 420 bytes a row.
    data.Stride = out.w * 4;
    data.PixelFormat = PixelFormat32bppPARGB;
    data.Scan0 = bits;
    // With a user buffer, LockBits writes the converted pixels straight into the DIB's memory, so
    // no second copy is needed. The PARGB format multiplies the colours by alpha, which AlphaBlend
    // requires of its source.
    if (src->LockBits(&all, Gdiplus::ImageLockModeRead | Gdiplus::ImageLockModeUserInputBuf, PixelFormat32bppPARGB,
                      &data) != Gdiplus::Ok) {
        DeleteObject(out.bmp);
        out.bmp = nullptr;
        return out;
    }
    src->UnlockBits(&data);
    return out;
}

// Failed conversions are kept as well, so a missing image is looked up once and stays missing for
// the life of the process. The returned reference stays valid as the map grows, because
// unordered_map does not move its elements.
const PngBitmap& CachedPng(int pngId) {
    static std::unordered_map<int, PngBitmap> cache;  // UI thread only, lives with the process
    auto it = cache.find(pngId);
    if (it != cache.end()) return it->second;
    return cache.emplace(pngId, MakePngBitmap(SkPngPool::Instance().GetPng(pngId))).first->second;
}

// Draws a part of the image, stretched when the target size differs. The constant alpha of 255
// leaves only the per-pixel alpha at work.
void Blend(HDC dc, const PngBitmap& p, int x, int y, int w, int h, int sx, int sy, int sw, int sh) {
    HDC mem = CreateCompatibleDC(dc);
    HGDIOBJ old = SelectObject(mem, p.bmp);
    BLENDFUNCTION bf = {AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    AlphaBlend(dc, x, y, w, h, mem, sx, sy, sw, sh, bf);
    // The bitmap lives on in the cache and can be selected into only one device context at a time,
    // so it has to be released before this one is deleted.
    SelectObject(mem, old);
    DeleteDC(mem);
}

}  // namespace

void DrawPngFrame(HDC dc, int pngId, int x, int y, int frameWidth, int frame) {
    const PngBitmap& p = CachedPng(pngId);
    if (!p.bmp) return;
    const int w = frameWidth > 0 ? frameWidth : p.w;
    // A frame that does not fit completely is not drawn. A strip 420 wide with 105-pixel frames
    // has frames 0 to 3; frame 4 would need 525 pixels. With frameWidth 0 the whole image is frame
    // 0, and higher numbers draw nothing.
    if ((frame + 1) * w > p.w) return;
    Blend(dc, p, x, y, w, p.h, frame * w, 0, w, p.h);
}

// For images that are not in the skin pool, such as item icons. It scales the whole image to rc
// through a GDI+ context made for each call, and a null or empty image draws nothing.
void DrawImage(HDC dc, Gdiplus::Image* image, const RECT& rc) {
    if (!image || image->GetWidth() == 0) return;
    Gdiplus::Graphics g(dc);
    g.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
    g.DrawImage(image, Gdiplus::Rect(rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top), 0, 0,
                static_cast<int>(image->GetWidth()), static_cast<int>(image->GetHeight()), Gdiplus::UnitPixel);
}

void TilePngColumn(HDC dc, int pngId, int column, int x, int y, int width) {
    const PngBitmap& p = CachedPng(pngId);
    // A width of 0 is a normal case: a progress bar at 0 percent has no filled part.
    if (!p.bmp || width <= 0 || column >= p.w) return;
    Blend(dc, p, x, y, width, p.h, column, 0, 1, p.h);
}

// The bar is 102 pixels wide: a one-pixel end on each side and 100 pixels between, one for each
// percent. At 37 percent the filled part covers x + 1 to x + 37. Clamping keeps it between the two
// ends.
void DrawProgressBar(HDC dc, int x, int y, int percent) {
    DrawPngFrame(dc, 8011, x, y, 1, 0);
    TilePngColumn(dc, 8011, 1, x + 1, y, 100);
    DrawPngFrame(dc, 8011, x + 101, y, 1, 2);
    TilePngColumn(dc, 8012, 1, x + 1, y, percent < 0 ? 0 : percent > 100 ? 100 : percent);
}

SIZE PngSize(int pngId) {
    const PngBitmap& p = CachedPng(pngId);
    return SIZE{p.w, p.h};
}

std::wstring SkText(int id) {
    const wchar_t* s = SkString::Instance().Get(id);
    // A std::wstring must not be built from a null pointer, so a text the table lacks becomes an
    // empty one.
    return s ? s : L"";
}

// Measure with the font the text will be drawn in, or rectangles computed from the result will not
// fit. A failed measurement gives 0.
int TextWidth(HDC dc, HFONT font, const std::wstring& text) {
    HGDIOBJ old = SelectObject(dc, font);
    SIZE sz = {0, 0};
    GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &sz);
    SelectObject(dc, old);
    return sz.cx;
}

// rc is passed by value, so DrawTextW cannot change the caller's rectangle. DT_NOPREFIX makes an
// ampersand in a name appear as itself instead of underlining the next letter.
void Text(HDC dc, HFONT font, COLORREF colour, const std::wstring& text, RECT rc, UINT format) {
    HGDIOBJ old = SelectObject(dc, font);
    COLORREF oldColour = SetTextColor(dc, colour);
    int oldMode = SetBkMode(dc, TRANSPARENT);
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &rc, format | DT_NOPREFIX);
    SetBkMode(dc, oldMode);
    SetTextColor(dc, oldColour);
    SelectObject(dc, old);
}

// An opaque ExtTextOutW without text fills the rectangle with the background colour, which saves
// creating and deleting a brush.
void FillSolid(HDC dc, const RECT& rc, COLORREF colour) {
    COLORREF old = SetBkColor(dc, colour);
    ExtTextOutW(dc, 0, 0, ETO_OPAQUE, &rc, nullptr, 0, nullptr);
    SetBkColor(dc, old);
}

void HLine(HDC dc, COLORREF colour, int x1, int x2, int y, int thickness) {
    RECT rc = {x1, y, x2, y + thickness};
    FillSolid(dc, rc, colour);
}

ItemRowPainter::ItemRowPainter(HDC dc_, HWND list, const RECT& rc, HFONT font_, HFONT bold_, HFONT underline_)
    : dc(dc_), x0(rc.left), y0(rc.top), font(font_), bold(bold_), underline(underline_) {
    RECT client;
    GetClientRect(list, &client);
    W = client.right;
    RECT wr;
    GetWindowRect(list, &wr);
    OW = wr.right - wr.left;
    // Falls back to the row's own width when the window gives no usable one.
    if (OW <= 0) OW = rc.right - rc.left;
}

// bottom is a device context coordinate, not relative to the row like the values given to At. For
// a row from 100 to 160 the fill covers 100 to 159 and the separator 158 to 160, so the separator
// must be drawn second.
void ItemRowPainter::Background(int width, int bottom, bool selected) const {
    FillSolid(dc, RECT{x0, y0, x0 + width, bottom - 1}, selected ? kItemRowSelected : kItemRowNormal);
    HLine(dc, kItemRowSeparator, x0, x0 + width, bottom - 2, 2);
}

bool ItemRowPainter::Icon(const SoftItemData& it, int left) const {
    if (it.icon) DrawImage(dc, it.icon, At(left, 11, left + 32, 43));
    // The answer depends on the flag, not the pointer: an item marked as loaded but without an
    // icon draws nothing and is not reported as waiting.
    return !it.iconLoaded;
}

RECT ItemRowPainter::FittedText(HFONT f, COLORREF colour, const std::wstring& text, int left, int top, int bottom,
                                int maxRight, int fitLimit) const {
    const int w = TextWidth(dc, f, text);
    // fitLimit is a width while maxRight is a position in the row. With left 50 and fitLimit 150,
    // a text 120 wide ends at 170; one 150 wide or more ends at maxRight and is cut there.
    const int right = w < fitLimit ? left + w : maxRight;
    Text(dc, f, colour, text, At(left, top, right, bottom), DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS);
    return RECT{left, top, right, bottom};
}

void ItemRowPainter::StateText(int id) const {
    const std::wstring t = SkText(id);
    const int w = TextWidth(dc, font, t);
    // The left edge comes from the measured width: with W = 600 a text 80 wide stands from 505 to
    // 585.
    Text(dc, font, 0, t, At(W - 15 - w, 19, W - 15, 39), DT_SINGLELINE | DT_VCENTER);
}

void ItemRowPainter::SizeText(const std::wstring& text, int left) const {
    Text(dc, font, 0, text, At(W - left, 15, W - left + 57, 40), DT_SINGLELINE | DT_VCENTER);
}

void ItemRowPainter::Button(int pngId, int left, int frame) const {
    // DrawPngFrame takes device context coordinates, so the row origin is added here by hand,
    // which At does for texts.
    DrawPngFrame(dc, pngId, x0 + W - left, y0 + 15, 105, frame);
}

void ItemRowPainter::BarAndPercent(int progress) const {
    DrawProgressBar(dc, x0 + W - 311, y0 + 23, progress);
    wchar_t buf[16];
    swprintf(buf, 16, L"%d%%", progress);
    Text(dc, font, 0, buf, At(W - 189, 21, W - 154, 33), DT_SINGLELINE | DT_VCENTER);
}

// lay must be one of the three busy layouts; whatever is neither running nor failed is drawn as
// connecting.
void ItemRowPainter::Busy(SoftItemData& it, ItemRowLayout::Layout lay, const BusyRowTexts& texts) const {
    if (lay == ItemRowLayout::kRunning) {
        BarAndPercent(it.progress);
        Text(dc, font, 0, it.paused ? SkText(texts.paused) : it.statusText, At(W - 149, 21, W - 89, 33),
             DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS);
        // Downloading takes precedence over paused, and an item that is neither gets no image at
        // this place.
        if (it.downloading)
            DrawPngFrame(dc, 8005, x0 + W - 59, y0 + 19, 0, 0);
        else if (it.paused)
            DrawPngFrame(dc, 8006, x0 + W - 59, y0 + 19, 0, 0);
        DrawPngFrame(dc, 8010, x0 + W - 41, y0 + 19, 0, 0);
        return;
    }
    const bool failed = lay == ItemRowLayout::kFailed;
    DrawProgressBar(dc, x0 + W - 311, y0 + 23, it.progress);
    const std::wstring t = SkText(failed ? texts.failed : texts.connecting);
    const int w = TextWidth(dc, font, t) + 2;
    Text(dc, font, failed ? RGB(0xD0, 0x30, 0x20) : 0, t, At(W - 189, 21, W - 189 + w, 33), DT_SINGLELINE | DT_VCENTER);
    if (!failed) {
        DrawPngFrame(dc, 8010, x0 + W - 41, y0 + 19, 0, 0);
        return;
    }
    const std::wstring fb = SkText(texts.feedback), rt = SkText(texts.retry);
    const int fw = TextWidth(dc, underline, fb), rw = TextWidth(dc, underline, rt);
    // The links are laid out from the outer right edge leftwards, 5 pixels apart. With OW = 600
    // and texts 50 and 40 wide, feedback takes 515 to 565 and retry 470 to 510. Both are relative
    // to the row, so hit tests must subtract the row's origin. Only the failed layout sets them;
    // in the other layouts they keep their earlier values.
    it.feedbackRect = RECT{OW - 35 - fw, 18, OW - 35, 39};
    it.retryRect = RECT{it.feedbackRect.left - 5 - rw, 18, it.feedbackRect.left - 5, 39};
    Text(dc, underline, kItemRowLink, fb, At(it.feedbackRect.left, 18, it.feedbackRect.right, 39),
         DT_SINGLELINE | DT_VCENTER);
    Text(dc, underline, kItemRowLink, rt, At(it.retryRect.left, 18, it.retryRect.right, 39), DT_SINGLELINE | DT_VCENTER);
}

void ItemRowPainter::RightHand(SoftItemData& it, const RowRightHand& parts) const {
    // The layout is worked out once and handed on to Busy, so both draw the same state. A new
    // layout value needs its own case here, as there is no default and its right-hand part would
    // stay blank.
    const ItemRowLayout::Layout lay = ItemRowLayout::RowLayout(it);
    switch (lay) {
    case ItemRowLayout::kIdleText:
        StateText(parts.idleText);
        SizeText(it.sizeText, parts.sizeLeft);
        break;
    case ItemRowLayout::kIdleButton:
    case ItemRowLayout::kFinishedButton:
        Button(parts.buttonPng, parts.buttonLeft, parts.buttonFrame);
        SizeText(it.sizeText, parts.sizeLeft);
        break;
    case ItemRowLayout::kFinishedText:
        StateText(parts.finishedText);
        BarAndPercent(it.progress);
        break;
    case ItemRowLayout::kRunning:
    case ItemRowLayout::kConnecting:
    case ItemRowLayout::kFailed:
        Busy(it, lay, parts.busy);
        break;
    }
}

HWND CreateSubclassed(wlwin::CWindowBase& self, const wchar_t* cls, const wchar_t* text, DWORD style, DWORD exStyle,
                      const RECT& rc, HWND parent, UINT id) {
    // The id travels in the menu parameter, which Windows reads as a control id only for child
    // windows, so style should include WS_CHILD. It is widened to pointer size before the cast.
    HWND wnd = CreateWindowExW(exStyle, cls, text, style, rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top, parent,
                               reinterpret_cast<HMENU>(static_cast<UINT_PTR>(id)), nullptr, nullptr);
    if (!wnd) return nullptr;
    // If the takeover fails the new control is destroyed, so the caller gets either a subclassed
    // window or null and has nothing to clean up.
    if (!self.SubclassWindow(wnd)) {
        DestroyWindow(wnd);
        return nullptr;
    }
    return wnd;
}

}  // namespace storedraw
