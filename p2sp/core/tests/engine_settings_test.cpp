// The engine-wide settings, the forwarders to the peer core and the functions that need no
// task, as the host sees them.
#include "engine_settings.h"
#include "host_defaults.h"
#include "p2s_file.h"
#include "p2s_env.h"
#include "swarmget.h"

#include <gtest/gtest.h>

#include "swarmget_test_support.h"

namespace {

TEST(SwarmgetSettings, CacheSizeAndRetryRules) {
    swtest::PeerJournal journal;
    const struct {
        int given;
        int stored;
    } cases[] = {{0, 4194304}, {1, 65536}, {65535, 65536}, {65536, 65536}, {536870913, 536870912}, {-5, 0}};
    for (const auto& c : cases) {
        P2SP::SetCacheSize(c.given);
        EXPECT_EQ(p2s::Engine().writeCacheSize, c.stored) << c.given;
        EXPECT_EQ(p2s::Engine().writeCacheOn, 1);
    }
    P2SP::SetCacheSize(-1);
    EXPECT_EQ(p2s::Engine().writeCacheSize, -1);
    EXPECT_EQ(p2s::Engine().writeCacheOn, 0);
    P2SP::SetCacheSize(1048576);
    EXPECT_EQ(p2s::Engine().writeCacheSize, 1048576);
    EXPECT_EQ(p2s::Engine().writeCacheOn, 0);

    P2SP::SetRetry(7, 0, -7);
    EXPECT_EQ(p2s::Engine().reconnectWait, 1);
    EXPECT_EQ(p2s::Engine().reconnectLimit, -1);
    P2SP::SetRetry(0, 5, 3);
    EXPECT_EQ(p2s::Engine().reconnectWait, 5);
    EXPECT_EQ(p2s::Engine().reconnectLimit, 3);
    P2SP::SetVO(0x1203);
    EXPECT_EQ(p2s::Engine().voMode, 3);
}

TEST(SwarmgetSettings, ForwardersReachThePeerCoreInOrder) {
    swtest::PeerJournal journal;
    EXPECT_EQ(p2s_p2p_set_max_downspeed(100), 0);
    p2s_p2p_set_max_downspeed(-1);
    p2s_p2p_set_max_downspeed(0);
    EXPECT_EQ(p2s_enable_p4s(256), 1);
    EXPECT_EQ(p2s::Engine().p4s, 0);
    p2s_enable_p4s(1);
    EXPECT_EQ(p2sp_set_product(0x103, 0x204), 3);
    EXPECT_EQ(p2s::Engine().product, 3);
    EXPECT_EQ(p2s::Engine().channel, 4);
    p2s_p2p_set_app_path(L"C:\\peer");
    p2s_p2p_set_upload_speed_max(1024);
    EXPECT_TRUE(p2s_setlanguage(1));
    EXPECT_EQ(p2s_p2p_get_network_traffic(), 0);
    EXPECT_EQ(journal.Lines(), (std::vector<std::string>{
                                   "set_p2p_download_speed_max(16484)", "set_p2p_download_speed_max(0)",
                                   "set_p2p_download_speed_max(0)", "p2p_pause_upload(1)", "p2p_pause_upload(0)",
                                   "set_p2p_product(259,516)", "set_p2p_app_path(C:\\peer)",
                                   "set_p2p_upload_speed_max(1024)", "p2p_get_netinfo()"}));
}

TEST(SwarmgetSettings, ProxyRecordAndCarrierGateway) {
    swtest::PeerJournal journal;
    wchar_t host[] = L"proxy.test", user[] = L"u", password[] = L"p";
    P2SP::SetProxy(4, 1080, host, user, password);
    const p2s::EngineProxy& proxy = p2s::Engine().proxy;
    EXPECT_EQ(proxy.enabled, 1);
    P2SP::SetProxy(1, 8080, host, nullptr, nullptr);
    EXPECT_EQ(proxy.enabled, 1);
    EXPECT_STREQ(proxy.user, "u");
    EXPECT_STREQ(proxy.password, "p");
    P2SP::SetProxy(1, 0, host, nullptr, nullptr);
    EXPECT_EQ(proxy.enabled, 0);

    std::wstring gateway(p2s::Hosts().carrierGateway.begin(), p2s::Hosts().carrierGateway.end());
    P2SP::SetProxy(1, 80, &gateway[0], nullptr, nullptr);
    EXPECT_EQ(proxy.carrierGateway, 1);
    P2SP::SetProxy(1, 8080, &gateway[0], nullptr, nullptr);
    EXPECT_EQ(proxy.carrierGateway, 0);
}

TEST(SwarmgetSettings, NoTaskFunctionsKeepToTheirBuffers) {
    const char* url = "HTTP://Host.Test/a b.zip";
    const std::string normal = "http://host.test/a%20b.zip";
    char out[64];
    memset(out, '#', sizeof out);
    EXPECT_FALSE(p2s_UrlNormalize(url, out, static_cast<int>(normal.size()) - 1));
    EXPECT_EQ(out[0], '#');
    EXPECT_TRUE(p2s_UrlNormalize(url, out, static_cast<int>(normal.size())));
    EXPECT_EQ(std::string(out), normal);
    EXPECT_FALSE(p2s_UrlNormalize(nullptr, out, 10));

    wchar_t name[8];
    wmemset(name, L'#', 8);
    P2SP::GetFilenameByURL(L"http://h.test/dir/archive.zip", name, 8);
    EXPECT_STREQ(name, L"archive");  // at most capacity - 1 characters and a terminator
    p2s_GetFilenameByURL(L"http://h.test/dir/", name, 8);
    EXPECT_STREQ(name, L"index.h");
    P2SP::GetFilenameByURL(L"http://h.test/x", nullptr, 8);
    EXPECT_EQ(P2SP::GetFilesizeByURL(L"http://h.test/x"), 0);
    EXPECT_EQ(P2SP::GetFilesizeByURL(L"vopxp://|file|YS50eHQ=|1234|ABCD|/"), 1234);
}

TEST(SwarmgetSettings, ShareFileLinkFromTheShareList) {
    swtest::PeerJournal journal;
    journal.Script("share C:\\files\\movie.avi 1000 000102030405060708090A0B0C0D0E0F\n");
    wchar_t link[4096];
    EXPECT_EQ(p2s_get_sharefile_url(L"C:\\files\\other.avi", link), 0);
    EXPECT_STREQ(link, L"");
    ASSERT_EQ(p2s_get_sharefile_url(L"C:\\files\\movie.avi", link), 1);
    std::wstring w = link;
    const std::string text(w.begin(), w.end());
    ASSERT_EQ(text.compare(0, 9, "vodpxp://"), 0);
    std::string converted = text;
    char normal[4096];
    ASSERT_TRUE(p2s_UrlNormalize(text.c_str(), normal, 4000));
    EXPECT_STREQ(normal, "vopxp://|file|bW92aWUuYXZp|1000|000102030405060708090A0B0C0D0E0F|privateshare|/");
}

}  // namespace

namespace {

TEST(SwarmgetSettings, HostSettingsComeFromTheHostProgramsIni) {
    EXPECT_EQ(p2s::HostSettingsFile(), p2s::GetHostProgramFolder() + L"p2sp.ini");
    // Read from a folder of the test's own: every test process of the suite starts from the
    // program's folder and reads its p2sp.ini.
    wltest::TempFolder temp;
    const std::wstring ini = temp.Path(L"p2sp.ini");
    ASSERT_TRUE(wltest::WriteWholeFile(ini, "[p2s]\r\nCarrierGateway=127.0.0.9\r\nIndexHost=localhost\r\n"));
    p2s::ReloadHostSettingsFrom(ini);
    EXPECT_EQ(p2s::Hosts().carrierGateway, "127.0.0.9");
    EXPECT_EQ(p2s::Hosts().indexHost, "localhost");
    EXPECT_EQ(p2s::Hosts().ftpPassword, p2s::kDefaultFtpPassword);
    ASSERT_TRUE(DeleteFileW(ini.c_str()));
    p2s::ReloadHostSettingsFrom(ini);
    EXPECT_EQ(p2s::Hosts().carrierGateway, p2s::kDefaultCarrierGateway);
    p2s::ReloadHostSettings();
}

}  // namespace

namespace {

TEST(SwarmgetSettings, PeerIdComesFromThePeerCore) {
    swtest::PeerJournal journal;
    journal.Script("id 0x44550003 0x00112233 7 0 16 3 1\n");
    uint32_t id[2] = {}, user[2] = {}, publicIp = 9, lanIp = 9;
    int natClass = 0, natKind = 0, publicPort = 9, lanPort = 9;
    EXPECT_EQ(p2s_get_p2p_id(id, user, &natClass, &natKind, &publicIp, &publicPort, &lanIp, &lanPort), 1);
    EXPECT_EQ(id[0], 0x44550003u);
    EXPECT_EQ(id[1], 0x00112233u);
    EXPECT_EQ(user[0], 7u);
    EXPECT_EQ(natClass, 16);
    EXPECT_EQ(natKind, 3);
    EXPECT_EQ(journal.Lines(), std::vector<std::string>{"get_p2p_id()"});
}

}  // namespace
