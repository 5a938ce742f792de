// Small drawing helpers the owner-drawn lists share: PNG frames from the skin's image pool,
// texts measured and drawn in a given font, and one-pixel lines.
#pragma once

#include <windows.h>

#include <string>

#include "list_chrome.h"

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

// The item rows of the catalogue list and of the update lists: their colours, and the parts
// both draw alike. W is the list's client width (the controls stand from its right edge), OW
// its outer width (texts and links that may run under the scroll bar).
const COLORREF kItemRowSelected = RGB(0xEB, 0xF5, 0xFF);  // 0xFFEBF5FF with alpha first
const COLORREF kItemRowNormal = RGB(0xFF, 0xFF, 0xFF);
const COLORREF kItemRowSeparator = RGB(0xDF, 0xE6, 0xE9);
const COLORREF kItemRowLink = 0xC86400;

// The skin strings a list shows in a busy row.
struct BusyRowTexts {
    int paused, failed, connecting, feedback, retry;
};

// What a list shows in a row's right-hand part: the state texts, its button and where the
// button and the size stand (pixels from the right edge).
struct RowRightHand {
    int idleText, finishedText;
    int buttonPng, buttonLeft, buttonFrame;
    int sizeLeft;
    BusyRowTexts busy;
};

class ItemRowPainter {
public:
    ItemRowPainter(HDC dc, HWND list, const RECT& rc, HFONT font, HFONT bold, HFONT underline);
    RECT At(int l, int t, int r, int b) const { return RECT{x0 + l, y0 + t, x0 + r, y0 + b}; }
    // The row's background `width` wide from its left edge and the separator under it.
    void Background(int width, int bottom, bool selected) const;
    // The 32 by 32 icon at (left, 11); true when the item's icon is still to be loaded.
    bool Icon(const SoftItemData& it, int left) const;
    // A one-line text from `left`: as wide as it is when it is narrower than `fitLimit`,
    // else cut with an ellipsis at `maxRight`. Its rectangle, relative to the row.
    RECT FittedText(HFONT font, COLORREF colour, const std::wstring& text, int left, int top, int bottom,
                    int maxRight, int fitLimit) const;
    // A state text ending 15 pixels from the right edge.
    void StateText(int id) const;
    // The size text between W - left and 57 pixels on.
    void SizeText(const std::wstring& text, int left) const;
    // The row's 105-pixel button at W - left.
    void Button(int pngId, int left, int frame) const;
    void BarAndPercent(int progress) const;
    // kRunning, kConnecting and kFailed: the bar and the state, with pause and cancel or the
    // retry and feedback links (their rectangles are kept in the item for hit tests).
    void Busy(SoftItemData& it, ItemRowLayout::Layout lay, const BusyRowTexts& texts) const;
    // The right-hand part for the item's layout.
    void RightHand(SoftItemData& it, const RowRightHand& parts) const;

    HDC dc;
    int W = 0, OW = 0, x0 = 0, y0 = 0;
    HFONT font, bold, underline;
};

// Creates a standard control and takes it over with `self`'s message map; null on failure.
HWND CreateSubclassed(wlwin::CWindowBase& self, const wchar_t* cls, const wchar_t* text, DWORD style, DWORD exStyle,
                      const RECT& rc, HWND parent, UINT id);

}  // namespace storedraw
