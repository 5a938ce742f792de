// The string table: every id with its exact text after parsing (markup decoded, blanks
// kept), and the layout fragments it carries still parse once filled in.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "expected_strings.h"
#include "resource_access.h"

using namespace store_res_test;

namespace {

// id -> text as the string table loader reads it: each s with an id, the element's text
// (none = empty), later definitions replacing earlier ones.
std::map<int, std::string> LoadStrings(int* duplicates) {
  std::map<int, std::string> out;
  *duplicates = 0;
  TiXmlDocument doc;
  std::string error;
  // A load failure is recorded here and yields an empty map, so the calling test goes on and its
  // own checks fail too.
  if (!LoadXmlResource(102, &doc, &error)) {
    ADD_FAILURE() << error;
    return out;
  }
  for (const TiXmlElement* e = doc.RootElement()->FirstChildElement("s"); e; e = e->NextSiblingElement("s")) {
    const char* id = e->Attribute("id");
    if (!id) continue;
    // atoi gives 0 for an id that is not a number, so two such ids would count as duplicates.
    int n = std::atoi(id);
    if (out.count(n)) ++*duplicates;
    // GetText returns null for an element without text, and a std::string must not be built from
    // null.
    const char* text = e->GetText();
    out[n] = text ? text : "";
  }
  return out;
}

}  // namespace

TEST(StringTable, HoldsEveryIdWithItsExactText) {
  int duplicates = 0;
  auto strings = LoadStrings(&duplicates);
  EXPECT_EQ(duplicates, 0);
  for (const auto& e : kExpectedStrings) {
    auto it = strings.find(e.id);
    if (it == strings.end()) {
      ADD_FAILURE() << "string " << e.id << " missing";
      // Going on after a missing id lets one run report all of them.
      continue;
    }
    EXPECT_EQ(it->second, e.text) << "string " << e.id;
  }
  // With every expected id found above, equal counts also prove that the table holds no extra ids.
  EXPECT_EQ(strings.size(), sizeof(kExpectedStrings) / sizeof(kExpectedStrings[0]));
}

TEST(StringTable, EmptyTextsExistAsEmpty) {
  int duplicates = 0;
  auto strings = LoadStrings(&duplicates);
  for (int id : {8124, 8125, 8126, 8127}) {
    // The count must be checked before the lookup, because operator[] would insert an empty text
    // for a missing id and the comparison would pass.
    ASSERT_EQ(strings.count(id), 1u) << id;
    EXPECT_EQ(strings[id], "") << id;
  }
}

TEST(StringTable, ButtonRowFragmentsParseOnceFilledIn) {
  int duplicates = 0;
  auto strings = LoadStrings(&duplicates);
  char button[512];
  // String 17 is used as a printf format, so its placeholders must match these arguments in type
  // and order: id 2, left 100, right 180 and the caption. The checks below expect pos
  // "100,0,180,-0".
  std::snprintf(button, sizeof button, strings[17].c_str(), 2, 100, 180, "OK");
  char row[1024];
  // The finished button markup becomes the last argument of the row, after the two offsets that
  // give "|-90,0,|90,-0". Output too long for either buffer is cut off, which would leave broken
  // markup for the parser.
  std::snprintf(row, sizeof row, strings[26].c_str(), 90, 90, button);
  TiXmlDocument doc;
  doc.Parse(row, nullptr, TIXML_ENCODING_UTF8);
  ASSERT_FALSE(doc.Error()) << doc.ErrorDesc() << ": " << row;
  const TiXmlElement* dlg = doc.RootElement();
  ASSERT_NE(dlg, nullptr);
  EXPECT_STREQ(dlg->Value(), "dlg");
  EXPECT_STREQ(dlg->Attribute("pos"), "|-90,0,|90,-0");
  const TiXmlElement* b = dlg->FirstChildElement("button");
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(b->Attribute("id"), "2");
  EXPECT_STREQ(b->Attribute("pos"), "100,0,180,-0");
  EXPECT_STREQ(b->Attribute("class"), "normalbtn");  // unquoted in the fragment
  EXPECT_STREQ(b->GetText(), "OK");
}

TEST(StringTable, RichTextFragmentsParse) {
  int duplicates = 0;
  auto strings = LoadStrings(&duplicates);
  for (int id : {8002, 8003, 8010, 8128, 9023, 9024}) {
    // The wrapper gives each fragment a single root element, so plain text or several tags side by
    // side can be parsed as one document.
    std::string markup = "<richtext>" + strings[id] + "</richtext>";
    TiXmlDocument doc;
    doc.Parse(markup.c_str(), nullptr, TIXML_ENCODING_UTF8);
    EXPECT_FALSE(doc.Error()) << id << ": " << doc.ErrorDesc();
  }
}
