// The skin definitions and styles: present, well formed, and holding what the skin
// library and the store's layouts look up by name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "resource_access.h"

using namespace store_res_test;

namespace {

using Attributes = std::map<std::string, std::string>;

// The map sorts by attribute name, so two elements with the same attributes in another order
// compare equal, which the exact-definition tests rely on. The element must not be null.
Attributes AttributesOf(const TiXmlElement* e) {
  Attributes out;
  for (const TiXmlAttribute* a = e->FirstAttribute(); a; a = a->Next()) out[a->Name()] = a->Value();
  return out;
}

// The tag is kept because the children of "skins" differ in kind by their tag. The attributes
// still hold "name" itself, so a comparison with a table that leaves it out has to erase it first.
struct Definition {
  std::string tag;
  Attributes attributes;
};

// name -> definition, in the order the pools load them (a later name replaces an earlier).
std::map<std::string, Definition> LoadDefinitions(int id, const char* root, const char* child_tag) {
  TiXmlDocument doc;
  std::string error;
  std::map<std::string, Definition> out;
  // A document that fails to load is reported here and comes back as an empty map. Tests that look
  // up names then report each one as missing, while loops over the definitions simply have nothing
  // to do.
  if (!LoadXmlResource(id, &doc, &error)) {
    ADD_FAILURE() << "resource " << id << ": " << error;
    return out;
  }
  const TiXmlElement* r = doc.RootElement();
  // An empty document has no root element, so the pointer is tested before its name is compared.
  if (!r || std::strcmp(r->Value(), root) != 0) {
    ADD_FAILURE() << "resource " << id << ": root is not " << root;
    return out;
  }
  for (const TiXmlElement* e = r->FirstChildElement(); e; e = e->NextSiblingElement()) {
    // A null child_tag accepts each element, as the skins need, where the tag is the kind of skin.
    // The styles pass "class", and an element with another tag is reported and left out of the
    // map.
    if (child_tag && std::strcmp(e->Value(), child_tag) != 0) {
      ADD_FAILURE() << "resource " << id << ": unexpected element " << e->Value();
      continue;
    }
    const char* name = e->Attribute("name");
    if (!name) {
      ADD_FAILURE() << "resource " << id << ": element " << e->Value() << " without name (row " << e->Row() << ")";
      continue;
    }
    // The count has to be taken before the assignment below, which would make it 1 for every name.
    // The check does not stop the loop, so a duplicate is reported and the later definition still
    // wins.
    EXPECT_EQ(out.count(name), 0u) << "defined twice: " << name;
    out[name] = {e->Value(), AttributesOf(e)};
  }
  return out;
}

// Takes exactly six hex digits in either case, with no prefix: "FBFCFD" passes, while "FFF" and
// "#FBFCFD" fail on their length.
bool IsHexColour(const std::string& v) {
  if (v.size() != 6) return false;
  // The cast matters where char is signed: a byte above 127 would reach isxdigit as a negative
  // number, for which its behaviour is undefined.
  for (char c : v)
    if (!isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// One to eight digits, which is as much as 32 bits hold. Leading zeros are fine, so "0000" and
// "850" both pass, and a "0x" prefix fails at the x.
bool IsHex(const std::string& v) {
  if (v.empty() || v.size() > 8) return false;
  for (char c : v)
    if (!isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// A minus sign may lead, a plus sign may not. "-5" is read from index 1 and passes; "-" alone
// fails because index 1 is already its end, and an empty string fails the same way at index 0. The
// size of the number is not checked.
bool IsInteger(const std::string& v) {
  size_t i = (!v.empty() && v[0] == '-') ? 1 : 0;
  if (i >= v.size()) return false;
  for (; i < v.size(); ++i)
    if (!isdigit(static_cast<unsigned char>(v[i]))) return false;
  return true;
}

// Checks one attribute value by the grammar of its name; empty result = fine.
std::string CheckValue(const std::string& name, const std::string& value) {
  // The tables cover skins and styles together, and no name stands in more than one of them, so
  // one grammar at most applies to a value. A name in none of them, such as "name" or "skin",
  // comes back as fine; whether an element may carry the attribute at all is decided by the tests'
  // own lists.
  static const std::set<std::string> colours = {"crbg", "crbghover", "crtext", "crhover", "crdisabled", "maskcolor",
                                                "bg", "border", "bgup", "bguphover", "bguppush", "bgdown",
                                                "bgdownhover", "bgdownpush", "from", "to"};
  static const std::set<std::string> integers = {"src", "subwidth", "left", "top", "size", "x-margin",
                                                 "y-margin", "margin", "spacing", "linespacing"};
  static const std::map<std::string, std::set<std::string>> words = {
      {"mode", {"none", "mask", "alpha"}},
      {"part", {"all", "top", "middle", "bottom", "left", "center", "right"}},
      {"direction", {"horz", "vert"}},
      {"cursor", {"hand", "arrow"}}};
  if (colours.count(name) && !IsHexColour(value)) return "not a colour";
  if (integers.count(name) && !IsInteger(value)) return "not an integer";
  if ((name == "textmode" || name == "font" || name == "hoverfont") && !IsHex(value)) return "not hexadecimal";
  // Keywords are compared exactly, in lower case: part="middle" passes, part="Middle" does not.
  // "top" and "left" are keywords here and also names of integer attributes above, which do not
  // clash because this lookup goes by the attribute's name.
  auto w = words.find(name);
  if (w != words.end() && !w->second.count(value)) return "not one of the keywords";
  return {};
}

}  // namespace

// Checks for each document that it is stored under the expected language, can be read, parses, and
// has the root its users look for. The definition and layout tests below build on documents loaded
// the same way.
TEST(XmlResources, LiveUnderTheSkinLanguageAndParse) {
  const struct {
    int id;
    const char* root;
  } documents[] = {{100, "skins"}, {101, "style"}, {102, "string"}, {105, "layer"}, {150, "layer"}};
  for (const auto& d : documents) {
    SCOPED_TRACE(d.id);
    EXPECT_TRUE(HasResourceInSkinLanguage(d.id, L"XML"));
    // The loader asks for the lower-case type name; resource type names are not case-sensitive.
    std::string bytes;
    EXPECT_TRUE(ReadResource(d.id, L"xml", &bytes));
    TiXmlDocument doc;
    std::string error;
    // From here the checks are fatal, since the root is dereferenced below. A document that does
    // not parse therefore ends the test, and those after it in the table are not reached.
    ASSERT_TRUE(LoadXmlResource(d.id, &doc, &error)) << error;
    ASSERT_NE(doc.RootElement(), nullptr);
    EXPECT_STREQ(doc.RootElement()->Value(), d.root);
  }
}

// A name has to exist and also be of the right kind: "tipbg" defined as a png would be found but
// fail the tag comparison.
TEST(SkinDefinitions, HoldEverySkinTheStoreNames) {
  auto skins = LoadDefinitions(100, "skins", nullptr);
  const std::map<std::string, std::vector<const char*>> needed = {
      {"imgframe", {"panel", "panelwhite", "panelffffff", "panelclear", "mainbgbody", "msgboxhead", "dlgbody",
                    "dlgfoot", "msgboxbody", "msgboxfoot", "softtopbk", "softtoptabbg", "softbottombk", "downdetail",
                    "clear_bk", "shelvant_uninstall_dlg_bg", "panelrundelay", "softdlgbody"}},
      {"imghorzex", {"mainbghead", "mainbgfoot", "progressbg", "progresspos", "listheaderbg", "tableft",
                     "detail_header", "softdlgfoot", "softdlghead", "softonektopbg", "onekeyseldirbg",
                     "onekeyinstingbg"}},
      {"imglst", {"tabmain", "tableftsplitter", "icondetail", "listheaderarrowup", "listheaderarrowdown",
                  "uni_sweep_result", "onekeyseldirbgsanjiao", "onekeyinstingsanjiao"}},
      {"button", {"normalbtn"}},
      {"gradation", {"tipbg"}},
      {"png", {"logomodule", "closebtn", "closeonlybtn", "maxbtn", "minbtn", "restorebtn", "stat15", "arrow",
               "selectfolder", "settingshelvant", "refrshshelvant", "queryshelvant", "btndetailsetup",
               "btndetaildownloaded", "btnonekey", "btndetaildown", "btndetailundown", "btnbackquery",
               "btnbackdetail", "splitdetail", "btndetailupdate", "uninstall_btn", "powersweep_ico", "loadinfotip",
               "loadinfotip_brown", "shelvantinstall1", "shelvantinstall2", "shelvantinstall3",
               "shelvantuninstall1", "shelvantuninstall2", "shelvantuninstall3", "updatenum", "infoicon", "infored",
               "shelvantpause", "shelvantcontinue", "shelvantcancel", "ignoreicon", "star", "onekeytopicon",
               "onekeytopicon2", "wareloom_logo"}}};
  for (const auto& [tag, names] : needed) {
    for (const char* name : names) {
      auto it = skins.find(name);
      // A missing name is reported and skipped, so one run lists all the gaps and the end iterator
      // is never dereferenced.
      if (it == skins.end()) {
        ADD_FAILURE() << "skin missing: " << name;
        continue;
      }
      EXPECT_EQ(it->second.tag, tag) << name;
    }
  }
}

// Goes the other way from the test above: it starts from the definitions in the resource and
// checks each attribute twice, its name against the list for its kind and its value against
// CheckValue. For example, "left" is accepted on an imghorzex but reported on a png.
TEST(SkinDefinitions, UseOnlyAttributesTheirKindKnows) {
  const std::set<std::string> image = {"name", "src", "mode", "maskcolor", "subwidth"};
  // Not const, because the three image kinds start from the same set and two of them are extended
  // below. An imglst keeps the plain set.
  std::map<std::string, std::set<std::string>> known = {
      {"imglst", image},
      {"imgframe", image},
      {"imghorzex", image},
      {"button", {"name", "bg", "border", "bgup", "bguphover", "bguppush", "bgdown", "bgdownhover", "bgdownpush"}},
      {"gradation", {"name", "from", "to", "direction", "size"}},
      {"png", {"name", "src", "subwidth"}}};
  known["imgframe"].insert({"crbg", "left", "top", "part"});
  known["imghorzex"].insert("left");
  for (const auto& [name, def] : LoadDefinitions(100, "skins", nullptr)) {
    auto kind = known.find(def.tag);
    // Without a list for the kind its attributes cannot be judged, so the definition is reported
    // once and passed over.
    if (kind == known.end()) {
      ADD_FAILURE() << name << ": unknown skin kind " << def.tag;
      continue;
    }
    for (const auto& [attr, value] : def.attributes) {
      EXPECT_TRUE(kind->second.count(attr)) << name << ": " << def.tag << " does not know " << attr;
      // The value is checked even when the attribute is not known to the kind, so one attribute
      // can give two failures.
      std::string problem = CheckValue(attr, value);
      EXPECT_TRUE(problem.empty()) << name << ": " << attr << "=" << value << " " << problem;
    }
  }
}

// Compares whole attribute sets, so an extra attribute fails just as a missing or changed one
// does: adding mode="mask" to "mainbghead" would break this test though it is valid for the kind.
// Values are compared as text, which makes "05" differ from "5".
TEST(SkinDefinitions, LibraryWindowsGetTheirExactDefinitions) {
  auto skins = LoadDefinitions(100, "skins", nullptr);
  const struct {
    const char* name;
    const char* tag;
    Attributes attributes;
  } expected[] = {
      {"msgboxhead", "imgframe", {{"src", "4"}, {"top", "32"}, {"left", "5"}, {"crbg", "FBFCFD"}, {"part", "top"}}},
      {"msgboxbody", "imgframe", {{"src", "29"}, {"top", "0"}, {"left", "1"}, {"crbg", "FBFCFD"}, {"part", "middle"}}},
      {"msgboxfoot", "imgframe", {{"src", "29"}, {"top", "0"}, {"left", "1"}, {"crbg", "FBFCFD"}, {"part", "bottom"}}},
      {"dlgbody", "imgframe", {{"src", "4"}, {"top", "32"}, {"left", "5"}, {"crbg", "FBFCFD"}, {"part", "middle"}}},
      {"dlgfoot", "imgframe", {{"src", "4"}, {"top", "32"}, {"left", "5"}, {"crbg", "FBFCFD"}, {"part", "bottom"}}},
      {"mainbghead", "imghorzex", {{"src", "1"}, {"left", "3"}}},
      {"mainbgbody", "imgframe", {{"src", "2"}, {"top", "88"}, {"left", "7"}, {"mode", "mask"}, {"crbg", "FBFCFD"}}},
      {"mainbgfoot", "imghorzex", {{"src", "3"}, {"left", "2"}}},
      {"normalbtn", "button", {{"border", "7D9EBC"}, {"bg", "FBFCFD"}, {"bgup", "FEFEFE"}, {"bgdown", "C6E2FD"},
                               {"bguphover", "FEFEFE"}, {"bgdownhover", "DBEDFE"}, {"bguppush", "C6E2FD"},
                               {"bgdownpush", "FEFEFE"}}},
      {"closebtn", "png", {{"src", "44"}, {"subwidth", "43"}}},
      {"closeonlybtn", "png", {{"src", "44"}, {"subwidth", "43"}}},
      {"maxbtn", "png", {{"src", "46"}, {"subwidth", "30"}}},
      {"minbtn", "png", {{"src", "47"}, {"subwidth", "32"}}},
      {"restorebtn", "png", {{"src", "48"}, {"subwidth", "30"}}},
      {"tabmain", "imglst", {{"src", "5"}, {"mode", "mask"}, {"subwidth", "71"}}},
      {"progressbg", "imghorzex", {{"src", "108"}, {"mode", "mask"}, {"left", "3"}}},
      {"progresspos", "imghorzex", {{"src", "109"}, {"mode", "mask"}, {"left", "3"}}},
      {"tipbg", "gradation", {{"from", "FFFFFF"}, {"to", "E4E5F0"}, {"direction", "vert"}}},
  };
  for (const auto& e : expected) {
    auto it = skins.find(e.name);
    if (it == skins.end()) {
      ADD_FAILURE() << "skin missing: " << e.name;
      continue;
    }
    EXPECT_EQ(it->second.tag, e.tag) << e.name;
    // Works on a copy without "name", which is the lookup key and is not repeated in the table
    // above.
    Attributes got = it->second.attributes;
    got.erase("name");
    EXPECT_EQ(got, e.attributes) << e.name;
  }
}

// Three checks on the styles: the listed classes exist, each attribute is known and well formed,
// and a class that names a skin names one that is defined.
TEST(Styles, HoldEveryClassTheStoreNamesWithKnownAttributes) {
  auto styles = LoadDefinitions(101, "style", "class");
  // Loaded only to resolve the "skin" attributes below, which tie the two documents together.
  // Renaming a skin in one of them without the other fails here.
  auto skins = LoadDefinitions(100, "skins", nullptr);
  for (const char* name :
       {"mainhead", "mainbody", "mainfoot", "msgboxhead", "msgboxbody", "msgboxfoot", "softdlghead", "softdlgbody",
        "softdlgfoot", "linktext", "linktext2", "linktext5", "linktextignorename", "linktextshelvantdesc",
        "linktextwhite", "panel", "panelclear", "client", "normalbtn", "linkimage", "mark", "vcentertext",
        "centertext", "spacetext", "filename", "msgtext", "listheader", "dlgtitle", "settingpage", "settingsubtitle",
        "settingline", "downmgrdlg", "shelvanttopbk", "shelvantbottombk", "shelvanttoptabbg", "shelvantdowndetail",
        "addspace", "linkcenter", "loadtip", "shelvantdetailheader", "softonektopbg", "onekeyseldirbg",
        "onekeyinstingbg", "onekeyseldirbgsanjiao", "onekeyinstingsanjiao"}) {
    // The map holds a name once at most, so this tells present from missing; duplicates are
    // reported by LoadDefinitions.
    EXPECT_EQ(styles.count(name), 1u) << "class missing: " << name;
  }
  const std::set<std::string> known = {"name", "skin", "crbg", "crbghover", "crtext", "crhover", "crdisabled",
                                       "textmode", "font", "hoverfont", "x-margin", "y-margin", "spacing",
                                       "linespacing", "margin", "cursor"};
  for (const auto& [name, def] : styles) {
    for (const auto& [attr, value] : def.attributes) {
      EXPECT_TRUE(known.count(attr)) << name << ": styles do not know " << attr;
      std::string problem = CheckValue(attr, value);
      EXPECT_TRUE(problem.empty()) << name << ": " << attr << "=" << value << " " << problem;
    }
    auto skin = def.attributes.find("skin");
    // A class need not have a skin, as with "centertext", which sets only a text mode. When it has
    // one, the value is a skin's name and not the class's own: "mainhead" points to "mainbghead".
    if (skin != def.attributes.end()) {
      EXPECT_EQ(skins.count(skin->second), 1u) << name << " names skin " << skin->second;
    }
  }
}

// Exact in both directions like the skin test, so an attribute added to one of these classes must
// be added here too. No tag is compared, because LoadDefinitions has already kept only "class"
// elements.
TEST(Styles, LibraryClassesCarryTheirExactAttributes) {
  auto styles = LoadDefinitions(101, "style", "class");
  const struct {
    const char* name;
    Attributes attributes;
  } expected[] = {
      {"msgboxhead", {{"skin", "msgboxhead"}, {"font", "0000"}, {"crtext", "000000"}, {"crbg", "FBFCFD"}}},
      {"msgboxbody", {{"skin", "msgboxbody"}, {"font", "0000"}, {"crtext", "000000"}, {"crbg", "FBFCFD"}}},
      {"msgboxfoot", {{"skin", "msgboxfoot"}, {"font", "0000"}, {"crtext", "000000"}, {"crbg", "FBFCFD"}}},
      {"dlgtitle", {{"font", "0004"}, {"crtext", "000000"}, {"textmode", "8030"}}},
      {"msgtext", {{"font", "0000"}, {"crtext", "000000"}, {"textmode", "850"}}},
      {"normalbtn", {{"skin", "normalbtn"}, {"font", "0000"}, {"crtext", "000000"}, {"textmode", "25"},
                     {"cursor", "hand"}, {"x-margin", "5"}}},
      {"client", {{"margin", "10"}}},
      {"linkimage", {{"cursor", "hand"}}},
      {"linktext", {{"font", "0002"}, {"hoverfont", "0002"}, {"crtext", "3064A5"}, {"crhover", "FF0000"},
                    {"cursor", "hand"}}},
      {"mainhead", {{"skin", "mainbghead"}, {"font", "0000"}, {"crtext", "000000"}, {"crbg", "FBFCFD"}}},
      {"mainbody", {{"skin", "mainbgbody"}, {"font", "0000"}, {"crtext", "000000"}, {"crbg", "FBFCFD"},
                    {"x-margin", "7"}}},
      {"mainfoot", {{"skin", "mainbgfoot"}, {"font", "0000"}, {"crtext", "000000"}, {"crbg", "FBFCFD"},
                    {"x-margin", "10"}, {"y-margin", "1"}}},
      {"centertext", {{"textmode", "25"}}},
      {"vcentertext", {{"textmode", "24"}}},
      {"filename", {{"textmode", "4020"}}},
  };
  for (const auto& e : expected) {
    auto it = styles.find(e.name);
    if (it == styles.end()) {
      ADD_FAILURE() << "class missing: " << e.name;
      continue;
    }
    // The copy drops "name" for the same reason as in the skin test: the table holds it as the key
    // only.
    Attributes got = it->second.attributes;
    got.erase("name");
    EXPECT_EQ(got, e.attributes) << e.name;
  }
}

namespace {

// Searches depth first in document order, through the element given, its following siblings and
// all that lies beneath them, and returns the first match. A null start gives null, which ends the
// recursion at elements without children.
const TiXmlElement* FindById(const TiXmlElement* e, const char* id) {
  for (; e; e = e->NextSiblingElement()) {
    // Ids are compared as text. An element without an id cannot match, but its children are still
    // searched by the next line.
    if (e->Attribute("id") && std::strcmp(e->Attribute("id"), id) == 0) return e;
    if (const TiXmlElement* inner = FindById(e->FirstChildElement(), id)) return inner;
  }
  return nullptr;
}

// The first number of a "pos" attribute: the element's left edge within its parent.
int LeftOf(const TiXmlElement* e) { return e && e->Attribute("pos") ? std::atoi(e->Attribute("pos")) : -1; }

}  // namespace

// The message boxes' icon (a 32-pixel image beside the text, in the same panel) keeps a
// gap before the text's first character.
TEST(Layouts, MessageBoxTextStartsClearOfItsIcon) {
  // Both layouts must hold the same three ids: the icon 60005 and the texts 60006 and 60016.
  for (int id : {105, 150}) {
    SCOPED_TRACE(id);
    TiXmlDocument doc;
    std::string error;
    ASSERT_TRUE(LoadXmlResource(id, &doc, &error)) << error;
    const TiXmlElement* icon = FindById(doc.RootElement(), "60005");
    ASSERT_NE(icon, nullptr);
    int size = 0;
    // This overload returns null when the attribute is absent and otherwise also stores its number
    // in size, so the assertion guards the sum below.
    ASSERT_NE(icon->Attribute("size", &size), nullptr);
    for (const char* text : {"60006", "60016"}) {
      const TiXmlElement* t = FindById(doc.RootElement(), text);
      ASSERT_NE(t, nullptr) << text;
      // With an icon at 20 and a size of 32, the text may start at 60 or further right. A text
      // without "pos" counts as -1 and fails too.
      EXPECT_GE(LeftOf(t), LeftOf(icon) + size + 8) << text;
    }
  }
}

// The body frame of the boxes draws only their sides (part "middle"): a layout built on it
// needs the foot below, which draws the bottom edge, or the box stands open at the bottom.
TEST(Layouts, BoxesWithTheSideFrameHaveAFootForTheirBottomEdge) {
  for (int id : {105, 150, 301, 9001}) {
    SCOPED_TRACE(id);
    TiXmlDocument doc;
    std::string error;
    ASSERT_TRUE(LoadXmlResource(id, &doc, &error)) << error;
    // Looks at direct children of the root only, so a "body" nested deeper does not count.
    const TiXmlElement* body = doc.RootElement()->FirstChildElement("body");
    ASSERT_NE(body, nullptr);
    // Only the side frame leaves the bottom open. A layout whose body has another class, or none,
    // passes without a footer.
    if (!body->Attribute("class") || std::strcmp(body->Attribute("class"), "msgboxbody") != 0) continue;
    const TiXmlElement* foot = doc.RootElement()->FirstChildElement("footer");
    // Fatal, because the footer is dereferenced next; the layouts after this one are then not
    // looked at.
    ASSERT_NE(foot, nullptr) << "no foot below the side frame";
    ASSERT_NE(foot->Attribute("class"), nullptr);
    EXPECT_STREQ(foot->Attribute("class"), "msgboxfoot");
  }
}
