/*
 * Paints skins from attributes read out of XML: SetAttribute fills the fields and Draw uses them,
 * with a rectangle and an index or state. CSkImage holds the shared bitmap work: StretchPart
 * copies plainly or with a mask colour, AlphaPart blends by hand, and the list, frame and
 * horizontal skins cut their pieces through them. The remaining skins use gradients or GDI+.
 * Bitmaps and images are borrowed from the pools and not freed here, and a skin whose picture did
 * not load draws no picture.
 */
#include "sk_skin.h"

#include <objidl.h>
#include <gdiplus.h>
#include <tinyxml.h>

#include <cstring>
#include <vector>

#include "gdi.h"
#include "sk_resource.h"

using wlwin::Bitmap;
using wlwin::MemDC;
using wlwin::SelectScope;

namespace {

// Fills without creating a brush.
void FillSolid(HDC dc, const RECT& rc, COLORREF c) {
    COLORREF old = SetBkColor(dc, c);
    ExtTextOutW(dc, 0, 0, ETO_OPAQUE, &rc, nullptr, 0, nullptr);
    SetBkColor(dc, old);
}

// Copies (or stretches) src onto dst leaving pixels of the mask colour out.
void MaskedCopy(HDC dst, int x, int y, int w, int h, HDC src, int sx, int sy, int sw, int sh, COLORREF mask) {
    // Works in two temporary bitmaps of the target size: a colour copy, and a one-bit mask that
    // tells which pixels to leave out.
    if (w <= 0 || h <= 0) return;
    MemDC colorDc(dst), maskDc(dst);
    // Made compatible with dst, because a new memory DC holds a one-bit bitmap and would give a
    // monochrome copy.
    Bitmap color(CreateCompatibleBitmap(dst, w, h));
    Bitmap maskBmp(CreateBitmap(w, h, 1, 1, nullptr));
    if (!colorDc || !maskDc || !color || !maskBmp) return;
    SelectScope c1(colorDc.Get(), color.Get());
    SelectScope m1(maskDc.Get(), maskBmp.Get());
    if (sw == w && sh == h) {
        BitBlt(colorDc.Get(), 0, 0, w, h, src, sx, sy, SRCCOPY);
    } else {
        // COLORONCOLOR drops or repeats pixels instead of mixing them, so the mask colour stays
        // exact for the comparison below.
        SetStretchBltMode(colorDc.Get(), COLORONCOLOR);
        StretchBlt(colorDc.Get(), 0, 0, w, h, src, sx, sy, sw, sh, SRCCOPY);
    }
    // Mask: pixels of the mask colour become 1.
    SetBkColor(colorDc.Get(), mask);
    // Copying colour to one bit sets 1 where the pixel equals the background colour and 0
    // elsewhere.
    BitBlt(maskDc.Get(), 0, 0, w, h, colorDc.Get(), 0, 0, SRCCOPY);
    // Colour copy: masked pixels black.
    SetTextColor(colorDc.Get(), RGB(255, 255, 255));
    SetBkColor(colorDc.Get(), RGB(0, 0, 0));
    // Expanding the mask turns 1 into the background colour and 0 into the text colour. Masked
    // pixels are ANDed with black, the others with white, which keeps them.
    BitBlt(colorDc.Get(), 0, 0, w, h, maskDc.Get(), 0, 0, SRCAND);
    // Destination: clear where the image is opaque, then put the image in.
    COLORREF oldText = SetTextColor(dst, RGB(0, 0, 0));
    COLORREF oldBk = SetBkColor(dst, RGB(255, 255, 255));
    // With the colours swapped, a masked pixel is ANDed with white and ORed with black, so the
    // target stays. An opaque one is cleared to black and then takes the image's colour.
    BitBlt(dst, x, y, w, h, maskDc.Get(), 0, 0, SRCAND);
    BitBlt(dst, x, y, w, h, colorDc.Get(), 0, 0, SRCPAINT);
    SetTextColor(dst, oldText);
    SetBkColor(dst, oldBk);
}

using GradientFillFn = BOOL(WINAPI*)(HDC, PTRIVERTEX, ULONG, PVOID, ULONG, ULONG);

// Looked up once; the library stays loaded because the pointer is kept. Null, when the library or
// function is missing, is remembered too.
GradientFillFn LookupGradientFill() {
    static GradientFillFn fn = [] {
        HMODULE m = LoadLibraryW(L"msimg32.dll");
        return m ? reinterpret_cast<GradientFillFn>(reinterpret_cast<void*>(GetProcAddress(m, "GradientFill"))) : nullptr;
    }();
    return fn;
}

}  // namespace

bool SkGradientFill(HDC dc, const RECT& rc, COLORREF from, COLORREF to, bool vertical) {
    GradientFillFn fn = LookupGradientFill();
    if (!fn) return false;
    TRIVERTEX v[2];
    v[0].x = rc.left;
    v[0].y = rc.top;
    // Vertex channels are 16 bits wide with the value in the high byte: 0x80 becomes 0x8000.
    v[0].Red = static_cast<COLOR16>(GetRValue(from) << 8);
    v[0].Green = static_cast<COLOR16>(GetGValue(from) << 8);
    v[0].Blue = static_cast<COLOR16>(GetBValue(from) << 8);
    v[0].Alpha = 0;
    v[1].x = rc.right;
    v[1].y = rc.bottom;
    v[1].Red = static_cast<COLOR16>(GetRValue(to) << 8);
    v[1].Green = static_cast<COLOR16>(GetGValue(to) << 8);
    v[1].Blue = static_cast<COLOR16>(GetBValue(to) << 8);
    v[1].Alpha = 0;
    GRADIENT_RECT r = {0, 1};
    return fn(dc, v, 2, &r, 1, vertical ? GRADIENT_FILL_RECT_V : GRADIENT_FILL_RECT_H) != FALSE;
}

// ---- image ------------------------------------------------------------------------------

HRESULT CSkImage::SetImageAttribute(const char* n, const char* v) {
    if (!n || !v) return E_FAIL;
    if (!strcmp(n, "src")) {
        bitmap = SkBmpPool::Instance().GetBitmap(SkParseInt(v));
    } else if (!strcmp(n, "mode")) {
        if (!strcmp(v, "none")) mode = kSkModeNone;
        else if (!strcmp(v, "mask")) mode = kSkModeMask;
        else if (!strcmp(v, "alpha")) mode = kSkModeAlpha;
        else return E_FAIL;
    } else if (!strcmp(n, "maskcolor")) {
        maskcolor = SkParseColor(v);
    } else if (!strcmp(n, "subwidth")) {
        subwidth = SkParseInt(v);
    } else {
        return E_FAIL;
    }
    return S_OK;
}

SIZE CSkImage::BitmapSize() const {
    BITMAP bm = {};
    if (!bitmap || !GetObjectW(bitmap, sizeof(bm), &bm)) return SIZE{0, 0};
    return SIZE{bm.bmWidth, bm.bmHeight};
}

void CSkImage::DrawPart(HDC dc, int x, int y, int w, int h, int sx, int sy, int index) const {
    StretchPart(dc, x, y, w, h, sx, sy, w, h, index);
}

// Pictures sit side by side, subwidth apart: with subwidth 20, index 2 moves sx from 3 to 43.
// Index -1 uses sx as given.
void CSkImage::StretchPart(HDC dc, int x, int y, int w, int h, int sx, int sy, int sw, int sh, int index) const {
    if (!bitmap || w <= 0 || h <= 0 || sw <= 0 || sh <= 0) return;
    if (index != -1) sx += index * subwidth;
    if (mode != kSkModeNone && mode != kSkModeMask) return;
    MemDC src(dc);
    if (!src) return;
    SelectScope sel(src.Get(), bitmap);
    if (mode == kSkModeMask) {
        MaskedCopy(dc, x, y, w, h, src.Get(), sx, sy, sw, sh, maskcolor);
    } else if (sw == w && sh == h) {
        BitBlt(dc, x, y, w, h, src.Get(), sx, sy, SRCCOPY);
    } else {
        int old = SetStretchBltMode(dc, COLORONCOLOR);
        StretchBlt(dc, x, y, w, h, src.Get(), sx, sy, sw, sh, SRCCOPY);
        SetStretchBltMode(dc, old);
    }
}

void CSkImage::AlphaPart(HDC dc, int x, int y, int w, int h, int sx, int sy) const {
    DIBSECTION ds = {};
    // GetObject fills a whole DIBSECTION only for DIB sections, whose pixels can be read directly.
    // Other bitmaps and other depths draw nothing.
    if (!bitmap || GetObjectW(bitmap, sizeof(ds), &ds) != sizeof(ds) || ds.dsBm.bmBitsPixel != 32 || !ds.dsBm.bmBits)
        return;
    const int bw = ds.dsBm.bmWidth, bh = ds.dsBm.bmHeight;
    if (sx < 0 || sy < 0) return;
    // Cutting the size to the bitmap, after refusing negative starts, keeps the pixel loop inside
    // its memory.
    if (sx + w > bw) w = bw - sx;
    if (sy + h > bh) h = bh - sy;
    if (w <= 0 || h <= 0) return;
    const bool bottomUp = ds.dsBmih.biHeight > 0;
    const auto* srcBits = static_cast<const BYTE*>(ds.dsBm.bmBits);
    const int srcStride = ds.dsBm.bmWidthBytes;

    // Destination pixels through a 32-bit copy.
    wlwin::DibCanvas tmp(w, h);
    if (!tmp.Handle()) return;
    GdiFlush();
    BitBlt(tmp.Dc(), 0, 0, w, h, dc, x, y, SRCCOPY);
    DIBSECTION td = {};
    GetObjectW(tmp.Handle(), sizeof(td), &td);
    auto* dstBits = static_cast<BYTE*>(td.dsBm.bmBits);
    // GDI batches calls; the copy above must have reached the bitmap before its bytes are read.
    GdiFlush();
    for (int row = 0; row < h; ++row) {
        int srow = sy + row;
        // In a bottom-up bitmap the last row is stored first: with height 16, row 0 is at stored
        // row 15.
        const BYTE* s = srcBits + static_cast<size_t>(bottomUp ? bh - 1 - srow : srow) * srcStride + sx * 4;
        BYTE* d = dstBits + static_cast<size_t>(row) * w * 4;
        for (int col = 0; col < w; ++col, s += 4, d += 4) {
            unsigned a = s[3];
            // Colours are not premultiplied: source 200 with alpha 128 over 100 gives (200 * 128 +
            // 100 * 127) / 255 = 150. Alpha 0 keeps the target, 255 replaces it.
            for (int ch = 0; ch < 3; ++ch) d[ch] = static_cast<BYTE>((s[ch] * a + d[ch] * (255 - a)) / 255);
        }
    }
    BitBlt(dc, x, y, w, h, tmp.Dc(), 0, 0, SRCCOPY);
}

// ---- imglst -----------------------------------------------------------------------------

HRESULT CSkImageSkin::SetAttribute(const char* name, const char* value, bool) {
    return SetImageAttribute(name, value);
}

void CSkImageSkin::Draw(HDC dc, const RECT& rc, int index) {
    if (!bitmap || (subwidth == 0 && index != -1)) return;
    SIZE bs = BitmapSize();
    int w = index == -1 ? bs.cx : subwidth;
    int sx = index == -1 ? 0 : index * subwidth;
    if (mode == kSkModeAlpha) {
        AlphaPart(dc, rc.left, rc.top, w, bs.cy, sx, 0);
        return;
    }
    // sx already includes the index, so -1 keeps StretchPart from adding it again.
    DrawPart(dc, rc.left, rc.top, w, bs.cy, sx, 0, -1);
}

SIZE CSkImageSkin::GetSkinSize() const {
    SIZE s = BitmapSize();
    if (subwidth) s.cx = subwidth;
    return s;
}

// ---- imgframe ---------------------------------------------------------------------------

HRESULT CSkSkinImgFrame::SetAttribute(const char* n, const char* v, bool loading) {
    // The image takes the attributes it knows first; only those it refuses are tried as the
    // frame's own.
    if (SUCCEEDED(image.SetAttribute(n, v, loading))) return S_OK;
    if (!n || !v) return E_FAIL;
    if (!strcmp(n, "crbg")) crbg = SkParseColor(v);
    else if (!strcmp(n, "left")) left = SkParseInt(v);
    else if (!strcmp(n, "top")) top = SkParseInt(v);
    else if (!strcmp(n, "part")) {
        static const struct { const char* name; unsigned bits; } kParts[] = {
            {"all", 0x2F}, {"top", 0x2B}, {"middle", 0x2A}, {"bottom", 0x2E},
            {"left", 0x0F}, {"center", 0x07}, {"right", 0x27}};
        for (const auto& p : kParts) {
            if (!strcmp(v, p.name)) {
                part = p.bits;
                return S_OK;
            }
        }
        return E_FAIL;
    } else {
        return E_FAIL;
    }
    return S_OK;
}

void CSkSkinImgFrame::Draw(HDC dc, const RECT& rc, int) {
    if (!image.bitmap) return;
    SIZE bs = image.BitmapSize();
    const int W = bs.cx, H = bs.cy, a = left, b = top;
    const bool T = part & kSkEdgeTop, B = part & kSkEdgeBottom, L = part & kSkEdgeLeft, R = part & kSkEdgeRight;
    // The bitmap is a left cap of a columns, one column to stretch, and a right cap with the rest:
    // width 11 and left 5 give caps of 5 and 5, the right one from column 6. Rows are split the
    // same way with top.
    const int r = R ? W - a - 1 : 0;
    const int d = B ? H - b - 1 : 0;
    RECT in = {rc.left + (L ? a : 0), rc.top + (T ? b : 0), rc.right - r, rc.bottom - d};
    const int iw = in.right - in.left, ih = in.bottom - in.top;
    // Corners, unstretched.
    if (T && L) image.DrawPart(dc, rc.left, rc.top, a, b, 0, 0, -1);
    if (T && R) image.DrawPart(dc, in.right, rc.top, r, b, a + 1, 0, -1);
    if (B && L) image.DrawPart(dc, rc.left, in.bottom, a, d, 0, b + 1, -1);
    if (B && R) image.DrawPart(dc, in.right, in.bottom, r, d, a + 1, b + 1, -1);
    // Edges, stretched from their one-pixel lines.
    if (T) image.StretchPart(dc, in.left, rc.top, iw, b, a, 0, 1, b, -1);
    if (L) image.StretchPart(dc, rc.left, in.top, a, ih, 0, b, a, 1, -1);
    if (B) image.StretchPart(dc, in.left, rc.bottom - d, iw, d, a, b + 1, 1, d, -1);
    if (R) image.StretchPart(dc, in.right, in.top, r, ih, a + 1, b, r, 1, -1);
    // The bitmap's centre pixel is not used; the inside is filled only when crbg is set.
    if (crbg != kSkColorUnset && iw > 0 && ih > 0) FillSolid(dc, in, crbg);
}

// ---- imghorzex --------------------------------------------------------------------------

HRESULT CSkSkinImgHorzExtend::SetAttribute(const char* n, const char* v, bool loading) {
    if (SUCCEEDED(image.SetAttribute(n, v, loading))) return S_OK;
    if (n && v && !strcmp(n, "left")) {
        left = SkParseInt(v);
        return S_OK;
    }
    return E_FAIL;
}

void CSkSkinImgHorzExtend::Draw(HDC dc, const RECT& rcIn, int state) {
    if (!image.bitmap) return;
    int index = 0;
    // -1 has every bit set, so it is tested before the bits. Then 16 wins over 2 and 2 over 1:
    // state 3 gives index 2.
    if (state == -1) index = -1;
    else if (state & 16) index = 3;
    else if (state & 2) index = 2;
    else if (state & 1) index = 1;
    SIZE bs = image.BitmapSize();
    const int W = bs.cx, H = bs.cy, a = left;
    const int w = image.subwidth > 0 ? image.subwidth : W;
    RECT rc = rcIn;
    if (rc.right - rc.left < W) rc.right = rc.left + W;
    const int capR = w - a - 1;
    image.DrawPart(dc, rc.left, rc.top, a, H, 0, 0, index);
    image.DrawPart(dc, rc.right - capR, rc.top, capR, H, a + 1, 0, index);
    image.StretchPart(dc, rc.left + a, rc.top, rc.right - capR - (rc.left + a), H, a, 0, 1, H, index);
}

SIZE CSkSkinImgHorzExtend::GetSkinSize() const { return SIZE{0, image.BitmapSize().cy}; }

// ---- button -----------------------------------------------------------------------------

HRESULT CSkSkinButton::SetAttribute(const char* n, const char* v, bool) {
    if (!n || !v) return E_FAIL;
    struct Field { const char* name; COLORREF CSkSkinButton::*field; };
    static const Field kFields[] = {
        {"bg", &CSkSkinButton::bg}, {"border", &CSkSkinButton::border},
        {"bgup", &CSkSkinButton::bgup}, {"bguphover", &CSkSkinButton::bguphover},
        {"bguppush", &CSkSkinButton::bguppush}, {"bgdown", &CSkSkinButton::bgdown},
        {"bgdownhover", &CSkSkinButton::bgdownhover}, {"bgdownpush", &CSkSkinButton::bgdownpush}};
    for (const auto& f : kFields) {
        if (!strcmp(n, f.name)) {
            this->*f.field = SkParseColor(v);
            return S_OK;
        }
    }
    return E_FAIL;
}

void CSkSkinButton::Draw(HDC dc, const RECT& rc, int state) {
    FillSolid(dc, rc, bg);
    // State 16 shows only the flat background and border. Otherwise 2 is tested before 1, so a
    // state with both uses the push colours.
    if (!(state & 16)) {
        RECT in = rc;
        // Leaves one pixel of bg between the one-pixel border and the gradient. A side of 4 or
        // less shrinks to nothing and the gradient is skipped.
        InflateRect(&in, -2, -2);
        if (in.right > in.left && in.bottom > in.top) {
            if (state & 2) SkGradientFill(dc, in, bguppush, bgdownpush, true);
            else if (state & 1) SkGradientFill(dc, in, bguphover, bgdownhover, true);
            else SkGradientFill(dc, in, bgup, bgdown, true);
        }
    }
    // Declared before the scope that selects it, so it is deselected before it is deleted.
    wlwin::Pen pen(CreatePen(PS_SOLID, 1, border));
    SelectScope p(dc, pen.Get());
    SelectScope b(dc, GetStockObject(HOLLOW_BRUSH));
    Rectangle(dc, rc.left, rc.top, rc.right, rc.bottom);
}

// ---- gradation --------------------------------------------------------------------------

HRESULT CSkSkinGradation::SetAttribute(const char* n, const char* v, bool) {
    if (!n || !v) return E_FAIL;
    if (!strcmp(n, "from")) from = SkParseColor(v);
    else if (!strcmp(n, "to")) to = SkParseColor(v);
    else if (!strcmp(n, "size")) size = SkParseInt(v);
    else if (!strcmp(n, "direction")) {
        if (!strcmp(v, "horz")) vertical = false;
        else if (!strcmp(v, "vert")) vertical = true;
        else return E_FAIL;
    } else {
        return E_FAIL;
    }
    return S_OK;
}

void CSkSkinGradation::Draw(HDC dc, const RECT& rc, int) {
    // Colours the part beyond the band and remains visible if the gradient cannot be drawn.
    if (to != kSkColorUnset) FillSolid(dc, rc, to);
    wlwin::SaveDCScope save(dc);
    // size may exceed the rectangle, and the clip holds the band inside it.
    IntersectClipRect(dc, rc.left, rc.top, rc.right, rc.bottom);
    RECT band = rc;
    if (vertical) {
        // With size 30 in a height of 100, the gradient takes the first 30 rows and the fill shows
        // in the other 70. Size 0 spreads it over the whole rectangle.
        if (size > 0) band.bottom = rc.top + size;
    } else {
        if (size > 0) band.right = rc.left + size;
    }
    SkGradientFill(dc, band, from, to, vertical);
}

// ---- png --------------------------------------------------------------------------------

bool CSkPngSkin::Load(const TiXmlElement* xml) {
    CSkObject::Load(xml);
    // Fetched once, after the attributes are applied; src 0 means no image.
    if (src) image = SkPngPool::Instance().GetPng(src);
    return true;
}

HRESULT CSkPngSkin::SetAttribute(const char* n, const char* v, bool) {
    if (!n || !v) return E_FAIL;
    if (!strcmp(n, "src")) src = SkParseInt(v);
    else if (!strcmp(n, "subwidth")) subwidth = SkParseInt(v);
    else return E_FAIL;
    return S_OK;
}

void CSkPngSkin::Draw(HDC dc, const RECT& rc, int index) {
    if (!image || image->GetLastStatus() != Gdiplus::Ok) return;
    int w = subwidth ? subwidth : static_cast<int>(image->GetWidth());
    int h = static_cast<int>(image->GetHeight());
    // Also catches an image that did not decode: GetLastStatus resets the stored status when read,
    // so a later call can get this far, and the height then comes out as 0.
    if (w <= 0 || h <= 0) return;
    Gdiplus::Graphics g(dc);
    Gdiplus::Rect dst(rc.left, rc.top, w, h);
    int sx = subwidth ? index * subwidth : 0;
    // A negative index draws the first picture, unlike the image list, where -1 draws the whole
    // bitmap.
    if (subwidth && index < 0) sx = 0;
    // Giving the size in pixels keeps the image's own resolution from scaling it.
    g.DrawImage(image, dst, sx, 0, w, h, Gdiplus::UnitPixel);
}

SIZE CSkPngSkin::GetSkinSize() const {
    if (!image || image->GetLastStatus() != Gdiplus::Ok) return SIZE{subwidth, 0};
    return SIZE{subwidth ? subwidth : static_cast<LONG>(image->GetWidth()), static_cast<LONG>(image->GetHeight())};
}
