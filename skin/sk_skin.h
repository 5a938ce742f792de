// Skins: named ways of painting a rectangle (image lists, frames, stretched images,
// gradient buttons, gradients, PNG images), created from resource 100 and shared.
#pragma once

#include "sk_object.h"
#include "sk_value.h"

namespace Gdiplus {
// Declared by name only, since this header needs just a pointer; code that uses the image must
// include the GDI+ header itself.
class Image;
}

// The skin pool stores every kind through this base and deletes it on a reload, so a pointer taken
// from the pool is borrowed and lasts no longer than the next load.
class CSkSkinBase : public CSkObject {
public:
    // `state` is a sub-image index (imglst, png) or an element state (imghorzex, button).
    virtual void Draw(HDC dc, const RECT& rc, int state) = 0;
    // Zero by zero means the kind has no size of its own; frame, button and gradation skins keep
    // this answer.
    virtual SIZE GetSkinSize() const { return SIZE{0, 0}; }
    // True means the third argument of Draw makes no difference to the picture. Kinds that have
    // sub-images or state colours override it.
    virtual bool IgnoreState() const { return true; }
};

enum SkImageMode { kSkModeNone = 0, kSkModeMask = 1, kSkModeAlpha = 2 };

// A borrowed bitmap cut into sub-images, drawn plain, masked or alpha-blended.
class CSkImage {
public:
    HRESULT SetImageAttribute(const char* name, const char* value);
    void DrawPart(HDC dc, int x, int y, int w, int h, int sx, int sy, int index) const;
    void StretchPart(HDC dc, int x, int y, int w, int h, int sx, int sy, int sw, int sh, int index) const;
    void AlphaPart(HDC dc, int x, int y, int w, int h, int sx, int sy) const;
    SIZE BitmapSize() const;

    // Borrowed: copying this object copies only the handle, and whoever made the bitmap must keep
    // it alive while the skin can draw.
    HBITMAP bitmap = nullptr;
    // Width of one sub-image in pixels; 0 means the bitmap is not divided, and IgnoreState of the
    // skins built on this class rests on that.
    int subwidth = 0;
    int mode = kSkModeNone;
    COLORREF maskcolor = RGB(255, 0, 255);
};

// Both a skin in its own right and a drawable image, so the frame and the horizontal stretch can
// hold one as a member.
class CSkImageSkin : public CSkSkinBase, public CSkImage {
public:
    const char* GetObjectClass() const override { return "imglst"; }
    HRESULT SetAttribute(const char* name, const char* value, bool loading) override;
    void Draw(HDC dc, const RECT& rc, int index) override;
    SIZE GetSkinSize() const override;
    bool IgnoreState() const override { return subwidth == 0; }
};

// Edge bits of `part`; 0x02 is carried by every value and has no effect.
enum : unsigned { kSkEdgeTop = 0x01, kSkEdgeBottom = 0x04, kSkEdgeLeft = 0x08, kSkEdgeRight = 0x20 };

class CSkSkinImgFrame : public CSkSkinBase {
public:
    const char* GetObjectClass() const override { return "imgframe"; }
    HRESULT SetAttribute(const char* name, const char* value, bool loading) override;
    void Draw(HDC dc, const RECT& rc, int state) override;
    bool IgnoreState() const override { return image.subwidth == 0; }

    CSkImageSkin image;
    int left = 0;
    int top = 0;
    // The unset value has a non-zero top byte, which RGB never produces, so it cannot be mistaken
    // for a parsed colour, black and white included.
    COLORREF crbg = kSkColorUnset;
    // 0x2F is 0x01 + 0x02 + 0x04 + 0x08 + 0x20, so all four edges are on by default; 0x2E would
    // leave out the top edge.
    unsigned part = 0x2F;
};

class CSkSkinImgHorzExtend : public CSkSkinBase {
public:
    const char* GetObjectClass() const override { return "imghorzex"; }
    HRESULT SetAttribute(const char* name, const char* value, bool loading) override;
    void Draw(HDC dc, const RECT& rc, int state) override;
    SIZE GetSkinSize() const override;
    bool IgnoreState() const override { return image.subwidth == 0; }

    CSkImageSkin image;
    int left = 0;
};

class CSkSkinButton : public CSkSkinBase {
public:
    const char* GetObjectClass() const override { return "button"; }
    HRESULT SetAttribute(const char* name, const char* value, bool loading) override;
    void Draw(HDC dc, const RECT& rc, int state) override;
    bool IgnoreState() const override { return false; }

    // A COLORREF holds blue in the high byte and red in the low one. These defaults are greys with
    // three equal bytes, so the order does not show; a coloured default must be written as
    // 0xBBGGRR.
    COLORREF bg = 0xEEEEEE, border = 0x707070, bgup = 0xEEEEEE, bguphover = 0xEEEEEE,
             bguppush = 0xCECECE, bgdown = 0xD6D6D6, bgdownhover = 0xE0E0E0, bgdownpush = 0xC0C0C0;
};

class CSkSkinGradation : public CSkSkinBase {
public:
    const char* GetObjectClass() const override { return "gradation"; }
    HRESULT SetAttribute(const char* name, const char* value, bool loading) override;
    void Draw(HDC dc, const RECT& rc, int state) override;

    COLORREF from = kSkColorUnset, to = kSkColorUnset;
    bool vertical = false;
    int size = 0;
};

class CSkPngSkin : public CSkSkinBase {
public:
    const char* GetObjectClass() const override { return "png"; }
    // The one kind here that replaces Load as well as SetAttribute; the others take their loading
    // from the base class.
    bool Load(const TiXmlElement* xml) override;
    HRESULT SetAttribute(const char* name, const char* value, bool loading) override;
    void Draw(HDC dc, const RECT& rc, int index) override;
    SIZE GetSkinSize() const override;
    bool IgnoreState() const override { return subwidth == 0; }

    Gdiplus::Image* image = nullptr;
    int src = 0;
    // Same meaning of 0 as in CSkImage, but a separate field, because this kind does not derive
    // from that class.
    int subwidth = 0;
};

// The system's rectangle gradient (msimg32, looked up at run time); false when absent.
bool SkGradientFill(HDC dc, const RECT& rc, COLORREF from, COLORREF to, bool vertical);
