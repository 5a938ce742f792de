// Every image a skin definition or an owner-drawn list names is compiled in, at the size
// and with the number of sub-images that its users draw.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "resource_access.h"

using namespace store_res_test;

namespace {

struct Skin {
  std::string tag;
  std::map<std::string, std::string> attributes;
  int Int(const char* name) const {
    auto it = attributes.find(name);
    return it == attributes.end() ? 0 : std::atoi(it->second.c_str());
  }
  std::string Text(const char* name) const {
    auto it = attributes.find(name);
    return it == attributes.end() ? std::string() : it->second;
  }
};

std::map<std::string, Skin> LoadSkins() {
  std::map<std::string, Skin> out;
  TiXmlDocument doc;
  std::string error;
  if (!LoadXmlResource(100, &doc, &error)) {
    ADD_FAILURE() << error;
    return out;
  }
  for (const TiXmlElement* e = doc.RootElement()->FirstChildElement(); e; e = e->NextSiblingElement()) {
    if (!e->Attribute("name")) continue;
    Skin s{e->Value(), {}};
    for (const TiXmlAttribute* a = e->FirstAttribute(); a; a = a->Next()) s.attributes[a->Name()] = a->Value();
    out[e->Attribute("name")] = s;
  }
  return out;
}

bool ImageOf(const Skin& s, ImageSize* size) {
  return s.tag == "png" ? PngResourceSize(s.Int("src"), size) : BitmapResourceSize(s.Int("src"), size);
}

// How many sub-images their users select: image buttons draw states 0 to 3, the tab row
// 0 to 2, the status and busy animations step "sub" through 0 to 7, and so on. Skins not
// listed here are one picture.
const std::map<std::string, int> kFrames = {
    {"closebtn", 4}, {"closeonlybtn", 4}, {"maxbtn", 4}, {"minbtn", 4}, {"restorebtn", 4},
    {"tabmain", 3}, {"logomodule", 3}, {"tableft", 4}, {"stat15", 6}, {"loadinfotip", 8},
    {"loadinfotip_brown", 8}, {"updatenum", 1}, {"uni_sweep_result", 2}, {"settingshelvant", 4},
    {"refrshshelvant", 4}, {"queryshelvant", 4}, {"selectfolder", 4}, {"arrow", 4},
    {"btndetailsetup", 4}, {"btndetaildownloaded", 4}, {"btnonekey", 4}, {"btndetaildown", 4},
    {"btndetailundown", 4}, {"btndetailupdate", 4}, {"btnbackquery", 4}, {"btnbackdetail", 4},
    {"uninstall_btn", 4}, {"shelvantpause", 4}, {"shelvantcontinue", 4}, {"shelvantcancel", 4},
    {"star", 3}, {"categoryicons", 12}, {"softkind", 3}, {"checkbox", 2}, {"radiobox", 2}};

}  // namespace

TEST(SkinImages, EverySkinImageExistsWithItsFrames) {
  auto skins = LoadSkins();
  ASSERT_FALSE(skins.empty());
  for (const auto& [name, s] : skins) {
    if (s.tag == "button" || s.tag == "gradation") continue;
    SCOPED_TRACE(name);
    ImageSize size;
    ASSERT_TRUE(ImageOf(s, &size)) << s.tag << " image " << s.Int("src") << " missing";
    int sub = s.Int("subwidth");
    auto f = kFrames.find(name);
    int frames = f == kFrames.end() ? 1 : f->second;
    if (sub > 0) {
      EXPECT_EQ(size.width % sub, 0) << "width " << size.width << " is not whole sub-images of " << sub;
      EXPECT_EQ(size.width / sub, frames);
    } else {
      EXPECT_EQ(frames, 1) << "a strip of " << frames << " needs subwidth";
    }
    if (s.tag != "png") {
      EXPECT_EQ(size.bits, 24) << "bitmaps are plain 24-bit for copy and mask drawing";
    }
    const int w = sub > 0 ? sub : size.width;
    if (s.tag == "imgframe") {
      // The stretched column `left` and row `top` must lie inside the bitmap; what follows
      // them is the right edge and the bottom edge.
      EXPECT_GT(size.width, s.Int("left") + 1);
      EXPECT_GT(size.height, s.Int("top"));
      std::string part = s.Text("part");
      if (part.empty() || part == "all" || part == "bottom" || part == "left" || part == "right" ||
          part == "center") {
        EXPECT_GT(size.height, s.Int("top") + 1) << "a bottom edge is drawn";
      }
    }
    if (s.tag == "imghorzex") {
      EXPECT_GT(w, s.Int("left") + 1) << "left cap, stretched column and right cap";
    }
  }
}

TEST(SkinImages, SizesTheWindowsAreBuiltFor) {
  auto skins = LoadSkins();
  const struct {
    const char* skin;
    int width, height;
  } expected[] = {
      {"msgboxhead", 11, 37},   // corners 5 x 32, bottom 4 rows
      {"tabmain", 213, 71},     // tabs 71 x 71
      {"mainbghead", 7, 23},    // the header is 23 high
      {"mainbgfoot", 5, 23},    // and so is the footer
      {"closebtn", 172, 23}, {"maxbtn", 120, 23}, {"minbtn", 128, 23}, {"restorebtn", 120, 23},
      {"updatenum", 20, 13},    // the badge group is 20 x 13
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.skin);
    ASSERT_EQ(skins.count(e.skin), 1u);
    ImageSize size;
    ASSERT_TRUE(ImageOf(skins[e.skin], &size));
    EXPECT_EQ(size.width, e.width);
    EXPECT_EQ(size.height, e.height);
  }
  // The main body's band covers the logo and the tab row down to the pages.
  ImageSize body;
  ASSERT_TRUE(ImageOf(skins["mainbgbody"], &body));
  EXPECT_EQ(body.width, 15);
  EXPECT_GT(body.height, 89);
}

TEST(SkinImages, OwnerDrawnListImagesHaveTheirSizes) {
  const struct {
    bool png;
    int id, width, height;
  } expected[] = {
      {true, 8008, 315, 25}, {true, 8007, 315, 25}, {true, 8030, 315, 25}, {true, 8047, 315, 25},
      {true, 18, 315, 25},   {true, 20, 195, 25},   {true, 8044, 45, 16},  {true, 8045, 45, 16},
      {true, 8046, 45, 16},  {true, 8005, 16, 16},  {true, 8006, 16, 16},  {true, 8010, 16, 16},
      {true, 8011, 3, 8},    {true, 8012, 3, 8},    {true, 8038, 25, 25},  {true, 8029, 8, 8},
      {true, 43, 8, 8},      {false, 211, 26, 13},  {false, 215, 536, 20}, {false, 216, 536, 20},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE((e.png ? "png " : "bitmap ") + std::to_string(e.id));
    ImageSize size;
    ASSERT_TRUE(e.png ? PngResourceSize(e.id, &size) : BitmapResourceSize(e.id, &size));
    EXPECT_EQ(size.width, e.width);
    EXPECT_EQ(size.height, e.height);
    EXPECT_TRUE(HasResourceInSkinLanguage(e.id, e.png ? L"PNG" : RT_BITMAP));
  }
}

TEST(SkinImages, WindowIconsLoadAtBothSizes) {
  for (int id : {100, 101}) {
    for (int px : {16, 32}) {
      HICON icon = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id), IMAGE_ICON, px, px, 0));
      EXPECT_NE(icon, nullptr) << "icon " << id << " at " << px;
      if (icon) DestroyIcon(icon);
    }
  }
}
