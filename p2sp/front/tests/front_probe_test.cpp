// The probe in-process: URL splitting, MDTM replies, and the connect waits through a WinINet
// entry that blocks until its internet handle is closed (Wine's own connect returns at once
// even when an FTP server never greets).
#include "front_probe.h"
#include "front_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using front::ProbeUrl;

TEST(FrontProbeUrl, Splits) {
    struct Case {
        const wchar_t* url;
        bool ok;
        bool http;
        const wchar_t* host;
        int port;
        const wchar_t* user;
        const wchar_t* password;
        const wchar_t* path;
    } cases[] = {
        {L"http://Example.COM/a/b.bin", true, true, L"example.com", 80, L"", L"", L"/a/b.bin"},
        {L"HTTP://h:8080/x", true, true, L"h", 8080, L"", L"", L"/x"},
        {L"ftp://ann:pw@ftp.h:2121//dir/f.bin", true, false, L"ftp.h", 2121, L"ann", L"pw", L"/dir/f.bin"},
        {L"ftp://h", true, false, L"h", 21, L"", L"", L"/"},
        {L"http:\\\\h\\back\\slash.bin", true, true, L"h", 80, L"", L"", L"/back/slash.bin"},
        {L"http:no-slashes", false, true, L"", 0, L"", L"", L""},
        {L"tovalenx://share", false, true, L"", 0, L"", L"", L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.url, c.url + wcslen(c.url)));
        ProbeUrl u;
        ASSERT_EQ(front::SplitProbeUrl(c.url, &u), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(u.http, c.http);
        EXPECT_EQ(u.host, c.host);
        EXPECT_EQ(u.port, c.port);
        EXPECT_EQ(u.user, c.user);
        EXPECT_EQ(u.password, c.password);
        EXPECT_EQ(u.path, c.path);
    }
}

TEST(FrontProbeMdtm, Replies) {
    SYSTEMTIME local = fronttest::ServerTime();  // the same fields, read as local time
    SYSTEMTIME utc;
    ASSERT_TRUE(TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc));
    FILETIME ft;
    SystemTimeToFileTime(&utc, &ft);
    const uint64_t expected =
        (((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) - 116444736000000000ull) / 10000000ull;
    EXPECT_EQ(front::MdtmReplyToTime(L"213 20230506070809"), expected);  // read to its end
    EXPECT_EQ(front::MdtmReplyToTime(L"213 20230506070809\r\n"), expected);
    EXPECT_EQ(front::MdtmReplyToTime(L"213 20230506070809.123"), expected);
    EXPECT_EQ(front::MdtmReplyToTime(L"213 2023050607080"), 0u);  // short
    EXPECT_EQ(front::MdtmReplyToTime(L"213 202305060708091"), 0u);
    EXPECT_EQ(front::MdtmReplyToTime(L"550 No such file here."), 0u);
    EXPECT_EQ(front::MdtmReplyToTime(L"213 2023O506070809"), 0u);
}

// A fake WinINet whose connect blocks until the internet handle is closed.
HANDLE g_closed = nullptr;
volatile LONG g_closes = 0;
HINTERNET const kInternet = reinterpret_cast<HINTERNET>(0x10);

HINTERNET WINAPI FakeOpen(LPCWSTR, DWORD, LPCWSTR, LPCWSTR, DWORD) { return kInternet; }
HINTERNET WINAPI BlockingConnect(HINTERNET, LPCWSTR, INTERNET_PORT, LPCWSTR, LPCWSTR, DWORD, DWORD, DWORD_PTR) {
    WaitForSingleObject(g_closed, 120000);
    SetLastError(ERROR_INTERNET_OPERATION_CANCELLED);
    return nullptr;
}
BOOL WINAPI FakeClose(HINTERNET h) {
    InterlockedIncrement(&g_closes);
    if (h == kInternet) SetEvent(g_closed);
    return TRUE;
}

struct ProbeArgs {
    HANDLE stop;
    uint64_t result;
    DWORD ended;
};

DWORD WINAPI ProbeOnThread(void* p) {
    auto* a = static_cast<ProbeArgs*>(p);
    a->result = front::ProbeRemoteTime(L"http://127.0.0.1:1/f.bin", front::ProbeProxy(), a->stop);
    a->ended = GetTickCount();
    return 0;
}

class FrontProbeSeam : public ::testing::Test {
protected:
    void SetUp() override {
        g_closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        g_closes = 0;
        stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        front::InternetApi& api = front::ProbeApi();
        api.open = FakeOpen;
        api.connect = BlockingConnect;
        api.closeHandle = FakeClose;
    }
    void TearDown() override {
        front::RestoreProbeApi();
        CloseHandle(g_closed);
        CloseHandle(stop_);
    }
    HANDLE stop_ = nullptr;
};

TEST_F(FrontProbeSeam, ASilentServerCostsSixRoundsOfWaits) {
    const DWORD start = GetTickCount();
    EXPECT_EQ(front::ProbeRemoteTime(L"ftp://127.0.0.1:2121/f.bin", front::ProbeProxy(), stop_), 0u);
    const DWORD spent = GetTickCount() - start;
    EXPECT_GE(spent, 11500u);  // six times a second for the stop event and a second for the connect
    EXPECT_LE(spent, 40000u);
    EXPECT_EQ(g_closes, 1);  // the internet handle, once; it took the pending connect along
}

TEST_F(FrontProbeSeam, AStopEndsTheWaitsAtOnce) {
    ProbeArgs args{stop_, 1, 0};
    HANDLE thread = CreateThread(nullptr, 0, ProbeOnThread, &args, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    Sleep(1500);
    const DWORD stopped = GetTickCount();
    SetEvent(stop_);
    ASSERT_EQ(WaitForSingleObject(thread, 30000), WAIT_OBJECT_0);
    CloseHandle(thread);
    EXPECT_EQ(args.result, 0u);
    EXPECT_LE(args.ended - stopped, 2500u);  // within about a second (one wait on the connect)
}

}  // namespace
