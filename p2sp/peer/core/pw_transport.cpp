/*
 * Carries the peers' UDP traffic over two process-wide sockets and counts it. On the way out
 * SendCommand seals a payload into a packet on the stack, numbers it and passes it to RawSend,
 * which filters unusable targets and calls SendTo; finished data packets enter at RawSend
 * directly. On the way in ProcessPacket checks length and checksum, unscrambles commands and hands
 * the result to Session().Dispatch. StartSocketLibrary has to succeed on a socket object before
 * SendCommand will use it, and Bind has to make the socket that SendTo sends on.
 */
#include "pw_transport.h"

#include "pw_module.h"
#include "pw_session.h"

#include <cstring>

namespace pw {
namespace {

CSimpleUdpServer g_main;
CSimpleUdpServer g_nat;
// Shared by both sockets, so the numbers seen on one of them may have gaps.
volatile LONG g_sequence = 0;

// One datagram on the stack: the header followed by the payload, and the peer's address.
class UdpPacket {
public:
    virtual ~UdpPacket() = default;
    virtual sockaddr_in* PeerAddress() { return &peer_; }
    virtual uint8_t* Start() { return buffer_; }
    virtual uint8_t* Detach() {
        payload_ = nullptr;
        return buffer_;
    }
    virtual int WholeLength() const { return length_ + peerwire::kHeaderSize; }

    // Points into this object's own buffer_; a copied UdpPacket would still point at its source,
    // so a packet has to stay where it was built.
    uint8_t* payload_ = buffer_ + peerwire::kHeaderSize;
    int length_ = 0;
    uint8_t buffer_[2048];
    sockaddr_in peer_ = {};
};

}  // namespace

CSimpleUdpServer& MainSocket() { return g_main; }
CSimpleUdpServer& NatSocket() {
    g_nat.kind = 1;
    return g_nat;
}

uint32_t PacketSequence() { return static_cast<uint32_t>(g_sequence); }

CSimpleUdpServer::CSimpleUdpServer() { InitializeCriticalSection(&sendLock_); }
CSimpleUdpServer::~CSimpleUdpServer() { DeleteCriticalSection(&sendLock_); }

int CSimpleUdpServer::SendTo(const uint8_t* data, int length, uint32_t ip, uint16_t port) {
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = ip;
    to.sin_port = htons(port);
    // A non-blocking UDP send is refused while the send buffer is full (and under Wine while
    // another send on the socket is under way, which the lock rules out). The lock covers one
    // sendto: a refused send waits outside it, yielding a few times, then for writability a
    // millisecond at a time, so that the other senders go on meanwhile.
    int r = SOCKET_ERROR;
    // Attempts 0 to 3 only yield; attempts 4 to 22 wait up to a millisecond each, which makes
    // about 19 ms; attempt 23 gives up and leaves WSAEWOULDBLOCK as the error.
    for (int attempt = 0; attempt < kSendTries; ++attempt) {
        EnterCriticalSection(&sendLock_);
        r = Hooks().sendTap ? Hooks().sendTap(kind, data, length, ip, port)
                            : sendto(sock_.socket, reinterpret_cast<const char*>(data), length, 0,
                                     reinterpret_cast<const sockaddr*>(&to), sizeof to);
        // Read before the lock is left, since that call may change the thread's last error; it is
        // set again on the way out so that the caller can still ask for it.
        const int error = r == SOCKET_ERROR ? WSAGetLastError() : 0;
        LeaveCriticalSection(&sendLock_);
        if (r != SOCKET_ERROR || error != WSAEWOULDBLOCK) {
            if (r == SOCKET_ERROR) WSASetLastError(error);
            break;
        }
        if (attempt + 1 == kSendTries) {
            WSASetLastError(error);
            break;
        }
        if (attempt < 4 || Hooks().sendTap || !sock_.socket) {
            Sleep(attempt < 4 ? 0 : 1);
            continue;
        }
        fd_set writable;
        FD_ZERO(&writable);
        FD_SET(sock_.socket, &writable);
        timeval wait = {0, 1000};
        if (select(0, nullptr, &writable, nullptr, &wait) == 0) continue;  // waited the millisecond
        // There is room, or select failed: another sender may take the room first, so this yields
        // and tries again without counting on it.
        Sleep(0);
    }
    return r;
}

bool CSimpleUdpServer::StartSocketLibrary() {
    // WSAStartup and WSACleanup have to balance, so the flag lets each object hold at most one
    // start.
    if (socketLibrary_) return true;
    WSADATA data;
    const int error = WSAStartup(MAKEWORD(2, 2), &data);
    if (error != 0) {
        Log(4, "X_SockInit() : %d\r\n", error);
        return false;
    }
    socketLibrary_ = true;
    return true;
}

void CSimpleUdpServer::EndSocketLibrary() {
    if (socketLibrary_) WSACleanup();
    socketLibrary_ = false;
}

bool CSimpleUdpServer::Bind(uint16_t port) {
    Close();
    port_ = port;
    // A busy port moves on by one with a fresh socket: from 5000 the last try is 5049. Port 0 lets
    // the system choose, and port_ then takes the number it gave.
    for (int round = 0; round < 50; ++round) {
        if (!peerwire::CreateUdpSocket(&sock_)) {
            Log(4, "create socket failed, error_code: %d\r\n", WSAGetLastError());
            return false;
        }
        const int r = peerwire::BindUdpSocket(&sock_, port_);
        if (port_ == 0) {
            if (r == peerwire::kBound) {
                port_ = peerwire::BoundPort(sock_);
                if (port_ != 0) break;
            }
            Close();
            continue;
        }
        if (r == peerwire::kBound) break;
        if (r == peerwire::kPortInUse) {
            ++port_;
            Close();
            continue;
        }
        Log(4, "CSimpleUdpServer::InitializeIocpEx  Bind(%d) failed, error_code:%d \r\n", port_, WSAGetLastError());
        Close();
        return false;
    }
    // Reached without a socket when all 50 rounds failed; this relies on Close having cleared
    // sock_.
    if (!sock_.socket) return false;
    peerwire::SetUdpSocketBuffers(&sock_);
    return true;
}

void CSimpleUdpServer::Close() { peerwire::CloseUdpSocket(&sock_); }

int RawSend(const uint8_t* data, int length, CSimpleUdpServer* socket, uint32_t ip, uint16_t port) {
    // A refused target returns 0 and is not counted as a failed send.
    if (ip == 0xFFFFFFFFu || port == 0 || length <= 0 || !data) return 0;
    const int r = socket->SendTo(data, length, ip, port);
    if (r <= 0) Count(kSendFailed, 1);
    return r;
}

// True means the packet was sealed and handed to RawSend, not that it left: the result of the send
// is ignored, and the outgoing counters have already been raised by then.
bool SendCommand(const uint8_t* payload, int length, CSimpleUdpServer* socket, uint32_t ip, uint16_t port) {
    if (!socket->hasSocketLibrary()) return false;
    if (length < 2 || length > peerwire::kMaxPayload) return false;
    CountCode(payload[0]);
    UdpPacket packet;
    memcpy(packet.payload_, payload, length);
    packet.length_ = length;
    peerwire::HeaderFields fields;
    fields.userId = Self().userId;
    // The atomic increment gives two threads sending at once different numbers; the first packet
    // gets 1.
    fields.sequence = static_cast<uint32_t>(InterlockedIncrement(&g_sequence));
    peerwire::SealCommandPacket(packet.Start(), length, fields);
    Count(kCommandBytesOut, static_cast<uint64_t>(packet.WholeLength()));
    Count(kCommandPacketsOut, 1);
    RawSend(packet.Start(), packet.WholeLength(), socket, ip, port);
    return true;
}

bool ProcessPacket(const sockaddr_in& from, int length, const uint8_t* datagram) {
    const uint32_t ip = from.sin_addr.s_addr;
    const uint16_t port = ntohs(from.sin_port);
    if (length < peerwire::kHeaderSize || length > peerwire::kMaxPacket) {
        Log(3, "CSimpleUdpServer::ProcessPacket收到一无效数据包, 包长%d \r\n", length);
        Count(kRefused, 1);
        return false;
    }
    const uint8_t type = datagram[0];
    if (type == peerwire::kCommand) {
        // Unscrambling works in place and the datagram is const, so a command is handled in a
        // copy. Bytes 2 to 5 hold the check and everything from byte 6 on is scrambled, including
        // the sender's user id, which is readable only after this step.
        UdpPacket packet;
        memcpy(packet.Start(), datagram, length);
        packet.length_ = length - peerwire::kHeaderSize;
        packet.peer_ = from;
        uint8_t* start = packet.Start();
        const uint32_t check = peerwire::GetU32(start + 2);
        if (!peerwire::UnscramblePacket(start + 6, static_cast<size_t>(length) - 6, check)) {
            Log(3, "收到命令包 crc error, len=%d from [%s:%d]\r\n", length, AddressText(ip).c_str(), port);
            Count(kRefused, 1);
            return false;
        }
        Count(kCommandBytesIn, static_cast<uint64_t>(length));
        Count(kCommandPacketsIn, 1);
        // A payload shorter than two bytes has no full code and is dispatched with code 0.
        const uint16_t code = packet.length_ >= 2 ? peerwire::GetU16(packet.payload_) : 0;
        if (packet.length_ >= 1) CountCode(packet.payload_[0]);
        Session().Dispatch(from, type, code, packet.payload_, packet.length_, peerwire::GetU64(start + 6));
        return true;
    }
    if (type == peerwire::kData) {
        Count(kDataBytesIn, static_cast<uint64_t>(length));
        Count(kDataPacketsIn, 1);
        if (length < peerwire::kMinDataPacket) return false;
        // The check in bytes 1 to 4 covers byte 5 to the end, just as SendRun computes it. Data is
        // not scrambled, so the datagram goes on without a copy.
        if (peerwire::PacketCheck(datagram + 5, static_cast<size_t>(length) - 5) != peerwire::GetU32(datagram + 1)) {
            Log(3, "收到数据包 crc error, len=%d from [%s:%d]\r\n", length, AddressText(ip).c_str(), port);
            Count(kRefused, 1);
            return false;
        }
        Session().Dispatch(from, type, 0, datagram, length, 0);
        return true;
    }
    return true;
}

}  // namespace pw
