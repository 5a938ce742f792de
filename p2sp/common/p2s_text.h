// Texts and addresses of the P2SP family: hexadecimal texts, error and number texts, the
// string tokenizer and the IPv4 routines.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <list>
#include <string>
#include <vector>

namespace p2s {

// "%02X" a byte, appended to `out`.
void AppendDigestText(const unsigned char* bytes, size_t count, std::string* out);
std::string DigestText(const unsigned char* bytes, size_t count);
// Upper-case digits only; the value of any other character is 0.
int HexDigitValue(char c);
// n = length / 2 bytes from a text of upper-case digits.
size_t HexTextToBytes(const std::string& text, unsigned char* out, size_t capacity);

// "errorcode:%d, description: %s" of the last system error.
std::string LastErrorText();
std::string NumberText(int64_t value);
std::wstring NumberTextW(int64_t value);
void DebugText(const char* text);

// Splits texts at a separator text (a whole substring, not a set of characters).
class CStringTokenizer {
public:
    CStringTokenizer() = default;
    void SetText(const std::string& text);  // trimmed of spaces at both ends
    void SetSeparator(const std::string& separator) { separator_ = separator; }
    void SetSkipEmpty(bool skip) { skipEmpty_ = skip; }
    size_t Split(std::vector<std::string>* out) const;
    size_t Split(const std::string& text, const std::string& separator, std::vector<std::string>* out);
    size_t Split(const std::string& text, const std::string& separator, std::list<std::string>* out);

private:
    std::string text_;
    std::string separator_ = ",";
    bool skipEmpty_ = true;
};

// 1 unless empty, "0.0.0.0" or "127.0.0.1".
bool IsUsableIpv4Text(const std::string& text);
// 0 for 255.x.x.x and 169.254.x.x; 1 for 10/8, 127/8, 172.16/12, 192.168/16; 2 otherwise.
int Ipv4Class(const unsigned char bytes[4]);
// "%u.%u.%u.%u" of an address in network order, first byte first.
std::string Ipv4TextOf(uint32_t networkOrder);
// A dotted text directly; else one of the name's addresses, rotating once a second; none
// gives all ones.
uint32_t ResolveHostAddress(const char* host);
// WSAStartup for 2.2.
int NetworkStart();

}  // namespace p2s
