/*
 * Rebuilds a new file from an old one and an LZMA-packed binary patch. ApplyPatchFile unpacks the
 * patch with DecodeLzmaFile, loads the old file whole, hands both buffers to ApplyBinaryPatch and
 * writes the outcome only once it is complete in memory. The first step that fails ends the run
 * with its kPatch code. Sizes are checked against PatchLimits::MaxContent, which, like the write
 * function, depends on a process-wide global without a lock, so overrides belong before any work
 * starts.
 */
#include "zellivx/patch.h"

#include <LzmaDec.h>

#include <cstring>
#include <memory>
#include <new>

namespace ZELUP {

namespace {

// What one process can reasonably hold of one buffer; the 32-bit build has far less room.
constexpr size_t kDefaultMaxContent = sizeof(void*) == 4 ? (size_t{512} << 20) : (size_t{2047} << 20);
// Zero means no override, so MaxContent falls back to the default; a null g_write likewise means
// WriteFile.
size_t g_maxContent = 0;
PatchLimits::WriteFn g_write = nullptr;

constexpr uint32_t kStreamSetVersion = 20090218;
constexpr uint32_t kMaxStreams = 10;
constexpr size_t kBlock = 64 * 1024;

// The LZMA library is C code and expects null on a failed allocation, so the nothrow form is used
// instead of letting an exception unwind through it.
void* LzmaAlloc(ISzAllocPtr, size_t size) { return ::operator new(size, std::nothrow); }
void LzmaFree(ISzAllocPtr, void* address) { ::operator delete(address); }
const ISzAlloc kLzmaAlloc = {LzmaAlloc, LzmaFree};

// Owns the handle and closes it on every return path. A copy would close the same handle twice, so
// keep it as a local and do not pass it by value.
struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    ~Handle() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    void Close() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
    }
};

// Construct only puts the state into a known empty form; the buffers come from LzmaDec_Allocate.
// The flag must be set right after that call succeeds, or the destructor will not free them.
struct Decoder {
    CLzmaDec dec;
    bool allocated = false;
    Decoder() { LzmaDec_Construct(&dec); }
    ~Decoder() {
        if (allocated) LzmaDec_Free(&dec, &kLzmaAlloc);
    }
};

// A true result with *got at 0 means the end of the file; the read loops rely on this to tell the
// end from a failed read.
bool ReadSome(HANDLE file, uint8_t* buffer, DWORD size, DWORD* got) {
    *got = 0;
    return ReadFile(file, buffer, size, got, nullptr) != 0;
}

// A cursor over one stream of the patch. Reading past its end fails.
struct Cursor {
    const uint8_t* pos = nullptr;
    const uint8_t* end = nullptr;

    bool AtEnd() const { return pos == end; }
    size_t Left() const { return static_cast<size_t>(end - pos); }
    bool Byte(uint8_t* out) {
        if (pos == end) return false;
        *out = *pos++;
        return true;
    }
    // Little-endian base 128, at most five bytes; the fifth must end the value and only its
    // low four bits reach the 32-bit result.
    bool Varint(uint32_t* out) {
        // Each byte adds seven bits, lowest first, and a set top bit announces another byte. AC 02
        // gives 0x2C + (2 << 7) = 300. On failure *out stays untouched, but the cursor has already
        // moved.
        uint32_t value = 0;
        for (int i = 0; i < 5; ++i) {
            uint8_t b = 0;
            if (!Byte(&b)) return false;
            if (i == 4 && (b & 0x80)) return false;
            value |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
            if (!(b & 0x80)) {
                *out = value;
                return true;
            }
        }
        return false;
    }
    // Maps an unsigned varint to a signed number so that small negatives stay short: 6 gives 3,
    // and 5 gives -2 - 1 = -3. The widest results are -2^31 and 2^31 - 1, hence the 64-bit output.
    bool Signed(int64_t* out) {
        uint32_t v = 0;
        if (!Varint(&v)) return false;
        // Even v stands for v / 2, odd v for the complement of v / 2.
        int64_t half = static_cast<int64_t>(v >> 1);
        *out = (v & 1) ? -half - 1 : half;
        return true;
    }
};

}  // namespace

namespace PatchLimits {
size_t MaxContent() { return g_maxContent ? g_maxContent : kDefaultMaxContent; }
void SetMaxContentForTests(size_t bytes) { g_maxContent = bytes; }
void SetWriterForTests(WriteFn write) { g_write = write; }
}  // namespace PatchLimits

// Appends the unpacked bytes to out. After a failure out may still hold the blocks decoded so far,
// so callers must look at the code before using it.
int DecodeLzmaFile(const std::wstring& path, std::vector<uint8_t>* out) {
    Handle file;
    file.h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
    if (file.h == INVALID_HANDLE_VALUE) return kPatchCannotOpen;
    uint8_t header[LZMA_PROPS_SIZE + 8];
    DWORD got = 0;
    if (!ReadSome(file.h, header, sizeof(header), &got) || got != sizeof(header)) return kPatchLzmaFailed;
    uint64_t size = 0;
    for (int i = 0; i < 8; ++i) size |= static_cast<uint64_t>(header[LZMA_PROPS_SIZE + i]) << (8 * i);
    // A size field with all bits set means the length was not stored and the end marker closes the
    // stream.
    const bool sizeKnown = size != ~uint64_t{0};
    const size_t limit = PatchLimits::MaxContent();
    // This check must come before the size is cast to size_t for the reserve, because the cast
    // would cut a large value in a 32-bit build.
    if (sizeKnown && size > limit) return kPatchLzmaFailed;
    // The decoder reserves the whole dictionary the properties name: one larger than any
    // content we take on marks the stream as not ours.
    const uint32_t dictionary = static_cast<uint32_t>(header[1]) | static_cast<uint32_t>(header[2]) << 8 |
                                static_cast<uint32_t>(header[3]) << 16 | static_cast<uint32_t>(header[4]) << 24;
    // Both bounds must be exceeded to refuse: with the limit lowered to 1 MB, a 64 MB dictionary
    // still passes, since it is under 128 MB.
    if (dictionary > limit && dictionary > (uint32_t{1} << 27)) return kPatchLzmaFailed;

    Decoder decoder;
    if (LzmaDec_Allocate(&decoder.dec, header, LZMA_PROPS_SIZE, &kLzmaAlloc) != SZ_OK) return kPatchLzmaFailed;
    decoder.allocated = true;
    LzmaDec_Init(&decoder.dec);
    std::unique_ptr<uint8_t[]> in(new (std::nothrow) uint8_t[kBlock]);
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[kBlock]);
    if (!in || !block) return kPatchLzmaFailed;
    try {
        if (sizeKnown) out->reserve(out->size() + static_cast<size_t>(size));
    } catch (const std::exception&) {
        return kPatchLzmaFailed;
    }
    uint64_t done = 0;
    size_t inPos = 0, inSize = 0;
    for (;;) {
        // Input is refilled only when used up. At the end of the file this leaves zero bytes, and
        // the decoder is still called because it may have output left to hand over.
        if (inPos == inSize) {
            DWORD read = 0;
            if (!ReadSome(file.h, in.get(), kBlock, &read)) return kPatchLzmaFailed;
            inSize = read;
            inPos = 0;
        }
        SizeT inProcessed = inSize - inPos;
        SizeT outProcessed = kBlock;
        ELzmaFinishMode finish = LZMA_FINISH_ANY;
        // The last partial block asks for exactly the remaining bytes and requires the stream to
        // be able to end there. With full blocks, a size of 150000 takes 65536, 65536 and then
        // 18928.
        if (sizeKnown && size - done < kBlock) {
            outProcessed = static_cast<SizeT>(size - done);
            finish = LZMA_FINISH_END;
        }
        ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
        SRes res = LzmaDec_DecodeToBuf(&decoder.dec, block.get(), &outProcessed, in.get() + inPos, &inProcessed,
                                       finish, &status);
        inPos += inProcessed;
        done += outProcessed;
        if (res != SZ_OK) return kPatchLzmaFailed;
        // A stream without a stored size ends at its marker; one that runs on past what the
        // process can hold is treated as damaged rather than grown without end.
        if (done > limit) return kPatchLzmaFailed;
        try {
            out->insert(out->end(), block.get(), block.get() + outProcessed);
        } catch (const std::exception&) {
            return kPatchLzmaFailed;
        }
        if (sizeKnown && done == size) return kPatchApplied;
        // No input taken and no output made means nothing more will come. With a known size that
        // is a truncated stream; without one it is a proper end only if the marker was seen.
        if (inProcessed == 0 && outProcessed == 0) {
            if (sizeKnown || status != LZMA_STATUS_FINISHED_WITH_MARK) return kPatchLzmaFailed;
            return kPatchApplied;
        }
    }
}

// Appends the rebuilt file to out. Neither patch nor old may point into out, because the reserve
// below can move its storage.
int ApplyBinaryPatch(const uint8_t* patch, size_t patchLength, const uint8_t* old, size_t oldLength,
                     std::vector<uint8_t>* out) {
    Cursor head{patch, patch + patchLength};
    static const char kTag[8] = {'G', 'B', 'S', 'D', 'I', 'F', '4', '2'};
    if (head.Left() < sizeof(kTag)) return kPatchHeaderUnreadable;
    // The tag result is held back until the three numbers are read: a foreign tag with readable
    // numbers gives kPatchDoesNotApply, while numbers that cannot be read give
    // kPatchHeaderUnreadable.
    const bool tagMatches = std::memcmp(head.pos, kTag, sizeof(kTag)) == 0;
    head.pos += sizeof(kTag);
    uint32_t sourceLength = 0, sourceCrc = 0, destinationLength = 0;
    if (!head.Varint(&sourceLength) || !head.Varint(&sourceCrc) || !head.Varint(&destinationLength))
        return kPatchHeaderUnreadable;
    if (!tagMatches || sourceLength != oldLength) return kPatchDoesNotApply;

    uint32_t version = 0, count = 0;
    if (!head.Varint(&version) || version != kStreamSetVersion || !head.Varint(&count) || count > kMaxStreams)
        return kPatchHeaderUnreadable;
    // Zero-filled so that streams beyond count get length 0. Up to ten lengths are accepted, but
    // only the first six streams are read; the others still count towards the sum.
    uint64_t lengths[kMaxStreams] = {};
    uint64_t sum = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t n = 0;
        if (!head.Varint(&n)) return kPatchHeaderUnreadable;
        lengths[i] = n;
        sum += n;  // 64 bits: ten 32-bit lengths cannot wrap it
    }
    // The lengths must cover the rest of the patch exactly. This is what keeps the cursors built
    // below inside the buffer.
    if (sum != head.Left()) return kPatchHeaderUnreadable;
    // Streams a short set leaves out count as empty; a patch that needs one fails at its read.
    Cursor s[6];
    const uint8_t* at = head.pos;
    for (int i = 0; i < 6; ++i) {
        s[i].pos = at;
        s[i].end = at + static_cast<size_t>(lengths[i]);
        at = s[i].end;
    }

    // The output may never grow past the destination length the header declares.
    const uint64_t limit = static_cast<uint64_t>(out->size()) + destinationLength;
    // Checked before the reserve so that a header cannot demand an outsized allocation.
    if (destinationLength > PatchLimits::MaxContent()) return kPatchDoesNotApply;
    try {
        out->reserve(static_cast<size_t>(limit));
    } catch (const std::exception&) {
        return kPatchDoesNotApply;
    }
    // Copies, extras and seeks give one number per block; skips and diffs describe the changed
    // bytes inside the copied parts, and extraBytes holds the new bytes.
    Cursor& copies = s[0];
    Cursor& extras = s[1];
    Cursor& seeks = s[2];
    Cursor& skips = s[3];
    Cursor& diffs = s[4];
    Cursor& extraBytes = s[5];

    int64_t oldPos = 0;
    uint32_t p = 0;
    // The first run length is read ahead of the loop. p then carries over between blocks: with p =
    // 5 and c = 3, three bytes are copied and the next block starts with p = 2.
    if (!skips.Varint(&p)) return kPatchDoesNotApply;
    while (!copies.AtEnd()) {
        uint32_t c = 0, e = 0;
        int64_t seek = 0;
        if (!copies.Varint(&c) || !extras.Varint(&e) || !seeks.Signed(&seek)) return kPatchDoesNotApply;
        // The subtraction cannot wrap because oldPos is kept between 0 and oldLength by the check
        // at the end of each pass.
        if (c > static_cast<uint64_t>(oldLength) - static_cast<uint64_t>(oldPos)) return kPatchDoesNotApply;
        if (static_cast<uint64_t>(out->size()) + c + e > limit) return kPatchDoesNotApply;
        const uint8_t* from = old + oldPos;
        for (uint32_t i = 0; i < c;) {
            if (p != 0) {
                // A run of unchanged bytes is copied as it stands.
                uint32_t run = p < c - i ? p : c - i;
                out->insert(out->end(), from + i, from + i + run);
                p -= run;
                i += run;
                continue;
            }
            uint8_t d = 0;
            // The skip read here is the unchanged run that follows this changed byte, not one
            // before it. With c = 4 and skips 2, 1, two bytes are copied, one is changed and one
            // is copied.
            if (!skips.Varint(&p) || !diffs.Byte(&d)) return kPatchDoesNotApply;
            // The sum wraps at 256: an old byte F0 with a difference of 20 gives 10, in hex.
            out->push_back(static_cast<uint8_t>(from[i] + d));
            ++i;
        }
        oldPos += c;
        if (e > extraBytes.Left()) return kPatchDoesNotApply;
        out->insert(out->end(), extraBytes.pos, extraBytes.pos + e);
        extraBytes.pos += e;
        // The seek counts from the end of the copied part: from 100, a copy of 50 and a seek of
        // -30 lead to 120. Landing exactly on oldLength is allowed.
        oldPos += seek;
        if (oldPos < 0 || oldPos > static_cast<int64_t>(oldLength)) return kPatchDoesNotApply;
    }
    if (!extras.AtEnd() || !seeks.AtEnd() || !skips.AtEnd() || !diffs.AtEnd()) return kPatchDoesNotApply;
    // A patch whose blocks end short of the declared length did not rebuild the file.
    if (static_cast<uint64_t>(out->size()) != limit) return kPatchDoesNotApply;
    return kPatchApplied;
}

namespace {
int ReadOldFile(const std::wstring& path, std::vector<uint8_t>* out) {
    Handle file;
    file.h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
    if (file.h == INVALID_HANDLE_VALUE) return kPatchOldUnreadable;
    LARGE_INTEGER size{};
    // The test uses >= because one byte more than the size is allocated.
    if (!GetFileSizeEx(file.h, &size) || static_cast<uint64_t>(size.QuadPart) >= PatchLimits::MaxContent())
        return kPatchOldUnreadable;
    try {
        // The spare byte exposes growth: a file measured at 1000 bytes that has grown comes back
        // as 1001, which no longer equals a source length of 1000.
        out->resize(static_cast<size_t>(size.QuadPart) + 1);
    } catch (const std::exception&) {
        return kPatchOldUnreadable;
    }
    size_t have = 0;
    for (;;) {
        // A file that grew since its size was taken is read only as far as the room goes.
        DWORD want = static_cast<DWORD>(out->size() - have < 512 * 1024 ? out->size() - have : 512 * 1024);
        if (want == 0) break;
        DWORD got = 0;
        if (!ReadSome(file.h, out->data() + have, want, &got)) return kPatchOldUnreadable;
        if (got == 0) break;
        have += got;
    }
    out->resize(have);
    return kPatchApplied;
}
}  // namespace

int ApplyPatchFile(const std::wstring& patchPath, const std::wstring& oldPath, const std::wstring& outPath) {
    std::vector<uint8_t> patch;
    int rc = DecodeLzmaFile(patchPath, &patch);
    if (rc != kPatchApplied) return rc;
    std::vector<uint8_t> old;
    rc = ReadOldFile(oldPath, &old);
    if (rc != kPatchApplied) return rc;
    std::vector<uint8_t> result;
    // An unreadable inner header is folded into kPatchDoesNotApply here. The output file is not
    // yet created, so a failed patch leaves an existing file at outPath as it was.
    if (ApplyBinaryPatch(patch.data(), patch.size(), old.data(), old.size(), &result) != kPatchApplied)
        return kPatchDoesNotApply;
    // Clearing alone keeps the capacity; shrink_to_fit asks for the memory back before the write.
    patch.clear();
    patch.shrink_to_fit();
    Handle file;
    file.h = CreateFileW(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
    if (file.h == INVALID_HANDLE_VALUE) return kPatchCannotCreate;
    DWORD written = 0;
    // The cast loses nothing: result started empty and its length equals the 32-bit destination
    // length.
    const DWORD want = static_cast<DWORD>(result.size());
    auto write = g_write ? g_write : &WriteFile;
    BOOL ok = write(file.h, result.data(), want, &written, nullptr);
    if (!ok || written != want) {
        // A short file under the download name would pass for a whole one until its CRC.
        file.Close();
        // The handle must be closed first, since it was opened without delete sharing and the
        // deletion would fail.
        DeleteFileW(outPath.c_str());
        return kPatchWriteFailed;
    }
    return kPatchApplied;
}

}  // namespace ZELUP
