// Small RAII holders for GDI objects and device contexts, and a memory DC that draws
// into a bitmap and copies it to its target when it goes.
#pragma once

#include <windows.h>

namespace wlwin {

// Owns one GDI object (pen, brush, font, bitmap, region) and deletes it.
template <typename T>
class GdiObject {
public:
    GdiObject() noexcept = default;
    explicit GdiObject(T h) noexcept : h_(h) {}
    ~GdiObject() { Reset(); }
    GdiObject(const GdiObject&) = delete;
    GdiObject& operator=(const GdiObject&) = delete;
    GdiObject(GdiObject&& o) noexcept : h_(o.Release()) {}
    GdiObject& operator=(GdiObject&& o) noexcept { Reset(o.Release()); return *this; }

    void Reset(T h = nullptr) noexcept {
        if (h_ && h_ != h) DeleteObject(h_);
        h_ = h;
    }
    T Release() noexcept { T h = h_; h_ = nullptr; return h; }
    T Get() const noexcept { return h_; }
    explicit operator bool() const noexcept { return h_ != nullptr; }

private:
    T h_ = nullptr;
};

using Pen = GdiObject<HPEN>;
using Brush = GdiObject<HBRUSH>;
using Font = GdiObject<HFONT>;
using Bitmap = GdiObject<HBITMAP>;
using Region = GdiObject<HRGN>;

// A DC made by CreateCompatibleDC; deleted with DeleteDC.
class MemDC {
public:
    explicit MemDC(HDC compatibleWith = nullptr) noexcept : dc_(CreateCompatibleDC(compatibleWith)) {}
    ~MemDC() { if (dc_) DeleteDC(dc_); }
    MemDC(const MemDC&) = delete;
    MemDC& operator=(const MemDC&) = delete;
    HDC Get() const noexcept { return dc_; }
    explicit operator bool() const noexcept { return dc_ != nullptr; }

private:
    HDC dc_;
};

// GetDC/ReleaseDC pair (window none: the screen).
class WindowDC {
public:
    explicit WindowDC(HWND wnd = nullptr) noexcept : wnd_(wnd), dc_(GetDC(wnd)) {}
    ~WindowDC() { if (dc_) ReleaseDC(wnd_, dc_); }
    WindowDC(const WindowDC&) = delete;
    WindowDC& operator=(const WindowDC&) = delete;
    HDC Get() const noexcept { return dc_; }

private:
    HWND wnd_;
    HDC dc_;
};

// Selects an object into a DC for the scope and puts the previous one back.
class SelectScope {
public:
    SelectScope(HDC dc, HGDIOBJ obj) noexcept : dc_(dc), old_(obj ? SelectObject(dc, obj) : nullptr) {}
    ~SelectScope() { if (old_) SelectObject(dc_, old_); }
    SelectScope(const SelectScope&) = delete;
    SelectScope& operator=(const SelectScope&) = delete;

private:
    HDC dc_;
    HGDIOBJ old_;
};

// SaveDC/RestoreDC for the scope (clipping, colours, modes, selected objects).
class SaveDCScope {
public:
    explicit SaveDCScope(HDC dc) noexcept : dc_(dc), id_(SaveDC(dc)) {}
    ~SaveDCScope() { if (id_) RestoreDC(dc_, id_); }
    SaveDCScope(const SaveDCScope&) = delete;
    SaveDCScope& operator=(const SaveDCScope&) = delete;

private:
    HDC dc_;
    int id_;
};

// Off-screen drawing: a memory DC with a bitmap of the target rectangle's size whose
// origin is moved so that callers draw in the target's coordinates; the result is
// copied to the target when the object goes (unless Discard was called).
class MemoryDC {
public:
    MemoryDC(HDC target, const RECT& rc) noexcept;
    ~MemoryDC();
    MemoryDC(const MemoryDC&) = delete;
    MemoryDC& operator=(const MemoryDC&) = delete;

    HDC Get() const noexcept { return dc_.Get(); }
    operator HDC() const noexcept { return dc_.Get(); }
    void Discard() noexcept { discard_ = true; }

private:
    HDC target_;
    RECT rc_;
    MemDC dc_;
    Bitmap bmp_;
    HGDIOBJ oldBmp_ = nullptr;
    bool discard_ = false;
};

// A 32-bit top-down DIB section with its own DC, for drawing and reading pixels back.
class DibCanvas {
public:
    DibCanvas(int width, int height) noexcept;
    ~DibCanvas();
    DibCanvas(const DibCanvas&) = delete;
    DibCanvas& operator=(const DibCanvas&) = delete;

    HDC Dc() const noexcept { return dc_.Get(); }
    HBITMAP Handle() const noexcept { return bmp_.Get(); }
    int Width() const noexcept { return w_; }
    int Height() const noexcept { return h_; }
    // Pixel as a COLORREF (0x00BBGGRR); 0xFFFFFFFF outside.
    COLORREF Pixel(int x, int y) const noexcept;
    void Fill(COLORREF c) noexcept;

private:
    int w_, h_;
    MemDC dc_;
    Bitmap bmp_;
    HGDIOBJ old_ = nullptr;
    DWORD* bits_ = nullptr;
};

}  // namespace wlwin
