// Loading documents through expat: round trips with the writer, the chunked read loop
// and its end (also on a 4096-byte boundary), refused input, the substitution table,
// the event-style parse and failing allocations.
#include "xml_document.h"
#include "xml_reader.h"
#include "xmlcfg_test_support.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

namespace {

using xmlcfg::PrefixSubstitution;
using xmlcfg::XmlDocument;
using xmlcfg::XmlNode;
using xmlcfg_test::Bytes;
using xmlcfg_test::MemoryInputStream;
using xmlcfg_test::MemoryOutputStream;
using xmlcfg_test::Utf16LeWithBom;

constexpr std::size_t kChunk = 4096;

Bytes Ascii(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

bool LoadBytes(XmlDocument& doc, const Bytes& bytes) {
    MemoryInputStream in(bytes);
    return doc.Load(in);
}

// Elements and attributes in order, without text: "a[k=v](b[]())".
std::wstring Describe(const XmlNode* node) {
    std::wstring out = node->name;
    out += L"[";
    for (std::int32_t i = 0; i < node->attributeCount; ++i) {
        const xmlcfg::XmlAttribute* a = node->attributes[i];
        out += (i ? L"," : L"") + std::wstring(a->name) + L"=" + (a->value ? a->value : L"<none>");
    }
    out += L"](";
    for (std::int32_t i = 0; i < node->childCount; ++i) {
        out += (i ? L"," : L"") + Describe(node->children[i]);
    }
    return out + L")";
}

TEST(ExpatReaderTest, SavedDocumentLoadsBackWithLineBreaksAsText) {
    XmlDocument saved;
    XmlNode* install = saved.GetRoot()->AddChild(L"install");
    for (const wchar_t* id : {L"42", L"7"}) {
        XmlNode* soft = install->AddChild(L"soft");
        ASSERT_NE(soft->AddAttributeValue(L"id", id), nullptr);
        // Entities, a kana and a character outside the BMP survive the trip.
        ASSERT_NE(soft->AddAttributeValue(L"name", L"A&B <\"x\"> 'y' \x30A2 \xD83D\xDE00"), nullptr);
        ASSERT_NE(soft->AddAttributeValue(L"empty", L""), nullptr);
    }
    install->GetChild(0)->AddChild(L"leaf");
    MemoryOutputStream out;
    ASSERT_TRUE(saved.Save(out));

    XmlDocument loaded;
    ASSERT_TRUE(LoadBytes(loaded, out.bytes()));
    EXPECT_EQ(Describe(loaded.GetRoot()), Describe(saved.GetRoot()));
    // The parser hands over the CR LF after each tag as one LF.
    const XmlNode* loadedInstall = loaded.FindElement(L"install");
    ASSERT_NE(loadedInstall, nullptr);
    EXPECT_STREQ(loadedInstall->text, L"\n\n\n");
    EXPECT_STREQ(loadedInstall->GetChild(0)->text, L"\n\n");
    EXPECT_STREQ(loadedInstall->GetChild(1)->text, L"\n");
    EXPECT_STREQ(loadedInstall->GetChild(0)->GetChild(0)->text, L"\n");  // even an element without children
}

TEST(ExpatReaderTest, TextOfAnElementIsAllItsCharacterDataAndIsLostOnSave) {
    XmlDocument doc;
    ASSERT_TRUE(LoadBytes(doc, Ascii("<r a=\"1\">one<c/>two &amp; three&#x41;</r>")));
    const XmlNode* r = doc.FindElement(L"r");
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->text, L"onetwo & threeA");
    MemoryOutputStream out;
    ASSERT_TRUE(doc.Save(out));
    const std::wstring expected = L"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n"
                                  L"<r a=\"1\">\r\n<c>\r\n</c>\r\n</r>\r\n";
    EXPECT_EQ(out.bytes(), Utf16LeWithBom(expected));
}

TEST(ExpatReaderTest, LoadingReplacesTheFormerContent) {
    XmlDocument doc;
    ASSERT_TRUE(LoadBytes(doc, Ascii("<first><x/></first>")));
    ASSERT_TRUE(LoadBytes(doc, Ascii("<second/>")));
    EXPECT_EQ(Describe(doc.GetRoot()), L"[](second[]())");
}

// A UTF-16 document of exactly `totalBytes` bytes (BOM included), padded with spaces,
// with or without the closing tag of its one element.
Bytes PaddedDocument(std::size_t totalBytes, bool closed) {
    const std::size_t units = (totalBytes - 2) / 2;
    const std::wstring open = L"<r>";
    const std::wstring close = closed ? L"</r>" : L"";
    return Utf16LeWithBom(open + std::wstring(units - open.size() - close.size(), L' ') + close);
}

struct ChunkCase {
    const char* name;
    Bytes document;
    bool loads;
};

TEST(ExpatReaderTest, DocumentEndIsFoundAtAnyLengthIncludingChunkMultiples) {
    std::string cutInTag(kChunk, ' ');
    const std::string head = "<r><child attr=\"";
    cutInTag.replace(0, head.size(), head);  // ends inside an attribute value
    const ChunkCase cases[] = {
        {"well-formed, one full chunk", PaddedDocument(kChunk, true), true},
        {"unclosed, one full chunk", PaddedDocument(kChunk, false), false},
        {"well-formed, two full chunks", PaddedDocument(2 * kChunk, true), true},
        {"unclosed, two full chunks", PaddedDocument(2 * kChunk, false), false},
        {"well-formed, a chunk and two bytes", PaddedDocument(kChunk + 2, true), true},
        {"unclosed, a chunk and two bytes", PaddedDocument(kChunk + 2, false), false},
        {"unclosed, short", PaddedDocument(100, false), false},
        {"UTF-8 cut inside a tag, one full chunk", Ascii(cutInTag), false},
        {"not XML at all", Ascii("plain text"), false},
        {"empty stream", Bytes(), true},
    };
    for (const ChunkCase& c : cases) {
        SCOPED_TRACE(c.name);
        XmlDocument doc;
        EXPECT_EQ(LoadBytes(doc, c.document), c.loads);
        if (c.loads && !c.document.empty()) {
            EXPECT_EQ(Describe(doc.GetRoot()), L"[](r[]())");
        }
    }
}

TEST(ExpatReaderTest, EmptyStreamGivesEmptyDocument) {
    XmlDocument doc;
    doc.GetRoot()->AddChild(L"old");
    ASSERT_TRUE(LoadBytes(doc, Bytes()));
    EXPECT_EQ(doc.GetRoot()->childCount, 0);
}

TEST(ExpatReaderTest, CharacterSplitAcrossChunksIsJoined) {
    // A three-byte UTF-8 character whose first byte is the last of the first chunk.
    std::string text = "<r v=\"";
    text += std::string(kChunk - 1 - text.size(), 'x');
    text += "\xE6\x97\xA5\xE6\x9C\xAC\"/>";
    XmlDocument doc;
    ASSERT_TRUE(LoadBytes(doc, Ascii(text)));
    const wchar_t* value = nullptr;
    ASSERT_TRUE(doc.FindElement(L"r")->GetAttributeValue(L"v", &value));
    const std::wstring v = value;
    ASSERT_EQ(v.size(), kChunk - 7 + 2);
    EXPECT_EQ(v.substr(v.size() - 2), L"\x65E5\x672C");
}

TEST(ExpatReaderTest, RepeatedAttributeIsRefused) {
    XmlDocument doc;
    EXPECT_FALSE(LoadBytes(doc, Ascii("<r><e x=\"1\" x=\"2\"/></r>")));
    EXPECT_FALSE(LoadBytes(doc, Utf16LeWithBom(L"<r x=\"1\" y=\"2\" x=\"3\"></r>")));
    // The same name on different elements is fine.
    EXPECT_TRUE(LoadBytes(doc, Ascii("<r x=\"1\"><e x=\"2\"/></r>")));
}

TEST(ExpatReaderTest, SubstitutionAppliesToLeadingPrefixOfAttributeValuesOnly) {
    const PrefixSubstitution table[] = {
        {L"%B%", 3, nullptr, 0},        // no replacement: skipped
        {L"%A%", 3, L"C:\\X|ignored", 4},  // only the first four code units count
    };
    XmlDocument doc;
    MemoryInputStream in(Ascii("<r p=\"%A%\\y\" q=\"%B%\" s=\"x%A%\" t=\"%A\">%A%<c n=\"%A%\"/></r>"));
    ASSERT_TRUE(doc.Load(in, table, 2, L".."));
    const XmlNode* r = doc.FindElement(L"r");
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->FindAttribute(L"p")->value, L"C:\\X\\y");
    EXPECT_EQ(r->FindAttribute(L"p")->valueLength, 6);
    EXPECT_STREQ(r->FindAttribute(L"q")->value, L"%B%");
    EXPECT_STREQ(r->FindAttribute(L"s")->value, L"x%A%");
    EXPECT_STREQ(r->FindAttribute(L"t")->value, L"%A");
    EXPECT_STREQ(r->GetChild(0)->FindAttribute(L"n")->value, L"C:\\X");
    EXPECT_STREQ(r->text, L"%A%");
}

struct SubstitutionCase {
    const wchar_t* value;
    const wchar_t* expected;
    bool replaced;
};

TEST(SubstitutePrefixTest, FirstMatchingRowInTableOrderWins) {
    const PrefixSubstitution table[] = {
        {L"abcdefgh", 8, L"long", 4},  // longer than most values: skipped for them
        {L"ab", 2, L"1", 1},
        {L"a", 1, L"2", 1},
        {L"", 0, nullptr, 0},
    };
    const SubstitutionCase cases[] = {
        {L"abc", L"1c", true},       {L"axe", L"2xe", true},       {L"abcdefgh!", L"long!", true},
        {L"abcdefg", L"1cdefg", true}, {L"b", L"b", false},          {L"", L"", false},
        {L"a", L"2", true},
    };
    for (const SubstitutionCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.value)));
        const xmlcfg::SubstitutedValue v = xmlcfg::SubstitutePrefix(c.value, table, 4);
        ASSERT_NE(v.Text(), nullptr);
        EXPECT_STREQ(v.Text(), c.expected);
        EXPECT_EQ(v.Length(), static_cast<std::int32_t>(std::wcslen(c.expected)));
        EXPECT_EQ(v.Replaced(), c.replaced);
        if (!c.replaced) {
            EXPECT_EQ(v.Text(), c.value);  // handed back unchanged, not copied
        }
    }
    EXPECT_STREQ(xmlcfg::SubstitutePrefix(L"abc", nullptr, 0).Text(), L"abc");
}

// Records the event stream, joining neighbouring pieces of character data.
class RecordingHandler : public xmlcfg::XmlHandler {
public:
    void StartElement(const wchar_t* name, const wchar_t** attributes) override {
        std::wstring e = L"start " + std::wstring(name);
        for (const wchar_t** a = attributes; a && *a; a += 2) {
            e += L" " + std::wstring(a[0]) + L"=" + a[1];
        }
        events.push_back(e);
    }
    void EndElement(const wchar_t* name) override { events.push_back(L"end " + std::wstring(name)); }
    void CharacterData(const wchar_t* text, int length) override {
        const std::wstring piece(text, static_cast<std::size_t>(length));
        if (!events.empty() && events.back().compare(0, 5, L"text ") == 0) {
            events.back() += piece;
        } else {
            events.push_back(L"text " + piece);
        }
    }
    std::vector<std::wstring> events;
};

TEST(ParseStreamTest, HandsEventsToTheHandlerInDocumentOrder) {
    RecordingHandler handler;
    MemoryInputStream in(Utf16LeWithBom(L"<a k=\"v\" m=\"&lt;\">x<b/>y</a>"));
    ASSERT_TRUE(xmlcfg::ParseStream(in, &handler));
    const std::vector<std::wstring> expected = {
        L"start a k=v m=<", L"text x", L"start b", L"end b", L"text y", L"end a",
    };
    EXPECT_EQ(handler.events, expected);
}

TEST(ParseStreamTest, FailsOnMalformedInputAndToleratesNoHandler) {
    RecordingHandler handler;
    MemoryInputStream broken(PaddedDocument(kChunk, false));
    EXPECT_FALSE(xmlcfg::ParseStream(broken, &handler, L".."));
    EXPECT_EQ(handler.events.size(), 2u);  // start r and the padding; never an end

    MemoryInputStream fine(Ascii("<a><b/></a>"));
    EXPECT_TRUE(xmlcfg::ParseStream(fine, nullptr));
}

// A 1 KB archive can hold a document of 60,000 nested elements: the reader refuses it
// instead of building a tree that deep, and still loads anything of real depth.
// Entities that multiply a document fail it quickly, and a document type of any kind
// fails the load for network answers.
TEST(ExpatReaderTest, EntityExpansionIsBoundedAndRefusedWithoutADtd) {
    std::string laughs = "<!DOCTYPE a [<!ENTITY e0 \"laugh\">";
    for (int level = 1; level < 10; ++level) {
        laughs += "<!ENTITY e" + std::to_string(level) + " \"";
        for (int i = 0; i < 10; ++i) laughs += "&e" + std::to_string(level - 1) + ";";
        laughs += "\">";
    }
    laughs += "]><a>&e9;</a>";
    const std::string small = "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>";
    const struct {
        const std::string* text;
        bool loads, loadsWithoutDtd;
    } cases[] = {{&laughs, false, false}, {&small, true, false}};
    for (const auto& c : cases) {
        const DWORD start = GetTickCount();
        XmlDocument doc;
        MemoryInputStream in(Ascii(*c.text));
        EXPECT_EQ(c.loads, doc.Load(in));
        MemoryInputStream again(Ascii(*c.text));
        EXPECT_EQ(c.loadsWithoutDtd, doc.LoadWithoutDtd(again));
        EXPECT_LT(GetTickCount() - start, 5000u);
    }
    XmlDocument doc;
    MemoryInputStream plain(Ascii("<a>x&amp;y</a>"));
    ASSERT_TRUE(doc.LoadWithoutDtd(plain));
    EXPECT_STREQ(L"x&y", doc.GetRoot()->FindChild(L"a")->text);
}

TEST(ExpatReaderTest, DocumentsNestedBeyondTheBoundFailToLoad) {
    auto nested = [](int depth) {
        std::string text;
        for (int i = 0; i < depth; ++i) text += "<a>";
        for (int i = 0; i < depth; ++i) text += "</a>";
        return Ascii(text);
    };
    XmlDocument doc;
    ASSERT_TRUE(LoadBytes(doc, nested(1000)));
    int depth = 0;
    for (const XmlNode* node = doc.GetRoot(); node->childCount; node = node->children[0]) ++depth;
    EXPECT_EQ(depth, 1000);
    EXPECT_FALSE(LoadBytes(doc, nested(1001)));
    EXPECT_FALSE(LoadBytes(doc, nested(60000)));
    // Unclosed, as a damaged file would be: refused as well, and the document is freed.
    std::string open;
    for (int i = 0; i < 60000; ++i) open += "<a>";
    EXPECT_FALSE(LoadBytes(doc, Ascii(open)));
}

// The replaced value is a block of the document's own allocator table, like everything
// else the load makes: one more allocation than the same load without a match.
TEST(ExpatReaderAllocationTest, SubstitutedValueComesFromTheDocumentsTable) {
    const PrefixSubstitution table[] = {{L"%P%", 3, L"C:\\", 3}};
    auto allocationsFor = [&](const char* text) {
        xmlcfg_test::CountingAllocator counter;
        long used = 0;
        {
            XmlDocument doc(counter.table());
            const long before = counter.allocations();
            MemoryInputStream in(Ascii(text));
            EXPECT_TRUE(doc.Load(in, table, 1, L".."));
            used = counter.allocations() - before;
        }
        EXPECT_EQ(counter.live(), 0);
        return used;
    };
    EXPECT_EQ(allocationsFor("<cfg b=\"%P%x\"/>"), allocationsFor("<cfg b=\"%Q%x\"/>") + 1);
}

// Text that expat hands over in many pieces (every reference is one) costs its length:
// the pieces are gathered, not joined anew each time.
TEST(ExpatReaderAllocationTest, TextInManyPiecesAllocatesInProportionToItsLength) {
    for (const size_t pieces : {5000u, 40000u}) {
        SCOPED_TRACE(pieces);
        std::string text = "<a>";
        std::wstring expected;
        for (size_t i = 0; i < pieces; ++i) {
            text += "xy&amp;";
            expected += L"xy&";
        }
        text += "</a>";
        xmlcfg_test::CountingAllocator counter;
        {
            XmlDocument doc(counter.table());
            const long long before = counter.bytes();
            MemoryInputStream in(Ascii(text));
            ASSERT_TRUE(doc.Load(in));
            const XmlNode* a = doc.GetRoot()->FindChild(L"a");
            ASSERT_TRUE(a && a->text);
            EXPECT_EQ(expected, a->text);
            // Doubling gathers, then one copy into the element: a few times the text.
            EXPECT_LT(counter.bytes() - before, static_cast<long long>(expected.size() * sizeof(wchar_t) * 6 + 4096));
        }
        EXPECT_EQ(counter.live(), 0);
    }
}

// Every allocation the load makes is needed: failing any one of them must fail the
// load, and destroying the half-built document must free everything.
TEST(ExpatReaderAllocationTest, EachFailedAllocationFailsTheLoadWithoutLeaks) {
    const Bytes text = Ascii("<cfg a=\"1\" b=\"%P%x\"><item id=\"1\">t</item><item id=\"2\">u<deep/></item></cfg>");
    const PrefixSubstitution table[] = {{L"%P%", 3, L"C:\\", 3}};
    long needed = 0;
    {
        xmlcfg_test::CountingAllocator counter;
        {
            XmlDocument doc(counter.table());
            const long before = counter.allocations();
            MemoryInputStream in(text);
            ASSERT_TRUE(doc.Load(in, table, 1, L".."));
            needed = counter.allocations() - before;
        }
        EXPECT_EQ(counter.live(), 0);
    }
    ASSERT_GT(needed, 10);
    for (long n = 1; n <= needed; ++n) {
        SCOPED_TRACE(n);
        xmlcfg_test::CountingAllocator counter;
        {
            XmlDocument doc(counter.table());
            counter.FailAllocation(counter.allocations() + n);
            MemoryInputStream in(text);
            EXPECT_FALSE(doc.Load(in, table, 1, L".."));
            EXPECT_TRUE(counter.failed());
        }
        EXPECT_EQ(counter.live(), 0);
    }
}

}  // namespace
