/*
 * Copies the screen area that a window occupies into a BMP file. SaveShot takes the folder from
 * ShotFolder and leaves the capture to SaveWindowBmp. The pixels come from the screen, not from
 * the window, so anything covering it is captured too.
 */
#include "window_shot.h"

#include <cstdio>

namespace wltest {

bool SaveWindowBmp(HWND wnd, const std::wstring& path) {
    RECT r;
    if (!GetWindowRect(wnd, &r)) return false;
    const int w = r.right - r.left, h = r.bottom - r.top;
    if (w <= 0 || h <= 0) return false;
    HDC screen = GetDC(nullptr);
    HDC mem = CreateCompatibleDC(screen);
    HBITMAP bmp = CreateCompatibleBitmap(screen, w, h);
    HGDIOBJ old = SelectObject(mem, bmp);
    BitBlt(mem, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
    // GetDIBits needs the bitmap not to be selected into a device context.
    SelectObject(mem, old);
    BITMAPINFOHEADER bi = {};
    bi.biSize = sizeof bi;
    bi.biWidth = w;
    // A positive height means rows run from bottom to top.
    bi.biHeight = h;
    bi.biPlanes = 1;
    bi.biBitCount = 24;
    // BMP rows are padded to four bytes: width 5 needs 15 and gets 16.
    const DWORD stride = ((w * 3 + 3) / 4) * 4;
    std::string bits(static_cast<size_t>(stride) * h, '\0');
    GetDIBits(mem, bmp, 0, h, &bits[0], reinterpret_cast<BITMAPINFO*>(&bi), DIB_RGB_COLORS);
    DeleteObject(bmp);
    DeleteDC(mem);
    ReleaseDC(nullptr, screen);
    FILE* f = _wfopen(path.c_str(), L"wb");
    if (!f) return false;
    BITMAPFILEHEADER fh = {};
    fh.bfType = 0x4D42;
    fh.bfOffBits = sizeof fh + sizeof bi;
    fh.bfSize = fh.bfOffBits + static_cast<DWORD>(bits.size());
    bool ok = fwrite(&fh, sizeof fh, 1, f) == 1 && fwrite(&bi, sizeof bi, 1, f) == 1 &&
              fwrite(bits.data(), 1, bits.size(), f) == bits.size();
    // fclose comes first so that it runs even after a failed write.
    return fclose(f) == 0 && ok;
}

std::wstring ShotFolder() {
    wchar_t buf[MAX_PATH * 2] = L"";
    const DWORD n = GetEnvironmentVariableW(L"WARELOOM_SHOT_DIR", buf, MAX_PATH * 2);
    // When the buffer is too small, the call returns the needed size, which this rejects.
    return n && n < MAX_PATH * 2 ? std::wstring(buf, n) : std::wstring();
}

bool SaveShot(HWND wnd, const std::wstring& name) {
    const std::wstring folder = ShotFolder();
    return !folder.empty() && SaveWindowBmp(wnd, folder + L"\\" + name + L".bmp");
}

}  // namespace wltest
