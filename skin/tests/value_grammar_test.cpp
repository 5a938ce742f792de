// The value grammars of skin XML: colours, hexadecimal numbers, integers, `pos` items and
// their arithmetic, and the "%strN%" placeholders of element texts.
#include <gtest/gtest.h>

#include "sk_resource.h"
#include "sk_value.h"

namespace {

struct ColorCase {
    const char* text;
    COLORREF expected;
};

TEST(ValueGrammar, ColoursReadEachPairOnItsOwn) {
    const ColorCase cases[] = {
        {"FBFCFD", 0x00FDFCFB}, {"fbfcfd", 0x00FDFCFB}, {"FBFCFG", 0x0000FCFB},
        {"000000", 0}, {"FFFFFF", 0x00FFFFFF}, {"BB0000", 0x000000BB},
        {"#FBFCFD", 0x00CFBF00},                   // "#F" is a bad pair: red 0, then BF, CF
        {"0xFBFC", 0x00FCFB00},                    // "0x" reads 0, then FB, FC
        {"FBF", 0x00000FFB},                       // second pair cut short reads "F"
        {"FB", 0x000000FB},                        // pairs beyond the end read 0
        {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, SkParseColor(c.text)) << c.text;
}

TEST(ValueGrammar, HexadecimalIsAllOrNothing) {
    EXPECT_EQ(0x8030u, SkParseHex("8030"));
    EXPECT_EQ(0x0A04u, SkParseHex("0A04"));
    EXPECT_EQ(0xabcu, SkParseHex("abc"));
    EXPECT_EQ(0u, SkParseHex("8030 "));
    EXPECT_EQ(0u, SkParseHex("0x25"));
    EXPECT_EQ(0u, SkParseHex(""));
}

TEST(ValueGrammar, IntegersStopAtTheFirstOtherCharacter) {
    EXPECT_EQ(42, SkParseInt("42"));
    EXPECT_EQ(-7, SkParseInt("-7px"));
    EXPECT_EQ(12, SkParseInt("12,5"));
    EXPECT_EQ(0, SkParseInt("abc"));
    EXPECT_EQ(0, SkParseInt(""));
    EXPECT_EQ(0, SkParseInt("-"));
}

TEST(ValueGrammar, PositionItemsCountAndFlags) {
    SkPosItem it[4];
    EXPECT_EQ(-1, SkParsePos("", it));
    ASSERT_EQ(2, SkParsePos("10,20", it));
    EXPECT_FALSE(it[0].center);
    EXPECT_FALSE(it[0].fromFar);
    EXPECT_EQ(10, it[0].value);
    EXPECT_EQ(20, it[1].value);
    EXPECT_EQ(3, SkParsePos("10,20,30", it));
    ASSERT_EQ(4, SkParsePos("|-70,|-110,-0,|54,99,100", it));  // items past four are ignored
    EXPECT_TRUE(it[0].center && it[0].fromFar);
    EXPECT_EQ(70, it[0].value);
    EXPECT_TRUE(it[2].fromFar && !it[2].center);
    EXPECT_EQ(0, it[2].value);
    EXPECT_TRUE(it[3].center && !it[3].fromFar);
    EXPECT_EQ(1, SkParsePos("5", it));
}

struct ResolveCase {
    const char* item;
    int lo, hi, expected;
};

TEST(ValueGrammar, PositionArithmetic) {
    const ResolveCase cases[] = {
        {"10", 7, 93, 17},  {"-0", 7, 93, 93},   {"-43", 0, 300, 257}, {"|5", 0, 100, 55},
        {"|-5", 0, 100, 45}, {"|0", 0, 101, 50}, {"|-40", 10, 111, 20}, {"0", 5, 5, 5},
    };
    for (const auto& c : cases) {
        SkPosItem it[4];
        std::string text = std::string(c.item) + ",0";
        ASSERT_EQ(2, SkParsePos(text.c_str(), it));
        EXPECT_EQ(c.expected, SkResolvePos(it[0], c.lo, c.hi)) << c.item;
    }
}

TEST(ValueGrammar, StringPlaceholdersInsertTableTexts) {
    // The test program's table: 1 "Wareloom", 5 "短い".
    EXPECT_EQ(L"Wareloom - Wareloom", SkExpandStringRefs(L"%str1% - %str1%"));
    EXPECT_EQ(L"Wareloom: 短い!", SkExpandStringRefs(L"%str1%: %str5%!"));
    EXPECT_EQ(L"%str0%", SkExpandStringRefs(L"%str0%"));
    EXPECT_EQ(L"%str1", SkExpandStringRefs(L"%str1"));
    EXPECT_EQ(L"a  b", SkExpandStringRefs(L"a %str999% b"));  // undefined id: empty text
    // A bad marker ends the scan: the later good one stays too.
    EXPECT_EQ(L"%strx% %str1%", SkExpandStringRefs(L"%strx% %str1%"));
    // Inserted texts are not scanned again.
    SkString::Instance().Set(40, L"%str1%");
    EXPECT_EQ(L"%str1%Wareloom", SkExpandStringRefs(L"%str40%%str1%"));
}

}  // namespace
