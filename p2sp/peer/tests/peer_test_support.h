// In-process fixture of the peer core: virtual time, one fake adapter, fake host lookups and
// a tap that catches every datagram the node sends. Packets from "super nodes" are sealed
// here and handed to ProcessPacket.
#pragma once

#include "p2s_env.h"
#include "peer_wire.h"
#include "pw_module.h"
#include "pw_session.h"
#include "pw_transport.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace peertest {

struct Sent {
    int socketKind;  // 0 main, 1 NAT test
    uint32_t ip;
    uint16_t port;
    std::vector<uint8_t> packet;   // as sent
    std::vector<uint8_t> payload;  // unscrambled, from the command code on
    uint16_t code() const { return payload.size() >= 2 ? peerwire::GetU16(payload.data()) : 0; }
};

uint32_t Ip(const char* dotted);
std::string ReadFileText(const std::wstring& path);

// Seals a payload as a super node would (user id 0 unless given).
std::vector<uint8_t> Seal(const std::vector<uint8_t>& payload, uint64_t userId = 0, uint32_t sequence = 1);

class PeerCoreTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes P2PCfg.ini (plus `extra` lines) and reads it; Debug 8 unless the text sets it.
    void Configure(const std::string& ini);
    // Network set-up and the session's first state.
    void StartScheduler();
    // Moves virtual time and runs one scheduler round.
    void Round(uint32_t advanceMs = 30);
    void Deliver(const char* fromIp, uint16_t fromPort, const std::vector<uint8_t>& payload, uint64_t userId = 0);
    // Register, query, login: the node ends logged in with `nodes` listed super nodes
    // (127.0.9.1.. port 9001..) and the given public address.
    void LogIn(int nodes = 2, const char* publicIp = "127.0.0.1", uint16_t publicPort = 8500);
    std::vector<Sent> Take();  // what was sent since the last Take
    std::vector<Sent> TakeCode(uint16_t code);
    std::string LogText();
    uint64_t Refused() const { return pw::St().current.counters[pw::kRefused]; }

public:
    static std::vector<Sent>* sent_;
    static std::map<std::string, std::vector<uint32_t>>* names_;

protected:
    p2s::VirtualClock clock_{1000000};
    wltest::TempFolder folder_;
    std::wstring appFolder_;
    std::wstring systemFolder_;
    std::vector<Sent> sentStore_;
    std::map<std::string, std::vector<uint32_t>> namesStore_;
};

std::vector<uint8_t> SuperNodeList(const std::vector<std::pair<const char*, uint16_t>>& nodes, uint8_t format = 1);
std::vector<uint8_t> Payload(uint16_t code, size_t length);
void PutU16(std::vector<uint8_t>& p, size_t at, uint16_t v);
void PutU32(std::vector<uint8_t>& p, size_t at, uint32_t v);
void PutU64(std::vector<uint8_t>& p, size_t at, uint64_t v);
void PutIp(std::vector<uint8_t>& p, size_t at, const char* dotted);

}  // namespace peertest
