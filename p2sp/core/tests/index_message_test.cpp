// The index server's typed fields and messages: byte layouts, decoding of hostile input
// (counts and lengths against the bytes left, also where 32-bit sums would wrap), the check
// value and scrambler, and a seeded mutation run in buffers that end at a guard page.
#include "index_message.h"
#include "index_wire.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Takes the length from EncodedSize() and checks that Encode writes exactly that many bytes, so a
// field whose two methods disagree shows up in each test that encodes it. The check is an EXPECT
// because the ASSERT forms can't be used in a function that returns a value; on a mismatch the
// bytes are still returned.
template <class F>
Bytes Encoded(const F& field) {
    Bytes out(field.EncodedSize());
    EXPECT_EQ(field.Encode(out.data(), static_cast<uint32_t>(out.size())), out.size());
    return out;
}

// Reads two digits at a time and skips blanks between pairs, so "4B 3A" and "4B3A" both give 0x4B,
// 0x3A. The text must hold full pairs: after a lone last digit the step of two would jump over the
// terminator. A pair that starts with no hex digit makes std::stoi throw.
Bytes Hex(const char* text) {
    Bytes out;
    for (const char* p = text; *p;) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return out;
}

TEST(SerialFields, Layouts) {
    // Byte order differs by type: the 64-bit 1 starts with its low byte (01 00 ...), the 32-bit 1
    // ends with it (... 00 01). The length word before a byte string or text is low byte first,
    // while counts and value lengths in a list are high byte first.
    serial::Field<uint64_t> v64(1);
    serial::Field<uint32_t> v32(1);
    serial::Field<uint8_t> v8(7);
    serial::Field<serial::Bytes> ab(serial::Bytes("ab", 2));
    serial::Field<std::string> text(std::string("xyz"));
    serial::Field<serial::Bytes> empty;
    serial::FieldList emptyList;
    serial::FieldVector<p2s::URL> emptyVector;
    serial::Field<uint32_t> k(5);
    serial::FieldList one;
    // The expected bytes read: count 1, the name 4B ("K"), a colon 3A, type code 02, value length
    // 4, then the value 5.
    one.Bind("K", &k);
    struct Case {
        Bytes got;
        const char* want;
    } cases[] = {
        {Encoded(v64), "01 00 00 00 00 00 00 00"},
        {Encoded(v32), "00 00 00 01"},
        {Encoded(v8), "07"},
        {Encoded(ab), "02 00 00 00 61 62"},
        {Encoded(text), "03 00 00 00 78 79 7A"},
        {Encoded(empty), "00 00 00 00"},
        {Encoded(emptyList), "00 00 00 00"},
        {Encoded(emptyVector), "00 00 00 00"},
        {Encoded(one), "00 00 00 01 4B 3A 02 00 00 00 04 00 00 00 05"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, Hex(c.want)) << c.want;
    // One byte too few for a 32-bit value. Encode answers 0 when the room is short, so callers can
    // tell this from any real length.
    uint8_t small[3];
    EXPECT_EQ(v32.Encode(small, 3), 0u);
    EXPECT_EQ(one.Encode(small, 3), 0u);
}

TEST(SerialFields, ByteStringAndTextDecoding) {
    serial::Field<serial::Bytes> bytes(serial::Bytes("old", 3));
    serial::Field<std::string> text(std::string("old"));
    const Bytes zero = Hex("00 00 00 00");
    EXPECT_EQ(bytes.Decode(zero.data(), 4), 4u);
    EXPECT_EQ(text.Decode(zero.data(), 4), 4u);
    // A zero length means different things to the two types: the byte string keeps "old", the text
    // becomes empty. Both still take the 4 bytes of the length word.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.value.data()), bytes.value.size()), "old");
    EXPECT_EQ(text.value, "");
    // A length beyond the bytes given takes only the length word (0xFFFFFFFF also: no wrap).
    for (const char* wire : {"05 00 00 00 61 62", "FF FF FF FF 61 62", "FD FF FF FF 61 62"}) {
        const Bytes b = Hex(wire);
        serial::Field<serial::Bytes> f(serial::Bytes("keep", 4));
        // With a 32-bit sum, 4 + 0xFFFFFFFD gives 1 and would look as if it fitted in these 6
        // bytes. The return of 4 steps over the length word only, and "keep" must stay in place.
        EXPECT_EQ(f.Decode(b.data(), static_cast<uint32_t>(b.size())), 4u) << wire;
        EXPECT_EQ(f.value.size(), 4u) << wire;
    }
    const Bytes three = Hex("00 00 00");
    // Without a whole length word nothing is taken, so 0 marks failure, unlike the 4 returned
    // above for a length that is too large.
    EXPECT_EQ(bytes.Decode(three.data(), 3), 0u);
    serial::Field<uint64_t> v64;
    EXPECT_EQ(v64.Decode(three.data(), 3), 0u);
}

TEST(SerialFields, ListOrderAndUnknownEntries) {
    serial::Field<uint32_t> a(1), b(2), ab(3), capitalA(4);
    serial::FieldList list;
    list.Bind("a", &a);
    list.Bind("AB", &ab);
    list.Bind("B", &b);
    list.Bind("A", &capitalA);
    std::vector<std::string> names;
    for (const auto& e : list.entries()) names.push_back(e.first);
    // Order is by byte value, not by binding: capitals come before small letters, and a name comes
    // before a longer one that starts with it.
    EXPECT_EQ(names, (std::vector<std::string>{"A", "AB", "B", "a"}));
    const Bytes wire = Encoded(list);

    // A receiver that declared only "B": the others stay as raw fields with their wire types.
    serial::Field<uint32_t> gotB;
    serial::FieldList receiver;
    receiver.Bind("B", &gotB);
    ASSERT_EQ(receiver.Decode(wire.data(), static_cast<uint32_t>(wire.size())), wire.size());
    EXPECT_EQ(gotB.value, 2u);
    // One declared field and three raw ones. Decoding adds undeclared names to the list instead of
    // dropping them or failing.
    ASSERT_EQ(receiver.count(), 4u);
    auto* raw = receiver.Find("AB");
    // The cast to UnknownField below holds only for a field that decoding created, so IsDynamic()
    // is asserted first.
    ASSERT_TRUE(raw && raw->IsDynamic());
    EXPECT_EQ(raw->TypeCode(), 2);
    EXPECT_EQ(static_cast<serial::UnknownField*>(raw)->raw(), Hex("00 00 00 03"));
    // Rebinding a decoded name releases (deletes) the raw field.
    serial::Field<uint32_t> gotAB;
    receiver.Bind("AB", &gotAB);
    // Looked up again by name, because the pointer in raw is dead after the Bind above.
    EXPECT_FALSE(receiver.Find("AB")->IsDynamic());
}

TEST(SerialFields, HostileListsAndVectorsFail) {
    // Six bytes is the least an entry can take: colon, type and a 4-byte length with an empty
    // name. Two entries thus need 12 bytes, and the second case has 6. The cut entry has exactly 6
    // and passes that count test, so the name scan must notice that two length bytes are lacking.
    // In the last case 11 + 0xFFFFFFFD wraps to 8, inside the 15 bytes.
    struct Case {
        const char* name;
        Bytes wire;
    } cases[] = {
        {"too short", Hex("00 00 01")},
        {"more entries than 6 bytes each", Hex("00 00 00 02 4B 3A 02 00 00 00")},
        // 0x2AAAAAAB * 6 wraps to 2 in 32 bits.
        {"entry count whose 6n wraps", Hex("2A AA AA AB 4B 3A 02 00 00 00 04 00 00 00 05")},
        {"name without colon", Hex("00 00 00 01 4B 4B 4B 4B 4B 4B 4B")},
        {"entry cut after its type", Hex("00 00 00 01 4B 4B 3A 02 00 00")},
        {"value past the end", Hex("00 00 00 01 4B 3A 02 00 00 00 05 00 00 00 05")},
        // 0xFFFFFFFD + the directory wraps a 32-bit sum back inside the data.
        {"value length whose sum wraps", Hex("00 00 00 01 4B 3A 02 FF FF FF FD 00 00 00 05")},
    };
    for (const Case& c : cases) {
        serial::Field<uint32_t> k(9);
        serial::FieldList list;
        list.Bind("K", &k);
        EXPECT_EQ(list.Decode(c.wire.data(), static_cast<uint32_t>(c.wire.size())), 0u) << c.name;
        // A refused list must leave bound fields as they were, so k is still 9 even where the
        // fault lies in its own entry.
        EXPECT_EQ(k.value, 9u) << c.name;
    }
    // A vector is a count, then one 4-byte size per element, then the elements. In the last case
    // the sizes 4 and 0xFFFFFFFF add up to 3 in 32 bits, which would seem to fit the 4 bytes that
    // follow.
    struct VectorCase {
        const char* name;
        Bytes wire;
    } vectors[] = {
        {"short", Hex("00 00")},
        {"sizes missing", Hex("00 00 00 02 00 00 00 04")},
        // 0x40000001 * 4 wraps to 4 in 32 bits.
        {"count whose 4m wraps", Hex("40 00 00 01 00 00 00 04 00 00 00 00")},
        {"element past the end", Hex("00 00 00 01 00 00 00 09 00 00 00 00")},
        {"element size whose sum wraps", Hex("00 00 00 02 00 00 00 04 FF FF FF FF 00 00 00 00")},
    };
    for (const VectorCase& c : vectors) {
        serial::FieldVector<p2s::URL> v;
        EXPECT_EQ(v.Decode(c.wire.data(), static_cast<uint32_t>(c.wire.size())), 0u) << c.name;
    }
}

TEST(IndexWire, KnownAnswersAndRoundTrip) {
    const char* digits = "123456789";
    EXPECT_EQ(p2s::indexwire::CheckValue(reinterpret_cast<const uint8_t*>(digits), 9), 0xE3069283u);
    // The scrambler's first bytes for key 0 over zeros: the server script must give the same.
    Bytes zeros(8, 0);
    p2s::indexwire::Scramble(zeros.data(), zeros.size(), 0);
    EXPECT_EQ(zeros, Hex("19 3E 3A B5 1F 37 D0 BF"));
    // A second pass with the same key gives the zeros back: one function both scrambles and
    // restores, in place.
    p2s::indexwire::Scramble(zeros.data(), zeros.size(), 0);
    EXPECT_EQ(zeros, Bytes(8, 0));
}

// Sets four of the nine keys of a source. The others keep their defaults but still go on the wire,
// as the key order test below shows.
p2s::URL Source(const std::string& url, uint32_t verdict) {
    p2s::URL u;
    u.I.value = url;
    u.R.value = "http://ref/";
    u.S.value = verdict;
    u.U.value.Set("0123456789ABCDEF", 16);
    return u;
}

TEST(IndexMessages, RequestsAndHeaderChecks) {
    p2s::P2SCommand query;
    query.SetQueryByUrl("http://a/b");
    // 44 header bytes and a 25-byte body: 2 bytes, the length word, the 10 characters of the
    // address and 9 zero bytes.
    ASSERT_EQ(query.length(), 69u);
    EXPECT_EQ(query.bodyLength(), 25u);
    EXPECT_EQ(Bytes(query.buffer(), query.buffer() + 12), Hex("16 23 34 48 00 00 00 00 00 00 00 19"));
    // Bytes 12 to 15 are left out of both comparisons: they hold the check value, which depends on
    // the body.
    EXPECT_EQ(Bytes(query.buffer() + 16, query.buffer() + 44), Bytes(28, 0));
    Bytes wire(query.buffer(), query.buffer() + query.length());
    {
        // Decode restores the body inside the buffer it is given, so each attempt needs its own
        // copy of wire. The comparison of the plain body further down relies on this.
        Bytes copy = wire;
        p2s::P2SCommand got;
        ASSERT_EQ(got.Decode(copy.data(), static_cast<uint32_t>(copy.size())), copy.size());
        EXPECT_EQ(got.kind(), p2s::kKindUrl2Finfo);
        auto* v = static_cast<p2s::P2SGetValue*>(got.value());
        EXPECT_EQ(v->idType.value, 0);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(v->id.value.data()), v->id.value.size()), "http://a/b");
        EXPECT_EQ(Bytes(copy.begin() + 44, copy.end()), Hex("01 00 0A 00 00 00 68 74 74 70 3A 2F 2F 61 2F 62 "
                                                            "00 00 00 00 00 00 00 00 00"));
    }
    // Any changed body byte fails the check.
    for (size_t i = 44; i < wire.size(); ++i) {
        Bytes copy = wire;
        copy[i] ^= 0x01;
        p2s::P2SCommand got;
        EXPECT_EQ(got.Decode(copy.data(), static_cast<uint32_t>(copy.size())), 0u) << i;
        // A refused message leaves no value object, so the result of Decode has to be tested
        // before value() is cast.
        EXPECT_EQ(got.value(), nullptr);
    }
    // A body length of 1,048,577 is refused even with that many bytes behind it.
    Bytes big(44 + 1048577, 0);
    memcpy(big.data(), wire.data(), 44);
    // 1,048,577 is 0x00100001, written high byte first at offset 8.
    big[8] = 0x00, big[9] = 0x10, big[10] = 0x00, big[11] = 0x01;
    Comm::BaseCommand header;
    EXPECT_EQ(header.Decode(big.data(), static_cast<uint32_t>(big.size())), 0u);

    p2s::P2SCommand byId;
    byId.SetQueryByFileId("00112233445566778899AABBCCDDEEFF", 1000);
    Bytes copy(byId.buffer(), byId.buffer() + byId.length());
    p2s::P2SCommand got;
    // Has to stop the test on failure, since value() would then be null and is read next.
    ASSERT_NE(got.Decode(copy.data(), static_cast<uint32_t>(copy.size())), 0u);
    auto* v = static_cast<p2s::P2SGetValue*>(got.value());
    EXPECT_EQ(v->idType.value, 1);
    // The 32 digits of the file id travel as 16 raw bytes, not as text.
    EXPECT_EQ(Bytes(v->id.value.data(), v->id.value.data() + v->id.value.size()),
              Hex("00112233445566778899AABBCCDDEEFF"));
    EXPECT_EQ(v->size.value, 1000u);
}

TEST(IndexMessages, CommitCarriesSourcesInKeyOrder) {
    p2s::FileInfo info;
    info.F.value.Set("0123456789abcdef", 16);
    info.Z.value = 123456;
    info.C.items.push_back(Source("http://m/1", 200));
    p2s::P2SCommand commit;
    commit.SetCommit(info);
    Bytes copy(commit.buffer(), commit.buffer() + commit.length());
    p2s::P2SCommand got;
    ASSERT_NE(got.Decode(copy.data(), static_cast<uint32_t>(copy.size())), 0u);
    EXPECT_EQ(got.kind(), p2s::kKindFinfo);
    const p2s::FileInfo& back = static_cast<p2s::P2SSetValue*>(got.value())->info;
    ASSERT_EQ(back.C.items.size(), 1u);
    EXPECT_EQ(back.C.items[0].I.value, "http://m/1");
    EXPECT_EQ(back.C.items[0].S.value, 200u);
    EXPECT_EQ(back.Z.value, 123456u);

    // The keys of one source on the wire: B I J K L N R S U, whatever the binding order.
    serial::FieldList list;
    p2s::URL u = Source("x", 1);
    // The list holds pointers to the members of u, so u must outlive it.
    u.BindFields(list);
    Bytes wire = Encoded(list);
    std::string keys;
    // The directory starts after the 4-byte count. With a one-letter name each entry takes 7 bytes
    // (name, colon, type, 4-byte length), so keys lie at 4, 11, 18 and so on up to 60. The fixed
    // step works because all values come after the whole directory.
    for (size_t at = 4, k = 0; k < 9; ++k) {
        keys += static_cast<char>(wire[at]);
        at += 7;
    }
    EXPECT_EQ(keys, "BIJKLNRSU");
}

TEST(IndexMessages, AnswersKeepWhatTheyLack) {
    struct Case {
        const char* name;
        uint32_t result;
        bool withInfo;
    } cases[] = {{"no record", 2, false}, {"found without T", 1, true}, {"server failure", 7, false}};
    for (const Case& c : cases) {
        p2s::FileInfo sent;
        sent.Z.value = 5000;
        sent.C.items.push_back(Source("http://m/1", 0));
        // The answer's list carries Z and C only.
        serial::FieldList list;
        if (c.withInfo) {
            list.Bind("Z", &sent.Z);
            list.Bind("C", &sent.C);
        }
        Bytes wire = p2s::BuildAnswer(c.result, list);
        p2s::FileInfo mine;
        // Values the asker already has. T is never in the answer and must survive; Z must become
        // 5000 when the list is sent and stay 1 when it is not.
        mine.T.value = 77;
        mine.Z.value = 1;
        p2s::P2SAnswer answer;
        // "No record" and "server failure" are still well-formed answers: Parse returns the full
        // length for them, and only answer.result tells them apart from success.
        ASSERT_EQ(answer.Parse(wire.data(), static_cast<uint32_t>(wire.size()), &mine), wire.size()) << c.name;
        EXPECT_EQ(answer.result, c.result) << c.name;
        EXPECT_EQ(mine.T.value, 77u) << c.name;
        EXPECT_EQ(mine.Z.value, c.withInfo ? 5000u : 1u) << c.name;
        EXPECT_EQ(mine.C.items.size(), c.withInfo ? 1u : 0u) << c.name;
    }
    Bytes shortAnswer = p2s::BuildAnswer(2, nullptr);
    EXPECT_EQ(shortAnswer.size(), 48u);
    p2s::P2SAnswer answer;
    EXPECT_EQ(answer.Parse(shortAnswer.data(), 47, nullptr), 0u);
}

// Bytes placed so that their last byte is the last one before a no-access page.
class GuardedBuffer {
public:
    GuardedBuffer() {
        SYSTEM_INFO si;
        GetSystemInfo(&si);
        page_ = si.dwPageSize;
        // A multiple of the page size, so base_ + size_ falls on a page boundary. VirtualProtect
        // works on whole pages and would otherwise also close the end of the data area.
        size_ = 2 * 1024 * 1024;
        base_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, size_ + page_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD old;
        if (base_) VirtualProtect(base_ + size_, page_, PAGE_NOACCESS, &old);
    }
    ~GuardedBuffer() {
        // MEM_RELEASE requires a size of 0 and frees the whole reservation, the no-access page
        // included.
        if (base_) VirtualFree(base_, 0, MEM_RELEASE);
    }
    // Ten bytes go to base_ + 2097142, so reading an eleventh faults. An empty input gives the
    // address of the no-access page itself, where even one byte read faults. Input must not exceed
    // size_, and each call overwrites what the last one placed.
    uint8_t* Place(const Bytes& bytes) {
        uint8_t* at = base_ + size_ - bytes.size();
        if (!bytes.empty()) memcpy(at, bytes.data(), bytes.size());
        return at;
    }
    bool ok() const { return base_ != nullptr; }

private:
    uint8_t* base_ = nullptr;
    size_t size_ = 0, page_ = 0;
};

TEST(IndexMessages, MutatedInputNeverReadsPastItsEnd) {
    GuardedBuffer guard;
    ASSERT_TRUE(guard.ok());
    p2s::FileInfo info;
    info.F.value.Set("0123456789abcdef", 16);
    info.H.value.Set("0123456789abcdef0123456789abcdef", 32);
    info.T.value = 9;
    info.Z.value = 70000;
    for (int i = 0; i < 3; ++i) info.C.items.push_back(Source("http://m/" + std::to_string(i), 200));
    serial::FieldList list;
    info.BindFields(list);
    const Bytes listWire = Encoded(list);
    list.Clear();
    const Bytes vectorWire = Encoded(info.C);
    const Bytes answerWire = p2s::BuildAnswer(1, &info);

    // The fixed seed makes a failing round repeatable. All mutations draw from this one engine, so
    // an added or removed draw changes every later input.
    std::mt19937 random(20261217);
    // Makes one to four edits on its own copy: a random byte, 0xFF (which blows up lengths and
    // counts), a cut, or one flipped bit. Input can shrink but not grow. A cut at 0 empties it,
    // and the loop must then end, as the next position would be taken modulo zero.
    auto mutate = [&](Bytes b) {
        const int edits = 1 + static_cast<int>(random() % 4);
        for (int e = 0; e < edits && !b.empty(); ++e) {
            const size_t at = random() % b.size();
            switch (random() % 4) {
                case 0: b[at] = static_cast<uint8_t>(random()); break;
                case 1: b[at] = 0xFF; break;
                case 2: b.resize(at); break;
                default: b[at] ^= static_cast<uint8_t>(1u << (random() % 8)); break;
            }
        }
        return b;
    };
    for (int round = 0; round < 3000; ++round) {
        {
            const Bytes b = mutate(listWire);
            p2s::FileInfo target;
            // Declared after target so that it is destroyed first, while the fields it points to
            // still exist.
            serial::FieldList l;
            target.BindFields(l);
            // The result is ignored on purpose: a mutated list may be accepted or refused, and
            // what fails the test is a fault at the guard page.
            l.Decode(guard.Place(b), static_cast<uint32_t>(b.size()));
        }
        {
            const Bytes b = mutate(vectorWire);
            serial::FieldVector<p2s::URL> v;
            v.Decode(guard.Place(b), static_cast<uint32_t>(b.size()));
        }
        {
            // Odd rounds mutate the plain body and protect it again, so the mutations reach
            // the list decoder and not only the check.
            Bytes b;
            if (round % 2) {
                Bytes plain = answerWire;
                Comm::BaseCommand header;
                // Called for its side effect: it turns the body of plain back into readable bytes,
                // in place.
                header.Decode(plain.data(), static_cast<uint32_t>(plain.size()));
                Bytes body = mutate(Bytes(plain.begin() + 44, plain.end()));
                b.assign(plain.begin(), plain.begin() + 44);
                serial::ByteConvert<uint32_t>::Put(static_cast<uint32_t>(body.size()), b.data() + 8);
                // The check value is taken over the plain body and then serves as the scrambler's
                // key, so it must be computed before Scramble. The length is written anew because
                // a cut may have shortened the body.
                const uint32_t check = p2s::indexwire::CheckValue(body.data(), body.size());
                serial::ByteConvert<uint32_t>::Put(check, b.data() + 12);
                p2s::indexwire::Scramble(body.data(), body.size(), check);
                b.insert(b.end(), body.begin(), body.end());
            } else {
                // Here the edits hit header and scrambled body alike, which exercises the header
                // tests and the check itself.
                b = mutate(answerWire);
            }
            p2s::FileInfo target;
            p2s::P2SAnswer answer;
            answer.Parse(guard.Place(b), static_cast<uint32_t>(b.size()), &target);
        }
    }
}

}  // namespace
