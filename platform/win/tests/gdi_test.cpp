// The memory DC draws off-screen in the target's coordinates and copies once.
#include <gtest/gtest.h>

#include "gdi.h"

namespace {

// The rectangle starts at (10, 10) and not at the origin, so a missing origin shift would show up
// in the pixels.
TEST(MemoryDC, DrawsInTargetCoordinatesAndCopiesOnRelease) {
    wlwin::DibCanvas target(50, 50);
    target.Fill(RGB(0, 0, 0));
    RECT rc = {10, 10, 30, 30};
    {
        wlwin::MemoryDC mem(target.Dc(), rc);
        RECT inner = {10, 10, 20, 20};
        COLORREF old = SetBkColor(mem, RGB(255, 0, 0));
        // With ETO_OPAQUE and no text this just fills `inner` with the background colour.
        ExtTextOutW(mem, 0, 0, ETO_OPAQUE, &inner, nullptr, 0, nullptr);
        SetBkColor(mem, old);
        EXPECT_EQ(RGB(0, 0, 0), target.Pixel(12, 12)) << "nothing reaches the target before the copy";
    }
    EXPECT_EQ(RGB(255, 0, 0), target.Pixel(12, 12));
    // (19, 19) is the last pixel filled, as the right and bottom edges at 20 are excluded.
    EXPECT_EQ(RGB(255, 0, 0), target.Pixel(19, 19));
    EXPECT_EQ(RGB(0, 0, 0), target.Pixel(5, 5)) << "outside the rectangle";
}

TEST(MemoryDC, DiscardCopiesNothing) {
    wlwin::DibCanvas target(20, 20);
    target.Fill(RGB(0, 0, 255));
    {
        wlwin::MemoryDC mem(target.Dc(), RECT{0, 0, 20, 20});
        // Without this the destructor would copy the undrawn bitmap over the blue.
        mem.Discard();
    }
    EXPECT_EQ(RGB(0, 0, 255), target.Pixel(3, 3));
}

TEST(GdiHolders, OwnAndReleaseObjects) {
    wlwin::Pen pen(CreatePen(PS_SOLID, 1, 0));
    ASSERT_TRUE(pen);
    HPEN raw = pen.Get();
    wlwin::Pen moved(std::move(pen));
    EXPECT_FALSE(pen);
    EXPECT_EQ(raw, moved.Get());
    moved.Reset();
    // GetObjectType gives 0 for a handle that no longer names an object.
    EXPECT_EQ(0u, GetObjectType(raw)) << "deleted";
    wlwin::Brush b(CreateSolidBrush(0));
    // Release gives up ownership, so the test has to delete the brush itself.
    HBRUSH kept = b.Release();
    EXPECT_EQ(static_cast<DWORD>(OBJ_BRUSH), GetObjectType(kept));
    DeleteObject(kept);
}

TEST(DibCanvas, PixelsAsColorRefs) {
    wlwin::DibCanvas c(4, 3);
    c.Fill(RGB(10, 20, 30));
    EXPECT_EQ(RGB(10, 20, 30), c.Pixel(3, 2));
    // Columns run from 0 to 3, so x = 4 is just outside.
    EXPECT_EQ(0xFFFFFFFFu, c.Pixel(4, 0));
    SetPixel(c.Dc(), 1, 1, RGB(1, 2, 3));
    EXPECT_EQ(RGB(1, 2, 3), c.Pixel(1, 1));
}

}  // namespace
