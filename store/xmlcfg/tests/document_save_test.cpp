// XmlDocument::Save: the exact bytes it writes, and what it reports when the stream fails.
#include "xml_document.h"
#include "xmlcfg_test_support.h"

#include <gtest/gtest.h>

namespace {

using xmlcfg::XmlDocument;
using xmlcfg::XmlNode;
using xmlcfg_test::Bytes;
using xmlcfg_test::MemoryOutputStream;
using xmlcfg_test::Utf16Le;
using xmlcfg_test::Utf16LeWithBom;

constexpr wchar_t kDeclarationLine[] = L"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n";

Bytes Saved(const XmlDocument& doc) {
    MemoryOutputStream out;
    EXPECT_TRUE(doc.Save(out));
    EXPECT_EQ(out.flushes(), 1);
    return out.bytes();
}

// install > soft id="42"
void BuildInstallExample(XmlDocument& doc) {
    XmlNode* install = doc.GetRoot()->AddChild(L"install");
    XmlNode* soft = install->AddChild(L"soft");
    ASSERT_NE(soft->AddAttributeValue(L"id", L"42"), nullptr);
}

TEST(DocumentSaveTest, WritesBomDeclarationAndOneLinePerTag) {
    XmlDocument doc;
    BuildInstallExample(doc);
    // Written out byte by byte: BOM, then UTF-16 LE of
    // <?xml version="1.0" encoding="UTF-16"?> CR LF <install> CR LF <soft id="42"> CR LF
    // </soft> CR LF </install> CR LF
    const Bytes expected = {
        0xFF, 0xFE,                                                                          // BOM
        '<', 0, '?', 0, 'x', 0, 'm', 0, 'l', 0, ' ', 0, 'v', 0, 'e', 0, 'r', 0, 's', 0, 'i', 0, 'o', 0,
        'n', 0, '=', 0, '"', 0, '1', 0, '.', 0, '0', 0, '"', 0, ' ', 0, 'e', 0, 'n', 0, 'c', 0, 'o', 0,
        'd', 0, 'i', 0, 'n', 0, 'g', 0, '=', 0, '"', 0, 'U', 0, 'T', 0, 'F', 0, '-', 0, '1', 0, '6', 0,
        '"', 0, '?', 0, '>', 0, 0x0D, 0, 0x0A, 0,                                             // declaration
        '<', 0, 'i', 0, 'n', 0, 's', 0, 't', 0, 'a', 0, 'l', 0, 'l', 0, '>', 0, 0x0D, 0, 0x0A, 0,
        '<', 0, 's', 0, 'o', 0, 'f', 0, 't', 0, ' ', 0, 'i', 0, 'd', 0, '=', 0, '"', 0, '4', 0, '2', 0,
        '"', 0, '>', 0, 0x0D, 0, 0x0A, 0,
        '<', 0, '/', 0, 's', 0, 'o', 0, 'f', 0, 't', 0, '>', 0, 0x0D, 0, 0x0A, 0,
        '<', 0, '/', 0, 'i', 0, 'n', 0, 's', 0, 't', 0, 'a', 0, 'l', 0, 'l', 0, '>', 0, 0x0D, 0, 0x0A, 0,
    };
    EXPECT_EQ(Saved(doc), expected);
}

TEST(DocumentSaveTest, EmptyDocumentIsBomAndDeclarationOnly) {
    XmlDocument doc;
    const Bytes saved = Saved(doc);
    EXPECT_EQ(saved, Utf16LeWithBom(kDeclarationLine));
    EXPECT_EQ(saved.size(), 2u + 78u + 4u);
}

TEST(DocumentSaveTest, EscapesTheFiveEntitiesInAttributeValuesOnly) {
    XmlDocument doc;
    XmlNode* e = doc.GetRoot()->AddChild(L"e");
    ASSERT_NE(e->AddAttributeValue(L"v", L"a<b & \"c\" 'd' >\x65E5"), nullptr);
    ASSERT_NE(e->AddAttribute(L"none"), nullptr);  // no value: an empty pair of quotes
    ASSERT_TRUE(e->AppendText(L"<text is never written>", -1));
    e->AddChild(L"inner");
    const std::wstring expected = std::wstring(kDeclarationLine) +
                                  L"<e v=\"a&lt;b &amp; &quot;c&quot; &apos;d&apos; &gt;\x65E5\" none=\"\">\r\n"
                                  L"<inner>\r\n</inner>\r\n"
                                  L"</e>\r\n";
    EXPECT_EQ(Saved(doc), Utf16LeWithBom(expected));
}

TEST(DocumentSaveTest, CountedValueIsWrittenToItsLengthAndSiblingsInOrder) {
    XmlDocument doc;
    XmlNode* root = doc.GetRoot();
    XmlNode* first = root->AddChild(L"one");
    ASSERT_TRUE(first->AddAttribute(L"v")->SetValue(L"keep|drop", 4));
    root->AddChild(L"two");
    const std::wstring expected =
        std::wstring(kDeclarationLine) + L"<one v=\"keep\">\r\n</one>\r\n<two>\r\n</two>\r\n";
    EXPECT_EQ(Saved(doc), Utf16LeWithBom(expected));
}

// Line breaks and tabs survive as character references; what XML cannot carry becomes
// U+FFFD, so every saved value loads again (a raw control character made the whole file
// "not well-formed").
TEST(DocumentSaveTest, ControlCharactersAreWrittenSoTheDocumentLoadsAgain) {
    struct Case {
        std::wstring value;
        std::wstring written;
        std::wstring loaded;
    };
    const std::wstring pair = L"\xD83D\xDE00";  // one character outside the BMP
    const Case cases[] = {
        {L"a\tb\nc\rd", L"a&#9;b&#10;c&#13;d", L"a\tb\nc\rd"},
        {L"\r\n", L"&#13;&#10;", L"\r\n"},
        {std::wstring(L"x\x01y\x1Fz\x7F", 6), L"x\xFFFDy\xFFFDz\x7F", L"x\xFFFDy\xFFFDz\x7F"},
        {std::wstring(L"n\0m", 3), L"n\xFFFDm", L"n\xFFFDm"},
        {L"\xFFFE\xFFFF", L"\xFFFD\xFFFD", L"\xFFFD\xFFFD"},
        {pair, pair, pair},
        {L"\xD83Dx\xDE00", L"\xFFFDx\xFFFD", L"\xFFFDx\xFFFD"},  // unpaired halves
        {L"\xD83D", L"\xFFFD", L"\xFFFD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.written));
        XmlDocument doc;
        XmlNode* e = doc.GetRoot()->AddChild(L"e");
        ASSERT_TRUE(e->AddAttribute(L"v")->SetValue(c.value.data(), static_cast<std::int32_t>(c.value.size())));
        const Bytes saved = Saved(doc);
        EXPECT_EQ(saved, Utf16LeWithBom(std::wstring(kDeclarationLine) + L"<e v=\"" + c.written + L"\">\r\n</e>\r\n"));
        XmlDocument back;
        xmlcfg_test::MemoryInputStream in(saved);
        ASSERT_TRUE(back.Load(in));
        const XmlNode* loaded = back.FindElement(L"e");
        ASSERT_NE(loaded, nullptr);
        const wchar_t* value = nullptr;
        ASSERT_TRUE(loaded->GetAttributeValue(L"v", &value));
        EXPECT_EQ(c.loaded, value);
    }
}

// The writer issues many small writes; a failure at any one of them, or at the flush,
// must show in the result.
TEST(DocumentSaveTest, ReportsAFailureAtAnyWriteOrAtTheFlush) {
    XmlDocument doc;
    BuildInstallExample(doc);
    doc.FindElement(L"install.soft")->AddAttributeValue(L"name", L"a&b");
    MemoryOutputStream clean;
    ASSERT_TRUE(doc.Save(clean));
    const int writes = clean.writes();
    ASSERT_GT(writes, 20);
    for (int n = 1; n <= writes; ++n) {
        SCOPED_TRACE(n);
        MemoryOutputStream failing;
        failing.FailFromWrite(n);
        EXPECT_FALSE(doc.Save(failing));
        EXPECT_EQ(failing.flushes(), 1);  // flushed all the same
    }
    MemoryOutputStream flushFails;
    flushFails.FailFlush();
    EXPECT_FALSE(doc.Save(flushFails));
    EXPECT_EQ(flushFails.bytes(), clean.bytes());
}

TEST(DocumentSaveTest, FailsIntoAFileStreamThatIsNotOpen) {
    XmlDocument doc;
    BuildInstallExample(doc);
    xmlcfg::FileOutputStream never;
    EXPECT_FALSE(doc.Save(never));
    xmlcfg_test::TempFolder temp;
    xmlcfg::FileOutputStream missingFolder;
    EXPECT_FALSE(missingFolder.Open(temp.Path(L"no\\such\\folder.xml").c_str()));
    EXPECT_FALSE(doc.Save(missingFolder));
}

}  // namespace
