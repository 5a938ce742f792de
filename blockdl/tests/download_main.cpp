#include <gtest/gtest.h>

#include "multi_download.h"

namespace {
class CurlGlobal : public ::testing::Environment {
public:
    // At the XP API level libcurl's global init is not thread-safe: once, before any thread.
    void SetUp() override { zeldl::GlobalStartup(); }
    void TearDown() override { zeldl::GlobalShutdown(); }
};
const auto* const kCurl = ::testing::AddGlobalTestEnvironment(new CurlGlobal);
}  // namespace
