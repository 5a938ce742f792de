// P2PCfg.ini's limits, the log's levels and names, and the two text helpers.
#include "peer_test_support.h"

using namespace peertest;

namespace {

// Each test writes a small ini file into the fixture's application folder, lets
// pw::ReadConfiguration load it and compares the settings, or the log file they lead to, with
// fixed expectations. The ini has to be on disk before that call, and the log is closed before its
// text is read back. The text helpers need no folder or session, so they run as a plain TEST on
// literal tables.
class ConfigTest : public PeerCoreTest {};

TEST_F(ConfigTest, ValuesKeepTheirLimits) {
    ASSERT_TRUE(
        wltest::WriteWholeFile(appFolder_ + L"P2PCfg.ini",
                               "[OthersSet]\r\nUploadThreadCount=2000\r\nUploadUserMax=-5\r\nLocalShareList=1\r\n"
                               "[AdvanceSet]\r\nUserID=4294967297\r\nSubNetID=65537\r\n"
                               "[Servers]\r\nSuperNode=127.0.3.3\r\n"));
    pw::ReadConfiguration();
    // Out-of-range counts are replaced, not cut to the nearest bound: 2000 threads becomes 1 and
    // -5 users becomes 500.
    EXPECT_EQ(pw::Cfg().uploadThreadCount, 1);
    EXPECT_EQ(pw::Cfg().uploadUserMax, 500);
    // Too-wide ids keep their low bits: 4294967297 is 2^32 + 1 and 65537 is 2^16 + 1, so both read
    // as 1.
    EXPECT_EQ(pw::Cfg().userId, 1u);
    EXPECT_EQ(pw::Cfg().subnetId, 1);
    EXPECT_TRUE(pw::S().localShare);
    EXPECT_EQ(pw::S().superNodeHost, "127.0.3.3");
    // The ini names no such host, so reading it must leave this value standing; likewise, no Debug
    // key means no open log.
    EXPECT_EQ(pw::S().refHost, "ref.test");
    EXPECT_FALSE(pw::LogOpen());
}

TEST_F(ConfigTest, DebugLevelDecidesWhichLinesReachTheLog) {
    struct Case {
        int debug;
        bool open;
        bool level1, level2;
    };
    // Debug=7 opens nothing, 8 lets both levels through, and 9 opens the log but drops level 1.
    const Case cases[] = {{7, false, false, false}, {8, true, true, true}, {9, true, false, true}};
    for (const Case& c : cases) {
        // Text left by the previous case would otherwise satisfy or break the searches below.
        DeleteFileW((appFolder_ + L"p2p.log").c_str());
        wltest::WriteWholeFile(appFolder_ + L"P2PCfg.ini", "[OthersSet]\r\nDebug=" + std::to_string(c.debug) + "\r\n");
        pw::ReadConfiguration();
        EXPECT_EQ(pw::LogOpen(), c.open) << c.debug;
        pw::Log(1, "send keeplive: sp[%s:%u] \r\n", "1.2.3.4", 5u);
        pw::Log(2, "level two");
        pw::CloseLog();
        pw::Log(9, "after close");
        const std::string log = ReadFileText(appFolder_ + L"p2p.log");
        EXPECT_EQ(log.find("send keeplive: sp[1.2.3.4:5] \r\n") != std::string::npos, c.level1) << c.debug;
        EXPECT_EQ(log.find("level two") != std::string::npos, c.level2) << c.debug;
        EXPECT_EQ(log.find("after close"), std::string::npos);
        if (c.open) {
            EXPECT_EQ(log.substr(0, 3), "\r\n[");
        }
    }
}

TEST_F(ConfigTest, IniNameGivesTheLogNameInTheApplicationFolder) {
    // The name has to be set before the read; the log name is then the whole ini name plus ".log".
    set_p2p_ini_filename(L"peer.ini");
    wltest::WriteWholeFile(appFolder_ + L"peer.ini", "[OthersSet]\r\nDebug=9\r\n");
    pw::ReadConfiguration();
    pw::Log(9, "hello");
    pw::CloseLog();
    EXPECT_NE(ReadFileText(appFolder_ + L"peer.ini.log").find("hello"), std::string::npos);
    // The id is changed in memory only, so finding it in peer.ini shows that WriteUserId wrote to
    // the renamed file.
    pw::Cfg().userId = 77;
    pw::WriteUserId();
    EXPECT_NE(ReadFileText(appFolder_ + L"peer.ini").find("UserID=77"), std::string::npos);
}

TEST(PeerTexts, SizeAndGroupedNumberTexts) {
    struct SizeCase {
        uint64_t bytes;
        const char* text;
    };
    // Every text is seven characters wide, blank below 1 KiB. The larger unit already applies at
    // 1000 of the smaller: 1024000 bytes is 1000 KiB, or 0.98 MiB, shown as 1.0 M.
    const SizeCase sizes[] = {{1023, "       "},       {1024, "  1.0 K"},       {1024000, "  1.0 M"},
                              {1048576000, " 0.98 G"}, {1ull << 32, " 4.00 G"}, {0, "       "}};
    for (const SizeCase& c : sizes) EXPECT_EQ(pw::SizeText(c.bytes), c.text) << c.bytes;
    struct NumberCase {
        int64_t value;
        const char* text;
    };
    // The sign does not count as a digit when grouping, so -1234 gets its comma after the 1.
    const NumberCase numbers[] = {{1000, "1,000"}, {1234567, "1,234,567"}, {123, "123"}, {-1234, "-1,234"}, {0, "0"}};
    for (const NumberCase& c : numbers) EXPECT_EQ(pw::GroupedNumberText(c.value), c.text) << c.value;
    EXPECT_EQ(pw::NatText(0x13), "Public(PortRestricted)");
    EXPECT_EQ(pw::NatText(0x27), "Inner(Unknown)");
}

}  // namespace
