// End to end in real time: peer_host.exe with the real peerweave.dll and the tallycast
// stand-in in a program folder of its own, against a super-node set of
// tests/servers/supernode.py; and the framing both ways between C++ and Python.
#include "peer_wire.h"
#include "pw_module.h"
#include "pw_share.h"
#include "supernode_control.h"
#include "test_env.h"

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <thread>
#include <string>
#include <vector>

namespace {

using peertest::Control;
using peertest::Field;

// Counts matches that may overlap, since each search resumes one character after the last hit:
// "aa" is found twice in "aaa". The tests use it on journal text to turn a packet code into a
// number of packets.
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Two lower-case digits a byte, high half first, so 0x47 gives "47". The case matters: the result
// is compared as plain text with the hex in the super nodes' answers.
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
    // The answer carries the set's number and the address of its "foreign" socket. The number is
    // kept as text because it is pasted unquoted into each later request for this set.
    const std::string set = control.Ask("{\"op\": \"new\", \"kind\": \"symmetric\", \"nodes\": 1}");
    const std::string number = Field(set, "set");
    ASSERT_FALSE(number.empty()) << set;
    const std::string foreign = Field(set, "foreign");
    peerwire::BuildScrambleStream();
    peerwire::UdpSocket s;
    ASSERT_TRUE(peerwire::CreateUdpSocket(&s));
    // Port 0 lets the system choose a free port, so parallel runs do not collide. BoundPort then
    // tells which one it was, and the Python side is given it as the target.
    ASSERT_EQ(peerwire::BindUdpSocket(&s, 0, inet_addr("127.0.0.1")), peerwire::kBound);
    const uint16_t port = peerwire::BoundPort(s);
    // C++ to Python: a packet sealed here is opened there.
    std::vector<uint8_t> packet(20 + 12);
    // The packet is 20 bytes of header and 12 of payload, and the payload opens with the 16-bit
    // code. 97 is the code the journal poll below looks for. The ten bytes after it run 0x22, 0x33
    // up to 0xbb, so a shifted or swapped byte would show in the comparison.
    peerwire::PutU16(packet.data() + 20, 97);
    for (int i = 2; i < 12; ++i) packet[20 + i] = static_cast<uint8_t>(i * 17);
    peerwire::HeaderFields f;
    f.userId = 0x1122334455667788ull;
    f.sequence = 9;
    // The payload's hex has to be taken before sealing, because SealCommandPacket is handed this
    // same buffer to work on. Afterwards the bytes could no longer serve as the plain text to
    // compare with.
    const std::string plainPayload = Hex(std::vector<uint8_t>(packet.begin() + 20, packet.end()));
    peerwire::SealCommandPacket(packet.data(), 12, f);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    // The foreign address is one "ip:port" string, split at its colon: the text before it goes to
    // inet_addr, the text after it through atoi and htons.
    to.sin_addr.s_addr = inet_addr(foreign.substr(0, foreign.find(':')).c_str());
    to.sin_port = htons(static_cast<u_short>(atoi(foreign.substr(foreign.find(':') + 1).c_str())));
    ASSERT_EQ(sendto(s.socket, reinterpret_cast<const char*>(packet.data()), 32, 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to),
              32);
    std::string journal;
    // The datagram arrives on its own time, so the journal is polled every 20 ms for up to 300
    // rounds, at least 6 seconds. Running out is not an error here; the checks after the loop fail
    // and print the journal.
    for (int i = 0; i < 300 && journal.find("\"code\": 97") == std::string::npos; ++i) {
        Sleep(20);
        journal = control.Ask("{\"op\": \"journal\", \"set\": " + number + "}");
    }
    // 1234605616436508552 is 0x1122334455667788 in decimal, the user id set above. Its eight bytes
    // all differ, so a wrong byte order or a cut to 32 bits would give another number.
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
    // A good command packet must pass, the same command with a spoilt check must be refused, and a
    // data packet goes through the other check. The forged one still has to arrive, so that
    // refusal is told apart from loss.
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
            // A data packet here has 2 in byte 0, the check in bytes 1 to 4, and the checked part
            // from byte 5 to the end: 35 of the 40 bytes. The check is computed last because it
            // covers the bytes filled in just before.
            d[0] = 2;
            for (int i = 5; i < 40; ++i) d[i] = static_cast<uint8_t>(i);
            peerwire::PutU32(d.data() + 1, peerwire::PacketCheck(d.data() + 5, 35));
            // DATA in the request is only a placeholder. It is upper case and occurs nowhere else
            // in the text, so the first match is the right one.
            ask.replace(ask.find("DATA"), 4, Hex(d));
        }
        ASSERT_NE(control.Ask(ask).find("sent"), std::string::npos);
        // Waiting for the socket's event bounds the test at 30 seconds if the packet gets lost,
        // and recv is reached only after the event was signalled.
        ASSERT_EQ(WaitForSingleObject(s.event, 30000), WAIT_OBJECT_0);
        uint8_t buffer[2048];
        const int n = recv(s.socket, reinterpret_cast<char*>(buffer), sizeof buffer, 0);
        ASSERT_GT(n, 0);
        if (c.command) {
            // 25 is the 20-byte header plus the five payload bytes 47 00 a1 a2 a3. The fixed
            // offsets read below rely on this length.
            ASSERT_EQ(n, 25);
            // The check sits in bytes 2 to 5 and covers everything from byte 6 on, 19 bytes here.
            // The call works in the buffer itself, so the user id at 6 and the code at 20 are
            // readable only after it. The code's bytes 47 00 read as 0x47, low byte first.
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
        // The files are copied under the names they are expected to have in the program folder,
        // whatever their build paths are. A failed copy ends SetUp with a fatal failure naming the
        // file, and the test body is then not run.
        for (const auto& file :
             {std::make_pair(PEERWEAVE_DLL, L"peerweave.dll"), std::make_pair(TALLYCAST_STANDIN_DLL, L"tallycast.dll"),
              std::make_pair(PEER_HOST_EXE, L"peer_host.exe")})
            ASSERT_TRUE(CopyFileW(file.first, (program_ + L"\\" + file.second).c_str(), FALSE)) << file.second;
    }

    // The script goes in through a file and the answers come back through another, so the test
    // sees nothing until the process has ended. EXPECT is used because the fatal ASSERT forms
    // cannot stand in a function that returns a value.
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
        return wltest::SplitLines(text);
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
    // The ini must be in place before the host starts. It names only the set's own address and
    // loopback, and has no UserID, so that the id found in the file afterwards can only have come
    // from the registration.
    ASSERT_TRUE(wltest::WriteWholeFile(
        program_ + L"\\P2PCfg.ini", "[OthersSet]\r\nDebug=8\r\nLocalShareList=1\r\n[Servers]\r\nSuperNode=" + address +
                                        "\r\nRefHost=127.0.0.1\r\n"));
    const std::vector<std::string> out =
        Run("version\ninit\nwait_login 30000\nwait_nat 30000\nid\nsleep 1100\nnetinfo\nuninit\n");
    // Each script command gives one output line, so eight commands make eight lines and an index
    // below is the command's position: out[4] is "id", out[6] is "netinfo". The assertion also
    // keeps those indexes in range.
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
    // The comma belongs to the pattern: without it "code": 1 would also match "code": 10, and the
    // register could be missing unnoticed.
    EXPECT_NE(journal.find("\"code\": 1,"), std::string::npos);
    EXPECT_NE(journal.find("\"code\": 10,"), std::string::npos);
    // The set was made with three nodes, so a count of 3 means one packet of that code for each
    // node.
    EXPECT_EQ(Count(journal, "\"code\": 3,"), 3u);
    EXPECT_EQ(Count(journal, "\"code\": 61,"), 3u);
    EXPECT_EQ(Count(journal, "\"code\": 67,"), 1u);
    EXPECT_EQ(Count(journal, "\"code\": 5,"), 3u);  // logout to every node
    // The NAT check came from a second port, not the main one.
    const std::string publicPort = Field(id, "public_port");
    const size_t check = journal.find("\"code\": 61,");
    ASSERT_NE(check, std::string::npos);
    // Finds the sender of that packet by searching back from its code to the nearest "from", which
    // stands before the code in the same record. The 9 is the length of the text before the
    // address, and the address runs to the next quote.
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
    // Six commands give six lines, so again[4] is the wait_login of the second start.
    ASSERT_EQ(again.size(), 6u);
    EXPECT_EQ(again[4], "{\"op\":\"wait_login\",\"ok\":true}");
    const std::string log2 = File(L"p2p.log");
    // The first Run did leave a "dns :" line in this log, as checked above. Its absence now also
    // shows that the log was begun anew since, so only the later start is being judged.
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
    // The port-restricted kind, result 3, has its own test above; these three complete the range 1
    // to 4.
    Control control;
    ASSERT_TRUE(control.ok());
    struct Case {
        const char* kind;
        int natKind;
        const char* answer;  // what the super nodes' journal shows, or ""
    };
    // The answer text is where the journal must show traffic for that kind: the foreign address
    // for a full cone, another node's probe socket for a restricted one. The symmetric case has an
    // empty text, and its journal is not examined.
    const Case cases[] = {
        {"full_cone", 1, "\"at\": \"foreign\""}, {"restricted", 2, "\"at\": \"node1_probe\""}, {"symmetric", 4, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const std::string set =
            control.Ask(std::string("{\"op\": \"new\", \"kind\": \"") + c.kind + "\", \"nodes\": 2}");
        const std::string number = Field(set, "set");
        // The ini is written again in every round. The host saves the user id it was given there,
        // and a saved id from the previous round would belong to a set that is already closed.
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

namespace {

// Two host processes in real time over the real DLL: one shares a file, the other fetches it
// through its peer task, with the nodes behind the script's simulated NATs.
class PeerExchange : public PeerHost {
protected:
    // Copies from the folder SetUp filled, so each peer gets its own ini, log and share list. Two
    // hosts in one folder would write over each other's files.
    std::wstring NewProgram(const wchar_t* name, const std::string& ini) {
        const std::wstring folder = temp_.MakeFolder(name);
        for (const wchar_t* file : {L"peerweave.dll", L"tallycast.dll", L"peer_host.exe"})
            EXPECT_TRUE(CopyFileW((program_ + L"\\" + file).c_str(), (folder + L"\\" + file).c_str(), FALSE));
        EXPECT_TRUE(wltest::WriteWholeFile(folder + L"\\P2PCfg.ini", ini));
        return folder;
    }
    // Debug 8 also logs the level-1 lines (finish ranges, call-mes).
    static std::string Ini(const std::string& address, int user, int debug = 9) {
        // The user id is fixed in advance, unlike in the login test, because the simulated NATs,
        // the scripted peers and the upload list checks all refer to peers by this number.
        return "[OthersSet]\r\nDebug=" + std::to_string(debug) + "\r\nLocalShareList=1\r\n[AdvanceSet]\r\nUserID=" + std::to_string(user) +
               "\r\n[Servers]\r\nSuperNode=" + address + "\r\nRefHost=127.0.0.1\r\n";
    }
    // Runs a script in `folder`; its output lines.
    std::vector<std::string> RunIn(const std::wstring& folder, const std::string& script, const wchar_t* tag) {
        // The tag names the script, the output and the journal alike, so a second run in the same
        // folder, a2 after a1, leaves the first run's files readable.
        const std::wstring scriptPath = folder + L"\\" + tag + L".txt";
        const std::wstring outPath = folder + L"\\" + tag + L".out";
        EXPECT_TRUE(wltest::WriteWholeFile(scriptPath, script));
        const std::wstring command = L"\"" + folder + L"\\peer_host.exe\" \"" + scriptPath + L"\" \"" + outPath +
                                     L"\" \"" + folder + L"\\" + tag + L".journal\"";
        // The limit lies above the longest single wait in the scripts, the 150 seconds of
        // wait_file, so that a flag which never comes ends in the script's own timeout before the
        // process is given up.
        EXPECT_EQ(wltest::RunProcess(command, 0, nullptr, 170000), 0u);
        std::string text;
        wltest::ReadWholeFile(outPath, &text);
        return wltest::SplitLines(text);
    }
    static std::string Ansi(const std::wstring& w) { return wltest::Utf8(w); }
    // Returns the first output line of that command, or an empty string if there is none, which
    // then fails the caller's check. The closing quote in the pattern keeps "wait_event" from
    // matching a longer name that begins the same way.
    static std::string Line(const std::vector<std::string>& lines, const char* op) {
        for (const std::string& l : lines)
            if (l.find(std::string("\"op\":\"") + op + "\"") != std::string::npos) return l;
        return "";
    }
    // Each byte depends only on its offset, so a test can rebuild the same content from the size
    // alone, as the VO test does for a file no real host shared. The content is returned as well,
    // for comparing with what was fetched.
    std::string MakeShared(const std::wstring& path, size_t size) {
        std::string data(size, '\0');
        for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(peertest::PatternByte(i));
        EXPECT_TRUE(wltest::WriteWholeFile(path, data));
        return data;
    }
    // A in `a` shares a file of `size` bytes of the pattern (after its NAT check when
    // `waitNat`), waits until the test calls Finish, then runs `tail`. Started on a thread and
    // returned once A has shared the file; its output lines land in `out`.
    std::thread StartSharer(const std::wstring& a, size_t size, bool waitNat, const std::string& tail,
                            std::vector<std::string>* out, std::string* content = nullptr,
                            const std::string& hash = std::string()) {
        const std::string data = MakeShared(a + L"\\x.bin", size);
        if (content) *content = data;
        // The flag must be gone before the script starts, or its wait_file would return at once
        // and the sharer would leave before anybody fetched. done_ is also read by the VO test's
        // fetching script, so that script may only be built after this call.
        done_ = temp_.Path(L"done.flag");
        DeleteFileW(done_.c_str());
        const std::string script = std::string("init\nwait_login 30000\n") + (waitNat ? "wait_nat 30000\n" : "") +
                                   "share " + Ansi(a + L"\\x.bin") + " " + std::to_string(size) + " " +
                                   (hash.empty() ? hash_ : hash) +
                                   "\nwait_file " + Ansi(done_) + " 150000\n" + tail;
        // The folder and the script are copied into the thread because this function returns while
        // it runs. The vector behind out and the fixture are only referred to, so both must
        // outlive the thread until Finish joins it.
        std::thread sharer([this, a, script, out] { *out = RunIn(a, script, L"a1"); });
        // Reads the output file while the host is still running and looks for the answer to
        // "share". Without this wait a fetcher could ask the nodes for sources before there was
        // one. A timeout is recorded as a failure, but the thread is still returned for joining.
        EXPECT_TRUE(wltest::WaitFor(
            [&] {
                std::string text;
                wltest::ReadWholeFile(a + L"\\a1.out", &text);
                return text.find("\"op\":\"share\"") != std::string::npos;
            },
            60000))
            << "A never shared its file";
        return sharer;
    }
    // Writing the flag ends the script's wait_file and lets its tail run; the join then waits for
    // the process to end. The order cannot be swapped: joining first would block until wait_file
    // timed out.
    void Finish(std::thread* sharer) {
        wltest::WriteWholeFile(done_, "1");
        sharer->join();
    }
    // B's script: a task for the shared file with `voMode`, written to x.part, then `tail`.
    std::string FetchScript(const std::wstring& b, size_t size, int voMode, bool waitNat, const std::string& tail) {
        // The last argument of "task" is the target file, x.part in B's folder, which the tests
        // read back when the task is done. With waitNat the NAT kind is settled before the task
        // begins.
        return std::string("init\nwait_login 30000\n") + (waitNat ? "wait_nat 30000\n" : "") + "task " + hash_ + " " +
               std::to_string(size) + " " + std::to_string(voMode) + " " + Ansi(b + L"\\x.part") + "\n" + tail;
    }
    // What came back to one scripted peer, by command code ("data": data packets).
    static std::string Received(Control& control, const std::string& number, const char* user) {
        const std::string log = control.Ask("{\"op\": \"peerlog\", \"set\": " + number + "}");
        // The colon and brace make this match the peer's own entry and not a mention of the number
        // as a value in another peer's record. A peer that is not listed gives an empty string.
        const size_t at = log.find(std::string("\"") + user + "\": {");
        if (at == std::string::npos) return std::string();
        // The peer's object ends where the next peer's begins, or with the whole answer.
        const size_t next = log.find("}, \"", at);
        return log.substr(at, next == std::string::npos ? std::string::npos : next - at + 1);
    }
    // An identifier only: tests share files of several sizes under this one value, so it is not a
    // digest of the content. What ties sharer, fetcher and scripted peers together is that all of
    // them name it.
    const std::string hash_ = "00112233445566778899AABBCCDDEEF1";
    std::wstring done_;
};

// The real NAT checks run first on both sides, then B fetches 4 MiB from A. The tail of A's script
// runs only after B has ended, so its upload list shows the complete transfer.
TEST_F(PeerExchange, AFileCrossesTwoNatsAndTheSharerKeepsItsUploadCount) {
    Control control;
    ASSERT_TRUE(control.ok());
    // The "box" entries give each user id a simulated NAT of its own. They must agree with the
    // UserID written to each program's ini.
    const std::string set = control.Ask(
        "{\"op\": \"new\", \"kind\": \"port_restricted\", \"nodes\": 2, \"box\": {\"1001\": \"port_restricted\", "
        "\"1002\": \"restricted\"}}");
    const std::string number = Field(set, "set");
    const std::string address = Field(set, "address");
    ASSERT_FALSE(address.empty()) << set;
    const std::wstring a = NewProgram(L"a", Ini(address, 1001));
    const std::wstring b = NewProgram(L"b", Ini(address, 1002));
    const size_t size = 4 * 1024 * 1024;
    std::vector<std::string> outA;
    std::string x;
    std::thread sharer = StartSharer(a, size, true, "uplist\nsharelist\nuninit\n", &outA, &x);
    const std::vector<std::string> outB =
        RunIn(b, FetchScript(b, size, 0, true, "wait_done 120000\nevents\ndelete\nuninit\n"), L"b1");
    Finish(&sharer);

    EXPECT_EQ(Line(outA, "share"), "{\"op\":\"share\",\"result\":1}");
    EXPECT_NE(Line(outB, "wait_done").find("\"ok\":true"), std::string::npos) << Line(outB, "wait_done");
    std::string got;
    wltest::ReadWholeFile(b + L"\\x.part", &got);
    // Compared with EXPECT_TRUE on purpose of size: EXPECT_EQ would print both 4 MiB strings on a
    // mismatch, while this reports only the length that arrived.
    EXPECT_TRUE(got == x) << "the fetched file differs (" << got.size() << " bytes)";
    const std::string events = Line(outB, "events");
    EXPECT_NE(events.find("\"one_thread\":true"), std::string::npos) << events;
    EXPECT_EQ(Line(outB, "delete"), "{\"op\":\"delete\",\"result\":1,\"after\":0}");
    // A's upload list: B's 509-byte record with what it took.
    const std::string up = Line(outA, "uplist");
    EXPECT_NE(up.find("\"count\":1,"), std::string::npos) << up;
    EXPECT_NE(up.find("\"user\":1002,"), std::string::npos) << up;
    // B's first checksum died at A's NAT; the hand answer to the relayed call-me opened it.
    const std::string journal = control.Ask("{\"op\": \"journal\", \"set\": " + number + "}");
    // The pattern depends on the order of the keys in the journal's records. It asks for a dropped
    // packet from B to A in particular, since a drop in the other direction would not show that
    // A's NAT was closed to B.
    EXPECT_NE(journal.find("\"dropped\": true, \"from\": 1002, \"to\": 1001"), std::string::npos);
    EXPECT_NE(journal.find("\"code\": 8,"), std::string::npos);
    std::string logB;
    wltest::ReadWholeFile(b + L"\\p2p.log", &logB);
    EXPECT_NE(logB.find("HAND [peer: 1001"), std::string::npos);

    // After a restart A reads its share list and statistics back, the upload counted.
    const std::vector<std::string> again = RunIn(a, "init\nwait_login 30000\nsharelist\nuninit\n", L"a2");
    // The a2 run is a new process in A's old folder, so what it lists can only come from files the
    // first one saved. The next check excludes a byte total of 0, which would mean that the upload
    // was counted but its size lost.
    const std::string shares = Line(again, "sharelist");
    EXPECT_NE(shares.find("\"count\":1,\"uploads\":1,"), std::string::npos) << shares;
    EXPECT_EQ(shares.find("\"bytes\":0}"), std::string::npos) << shares;
    std::string logA;
    wltest::ReadWholeFile(a + L"\\p2p.log", &logA);
    EXPECT_NE(logA.find("Global stat"), std::string::npos);
    control.Ask("{\"op\": \"close\", \"set\": " + number + "}");
}

// Data packets that name the sharer's user id but come from another address go nowhere: the
// fetched file is the sharer's to the byte, and the forger is asked for nothing.
TEST_F(PeerExchange, ForgedDataFromAnotherAddressNeitherEntersTheFileNorDrawsRequests) {
    Control control;
    ASSERT_TRUE(control.ok());
    const std::string set = control.Ask("{\"op\": \"new\", \"kind\": \"port_restricted\", \"nodes\": 1}");
    const std::string number = Field(set, "set");
    const std::string address = Field(set, "address");
    const std::wstring a = NewProgram(L"a", Ini(address, 1001));
    const std::wstring b = NewProgram(L"b", Ini(address, 1002));
    // The forger joins the set as a peer of the same file, with a user id of its own. Anything
    // sent back to it is therefore logged under 6101 and can be looked up at the end.
    control.Ask("{\"op\": \"peer\", \"set\": " + number + ", \"kind\": \"spoofer\", \"user\": 6101, \"hash\": \"" +
                hash_ + "\", \"size\": 1}");
    const size_t size = 2 * 1024 * 1024;
    std::vector<std::string> outA, outB;
    std::string x;
    std::thread sharer = StartSharer(a, size, false, "uninit\n", &outA, &x);
    // Set by the fetching thread once its process has ended, whether the fetch worked or not, so
    // the forging loop below stops in both cases.
    volatile LONG fetched = 0;
    std::thread fetcher([&] {
        outB = RunIn(b, FetchScript(b, size, 0, false, "wait_done 120000\ndelete\nuninit\n"), L"b1");
        InterlockedExchange(&fetched, 1);
    });
    // The file's last 64 KiBs as 0x5A "from" A, again and again while B fetches: forgeries for
    // what B still lacks through the whole fetch. (The first 256 KiBs every 50 ms took most of
    // what a busy machine's Wine receives: the fetch took 20-80 s instead of 2-3 s.)
    const std::string forge = "{\"op\": \"forge_data\", \"set\": " + number +
                              ", \"user\": 6101, \"target\": 1002, \"claim\": 1001, \"hash\": \"" + hash_ +
                              "\", \"first\": " + std::to_string(size / 1024 - 64) + ", \"count\": 64, \"byte\": 90}";
    int delivered = 0;
    while (!fetched) {
        const std::string sent = Field(control.Ask(forge), "sent");
        // A round counts only when something was really sent. Requests made before B has logged
        // in, or after it has left, give 0 or no number.
        if (!sent.empty() && sent != "0") ++delivered;
        Sleep(50);
    }
    fetcher.join();
    Finish(&sharer);
    // Guards against an empty success: if B had finished before the forgeries reached it, the
    // comparison of the files would prove nothing.
    EXPECT_GE(delivered, 3) << "rounds of forgeries sent to B while it was logged in";
    EXPECT_NE(Line(outB, "wait_done").find("\"ok\":true"), std::string::npos) << Line(outB, "wait_done");
    std::string got;
    wltest::ReadWholeFile(b + L"\\x.part", &got);
    EXPECT_TRUE(got == x) << "the fetched file differs (" << got.size() << " bytes)";
    const std::string forger = Received(control, number, "6101");
    // Looks for a code 16 among what came back to the forger; a request from B to it would be
    // listed there.
    EXPECT_EQ(forger.find("\"16\""), std::string::npos) << forger;
    control.Ask("{\"op\": \"close\", \"set\": " + number + "}");
}

// Both hosts find their real NAT kind first, then B tries to reach A through two simulated
// symmetric NATs. The file is small because no byte of it is expected to cross.
TEST_F(PeerExchange, TwoSymmetricNatsGiveUpAfterTheThreeRetries) {
    Control control;
    ASSERT_TRUE(control.ok());
    const std::string set = control.Ask(
        "{\"op\": \"new\", \"kind\": \"port_restricted\", \"nodes\": 1, \"box\": {\"5001\": \"symmetric\", "
        "\"5002\": \"symmetric\"}}");
    const std::string number = Field(set, "set");
    const std::string address = Field(set, "address");
    const std::wstring a = NewProgram(L"a", Ini(address, 5001));
    const std::wstring b = NewProgram(L"b", Ini(address, 5002));
    const size_t size = 64 * 1024;
    std::vector<std::string> outA;
    std::thread sharer = StartSharer(a, size, true, "uninit\n", &outA);
    // The script waits up to 80 seconds for event 6, long enough for all the tries. The peers are
    // listed before the delete, while the task still holds the one it could not reach.
    const std::vector<std::string> outB =
        RunIn(b, FetchScript(b, size, 0, true, "wait_event 6 80000\nevents\npeers\ndelete\nuninit\n"), L"b1");
    Finish(&sharer);
    EXPECT_EQ(Line(outB, "wait_event"), "{\"op\":\"wait_event\",\"ok\":true}");
    EXPECT_NE(Line(outB, "events").find("\"e0\":0,"), std::string::npos) << Line(outB, "events");
    EXPECT_NE(Line(outB, "peers").find("\"peers\":1,\"connected\":0"), std::string::npos) << Line(outB, "peers");
    std::string logB;
    wltest::ReadWholeFile(b + L"\\p2p.log", &logB);
    // The log texts say "attempt: 3" and "the number of attempts has reached its limit". They are
    // compared byte for byte, so this source must keep the encoding the log is written in.
    EXPECT_NE(logB.find("尝试: 3"), std::string::npos);
    EXPECT_NE(logB.find("尝试次数已达上限"), std::string::npos);
    const std::string journal = control.Ask("{\"op\": \"journal\", \"set\": " + number + "}");
    // The first try and three retries make at least four packets lost at the NATs. More are
    // possible, as both sides may send.
    EXPECT_GE(Count(journal, "\"dropped\": true"), 4u);
    control.Ask("{\"op\": \"close\", \"set\": " + number + "}");
}

TEST_F(PeerExchange, OnlyARequesterThatWasLetInDrawsData) {
    Control control;
    ASSERT_TRUE(control.ok());
    const std::string set = control.Ask("{\"op\": \"new\", \"kind\": \"port_restricted\", \"nodes\": 1}");
    const std::string number = Field(set, "set");
    const std::wstring a = NewProgram(L"a", Ini(Field(set, "address"), 6001));
    const size_t size = 64 * 1024;
    // Each string is the open beginning of a JSON object, and the loop adds the remaining keys and
    // the closing brace. The two peers differ in kind and id only.
    for (const char* peer : {"{\"kind\": \"spoofer\", \"user\": 6101", "{\"kind\": \"requester\", \"user\": 6102"})
        control.Ask(std::string(peer) + ", \"op\": \"peer\", \"set\": " + number + ", \"hash\": \"" + hash_ +
                    "\", \"size\": 1}");
    std::vector<std::string> outA;
    std::thread sharer = StartSharer(a, size, false, "uplist\nuninit\n", &outA);
    const std::string poke = ", \"op\": \"poke\", \"set\": " + number + ", \"target\": 6001, \"hash\": \"" + hash_ + "\"}";
    // Both ask A for the same file, but only the second sends a checksum first. That is the step
    // the spoofer leaves out.
    control.Ask("{\"user\": 6101" + poke);
    control.Ask("{\"user\": 6102, \"checksum\": true" + poke);
    // The result is not used, since the checks below report a missing answer with the peer's log.
    // The extra second after it gives a wrong answer to the spoofer time to arrive, because its
    // absence is what is being tested.
    wltest::WaitFor([&] { return Received(control, number, "6102").find("\"data\": 16") != std::string::npos; }, 20000);
    Sleep(1000);
    // Both logs are read while A is still logged in, so what A sends on leaving does not mix into
    // them.
    const std::string requester = Received(control, number, "6102");
    const std::string spoofer = Received(control, number, "6101");
    Finish(&sharer);
    EXPECT_NE(requester.find("\"15\": 1"), std::string::npos) << requester;
    EXPECT_NE(requester.find("\"data\": 16"), std::string::npos) << requester;
    EXPECT_NE(requester.find("\"48\": "), std::string::npos) << "a swap version answered with our own: " << requester;
    // The spoofer's swap version is answered like anyone's (106 bytes for 106), its request not.
    EXPECT_EQ(spoofer.find("\"data\""), std::string::npos) << spoofer;
    EXPECT_EQ(spoofer.find("\"52\""), std::string::npos) << spoofer;
    EXPECT_EQ(spoofer.find("\"15\""), std::string::npos) << spoofer;
    const std::string up = Line(outA, "uplist");
    // The 16 data packets seen above carry 1 KiB each, which makes the 16384 bytes here. A count
    // of 1 shows that the spoofer was not entered as a downloader at all.
    EXPECT_NE(up.find("\"count\":1,\"all\":1,\"user\":6102,\"bytes\":16384"), std::string::npos) << up;
    control.Ask("{\"op\": \"close\", \"set\": " + number + "}");
}

// A scripted VO peer (downloading while uploading) against the real DLL: finished ranges
// both ways, a VO peer's queue reset, blocks fetched from it in VO mode 2, and a sharer
// without a task answering a finish range with the whole file.
TEST_F(PeerExchange, AVoPeerTradesFinishRangesBothWays) {
    Control control;
    ASSERT_TRUE(control.ok());
    const std::string set = control.Ask("{\"op\": \"new\", \"kind\": \"port_restricted\", \"nodes\": 1}");
    const std::string number = Field(set, "set");
    const std::string address = Field(set, "address");
    // The first file is 16 units of 16384 bytes, so a full range reads 0 to 15. The second is 5000
    // bytes, not a multiple of the unit, and its range is given in bytes, 0 to 4999.
    const size_t size = 256 * 1024, otherSize = 5000;
    ASSERT_NE(control.Ask("{\"op\": \"peer\", \"set\": " + number + ", \"kind\": \"vo\", \"user\": 7101, \"hash\": \"" +
                          hash_ + "\", \"size\": " + std::to_string(size) + "}")
                  .find("peer"),
              std::string::npos);
    // A shares another file only: B's one source is the VO peer.
    const std::string otherHash = "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF";
    const std::wstring a = NewProgram(L"a", Ini(address, 7001));
    const std::wstring b = NewProgram(L"b", Ini(address, 7002, 8));
    std::vector<std::string> outA, outB;
    std::thread sharer = StartSharer(a, otherSize, false, "uninit\n", &outA, nullptr, otherHash);
    // B stays logged in after its download by waiting for the same flag as A, so that the scripted
    // messages below still find both of them. One Finish releases the two together.
    std::thread fetcher([&] {
        outB = RunIn(b,
                     FetchScript(b, size, 2, false,
                                 "wait_event 4 30000\nwait_done 60000\nnotify\nwait_file " + Ansi(done_) +
                                     " 150000\nevents\npeers\ndelete\nuninit\n"),
                     L"b1");
    });
    // The result is kept and asserted only after both threads are joined. A fatal failure here
    // would leave the test while they are running, and destroying a joinable std::thread ends the
    // whole program.
    const bool fetched = wltest::WaitFor(
        [&] {
            std::string out;
            wltest::ReadWholeFile(b + L"\\b1.out", &out);
            return out.find("\"op\":\"wait_done\"") != std::string::npos;
        },
        100000);
    // Then the VO peer speaks first: a finish range to B's task (ignored there: the task
    // answers only 53), a queue reset to B, and a finish range for A's file to A.
    const std::string vo = ", \"op\": \"vo_send\", \"set\": " + number + ", \"user\": 7101, ";
    control.Ask("{\"target\": 7002, \"code\": 52, \"need_reply\": 1, \"hash\": \"" + hash_ + "\"" + vo + "\"reset\": 0}");
    control.Ask("{\"target\": 7002, \"code\": 53, \"need_reply\": 0, \"hash\": \"" + hash_ + "\"" + vo + "\"reset\": 1}");
    control.Ask("{\"target\": 7001, \"code\": 52, \"need_reply\": 1, \"hash\": \"" + otherHash + "\"" + vo +
                "\"reset\": 0}");
    // B's own p2p_notify_new_finish once complete: its whole file, no reply asked.
    const std::string notified = "\"ranges\": [[0, 15]], \"code\": 52, \"user\": 7002, \"need_reply\": 0";
    std::string logB;
    // All three signs have to be there before the hosts are released: the reset in B's log, A's
    // answer and B's notification at the VO peer. Once Finish is called, nothing more would
    // arrive.
    EXPECT_TRUE(wltest::WaitFor(
        [&] {
            wltest::ReadWholeFile(b + L"\\p2p.log", &logB);
            const std::string heard = Received(control, number, "7101");
            return logB.find("recv VO download queue reset from") != std::string::npos &&
                   heard.find("\"user\": 7001") != std::string::npos && heard.find(notified) != std::string::npos;
        },
        30000));
    const std::string peer = Received(control, number, "7101");
    Finish(&sharer);
    fetcher.join();
    ASSERT_TRUE(fetched);

    // B: HAND_VO, event 4 with the VO peer's record, the file whole from the VO peer alone.
    EXPECT_EQ(Line(outB, "wait_event"), "{\"op\":\"wait_event\",\"ok\":true}");
    EXPECT_NE(Line(outB, "wait_done").find("\"ok\":true"), std::string::npos) << Line(outB, "wait_done");
    std::string got;
    wltest::ReadWholeFile(b + L"\\x.part", &got);
    std::string x(size, '\0');
    for (size_t i = 0; i < size; ++i) x[i] = static_cast<char>(peertest::PatternByte(i));
    EXPECT_TRUE(got == x) << "the fetched file differs (" << got.size() << " bytes)";
    EXPECT_NE(Line(outB, "peers").find("\"peers\":1,\"connected\":1,"), std::string::npos) << Line(outB, "peers");
    EXPECT_NE(Line(outB, "peers").find("\"vo\":1}"), std::string::npos) << Line(outB, "peers");
    // Two 53s at least (a periodic finish range of B's may draw another).
    const std::string events = Line(outB, "events");
    const size_t e4 = events.find("\"e4\":");
    ASSERT_NE(e4, std::string::npos) << events;
    // The 5 skips the length of "e4": so that atoi starts at the number and stops at the character
    // after it.
    EXPECT_GE(atoi(events.c_str() + e4 + 5), 2) << events;
    EXPECT_NE(logB.find("HAND_VO [peer: 7101"), std::string::npos);
    EXPECT_NE(logB.find("send VO reset download queue to [peer: 7101"), std::string::npos);
    EXPECT_NE(logB.find("incoming VO finish range handle = "), std::string::npos);
    EXPECT_EQ(logB.find("incoming VO finish range handle = 0,"), std::string::npos) << "the task was named";
    std::string journal;
    wltest::ReadWholeFile(b + L"\\b1.journal", &journal);
    // The callback journal holds one event a line, so the first event 4 is cut at its newline.
    // This keeps the checks from matching fields of a later event; the search for the second one
    // starts one character further on.
    const size_t four = journal.find("\"cb\":\"event\",\"code\":4,");
    ASSERT_NE(four, std::string::npos);
    const std::string first = journal.substr(four, journal.find('\n', four) - four);
    EXPECT_NE(first.find("\"ranges\":{\"kind\":2,\"overwrite\":1,\"reset\":0,\"unit\":16384,\"width\":8,\"count\":1,"
                         "\"first\":0,\"last\":15}"),
              std::string::npos)
        << first;
    EXPECT_NE(first.find(",7101,1,"), std::string::npos) << "peer key, VO word: " << first;
    const size_t second = journal.find("\"cb\":\"event\",\"code\":4,", four + 1);
    ASSERT_NE(second, std::string::npos);
    EXPECT_NE(journal.substr(second, 400).find("\"reset\":1,"), std::string::npos);

    // What the VO peer heard: B's ranges asking for a reply after the hand, the reset for its
    // request of blocks B lacked (no reply asked), B's answer to its 53, no 53 from B's task
    // for its own 52, and A's whole file in bytes.
    EXPECT_NE(peer.find("\"served\": "), std::string::npos) << peer;
    EXPECT_EQ(peer.find("\"data\""), std::string::npos) << "B served the blocks it lacked: " << peer;
    const std::string fromB = "\"code\": 52, \"user\": 7002, \"need_reply\": ";
    EXPECT_NE(peer.find("\"reset\": 0, \"unit\": 16384, \"wrap\": 0, \"width\": 8"), std::string::npos) << peer;
    EXPECT_NE(peer.find("\"reset\": 1, \"unit\": 16384"), std::string::npos) << peer;
    EXPECT_NE(peer.find(fromB + "1"), std::string::npos) << peer;
    // Two at least, because the reset and the notification both go out without asking for a reply.
    EXPECT_GE(Count(peer, fromB + "0"), 2u) << peer;
    EXPECT_EQ(peer.find("\"code\": 53, \"user\": 7002"), std::string::npos) << peer;
    EXPECT_EQ(Line(outB, "notify"), "{\"op\":\"notify\",\"result\":1,\"ranges\":1}");
    EXPECT_NE(peer.find(notified), std::string::npos) << peer;
    // For 5000 bytes the last position is 4999, with unit 1. A sharer that has no task has no
    // units of its own to count in, and it still answers with code 53.
    EXPECT_NE(peer.find("{\"kind\": 2, \"overwrite\": 1, \"reset\": 0, \"unit\": 1, \"wrap\": 0, \"width\": 16, "
                        "\"count\": 1, \"ranges\": [[0, " + std::to_string(otherSize - 1) + "]], \"code\": 53, \"user\": 7001"),
              std::string::npos)
        << peer;
    control.Ask("{\"op\": \"close\", \"set\": " + number + "}");
}

TEST_F(PeerExchange, APeerSendingWrongDataIsRemovedAndShunned) {
    Control control;
    ASSERT_TRUE(control.ok());
    const std::string set = control.Ask("{\"op\": \"new\", \"kind\": \"port_restricted\", \"nodes\": 1}");
    const std::string number = Field(set, "set");
    const std::string address = Field(set, "address");
    const size_t size = 2 * 1024 * 1024;
    // Two peers serve the right content and 2102 serves wrong data, so B can finish judging the
    // bad one with good copies at hand. Each registration is asserted, since a missing peer would
    // change the counts checked below.
    for (const char* peer : {"{\"kind\": \"good\", \"user\": 2101", "{\"kind\": \"bad\", \"user\": 2102",
                             "{\"kind\": \"good\", \"user\": 2103"})
        ASSERT_NE(control.Ask(std::string(peer) + ", \"op\": \"peer\", \"set\": " + number + ", \"hash\": \"" + hash_ +
                              "\", \"size\": " + std::to_string(size) + "}")
                      .find("peer"),
                  std::string::npos);
    const std::wstring b = NewProgram(L"b", Ini(address, 2002));
    std::vector<std::string> outB;
    std::thread fetcher([&] {
        // The timing of this script matters: event 5 reports the removal, and the 2500 ms sleep
        // after "events" is the window in which the peer list is pushed again while the task still
        // exists.
        outB = RunIn(b,
                     "init\nwait_login 30000\ntask " + hash_ + " " + std::to_string(size) + " 0 " +
                         Ansi(b + L"\\x.part") + "\nwait_event 5 60000\nsleep 1500\nevents\nsleep 2500\npeers\n"
                         "delete\nuninit\n",
                     L"b1");
    });
    // Listed again once it was removed: a duplicate.
    ASSERT_TRUE(wltest::WaitFor(
        [&] {
            std::string out;
            wltest::ReadWholeFile(b + L"\\b1.out", &out);
            return out.find("\"op\":\"events\"") != std::string::npos;
        },
        90000));
    // Sent only once the "events" line has appeared, so the removal has already happened. The list
    // names all three peers again, the removed one included.
    control.Ask("{\"op\": \"push_list\", \"set\": " + number + ", \"user\": 2002, \"hash\": \"" + hash_ + "\"}");
    fetcher.join();
    EXPECT_EQ(Line(outB, "wait_event"), "{\"op\":\"wait_event\",\"ok\":true}");
    EXPECT_NE(Line(outB, "events").find("\"e5\":1,"), std::string::npos) << Line(outB, "events");
    std::string log;
    wltest::ReadWholeFile(b + L"\\p2p.log", &log);
    EXPECT_NE(log.find("shit : answer groups:2"), std::string::npos);
    // The log text says "duplicate 3, valid 0": the removed peer is counted as known along with
    // the two good ones, so nobody is added back. The failure message prints only the last 3000
    // characters of the log, or all of a shorter one.
    EXPECT_NE(log.find("重复3, 有效0"), std::string::npos) << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    std::string journal;
    wltest::ReadWholeFile(b + L"\\b1.journal", &journal);
    const size_t five = journal.find("\"cb\":\"event\",\"code\":5,");
    ASSERT_NE(five, std::string::npos);
    EXPECT_NE(journal.substr(five, 200).find("\"words\":[5,"), std::string::npos);
    // Cuts the event's line at its newline, so that the id 2102 is looked for in this event only
    // and not in a later one.
    const std::string words = journal.substr(five, journal.find('\n', five) - five);
    EXPECT_NE(words.find(",2102,"), std::string::npos) << words;
    control.Ask("{\"op\": \"close\", \"set\": " + number + "}");
}

}  // namespace

namespace {

// Going through uint8_t matters for file bytes of 0x80 and above: as signed char they would be
// negative and index outside the digit table in Hex.
std::string HexOf(const std::string& bytes) {
    return Hex(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

// Escapes the backslash and the quote, which is what a Windows path needs: C:\a becomes C:\\a.
// Other characters, control characters included, pass unchanged.
std::string JsonText(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

// Takes two digits at a time; an odd last digit is dropped and an empty text gives an empty
// result. Text that is not hex makes std::stoi throw, which fails the test.
std::string FromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// The share list and the statistics file, written by the share manager and read by
// peerwire.py's rules, and the other way round.
TEST(PeerFileInterop, ShareListAndStatisticsFilesCrossBetweenCppAndPython) {
    Control control;
    ASSERT_TRUE(control.ok());
    wltest::TempFolder temp;
    const std::wstring folder = temp.path() + L"\\";
    // The share manager runs inside the test process here, with no host and no network, so its
    // settings are filled by hand. The folder ends in a backslash, as file names are joined to it
    // directly.
    pw::S().appFolder = folder;
    pw::S().localShare = true;
    ASSERT_TRUE(wltest::WriteWholeFile(folder + L"a.bin", std::string(1000, 'a')));
    const std::string path = pw::AnsiPath((folder + L"a.bin").c_str());
    uint8_t h[16], h2[16];
    // The hashes run 10 to 1f and e0 to ef and share no byte, so an entry left from the first half
    // cannot pass for the one Python writes in the second.
    for (int i = 0; i < 16; ++i) {
        h[i] = static_cast<uint8_t>(0x10 + i);
        h2[i] = static_cast<uint8_t>(0xE0 + i);
    }
    const std::string hashHex = Hex(std::vector<uint8_t>(h, h + 16));
    const std::string hash2Hex = Hex(std::vector<uint8_t>(h2, h2 + 16));
    ASSERT_EQ(pw::Shares().AddOrUpdate(0, h, path, 1000, 0), 1);
    ASSERT_TRUE(pw::Shares().Save());
    pw::Shares().AddStat(false, pw::kStatDownTries, 5);
    pw::Shares().AddStat(false, pw::kStatDownOk, 2);
    // One upload of 3000 bytes is booked on the entry added above, so it must exist by now. The
    // read-back expects exactly 1 and 3000, next to the 5 tries and 2 successes.
    pw::Shares().AddUpload(h, true, 3000);
    ASSERT_TRUE(pw::Shares().SaveStatistics());
    std::string list, stat;
    ASSERT_TRUE(wltest::ReadWholeFile(folder + L"vqpup.dat", &list));
    ASSERT_TRUE(wltest::ReadWholeFile(folder + L"vqpstat.dat", &stat));
    std::string answer = control.Ask("{\"op\": \"read_share_file\", \"hex\": \"" + HexOf(list) + "\"}");
    EXPECT_NE(answer.find("\"size\": 1000, \"hash\": \"" + hashHex + "\""), std::string::npos) << answer;
    EXPECT_NE(answer.find("a.bin\"}"), std::string::npos) << answer;
    answer = control.Ask("{\"op\": \"read_share_file\", \"kind\": \"stat\", \"hex\": \"" + HexOf(stat) + "\"}");
    EXPECT_NE(answer.find("\"down_ok\": 2, \"down_try\": 5"), std::string::npos) << answer;
    EXPECT_NE(answer.find("{\"hash\": \"" + hashHex + "\", \"uploads\": 1, \"bytes\": 3000}"), std::string::npos)
        << answer;

    // Python to C++.
    answer = control.Ask("{\"op\": \"write_share_file\", \"records\": [{\"size\": 1000, \"hash\": \"" + hash2Hex +
                         "\", \"path\": \"" + JsonText(path) + "\"}]}");
    ASSERT_TRUE(wltest::WriteWholeFile(folder + L"vqpup.dat", FromHex(Field(answer, "hex"))));
    answer = control.Ask("{\"op\": \"write_share_file\", \"kind\": \"stat\", \"down_try\": 7, \"down_ok\": 6, "
                         "\"entries\": [{\"hash\": \"" + hash2Hex + "\", \"uploads\": 4, \"bytes\": 5000}]}");
    ASSERT_TRUE(wltest::WriteWholeFile(folder + L"vqpstat.dat", FromHex(Field(answer, "hex"))));
    // Drops the manager's state in memory so that the loads start from the files Python wrote. The
    // count of 1 together with the second hash shows that the entry of the first half did not
    // survive.
    pw::DeleteShares();
    pw::Shares().Load();
    pw::Shares().LoadStatistics();
    ASSERT_EQ(pw::Shares().Count(), 1u);
    const pw::ShareEntry& e = pw::Shares().entriesForTests().front();
    EXPECT_EQ(memcmp(e.record.hash, h2, 16), 0);
    EXPECT_EQ(peerwire::GetU32(pw::Shares().historyBlock() + pw::kStatDownOk), 6u);
    // In an entry's upload block the number of uploads is the 32-bit value at offset 16 and the
    // byte total the 64-bit value at 32. Reading them at fixed places checks the layout as well as
    // the values 4 and 5000.
    EXPECT_EQ(peerwire::GetU32(e.upload + 16), 4u);
    EXPECT_EQ(peerwire::GetU64(e.upload + 32), 5000u);
    pw::DeleteShares();
    // The settings are shared by the whole process. Resetting them keeps tests that run later from
    // working with a temporary folder that is gone by then.
    pw::S() = pw::Settings();
}

}  // namespace
