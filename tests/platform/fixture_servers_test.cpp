// The test platform itself: a Windows program under Wine reaches the fixture servers on
// 127.0.0.1 through the cross-built libcurl, and nginx serves byte ranges and logs them.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

#include "test_env.h"

namespace {

class CurlGlobal : public ::testing::Environment {
 public:
  // At the XP API level curl's global init is not thread-safe: once, before any thread.
  void SetUp() override { ASSERT_EQ(curl_global_init(CURL_GLOBAL_ALL), CURLE_OK); }
  void TearDown() override { curl_global_cleanup(); }
};
// Registration runs during static initialization, before main starts the tests. googletest takes
// ownership of the object, so nothing here deletes it.
const auto* const kCurl = ::testing::AddGlobalTestEnvironment(new CurlGlobal);

// libcurl calls this once per received chunk, so the body grows by appending. Returning a count
// other than size * count would make the transfer fail with a write error.
size_t Collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

Reply Get(int port, const std::string& path, const char* range = nullptr) {
  Reply r;
  CURL* c = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // The "*" turns off proxies for every host, including one named by the environment, so requests
  // go straight to the loopback address.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
  if (range) curl_easy_setopt(c, CURLOPT_RANGE, range);
  r.code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_cleanup(c);
  return r;
}

// Byte i of the file is (i * 7 + 3) & 255, computed from its absolute offset, so a slice can be
// checked without the bytes before it. Offset 1000 gives 7003 & 255 = 91.
std::string Pattern(size_t from, size_t count) {
  std::string s;
  for (size_t i = from; i < from + count; ++i) s.push_back(static_cast<char>((i * 7 + 3) & 255));
  return s;
}

TEST(FixtureServers, NginxServesWholeFileAndRanges) {
  int port = wltest::FixturePort(L"platform_nginx");
  ASSERT_NE(port, 0) << "nginx fixture is not running";

  Reply whole = Get(port, "/pattern.bin");
  ASSERT_EQ(whole.code, CURLE_OK);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, Pattern(0, 1 << 20));

  // Both ends of an HTTP range are inclusive: 1000-1999 is 1000 bytes, which is also the sent=
  // count expected in the log.
  Reply part = Get(port, "/pattern.bin", "1000-1999");
  ASSERT_EQ(part.code, CURLE_OK);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, Pattern(1000, 1000));

  std::string log;
  ASSERT_TRUE(wltest::ReadWholeFile(wltest::FixtureFile(L"platform_nginx", L"access.log"), &log));
  EXPECT_NE(log.find("GET /pattern.bin 206 range=\"bytes=1000-1999\" sent=1000"), std::string::npos) << log;
}

TEST(FixtureServers, ScriptedServerGivesExactAndFaultyAnswers) {
  int port = wltest::FixturePort(L"platform_echo");
  ASSERT_NE(port, 0) << "scripted fixture is not running";

  Reply echo = Get(port, "/echo/wareloom");
  EXPECT_EQ(echo.code, CURLE_OK);
  EXPECT_EQ(echo.status, 200);
  EXPECT_EQ(echo.body, "wareloom");

  EXPECT_EQ(Get(port, "/status/503").status, 503);

  // CURLE_PARTIAL_FILE means the connection ended before the announced length arrived. The bytes
  // received until then have already gone through Collect, so the body still holds them.
  Reply cut = Get(port, "/cut/5000");
  EXPECT_EQ(cut.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(cut.body.size(), 5000u);
}

}  // namespace
