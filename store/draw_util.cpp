#include "draw_util.h"

// clang-format off
#include <objidl.h>
#include <gdiplus.h>
// clang-format on

#include "sk_resource.h"

namespace storedraw {

void DrawPngFrame(HDC dc, int pngId, int x, int y, int frameWidth, int frame) {
    Gdiplus::Image* img = SkPngPool::Instance().GetPng(pngId);
    if (!img || img->GetWidth() == 0) return;
    const int h = static_cast<int>(img->GetHeight());
    const int w = frameWidth > 0 ? frameWidth : static_cast<int>(img->GetWidth());
    Gdiplus::Graphics g(dc);
    g.DrawImage(img, Gdiplus::Rect(x, y, w, h), frame * w, 0, w, h, Gdiplus::UnitPixel);
}

void DrawImage(HDC dc, Gdiplus::Image* image, const RECT& rc) {
    if (!image || image->GetWidth() == 0) return;
    Gdiplus::Graphics g(dc);
    g.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
    g.DrawImage(image, Gdiplus::Rect(rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top), 0, 0,
                static_cast<int>(image->GetWidth()), static_cast<int>(image->GetHeight()), Gdiplus::UnitPixel);
}

void TilePngColumn(HDC dc, int pngId, int column, int x, int y, int width) {
    Gdiplus::Image* img = SkPngPool::Instance().GetPng(pngId);
    if (!img || img->GetWidth() == 0 || width <= 0) return;
    const int h = static_cast<int>(img->GetHeight());
    Gdiplus::Graphics g(dc);
    g.DrawImage(img, Gdiplus::Rect(x, y, width, h), column, 0, 1, h, Gdiplus::UnitPixel);
}

SIZE PngSize(int pngId) {
    Gdiplus::Image* img = SkPngPool::Instance().GetPng(pngId);
    if (!img) return SIZE{0, 0};
    return SIZE{static_cast<LONG>(img->GetWidth()), static_cast<LONG>(img->GetHeight())};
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

}  // namespace storedraw
