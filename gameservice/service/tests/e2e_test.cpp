// gryd.dll from dist/ in a program folder made here, driven by a client process.
#include <gtest/gtest.h>
#include <windows.h>

#include "test_env.h"

namespace {

TEST(GrydDll, ClientDrivesTheShippedLibrary) {
    wltest::TempFolder program;
    ASSERT_FALSE(program.path().empty());
    const std::pair<const wchar_t*, const wchar_t*> files[] = {
        {GRYD_DLL, L"gryd.dll"}, {SIMPLE_LOGGER_DLL, L"simple_logger.dll"}, {E2E_CLIENT, L"client.exe"}};
    for (const auto& f : files) ASSERT_TRUE(CopyFileW(f.first, program.Path(f.second).c_str(), FALSE)) << f.second;
    bool killed = false;
    EXPECT_EQ(0u, wltest::RunProcess(L"\"" + program.Path(L"client.exe") + L"\"", 60000, &killed));
    EXPECT_FALSE(killed);
}

}  // namespace
