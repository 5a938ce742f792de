// Every PNG resource decodes through GDI+ from a stream over its bytes, as the image pool
// reads it, at the size its header states.
#include <gtest/gtest.h>

// clang-format off
#include <windows.h>
#include <objidl.h>
#include <gdiplus.h>
// clang-format on

#include <algorithm>
#include <cmath>
#include <vector>

#include "resource_access.h"

using namespace store_res_test;
using namespace Gdiplus;

namespace {

BOOL CALLBACK CollectId(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR param) {
  // An integer id is carried in the pointer value itself, so it is cast, not read as a string;
  // resources with text names are skipped.
  if (IS_INTRESOURCE(name)) reinterpret_cast<std::vector<int>*>(param)->push_back(int(reinterpret_cast<ULONG_PTR>(name)));
  return TRUE;
}

// GDI+ runs only between SetUp and TearDown, so each test must dispose of its bitmaps before its
// body ends.
class GdiplusSession : public ::testing::Test {
 protected:
  void SetUp() override {
    GdiplusStartupInput input;
    ASSERT_EQ(GdiplusStartup(&token_, &input, nullptr), Ok);
  }
  void TearDown() override { GdiplusShutdown(token_); }
  ULONG_PTR token_ = 0;
};

// PNG resource `id` decoded as the image pool decodes it; null when it does not decode.
GpBitmap* DecodePng(int id) {
  // The caller owns the returned bitmap and releases it with GdipDisposeImage.
  std::string bytes;
  if (!ReadResource(id, L"PNG", &bytes)) return nullptr;
  // CreateStreamOnHGlobal needs a movable block, which is why the bytes are copied under a lock.
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
  if (!block) return nullptr;
  memcpy(GlobalLock(block), bytes.data(), bytes.size());
  GlobalUnlock(block);
  IStream* stream = nullptr;
  // TRUE hands the block to the stream, which frees it on its last release.
  if (CreateStreamOnHGlobal(block, TRUE, &stream) != S_OK) return nullptr;
  GpBitmap* bitmap = nullptr;
  DllExports::GdipCreateBitmapFromStream(stream, &bitmap);
  stream->Release();
  return bitmap;
}

// Relative luminance of an sRGB colour.
double Luminance(ARGB c) {
  // Undoes the sRGB gamma, so 0 gives 0 and 255 gives 1. The three weights below add up to 1,
  // which makes white's luminance 1; alpha is ignored.
  auto channel = [](int v) {
    double x = v / 255.0;
    return x <= 0.03928 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel((c >> 16) & 0xFF) + 0.7152 * channel((c >> 8) & 0xFF) + 0.0722 * channel(c & 0xFF);
}

// White's luminance plus 0.05 is the 1.05 on top. Black gives 21 and white gives 1, and a face
// passes at 4.5 when its luminance is at most about 0.183.
double ContrastWithWhite(ARGB c) { return 1.05 / (Luminance(c) + 0.05); }

}  // namespace

// Buttons with white captions: the caption's rows, sampled just inside both
// edges of each frame where only the face shows, are dark enough for white text.
TEST_F(GdiplusSession, WhiteCaptionsReachFourAndAHalfToOneOnTheirFaces) {
  // Frames lie side by side in a strip. For 8007 the check starts at frame 1, so it covers the
  // frames at x 105 and 210 and leaves out the one at 0.
  struct Case {
    int id, frameWidth, firstFrame, frames;
  } cases[] = {
      {70, 120, 0, 3},  {71, 120, 0, 3},  {72, 120, 0, 3},  {73, 120, 0, 3}, {74, 120, 0, 3},
      {78, 120, 0, 3},  {8008, 105, 0, 3}, {8030, 105, 0, 3}, {8007, 105, 1, 2}, {8047, 105, 1, 2},
  };
  for (const Case& c : cases) {
    GpBitmap* bitmap = DecodePng(c.id);
    ASSERT_NE(bitmap, nullptr) << c.id;
    UINT w = 0, h = 0;
    DllExports::GdipGetImageWidth(bitmap, &w);
    DllExports::GdipGetImageHeight(bitmap, &h);
    for (int f = c.firstFrame; f < c.firstFrame + c.frames; ++f) {
      SCOPED_TRACE(testing::Message() << "png " << c.id << " frame " << f);
      const int left = f * c.frameWidth;
      ASSERT_LE(left + c.frameWidth, int(w));
      // Both start beyond reach of a real result: contrast cannot exceed 21, so the first sample
      // replaces 100.
      double worst = 100, brightest = 0;
      // Only the middle half of the height is read; for a height of 25 that is rows 6 to 18.
      for (int y = int(h) / 4; y <= int(h) * 3 / 4; ++y) {
        // The columns mirror each other: in a frame 120 wide they are 3, 4, 115 and 116, clear of
        // the three outermost pixels on either side.
        for (int x : {left + 3, left + 4, left + c.frameWidth - 5, left + c.frameWidth - 4}) {
          ARGB p = 0;
          DllExports::GdipBitmapGetPixel(bitmap, x, y, &p);
          worst = std::min(worst, ContrastWithWhite(p));
        }
        // The full width is scanned here because the caption lies between the sampled edges;
        // without a near-white pixel the contrast check would concern no caption.
        for (int x = left; x < left + c.frameWidth; ++x) {
          ARGB p = 0;
          DllExports::GdipBitmapGetPixel(bitmap, x, y, &p);
          brightest = std::max(brightest, Luminance(p));
        }
      }
      EXPECT_GE(worst, 4.5);
      EXPECT_GT(brightest, 0.9) << "a white caption is drawn on the face";
    }
    DllExports::GdipDisposeImage(bitmap);
  }
}

TEST_F(GdiplusSession, EveryPngResourceDecodesAtItsHeaderSize) {
  std::vector<int> ids;
  EnumResourceNamesW(GetModuleHandleW(nullptr), L"PNG", CollectId, reinterpret_cast<LONG_PTR>(&ids));
  // Guards against an enumeration that finds nothing, which would let the loop pass without
  // testing an image.
  ASSERT_GT(ids.size(), 50u);
  for (int id : ids) {
    SCOPED_TRACE(id);
    std::string bytes;
    ASSERT_TRUE(ReadResource(id, L"PNG", &bytes));
    ImageSize header;
    ASSERT_TRUE(PngResourceSize(id, &header));
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
    ASSERT_NE(block, nullptr);
    memcpy(GlobalLock(block), bytes.data(), bytes.size());
    GlobalUnlock(block);
    IStream* stream = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(block, TRUE, &stream), S_OK);
    GpBitmap* bitmap = nullptr;
    // A failed decode is recorded without leaving the test, so the stream is still released below.
    EXPECT_EQ(DllExports::GdipCreateBitmapFromStream(stream, &bitmap), Ok);
    if (bitmap) {
      UINT w = 0, h = 0;
      DllExports::GdipGetImageWidth(bitmap, &w);
      DllExports::GdipGetImageHeight(bitmap, &h);
      // The header size comes from bytes read by PngResourceSize, so it is independent of what
      // GDI+ reports.
      EXPECT_EQ(int(w), header.width);
      EXPECT_EQ(int(h), header.height);
      DllExports::GdipDisposeImage(bitmap);
    }
    stream->Release();
  }
}
