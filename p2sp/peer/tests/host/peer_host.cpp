// peer_host: a host program for peerweave.dll, linked as swarmget links it (p2p_initialize
// and p2p_uninitialize by ordinal). It runs a command script (first argument), one command a
// line, and writes one JSON line per command to the file named by the second argument:
//   init | uninit                  p2p_initialize, p2p_uninitialize
//   wait_login MS | wait_nat MS    polls get_p2p_id every 20 ms until a public address, or a
//                                  NAT kind, is known
//   id                             get_p2p_id's values
//   netinfo                        p2p_get_netinfo: online word and the totals' packet counts
//   version                        get_p2p_version
//   sleep MS
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "peerweave.h"

namespace {

FILE* g_out = nullptr;

void Emit(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(g_out, format, args);
    va_end(args);
    fputc('\n', g_out);
    fflush(g_out);
}

struct Id {
    uint32_t id[2] = {}, user[2] = {}, pub = 0, lan = 0;
    int natClass = 0, natKind = 0, pubPort = 0, lanPort = 0, result = 0;
    void Read() { result = get_p2p_id(id, user, &natClass, &natKind, &pub, &pubPort, &lan, &lanPort); }
};

std::string Dotted(uint32_t a) {
    const auto* b = reinterpret_cast<const unsigned char*>(&a);
    char text[20];
    snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

bool Poll(unsigned ms, bool (*done)(const Id&)) {
    const DWORD start = GetTickCount();
    for (;;) {
        Id id;
        id.Read();
        if (done(id)) return true;
        if (GetTickCount() - start > ms) return false;
        Sleep(20);
    }
}

void Run(char* line) {
    char* arg = strchr(line, ' ');
    if (arg) *arg++ = 0;
    const unsigned n = arg ? static_cast<unsigned>(strtoul(arg, nullptr, 10)) : 0;
    if (!strcmp(line, "init")) {
        Emit("{\"op\":\"init\",\"result\":%d}", p2p_initialize());
    } else if (!strcmp(line, "uninit")) {
        p2p_uninitialize();
        Emit("{\"op\":\"uninit\"}");
    } else if (!strcmp(line, "wait_login")) {
        Emit("{\"op\":\"wait_login\",\"ok\":%s}", Poll(n, [](const Id& i) { return i.pub != 0; }) ? "true" : "false");
    } else if (!strcmp(line, "wait_nat")) {
        Emit("{\"op\":\"wait_nat\",\"ok\":%s}", Poll(n, [](const Id& i) { return i.natKind != 0; }) ? "true" : "false");
    } else if (!strcmp(line, "id")) {
        Id i;
        i.Read();
        Emit(
            "{\"op\":\"id\",\"result\":%d,\"user\":%u,\"nat_class\":%d,\"nat_kind\":%d,\"public_ip\":\"%s\","
            "\"public_port\":%d,\"lan_port\":%d,\"pcid_high\":%u}",
            i.result, i.user[0], i.natClass, i.natKind, Dotted(i.pub).c_str(), i.pubPort, i.lanPort, i.id[1]);
    } else if (!strcmp(line, "netinfo")) {
        P2P_TRAFFIC_INFO totals = {};
        P2P_NET_INFO info = {};
        const int result = p2p_get_netinfo(nullptr, &totals, nullptr, nullptr, &info);
        Emit("{\"op\":\"netinfo\",\"result\":%d,\"online\":%u,\"size\":%u,\"commands_in\":%llu,\"commands_out\":%llu}",
             result, info.words[2], totals.size, static_cast<unsigned long long>(totals.counters[3]),
             static_cast<unsigned long long>(totals.counters[7]));
    } else if (!strcmp(line, "version")) {
        uint32_t v = 0;
        int build = 0;
        get_p2p_version(&v, &build);
        Emit("{\"op\":\"version\",\"version\":\"%s\",\"build\":%d}", Dotted(v).c_str(), build);
    } else if (!strcmp(line, "sleep")) {
        Sleep(n);
        Emit("{\"op\":\"sleep\"}");
    } else if (*line) {
        Emit("{\"error\":\"unknown command\",\"command\":\"%s\"}", line);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    FILE* script = fopen(argv[1], "rb");
    g_out = fopen(argv[2], "wb");
    if (!script || !g_out) return 3;
    char line[512];
    while (fgets(line, sizeof line, script)) {
        line[strcspn(line, "\r\n")] = 0;
        Run(line);
    }
    fclose(script);
    fclose(g_out);
    return 0;
}
