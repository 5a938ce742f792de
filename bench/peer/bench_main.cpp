// bench_peer: measurements of the peer core's receive path under Wine.
//   bench_peer receive PORTFILE SECONDS  binds the main socket, writes its port to PORTFILE,
//                                        runs the scheduler's receive step (ReceiveBatch) and
//                                        prints the command packets dispatched and the seconds
//                                        from the first batch to the last
//   bench_peer latency COUNT             checksum (14) to hand answer (15) round trips
//                                        against the session, then the same datagram against a
//                                        bare Winsock echo; p50 and p99 in microseconds
//   bench_peer bare_receive PORTFILE COUNT  the plain baseline of a peer exchange: takes COUNT
//   bench_peer bare_send IP PORT COUNT      1,060-byte datagrams (one per KiB, as peers send
//                                        them) from a sender that keeps at most 128 of them
//                                        in flight, asked for by a 49-byte request per 16
//                                        received, as a peer connection does; the receiver
//                                        prints the datagrams taken and the seconds from the
//                                        first to the last
#include "peer_wire.h"
#include "pw_module.h"
#include "pw_session.h"
#include "pw_transport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

double Seconds(LARGE_INTEGER a, LARGE_INTEGER b) {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<double>(b.QuadPart - a.QuadPart) / f.QuadPart;
}

int Receive(const char* portFile, int seconds) {
    peerwire::BuildScrambleStream();
    pw::CSimpleUdpServer& main = pw::MainSocket();
    if (!main.StartSocketLibrary() || !main.Bind(0)) return 1;
    FILE* f = fopen(portFile, "wb");
    if (!f) return 1;
    fprintf(f, "%u\n", main.port());
    fclose(f);
    LARGE_INTEGER first = {}, last = {};
    bool started = false;
    const DWORD end = GetTickCount() + static_cast<DWORD>(seconds) * 1000;
    while (GetTickCount() < end) {
        // The scheduler's own receive step.
        if (pw::ReceiveBatch(30) <= 0) continue;
        if (!started) {
            QueryPerformanceCounter(&first);
            started = true;
        }
        QueryPerformanceCounter(&last);
    }
    printf("dispatched %llu\nseconds %.6f\n",
           static_cast<unsigned long long>(pw::St().current.counters[pw::kCommandPacketsIn]),
           started ? Seconds(first, last) : 0.0);
    return 0;
}

struct Server {
    SOCKET s;
    bool echo;
    volatile LONG stop;
};

DWORD WINAPI Serve(void* p) {
    auto* server = static_cast<Server*>(p);
    static uint8_t buffer[65536];
    while (!server->stop) {
        sockaddr_in from = {};
        int length = sizeof from;
        const int n = recvfrom(server->s, reinterpret_cast<char*>(buffer), sizeof buffer, 0,
                               reinterpret_cast<sockaddr*>(&from), &length);
        if (n <= 0) continue;
        if (server->echo)
            sendto(server->s, reinterpret_cast<char*>(buffer), n, 0, reinterpret_cast<sockaddr*>(&from), length);
        else
            pw::ProcessPacket(from, n, buffer);
    }
    return 0;
}

void Percentiles(const char* name, std::vector<double>& us) {
    std::sort(us.begin(), us.end());
    printf("%s_p50 %.1f\n%s_p99 %.1f\n", name, us[us.size() / 2], name, us[us.size() * 99 / 100]);
}

// Alternates between the two servers round trip by round trip, so that both meet the same
// machine load; the first 50 of each warm up.
void RoundTrips(uint16_t oursPort, uint16_t echoPort, const std::vector<uint8_t>& datagram, int count,
                std::vector<double>* ours, std::vector<double>* echo) {
    SOCKET c = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    DWORD timeout = 2000;
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    uint8_t answer[2048];
    for (int i = 0; i < 2 * (count + 50); ++i) {
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = inet_addr("127.0.0.1");
        to.sin_port = htons(i % 2 ? echoPort : oursPort);
        LARGE_INTEGER a, b;
        QueryPerformanceCounter(&a);
        sendto(c, reinterpret_cast<const char*>(datagram.data()), static_cast<int>(datagram.size()), 0,
               reinterpret_cast<sockaddr*>(&to), sizeof to);
        const int n = recv(c, reinterpret_cast<char*>(answer), sizeof answer, 0);
        QueryPerformanceCounter(&b);
        if (n > 0 && i >= 100) (i % 2 ? echo : ours)->push_back(Seconds(a, b) * 1e6);
    }
    closesocket(c);
}

int Latency(int count) {
    peerwire::BuildScrambleStream();
    pw::Cfg().uploadUserMax = 500;
    pw::CSimpleUdpServer& main = pw::MainSocket();
    if (!main.StartSocketLibrary() || !main.Bind(0)) return 1;
    // The benchmark's server thread blocks in recvfrom: no event selection here.
    WSAEventSelect(main.socket(), main.event(), 0);
    u_long blocking = 0;
    ioctlsocket(main.socket(), FIONBIO, &blocking);
    DWORD timeout = 200;
    setsockopt(main.socket(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    pw::Session();
    // A checksum request for a file that is not shared: answered with result 1.
    std::vector<uint8_t> request(20 + 35);
    peerwire::PutU16(request.data() + 20, 14);
    for (int i = 0; i < 16; ++i) request[22 + i] = static_cast<uint8_t>(i + 1);
    peerwire::HeaderFields f;
    peerwire::SealCommandPacket(request.data(), 35, f);

    SOCKET e = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    bind(e, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int length = sizeof a;
    getsockname(e, reinterpret_cast<sockaddr*>(&a), &length);
    setsockopt(e, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    int size = 1048576;  // the same buffers as the peer core's socket
    setsockopt(e, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof size);
    setsockopt(e, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);

    Server session{main.socket(), false, 0};
    Server echoServer{e, true, 0};
    HANDLE threads[2] = {CreateThread(nullptr, 0, Serve, &session, 0, nullptr),
                         CreateThread(nullptr, 0, Serve, &echoServer, 0, nullptr)};
    std::vector<double> ours, bare;
    RoundTrips(main.port(), ntohs(a.sin_port), request, count, &ours, &bare);
    session.stop = 1;
    echoServer.stop = 1;
    WaitForMultipleObjects(2, threads, TRUE, INFINITE);
    CloseHandle(threads[0]);
    CloseHandle(threads[1]);
    closesocket(e);
    if (ours.size() < 10 || bare.size() < 10) return 1;
    printf("answered %zu\necho_answered %zu\n", ours.size(), bare.size());
    Percentiles("ours", ours);
    Percentiles("echo", bare);
    return 0;
}

constexpr int kBareDatagram = 1060;
constexpr int kBareWindow = 128;
constexpr int kBareAsk = 16;

SOCKET BareSocket() {
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    int size = 1048576;  // the peer core's buffers
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof size);
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
    return s;
}

int BareReceive(const char* portFile, uint32_t count) {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    SOCKET s = BareSocket();
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
    int length = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
    FILE* f = fopen(portFile, "wb");
    if (!f) return 1;
    fprintf(f, "%u\n", ntohs(a.sin_port));
    fclose(f);
    DWORD timeout = 500;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    std::vector<uint8_t> seen(count, 0);
    uint8_t buffer[2048];
    uint32_t taken = 0, sinceAsk = 0, idle = 0;
    LARGE_INTEGER first = {}, last = {};
    sockaddr_in sender = {};
    bool haveSender = false;
    uint8_t ask[49] = {};
    while (taken < count && idle < 60) {
        sockaddr_in from = {};
        int fromLength = sizeof from;
        const int n = recvfrom(s, reinterpret_cast<char*>(buffer), sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from),
                               &fromLength);
        if (n <= 0) {
            // Lost datagrams leave the sender without requests: ask again.
            ++idle;
            if (haveSender)
                sendto(s, reinterpret_cast<const char*>(ask), sizeof ask, 0, reinterpret_cast<sockaddr*>(&sender),
                       sizeof sender);
            continue;
        }
        idle = 0;
        if (n != kBareDatagram) continue;
        if (!haveSender) {
            QueryPerformanceCounter(&first);
            sender = from;
            haveSender = true;
        }
        uint32_t index = 0;
        memcpy(&index, buffer + 30, 4);
        if (index < count && !seen[index]) {
            seen[index] = 1;
            ++taken;
            QueryPerformanceCounter(&last);
        }
        if (++sinceAsk == kBareAsk) {
            sinceAsk = 0;
            sendto(s, reinterpret_cast<const char*>(ask), sizeof ask, 0, reinterpret_cast<sockaddr*>(&from), fromLength);
        }
    }
    // The sender stops when told that all came.
    ask[0] = 1;
    for (int i = 0; i < 5 && haveSender; ++i)
        sendto(s, reinterpret_cast<const char*>(ask), sizeof ask, 0, reinterpret_cast<sockaddr*>(&sender), sizeof sender);
    printf("taken %u\nseconds %.6f\n", taken, haveSender ? Seconds(first, last) : 0.0);
    closesocket(s);
    return taken == count ? 0 : 1;
}

int BareSend(const char* ip, uint16_t port, uint32_t count) {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    SOCKET s = BareSocket();
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = inet_addr(ip);
    to.sin_port = htons(port);
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    uint8_t datagram[kBareDatagram];
    for (int i = 0; i < kBareDatagram; ++i) datagram[i] = static_cast<uint8_t>(i * 7);
    datagram[0] = 2;
    uint32_t next = 0, credit = kBareWindow;
    uint8_t buffer[2048];
    DWORD lastAnswer = GetTickCount();
    for (;;) {
        while (credit > 0) {
            const uint32_t index = next % count;
            memcpy(datagram + 30, &index, 4);
            if (sendto(s, reinterpret_cast<const char*>(datagram), sizeof datagram, 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof to) != kBareDatagram)
                break;
            ++next;
            --credit;
        }
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(s, &readable);
        timeval wait = {0, 100000};
        if (select(0, &readable, nullptr, nullptr, &wait) <= 0) {
            if (GetTickCount() - lastAnswer > 30000) break;
            continue;
        }
        const int n = recv(s, reinterpret_cast<char*>(buffer), sizeof buffer, 0);
        if (n != 49) continue;
        lastAnswer = GetTickCount();
        if (buffer[0] == 1) break;
        credit = std::min<uint32_t>(credit + kBareAsk, kBareWindow);
    }
    closesocket(s);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && !strcmp(argv[1], "bare_receive")) return BareReceive(argv[2], strtoul(argv[3], nullptr, 10));
    if (argc >= 5 && !strcmp(argv[1], "bare_send"))
        return BareSend(argv[2], static_cast<uint16_t>(atoi(argv[3])), strtoul(argv[4], nullptr, 10));
    if (argc >= 4 && !strcmp(argv[1], "receive")) return Receive(argv[2], atoi(argv[3]));
    if (argc >= 3 && !strcmp(argv[1], "latency")) return Latency(atoi(argv[2]));
    fprintf(stderr, "bench_peer receive PORTFILE SECONDS | latency COUNT\n");
    return 2;
}
