// End to end in real time: peer_host.exe with the real peerweave.dll and the tallycast
// stand-in in a program folder of its own, against a super-node set of
// tests/servers/supernode.py; and the framing both ways between C++ and Python.
#include "peer_wire.h"
#include "test_env.h"

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// One line of JSON to the super-node fixture, one line back.
class Control {
public:
    Control() {
        WSADATA d;
        WSAStartup(MAKEWORD(2, 2), &d);
        s_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = inet_addr("127.0.0.1");
        a.sin_port = htons(static_cast<u_short>(wltest::FixturePort(L"peer_supernode")));
        ok_ = a.sin_port != 0 && connect(s_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Control() {
        closesocket(s_);
        WSACleanup();
    }
    bool ok() const { return ok_; }
    std::string Ask(const std::string& json) {
        const std::string line = json + "\n";
        send(s_, line.c_str(), static_cast<int>(line.size()), 0);
        std::string answer;
        char c;
        while (recv(s_, &c, 1, 0) == 1 && c != '\n') answer += c;
        return answer;
    }

private:
    SOCKET s_ = INVALID_SOCKET;
    bool ok_ = false;
};

std::string Field(const std::string& json, const char* key) {
    const std::string k = std::string("\"") + key + "\": ";
    size_t at = json.find(k);
    if (at == std::string::npos) return "";
    at += k.size();
    if (json[at] == '"') return json.substr(at + 1, json.find('"', at + 1) - at - 1);
    return json.substr(at, json.find_first_of(",}]", at) - at);
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

TEST(PeerWireInterop, PacketsMadeInCppAndInPythonAreAcceptedBothWays) {
    Control control;
    ASSERT_TRUE(control.ok());
    const std::string set = control.Ask("{\"op\": \"new\", \"kind\": \"symmetric\", \"nodes\": 1}");
    const std::string number = Field(set, "set");
    ASSERT_FALSE(number.empty()) << set;
    const std::string foreign = Field(set, "foreign");
    peerwire::BuildScrambleStream();
    peerwire::UdpSocket s;
    ASSERT_TRUE(peerwire::CreateUdpSocket(&s));
    ASSERT_EQ(peerwire::BindUdpSocket(&s, 0, inet_addr("127.0.0.1")), peerwire::kBound);
    const uint16_t port = peerwire::BoundPort(s);
    // C++ to Python: a packet sealed here is opened there.
    std::vector<uint8_t> packet(20 + 12);
    peerwire::PutU16(packet.data() + 20, 97);
    for (int i = 2; i < 12; ++i) packet[20 + i] = static_cast<uint8_t>(i * 17);
    peerwire::HeaderFields f;
    f.userId = 0x1122334455667788ull;
    f.sequence = 9;
    const std::string plainPayload = Hex(std::vector<uint8_t>(packet.begin() + 20, packet.end()));
    peerwire::SealCommandPacket(packet.data(), 12, f);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = inet_addr(foreign.substr(0, foreign.find(':')).c_str());
    to.sin_port = htons(static_cast<u_short>(atoi(foreign.substr(foreign.find(':') + 1).c_str())));
    ASSERT_EQ(sendto(s.socket, reinterpret_cast<const char*>(packet.data()), 32, 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to),
              32);
    std::string journal;
    for (int i = 0; i < 300 && journal.find("\"code\": 97") == std::string::npos; ++i) {
        Sleep(20);
        journal = control.Ask("{\"op\": \"journal\", \"set\": " + number + "}");
    }
    EXPECT_NE(journal.find("\"user\": 1234605616436508552"), std::string::npos) << journal;
    EXPECT_NE(journal.find("\"seq\": 9"), std::string::npos);
    EXPECT_NE(journal.find("\"payload\": \"" + plainPayload + "\""), std::string::npos) << journal;
    // Python to C++: a command packet, a forged one and a data packet.
    const std::string me = "127.0.0.1:" + std::to_string(port);
    struct Case {
        std::string forge;
        bool command;
        bool accepted;
    };
    const Case cases[] = {{"", true, true}, {"bad_check", true, false}, {"", false, true}};
    for (const Case& c : cases) {
        std::string ask;
        if (c.command)
            ask = "{\"op\": \"send\", \"set\": " + number + ", \"from\": \"foreign\", \"to\": \"" + me +
                  "\", \"payload\": \"4700a1a2a3\", \"user\": 5, \"forge\": \"" + c.forge + "\"}";
        else
            ask = "{\"op\": \"send\", \"set\": " + number + ", \"from\": \"foreign\", \"to\": \"" + me +
                  "\", \"raw\": \"" + "DATA" + "\"}";
        if (!c.command) {
            // The data packet is built by peerwire.py's rule here, checked by the C++ side.
            std::vector<uint8_t> d(40);
            d[0] = 2;
            for (int i = 5; i < 40; ++i) d[i] = static_cast<uint8_t>(i);
            peerwire::PutU32(d.data() + 1, peerwire::PacketCheck(d.data() + 5, 35));
            ask.replace(ask.find("DATA"), 4, Hex(d));
        }
        ASSERT_NE(control.Ask(ask).find("sent"), std::string::npos);
        ASSERT_EQ(WaitForSingleObject(s.event, 30000), WAIT_OBJECT_0);
        uint8_t buffer[2048];
        const int n = recv(s.socket, reinterpret_cast<char*>(buffer), sizeof buffer, 0);
        ASSERT_GT(n, 0);
        if (c.command) {
            ASSERT_EQ(n, 25);
            EXPECT_EQ(peerwire::UnscramblePacket(buffer + 6, n - 6, peerwire::GetU32(buffer + 2)), c.accepted);
            if (c.accepted) {
                EXPECT_EQ(peerwire::GetU64(buffer + 6), 5u);
                EXPECT_EQ(peerwire::GetU16(buffer + 20), 0x47);
            }
        } else {
            EXPECT_EQ(peerwire::PacketCheck(buffer + 5, n - 5), peerwire::GetU32(buffer + 1));
        }
    }
    peerwire::CloseUdpSocket(&s);
    control.Ask("{\"op\": \"close\", \"set\": " + number + "}");
}

class PeerHost : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(temp_.path().empty());
        program_ = temp_.MakeFolder(L"program");
        for (const auto& file :
             {std::make_pair(PEERWEAVE_DLL, L"peerweave.dll"), std::make_pair(TALLYCAST_STANDIN_DLL, L"tallycast.dll"),
              std::make_pair(PEER_HOST_EXE, L"peer_host.exe")})
            ASSERT_TRUE(CopyFileW(file.first, (program_ + L"\\" + file.second).c_str(), FALSE)) << file.second;
    }

    std::vector<std::string> Run(const std::string& script) {
        const std::wstring scriptPath = temp_.Path(L"script.txt");
        const std::wstring outPath = temp_.Path(L"out.txt");
        EXPECT_TRUE(wltest::WriteWholeFile(scriptPath, script));
        SetEnvironmentVariableW(L"WARELOOM_TALLYCAST_JOURNAL", temp_.Path(L"tallycast.journal").c_str());
        const std::wstring command =
            L"\"" + program_ + L"\\peer_host.exe\" \"" + scriptPath + L"\" \"" + outPath + L"\"";
        EXPECT_EQ(wltest::RunProcess(command, 0, nullptr, 120000), 0u);
        SetEnvironmentVariableW(L"WARELOOM_TALLYCAST_JOURNAL", nullptr);
        std::string text;
        wltest::ReadWholeFile(outPath, &text);
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) lines.push_back(line);
        return lines;
    }

    std::string File(const wchar_t* name) {
        std::string text;
        wltest::ReadWholeFile(program_ + L"\\" + name, &text);
        return text;
    }

    wltest::TempFolder temp_;
    std::wstring program_;
};

TEST_F(PeerHost, LogsInTestsThePortRestrictedNatAndLogsOut) {
    Control control;
    ASSERT_TRUE(control.ok());
    const std::string set = control.Ask("{\"op\": \"new\", \"kind\": \"port_restricted\", \"nodes\": 3}");
    const std::string number = Field(set, "set");
    const std::string address = Field(set, "address");
    ASSERT_FALSE(address.empty()) << set;
    ASSERT_TRUE(wltest::WriteWholeFile(
        program_ + L"\\P2PCfg.ini", "[OthersSet]\r\nDebug=8\r\nLocalShareList=1\r\n[Servers]\r\nSuperNode=" + address +
                                        "\r\nRefHost=127.0.0.1\r\n"));
    const std::vector<std::string> out =
        Run("version\ninit\nwait_login 30000\nwait_nat 30000\nid\nsleep 1100\nnetinfo\nuninit\n");
    ASSERT_EQ(out.size(), 8u);
    EXPECT_EQ(out[0], "{\"op\":\"version\",\"version\":\"1.0.4.5\",\"build\":1005}");
    EXPECT_EQ(out[1], "{\"op\":\"init\",\"result\":1}");
    EXPECT_EQ(out[2], "{\"op\":\"wait_login\",\"ok\":true}");
    EXPECT_EQ(out[3], "{\"op\":\"wait_nat\",\"ok\":true}");
    const std::string& id = out[4];
    EXPECT_NE(id.find("\"result\":1"), std::string::npos) << id;
    EXPECT_NE(id.find("\"nat_kind\":3"), std::string::npos) << id;
    EXPECT_NE(id.find("\"public_ip\":\"127.0.0.1\""), std::string::npos) << id;

    EXPECT_NE(out[6].find("\"online\":1,\"size\":104"), std::string::npos) << out[6];
    const std::string journal = control.Ask("{\"op\": \"journal\", \"set\": " + number + "}");
    EXPECT_EQ(Count(journal, "\"at\": \"sn\", \"from\": \"127.0.0.1:"), 2u) << journal;  // register, query
    EXPECT_NE(journal.find("\"code\": 1,"), std::string::npos);
    EXPECT_NE(journal.find("\"code\": 10,"), std::string::npos);
    EXPECT_EQ(Count(journal, "\"code\": 3,"), 3u);
    EXPECT_EQ(Count(journal, "\"code\": 61,"), 3u);
    EXPECT_EQ(Count(journal, "\"code\": 67,"), 1u);
    EXPECT_EQ(Count(journal, "\"code\": 5,"), 3u);  // logout to every node
    // The NAT check came from a second port, not the main one.
    const std::string publicPort = Field(id, "public_port");
    const size_t check = journal.find("\"code\": 61,");
    ASSERT_NE(check, std::string::npos);
    const size_t from = journal.rfind("\"from\": \"", check);
    const std::string checkFrom = journal.substr(from + 9, journal.find('"', from + 9) - from - 9);
    EXPECT_NE(checkFrom, "127.0.0.1:" + publicPort);

    const std::string ini = File(L"P2PCfg.ini");
    EXPECT_NE(ini.find("UserID=" + std::to_string(700000 + atoi(number.c_str()))), std::string::npos) << ini;
    EXPECT_NE(ini.find("[Netcard]"), std::string::npos);
    EXPECT_NE(ini.find("wan_ip=127.0.0.1"), std::string::npos);
    const std::string log = File(L"p2p.log");
    EXPECT_NE(log.find("P2P init ok"), std::string::npos);
    EXPECT_NE(log.find("dns : " + address + " is " + address), std::string::npos);
    EXPECT_NE(log.find("reply register: userid:"), std::string::npos);
    EXPECT_NE(log.find("recv NAT_callme_test"), std::string::npos);
    EXPECT_NE(log.find("(PortRestricted)"), std::string::npos);
    EXPECT_NE(log.find("send logout: sp["), std::string::npos);
    EXPECT_NE(log.find("p2p_uninitialize ok."), std::string::npos);
    std::string stat;
    wltest::ReadWholeFile(temp_.Path(L"tallycast.journal"), &stat);
    EXPECT_NE(stat.find("Stat_Set_P2PVersion(0x05040001, 1005)"), std::string::npos) << stat.substr(0, 300);
    EXPECT_NE(stat.find("Stat_Set_P2P_UserID(" + std::to_string(700000 + atoi(number.c_str())) + ", 0)"),
              std::string::npos);
    EXPECT_NE(stat.find("Stat_Set_P2P_NetType(0x"), std::string::npos);
    EXPECT_NE(stat.find("Stat_Runtime_P2P_Update(24000000"), std::string::npos);

    // A second start in one process skips the host lookup and the register.
    const std::vector<std::string> again = Run("init\nwait_login 30000\nuninit\ninit\nwait_login 30000\nuninit\n");
    ASSERT_EQ(again.size(), 6u);
    EXPECT_EQ(again[4], "{\"op\":\"wait_login\",\"ok\":true}");
    const std::string log2 = File(L"p2p.log");
    EXPECT_EQ(log2.find("dns : " + address), std::string::npos) << log2;
    EXPECT_EQ(log2.find("send register"), std::string::npos);
    EXPECT_NE(log2.find("query spnode: cp[" + address + ":8000]"), std::string::npos) << log2;
    control.Ask("{\"op\": \"close\", \"set\": " + number + "}");
}

}  // namespace

namespace {

// The other kinds over real sockets: the probes reach the NAT-test socket, the answers go
// where they were asked for, and the result earned is the kind get_p2p_id reports.
TEST_F(PeerHost, EachNatKindEarnsItsResult) {
    Control control;
    ASSERT_TRUE(control.ok());
    struct Case {
        const char* kind;
        int natKind;
        const char* answer;  // what the super nodes' journal shows, or ""
    };
    const Case cases[] = {
        {"full_cone", 1, "\"at\": \"foreign\""}, {"restricted", 2, "\"at\": \"node1_probe\""}, {"symmetric", 4, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const std::string set =
            control.Ask(std::string("{\"op\": \"new\", \"kind\": \"") + c.kind + "\", \"nodes\": 2}");
        const std::string number = Field(set, "set");
        ASSERT_TRUE(wltest::WriteWholeFile(
            program_ + L"\\P2PCfg.ini",
            "[OthersSet]\r\nDebug=9\r\n[Servers]\r\nSuperNode=" + Field(set, "address") + "\r\nRefHost=127.0.0.1\r\n"));
        const std::vector<std::string> out = Run("init\nwait_nat 30000\nid\nuninit\n");
        ASSERT_EQ(out.size(), 4u);
        EXPECT_NE(out[2].find("\"nat_kind\":" + std::to_string(c.natKind)), std::string::npos) << out[2];
        const std::string journal = control.Ask("{\"op\": \"journal\", \"set\": " + number + "}");
        if (*c.answer) {
            EXPECT_NE(journal.find(c.answer), std::string::npos) << journal;
        }
        control.Ask("{\"op\": \"close\", \"set\": " + number + "}");
    }
}

}  // namespace
