/*
 * Draws into off-screen bitmaps: MemoryDC copies its bitmap to a target once, in its destructor,
 * while DibCanvas keeps its pixels in memory for direct reading and filling. Both select their
 * bitmap in the constructor and put the old one back in the destructor.
 */
#include "gdi.h"

namespace wlwin {

MemoryDC::MemoryDC(HDC target, const RECT& rc) noexcept : target_(target), rc_(rc), dc_(target) {
    int w = rc.right - rc.left, h = rc.bottom - rc.top;
    if (!dc_ || w <= 0 || h <= 0) {
        discard_ = true;
        return;
    }
    bmp_.Reset(CreateCompatibleBitmap(target, w, h));
    if (!bmp_) {
        discard_ = true;
        return;
    }
    oldBmp_ = SelectObject(dc_.Get(), bmp_.Get());
    // With rc.left at 10, logical x 10 lands on bitmap column 0.
    SetWindowOrgEx(dc_.Get(), rc.left, rc.top, nullptr);
}

MemoryDC::~MemoryDC() {
    if (!discard_) {
        BitBlt(target_, rc_.left, rc_.top, rc_.right - rc_.left, rc_.bottom - rc_.top,
               dc_.Get(), rc_.left, rc_.top, SRCCOPY);
    }
    // bmp_ is destroyed before dc_, and a bitmap still selected into a DC cannot be deleted.
    if (oldBmp_) SelectObject(dc_.Get(), oldBmp_);
}

DibCanvas::DibCanvas(int width, int height) noexcept : w_(width), h_(height), dc_(nullptr) {
    BITMAPINFO bi = {};
    bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
    bi.bmiHeader.biWidth = width;
    // Negative makes row 0 the top one, as the index y * w_ + x expects.
    bi.bmiHeader.biHeight = -height;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    bmp_.Reset(CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0));
    bits_ = static_cast<DWORD*>(bits);
    if (bmp_ && dc_) old_ = SelectObject(dc_.Get(), bmp_.Get());
}

DibCanvas::~DibCanvas() {
    if (old_) SelectObject(dc_.Get(), old_);
}

COLORREF DibCanvas::Pixel(int x, int y) const noexcept {
    if (!bits_ || x < 0 || y < 0 || x >= w_ || y >= h_) return 0xFFFFFFFF;
    // GDI may batch drawing calls; the flush brings them into the bits before the read.
    GdiFlush();
    DWORD v = bits_[y * w_ + x];  // 0x00RRGGBB in memory order B, G, R
    return RGB((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
}

void DibCanvas::Fill(COLORREF c) noexcept {
    if (!bits_) return;
    GdiFlush();
    DWORD v = (GetRValue(c) << 16) | (GetGValue(c) << 8) | GetBValue(c);
    for (int i = 0; i < w_ * h_; ++i) bits_[i] = v;
}

}  // namespace wlwin
