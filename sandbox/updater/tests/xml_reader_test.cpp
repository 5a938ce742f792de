// The service's XML reader: the accepted dialect, what it builds, and the forms it rejects,
// in both the plain and the PXBF file form.
#include <gtest/gtest.h>

#include "pxbf_streams.h"
#include "test_env.h"
#include "xml_reader.h"

namespace {

// Writes each unit low byte first, so L'A' becomes 41 00. With bom false the bytes begin directly
// with the text, which the tokenizer refuses.
std::string utf16(const std::wstring& text, bool bom = true) {
    std::string bytes = bom ? std::string("\xFF\xFE", 2) : std::string();
    for (wchar_t c : text) {
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>((c >> 8) & 0xFF);
    }
    return bytes;
}

// Close counts as much as Write, so an error that shows only at closing still fails the caller's
// EXPECT.
bool writePxbf(const std::wstring& path, const std::string& bytes) {
    xmlcfg::PXBFFileOutputStream out;
    if (!out.Open(path.c_str())) return false;
    return out.Write(bytes.data(), static_cast<std::uint32_t>(bytes.size())) && out.Close();
}

// The line break at the end reaches the parser as white space between elements, which it skips.
const wchar_t kHead[] = L"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n";

std::wstring value(xmlcfg::XmlNode* node, const wchar_t* name) {
    const wchar_t* v = nullptr;
    return node && node->GetAttributeValue(name, &v) ? std::wstring(v) : std::wstring(L"<none>");
}

class XmlReader : public ::testing::Test {
protected:
    // Reads the text from a plain and a PXBF file; both must agree.
    bool load(const std::string& bytes) {
        const std::wstring plain = dir.Path(L"plain.dat"), scrambled = dir.Path(L"pxbf.dat");
        EXPECT_TRUE(wltest::WriteWholeFile(plain, bytes));
        EXPECT_TRUE(writePxbf(scrambled, bytes));
        // Just the two results are compared; the tree the tests look into is the one read from the
        // plain file.
        xmlcfg::XmlDocument second;
        const bool a = xmlcfg::loadXmlCfgFile(plain.c_str(), doc);
        const bool b = xmlcfg::loadXmlCfgFile(scrambled.c_str(), second);
        EXPECT_EQ(a, b) << "plain and PXBF differ";
        return a;
    }
    // Adds the byte-order mark and the head, so rows hold just what follows them. Tests of the
    // head itself use the byte overload.
    bool load(const std::wstring& body) { return load(utf16(kHead + body)); }
    // Uses the root unchecked, so it belongs after a load that succeeded; ParseStream fails when
    // there is no root.
    xmlcfg::XmlNode* child(const wchar_t* name) { return doc.GetRoot()->FindChild(name); }

    wltest::TempFolder dir;
    xmlcfg::XmlDocument doc;
};

// In x= "v" the space is still pending when the quote opens, so it joins the value and gives " v".
// &amp; keeps its five characters because only &quot; is decoded, and <xmlcfg> stands for the
// root, so <a> is found directly below it.
TEST_F(XmlReader, AcceptedForms) {
    struct Row {
        const wchar_t* body;
        const wchar_t* attribute;  // of <a>
        const wchar_t* expected;
    } rows[] = {
        {L"<a x=\"1\"></a>", L"x", L"1"},
        {L"<a x=\"1\">", L"x", L"1"},  // never closed
        {L"<a  x =\"1\"  >\r\n</a >", L"x", L"1"},
        {L"<a x=\"say &quot;hi&quot;\"></a>", L"x", L"say \"hi\""},
        {L"<a x=\"&amp;\"></a>", L"x", L"&amp;"},
        {L"<a x=\"tom&\"></a>", L"x", L"tom&"},
        {L"<a x= \"v\"></a>", L"x", L" v"},
        {L"<a x=\"first\" x=\"second\"></a>", L"x", L"first"},
        {L"<a x=\"\"></a>", L"x", L""},
        {L"<a x=\"1\">some text</a>", L"x", L"1"},
        {L"<xmlcfg v=\"9\"><a x=\"1\"></a></xmlcfg>", L"x", L"1"},
        {L"<a my_name=\"u\"></a>", L"my_name", L"u"},
    };
    for (const Row& r : rows) {
        ASSERT_TRUE(load(std::wstring(r.body))) << std::string(r.body, r.body + wcslen(r.body));
        EXPECT_EQ(value(child(L"a"), r.attribute), r.expected);
    }
}

// The rows fail in different places: the tokenizer stops at the punctuation in <!--, a.b, my-name,
// '1' and &#65; and at the quote left open, the tag parsers refuse />, x> and "1"y, and finishTag
// refuses the wrong nesting.
TEST_F(XmlReader, RejectedForms) {
    const wchar_t* rows[] = {
        L"<a x=\"1\"/>",
        L"<!-- note --><a x=\"1\"></a>",
        L"<a x=\"1\">a.b</a>",
        L"<a my-name=\"1\"></a>",
        L"<a x='1'></a>",
        L"<a x=\"1\"></b>",
        L"<xmlcfg></xmlcfg><a></a>",
        L"<a><xmlcfg></xmlcfg></a>",
        L"<a x=\"unclosed></a>",
        L"<a x=\"1\"y=\"2\"></a>",
        L"<a x></a>",
        L"<a>&#65;</a>",
    };
    for (const wchar_t* r : rows)
        EXPECT_FALSE(load(std::wstring(r))) << std::string(r, r + wcslen(r));
}

TEST_F(XmlReader, HeadAndEncoding) {
    EXPECT_FALSE(load(utf16(std::wstring(kHead) + L"<a></a>", false))) << "no byte-order mark";
    EXPECT_FALSE(load(std::string("\xEF\xBB\xBF<?xml version=\"1.0\"?><a></a>"))) << "UTF-8";
    // The head parser gets the name a while it waits for ?, so a document cannot begin with an
    // element.
    EXPECT_FALSE(load(utf16(L"<a></a>"))) << "no head";
    EXPECT_FALSE(load(utf16(L"<?XML version=\"1.0\"?><a></a>")));
    // White space before the first < is let through, and ? may follow xml at once, so head
    // attributes are optional.
    EXPECT_TRUE(load(utf16(L"  <?xml?><a></a>")));
    EXPECT_TRUE(load(utf16(L"<?xml a=\"&quot;\"?><a x=\"1\"></a>")));
    xmlcfg::XmlDocument d;
    EXPECT_FALSE(xmlcfg::loadXmlCfgFile(dir.Path(L"missing.dat").c_str(), d));
}

TEST_F(XmlReader, BuildsTheTree) {
    ASSERT_TRUE(load(std::wstring(L"<xmlcfg top=\"t\">\r\n <list a=\"1\">\r\n  <item n=\"x\"></item>\r\n"
                                  L"  <item n=\"y\"></item>\r\n </list>\r\n <other></other>\r\n</xmlcfg>\r\n")));
    // Attributes of <xmlcfg> land on the root node, since that tag opens no node of its own.
    EXPECT_EQ(value(doc.GetRoot(), L"top"), L"t");
    xmlcfg::XmlNode* list = child(L"list");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->childCount, 2);
    EXPECT_EQ(value(list->GetChild(1), L"n"), L"y");
    EXPECT_NE(child(L"other"), nullptr);
    // The line breaks and indentation leave no nodes, so list and other are the two children.
    EXPECT_EQ(doc.GetRoot()->childCount, 2);
    // A second read starts from an empty document.
    ASSERT_TRUE(load(std::wstring(L"<b></b>")));
    EXPECT_EQ(doc.GetRoot()->childCount, 1);
    EXPECT_EQ(doc.GetRoot()->attributeCount, 0);
}

// Reads arrive in odd pieces: the tokenizer keeps the code units together.
TEST_F(XmlReader, StreamInOddPieces) {
    class Trickle : public xmlcfg::InputStream {
    public:
        explicit Trickle(std::string b) : bytes(std::move(b)) {}
        bool Read(void* buffer, std::uint32_t capacity, std::uint32_t* count) override {
            // Three bytes are one unit and a byte over; the next three complete two units. So
            // every second read leaves a byte to carry.
            const size_t n = std::min<size_t>({3, capacity, bytes.size() - at});
            memcpy(buffer, bytes.data() + at, n);
            at += n;
            if (count) *count = static_cast<std::uint32_t>(n);
            // False at the end of the bytes is what ends the tokenizer's loop.
            return n > 0;
        }
        std::string bytes;
        size_t at = 0;
    } stream(utf16(std::wstring(kHead) + L"<a x=\"long value here\"></a>"));
    ASSERT_TRUE(xmlcfg::ParseStream(doc, stream));
    EXPECT_EQ(value(child(L"a"), L"x"), L"long value here");
}

}  // namespace
