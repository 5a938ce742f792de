// End to end: p2sp_host.exe drives swarmget.dll with the idle peer core stand-in, in a
// program folder of its own.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "test_env.h"

namespace {

class HostFolder : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(temp_.path().empty());
        program_ = temp_.MakeFolder(L"program");
        for (const auto& file : {std::make_pair(SWARMGET_DLL, L"swarmget.dll"),
                                 std::make_pair(PEERWEAVE_STANDIN_DLL, L"peerweave.dll"),
                                 std::make_pair(P2SP_HOST_EXE, L"p2sp_host.exe")})
            ASSERT_TRUE(CopyFileW(file.first, (program_ + L"\\" + file.second).c_str(), FALSE)) << file.second;
    }

    // Runs the script; gives the JSON lines printed.
    std::vector<std::string> Run(const std::string& script) {
        const std::wstring scriptPath = temp_.Path(L"script.txt");
        const std::wstring outPath = temp_.Path(L"out.txt");
        EXPECT_TRUE(wltest::WriteWholeFile(scriptPath, script));
        SetEnvironmentVariableW(L"WARELOOM_PEERWEAVE_JOURNAL", temp_.Path(L"peer.journal").c_str());
        const std::wstring command = L"cmd /c \"\"" + program_ + L"\\p2sp_host.exe\" \"" + scriptPath + L"\" > \"" +
                                     outPath + L"\"\"";
        EXPECT_EQ(wltest::RunProcess(command, 0, nullptr, 60000), 0u);
        SetEnvironmentVariableW(L"WARELOOM_PEERWEAVE_JOURNAL", nullptr);
        std::string text;
        wltest::ReadWholeFile(outPath, &text);
        return Lines(text);
    }

    static std::vector<std::string> Lines(const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty()) lines.push_back(line);
        }
        return lines;
    }

    std::vector<std::string> Journal() {
        std::string text;
        wltest::ReadWholeFile(temp_.Path(L"peer.journal"), &text);
        return Lines(text);
    }

    static int Number(const std::string& line, const char* key) {
        const std::string k = std::string("\"") + key + "\":";
        const size_t at = line.find(k);
        return at == std::string::npos ? -999 : atoi(line.c_str() + at + k.size());
    }

    wltest::TempFolder temp_;
    std::wstring program_;
};

TEST_F(HostFolder, EngineLifetimeTasksAndForwardedCalls) {
    std::string save(temp_.path().begin(), temp_.path().end());
    const std::string script =
        "call Init\n"
        "call InitOther\n"
        "call p2s_p2p_set_max_downspeed 100\n"
        "call p2s_enable_p4s 256\n"
        "call p2s_enable_p4s 1\n"
        "call p2sp_set_product 3 4\n"
        "new\n"
        "threads\n"
        "clear\n"
        "set url=vopxp://|file|YS5iaW4=|0|0123456789ABCDEF0123456789ABCDEF|/\n"
        "set save_dir=" + save + "\\first\n"
        "call Start\n"
        "threads\n"
        "call UpdateInfo\n"
        "set url=http://127.0.0.1:9/file.bin\n"
        "call Start\n"
        "threads\n"
        "call UpdateInfo\n"
        "set save_dir=" + save + "\\second\n"
        "call Start\n"
        "threads\n"
        "call StopSync\n"
        "call UpdateInfo\n"
        "destroy\n"
        "call Quit\n";
    const std::vector<std::string> out = Run(script);
    ASSERT_EQ(out.size(), 20u) << (out.empty() ? "" : out.back());
    EXPECT_EQ(out[0], "{\"call\":\"Init\",\"result\":1}");
    const int idle = Number(out[7], "threads");
    EXPECT_EQ(Number(out[9], "threads"), idle);  // a share link of size 0 starts no thread
    EXPECT_EQ(Number(out[10], "state"), 1);
    EXPECT_EQ(Number(out[12], "threads"), idle + 1);
    EXPECT_EQ(Number(out[13], "state"), 4);
    EXPECT_EQ(Number(out[15], "threads"), idle + 1);  // the second Start keeps the one thread
    EXPECT_NE(GetFileAttributesW(temp_.Path(L"second").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(Number(out[17], "state"), 2);
    EXPECT_EQ(out[19], "{\"call\":\"Quit\"}");
    EXPECT_EQ(Journal(), (std::vector<std::string>{"p2p_initialize()", "set_p2p_download_speed_max(16484)",
                                                   "p2p_pause_upload(1)", "p2p_pause_upload(0)",
                                                   "set_p2p_product(3,4)", "p2p_uninitialize()"}));
}

TEST_F(HostFolder, CompleteIfExistsMarksTheBlocksOfTheFileThere) {
    const std::wstring save = temp_.MakeFolder(L"save");
    ASSERT_TRUE(wltest::WriteWholeFile(save + L"\\x.bin", std::string(40000, 'x')));
    const std::string script =
        "call Init\n"
        "new\n"
        "clear\n"
        "set url=http://127.0.0.1:9/x.bin\n"
        "set save_dir=" + std::string(save.begin(), save.end()) + "\n"
        "set complete_if_exists=1\n"
        "call Start\n"
        "call UpdateInfo\n"
        "blocks\n"
        "destroy\n"
        "call Quit\n";
    const std::vector<std::string> out = Run(script);
    ASSERT_EQ(out.size(), 7u) << (out.empty() ? "" : out.back());
    EXPECT_EQ(Number(out[3], "state"), 5) << out[3];
    EXPECT_EQ(Number(out[3], "file_size"), 40000) << out[3];
    EXPECT_EQ(out[4], "{\"blocks\":3,\"block_size\":16384,\"copied\":1,\"first\":-255}");
}

TEST_F(HostFolder, VersionResourceCarriesTheBuildNumber) {
    const std::wstring dll = program_ + L"\\swarmget.dll";
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(dll.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::vector<unsigned char> data(size);
    ASSERT_TRUE(GetFileVersionInfoW(dll.c_str(), 0, size, data.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    EXPECT_EQ(HIWORD(fixed->dwFileVersionMS), 1);
    EXPECT_EQ(LOWORD(fixed->dwFileVersionMS), 0);
    EXPECT_EQ(HIWORD(fixed->dwFileVersionLS), 1);
    EXPECT_EQ(LOWORD(fixed->dwFileVersionLS), 1004);
}

}  // namespace
