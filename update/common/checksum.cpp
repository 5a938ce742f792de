/*
 * Computes CRC-32 and MD5 values of buffers and files, converts text between encodings and reads
 * or formats version numbers. File functions open the file through a handle owner that closes it
 * on every return path, then feed the bytes to the buffer functions. Text functions that need
 * bytes first convert to the OEM code page, so their results for non-ASCII text depend on the
 * system's setting. Functions with an int result return 1 for success or a match and 0 otherwise.
 * Apart from constant tables no state is shared, so calls need no set order.
 */
#include "zel/checksum.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwctype>
#include <memory>
#include <new>
#include <vector>

#include "wl_digest.h"
#include "zel/clock.h"
#include "zel/paths.h"

namespace ZELUP {
namespace Zel {

namespace {
struct CrcTable {
    uint32_t v[256];
    // Built at compile time for the reflected CRC-32 polynomial. For n = 128 seven shifts leave 1,
    // and the eighth step finds the low bit set and yields 0xEDB88320.
    constexpr CrcTable() : v() {
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            v[n] = c;
        }
    }
};
constexpr CrcTable kCrc;

// Sole owner of a file handle. Copying is disabled because two owners would close the same handle
// twice.
class FileHandle {
public:
    explicit FileHandle(HANDLE h) : h_(h) {}
    ~FileHandle() {
        if (ok()) CloseHandle(h_);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    // CreateFileW reports failure with INVALID_HANDLE_VALUE, not with null, so that is the value
    // to test.
    bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return h_; }

private:
    HANDLE h_;
};

// Sharing for writing lets a file be read while another process has it open for writing. Its
// content can then change between two reads.
HANDLE OpenForReading(const std::wstring& path) {
    return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

const char kHex[] = "0123456789abcdef";
}  // namespace

// The value is inverted on entry and again on exit, so each result is a finished CRC and also a
// valid start for the next piece. Start with 0: feeding "ab" and then "c" gives the same value as
// "abc". A length of 0 returns crc unchanged.
uint32_t Crc32Update(uint32_t crc, const void* bytes, size_t length) {
    auto* p = static_cast<const uint8_t*>(bytes);
    crc = ~crc;
    for (size_t i = 0; i < length; ++i) crc = kCrc.v[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// With pause set it sleeps after every block, the last one included. 400000 bytes are taken as
// 153600, 153600 and 92800, so there are three sleeps. An empty buffer gives 0.
uint32_t Crc32OfBuffer(const void* bytes, size_t length, int pause, uint32_t ms) {
    auto* p = static_cast<const uint8_t*>(bytes);
    uint32_t crc = 0;
    for (size_t done = 0; done < length;) {
        size_t n = length - done < kCrcBlockSize ? length - done : kCrcBlockSize;
        crc = Crc32Update(crc, p + done, n);
        done += n;
        if (pause) Sleep(ms);
    }
    return crc;
}

// Holds one block in memory whatever the file size. An empty file succeeds with CRC 0, and crc may
// be null when the value is not wanted.
int Crc32OfFile(const std::wstring& path, uint32_t* crc, int pause, uint32_t ms) {
    FileHandle f(OpenForReading(path));
    if (!f.ok()) return 0;
    std::vector<uint8_t> block(kCrcBlockSize);
    uint32_t c = 0;
    DWORD got = 0;
    while (ReadFile(f.get(), block.data(), static_cast<DWORD>(block.size()), &got, nullptr) && got > 0) {
        c = Crc32Update(c, block.data(), got);
        if (pause) Sleep(ms);
    }
    if (crc) *crc = c;
    return 1;
}

// A file that is absent or cannot be opened gives 0, just like a wrong CRC, so callers cannot tell
// these cases apart.
int FileCrcEquals(const std::wstring& path, uint32_t expected, int pause, uint32_t ms) {
    uint32_t crc = 0;
    return IsExistingFile(path) && Crc32OfFile(path, &crc, pause, ms) && crc == expected ? 1 : 0;
}

// The expected value is decimal text and comes before the path, the reverse of FileCrcEquals. Text
// without leading digits parses as 0 and is refused before the file is read, so a file whose CRC
// really is 0 never matches here.
int FileCrcEqualsText(const std::wstring& expected, const std::wstring& path, int pause, uint32_t ms) {
    uint32_t value = static_cast<uint32_t>(wcstoull(expected.c_str(), nullptr, 10));
    if (value == 0) return 0;
    return FileCrcEquals(path, value, pause, ms);
}

// --- MD5 (RFC 1321) ---------------------------------------------------------------------

void Md5(uint8_t out[16], const void* bytes, size_t length) { wldigest::Md5Of(bytes, length, out); }

// Writes 32 lower-case digits, high half of each byte first, so 0x3F becomes "3f". The 33rd
// character is the terminator. Empty input is refused.
int Md5Hex(const void* bytes, size_t length, char* out, size_t capacity) {
    if (length == 0 || !out || capacity < 33) return 0;
    uint8_t digest[16];
    Md5(digest, bytes, length);
    for (int i = 0; i < 16; ++i) {
        out[i * 2] = kHex[digest[i] >> 4];
        out[i * 2 + 1] = kHex[digest[i] & 15];
    }
    out[32] = 0;
    return 1;
}

// Reads the whole file into memory, so sizes are limited to 1 through 0x7FFFFFFF bytes. hex is
// written only on success.
int Md5HexOfFile(const std::wstring& path, std::wstring* hex) {
    FileHandle f(OpenForReading(path));
    if (!f.ok()) return 0;
    LARGE_INTEGER size;
    if (!GetFileSizeEx(f.get(), &size) || size.QuadPart <= 0 || size.QuadPart > 0x7FFFFFFF) return 0;
    const size_t length = static_cast<size_t>(size.QuadPart);
    // The non-throwing form turns a failed allocation into the ordinary result 0.
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[length]);
    if (!bytes) return 0;
    size_t done = 0;
    // ReadFile may return less than was asked for, so reading goes on until the measured size is
    // reached. If the file has become shorter meanwhile, a read of 0 bytes ends in failure instead
    // of a digest over unfilled memory.
    while (done < length) {
        DWORD want = static_cast<DWORD>(length - done < (1u << 30) ? length - done : (1u << 30));
        DWORD got = 0;
        if (!ReadFile(f.get(), bytes.get() + done, want, &got, nullptr) || got == 0) return 0;
        done += got;
    }
    char text[33];
    if (!Md5Hex(bytes.get(), length, text, sizeof(text))) return 0;
    *hex = Widen(text);
    return 1;
}

// Hashes the content digest joined with the file name, so the same content under another name
// gives another value. Lower-casing comes before the OEM conversion and makes the case of the name
// irrelevant.
int FileIdentityHash(const std::wstring& path, std::wstring* hash) {
    std::wstring digest, name;
    if (!Md5HexOfFile(path, &digest)) return 0;
    GetFileNameOfPath(path, &name);
    std::wstring text = digest + name;
    for (auto& c : text) c = static_cast<wchar_t>(towlower(c));
    std::string oem;
    if (!ToOemString(text, &oem)) return 0;
    char out[33];
    if (!Md5Hex(oem.data(), oem.size(), out, sizeof(out))) return 0;
    *hash = Widen(out);
    return 1;
}

// The comparison ignores case, so an expected hash in upper-case digits also matches.
int FileIdentityHashEquals(const std::wstring& path, const std::wstring& expected) {
    std::wstring hash;
    return FileIdentityHash(path, &hash) && _wcsicmp(hash.c_str(), expected.c_str()) == 0 ? 1 : 0;
}

// Each step computes -(31 * h + c) modulo 2^32. For "ab" the first step gives -97, and the second
// gives 31 * 97 - 98 = 2909. Empty text gives 0.
uint32_t TextHash(const std::wstring& text) {
    uint32_t h = 0;
    for (wchar_t c : text) h = 0u - 31u * h - static_cast<uint16_t>(c);
    return h;
}

// count is in characters, and an odd last one is dropped. size carries the capacity in and the
// byte count out. A null or too small buffer fails but reports the needed n + 2, so a caller can
// ask first and then allocate: 6 digits need 5 bytes and yield 3.
int HexTextToBytes(size_t count, const char* text, uint8_t* out, size_t* size) {
    size_t n = count / 2;
    if (!size) return 0;
    if (!out || *size < n + 2) {
        *size = n + 2;
        return 0;
    }
    // Clears the two extra bytes as well, so the data is followed by two zero bytes that are not
    // counted in size.
    memset(out, 0, n + 2);
    auto value = [](char ch) {
        int c = static_cast<unsigned char>(ch);
        // Lower-case digits work too: 'a' gives 42, or 0x2A, whose low four bits are 10. The mask,
        // or the cast to one byte, drops the rest.
        return c >= 'A' ? c - 55 : c - 48;
    };
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>((value(text[i * 2]) << 4) | (value(text[i * 2 + 1]) & 0x0F));
    *size = n;
    return 1;
}

namespace {
const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
int B64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace

// The required capacity does not include a terminator. One is added only when room is left, so
// callers with an exact buffer must use outLength. The single byte 0x4D becomes "TQ==".
int Base64Encode(char* out, const uint8_t* bytes, size_t length, size_t capacity, size_t* outLength) {
    size_t need = ((length + 2) / 3) * 4;
    if (!out || (!bytes && length) || capacity < need) return 0;
    size_t o = 0;
    for (size_t i = 0; i < length; i += 3) {
        uint32_t v = bytes[i] << 16;
        if (i + 1 < length) v |= bytes[i + 1] << 8;
        if (i + 2 < length) v |= bytes[i + 2];
        out[o++] = kB64[(v >> 18) & 63];
        out[o++] = kB64[(v >> 12) & 63];
        out[o++] = i + 1 < length ? kB64[(v >> 6) & 63] : '=';
        out[o++] = i + 2 < length ? kB64[v & 63] : '=';
    }
    if (o < capacity) out[o] = 0;
    if (outLength) *outLength = o;
    return 1;
}

namespace {
// The bytes of a group cut short by "=" or by the end of the text.
bool FlushPartial(uint32_t acc, int have, uint8_t* out, size_t capacity, size_t* o) {
    if (have < 2) return true;
    if (*o + static_cast<size_t>(have - 1) > capacity) return false;
    acc <<= 6 * (4 - have);
    out[(*o)++] = static_cast<uint8_t>(acc >> 16);
    if (have == 3) out[(*o)++] = static_cast<uint8_t>(acc >> 8);
    return true;
}
}  // namespace

// The capacity is checked against the full text length, padding included, so "TQ==" needs 3 bytes
// although it yields 1. Missing padding at the end is accepted. Any character outside the
// alphabet, other than "=", CR, LF and space, makes the call fail.
int Base64Decode(uint8_t* out, const char* text, size_t length, size_t capacity, size_t* outLength) {
    if (!out || (!text && length) || capacity < ((length + 3) / 4) * 3) return 0;
    size_t o = 0;
    uint32_t acc = 0;
    int have = 0;
    for (size_t i = 0; i < length; ++i) {
        char c = text[i];
        if (c == '\r' || c == '\n' || c == ' ') continue;
        // Padding closes the current group and clears the state. A second "=" therefore finds
        // nothing to write, and text after the padding starts a new group.
        if (c == '=') {
            if (!FlushPartial(acc, have, out, capacity, &o)) return 0;
            acc = 0;
            have = 0;
            continue;
        }
        int v = B64Value(c);
        if (v < 0) return 0;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        if (++have == 4) {
            if (o + 3 > capacity) return 0;
            out[o++] = static_cast<uint8_t>(acc >> 16);
            out[o++] = static_cast<uint8_t>(acc >> 8);
            out[o++] = static_cast<uint8_t>(acc);
            acc = 0;
            have = 0;
        }
    }
    if (!FlushPartial(acc, have, out, capacity, &o)) return 0;
    if (outLength) *outLength = o;
    return 1;
}

// Empty text is answered early because WideCharToMultiByte treats a length of 0 as an error.
// Characters the code page lacks become its default character, so the conversion can lose
// information.
int ToOemString(const std::wstring& text, std::string* out) {
    out->clear();
    if (text.empty()) return 1;
    int n = WideCharToMultiByte(CP_OEMCP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return 0;
    out->resize(n);
    WideCharToMultiByte(CP_OEMCP, 0, text.data(), static_cast<int>(text.size()), &(*out)[0], n, nullptr, nullptr);
    return 1;
}

// Two passes: the first measures, the second fills. The explicit length keeps a terminator out of
// the result.
int Utf8ToWide(const char* bytes, size_t length, std::wstring* out) {
    out->clear();
    if (length == 0) return 1;
    int n = MultiByteToWideChar(CP_UTF8, 0, bytes, static_cast<int>(length), nullptr, 0);
    if (n <= 0) return 0;
    out->resize(n);
    MultiByteToWideChar(CP_UTF8, 0, bytes, static_cast<int>(length), &(*out)[0], n);
    return 1;
}

// Copies each char to one wchar_t without a code page, so it is correct for ASCII only. Here it is
// used on hex, Base64 and percent-encoded text.
std::wstring Widen(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

int TextToBase64Text(const std::wstring& text, std::wstring* out) {
    std::string oem;
    if (!ToOemString(text, &oem)) return 0;
    // The extra byte holds the terminator and also keeps the vector non-empty for empty text, so
    // Base64Encode gets a usable output pointer.
    std::vector<char> b64(((oem.size() + 2) / 3) * 4 + 1);
    size_t n = 0;
    if (!Base64Encode(b64.data(), reinterpret_cast<const uint8_t*>(oem.data()), oem.size(), b64.size(), &n)) return 0;
    *out = Widen(std::string(b64.data(), n));
    return 1;
}

// Only ASCII letters and digits pass unchanged. A space becomes %20, and "-", "_" and "." are
// escaped as well.
std::string UrlEncode(const uint8_t* bytes, size_t length) {
    static const char kUpper[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(length * 3);
    for (size_t i = 0; i < length; ++i) {
        uint8_t c = bytes[i];
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kUpper[c >> 4]);
            out.push_back(kUpper[c & 15]);
        }
    }
    return out;
}

int UrlEncodeText(const std::wstring& text, std::wstring* out) {
    std::string oem;
    if (!ToOemString(text, &oem)) return 0;
    *out = Widen(UrlEncode(reinterpret_cast<const uint8_t*>(oem.data()), oem.size()));
    return 1;
}

// Takes the low half first. High 0x00010002 with low 0x00030004 gives "0001.02.03.04". Halves with
// the top bit set are refused, as is a buffer without room for the terminator.
int VersionToText(uint32_t low, uint32_t high, wchar_t* out, size_t capacity) {
    if (static_cast<int32_t>(low) < 0 || static_cast<int32_t>(high) < 0 || !out) return 0;
    wchar_t text[64];
    int n = swprintf(text, 64, L"%04d.%02d.%02d.%02d", static_cast<int>(high >> 16), static_cast<int>(high & 0xFFFF),
                     static_cast<int>(low >> 16), static_cast<int>(low & 0xFFFF));
    if (n < 0 || static_cast<size_t>(n) + 1 > capacity) return 0;
    wcscpy(out, text);
    return 1;
}

// Missing parts count as 0 and a part ends at its first non-digit: "1.2b.3" gives high 0x00010002
// and low 0x00030000. Each part keeps its low 16 bits. A version of all zeros, which includes
// empty text, returns 0.
int TextToVersion(const std::wstring& text, uint32_t* high, uint32_t* low) {
    uint32_t v[4] = {0, 0, 0, 0};
    size_t start = 0;
    for (int part = 0; part < 4 && start <= text.size(); ++part) {
        size_t end = text.find(L'.', start);
        // The fourth part takes the rest of the text. In "1.2.3.4.5" it is "4.5", and the digit
        // loop stops at the dot with 4.
        if (part == 3) end = std::wstring::npos;
        std::wstring piece = text.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
        uint32_t n = 0;
        for (wchar_t c : piece) {
            if (c < L'0' || c > L'9') break;
            n = n * 10 + static_cast<uint32_t>(c - L'0');
        }
        v[part] = n;
        if (end == std::wstring::npos) break;
        start = end + 1;
    }
    *high = ((v[0] & 0xFFFF) << 16) | (v[1] & 0xFFFF);
    *low = ((v[2] & 0xFFFF) << 16) | (v[3] & 0xFFFF);
    if (!v[0] && !v[1] && !v[2] && !v[3]) {
        *high = *low = 0;
        return 0;
    }
    return 1;
}

int GetFileVersion(const std::wstring& path, uint32_t* high, uint32_t* low) {
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0) return 0;
    std::vector<uint8_t> data(size);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, data.data())) return 0;
    VS_FIXEDFILEINFO* info = nullptr;
    UINT len = 0;
    // info points into data, so the two numbers must be copied out before the vector is freed.
    if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &len) || !info || len < sizeof(*info))
        return 0;
    *high = info->dwFileVersionMS;
    *low = info->dwFileVersionLS;
    return 1;
}

int GetFileVersionText(const std::wstring& path, std::wstring* text) {
    uint32_t high = 0, low = 0;
    wchar_t out[64];
    if (!GetFileVersion(path, &high, &low) || !VersionToText(low, high, out, 64)) return 0;
    *text = out;
    return 1;
}

}  // namespace Zel
}  // namespace ZELUP
