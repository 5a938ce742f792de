// The control port of tests/servers/supernode.py (the peer_supernode fixture): one line of
// JSON out, one line back; and a field of such a line.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <string>

#include "test_env.h"

namespace peertest {

// One line of JSON to the super-node fixture, one line back.
class Control {
public:
    Control() {
        WSADATA d;
        WSAStartup(MAKEWORD(2, 2), &d);
        s_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = inet_addr("127.0.0.1");
        a.sin_port = htons(static_cast<u_short>(wltest::FixturePort(L"peer_supernode")));
        ok_ = a.sin_port != 0 && connect(s_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Control() {
        closesocket(s_);
        WSACleanup();
    }
    bool ok() const { return ok_; }
    std::string Ask(const std::string& json) {
        const std::string line = json + "\n";
        send(s_, line.c_str(), static_cast<int>(line.size()), 0);
        std::string answer;
        char c;
        while (recv(s_, &c, 1, 0) == 1 && c != '\n') answer += c;
        return answer;
    }

private:
    SOCKET s_ = INVALID_SOCKET;
    bool ok_ = false;
};

// Byte i of every file the script's peers share (its pattern_byte).
inline uint8_t PatternByte(uint64_t i) { return static_cast<uint8_t>(((i * 131) ^ (i >> 9)) & 0xFF); }

inline std::string Field(const std::string& json, const char* key) {
    const std::string k = std::string("\"") + key + "\": ";
    size_t at = json.find(k);
    if (at == std::string::npos) return "";
    at += k.size();
    if (json[at] == '"') return json.substr(at + 1, json.find('"', at + 1) - at - 1);
    return json.substr(at, json.find_first_of(",}]", at) - at);
}

}  // namespace peertest
