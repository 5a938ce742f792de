/*
 * Tests how a download server is picked for a channel: by a weighted draw, by stepping to the next
 * one, or by asking for the current one. Most tests fill a list of their own and replace the
 * random draw with a fixed number, so each range border can be hit exactly. The last one reads the
 * shared Servers() list as making a product configuration fills it. Choosing and stepping both
 * move the channel's current server, so the order of calls matters.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "update_fixture.h"
#include "zellivx/servers.h"

namespace {
using namespace ZELUP;

class ServersTest : public ::testing::Test {
protected:
    void SetUp() override {
        list_.ClearForTests();
        // The function reads draw_ at the time of the draw, so Choose can set a new number without
        // installing it again.
        list_.SetDrawForTests([this] { return draw_; });
    }
    // Passes an empty try folder and 0, so the address is stored as given.
    void Add(int32_t channel, int lower, int upper, const wchar_t* address) {
        ServerEntry e;
        e.channel = channel;
        e.lower = lower;
        e.upper = upper;
        e.address = address;
        list_.AddServer(e, L"", 0);
    }
    // Fixes the draw, then returns the chosen address, or an empty text if the channel has no
    // server.
    std::wstring Choose(int draw, int32_t channel = 7) {
        draw_ = draw;
        std::wstring out;
        list_.ChooseServer(channel, &out);
        return out;
    }
    ServerList list_;
    int draw_ = 1;
};

// A range leaves out its lower end and includes its upper: with 0-30 and 30-100, draw 30 gives a
// and 31 gives b.
TEST_F(ServersTest, WeightedDrawRanges) {
    Add(7, 0, 30, L"a");
    Add(7, 30, 100, L"b");
    for (int d : {1, 30}) EXPECT_EQ(Choose(d), L"a") << d;
    for (int d : {31, 100}) EXPECT_EQ(Choose(d), L"b") << d;

    list_.ClearForTests();
    Add(7, 0, 50, L"a");
    Add(7, 50, 70, L"b");
    EXPECT_EQ(Choose(70), L"b");
    // The weights add up to 70 only, so 71 to 100 fall in no range.
    for (int d : {71, 100}) EXPECT_EQ(Choose(d), L"a") << "above the sum: the first server";

    list_.ClearForTests();
    Add(7, 0, 20, L"a");
    Add(7, 20, 50, L"b");
    Add(7, 50, 100, L"c");
    EXPECT_EQ(Choose(20), L"a");
    EXPECT_EQ(Choose(50), L"b");
    EXPECT_EQ(Choose(51), L"c");
    EXPECT_EQ(Choose(100), L"c");
    std::wstring current;
    EXPECT_EQ(list_.CurrentServer(7, &current), 1);
    EXPECT_EQ(current, L"c") << "the draw marks the current server";
}

TEST_F(ServersTest, SingleEmptyAndSwitching) {
    // The range 100-100 holds no number at all, yet a channel's only server is still chosen, and
    // stepping on returns to it.
    Add(7, 100, 100, L"only");
    EXPECT_EQ(Choose(42), L"only");
    std::wstring out;
    EXPECT_EQ(list_.NextServer(7, &out), 1);
    EXPECT_EQ(out, L"only");
    EXPECT_EQ(list_.ChooseServer(8, &out), 0);
    // A failed choice empties the text, which still held "only" from the call before.
    EXPECT_EQ(out, L"");
    EXPECT_EQ(list_.NextServer(8, &out), 0);
    EXPECT_EQ(list_.CurrentServer(8, &out), 0);

    Add(9, 0, 50, L"x");
    Add(9, 50, 100, L"y");
    EXPECT_EQ(Choose(10, 9), L"x");
    // Stepping starts from x, which the draw made current, and wraps round after the last server.
    for (const wchar_t* expected : {L"y", L"x", L"y"}) {
        ASSERT_EQ(list_.NextServer(9, &out), 1);
        EXPECT_EQ(out, expected);
        list_.CurrentServer(9, &out);
        EXPECT_EQ(out, expected);
    }
}

TEST_F(ServersTest, AddressFormsOfTryType) {
    updatetest::ProductFixture product;
    ASSERT_TRUE(product.Make(L"tree", {{L"http://h/a/files/", 100}}, 3));
    ServerEntry e;
    e.channel = updatetest::ProductFixture::kChannel;
    e.address = L"http://h/a/files/";
    list_.AddServer(e, L"tryout", 3);
    e.address = L"files/";
    list_.AddServer(e, L"t/", 0);
    e.channel = 555;  // no configuration: TryType 1
    e.address = L"http://h/files/";
    // The same arguments as the first call, but without a configuration the number is not
    // appended.
    list_.AddServer(e, L"tryout", 3);
    std::vector<std::wstring> seen;
    list_.ForEach([&](const ServerEntry& s) { seen.push_back(s.address); });
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], L"http://h/tryout/files/") << "channel 555 sorts first";
    EXPECT_EQ(seen[1], L"http://h/a/tryout/files/3/");
    EXPECT_EQ(seen[2], L"files/") << "fewer than two slashes: unchanged";
}

TEST_F(ServersTest, FillFromTheConfiguration) {
    updatetest::ProductFixture product;
    // The three addresses test lower-casing with an added slash, a scheme that is refused, and a
    // trailing space that is cut.
    ASSERT_TRUE(product.Make(L"tree", {{L"HTTP://Upper.Example/Files", 30}, {L"ftp://x/", 20}, {L"http://b/ ", 50}}));
    ServerList& servers = Servers();
    std::vector<ServerEntry> seen;
    servers.ForEach([&](const ServerEntry& s) { seen.push_back(s); });
    ASSERT_EQ(seen.size(), 2u) << "the ftp entry is dropped";
    EXPECT_EQ(seen[0].address, L"http://upper.example/files/");
    EXPECT_EQ(seen[0].lower, 0);
    EXPECT_EQ(seen[0].upper, 30);
    EXPECT_EQ(seen[1].address, L"http://b/");
    // The ranges run 0-30, 30-50 and 50-100; dropping the ftp entry leaves a gap from 30 to 50,
    // where the draw of 40 below falls.
    EXPECT_EQ(seen[1].lower, 50) << "the dropped entry's weight still moves the ranges";
    EXPECT_EQ(seen[1].upper, 100);
    EXPECT_EQ(seen[1].channel, updatetest::ProductFixture::kChannel);
    std::wstring out;
    servers.SetDrawForTests([] { return 40; });
    EXPECT_EQ(servers.ChooseServer(updatetest::ProductFixture::kChannel, &out), 1);
    EXPECT_EQ(out, L"http://upper.example/files/") << "40 lies in no range: the first server";
}

}  // namespace
