// The background window behind the installer's window (a gradient or bitmap 102 with image
// and text layers), the splash (bitmap 101) and the warning dialog (dialog 101).
// Threads: everything runs on the installer's thread; the background lock guards the layers
// against the background window's painting, which runs there too when messages are pumped.
#include "plugwell.h"

#include <mmsystem.h>

#include <cstdio>
#include <cstring>

namespace plugwell {

namespace {

// SetBg registers this class together with the window, and Destroy unregisters it once the window
// is gone, so a later SetBg can register it again.
constexpr char kBackgroundClass[] = "NSISBGImage";
constexpr char kSplashClass[] = "_sp";
// The background and the image layers all load this one resource; a path given by the script is
// popped and not used.
constexpr int kBackgroundBitmap = 102;
constexpr int kSplashBitmap = 101;
constexpr size_t kBackgroundTextSize = 2048;
// Private to BackgroundProc: posted during an activation, so that it is handled only after that
// activation is through.
constexpr UINT kReplaceMessage = WM_APP + 1;  // the background goes back behind the installer

// No kind has the value 0, so the zero-filled g_background draws nothing until SetBg gives it a
// kind.
enum LayerKind : BYTE { kGradient = 1, kBitmap = 2, kTransparentBitmap = 3, kText = 4 };

// Serves both as the head of the list (g_background, the background itself) and as an image or
// text layer linked behind it. `kind` decides which union member may be read. Layers come
// zero-filled from GlobalAlloc, so `next` and `font` start as null.
struct BgLayer {
    BYTE kind;
    union {
        HBITMAP bitmap;
        char* text;
        COLORREF firstColour;  // the background layer's gradient
    } object;
    RECT rect;  // background layer: tile width and height, window width and height
    // The gradient's second colour, the colour left out of a transparent bitmap, or the text
    // colour, depending on `kind`.
    COLORREF colour;
    // Text layers only; null keeps the font already in the device context. The handle comes from
    // the script and is not deleted here.
    HFONT font;
    BgLayer* next;
};

// Usable only between BackgroundAttach and BackgroundDetach; g_lockReady says whether it is.
CRITICAL_SECTION g_lock;
bool g_lockReady = false;
HWND g_parent = nullptr;
WNDPROC g_parentProc = nullptr;
HWND g_window = nullptr;
// Gates painting: false while SetBg changes the background and after the layers are cleared, so
// the paint messages draw nothing half built.
bool g_ready = false;
// Off until the script calls SetReturn with "on"; until then the exports that report through
// Result push nothing.
bool g_results = false;
BgLayer g_background = {};
// Every background export pops into this one buffer; it is never cleared, so a missing
// argument reads as the text popped last.
char g_text[kBackgroundTextSize] = {};

// Holds the lock for a scope, early returns included. A critical section may be entered again by
// the thread that owns it, so a paint message sent while an export holds the lock does not block.
// g_lockReady must not change while one of these exists.
class Locked {
public:
    Locked() {
        if (g_lockReady) EnterCriticalSection(&g_lock);
    }
    ~Locked() {
        if (g_lockReady) LeaveCriticalSection(&g_lock);
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

// The result points into the shared buffer, so the next Pop overwrites it. Compare or copy the
// text before popping again.
const char* Pop(Stack& stack) {
    stack.Pop(g_text, sizeof(g_text));
    return g_text;
}

void Result(Stack& stack, const char* text) {
    if (g_results) stack.Push(text);
}

// Pops red, green, blue, in that order. Each component keeps its low 8 bits: 300 becomes 44 and -1
// becomes 255. The pops are separate statements because the order inside one expression would not
// be fixed.
COLORREF PopColor(Stack& stack) {
    const int r = ParseNumber(Pop(stack)) & 0xFF;
    const int g = ParseNumber(Pop(stack)) & 0xFF;
    const int b = ParseNumber(Pop(stack)) & 0xFF;
    return RGB(r, g, b);
}

// Negative coordinates count from the background window's right and bottom edges.
POINT PopPoint(Stack& stack) {
    const int x = ParseNumber(Pop(stack));
    const int y = ParseNumber(Pop(stack));
    // The right and bottom of the background's rect hold the window size, so SetBg has to run
    // first for negative coordinates to have an edge to count from.
    return PointIn(x, y, g_background.rect.right, g_background.rect.bottom);
}

// Loads from the library's own resources, not from disk. The caller owns the bitmap and must
// delete it; null if the load fails.
HBITMAP LoadResourceBitmap(int id) { return LoadBitmapA(Module(), MAKEINTRESOURCEA(id)); }

// The structure is zeroed first, so a handle GetObject can't read gives a size of 0 by 0.
SIZE BitmapSize(HBITMAP bitmap) {
    BITMAP info{};
    GetObjectA(bitmap, sizeof(info), &info);
    return SIZE{info.bmWidth, info.bmHeight};
}

// Frees what the layer holds, not the layer itself, which ClearLayers frees afterwards. The font
// belongs to the script and is left alone.
void FreeLayer(BgLayer* layer) {
    if ((layer->kind == kBitmap || layer->kind == kTransparentBitmap) && layer->object.bitmap)
        DeleteObject(layer->object.bitmap);
    if (layer->kind == kText && layer->object.text) GlobalFree(layer->object.text);
}

// Adds at the end because Paint walks from the front: a later layer covers an earlier one. The
// head always exists, so an empty list needs no case of its own.
void Append(BgLayer* layer) {
    BgLayer* last = &g_background;
    while (last->next) last = last->next;
    last->next = layer;
}

// Copies pixels one to one from the bitmap's top left corner; width and height crop and do not
// stretch.
void DrawBitmap(HDC dc, HBITMAP bitmap, int x, int y, int width, int height) {
    HDC memory = CreateCompatibleDC(dc);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(dc, x, y, width, height, memory, 0, 0, SRCCOPY);
    // The bitmap must leave the memory context before the context goes, so that it can be selected
    // or deleted again later.
    SelectObject(memory, old);
    DeleteDC(memory);
}

// Pixels of the transparent colour leave what is behind them: a monochrome mask of that
// colour, then source XOR, mask AND, source XOR.
void DrawTransparent(HDC dc, HBITMAP bitmap, const RECT& r, COLORREF transparent) {
    const SIZE size = BitmapSize(bitmap);
    HDC source = CreateCompatibleDC(dc);
    HGDIOBJ oldSource = SelectObject(source, bitmap);
    HBITMAP mask = CreateBitmap(size.cx, size.cy, 1, 1, nullptr);
    HDC maskDc = CreateCompatibleDC(dc);
    HGDIOBJ oldMask = SelectObject(maskDc, mask);
    // Must come before the copy into the mask: a colour-to-monochrome BitBlt turns pixels equal to
    // the source's background colour white and the others black.
    SetBkColor(source, transparent);
    BitBlt(maskDc, 0, 0, size.cx, size.cy, source, 0, 0, SRCCOPY);  // transparent -> white
    // In the other direction, monochrome to colour, white mask bits take the target's background
    // colour and black bits its text colour. With white and black set here the mask acts as all
    // ones or all zeros in the AND.
    const COLORREF oldBk = SetBkColor(dc, RGB(255, 255, 255));
    const COLORREF oldText = SetTextColor(dc, RGB(0, 0, 0));
    // With D the target and S the source, the first step gives D^S. Where the mask is black the
    // AND gives 0 and the last XOR gives S. Where it is white D^S stays and the last XOR restores
    // D: for D=0x0F and S=0x3C, 0x33, 0x33, then 0x0F.
    BitBlt(dc, r.left, r.top, size.cx, size.cy, source, 0, 0, SRCINVERT);
    BitBlt(dc, r.left, r.top, size.cx, size.cy, maskDc, 0, 0, SRCAND);
    BitBlt(dc, r.left, r.top, size.cx, size.cy, source, 0, 0, SRCINVERT);
    SetBkColor(dc, oldBk);
    SetTextColor(dc, oldText);
    // A bitmap still selected into a context can't be deleted, hence the order here: deselect,
    // delete the context, delete the mask.
    SelectObject(maskDc, oldMask);
    DeleteDC(maskDc);
    DeleteObject(mask);
    SelectObject(source, oldSource);
    DeleteDC(source);
}

// Draws the background first and then the layers in list order. Callers hold the lock and have
// checked g_ready.
void Paint(HDC dc) {
    const int width = g_background.rect.right, height = g_background.rect.bottom;
    if (g_background.kind == kBitmap && g_background.object.bitmap) {
        // In the head, left and top are the tile steps and not a position. With /FILLSCREEN they
        // equal the screen size, so the loops draw the bitmap a single time.
        const int tileW = g_background.rect.left, tileH = g_background.rect.top;
        const SIZE size = BitmapSize(g_background.object.bitmap);
        // A step of 0 would never advance the loops below.
        if (tileW > 0 && tileH > 0)
            for (int y = 0; y < height; y += tileH)
                for (int x = 0; x < width; x += tileW)
                    DrawBitmap(dc, g_background.object.bitmap, x, y, size.cx, size.cy);
    } else if (g_background.kind == kGradient) {
        // The vector holds one colour for each band of 4 pixels, from the first colour at the top
        // to the second.
        const std::vector<COLORREF> bands = GradientBands(g_background.object.firstColour, g_background.colour, height);
        for (size_t i = 0; i < bands.size(); ++i) {
            // Band 3, for example, covers rows 12 to 15, as FillRect leaves out the bottom edge.
            const RECT band = {0, static_cast<LONG>(i * 4), width, static_cast<LONG>(i * 4 + 4)};
            HBRUSH brush = CreateSolidBrush(bands[i]);
            FillRect(dc, &band, brush);
            DeleteObject(brush);
        }
    }
    for (BgLayer* layer = g_background.next; layer; layer = layer->next) {
        // DrawTextA takes a writable rectangle; the copy keeps the layer's own one unchanged for
        // the next paint.
        RECT r = layer->rect;
        switch (layer->kind) {
        case kBitmap:
            DrawBitmap(dc, layer->object.bitmap, r.left, r.top, r.right - r.left, r.bottom - r.top);
            break;
        case kTransparentBitmap:
            DrawTransparent(dc, layer->object.bitmap, r, layer->colour);
            break;
        case kText: {
            const int oldMode = SetBkMode(dc, TRANSPARENT);
            const COLORREF oldColour = SetTextColor(dc, layer->colour);
            HGDIOBJ oldFont = layer->font ? SelectObject(dc, layer->font) : nullptr;
            // The text wraps at words inside the rectangle and is clipped to it. DT_NOPREFIX
            // prints "&" as it is, where DrawText would otherwise underline the next character.
            DrawTextA(dc, layer->object.text, -1, &r, DT_WORDBREAK | DT_NOPREFIX);
            if (oldFont) SelectObject(dc, oldFont);
            SetTextColor(dc, oldColour);
            SetBkMode(dc, oldMode);
            break;
        }
        default:
            break;
        }
    }
}

// The background back right behind the installer, and the activation, where it has it, to
// the installer or the popup the installer shows.
void HandBack(HWND window) {
    // The installer's window may be gone or never set; then there is nothing to go behind or to
    // hand the activation to.
    if (!g_parent || !IsWindow(g_parent)) return;
    SetWindowPos(window, g_parent, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    // Goes on only if the background really has the activation, so that focus is not taken from
    // another window.
    if (GetActiveWindow() != window && GetForegroundWindow() != window) return;
    // A message box of the installer should get the activation back, not the disabled window under
    // it. Without a usable popup it goes to the installer's window.
    HWND to = GetLastActivePopup(g_parent);
    if (!to || !IsWindowVisible(to) || !IsWindowEnabled(to)) to = g_parent;
    SetForegroundWindow(to);
}

LRESULT CALLBACK BackgroundProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_WINDOWPOSCHANGING:
        // Always right behind the installer's window, never active.
        if (g_parent && IsWindow(g_parent)) {
            // The structure can be changed before the system applies it, so every SetWindowPos on
            // this window, whoever calls it, ends up right behind the installer.
            auto* position = reinterpret_cast<WINDOWPOS*>(lParam);
            position->hwndInsertAfter = g_parent;
            position->flags |= SWP_NOACTIVATE;
        }
        return 0;
    case WM_MOUSEACTIVATE:
        // A click doesn't activate the background.
        return MA_NOACTIVATE;
    case WM_ACTIVATE:
        // Activation that bypasses the position change (the system activating the next
        // window when another one goes away, a focus event) goes on to the installer at
        // once; the raise that comes with it may follow, so the background goes back
        // behind the installer again when this activation is through.
        if (LOWORD(wParam) != WA_INACTIVE) {
            HandBack(window);
            PostMessageA(window, kReplaceMessage, 0, 0);
        }
        return 0;
    case kReplaceMessage:
        HandBack(window);
        return 0;
    case WM_CLOSE:
        DestroyWindow(window);
        return 0;
    case WM_PRINTCLIENT:  // PrintWindow and the like get what WM_PAINT draws
        if (g_ready) {
            Locked lock;
            Paint(reinterpret_cast<HDC>(wParam));
        }
        return 0;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        // BeginPaint and EndPaint run even when nothing is drawn: they validate the window, which
        // would otherwise get WM_PAINT again and again.
        HDC dc = BeginPaint(window, &ps);
        if (g_ready) {
            Locked lock;
            Paint(dc);
        }
        EndPaint(window, &ps);
        return 0;
    }
    default:
        return DefWindowProcA(window, message, wParam, lParam);
    }
}

// The installer's window, subclassed: the background follows it. Wide calls, so that the
// installer's own procedure gets its messages as it expects in either flavour.
LRESULT CALLBACK InstallerProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // The checks run before the installer's own procedure sees the message. Destroy nulls
    // g_window, after which messages are just passed on.
    if (g_window) {
        // SW_SHOWNA shows the background again without activating it when the installer is
        // restored.
        if (message == WM_SIZE) ShowWindow(g_window, wParam == SIZE_MINIMIZED ? SW_HIDE : SW_SHOWNA);
        if (message == WM_WINDOWPOSCHANGED)
            SetWindowPos(g_window, window, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    }
    return g_parentProc ? CallWindowProcW(g_parentProc, window, message, wParam, lParam)
                        : DefWindowProcW(window, message, wParam, lParam);
}

// Frees the layers and the background's bitmap but keeps the kind and the rect. Nothing is painted
// afterwards until SetBg sets g_ready again. The caller holds the lock.
void ClearLayers() {
    BgLayer* layer = g_background.next;
    while (layer) {
        // Read before the layer is freed, as the link lies inside it.
        BgLayer* next = layer->next;
        FreeLayer(layer);
        GlobalFree(layer);
        layer = next;
    }
    g_background.next = nullptr;
    // The kind must be checked first: for a gradient the same storage holds a colour, not a
    // handle.
    if (g_background.kind == kBitmap && g_background.object.bitmap) DeleteObject(g_background.object.bitmap);
    // The kind may still say bitmap, so the null keeps a later SetBg or clear from deleting the
    // same handle twice.
    g_background.object.bitmap = nullptr;
    g_ready = false;
}

// --- splash ------------------------------------------------------------------------------
HBITMAP g_splashBitmap = nullptr;
// In milliseconds. It and g_splashBitmap must be set before the splash window is created, because
// WM_CREATE reads both.
UINT g_splashTime = 0;
int g_splashResult = 0;

LRESULT CALLBACK SplashProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_CREATE: {
        SetWindowLongA(window, GWL_STYLE, 0);  // no caption, no border
        const SIZE size = BitmapSize(g_splashBitmap);
        RECT work{};
        SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
        // Centred in the work area, which leaves out the taskbar: a 400 by 300 bitmap in a work
        // area of 1024 by 740 at 0,0 goes to 312,220. SWP_FRAMECHANGED makes the style change
        // above take effect.
        SetWindowPos(window, nullptr, work.left + (work.right - work.left - size.cx) / 2,
                     work.top + (work.bottom - work.top - size.cy) / 2, size.cx, size.cy,
                     SWP_NOZORDER | SWP_FRAMECHANGED);
        ShowWindow(window, SW_SHOW);
        SetTimer(window, 1, g_splashTime, nullptr);
        return 0;
    }
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(window, &ps);
        RECT client;
        GetClientRect(window, &client);
        DrawBitmap(dc, g_splashBitmap, 0, 0, client.right, client.bottom);
        EndPaint(window, &ps);
        return 0;
    }
    case WM_LBUTTONDOWN:
    case WM_TIMER:
        // 1 if the user clicked the splash away, 0 if its time ran out. Destroying the window then
        // ends the loop in Splash_Show.
        g_splashResult = message == WM_LBUTTONDOWN ? 1 : 0;
        KillTimer(window, 1);
        DestroyWindow(window);
        return 0;
    case WM_CLOSE:
        // Swallowed, so Alt+F4 does not close the splash; it ends by a click or the timer.
        return 0;
    default:
        return DefWindowProcA(window, message, wParam, lParam);
    }
}

// --- warning dialog ----------------------------------------------------------------------
constexpr int kWarningDialog = 101;
constexpr int kSecondQuestionText = 103;
constexpr int kSecondQuestionCaption = 104;
// Equal to IDCANCEL, which the dialog manager sends for Esc.
constexpr int kContinueButton = 2;

// Gives at most 1023 characters, and an empty text if the string isn't there.
std::wstring ResourceString(int id) {
    wchar_t text[1024] = {};
    LoadStringW(Module(), static_cast<UINT>(id), text, 1024);
    return text;
}

INT_PTR CALLBACK WarningProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    if (message == WM_INITDIALOG) return TRUE;
    if (message != WM_COMMAND) return FALSE;
    const int id = LOWORD(wParam);
    if (id == kContinueButton) {  // also Esc: the dialog has no close box
        // Wide: the texts are Chinese whatever the installer's code page is.
        const std::wstring text = ResourceString(kSecondQuestionText);
        const std::wstring caption = ResourceString(kSecondQuestionCaption);
        // "No" is the default button and leaves the dialog open, so that going on takes two
        // deliberate answers.
        if (MessageBoxW(dialog, text.c_str(), caption.c_str(), MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) == IDYES)
            EndDialog(dialog, kContinueButton);
        return TRUE;
    }
    // The other commands end the dialog with their own id, which PopWarningDlg reports as "0".
    EndDialog(dialog, id);
    return TRUE;
}

}  // namespace

// With a width of 1024, x = -10 becomes 1014, while 0 and above stay. The size is added once only:
// -2000 becomes -976 and lies outside.
POINT PointIn(int x, int y, int width, int height) noexcept {
    POINT p{x, y};
    if (p.x < 0) p.x += width;
    if (p.y < 0) p.y += height;
    return p;
}

// Must run before the exports are used: until then Locked does nothing.
void BackgroundAttach() noexcept {
    InitializeCriticalSection(&g_lock);
    g_lockReady = true;
}

void BackgroundDetach() noexcept {
    if (!g_lockReady) return;
    // Cleared before the section is deleted, so that a later Locked does not enter a deleted
    // section; a second detach returns above.
    g_lockReady = false;
    DeleteCriticalSection(&g_lock);
}

// Only "on", in any letter case, turns results on; another text turns them off.
void BGImage_SetReturn(Stack& stack) { g_results = lstrcmpiA(Pop(stack), "on") == 0; }

// Creates the window and subclasses the installer on the first call; later calls keep both and
// only replace the background. The window stays hidden here: Redraw shows it.
void BGImage_SetBg(HWND parent, Stack& stack) {
    const int screenW = GetSystemMetrics(SM_CXSCREEN), screenH = GetSystemMetrics(SM_CYSCREEN);
    {
        Locked lock;
        if (!g_window) {
            if (!parent) {
                Result(stack, "can't find parent window");
                return;
            }
            // No background brush is set, so the system erases nothing itself and Paint does the
            // drawing.
            WNDCLASSA wc{};
            wc.style = CS_HREDRAW | CS_VREDRAW;
            wc.lpfnWndProc = BackgroundProc;
            wc.hInstance = Module();
            wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
            wc.lpszClassName = kBackgroundClass;
            if (!RegisterClassA(&wc)) {
                Result(stack, "can't create window");
                return;
            }
            g_window = CreateWindowExA(WS_EX_TOOLWINDOW, kBackgroundClass, "", WS_CLIPSIBLINGS | WS_POPUP, 0, 0, 0, 0,
                                       nullptr, nullptr, Module(), nullptr);
            if (!g_window) {
                // Registered but without a window: the next call would fail to register.
                UnregisterClassA(kBackgroundClass, Module());
                Result(stack, "can't create window");
                return;
            }
            g_parent = parent;
            g_parentProc = reinterpret_cast<WNDPROC>(
                SetWindowLongPtrW(parent, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(InstallerProc)));
        }
        // Stays false if the bitmap can't be loaded below, so nothing is painted from the half-set
        // background.
        g_ready = false;
        if (g_background.kind == kBitmap && g_background.object.bitmap) DeleteObject(g_background.object.bitmap);
        g_background.object.bitmap = nullptr;
        g_background.kind = kBitmap;
        // A 0 stands for "not chosen yet" and is replaced by the bitmap's size further down.
        g_background.rect = RECT{0, 0, screenW, screenH};
        const char* mode = Pop(stack);
        if (lstrcmpiA(mode, "/GRADIENT") == 0) {
            // Popped into locals first: the top colour comes before the bottom one on the stack.
            const COLORREF first = PopColor(stack);
            const COLORREF second = PopColor(stack);
            g_background.object.firstColour = first;
            g_background.colour = second;
            g_background.kind = kGradient;
        } else if (lstrcmpiA(mode, "/FILLSCREEN") == 0) {
            g_background.rect.left = screenW;
            g_background.rect.top = screenH;
            Pop(stack);  // the path: the bitmap is the library's own
        } else if (lstrcmpiA(mode, "/TILED") == 0) {
            Pop(stack);
        } else {
            g_background.rect.right = 0;  // the text was the path: the window gets the bitmap's size
            g_background.rect.bottom = 0;
        }
        if (g_background.kind != kGradient) {
            HBITMAP bitmap = LoadResourceBitmap(kBackgroundBitmap);
            if (!bitmap) {
                Result(stack, "can't load bitmap");
                return;
            }
            g_background.object.bitmap = bitmap;
            const SIZE size = BitmapSize(bitmap);
            // With /TILED, a 200 by 100 bitmap and a 1024 by 768 screen, the tile becomes 200 by
            // 100 and the window keeps the screen size; Paint then draws 6 columns by 8 rows.
            if (g_background.rect.left == 0) g_background.rect.left = size.cx;
            if (g_background.rect.top == 0) g_background.rect.top = size.cy;
            if (g_background.rect.right == 0) g_background.rect.right = size.cx;
            if (g_background.rect.bottom == 0) g_background.rect.bottom = size.cy;
        }
        g_ready = true;
    }
    const int width = g_background.rect.right, height = g_background.rect.bottom;
    // Centred on the screen: a 640 by 480 window on 1024 by 768 goes to 192,144. The lock is
    // already released here, as the call sends messages to the window.
    SetWindowPos(g_window, g_parent, (screenW - width) / 2, (screenH - height) / 2, width, height, SWP_NOACTIVATE);
    Result(stack, "success");
}

void BGImage_AddImage(Stack& stack) {
    Locked lock;
    auto* layer = static_cast<BgLayer*>(GlobalAlloc(GPTR, sizeof(BgLayer)));
    if (!layer) {
        Result(stack, "memory allocation error");
        return;
    }
    layer->kind = kBitmap;
    // The first text is either the switch or already the path. After the switch come three colour
    // numbers and then the path, which is popped only to reach the coordinates.
    if (lstrcmpiA(Pop(stack), "/TRANSPARENT") == 0) {
        layer->kind = kTransparentBitmap;
        layer->colour = PopColor(stack);
        Pop(stack);
    }
    layer->object.bitmap = LoadResourceBitmap(kBackgroundBitmap);
    if (!layer->object.bitmap) {
        Result(stack, "can't load bitmap");
        GlobalFree(layer);
        return;
    }
    const POINT at = PopPoint(stack);
    const SIZE size = BitmapSize(layer->object.bitmap);
    layer->rect = RECT{at.x, at.y, at.x + size.cx, at.y + size.cy};
    // Appended only when complete, so that Paint never meets a layer without its bitmap or rect.
    Append(layer);
    Result(stack, "success");
}

// Pops the text, the font handle, red, green, blue, then x and y of the top left and of the bottom
// right corner.
void BGImage_AddText(Stack& stack) {
    Locked lock;
    auto* layer = static_cast<BgLayer*>(GlobalAlloc(GPTR, sizeof(BgLayer)));
    const char* text = Pop(stack);
    char* copy = layer ? static_cast<char*>(GlobalAlloc(GPTR, strlen(text) + 1)) : nullptr;
    if (!layer || !copy) {
        if (layer) GlobalFree(layer);
        Result(stack, "memory allocation error");
        return;
    }
    // Copied before anything else is popped, since `text` points into the buffer that the next Pop
    // overwrites.
    memcpy(copy, text, strlen(text) + 1);
    layer->kind = kText;
    layer->object.text = copy;
    layer->font = reinterpret_cast<HFONT>(static_cast<LONG_PTR>(ParseNumber(Pop(stack))));
    layer->colour = PopColor(stack);
    const POINT topLeft = PopPoint(stack);
    const POINT bottomRight = PopPoint(stack);
    layer->rect = RECT{topLeft.x, topLeft.y, bottomRight.x, bottomRight.y};
    Append(layer);
    Result(stack, "success");
}

void BGImage_Clear() {
    Locked lock;
    ClearLayers();
}

void BGImage_Destroy(HWND) {
    g_ready = false;
    // Only our own subclass is taken off: a procedure set over it afterwards stays.
    if (g_parent && IsWindow(g_parent) && g_parentProc &&
        GetWindowLongPtrW(g_parent, GWLP_WNDPROC) == reinterpret_cast<LONG_PTR>(InstallerProc))
        SetWindowLongPtrW(g_parent, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(g_parentProc));
    // Cleared before the window is closed, so HandBack and the position handling leave the
    // installer alone while the background goes away.
    g_parent = nullptr;
    g_parentProc = nullptr;
    // SendMessage returns after the window is destroyed. Only then can the layers go without a
    // paint needing them, and the class be unregistered.
    if (g_window) SendMessageA(g_window, WM_CLOSE, 0, 0);
    g_window = nullptr;
    BGImage_Clear();
    UnregisterClassA(kBackgroundClass, Module());
}

// Cleans up if the script did not call Destroy; after a Destroy both are null and nothing happens.
void BackgroundRelease() noexcept {
    if (g_window || g_parentProc) BGImage_Destroy(nullptr);
}

// Also the call that makes the window visible, without activating it. Before SetBg it does
// nothing.
void BGImage_Redraw() {
    if (!g_window) return;
    InvalidateRect(g_window, nullptr, TRUE);
    UpdateWindow(g_window);
    ShowWindow(g_window, SW_SHOWNA);
}

void BGImage_Sound(Stack& stack) {
    DWORD flags = SND_FILENAME | SND_NODEFAULT | SND_ASYNC;
    const char* text = Pop(stack);
    if (lstrcmpiA(text, "/WAIT") == 0) {
        // Without SND_ASYNC, PlaySound returns only when the sound has ended.
        flags &= ~static_cast<DWORD>(SND_ASYNC);
        text = Pop(stack);
    }
    // The switches are recognised only in the order /WAIT, /LOOP, then /STOP or the file name.
    if (lstrcmpiA(text, "/LOOP") == 0) {
        flags |= SND_LOOP;
        text = Pop(stack);
    }
    if (lstrcmpiA(text, "/STOP") == 0)
        PlaySoundA(nullptr, nullptr, 0);
    else
        PlaySoundA(text, nullptr, flags);
}

void Splash_Show(HWND parent, Stack& stack) {
    char buffer[MAX_PATH] = {};
    stack.Pop(buffer, sizeof(buffer));
    UINT time = 0;
    // Reads leading digits only: "2500ms" gives 2500, while "-5" gives 0 and so shows no splash.
    for (const char* p = buffer; *p >= '0' && *p <= '9'; ++p) time = time * 10 + static_cast<UINT>(*p - '0');
    char path[MAX_PATH] = {};
    stack.Pop(path, sizeof(path));
    if (path[0] && time > 0) {
        WNDCLASSA wc{};
        wc.lpfnWndProc = SplashProc;
        wc.hInstance = Module();
        wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
        wc.lpszClassName = kSplashClass;
        const bool registered = RegisterClassA(&wc) != 0;
        // The path is given without an extension and only names the sound: "C:\tmp\intro" plays
        // "C:\tmp\intro.wav". The picture is the library's own.
        const std::string sound = std::string(path) + ".wav";
        g_splashBitmap = LoadResourceBitmap(kSplashBitmap);
        if (registered && g_splashBitmap) {
            g_splashTime = time;
            PlaySoundA(sound.c_str(), nullptr, SND_ASYNC | SND_FILENAME | SND_NODEFAULT);
            HWND window = CreateWindowExA(WS_EX_TOOLWINDOW, kSplashClass, kSplashClass, WS_POPUP, 0, 0, 0, 0, parent,
                                          nullptr, Module(), nullptr);
            MSG msg;
            // Runs until the splash is destroyed. It takes all messages of this thread, so the
            // installer's windows keep working meanwhile; WM_QUIT or an error ends it too.
            while (window && IsWindow(window) && GetMessageA(&msg, nullptr, 0, 0) > 0) {
                TranslateMessage(&msg);
                DispatchMessageA(&msg);
            }
            PlaySoundA(nullptr, nullptr, 0);
        }
        if (g_splashBitmap) DeleteObject(g_splashBitmap);
        g_splashBitmap = nullptr;
        if (registered) UnregisterClassA(kSplashClass, Module());
    }
    char result[16];
    snprintf(result, sizeof(result), "%d", g_splashResult);
    stack.Push(result);
}

void PopWarningDlg(HWND parent, Stack& stack) {
    const INT_PTR chosen = DialogBoxParamW(Module(), MAKEINTRESOURCEW(kWarningDialog), parent, WarningProc, 0);
    // A dialog that could not be shown returns -1 and so counts as "0".
    stack.Push(chosen == kContinueButton ? "1" : "0");
}

}  // namespace plugwell
