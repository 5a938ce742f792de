// The peer protocol's framing, shared by peerweave and tallycast: the 20-byte
// UdpPacketHeader, the packet check, the scramble stream and the UDP socket helpers.
// Packets are read and written as little-endian bytes at their offsets, never overlaid.
// tests/servers/peerwire.py mirrors the three fixed choices below; change both together.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace peerwire {

// Start value of the packet check's CRC register (the standard table, no final inversion).
constexpr uint32_t kCheckStart = 0x5A3C96E1u;
// Scramble stream byte i = byte (i & 3) of CRC table entry ((i * 7 + 13) & 255).
constexpr uint32_t kStreamMultiplier = 7;
constexpr uint32_t kStreamOffset = 13;
// The value a super node's keep-NAT-port reply (19) carries at payload offset 2.
constexpr uint32_t kKeepNatPortCheck = 0x1F2E3D4Cu;
// Scrambler of the share-list and statistics files (body only): byte i is XORed with stream
// byte ((key & 0xFFFF) + i + kFileScrambleOffset) mod 1,024, then rotated left by (i & 7).
constexpr uint32_t kFileScrambleOffset = 0x2A7;
constexpr int kFileHeaderSize = 12;
// Scrambles `body` in place with the file key; gives the check value of the plain body.
uint32_t ScrambleFileBody(uint8_t* body, size_t length, uint32_t key);
// Undoes ScrambleFileBody; true when the result's check value equals `check`.
bool UnscrambleFileBody(uint8_t* body, size_t length, uint32_t key, uint32_t check);

constexpr int kHeaderSize = 20;
constexpr int kMaxPacket = 1500;
constexpr int kMaxPayload = kMaxPacket - kHeaderSize;
constexpr int kMinDataPacket = 36;
constexpr int kStreamSize = 1024;

enum PacketType : uint8_t { kCommand = 1, kData = 2, kStatistics = 3 };

inline void PutU16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutU64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t GetU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t GetU64(const uint8_t* p) { return GetU32(p) | (static_cast<uint64_t>(GetU32(p + 4)) << 32); }
// IPv4 addresses travel in network order: the four bytes as they stand.
inline void PutAddress(uint8_t* p, uint32_t networkOrder) { memcpy(p, &networkOrder, 4); }
inline uint32_t GetAddress(const uint8_t* p) {
    uint32_t a;
    memcpy(&a, p, 4);
    return a;
}

// A payload read that treats bytes beyond the received length as 0.
class PayloadReader {
public:
    PayloadReader(const uint8_t* data, int length) : data_(data), length_(length < 0 ? 0 : length) {}
    uint8_t U8(int at) const { return Has(at, 1) ? data_[at] : 0; }
    uint16_t U16(int at) const { return static_cast<uint16_t>(U8(at) | (U8(at + 1) << 8)); }
    uint32_t U32(int at) const { return U16(at) | (static_cast<uint32_t>(U16(at + 2)) << 16); }
    uint64_t U64(int at) const { return U32(at) | (static_cast<uint64_t>(U32(at + 4)) << 32); }
    uint32_t Address(int at) const {
        uint8_t b[4] = {U8(at), U8(at + 1), U8(at + 2), U8(at + 3)};
        return GetAddress(b);
    }
    void Bytes(int at, uint8_t* out, int count) const {
        for (int i = 0; i < count; ++i) out[i] = U8(at + i);
    }
    int length() const { return length_; }

private:
    bool Has(int at, int n) const { return at >= 0 && static_cast<int64_t>(at) + n <= length_; }
    const uint8_t* data_;
    int length_;
};

const uint32_t* CrcTable();
// The packet check: the CRC register from kCheckStart over the bytes.
uint32_t PacketCheck(const uint8_t* data, size_t length);
// Fills the process-wide stream; idempotent, and called before any (un)scrambling.
void BuildScrambleStream();
const uint8_t* ScrambleStream();
// Gives the check value of the plaintext and scrambles it in place.
uint32_t ScramblePacket(uint8_t* data, size_t length);
// Unscrambles in place; true when the result's check value equals `check`.
bool UnscramblePacket(uint8_t* data, size_t length, uint32_t check);

struct HeaderFields {
    uint8_t type = kCommand;
    uint64_t userId = 0;
    uint32_t sequence = 0;
};
// Writes the header in front of a payload already at packet + 20 and scrambles bytes 6..end.
// `packet` holds 20 + payloadLength bytes.
void SealCommandPacket(uint8_t* packet, int payloadLength, const HeaderFields& fields);

// One IPv4 UDP socket with an auto-reset event selected for read readiness.
struct UdpSocket {
    SOCKET socket = 0;
    HANDLE event = nullptr;
};
bool CreateUdpSocket(UdpSocket* s);
enum BindResult { kBound = 0, kPortInUse = 1, kBindFailed = 2 };
// Binds any local address (or `address`, network order, when not 0) and the port.
int BindUdpSocket(UdpSocket* s, uint16_t port, uint32_t address = 0);
bool SetUdpSocketBuffers(UdpSocket* s);
void CloseUdpSocket(UdpSocket* s);
// The bound port, 0 when it cannot be read.
uint16_t BoundPort(const UdpSocket& s);

}  // namespace peerwire
