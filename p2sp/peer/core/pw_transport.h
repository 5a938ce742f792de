// The UDP transport: the two sockets, the command-packet send path and ProcessPacket.
// Receipt and dispatch run on the scheduler thread; the raw send is also used by the upload
// threads. Nothing on these paths allocates.
#pragma once

#include "peer_wire.h"

#include <cstdint>

namespace pw {

// The peer's records are written and read with the wire's little-endian helpers.
using peerwire::GetU16;
using peerwire::GetU32;
using peerwire::GetU64;
using peerwire::PayloadReader;
using peerwire::PutAddress;
using peerwire::PutU16;
using peerwire::PutU32;
using peerwire::PutU64;

class CSimpleUdpServer {
public:
    CSimpleUdpServer();
    ~CSimpleUdpServer();
    CSimpleUdpServer(const CSimpleUdpServer&) = delete;
    CSimpleUdpServer& operator=(const CSimpleUdpServer&) = delete;
    // Makes the socket and binds it (up to 50 ports upward from `port`; 0 = any free one).
    bool Bind(uint16_t port);
    void Close();
    // Starts the socket library for this object (the "session object").
    bool StartSocketLibrary();
    void EndSocketLibrary();
    bool hasSocketLibrary() const { return socketLibrary_; }
    SOCKET socket() const { return sock_.socket; }
    HANDLE event() const { return sock_.event; }
    uint16_t port() const { return port_; }
    int kind = 0;  // 0 main, 1 NAT test
    // One datagram to ip:port (network order, host order); the result of sendto (or of the
    // test hooks' send tap). The upload threads and the scheduler send on one socket: sendto
    // calls are taken one at a time, and one the socket refuses for now (WSAEWOULDBLOCK) is
    // tried again for up to about 20 ms, waiting outside the lock, since a lost data packet
    // costs its requester a resend timeout of several hundred milliseconds.
    int SendTo(const uint8_t* data, int length, uint32_t ip, uint16_t port);
    static constexpr int kSendTries = 24;

private:
    peerwire::UdpSocket sock_;
    CRITICAL_SECTION sendLock_;
    bool socketLibrary_ = false;
    uint16_t port_ = 0;
};

CSimpleUdpServer& MainSocket();
CSimpleUdpServer& NatSocket();

// Sends one command packet (payload starts with the command code).
bool SendCommand(const uint8_t* payload, int length, CSimpleUdpServer* socket, uint32_t ip, uint16_t port);
int RawSend(const uint8_t* data, int length, CSimpleUdpServer* socket, uint32_t ip, uint16_t port);
// Checks one received datagram and hands it to the session; true when dispatched.
bool ProcessPacket(const sockaddr_in& from, int length, const uint8_t* datagram);
// The module's packet counter (the last sequence number sent).
uint32_t PacketSequence();

}  // namespace pw
