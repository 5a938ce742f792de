// Test host for tallycast.dll: loads the library from its own folder (as the cores do, by
// name) and runs the commands of its command line in order, writing one result line each to
// the file after "-out":
//   init  alive  terminate                     -> init=N  alive=N
//   product:A:B p2sver:V:B p2pver:V:B user:L:H net:T   -> the setter's result
//   create:K finish:K error:K                  -> counters
//   p2s:TYPE:ARG:HEX   p2sfill:TYPE:ARG:N   p2snull:TYPE:ARG:N   -> p2s=R ms=T
//   p2spair:TYPE:ARG:HEX (the record from two threads at once) -> p2spair=R,R (sorted)
//   runtime:FILE (hex of the four blocks, 1,356 bytes)  runtimenull -> runtime=R
//   block:FIRST:LAST (binds UDP ports, held to the end)  sleep:MS
//   hammer:N (N rounds of terminate and init while another thread keeps calling in)
#include "tallycast.h"

#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

FILE* g_out = nullptr;

template <typename T> T Bind(HMODULE m, const char* name) {
    return reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

// Keeps empty parts and gives at least one, so main can read p[0] unchecked: "p2s:1:0:" becomes
// "p2s", "1", "0" and "".
std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t colon = text.find(':', start);
        parts.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) return parts;
        start = colon + 1;
    }
}

// Takes two digits at a time and drops an odd last one: "0900aa" gives 9, 0, 170, and "09a" gives
// just 9.
std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    return out;
}

std::string ReadFileText(const std::string& path) {
    std::string text;
    if (FILE* f = fopen(path.c_str(), "rb")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
        fclose(f);
    }
    return text;
}

// Base 0 accepts decimal and 0x forms, and a missing part counts as 0. A long has 32 bits on
// Windows, so strtol stops at 0x7FFFFFFF and the user command needs strtoul instead.
long Num(const std::vector<std::string>& p, size_t i) { return i < p.size() ? strtol(p[i].c_str(), nullptr, 0) : 0; }

// Calls from another thread while the main thread terminates and initialises again.
struct Hammer {
    Stat_Task_Create_Fn create;
    Stat_Runtime_P2P_Update_Fn runtime;
    Stat_Task_P2S_Fn p2s;
    Stat_IsAlive_Fn alive;
    volatile LONG stop;
    // Changed by the thread alone; main reads it after the thread has ended, so it needs no
    // interlocked access.
    LONG calls;
};

DWORD WINAPI HammerThread(void* argument) {
    auto* h = static_cast<Hammer*>(argument);
    static uint8_t blocks[1356];
    const uint8_t payload[] = {1, 0, 1, 0, 0, 1, 7};
    while (!InterlockedCompareExchange(&h->stop, 0, 0)) {
        h->create(1);
        // Each offset is the sum of the block sizes before it: 36, then 36 + 104 = 140, then 140 +
        // 1024 = 1164.
        h->runtime(blocks, blocks + 36, blocks + 140, blocks + 1164);
        h->alive();
        // A send can wait up to 600 ms for its answer, so it goes out on one round in 64, the
        // first included, and the quick calls fill the rest.
        if ((h->calls & 63) == 0) h->p2s(1, 0, payload, sizeof payload);
        ++h->calls;
    }
    return 0;
}

}  // namespace

// One record sent from two threads at once.
struct Pair {
    Stat_Task_P2S_Fn p2s;
    int type, argument;
    std::vector<uint8_t> payload;
    volatile LONG results[2];
    volatile LONG next;
};

DWORD WINAPI PairThread(void* argument) {
    Pair* p = static_cast<Pair*>(argument);
    // InterlockedIncrement gives the new value, so the first thread gets 1 - 1 = 0 and the second
    // 1, and neither writes the other's result.
    const LONG slot = InterlockedIncrement(&p->next) - 1;
    p->results[slot & 1] = p->p2s(p->type, p->argument, p->payload.data(), static_cast<int>(p->payload.size()));
    return 0;
}

int main(int argc, char** argv) {
    // The exit code tells how far the host came: 2 bad command line, 3 no output file, 4 library
    // not loaded, 5 an export missing, 0 all commands run.
    if (argc < 3 || std::string(argv[1]) != "-out") return 2;
    g_out = fopen(argv[2], "wb");
    if (!g_out) return 3;
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring folder(self);
    // Keeps the last backslash, so the library's name can be appended directly; the full path
    // makes the loader take the copy beside the host.
    folder.resize(folder.find_last_of(L'\\') + 1);
    HMODULE lib = LoadLibraryW((folder + L"tallycast.dll").c_str());
    if (!lib) {
        fprintf(g_out, "load=0\n");
        fclose(g_out);
        return 4;
    }
    auto init = Bind<Stat_Initialize_Fn>(lib, "Stat_Initialize");
    auto terminate = Bind<Stat_Terminate_Fn>(lib, "Stat_Terminate");
    auto alive = Bind<Stat_IsAlive_Fn>(lib, "Stat_IsAlive");
    auto product = Bind<Stat_Set_Product_Fn>(lib, "Stat_Set_Product");
    auto p2sVersion = Bind<Stat_Set_P2SVersion_Fn>(lib, "Stat_Set_P2SVersion");
    auto p2pVersion = Bind<Stat_Set_P2PVersion_Fn>(lib, "Stat_Set_P2PVersion");
    auto user = Bind<Stat_Set_P2P_UserID_Fn>(lib, "Stat_Set_P2P_UserID");
    auto net = Bind<Stat_Set_P2P_NetType_Fn>(lib, "Stat_Set_P2P_NetType");
    auto create = Bind<Stat_Task_Create_Fn>(lib, "Stat_Task_Create");
    auto finish = Bind<Stat_Task_Finish_Fn>(lib, "Stat_Task_Finish");
    auto error = Bind<Stat_Task_Error_Fn>(lib, "Stat_Task_Error");
    auto p2s = Bind<Stat_Task_P2S_Fn>(lib, "Stat_Task_P2S");
    auto runtime = Bind<Stat_Runtime_P2P_Update_Fn>(lib, "Stat_Runtime_P2P_Update");
    if (!init || !terminate || !alive || !product || !p2sVersion || !p2pVersion || !user || !net || !create ||
        !finish || !error || !p2s || !runtime) {
        fprintf(g_out, "bind=0\n");
        fclose(g_out);
        return 5;
    }
    // The block command opens sockets and may come before init, so the host starts Winsock for
    // itself.
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    std::vector<SOCKET> held;
    for (int i = 3; i < argc; ++i) {
        const std::vector<std::string> p = Split(argv[i]);
        const std::string& c = p[0];
        if (c == "init") {
            fprintf(g_out, "init=%d\n", init());
        } else if (c == "alive") {
            fprintf(g_out, "alive=%d\n", alive());
        } else if (c == "terminate") {
            terminate();
            fprintf(g_out, "terminate\n");
        } else if (c == "product") {
            fprintf(g_out, "product=%d\n", product(Num(p, 1), Num(p, 2)));
        } else if (c == "p2sver") {
            fprintf(g_out, "p2sver=%d\n", p2sVersion(Num(p, 1), Num(p, 2)));
        } else if (c == "p2pver") {
            fprintf(g_out, "p2pver=%d\n", p2pVersion(Num(p, 1), Num(p, 2)));
        } else if (c == "user") {
            fprintf(g_out, "user=%d\n", user(strtoul(p[1].c_str(), nullptr, 0), strtoul(p[2].c_str(), nullptr, 0)));
        } else if (c == "net") {
            fprintf(g_out, "net=%d\n", net(Num(p, 1)));
        } else if (c == "create" || c == "finish" || c == "error") {
            (c == "create" ? create : c == "finish" ? finish : error)(Num(p, 1));
            fprintf(g_out, "%s\n", c.c_str());
        } else if (c == "p2s" || c == "p2sfill" || c == "p2snull") {
            std::vector<uint8_t> payload;
            int length = 0;
            if (c == "p2s") {
                payload = FromHex(p.size() > 3 ? p[3] : "");
                length = static_cast<int>(payload.size());
            } else {
                length = Num(p, 3);
                // p2snull passes the length as given but not these bytes, so a null pointer can be
                // tried with a length above 0.
                payload.assign(length > 0 ? length : 1, 0x5A);
            }
            // Gives data() a real byte to point at while length stays 0, so that an empty payload
            // is not also a null one.
            if (payload.empty()) payload.push_back(0);
            const DWORD start = GetTickCount();
            const int r = p2s(Num(p, 1), Num(p, 2), c == "p2snull" ? nullptr : payload.data(), length);
            fprintf(g_out, "p2s=%d ms=%lu\n", r, GetTickCount() - start);
        } else if (c == "p2spair") {
            Pair pair{p2s, Num(p, 1), Num(p, 2), FromHex(p.size() > 3 ? p[3] : ""), {0, 0}, 0};
            HANDLE t[2];
            for (int k = 0; k < 2; ++k) t[k] = CreateThread(nullptr, 0, PairThread, &pair, 0, nullptr);
            WaitForMultipleObjects(2, t, TRUE, INFINITE);
            for (HANDLE h : t) CloseHandle(h);
            // Which thread gets the acknowledgement varies, so the smaller result goes first: one
            // success prints "0,1" either way.
            const LONG a = pair.results[0], b = pair.results[1];
            fprintf(g_out, "p2spair=%ld,%ld\n", a < b ? a : b, a < b ? b : a);
        } else if (c == "runtime") {
            const std::vector<uint8_t> blocks = FromHex(ReadFileText(std::string(argv[i]).substr(8)));  // a path holds ":"
            // The four pointers below cover 36 + 104 + 1024 + 192 = 1356 bytes, so a shorter file
            // must not reach the library.
            if (blocks.size() < 1356) {
                fprintf(g_out, "runtime=short\n");
                continue;
            }
            fprintf(g_out, "runtime=%d\n", runtime(&blocks[0], &blocks[36], &blocks[140], &blocks[1164]));
        } else if (c == "block") {
            int bound = 0;
            // Both ends count: 8001 to 8049 tries 49 ports. The address stays zero, which binds
            // each port on all local addresses, and a port that cannot be bound is left out of the
            // count.
            for (long port = Num(p, 1); port <= Num(p, 2); ++port) {
                SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
                sockaddr_in a = {};
                a.sin_family = AF_INET;
                a.sin_port = htons(static_cast<u_short>(port));
                if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                    held.push_back(s);
                    ++bound;
                } else {
                    closesocket(s);
                }
            }
            fprintf(g_out, "block=%d\n", bound);
        } else if (c == "hammer") {
            Hammer h{create, runtime, p2s, alive, 0, 0};
            HANDLE t = CreateThread(nullptr, 0, HammerThread, &h, 0, nullptr);
            int inits = 0;
            for (long round = 0; round < Num(p, 1); ++round) {
                // The thread gets 20 ms with the library running and, after terminate, 5 ms with
                // it stopped, so its calls meet both states.
                Sleep(20);
                terminate();
                Sleep(5);
                inits += init();
            }
            InterlockedExchange(&h.stop, 1);
            // h is a local that the thread still uses, so the wait must come before the branch
            // ends, even if a send holds it up.
            WaitForSingleObject(t, INFINITE);
            CloseHandle(t);
            fprintf(g_out, "hammer=%d calls=%s\n", inits, h.calls > 0 ? "some" : "none");
        } else if (c == "sleep") {
            // Writes no result line, so tests that count lines leave it out.
            Sleep(static_cast<DWORD>(Num(p, 1)));
        } else {
            fprintf(g_out, "unknown=%s\n", c.c_str());
        }
        // Flushing after a command keeps its line in the file even if a later one crashes or hangs
        // the host.
        fflush(g_out);
    }
    for (SOCKET s : held) closesocket(s);
    FreeLibrary(lib);
    // Written after the library is unloaded, so a crash in FreeLibrary shows as a missing last
    // line.
    fprintf(g_out, "end\n");
    fclose(g_out);
    return 0;
}
