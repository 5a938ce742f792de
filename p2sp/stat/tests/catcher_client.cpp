/*
 * Talks to the catcher over two paths: each control request opens its own loopback TCP connection
 * and reads one reply line, while the journal is read from the fixture's file on disk and its
 * numbers are found by plain text search.
 */
#include "catcher_client.h"

#include "test_env.h"

#include <winsock2.h>
#include <windows.h>

#include <cstdlib>

namespace catcher {

std::string Call(const std::string& line) {
    static const bool started = [] {
        WSADATA wsa;
        return WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
    }();
    const int port = wltest::FixturePort(L"stat_catcher");
    if (!port || !started) return "";
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u_short>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string text = line + "\n";
        send(s, text.data(), static_cast<int>(text.size()), 0);
        char c;
        while (recv(s, &c, 1, 0) == 1 && c != '\n') reply += c;
    }
    closesocket(s);
    return reply;
}

std::vector<std::string> Journal() {
    std::string text;
    wltest::ReadWholeFile(wltest::FixtureFile(L"stat_catcher", L"journal.jsonl"), &text);
    return wltest::SplitLines(text);
}

long long Field(const std::string& line, const std::string& name) {
    // The key holds the colon and one space, so any other spacing in the journal gives -1, and so
    // does a real value of -1.
    const std::string key = "\"" + name + "\": ";
    const size_t at = line.find(key);
    return at == std::string::npos ? -1 : strtoll(line.c_str() + at + key.size(), nullptr, 10);
}

}  // namespace catcher
