// The PXBF streams: the exact bytes on disk (header and the fixed bit permutation, as
// tools/pxbf writes them too), round trips of documents, writes in pieces, and the
// headers that the reader refuses.
#include "pxbf_streams.h"
#include "xml_document.h"
#include "xmlcfg_test_support.h"

#include <gtest/gtest.h>

namespace {

using xmlcfg::PXBFFileInputStream;
using xmlcfg::PXBFFileOutputStream;
using xmlcfg::XmlDocument;
using xmlcfg::XmlNode;
using xmlcfg_test::Bytes;
using xmlcfg_test::FileBytes;
using xmlcfg_test::TempFolder;

// A file opens only with exactly these six bytes in front; the refusal cases below change the
// letters, the fifth byte and the sixth in turn. The header itself is stored unscrambled.
const Bytes kHeader = {'P', 'X', 'B', 'F', 1, 0};

// Adds the header only and scrambles nothing, so the payload has to be given in its on-disk form.
Bytes WithHeader(const Bytes& payload) {
    Bytes all = kHeader;
    all.insert(all.end(), payload.begin(), payload.end());
    return all;
}

// Collects the unscrambled payload, asking for at most chunk bytes per call. Any false from Read
// ends the loop, so a read that stops early shows up only when the caller compares the bytes.
Bytes ReadAll(PXBFFileInputStream& in, std::uint32_t chunk) {
    Bytes out;
    std::vector<std::uint8_t> buffer(chunk);
    std::uint32_t got = 0;
    while (in.Read(buffer.data(), chunk, &got)) {
        out.insert(out.end(), buffer.begin(), buffer.begin() + got);
    }
    EXPECT_EQ(got, 0u);
    return out;
}

class PXBFStreamTest : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs without a folder
    // to write in.
    void SetUp() override { ASSERT_FALSE(temp_.path().empty()); }
    std::wstring Path(const wchar_t* name) const { return temp_.Path(name); }

    // Each test gets its own fixture object and so its own folder. Streams local to a test body
    // are closed before this member is destroyed.
    TempFolder temp_;
};

// These bytes are the format: files already on users' disks hold them. A change of the
// permutation in pxbf_permutation.h breaks this test, as it would break those files.
TEST_F(PXBFStreamTest, SingleBitsMoveToTheirFixedPlaces) {
    const Bytes plain = {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0xFF, 0xFE, 0x3C};
    // The eight single-bit values fix the whole permutation, and the mixed ones follow from them:
    // 0x3C is 0x04, 0x08, 0x10 and 0x20, which move to 0x08, 0x40, 0x02 and 0x10, together 0x5A.
    const Bytes scrambled = {0x00, 0x20, 0x01, 0x08, 0x40, 0x02, 0x10, 0x80, 0x04, 0xFF, 0xDF, 0x5A};
    const std::wstring path = Path(L"bits.dat");
    {
        PXBFFileOutputStream out;
        ASSERT_TRUE(out.Open(path.c_str()));
        ASSERT_TRUE(out.Write(plain.data(), static_cast<std::uint32_t>(plain.size())));
        ASSERT_TRUE(out.Flush());
    }
    EXPECT_EQ(FileBytes(path), WithHeader(scrambled));
}

// A file as `pxbf pack` makes it from the UTF-8 text <a b="c"/>.
TEST_F(PXBFStreamTest, ReadsAFilePackedByTheHostTool) {
    // Ten payload bytes follow the header, one per character of the text: '<' is 0x3C and is
    // stored as 0x5A, the space 0x20 as 0x10. There is no byte order mark, so the document is
    // parsed as UTF-8, unlike the UTF-16 that Save writes.
    const Bytes packed = {'P', 'X', 'B', 'F', 1, 0, 0x5A, 0xB0, 0x10, 0x91, 0x7A, 0x11, 0xB1, 0x11, 0x79, 0x5B};
    const std::wstring path = Path(L"packed.dat");
    ASSERT_TRUE(xmlcfg_test::WriteFileBytes(path, packed));
    PXBFFileInputStream in;
    ASSERT_TRUE(in.Open(path.c_str()));
    XmlDocument doc;
    ASSERT_TRUE(doc.Load(in));
    const wchar_t* value = nullptr;
    ASSERT_NE(doc.FindElement(L"a"), nullptr);
    ASSERT_TRUE(doc.FindElement(L"a")->GetAttributeValue(L"b", &value));
    EXPECT_STREQ(value, L"c");
}

TEST_F(PXBFStreamTest, SavedDocumentReadsBackThroughTheScrambledFile) {
    XmlDocument saved;
    XmlNode* install = saved.GetRoot()->AddChild(L"install");
    for (int i = 0; i < 300; ++i) {  // larger than one read chunk
        XmlNode* soft = install->AddChild(L"soft");
        ASSERT_NE(soft->AddAttributeValue(L"id", std::to_wstring(1000 + i).c_str()), nullptr);
        ASSERT_NE(soft->AddAttributeValue(L"path", L"C:\\Program Files\\\x30A2 & <x>"), nullptr);
    }
    const std::wstring path = Path(L"install.dat");
    {
        PXBFFileOutputStream out;
        ASSERT_TRUE(out.Open(path.c_str()));
        ASSERT_TRUE(saved.Save(out));
    }
    // The payload is the plain save, byte for byte, once unscrambled.
    xmlcfg_test::MemoryOutputStream plain;
    ASSERT_TRUE(saved.Save(plain));
    PXBFFileInputStream raw;
    ASSERT_TRUE(raw.Open(path.c_str()));
    // An odd read size splits the two-byte UTF-16 units between calls. That must not matter, as
    // the permutation works on single bytes.
    EXPECT_EQ(ReadAll(raw, 777), plain.bytes());
    // Scrambling keeps the length, so the six header bytes are the whole difference.
    EXPECT_EQ(FileBytes(path).size(), plain.bytes().size() + 6);

    // The stream above has been read to its end, so loading needs a newly opened one.
    PXBFFileInputStream in;
    ASSERT_TRUE(in.Open(path.c_str()));
    XmlDocument loaded;
    ASSERT_TRUE(loaded.Load(in));
    const XmlNode* loadedInstall = loaded.FindElement(L"install");
    ASSERT_NE(loadedInstall, nullptr);
    ASSERT_EQ(loadedInstall->childCount, 300);
    for (int i = 0; i < 300; i += 37) {
        SCOPED_TRACE(i);
        const wchar_t* id = nullptr;
        const wchar_t* where = nullptr;
        ASSERT_TRUE(loadedInstall->GetChild(i)->GetAttributeValue(L"id", &id));
        ASSERT_TRUE(loadedInstall->GetChild(i)->GetAttributeValue(L"path", &where));
        EXPECT_EQ(std::wstring(id), std::to_wstring(1000 + i));
        EXPECT_STREQ(where, L"C:\\Program Files\\\x30A2 & <x>");
    }
}

TEST_F(PXBFStreamTest, OnePieceAndManyPiecesGiveIdenticalFiles) {
    Bytes payload(50000);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        // The shifted term keeps the pattern from repeating every 256 bytes: byte 0 is 0 but byte
        // 256 is 2. Blocks that were swapped or dropped would therefore show in the comparison.
        payload[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 7));
    }
    const Bytes original = payload;
    const std::wstring whole = Path(L"whole.dat");
    const std::wstring pieces = Path(L"pieces.dat");
    {
        // Nothing calls Flush here, so leaving the block has to bring every byte to disk; the
        // second file is flushed explicitly.
        PXBFFileOutputStream out;
        ASSERT_TRUE(out.Open(whole.c_str()));
        ASSERT_TRUE(out.Write(payload.data(), static_cast<std::uint32_t>(payload.size())));
    }
    {
        PXBFFileOutputStream out;
        ASSERT_TRUE(out.Open(pieces.c_str()));
        std::size_t offset = 0;
        // Pieces grow by one byte each: sizes 1 to 315 add up to 49770, and std::min cuts the next
        // one to the remaining 230.
        for (std::size_t piece = 1; offset < payload.size(); piece = piece % 1031 + 1) {
            const std::size_t n = std::min(piece, payload.size() - offset);
            ASSERT_TRUE(out.Write(payload.data() + offset, static_cast<std::uint32_t>(n)));
            offset += n;
        }
        ASSERT_TRUE(out.Flush());
    }
    EXPECT_EQ(payload, original);  // the caller's bytes were not scrambled in place
    const Bytes wholeBytes = FileBytes(whole);
    EXPECT_EQ(wholeBytes.size(), payload.size() + 6);
    EXPECT_EQ(wholeBytes, FileBytes(pieces));

    PXBFFileInputStream in;
    ASSERT_TRUE(in.Open(pieces.c_str()));
    EXPECT_EQ(ReadAll(in, 1000), payload);
}

TEST_F(PXBFStreamTest, EmptyPayloadIsJustTheHeader) {
    const std::wstring path = Path(L"empty.dat");
    {
        PXBFFileOutputStream out;
        ASSERT_TRUE(out.Open(path.c_str()));
        // A zero length succeeds and adds nothing, whatever the pointer refers to.
        EXPECT_TRUE(out.Write("ignored", 0));
    }
    EXPECT_EQ(FileBytes(path), kHeader);
    PXBFFileInputStream in;
    ASSERT_TRUE(in.Open(path.c_str()));
    std::uint8_t buffer[16];
    // Starts at a value other than 0, so the check below proves that Read sets the count even when
    // it returns false.
    std::uint32_t got = 99;
    EXPECT_FALSE(in.Read(buffer, sizeof buffer, &got));
    EXPECT_EQ(got, 0u);
    XmlDocument doc;
    PXBFFileInputStream again;
    ASSERT_TRUE(again.Open(path.c_str()));
    EXPECT_TRUE(doc.Load(again));  // no bytes: an empty document
}

struct RefusedCase {
    const char* name;
    Bytes content;
};

TEST_F(PXBFStreamTest, RefusesFilesWithoutTheVersionOneHeader) {
    // Rows with a trailing 0x5A are longer than a header, so they are refused for their content
    // and not for their length.
    const RefusedCase cases[] = {
        {"empty file", {}},
        {"five bytes", {'P', 'X', 'B', 'F', 1}},
        {"version 2", {'P', 'X', 'B', 'F', 2, 0, 0x5A}},
        {"non-zero sixth byte", {'P', 'X', 'B', 'F', 1, 1, 0x5A}},
        {"lower-case magic", {'p', 'x', 'b', 'f', 1, 0, 0x5A}},
        {"plain UTF-16 XML", xmlcfg_test::Utf16LeWithBom(L"<?xml version=\"1.0\"?><install></install>")},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one path, so each write has to replace the content of the row before.
        const std::wstring path = Path(L"refused.dat");
        ASSERT_TRUE(xmlcfg_test::WriteFileBytes(path, c.content));
        PXBFFileInputStream in;
        EXPECT_FALSE(in.Open(path.c_str()));
        // A refused file leaves the stream closed, and reads from it then fail as they would on a
        // stream never opened.
        EXPECT_FALSE(in.IsOpen());
        std::uint8_t buffer[8];
        EXPECT_FALSE(in.Read(buffer, sizeof buffer, nullptr));
    }
    PXBFFileInputStream missing;
    EXPECT_FALSE(missing.Open(Path(L"absent.dat").c_str()));
}

TEST_F(PXBFStreamTest, UnopenableTargetWritesNothing) {
    PXBFFileOutputStream out;
    // Open does not create missing parent folders. After it fails, Write and Flush return false,
    // and Save passes the failure on to its caller.
    EXPECT_FALSE(out.Open(Path(L"no\\such\\folder\\x.dat").c_str()));
    const Bytes one = {1};
    EXPECT_FALSE(out.Write(one.data(), 1));
    EXPECT_FALSE(out.Flush());
    XmlDocument doc;
    doc.GetRoot()->AddChild(L"install");
    EXPECT_FALSE(doc.Save(out));
}

}  // namespace
