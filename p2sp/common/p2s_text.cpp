/*
 * Converts bytes, numbers and system errors to text, splits strings at a separator, and sorts,
 * prints and resolves IPv4 addresses. The tokenizer is the one piece with state: its text,
 * separator and skip flag stay set from one call to the next, and its convenience overloads store
 * their arguments there before running the const Split. Addresses are 32-bit values in network
 * order, so their bytes in memory are the dotted parts from left to right.
 */
#include "p2s_text.h"

#include "p2s_env.h"

#include <cstdio>
#include <cstring>

namespace p2s {

void AppendDigestText(const unsigned char* bytes, size_t count, std::string* out) {
    static const char kDigits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < count; ++i) {
        out->push_back(kDigits[bytes[i] >> 4]);
        out->push_back(kDigits[bytes[i] & 15]);
    }
}

std::string DigestText(const unsigned char* bytes, size_t count) {
    std::string out;
    AppendDigestText(bytes, count, &out);
    return out;
}

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

size_t HexTextToBytes(const std::string& text, unsigned char* out, size_t capacity) {
    // An odd last digit is dropped and the capacity caps the rest: "ABC" gives the single byte
    // 0xAB.
    size_t n = text.size() / 2;
    if (n > capacity) n = capacity;
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<unsigned char>(HexDigitValue(text[2 * i]) * 16 + HexDigitValue(text[2 * i + 1]));
    return n;
}

std::string LastErrorText() {
    // Read before any other call, since a later system call may replace the thread's error code.
    const DWORD code = GetLastError();
    char* message = nullptr;
    // With ALLOCATE_BUFFER the system allocates the message and stores its address through the
    // cast pointer, so it has to be released with LocalFree. IGNORE_INSERTS is needed because no
    // insert arguments are passed.
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   code, 0, reinterpret_cast<char*>(&message), 0, nullptr);
    char text[1024];
    snprintf(text, sizeof text, "errorcode:%d, description: %s", static_cast<int>(code), message ? message : "");
    if (message) LocalFree(message);
    return text;
}

std::string NumberText(int64_t value) {
    char text[32];
    snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
    return text;
}

std::wstring NumberTextW(int64_t value) {
    const std::string t = NumberText(value);
    return std::wstring(t.begin(), t.end());
}

void DebugText(const char* text) { OutputDebugStringA(text ? text : ""); }

void CStringTokenizer::SetText(const std::string& text) {
    size_t b = 0, e = text.size();
    while (b < e && text[b] == ' ') ++b;
    while (e > b && text[e - 1] == ' ') --e;
    text_ = text.substr(b, e - b);
}

size_t CStringTokenizer::Split(std::vector<std::string>* out) const {
    // An empty separator would be found at start again and again without moving on, so the whole
    // text becomes the one part.
    if (separator_.empty()) {
        if (!text_.empty() || !skipEmpty_) out->push_back(text_);
        return out->size();
    }
    // A closing separator lets the loop pick up the last part too. A text that already ends in one
    // gets no second, so "x|y|" has no empty third part even when empty parts are kept.
    std::string text = text_;
    if (text.size() < separator_.size() || text.compare(text.size() - separator_.size(), separator_.size(), separator_))
        text += separator_;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(separator_, start);
        if (at == std::string::npos) break;
        if (at > start || !skipEmpty_) out->push_back(text.substr(start, at - start));
        start = at + separator_.size();
    }
    // Counts what the caller already had in the vector as well, because parts are appended.
    return out->size();
}

size_t CStringTokenizer::Split(const std::string& text, const std::string& separator, std::vector<std::string>* out) {
    SetSeparator(separator);
    SetText(text);
    return Split(out);
}

size_t CStringTokenizer::Split(const std::string& text, const std::string& separator, std::list<std::string>* out) {
    std::vector<std::string> parts;
    Split(text, separator, &parts);
    out->insert(out->end(), parts.begin(), parts.end());
    return out->size();
}

bool IsUsableIpv4Text(const std::string& text) {
    return !text.empty() && text != "0.0.0.0" && text != "127.0.0.1";
}

int Ipv4Class(const unsigned char b[4]) {
    if (b[0] == 255 || (b[0] == 169 && b[1] == 254)) return 0;
    // The mask keeps the top four bits of the second byte: 31 & 0xF0 is 16 and still private, 32 &
    // 0xF0 is 32 and falls through to 2.
    if (b[0] == 10 || b[0] == 127 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168)) return 1;
    return 2;
}

std::string Ipv4TextOf(uint32_t a) {
    const auto* b = reinterpret_cast<const unsigned char*>(&a);
    char text[20];
    snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

uint32_t ResolveHostAddress(const char* host) {
    if (!host || !*host) return INADDR_NONE;
    const unsigned long dotted = inet_addr(host);
    if (dotted != INADDR_NONE) return dotted;
    std::vector<uint32_t> addresses;
    if (!LookupHost(host, &addresses) || addresses.empty()) return INADDR_NONE;
    // With three addresses, tick 3000 picks index 0, 4000 index 1 and 6000 index 0 again.
    return addresses[(TickMs() / 1000) % addresses.size()];
}

int NetworkStart() {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
}

}  // namespace p2s
