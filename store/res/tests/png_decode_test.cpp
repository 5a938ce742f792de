// Every PNG resource decodes through GDI+ from a stream over its bytes, as the image pool
// reads it, at the size its header states.
#include <gtest/gtest.h>

// clang-format off
#include <windows.h>
#include <objidl.h>
#include <gdiplus.h>
// clang-format on

#include <vector>

#include "resource_access.h"

using namespace store_res_test;
using namespace Gdiplus;

namespace {

BOOL CALLBACK CollectId(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR param) {
  if (IS_INTRESOURCE(name)) reinterpret_cast<std::vector<int>*>(param)->push_back(int(reinterpret_cast<ULONG_PTR>(name)));
  return TRUE;
}

class GdiplusSession : public ::testing::Test {
 protected:
  void SetUp() override {
    GdiplusStartupInput input;
    ASSERT_EQ(GdiplusStartup(&token_, &input, nullptr), Ok);
  }
  void TearDown() override { GdiplusShutdown(token_); }
  ULONG_PTR token_ = 0;
};

}  // namespace

TEST_F(GdiplusSession, EveryPngResourceDecodesAtItsHeaderSize) {
  std::vector<int> ids;
  EnumResourceNamesW(GetModuleHandleW(nullptr), L"PNG", CollectId, reinterpret_cast<LONG_PTR>(&ids));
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
    EXPECT_EQ(DllExports::GdipCreateBitmapFromStream(stream, &bitmap), Ok);
    if (bitmap) {
      UINT w = 0, h = 0;
      DllExports::GdipGetImageWidth(bitmap, &w);
      DllExports::GdipGetImageHeight(bitmap, &h);
      EXPECT_EQ(int(w), header.width);
      EXPECT_EQ(int(h), header.height);
      DllExports::GdipDisposeImage(bitmap);
    }
    stream->Release();
  }
}
