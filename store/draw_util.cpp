#include "draw_util.h"

// clang-format off
#include <objidl.h>
#include <gdiplus.h>
// clang-format on

#include <unordered_map>

#include "sk_resource.h"
#include "window.h"

namespace storedraw {

namespace {

// The skin's PNG images as premultiplied 32-bit DIB sections: the lists draw dozens of
// them per repaint, and a GDI+ context per image costs far more than AlphaBlend.
struct PngBitmap {
    HBITMAP bmp = nullptr;
    int w = 0, h = 0;
};

PngBitmap MakePngBitmap(Gdiplus::Image* img) {
    PngBitmap out;
    if (!img || img->GetType() != Gdiplus::ImageTypeBitmap || img->GetWidth() == 0) return out;
    auto* src = static_cast<Gdiplus::Bitmap*>(img);
    out.w = static_cast<int>(img->GetWidth());
    out.h = static_cast<int>(img->GetHeight());
    BITMAPINFO bi = {};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = out.w;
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
    data.Stride = out.w * 4;
    data.PixelFormat = PixelFormat32bppPARGB;
    data.Scan0 = bits;
    if (src->LockBits(&all, Gdiplus::ImageLockModeRead | Gdiplus::ImageLockModeUserInputBuf, PixelFormat32bppPARGB,
                      &data) != Gdiplus::Ok) {
        DeleteObject(out.bmp);
        out.bmp = nullptr;
        return out;
    }
    src->UnlockBits(&data);
    return out;
}

const PngBitmap& CachedPng(int pngId) {
    static std::unordered_map<int, PngBitmap> cache;  // UI thread only, lives with the process
    auto it = cache.find(pngId);
    if (it != cache.end()) return it->second;
    return cache.emplace(pngId, MakePngBitmap(SkPngPool::Instance().GetPng(pngId))).first->second;
}

void Blend(HDC dc, const PngBitmap& p, int x, int y, int w, int h, int sx, int sy, int sw, int sh) {
    HDC mem = CreateCompatibleDC(dc);
    HGDIOBJ old = SelectObject(mem, p.bmp);
    BLENDFUNCTION bf = {AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    AlphaBlend(dc, x, y, w, h, mem, sx, sy, sw, sh, bf);
    SelectObject(mem, old);
    DeleteDC(mem);
}

}  // namespace

void DrawPngFrame(HDC dc, int pngId, int x, int y, int frameWidth, int frame) {
    const PngBitmap& p = CachedPng(pngId);
    if (!p.bmp) return;
    const int w = frameWidth > 0 ? frameWidth : p.w;
    if ((frame + 1) * w > p.w) return;
    Blend(dc, p, x, y, w, p.h, frame * w, 0, w, p.h);
}

void DrawImage(HDC dc, Gdiplus::Image* image, const RECT& rc) {
    if (!image || image->GetWidth() == 0) return;
    Gdiplus::Graphics g(dc);
    g.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
    g.DrawImage(image, Gdiplus::Rect(rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top), 0, 0,
                static_cast<int>(image->GetWidth()), static_cast<int>(image->GetHeight()), Gdiplus::UnitPixel);
}

void TilePngColumn(HDC dc, int pngId, int column, int x, int y, int width) {
    const PngBitmap& p = CachedPng(pngId);
    if (!p.bmp || width <= 0 || column >= p.w) return;
    Blend(dc, p, x, y, width, p.h, column, 0, 1, p.h);
}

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
    return s ? s : L"";
}

int TextWidth(HDC dc, HFONT font, const std::wstring& text) {
    HGDIOBJ old = SelectObject(dc, font);
    SIZE sz = {0, 0};
    GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &sz);
    SelectObject(dc, old);
    return sz.cx;
}

void Text(HDC dc, HFONT font, COLORREF colour, const std::wstring& text, RECT rc, UINT format) {
    HGDIOBJ old = SelectObject(dc, font);
    COLORREF oldColour = SetTextColor(dc, colour);
    int oldMode = SetBkMode(dc, TRANSPARENT);
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &rc, format | DT_NOPREFIX);
    SetBkMode(dc, oldMode);
    SetTextColor(dc, oldColour);
    SelectObject(dc, old);
}

void FillSolid(HDC dc, const RECT& rc, COLORREF colour) {
    COLORREF old = SetBkColor(dc, colour);
    ExtTextOutW(dc, 0, 0, ETO_OPAQUE, &rc, nullptr, 0, nullptr);
    SetBkColor(dc, old);
}

void HLine(HDC dc, COLORREF colour, int x1, int x2, int y, int thickness) {
    RECT rc = {x1, y, x2, y + thickness};
    FillSolid(dc, rc, colour);
}

HWND CreateSubclassed(wlwin::CWindowBase& self, const wchar_t* cls, const wchar_t* text, DWORD style, DWORD exStyle,
                      const RECT& rc, HWND parent, UINT id) {
    HWND wnd = CreateWindowExW(exStyle, cls, text, style, rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top, parent,
                               reinterpret_cast<HMENU>(static_cast<UINT_PTR>(id)), nullptr, nullptr);
    if (!wnd) return nullptr;
    if (!self.SubclassWindow(wnd)) {
        DestroyWindow(wnd);
        return nullptr;
    }
    return wnd;
}

}  // namespace storedraw
