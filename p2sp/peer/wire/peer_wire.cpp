/*
 * Scrambles packets and file bodies, reverses that, and wraps the Winsock calls for one UDP
 * socket. A check value is taken over the plain bytes; for packets it also picks where in the
 * shared 1,024-byte stream the XOR begins, so the receiver needs it to reverse the step. File
 * bodies begin at a place taken from their key and add a rotation. The stream is zero until
 * BuildScrambleStream has run: the file functions call it themselves, the packet functions rely on
 * their caller.
 */
#include "peer_wire.h"

#include <mswsock.h>

#include <cstring>

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace peerwire {
namespace {

struct Tables {
    uint32_t crc[256];
    // slice[k][b]: the register after byte b followed by k zero bytes, for eight bytes a step.
    uint32_t slice[8][256];
    uint8_t stream[kStreamSize];
    volatile LONG streamBuilt = 0;
    Tables() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            crc[i] = c;
        }
        // A separate loop, since a slice entry can refer to any entry of crc, which must be
        // complete first.
        for (uint32_t i = 0; i < 256; ++i) {
            slice[0][i] = crc[i];
            for (int k = 1; k < 8; ++k) slice[k][i] = (slice[k - 1][i] >> 8) ^ crc[slice[k - 1][i] & 0xFF];
        }
        memset(stream, 0, sizeof stream);
    }
};

Tables& T() {
    static Tables tables;
    return tables;
}

void Xor(uint8_t* data, size_t length, uint32_t check) {
    const uint8_t* stream = T().stream;
    // The check modulo 1,024 gives the start: 0x5A3C96E1 begins at stream byte 737. A 32-bit wrap
    // of the sum changes nothing, as 2^32 is a multiple of 1,024.
    for (size_t i = 0; i < length; ++i) data[i] ^= stream[(check + i) % kStreamSize];
}

}  // namespace

const uint32_t* CrcTable() { return T().crc; }

uint32_t PacketCheck(const uint8_t* data, size_t length) {
    const Tables& t = T();
    uint32_t reg = kCheckStart;
    // Eight bytes a step (the same value as byte by byte): every data packet passes here.
    while (length >= 8) {
        // The register folds into the first four bytes only. Byte 0 has seven bytes after it in
        // the step, hence slice[7]; byte 7 has none, hence slice[0].
        const uint32_t lo = reg ^ (static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                                   static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24);
        reg = t.slice[7][lo & 0xFF] ^ t.slice[6][(lo >> 8) & 0xFF] ^ t.slice[5][(lo >> 16) & 0xFF] ^
              t.slice[4][lo >> 24] ^ t.slice[3][data[4]] ^ t.slice[2][data[5]] ^ t.slice[1][data[6]] ^
              t.slice[0][data[7]];
        data += 8;
        length -= 8;
    }
    // The last 0 to 7 bytes: a length of 20 makes two steps of eight and leaves four here. Empty
    // input returns kCheckStart.
    for (size_t i = 0; i < length; ++i) reg = t.crc[(reg ^ data[i]) & 0xFF] ^ (reg >> 8);
    return reg;
}

void BuildScrambleStream() {
    Tables& t = T();
    // Comparing and exchanging 0 with 0 is an atomic read. Threads that both see 0 write the same
    // bytes, and the flag is set only after the fill.
    if (InterlockedCompareExchange(&t.streamBuilt, 0, 0)) return;
    for (uint32_t i = 0; i < kStreamSize; ++i)
        t.stream[i] = static_cast<uint8_t>(t.crc[(i * kStreamMultiplier + kStreamOffset) & 255] >> (8 * (i & 3)));
    InterlockedExchange(&t.streamBuilt, 1);
}

const uint8_t* ScrambleStream() { return T().stream; }

uint32_t ScramblePacket(uint8_t* data, size_t length) {
    const uint32_t check = PacketCheck(data, length);
    Xor(data, length, check);
    return check;
}

bool UnscramblePacket(uint8_t* data, size_t length, uint32_t check) {
    // Comes first because the check covers the plain bytes. On a mismatch the data stays altered.
    Xor(data, length, check);
    return PacketCheck(data, length) == check;
}

void SealCommandPacket(uint8_t* packet, int payloadLength, const HeaderFields& fields) {
    packet[0] = fields.type;
    packet[1] = 1;
    PutU64(packet + 6, fields.userId);
    PutU32(packet + 14, fields.sequence);
    packet[18] = 1;
    packet[19] = 0;
    // Needs the fields above in place: the check covers the 14 bytes from 6 to 19 and the payload.
    // Bytes 0 to 5 stay unscrambled, so the receiver can read the type and the check.
    const uint32_t check = ScramblePacket(packet + 6, static_cast<size_t>(payloadLength) + 14);
    PutU32(packet + 2, check);
}

bool CreateUdpSocket(UdpSocket* s) {
    const SOCKET sock = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (sock == INVALID_SOCKET) return false;
    const HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!event) {
        closesocket(sock);
        return false;
    }
    // Also makes the socket non-blocking: a receive with nothing waiting fails with
    // WSAEWOULDBLOCK.
    WSAEventSelect(sock, event, FD_READ);
    // An ICMP "port unreachable" must not turn the next receive into WSAECONNRESET.
    BOOL report = FALSE;
    DWORD returned = 0;
    WSAIoctl(sock, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
    s->socket = sock;
    s->event = event;
    return true;
}

int BindUdpSocket(UdpSocket* s, uint16_t port, uint32_t address) {
    if (!s->socket) return kBindFailed;
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = address;
    if (bind(s->socket, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return kBound;
    return WSAGetLastError() == WSAEADDRINUSE ? kPortInUse : kBindFailed;
}

bool SetUdpSocketBuffers(UdpSocket* s) {
    if (!s->socket) return false;
    int size = 1048576;
    const bool send =
        setsockopt(s->socket, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof size) == 0;
    const bool recv =
        setsockopt(s->socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size) == 0;
    return send && recv;
}

void CloseUdpSocket(UdpSocket* s) {
    if (!s->socket) return;
    if (s->event) {
        WSAEventSelect(s->socket, s->event, 0);
        CloseHandle(s->event);
        s->event = nullptr;
    }
    closesocket(s->socket);
    // 0 marks "no socket" for the helpers here, so a second close does nothing.
    s->socket = 0;
}

uint16_t BoundPort(const UdpSocket& s) {
    sockaddr_in a = {};
    int length = sizeof a;
    if (!s.socket || getsockname(s.socket, reinterpret_cast<sockaddr*>(&a), &length) != 0) return 0;
    return ntohs(a.sin_port);
}

namespace {
inline uint8_t RotateLeft(uint8_t b, unsigned n) {
    n &= 7;
    return n ? static_cast<uint8_t>((b << n) | (b >> (8 - n))) : b;
}
}  // namespace

uint32_t ScrambleFileBody(uint8_t* body, size_t length, uint32_t key) {
    BuildScrambleStream();
    const uint32_t check = PacketCheck(body, length);
    const uint8_t* stream = ScrambleStream();
    // With key 0x00010005 the start is 5 + 679 = 684, and body byte 340 wraps to stream byte 0.
    const size_t start = (key & 0xFFFFu) + kFileScrambleOffset;
    for (size_t i = 0; i < length; ++i) {
        const uint8_t x = static_cast<uint8_t>(body[i] ^ stream[(start + i) % kStreamSize]);
        body[i] = RotateLeft(x, static_cast<unsigned>(i & 7));
    }
    return check;
}

bool UnscrambleFileBody(uint8_t* body, size_t length, uint32_t key, uint32_t check) {
    BuildScrambleStream();
    const uint8_t* stream = ScrambleStream();
    const size_t start = (key & 0xFFFFu) + kFileScrambleOffset;
    for (size_t i = 0; i < length; ++i) {
        // The reverse order: rotate back, then XOR. Byte 3 was turned left by 3, so 5 more
        // complete the 8; byte 0 gives 8 & 7 = 0.
        const uint8_t x = RotateLeft(body[i], static_cast<unsigned>((8 - (i & 7)) & 7));
        body[i] = static_cast<uint8_t>(x ^ stream[(start + i) % kStreamSize]);
    }
    return PacketCheck(body, length) == check;
}

}  // namespace peerwire
