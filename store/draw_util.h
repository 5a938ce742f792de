// Small drawing helpers the owner-drawn lists share: PNG frames from the skin's image pool,
// texts measured and drawn in a given font, and one-pixel lines.
#pragma once

#include <windows.h>

#include <string>

namespace wlwin {
class CWindowBase;
}
namespace Gdiplus {
class Image;
}

namespace storedraw {

// Draws frame `frame` of a strip of equal frames `frameWidth` wide at (x, y); nothing when
// the image is missing. frameWidth 0: the whole image.
void DrawPngFrame(HDC dc, int pngId, int x, int y, int frameWidth, int frame);
void DrawImage(HDC dc, Gdiplus::Image* image, const RECT& rc);
// Tiles column `column` (1 pixel wide) of a PNG over `width` pixels from x.
void TilePngColumn(HDC dc, int pngId, int column, int x, int y, int width);
// A row's download bar at (x, y): the empty bar, filled `percent` (clamped to 0..100) pixels.
void DrawProgressBar(HDC dc, int x, int y, int percent);
SIZE PngSize(int pngId);
// A text of the skin string table; empty when the table lacks it.
std::wstring SkText(int id);
int TextWidth(HDC dc, HFONT font, const std::wstring& text);
void Text(HDC dc, HFONT font, COLORREF colour, const std::wstring& text, RECT rc, UINT format);
void FillSolid(HDC dc, const RECT& rc, COLORREF colour);
void HLine(HDC dc, COLORREF colour, int x1, int x2, int y, int thickness = 1);

// Creates a standard control and takes it over with `self`'s message map; null on failure.
HWND CreateSubclassed(wlwin::CWindowBase& self, const wchar_t* cls, const wchar_t* text, DWORD style, DWORD exStyle,
                      const RECT& rc, HWND parent, UINT id);

}  // namespace storedraw
