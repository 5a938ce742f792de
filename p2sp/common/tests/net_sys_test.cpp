// Adapter choice, events, the rate window on the virtual clock, sockets with time-outs and
// the cookie-file reader.
#include "p2s_adapter.h"
#include "p2s_env.h"
#include "p2s_file.h"
#include "p2s_sys.h"
#include "p2s_text.h"

#include <gtest/gtest.h>

#include "test_env.h"

namespace {

// Kept at file scope because the hooks are lambdas without captures and can reach nothing local to
// the test.
std::vector<p2s::AdapterEntry> g_adapters;
uint32_t g_serial = 0;

p2s::AdapterEntry Adapter(const char* address, const char* gateway, int macLength = 6, unsigned char last = 1) {
    p2s::AdapterEntry a;
    a.description = std::string("nic ") + address;
    a.address = address;
    a.gateway = gateway;
    a.mac.assign(static_cast<size_t>(macLength), 0);
    // A non-zero last byte keeps the hardware address from being all zeros. A length of 0 leaves
    // it empty, where back() would be invalid.
    if (macLength) a.mac.back() = last;
    return a;
}

TEST(P2spAdapter, ChoiceAndMachineId) {
    p2s::Hooks().adapters = [](std::vector<p2s::AdapterEntry>* out) {
        *out = g_adapters;
        return true;
    };
    p2s::Hooks().volumeSerial = [] { return g_serial; };
    struct Case {
        std::vector<p2s::AdapterEntry> adapters;
        const char* chosen;
        bool noPublic;
    } cases[] = {
        {{Adapter("192.168.1.5", "192.168.1.1")}, "192.168.1.5", true},
        {{Adapter("192.168.1.5", "192.168.1.1"), Adapter("8.8.4.4", "8.8.4.1")}, "8.8.4.4", false},
        {{Adapter("10.0.0.2", "0.0.0.0"), Adapter("10.0.0.3", "10.0.0.1")}, "10.0.0.3", true},
        {{Adapter("9.9.9.9", "9.9.9.1", 8), Adapter("172.16.0.4", "172.16.0.1")}, "172.16.0.4", true},
        {{Adapter("127.0.0.1", "127.0.0.1")}, "", true},
        {{}, "", true},
    };
    for (const Case& c : cases) {
        g_adapters = c.adapters;
        const p2s::AdapterChoice choice = p2s::ChooseAdapter();
        EXPECT_EQ(choice.addressText, c.chosen);
        EXPECT_EQ(choice.noPublicAdapter, c.noPublic) << c.chosen;
    }
    g_adapters = {Adapter("8.8.4.4", "8.8.4.1")};
    g_adapters[0].mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    // The two halves of the serial, 1 and 2, combine to the final 0003 of pcidNew, behind the six
    // hardware address bytes. In pcid the serial stands at the end with its low byte first, 02 00
    // 01 00, after six zero bytes.
    g_serial = 0x00010002;
    const p2s::AdapterChoice choice = p2s::ChooseAdapter();
    EXPECT_EQ(choice.pcidNew, 0x0011223344550003ull);
    EXPECT_EQ(choice.pcid, "00112233445500000000000002000100");
    p2s::Hooks().adapters = nullptr;
    p2s::Hooks().volumeSerial = nullptr;
}

TEST(P2spEvents, MissingHandlesCountAsSetAndNamingIsQuiet) {
    // The real clock is still in use here, so a wait that did not return at once would hold the
    // test for a minute.
    EXPECT_TRUE(p2s::WaitEvent(nullptr, 60000));
    EXPECT_TRUE(p2s::WaitEvent(INVALID_HANDLE_VALUE, 60000));
    EXPECT_EQ(p2s::WaitEventOrHandle(nullptr, nullptr, 60000), 1);
    EXPECT_TRUE(p2s::WaitThread(nullptr, 0));
    HANDLE event = p2s::CreateManualEvent();
    ASSERT_NE(event, nullptr);
    p2s::VirtualClock clock;
    p2s::SetClock(&clock);
    const uint32_t before = clock.TickMs();
    // The wait on an unset event runs its full time-out in virtual time, and the clock must have
    // moved by exactly that much.
    EXPECT_FALSE(p2s::WaitEvent(event, 30500));
    EXPECT_EQ(clock.TickMs() - before, 30500u);
    p2s::SetEventState(event, true);
    EXPECT_TRUE(p2s::WaitEvent(event, 30500));
    p2s::SetClock(nullptr);
    p2s::NameCurrentThread("p2sp_test");  // no debugger: nothing happens
    p2s::CloseHandleSlot(&event);
    EXPECT_EQ(event, nullptr);
    // The first close cleared the slot, so closing it again has nothing to act on.
    p2s::CloseHandleSlot(&event);
}

TEST(P2spRateWindow, LimitPerHalfSecondOnTheVirtualClock) {
    p2s::VirtualClock clock;
    p2s::SetClock(&clock);
    {
        // A window whose limit was not set must not report an excess, even after a gigabyte.
        p2s::RateWindow open;
        p2s::RateWindowAdd(&open, 1 << 30);
        EXPECT_FALSE(p2s::RateWindowExceeded(&open));
    }
    p2s::RateWindow window;
    window.limit = 1000;
    // Exactly the limit is still allowed; the one byte more below goes over it.
    p2s::RateWindowAdd(&window, 1000);
    EXPECT_FALSE(p2s::RateWindowExceeded(&window));
    p2s::RateWindowAdd(&window, 1);
    EXPECT_TRUE(p2s::RateWindowExceeded(&window));
    clock.Advance(499);
    EXPECT_TRUE(p2s::RateWindowExceeded(&window));
    // At 500 ms the check itself starts a new window and moves the old total, 1001, to
    // previousBytes.
    clock.Advance(1);
    EXPECT_FALSE(p2s::RateWindowExceeded(&window));
    EXPECT_EQ(window.previousBytes, 1001);
    p2s::SetClock(nullptr);
}

TEST(P2spSockets, ConnectAcceptSendReceiveWithTimeouts) {
    // Winsock has to be started before the first socket is made.
    ASSERT_EQ(p2s::NetworkStart(), 0);
    SOCKET listener = 0;
    p2s::NewSocket(&listener);
    ASSERT_NE(listener, 0u);
    ASSERT_EQ(p2s::BindAnyPort(&listener), 0);
    ASSERT_EQ(p2s::ListenOne(&listener), 0);
    // The system picked the port at bind time, so it has to be asked for before the client can
    // connect.
    const int port = p2s::LocalPort(&listener);
    ASSERT_GT(port, 0);

    SOCKET client = 0;
    p2s::NewSocket(&client);
    // Succeeds before anything accepts, because the system completes the connection into the
    // listener's queue.
    EXPECT_EQ(p2s::ConnectWithTimeout(&client, htonl(INADDR_LOOPBACK), static_cast<uint16_t>(port)), 0);
    sockaddr_in from{};
    int length = sizeof from;
    // A value the call is not expected to return, so that the 0 checked below must have been
    // written by it.
    int result = -9;
    SOCKET accepted = p2s::AcceptWithTimeout(&listener, reinterpret_cast<sockaddr*>(&from), &length, &result);
    ASSERT_EQ(result, 0);
    SOCKET server = 0;
    p2s::AdoptSocket(&server, accepted);

    EXPECT_EQ(p2s::SendWithTimeout(1000, &client, "hello", 5), 5);
    char buffer[16] = {};
    EXPECT_EQ(p2s::RecvWithTimeout(2000, &server, buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    // The results tell the cases apart: -3 when nothing arrives in time, 0 once the other end has
    // closed, and -1 for a socket slot that is itself closed.
    EXPECT_EQ(p2s::RecvWithTimeout(50, &server, buffer, sizeof buffer), -3);
    p2s::CloseSocket(&client);
    EXPECT_EQ(p2s::RecvWithTimeout(2000, &server, buffer, sizeof buffer), 0);
    EXPECT_EQ(p2s::RecvWithTimeout(10, &client, buffer, sizeof buffer), -1);
    EXPECT_EQ(p2s::SendWithTimeout(10, &client, "x", 1), -1);
    p2s::CloseSocket(&server);
    p2s::CloseSocket(&listener);
    p2s::CloseSocket(&listener);
}

// The cookie files of a folder of the test's own: the folder's registry value is shared by
// every process of the prefix, and a run of the suites at 64 jobs saw it change under the case.
std::string Record(const char* name, const char* value, const char* where, unsigned flags) {
    // Nine lines make a record: name, value, host with path, flags, four numbers and a closing
    // "*".
    return std::string(name) + "\n" + value + "\n" + where + "\n" + std::to_string(flags) + "\n1\n2\n3\n4\n*\n";
}

TEST(CookieFolder, RecordsOfTheHostAndPathOnly) {
    wltest::TempFolder temp;
    // A host of three labels looks for files of its first two labels.
    ASSERT_TRUE(wltest::WriteWholeFile(
        temp.Path(L"user@www.cookies[1].txt"),
        Record("a", "1", "www.cookies.test/", 9216) + Record("b", "2", "cookies.test/", 1024) +
            Record("c", "3", "other.example/", 9216) + Record("d", "4", "cookies.test/shop/", 9216) +
            Record("e", "5", ".cookies.test/files", 9216) + Record("f", "6", "evilcookies.test/", 9216)));
    // The record would match the host, but the file's name does not, so "z" must not appear in the
    // results.
    ASSERT_TRUE(wltest::WriteWholeFile(temp.Path(L"user@other[1].txt"), Record("z", "9", "www.cookies.test/", 9216)));
    const std::wstring folder = temp.path();
    // Record e applies in spite of its leading dot, and d is left out because its path is /shop/.
    // Record b has the flags 1024 where the accepted ones have 9216. The host of f merely ends in
    // the same letters as cookies.test.
    EXPECT_EQ(p2s::ReadCookieFiles(folder, "http://www.cookies.test/files/a.zip", "www.cookies.test"), "a=1; e=5");
    EXPECT_EQ(p2s::ReadCookieFiles(folder, "http://www.cookies.test/shop/cart", "www.cookies.test"), "a=1; d=4");
    EXPECT_EQ(p2s::ReadCookieFiles(folder, "http://nothing.test/", "nothing.test"), "");
}

}  // namespace
