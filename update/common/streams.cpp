/*
 * Decodes a container file of hex-coded, RC4-encrypted chunks and sends the plain bytes to an
 * output stream, which may be a file or a string. The reader checks the signature, joins a number
 * from the header with an installation key text to form the cipher key, then reads, converts,
 * decrypts and writes one chunk at a time. The installation text comes from a key file in the
 * library's folder and is cached for the process. Output is written as it is decoded, so a failed
 * read can leave part of it behind.
 */
#include "zel/streams.h"

#include <cstring>
#include <vector>

#include "zel/checksum.h"
#include "zel/paths.h"

namespace ZELUP {
namespace Zel {

const wchar_t kZelliveKeyFileName[] = L"zellive.key";

namespace {
// The failure bit is set even when the last error is 0, unlike HRESULT_FROM_WIN32, which would
// give S_OK. Write needs this for a short write that left no error code.
HRESULT LastErrorResult() { return static_cast<HRESULT>(0x80070000u | (GetLastError() & 0xFFFF)); }
}  // namespace

// A null path leaves the stream closed, and the methods then return E_FAIL. An existing file is
// emptied, and no sharing is allowed while it is open.
CFileOutStream::CFileOutStream(const wchar_t* path)
    : file_(path ? CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)
                 : INVALID_HANDLE_VALUE) {}

CFileOutStream::~CFileOutStream() {
    if (IsOpen()) CloseHandle(file_);
}

HRESULT CFileOutStream::Seek(LONG distance, DWORD method) {
    if (!IsOpen()) return E_FAIL;
    // INVALID_SET_FILE_POINTER is also a valid low half of a position, so it counts as an error
    // just when the last error agrees. GetSize uses the same test.
    if (SetFilePointer(file_, distance, nullptr, method) == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR)
        return LastErrorResult();
    return S_OK;
}

HRESULT CFileOutStream::GetSize(DWORD* size) {
    if (!IsOpen() || !size) return E_FAIL;
    DWORD n = GetFileSize(file_, nullptr);
    if (n == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) return LastErrorResult();
    *size = n;
    return S_OK;
}

HRESULT CFileOutStream::Write(const void* bytes, DWORD count, DWORD* written) {
    if (!IsOpen()) return E_FAIL;
    DWORD n = 0;
    BOOL ok = WriteFile(file_, bytes, count, &n, nullptr);
    // The count is passed on before the result is checked, so a caller sees how much was written
    // even on failure.
    if (written) *written = n;
    if (!ok || n != count) return LastErrorResult();
    return S_OK;
}

HRESULT CMemOutStream::GetSize(DWORD* size) {
    if (!size) return E_FAIL;
    *size = target_ ? static_cast<DWORD>(target_->size()) : 0;
    return S_OK;
}

// With no target the bytes are discarded yet reported as written. Null `bytes` reports 0 and still
// succeeds.
HRESULT CMemOutStream::Write(const void* bytes, DWORD count, DWORD* written) {
    if (bytes && target_) target_->append(static_cast<const char*>(bytes), count);
    if (written) *written = bytes ? count : 0;
    return S_OK;
}

// Encrypts or decrypts in place, as the XOR is its own inverse. The state is rebuilt on each call,
// so chunks decrypt independently of one another.
void Rc4Crypt(const uint8_t* key, size_t keyLength, uint8_t* data, size_t length) {
    uint8_t s[256];
    for (int i = 0; i < 256; ++i) s[i] = static_cast<uint8_t>(i);
    uint8_t j = 0;
    for (int i = 0; i < 256; ++i) {
        // The 8-bit cast provides the modulo 256 that the cipher needs. An empty key adds 0, which
        // avoids a division by zero in the index.
        j = static_cast<uint8_t>(j + s[i] + (keyLength ? key[i % keyLength] : 0));
        uint8_t t = s[i];
        s[i] = s[j];
        s[j] = t;
    }
    uint8_t a = 0, b = 0;
    for (size_t n = 0; n < length; ++n) {
        a = static_cast<uint8_t>(a + 1);
        b = static_cast<uint8_t>(b + s[a]);
        uint8_t t = s[a];
        s[a] = s[b];
        s[b] = t;
        data[n] ^= s[static_cast<uint8_t>(s[a] + s[b])];
    }
}

int ReadKeyFile(const std::wstring& path, std::wstring* text) {
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return 0;
    char buffer[64] = {};
    DWORD got = 0;
    // One byte less than the buffer is read; a valid first line has to fit in those 63 bytes.
    BOOL ok = ReadFile(f, buffer, sizeof(buffer) - 1, &got, nullptr);
    CloseHandle(f);
    if (!ok) return 0;
    std::string line(buffer, got);
    size_t end = line.find_first_of("\r\n");
    if (end != std::string::npos) line.erase(end);
    // The first line must have exactly the expected length and hold printable ASCII without
    // spaces, so a stray blank invalidates the file. `*text` is set on success alone.
    if (line.size() != kZelliveDatKeyLength) return 0;
    for (char c : line)
        if (c < 0x21 || c > 0x7E) return 0;
    *text = Widen(line);
    return 1;
}

const std::wstring& InstallationKeyText() {
    // The initialiser runs once per process. A failed attempt is cached as well, so a key file
    // that appears later is not noticed until a restart.
    static const std::wstring key = [] {
        std::wstring path, folder, text;
        if (GetLibraryPath(&path) && GetFolderOfPath(path, &folder)) ReadKeyFile(folder + kZelliveKeyFileName, &text);
        return text;
    }();
    return key;
}

int ReadZelliveDat(const wchar_t* path, IKWrite* out) {
    return ReadZelliveDatWithKey(path, out, InstallationKeyText());
}

int ReadZelliveDatWithKey(const wchar_t* path, IKWrite* out, const std::wstring& keyText) {
    if (!path || !out || keyText.size() != kZelliveDatKeyLength) return 0;
    HANDLE f = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return 0;
    struct Closer {
        HANDLE h;
        ~Closer() { CloseHandle(h); }
    } closer{f};

    uint8_t header[kZelliveDatHeaderSize] = {};
    DWORD got = 0;
    // Eleven bytes are compared because the signature is ten letters and a NUL.
    if (!ReadFile(f, header, sizeof(header), &got, nullptr) || got < 11 || memcmp(header, "ZelliveDat", 11) != 0)
        return 0;
    // The number is little-endian at offset 20 and signed: bytes 2A 00 00 00 give 42, and a
    // negative one puts a minus sign into the key.
    int32_t keyNumber = static_cast<int32_t>(header[20] | (header[21] << 8) | (header[22] << 16) |
                                             (static_cast<uint32_t>(header[23]) << 24));
    std::wstring key = std::to_wstring(keyNumber) + keyText;
    // The key is the first N bytes of the text's UTF-16LE form, N counting characters.
    std::vector<uint8_t> keyBytes;
    for (wchar_t c : key) {
        keyBytes.push_back(static_cast<uint8_t>(c & 0xFF));
        keyBytes.push_back(static_cast<uint8_t>((c >> 8) & 0xFF));
    }
    // For the text "42ab" the bytes are cut to 34 00 32 00. Files are tied to this exact form, so
    // changing it would make existing ones undecodable.
    keyBytes.resize(key.size());

    constexpr DWORD kInputSize = (1u << 20) + 2;
    constexpr size_t kOutputSize = 512u * 1024u;
    std::vector<char> input(kInputSize);
    std::vector<uint8_t> output(kOutputSize);
    for (;;) {
        uint8_t chunk[8];
        if (!ReadFile(f, chunk, sizeof(chunk), &got, nullptr) || got == 0) break;
        if (got < sizeof(chunk)) break;  // trailing bytes too short for a chunk header
        // Bytes 4 to 7 hold the length of the hex text, little-endian. The first four bytes of the
        // chunk header are not used.
        uint32_t length = chunk[4] | (chunk[5] << 8) | (chunk[6] << 16) | (static_cast<uint32_t>(chunk[7]) << 24);
        if (length == 0) break;  // zero padding after the last chunk
        // Two hex characters make one byte, so the second test is the tighter one: it allows
        // 524286 bytes, a length of at most 1048573.
        if (length > kInputSize || length / 2 > kOutputSize - 2) return 0;
        DWORD text = 0;
        if (!ReadFile(f, input.data(), length, &text, nullptr) || text == 0) break;
        // Passes the output capacity in and is then used as the number of decoded bytes.
        size_t size = output.size();
        if (!HexTextToBytes(text, input.data(), output.data(), &size)) return 0;
        Rc4Crypt(keyBytes.data(), keyBytes.size(), output.data(), size);
        if (FAILED(out->Write(output.data(), static_cast<DWORD>(size), nullptr))) return 0;
        // A cut-off last chunk is decoded as far as it goes and the function still returns 1, so
        // success does not prove that the file was complete.
        if (text < length) break;  // cut short by the end of the file
    }
    return 1;
}

int ReadZelliveDatToFile(const wchar_t* path, const wchar_t* outputPath) {
    // The output file is created before the input is checked, so a failure leaves it empty or
    // partly filled.
    CFileOutStream stream(outputPath);
    if (!stream.IsOpen()) return 0;
    return ReadZelliveDat(path, &stream);
}

}  // namespace Zel
}  // namespace ZELUP
