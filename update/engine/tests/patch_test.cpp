/*
 * Checks ApplyBinaryPatch on patches built in memory and ApplyPatchFile on compressed patch files.
 * A small builder keeps six streams apart (copy counts, extra counts, seeks, skips, difference
 * bytes, extra bytes) and joins them behind a header, so that a test can spoil one part and leave
 * the rest whole. The in-memory tests compare a result code and, on success, the rebuilt bytes.
 * The file tests read fixtures from PATCH_TESTDATA_DIR, write below a temporary folder and change
 * PatchLimits, which outlives a test and is therefore put back in TearDown.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_env.h"
#include "zel/paths.h"
#include "zellivx/patch.h"

namespace {
using namespace ZELUP;

// ---- a patch builder of the test's own ----
std::string V(uint64_t v) {  // base 128, low group first
    std::string out;
    // The loop tests at its end so that 0 still gives one byte. Example: 300 leaves 44 in the low
    // group and 2 above it, so the bytes are 0xAC (44 with the high bit, more follows) and 0x02.
    do {
        uint8_t b = v & 0x7F;
        v >>= 7;
        out.push_back(static_cast<char>(v ? b | 0x80 : b));
    } while (v);
    return out;
}
// Folds the sign into the lowest bit: 0, -1, 1, -2, 2 become 0, 1, 2, 3, 4. Using ~s instead of -s
// keeps INT32_MIN within range; it becomes 0xFFFFFFFF, which takes five bytes in V.
uint32_t Z(int32_t s) { return s >= 0 ? 2u * static_cast<uint32_t>(s) : 2u * static_cast<uint32_t>(~s) + 1; }

// One step of a patch: take `copy` bytes from the old content, with differences added, then
// `extra` bytes from stream 5, then move the old position by `seek`, counted from where the copy
// ended.
struct Block {
    uint32_t copy, extra;
    int32_t seek;
};

// The defaults describe a valid header for kOld, whose eight bytes match sourceLength. Tests
// change a single field or stream to make one fault at a time.
struct Patch {
    uint32_t sourceLength = 8, destinationLength = 0;
    std::string tag = "GBSDIF42";
    uint32_t version = 20090218;
    std::vector<std::string> streams = std::vector<std::string>(6);
    int count = -1;             // -1: the number of streams
    int lengthAdjust = 0;       // added to the last declared length
    std::string Build() const {
        // The header order matters: tag, source length, one more value, destination length,
        // version, then the stream count and one length per stream, with the stream data last.
        std::string out = tag + V(sourceLength) + V(0x1234) + V(destinationLength) + V(version);
        size_t n = count < 0 ? streams.size() : static_cast<size_t>(count);
        out += V(n);
        for (size_t i = 0; i < n; ++i) {
            // The adjustment touches the declared length and leaves the data as it is. With "xy"
            // in the last stream, -1 declares one byte where two follow, and +1 declares three.
            int64_t len = static_cast<int64_t>(streams[i].size()) + (i + 1 == n ? lengthAdjust : 0);
            out += V(static_cast<uint64_t>(len));
        }
        for (size_t i = 0; i < n && i < streams.size(); ++i) out += streams[i];
        return out;
    }
    // Spreads the blocks over three parallel streams, so entry i of streams 0, 1 and 2 together
    // make block i. It appends, and a second call would add blocks after the first ones.
    Patch& Blocks(const std::vector<Block>& blocks) {
        for (const auto& b : blocks) {
            streams[0] += V(b.copy);
            streams[1] += V(b.extra);
            streams[2] += V(Z(b.seek));
        }
        return *this;
    }
};

// The eight letters differ from each other, so an output letter tells which old offset it was read
// from.
const std::string kOld = "ABCDEFGH";

// Copies the result buffer to `out` whatever the code is, so callers look at `out` only after a
// result of 0.
int Apply(const std::string& patch, const std::string& old, std::string* out) {
    std::vector<uint8_t> result;
    int rc = ApplyBinaryPatch(reinterpret_cast<const uint8_t*>(patch.data()), patch.size(),
                              reinterpret_cast<const uint8_t*>(old.data()), old.size(), &result);
    out->assign(result.begin(), result.end());
    return rc;
}

// A patch over kOld: the first skip, the difference bytes with their skips, extra bytes.
Patch Simple(const std::vector<Block>& blocks, uint32_t dst, const std::string& skips, const std::string& diffs = "",
             const std::string& extra = "") {
    Patch p;
    p.destinationLength = dst;
    p.Blocks(blocks);
    p.streams[3] = skips;
    p.streams[4] = diffs;
    p.streams[5] = extra;
    return p;
}

// A result of 3 is expected for a broken header or stream set, and 4 for another tag, an old file
// that does not fit, or blocks that cannot be carried out. Most cases use a first skip of 100: it
// is longer than the copied bytes, so no difference byte is asked for and stream 4 can stay empty.
TEST(BinaryPatch, HandBuiltVectors) {
    struct Case {
        const char* name;
        std::string patch;
        std::string old;
        int result;
        std::string output;  // when the result is 0
    };
    Patch wrongTag = Simple({{8, 0, 0}}, 8, V(100));
    wrongTag.tag = "GBSDIF41";
    Patch headerOnly;
    // Stops after the destination length, so reading the version runs out of data.
    std::string headerOnlyText = "GBSDIF42" + V(8) + V(0) + V(8);
    Patch badVersion = Simple({{8, 0, 0}}, 8, V(100));
    badVersion.version = 20090219;
    Patch elevenStreams = Simple({{8, 0, 0}}, 8, V(100));
    elevenStreams.streams.resize(11);
    Patch sumShort = Simple({{8, 0, 0}}, 8, V(100), "", "xy");
    sumShort.lengthAdjust = -1;
    Patch sumLong = Simple({{8, 0, 0}}, 8, V(100), "", "xy");
    sumLong.lengthAdjust = 1;
    Patch fiveStreams = Simple({{8, 0, 0}}, 8, V(100));
    // Streams are dropped from the end: five leave out the extra bytes, three also leave out the
    // skips and differences. Growing to ten or eleven adds empty streams, so those cases differ
    // from a good patch in the count alone.
    fiveStreams.streams.resize(5);
    Patch fiveNeedsExtra = Simple({{8, 1, 0}}, 9, V(100));
    fiveNeedsExtra.streams.resize(5);
    Patch threeStreams = Simple({{8, 0, 0}}, 8, V(100));
    threeStreams.streams.resize(3);
    Patch tenStreams = Simple({{8, 0, 0}}, 8, V(100));
    tenStreams.streams.resize(10);
    // Five continuation bytes in a row. The case puts V(0) after them, so the failure comes from
    // the fifth byte's high bit and not from reaching the end of the stream.
    const std::string fiveByteHigh = std::string("\x80\x80\x80\x80\x80", 5);
    const std::string fiveByteTop = std::string("\xff\xff\xff\xff\x7f", 5);  // only bits 28-31 count
    // Some cases by number. Skips 2 and 1 with difference 1 keep A and B, turn C into D and keep
    // D: "ABDD". 'A' (0x41) plus 0xFF is 0x140, cut to 0x40, '@'. After a copy of 2, a seek of 6
    // lands on 8, the end, and is accepted; 7 lands on 9 and fails. Copy 8 plus extra 0xFFFFFFFF
    // would wrap to 7 in 32 bits and seem to fit a destination of 8, yet must give 4.
    Case cases[] = {
        // Header and stream set.
        {"another tag", wrongTag.Build(), kOld, 4, ""},
        {"old one byte shorter than the source length", Simple({{7, 0, 0}}, 7, V(100)).Build(), "ABCDEFG", 4, ""},
        {"only the tag and three header values", headerOnlyText, kOld, 3, ""},
        {"header cut inside a value", "GBSDIF42" + V(8) + "\x80", kOld, 3, ""},
        {"shorter than the tag", "GBSD", kOld, 3, ""},
        {"unknown stream-set version", badVersion.Build(), kOld, 3, ""},
        {"eleven streams", elevenStreams.Build(), kOld, 3, ""},
        {"ten streams, the last four unused", tenStreams.Build(), kOld, 0, kOld},
        {"lengths one byte short of the data", sumShort.Build(), kOld, 3, ""},
        {"lengths one byte past the data", sumLong.Build(), kOld, 3, ""},
        {"five streams: the missing extra stream is empty", fiveStreams.Build(), kOld, 0, kOld},
        {"five streams, extra bytes needed", fiveNeedsExtra.Build(), kOld, 4, ""},
        {"three streams: the first skip cannot be read", threeStreams.Build(), kOld, 4, ""},
        // Blocks against the old content.
        {"copy count past the end of the old file", Simple({{9, 0, 0}}, 9, V(100)).Build(), kOld, 4, ""},
        {"seek lands exactly on the end", Simple({{2, 0, 6}, {0, 1, 0}}, 3, V(100), "", "z").Build(), kOld, 0,
         "ABz"},
        {"seek one past the end", Simple({{2, 0, 7}}, 2, V(100)).Build(), kOld, 4, ""},
        {"seek before the start", Simple({{2, 0, -3}}, 2, V(100)).Build(), kOld, 4, ""},
        {"extra count past stream 5", Simple({{0, 3, 0}}, 3, V(0), "", "xy").Build(), kOld, 4, ""},
        {"skips: 2 unchanged, then a difference, then 1 unchanged",
         Simple({{4, 0, 0}}, 4, V(2) + V(1), "\x01").Build(), kOld, 0, "ABDD"},
        {"a difference wraps modulo 256", Simple({{1, 0, 0}}, 1, V(0) + V(9), "\xff").Build(), kOld, 0, "@"},
        {"bytes left over in stream 4", Simple({{2, 0, 0}}, 2, V(100), "\x01").Build(), kOld, 4, ""},
        {"bytes left over in stream 3", Simple({{2, 0, 0}}, 2, V(100) + V(1)).Build(), kOld, 4, ""},
        {"bytes left over in stream 5 are ignored", Simple({{2, 1, 0}}, 3, V(100), "", "xyz").Build(), kOld, 0,
         "ABx"},
        {"difference byte missing", Simple({{2, 0, 0}}, 2, V(0)).Build(), kOld, 4, ""},
        // The destination length bounds the output.
        {"a block that would pass the destination length", Simple({{8, 0, 0}}, 7, V(100)).Build(), kOld, 4, ""},
        {"an output that ends short of it", Simple({{4, 0, 0}}, 8, V(100)).Build(), kOld, 4, ""},
        {"extra bytes past it", Simple({{0, 3, 0}}, 2, V(0), "", "xyz").Build(), kOld, 4, ""},
        {"a destination length no process reserves", Simple({{8, 0, 0}}, 0xFFFFFFFFu, V(100)).Build(), kOld, 4,
         ""},
        {"copy and extra counts whose sum passes 32 bits",
         Simple({{8, 0xFFFFFFFFu, 0}}, 8, V(100), "", "x").Build(), kOld, 4, ""},
        // Variable-length values, through the first skip (any value at least 8 copies kOld).
        {"skip of 1 byte", Simple({{8, 0, 0}}, 8, V(127)).Build(), kOld, 0, kOld},
        {"skip of 2 bytes", Simple({{8, 0, 0}}, 8, V(16383)).Build(), kOld, 0, kOld},
        {"skip of 3 bytes", Simple({{8, 0, 0}}, 8, V((1u << 21) - 1)).Build(), kOld, 0, kOld},
        {"skip of 4 bytes", Simple({{8, 0, 0}}, 8, V((1u << 28) - 1)).Build(), kOld, 0, kOld},
        {"skip of 5 bytes", Simple({{8, 0, 0}}, 8, V(0xFFFFFFFFu)).Build(), kOld, 0, kOld},
        {"fifth byte beyond 32 bits is cut to them", Simple({{8, 0, 0}}, 8, fiveByteTop).Build(), kOld, 0, kOld},
        {"fifth byte with its high bit", Simple({{8, 0, 0}}, 8, fiveByteHigh + V(0)).Build(), kOld, 4, ""},
        {"value cut at the end of its stream", Simple({{8, 0, 0}}, 8, "\x80").Build(), kOld, 4, ""},
        {"5-byte seek of -2^31", Simple({{1, 0, INT32_MIN}}, 1, V(100)).Build(), kOld, 4, ""},
    };
    for (const auto& c : cases) {
        std::string out;
        int rc = Apply(c.patch, c.old, &out);
        EXPECT_EQ(rc, c.result) << c.name;
        // Content is compared only when both codes are 0, so a wrong code is reported once without
        // a second failure about the output.
        if (rc == 0 && c.result == 0) {
            EXPECT_EQ(out, c.output) << c.name;
        }
    }
}

// After "A" is copied the old position is 1. Encoded 1 means -1 and reads "A" again, 2 means +1
// and reads "C", 4 means +2 and reads "D". Encoded 3 means -2, which lands at -1 before the start
// and must fail.
TEST(BinaryPatch, SignedSeeksMapZeroMinusOneOneMinusTwoTwo) {
    // Copy "A", seek by the mapped value, copy one byte: the byte read tells where it landed.
    struct Case {
        uint32_t encoded;
        int result;
        const char* output;
    } cases[] = {{0, 0, "AB"}, {1, 0, "AA"}, {2, 0, "AC"}, {3, 4, ""}, {4, 0, "AD"}};
    for (const auto& c : cases) {
        Patch p;
        p.destinationLength = 2;
        // The streams are filled by hand because Blocks would pass the seek through Z; here the
        // decoder is checked against raw values, independently of the builder's own mapping.
        p.streams[0] = V(1) + V(1);
        p.streams[1] = V(0) + V(0);
        p.streams[2] = V(c.encoded) + V(0);
        p.streams[3] = V(100);
        std::string out;
        EXPECT_EQ(Apply(p.Build(), kOld, &out), c.result) << c.encoded;
        if (c.result == 0) {
            EXPECT_EQ(out, c.output) << c.encoded;
        }
    }
}

// ---- patch files ----
std::wstring Data(const std::wstring& name) { return std::wstring(PATCH_TESTDATA_DIR) + L"\\" + name; }

std::string Read(const std::wstring& path) {
    std::string out;
    if (!wltest::ReadWholeFile(path, &out)) return "<none>";
    return out;
}

// Succeeds but writes half of the bytes, so the shortfall shows in `written` and not in the return
// value. ApplyPatchFile has to compare the count to notice it.
BOOL WINAPI ShortWrite(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED) {
    return WriteFile(file, data, size / 2, written, nullptr);
}
// Fails the way a full disk does, with no bytes written and the last error set.
BOOL WINAPI FailedWrite(HANDLE, LPCVOID, DWORD, LPDWORD written, LPOVERLAPPED) {
    *written = 0;
    SetLastError(ERROR_DISK_FULL);
    return FALSE;
}

class PatchFileTest : public ::testing::Test {
protected:
    // Runs after a failed ASSERT too. Without it the last case of ResultCodes would leave
    // FailedWrite in place for the tests that follow.
    void TearDown() override {
        PatchLimits::SetMaxContentForTests(0);
        PatchLimits::SetWriterForTests(nullptr);
    }
    wltest::TempFolder temp_;
};

// The codes tell the stages apart: 1 for the patch file, 2 for its decompression, 3 for the old
// file, 4 for applying the patch, 5 for creating the output and 404 for writing it. The table
// holds paths, so short.patch and bigdict.patch can be written after it, as long as that is before
// the loop.
TEST_F(PatchFileTest, ResultCodes) {
    const std::wstring out = temp_.Path(L"out.bin");
    struct Case {
        const char* name;
        std::wstring patch, old, output;
        size_t limit;
        PatchLimits::WriteFn writer;
        int result;
    } cases[] = {
        {"size stored in the header", Data(L"small_stored.patch"), Data(L"small.old"), out, 0, nullptr, 0},
        {"size all ones, end marker", Data(L"small_marker.patch"), Data(L"small.old"), out, 0, nullptr, 0},
        {"no patch file", Data(L"missing.patch"), Data(L"small.old"), out, 0, nullptr, 1},
        {"LZMA stream cut short", Data(L"small_cut.patch"), Data(L"small.old"), out, 0, nullptr, 2},
        {"LZMA properties out of range", Data(L"small_badprops.patch"), Data(L"small.old"), out, 0, nullptr, 2},
        {"header shorter than 13 bytes", temp_.Path(L"short.patch"), Data(L"small.old"), out, 0, nullptr, 2},
        {"a dictionary no process reserves", temp_.Path(L"bigdict.patch"), Data(L"small.old"), out, 0, nullptr, 2},
        {"stored size beyond the content bound", Data(L"small_stored.patch"), Data(L"small.old"), out, 100, nullptr,
         2},
        {"marker stream running past the bound", Data(L"large_marker.patch"), Data(L"small.old"), out, 1 << 20,
         nullptr, 2},
        {"no old file", Data(L"small_stored.patch"), Data(L"missing.old"), out, 0, nullptr, 3},
        {"another old file", Data(L"small_stored.patch"), Data(L"random.old"), out, 0, nullptr, 4},
        {"output folder missing", Data(L"small_stored.patch"), Data(L"small.old"), temp_.Path(L"no\\out.bin"), 0,
         nullptr, 5},
        {"short write", Data(L"small_stored.patch"), Data(L"small.old"), out, 0, &ShortWrite, 404},
        {"failed write", Data(L"small_stored.patch"), Data(L"small.old"), out, 0, &FailedWrite, 404},
    };
    // The explicit length keeps the zero bytes; without it the string would end after the first
    // byte.
    ASSERT_TRUE(wltest::WriteWholeFile(temp_.Path(L"short.patch"), std::string("\x5d\0\0\x10\0", 5)));
    std::string bigDictionary = Read(Data(L"small_stored.patch"));
    // Bytes 1 to 4 of the LZMA header hold the dictionary size, so this asks for almost 4 GB while
    // the properties byte and the stored size stay valid.
    bigDictionary.replace(1, 4, "\xff\xff\xff\xff");
    ASSERT_TRUE(wltest::WriteWholeFile(temp_.Path(L"bigdict.patch"), bigDictionary));
    const std::string expected = Read(Data(L"small.new"));
    ASSERT_NE(expected, "<none>") << "fixtures missing";
    for (const auto& c : cases) {
        // The cases share out.bin, and a successful one leaves it behind. Without the deletion the
        // next failing case would find that old file and report it as leftover output.
        DeleteFileW(c.output.c_str());
        PatchLimits::SetMaxContentForTests(c.limit);
        PatchLimits::SetWriterForTests(c.writer);
        EXPECT_EQ(ApplyPatchFile(c.patch, c.old, c.output), c.result) << c.name;
        if (c.result == 0)
            EXPECT_EQ(Read(c.output), expected) << c.name;
        else
            EXPECT_FALSE(Zel::IsExistingFile(c.output)) << c.name << ": no output file is left";
    }
}

TEST_F(PatchFileTest, RoundTripsOverRealPairs) {
    // Two builds of one DLL (code and version resource differ), and 300 KB of random data with
    // 240 edits; both patches made by bsdiff and converted.
    for (const wchar_t* name : {L"dll", L"random", L"small"}) {
        std::wstring base = name;
        std::wstring patch = Data(base + (base == L"small" ? L"_marker.patch" : L".patch"));
        std::wstring out = temp_.Path(base + L".out");
        ASSERT_EQ(ApplyPatchFile(patch, Data(base + L".old"), out), 0) << wltest::Utf8(base);
        std::string rebuilt = Read(out), expected = Read(Data(base + L".new"));
        EXPECT_EQ(rebuilt.size(), expected.size()) << wltest::Utf8(base);
        // Compares through EXPECT_TRUE so that a mismatch does not print hundreds of kilobytes of
        // binary data.
        EXPECT_TRUE(rebuilt == expected) << wltest::Utf8(base);
        EXPECT_NE(Read(Data(base + L".old")), expected) << "the pair differs";
    }
}

// Each manifest line names a damaged patch and the destination length it declares. Damage may
// surface as 2, 3 or 4, or still give a patch that applies; 1, 5 and 404 are not accepted, since
// they speak of the files and not of the patch content.
TEST_F(PatchFileTest, MutatedPatchesGiveAResultAndNoPartialOutput) {
    std::ifstream manifest(wltest::Utf8(Data(L"sweep\\manifest.txt")).c_str());
    ASSERT_TRUE(manifest.good());
    std::string line;
    int cases = 0, applied = 0;
    const std::wstring out = temp_.Path(L"mutated.bin");
    while (std::getline(manifest, line)) {
        std::istringstream fields(line);
        std::string name;
        uint64_t declared = 0;
        fields >> name >> declared;
        DeleteFileW(out.c_str());
        // The name is widened character by character, which holds for ASCII names.
        int rc = ApplyPatchFile(Data(L"sweep\\" + std::wstring(name.begin(), name.end())), Data(L"small.old"), out);
        ++cases;
        EXPECT_TRUE(rc == 0 || rc == 2 || rc == 3 || rc == 4) << name << ": " << rc;
        if (rc == 0) {
            ++applied;
            WIN32_FILE_ATTRIBUTE_DATA info{};
            ASSERT_TRUE(GetFileAttributesExW(out.c_str(), GetFileExInfoStandard, &info)) << name;
            EXPECT_EQ(info.nFileSizeLow, declared) << name << ": the output is the declared length";
        } else {
            EXPECT_FALSE(Zel::IsExistingFile(out)) << name << ": no output file after " << rc;
        }
    }
    // An empty manifest would pass the loop without checking anything, so the counts are tested as
    // well.
    EXPECT_GT(cases, 0) << "the sweep fixture was read";
    EXPECT_LT(applied, cases) << "the sweep reaches the failure paths";
}

}  // namespace
