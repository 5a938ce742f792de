// Every skin kind drawn into a memory DC and probed pixel by pixel. The test bitmaps
// encode their own coordinates (red = x & 0xFF, green = y, blue = 0x10 | x >> 8), so a
// probe tells which source pixel landed where.
#include <gtest/gtest.h>

#include <cstdlib>

#include "gdi.h"
#include "sk_resource.h"
#include "sk_skin.h"

namespace {

constexpr COLORREF kBackground = RGB(1, 2, 3);

// The source pixel a drawn pixel came from; (-1, -1) when it is no source pixel.
POINT Src(COLORREF c) {
    if ((GetBValue(c) & 0xF0) != 0x10) return POINT{-1, -1};
    return POINT{GetRValue(c) | ((GetBValue(c) & 0x0F) << 8), GetGValue(c)};
}

class SkinDraw : public ::testing::Test {
protected:
    SkinDraw() : canvas_(400, 200) { canvas_.Fill(kBackground); }
    CSkSkinBase* Skin(const char* name) {
        CSkSkinBase* s = SkSkinPool::Instance().GetSkin(name);
        EXPECT_NE(nullptr, s) << name;
        return s;
    }
    void Draw(const char* name, RECT rc, int state) {
        if (CSkSkinBase* s = Skin(name)) s->Draw(canvas_.Dc(), rc, state);
    }
    COLORREF At(int x, int y) const { return canvas_.Pixel(x, y); }
    // Expects the pixel at (x, y) to come from source pixel (sx, sy).
    void ExpectFrom(int x, int y, int sx, int sy) const {
        POINT p = Src(At(x, y));
        EXPECT_EQ(sx, p.x) << "at " << x << "," << y;
        EXPECT_EQ(sy, p.y) << "at " << x << "," << y;
    }
    void ExpectNear(COLORREF want, int x, int y, int tolerance = 10) const {
        COLORREF got = At(x, y);
        EXPECT_LE(std::abs(GetRValue(got) - GetRValue(want)), tolerance) << "at " << x << "," << y << " got " << std::hex << got;
        EXPECT_LE(std::abs(GetGValue(got) - GetGValue(want)), tolerance) << "at " << x << "," << y << " got " << std::hex << got;
        EXPECT_LE(std::abs(GetBValue(got) - GetBValue(want)), tolerance) << "at " << x << "," << y << " got " << std::hex << got;
    }
    wlwin::DibCanvas canvas_;
};

TEST_F(SkinDraw, ImageListCopiesOneColumnStripAtNaturalSize) {
    Draw("strip", RECT{10, 20, 300, 150}, 2);
    ExpectFrom(10, 20, 142, 0);
    ExpectFrom(80, 27, 212, 7);
    EXPECT_EQ(kBackground, At(81, 20)) << "never stretched to the rectangle";
    EXPECT_EQ(kBackground, At(10, 28));
}

TEST_F(SkinDraw, ImageListWithoutSubwidthDrawsOnlyForIndexMinusOne) {
    Draw("wholestrip", RECT{0, 0, 300, 50}, 0);
    EXPECT_EQ(kBackground, At(0, 0));
    Draw("wholestrip", RECT{0, 0, 300, 50}, -1);
    ExpectFrom(0, 0, 0, 0);
    ExpectFrom(283, 7, 283, 7);
    Draw("nobitmap", RECT{0, 100, 50, 150}, -1);
    EXPECT_EQ(kBackground, At(0, 100));
}

TEST_F(SkinDraw, FrameTopPartDrawsCornersEdgesAndCentre) {
    Draw("msgboxhead", RECT{0, 0, 100, 60}, 0);
    ExpectFrom(0, 0, 0, 0);     // top-left corner
    ExpectFrom(4, 31, 4, 31);
    ExpectFrom(95, 0, 6, 0);    // top-right corner from column 6
    ExpectFrom(99, 31, 10, 31);
    ExpectFrom(50, 10, 5, 10);  // top edge stretched from column 5
    ExpectFrom(2, 45, 2, 32);   // left edge stretched from row 32
    ExpectFrom(97, 50, 8, 32);  // right edge
    EXPECT_EQ(RGB(0xFB, 0xFC, 0xFD), At(50, 45));
    EXPECT_EQ(RGB(0xFB, 0xFC, 0xFD), At(50, 59)) << "no bottom edge";
}

TEST_F(SkinDraw, FrameBottomPartTakesTheRowsBelowTheLine) {
    Draw("framebottom", RECT{0, 0, 100, 60}, 0);
    ExpectFrom(0, 56, 0, 33);   // bottom-left corner, 4 rows
    ExpectFrom(4, 59, 4, 36);
    ExpectFrom(50, 58, 5, 35);  // bottom edge
    ExpectFrom(99, 59, 10, 36); // bottom-right corner
    ExpectFrom(1, 0, 1, 32);    // no top edge: the left edge starts at the top
    EXPECT_EQ(RGB(0xFB, 0xFC, 0xFD), At(50, 20));
}

TEST_F(SkinDraw, FrameWithoutCentreColourLeavesTheCentre) {
    Draw("framenocrbg", RECT{0, 0, 100, 60}, 0);
    EXPECT_EQ(kBackground, At(50, 45));
    ExpectFrom(0, 59, 4 - 4, 36);
}

struct HorzCase {
    int state;
    int subImage;
};

TEST_F(SkinDraw, HorizontalStretchPicksTheSubImageByState) {
    const HorzCase cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {16, 3}, {17, 3}, {19, 3}};
    for (const auto& c : cases) {
        canvas_.Fill(kBackground);
        Draw("horz", RECT{0, 0, 100, 20}, c.state);
        SCOPED_TRACE(c.state);
        int off = c.subImage * 7;
        ExpectFrom(0, 0, off, 0);         // left cap, 3 wide
        ExpectFrom(2, 4, off + 2, 4);
        ExpectFrom(97, 0, off + 4, 0);    // right cap, 3 wide, ending at the right edge
        ExpectFrom(99, 2, off + 6, 2);
        ExpectFrom(50, 3, off + 3, 3);    // middle from column 3
        EXPECT_EQ(kBackground, At(50, 5)) << "drawn at the bitmap's height";
    }
}

TEST_F(SkinDraw, HorizontalStretchNarrowRectangleWidensToTheBitmap) {
    Draw("horzwhole", RECT{0, 0, 10, 5}, 0);
    ExpectFrom(0, 0, 0, 0);
    ExpectFrom(4, 0, 4, 0);    // right cap 24 wide ends at 28, as if the rectangle were 28 wide
    ExpectFrom(27, 4, 27, 4);
    ExpectFrom(3, 0, 3, 0);    // one-pixel middle
}

TEST_F(SkinDraw, MaskModeLeavesMaskColourOut) {
    Draw("masked", RECT{0, 0, 50, 50}, -1);
    EXPECT_EQ(kBackground, At(5, 5));
    EXPECT_EQ(kBackground, At(9, 0));
    ExpectFrom(15, 5, 15, 5);
    ExpectFrom(10, 9, 10, 9);
}

TEST_F(SkinDraw, MaskModeAppliesToFrameParts) {
    Draw("maskedframe", RECT{0, 0, 60, 30}, 0);
    EXPECT_EQ(kBackground, At(0, 0)) << "masked corner";
    ExpectFrom(59, 0, 19, 0);      // top-right corner from column 13..19
    ExpectFrom(59, 29, 19, 9);
}

TEST_F(SkinDraw, AlphaModeBlendsOverTheDestination) {
    canvas_.Fill(RGB(0, 0, 255));
    Draw("alpha", RECT{0, 0, 10, 10}, -1);
    ExpectNear(RGB(0, 0, 255), 0, 0, 0);
    ExpectNear(RGB(128, 0, 127), 1, 0, 1);
    ExpectNear(RGB(255, 0, 0), 2, 1, 0);
    EXPECT_EQ(RGB(0, 0, 255), At(3, 0));
}

TEST_F(SkinDraw, ButtonGradientsFollowTheState) {
    const RECT rc = {0, 0, 60, 30};
    Draw("normalbtn", rc, 0);
    EXPECT_EQ(RGB(0x7D, 0x9E, 0xBC), At(0, 0));
    EXPECT_EQ(RGB(0x7D, 0x9E, 0xBC), At(59, 29));
    EXPECT_EQ(RGB(0xFB, 0xFC, 0xFD), At(1, 1));
    ExpectNear(RGB(0xFE, 0xFE, 0xFE), 30, 2, 4);
    ExpectNear(RGB(0xC6, 0xE2, 0xFD), 30, 27, 4);

    Draw("normalbtn", rc, 2);  // pushed: the colours turn over
    ExpectNear(RGB(0xC6, 0xE2, 0xFD), 30, 2, 4);
    ExpectNear(RGB(0xFE, 0xFE, 0xFE), 30, 27, 4);

    Draw("normalbtn", rc, 1);  // hover
    ExpectNear(RGB(0xDB, 0xED, 0xFE), 30, 27, 4);

    Draw("normalbtn", rc, 16 | 1);  // disabled: only the background inside the border
    EXPECT_EQ(RGB(0xFB, 0xFC, 0xFD), At(30, 2));
    EXPECT_EQ(RGB(0xFB, 0xFC, 0xFD), At(30, 15));
    EXPECT_EQ(RGB(0xFB, 0xFC, 0xFD), At(30, 27));
    EXPECT_EQ(RGB(0x7D, 0x9E, 0xBC), At(30, 0));
}

TEST_F(SkinDraw, GradationBandAndTheRest) {
    Draw("band", RECT{0, 0, 50, 100}, 0);  // vertical, 20 rows
    ExpectNear(RGB(0, 0, 0), 25, 0, 16);
    ExpectNear(RGB(128, 128, 128), 25, 10, 24);
    EXPECT_EQ(RGB(255, 255, 255), At(25, 25));
    EXPECT_EQ(RGB(255, 255, 255), At(25, 99));
    EXPECT_EQ(kBackground, At(25, 100));

    Draw("hband", RECT{100, 0, 200, 50}, 0);  // horizontal, 10 columns
    ExpectNear(RGB(128, 128, 128), 105, 20, 32);
    EXPECT_EQ(RGB(255, 255, 255), At(120, 20));

    Draw("tipbg", RECT{200, 0, 250, 100}, 0);  // whole height
    ExpectNear(RGB(0xFF, 0xFF, 0xFF), 220, 0, 4);
    ExpectNear(RGB(0xE4, 0xE5, 0xF0), 220, 99, 4);
    ExpectNear(RGB(0xF1, 0xF2, 0xF7), 220, 50, 4);
}

TEST_F(SkinDraw, PngSubImageAtNaturalSize) {
    Draw("closebtn", RECT{10, 10, 300, 150}, 1);
    ExpectFrom(10, 10, 43, 0);
    ExpectFrom(52, 19, 85, 9);
    EXPECT_EQ(kBackground, At(53, 10)) << "not stretched";
    EXPECT_EQ(kBackground, At(10, 20));
    Draw("wholepng", RECT{10, 100, 20, 110}, 0);
    ExpectFrom(138, 109, 128, 9) ;
    Draw("brokenpng", RECT{0, 150, 50, 200}, 0);
    Draw("missingpng", RECT{0, 150, 50, 200}, 0);
    EXPECT_EQ(kBackground, At(0, 150));
}

}  // namespace
