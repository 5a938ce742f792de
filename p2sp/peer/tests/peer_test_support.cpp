/*
 * Runs the peer core inside the test process with virtual time and recorded traffic. A test fills
 * a payload, Deliver seals it and passes it straight to pw::ProcessPacket, and what the core sends
 * reaches Tap, which stores the raw and the unscrambled bytes until Take or TakeCode collects
 * them. The hooks are free functions and reach the running fixture through static pointers, which
 * SetUp fills and TearDown clears. StartScheduler has to run before Round, since it starts the
 * session and sets up the scheduler that Round then drives.
 */
#include "peer_test_support.h"

#include "p2s_file.h"
#include "pw_share.h"
#include "pw_task.h"
#include "pw_upload.h"

#include <cstring>

namespace peertest {

// Null outside SetUp to TearDown; Tap and FakeLookup test for that before they use the stores.
std::vector<Sent>* PeerCoreTest::sent_ = nullptr;
std::map<std::string, std::vector<uint32_t>>* PeerCoreTest::names_ = nullptr;

namespace {

int Tap(int kind, const uint8_t* data, int length, uint32_t ip, uint16_t port) {
    Sent s{kind, ip, port, std::vector<uint8_t>(data, data + length), {}};
    // A packet that is too short, starts with another byte or fails to unscramble keeps an empty
    // payload, so its code() is 0 and TakeCode passes over it.
    if (length >= 20 && data[0] == 1) {
        std::vector<uint8_t> plain(s.packet);
        // Bytes 0 to 5 are read as sent and the scrambled part starts at 6; the copy keeps
        // s.packet as it was on the wire.
        if (peerwire::UnscramblePacket(plain.data() + 6, plain.size() - 6, peerwire::GetU32(plain.data() + 2)))
            s.payload.assign(plain.begin() + 20, plain.end());
    }
    if (PeerCoreTest::sent_) PeerCoreTest::sent_->push_back(s);
    return length;
}

bool FakeLookup(const char* name, std::vector<uint32_t>* out) {
    auto* names = PeerCoreTest::names_;
    if (!names) return false;
    auto it = names->find(name);
    if (it == names->end()) return false;
    *out = it->second;
    // A name mapped to an empty list counts as a failed lookup.
    return !out->empty();
}

bool FakeAdapters(std::vector<p2s::AdapterEntry>* out) {
    out->push_back({"Loopback test adapter", "192.168.1.5", "192.168.1.1", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}});
    return true;
}

// Stored low byte first, this gives the bytes 02 00 01 00 that end the machine id in the register
// command.
uint32_t FakeSerial() { return 0x00010002; }

std::wstring g_systemFolder;
std::wstring FakeSystemFolder() { return g_systemFolder; }

}  // namespace

uint32_t Ip(const char* dotted) { return inet_addr(dotted); }

std::string ReadFileText(const std::wstring& path) {
    std::string text;
    wltest::ReadWholeFile(path, &text);
    return text;
}

std::vector<uint8_t> Seal(const std::vector<uint8_t>& payload, uint64_t userId, uint32_t sequence) {
    peerwire::BuildScrambleStream();
    std::vector<uint8_t> packet(20 + payload.size());
    memcpy(packet.data() + 20, payload.data(), payload.size());
    peerwire::HeaderFields f;
    f.userId = userId;
    f.sequence = sequence;
    peerwire::SealCommandPacket(packet.data(), static_cast<int>(payload.size()), f);
    return packet;
}

// The length includes the two code bytes, so it must be at least 2; the other bytes start as zero.
// The Put helpers check no bounds either.
std::vector<uint8_t> Payload(uint16_t code, size_t length) {
    std::vector<uint8_t> p(length);
    PutU16(p, 0, code);
    return p;
}
void PutU16(std::vector<uint8_t>& p, size_t at, uint16_t v) { peerwire::PutU16(p.data() + at, v); }
void PutU32(std::vector<uint8_t>& p, size_t at, uint32_t v) { peerwire::PutU32(p.data() + at, v); }
void PutU64(std::vector<uint8_t>& p, size_t at, uint64_t v) { peerwire::PutU64(p.data() + at, v); }
void PutIp(std::vector<uint8_t>& p, size_t at, const char* dotted) { peerwire::PutAddress(p.data() + at, Ip(dotted)); }

std::vector<uint8_t> SuperNodeList(const std::vector<std::pair<const char*, uint16_t>>& nodes, uint8_t format) {
    std::vector<uint8_t> p = Payload(11, 5 + 12 * nodes.size());
    p[2] = format;
    PutU16(p, 3, static_cast<uint16_t>(nodes.size()));
    for (size_t i = 0; i < nodes.size(); ++i) {
        // Entries of 12 bytes follow a 5-byte head: the second starts at 17, and three nodes make
        // 41 bytes.
        const size_t at = 5 + 12 * i;
        p[at] = 1;
        PutU32(p, at + 1, static_cast<uint32_t>(100 + i));
        PutIp(p, at + 5, nodes[i].first);
        PutU16(p, at + 9, nodes[i].second);
        p[at + 11] = 0x11;
    }
    return p;
}

void PeerCoreTest::SetUp() {
    ASSERT_FALSE(folder_.path().empty());
    appFolder_ = folder_.path() + L"\\";
    pw::ResetModuleForTests();
    pw::DeletePool();
    pw::DeleteShares();
    pw::DeleteSession();
    pw::SuperNodeAddress().clear();
    pw::SuperNodes().clear();
    pw::ResolvedSuperNodes().clear();
    pw::Look() = pw::Lookups();
    pw::S().appFolder = appFolder_;
    pw::S().superNodeHost = "sn.test";
    pw::S().refHost = "ref.test";
    namesStore_["sn.test"] = {Ip("127.0.8.1")};
    namesStore_["ref.test"] = {Ip("127.0.8.2")};
    sent_ = &sentStore_;
    names_ = &namesStore_;
    p2s::SetClock(&clock_);
    p2s::Hooks().lookup = FakeLookup;
    p2s::Hooks().adapters = FakeAdapters;
    p2s::Hooks().volumeSerial = FakeSerial;
    pw::Hooks().sendTap = Tap;
    pw::Hooks().processName = nullptr;
    systemFolder_ = appFolder_ + L"system\\";
    CreateDirectoryW(systemFolder_.c_str(), nullptr);
    g_systemFolder = systemFolder_;
    pw::Hooks().systemFolder = FakeSystemFolder;
    pw::ProcessBudget().SetLimit(0);
    peerwire::BuildScrambleStream();
}

// Can be followed by SetUp in the same test. Packets already recorded stay in sentStore_, so such
// a test has to Take them first.
void PeerCoreTest::TearDown() {
    pw::DeletePool();
    pw::DeleteShares();
    pw::NatSocket().Close();
    pw::NatSocket().EndSocketLibrary();
    pw::MainSocket().Close();
    pw::MainSocket().EndSocketLibrary();
    pw::DeleteSession();
    pw::UnbindStatistics();
    pw::CloseLog();
    // The hooks go back after the sockets and the session are gone, so a packet sent while closing
    // still ends in Tap.
    pw::Hooks() = pw::Seam();
    p2s::Hooks() = p2s::SystemHooks();
    p2s::SetClock(nullptr);
    sent_ = nullptr;
    names_ = nullptr;
}

void PeerCoreTest::Configure(const std::string& ini) {
    // Upload threads would wait on the virtual clock and move it: none unless the test asks.
    std::string text = "[OthersSet]\r\nDebug=8\r\n";
    // A plain text search: any mention of the key in the text leaves the count to the caller.
    if (ini.find("UploadThreadCount") == std::string::npos) text += "UploadThreadCount=0\r\n";
    text += ini;
    ASSERT_TRUE(wltest::WriteWholeFile(appFolder_ + L"P2PCfg.ini", text));
    pw::ReadConfiguration();
}

void PeerCoreTest::StartScheduler() {
    if (pw::Cfg().iniPath.empty()) Configure("");
    pw::Session().Start();
    pw::SchedulerSetup();
}

void PeerCoreTest::Round(uint32_t advanceMs) {
    clock_.Advance(advanceMs);
    pw::SchedulerRound(clock_.TickMs());
}

void PeerCoreTest::Deliver(const char* fromIp, uint16_t fromPort, const std::vector<uint8_t>& payload,
                           uint64_t userId) {
    const std::vector<uint8_t> packet = Seal(payload, userId);
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = Ip(fromIp);
    from.sin_port = htons(fromPort);
    pw::ProcessPacket(from, static_cast<int>(packet.size()), packet.data());
}

void PeerCoreTest::LogIn(int nodes, const char* publicIp, uint16_t publicPort) {
    StartScheduler();
    Round();  // host lookup, network reset, register
    std::vector<uint8_t> reply = Payload(2, 12);
    PutU64(reply, 2, 4242);
    PutU16(reply, 10, 7);
    Deliver("127.0.8.1", 8000, reply);
    Round();  // query
    // `nodes` must be 1 to 4: the table has four addresses, and the login reply below comes from
    // the first, which has to be listed.
    static const char* const kNodes[] = {"127.0.9.1", "127.0.9.2", "127.0.9.3", "127.0.9.4"};
    std::vector<std::pair<const char*, uint16_t>> list;
    for (int i = 0; i < nodes; ++i) list.emplace_back(kNodes[i], static_cast<uint16_t>(9001 + i));
    Deliver("127.0.8.1", 8000, SuperNodeList(list));
    Round();  // login
    std::vector<uint8_t> login = Payload(4, 15);
    PutIp(login, 3, publicIp);
    PutU16(login, 7, publicPort);
    PutU16(login, 13, 7);
    Deliver(kNodes[0], 9001, login);
    // A failed assertion leaves this helper but not the test that called it.
    ASSERT_EQ(pw::Session().state(), 5);
}

std::vector<Sent> PeerCoreTest::Take() {
    std::vector<Sent> out;
    out.swap(sentStore_);
    return out;
}

// Empties the whole store, so packets with other codes are lost too; use Take when a test needs
// several codes from one round.
std::vector<Sent> PeerCoreTest::TakeCode(uint16_t code) {
    std::vector<Sent> out;
    for (const Sent& s : Take())
        if (s.code() == code) out.push_back(s);
    return out;
}

std::string PeerCoreTest::LogText() {
    // The log is shared for reading; CreateFile's own buffering is none, so it is all there.
    return ReadFileText(appFolder_ + L"p2p.log");
}

}  // namespace peertest
