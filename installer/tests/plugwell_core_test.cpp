// plugwell's static core: number and colour parsing, the gradient's bands, the path texts.
#include "plugwell.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The table reaches all three number forms and their edges: a prefix without digits gives 0,
// parsing ends at the first foreign character ("12px" is 12), and a sign before a hex number
// leaves just the 0.
TEST(PlugwellNumbers, ParseNumberTable) {
    struct Case {
        const char* text;
        int value;
    } cases[] = {
        {"0x1F", 31}, {"0X1f", 31}, {"017", 15}, {"08", 8}, {"-5", -5}, {"-0x1", 0}, {"", 0},
        {"abc", 0},   {"12px", 12}, {"0", 0},    {"0x", 0}, {"-", 0},   {"0789", 7}, {"255", 255},
    };
    for (const Case& c : cases) EXPECT_EQ(c.value, plugwell::ParseNumber(c.text)) << '"' << c.text << '"';
    EXPECT_EQ(0, plugwell::ParseNumber(nullptr));
}

// A negative coordinate is added to the width or height: -1 in 1280 columns is 1279, and -1024 in
// 1024 rows is 0. Zero itself counts from the near edge.
TEST(PlugwellNumbers, NegativePointsCountFromTheFarEdges) {
    struct Case {
        int x, y, wantX, wantY;
    } cases[] = {
        {-120, -80, 1280 - 120, 1024 - 80},
        {10, 20, 10, 20},
        {-1, 5, 1279, 5},
        {0, -1024, 0, 0},
    };
    for (const Case& c : cases) {
        const POINT p = plugwell::PointIn(c.x, c.y, 1280, 1024);
        EXPECT_EQ(c.wantX, p.x) << c.x;
        EXPECT_EQ(c.wantY, p.y) << c.y;
    }
}

TEST(PlugwellNumbers, GradientBandsInFixedPoint) {
    // 0 -> 255 red over 100 rows: step (255 * 1024 / 100) * 4 = 2611 * 4 = 10444 per band.
    const std::vector<COLORREF> bands = plugwell::GradientBands(RGB(0, 200, 10), RGB(255, 0, 10), 100);
    // A band covers 4 rows, so 100 rows give 25 bands.
    ASSERT_EQ(25u, bands.size());
    for (size_t i = 0; i < bands.size(); ++i) {
        const int r = static_cast<int>(i) * 10444 >> 10;
        // (0 - 200) * 1024 / 100 truncates toward zero: -2048, times 4 per band.
        const int g = (200 * 1024 + static_cast<int>(i) * -8192) >> 10;
        // Blue is the same in both colours, so its step is 0 and it stays 10 in each band.
        EXPECT_EQ(RGB(r, g, 10), bands[i]) << "band " << i;
    }
    EXPECT_EQ(RGB(0, 200, 10), bands.front());
    // Band 24 is the last: red is 24 * 10444 >> 10 = 244 and green is (204800 - 196608) >> 10 = 8.
    // The second colour itself is not reached.
    EXPECT_EQ(RGB(244, 8, 10), bands.back());
    // A height that is not a multiple of 4 still gets a band for its last rows.
    EXPECT_EQ(3u, plugwell::GradientBands(RGB(0, 0, 0), RGB(9, 9, 9), 9).size());
    // Without rows there is nothing to paint, and the early return also avoids a division by zero.
    EXPECT_TRUE(plugwell::GradientBands(RGB(0, 0, 0), RGB(9, 9, 9), 0).empty());
}

// In the first case '.', '%' and ';' go first, then the blank after one backslash, then the blank
// before the next. The blank inside "Program Files" touches no backslash and stays.
TEST(PlugwellTexts, CheckInstallPathTable) {
    struct Case {
        const char* path;
        const char* want;
    } cases[] = {
        {"C:\\ Program Files \\My.App;%", "C:\\Program Files\\MyApp"},
        {" \\x", "\\x"},      // a leading blank before a backslash goes
        {".\\a.b", ".\\ab"},  // the first character stays
        {"C:\\\\\\Program Files\\\\\\App", "C:\\Program Files\\App"},
        {"\\\\server\\\\share", "\\\\server\\share"},  // a leading pair stays a pair
        {"\\\\\\server", "\\\\server"},
        {"C:\\a^b%c;d", "C:\\abcd"},
        {"C:\\   x   \\  y", "C:\\x\\y"},
        {"   \\", "\\"},
        {"", ""},
    };
    for (const Case& c : cases) {
        // The function edits its argument in place, so each literal is copied to a writable
        // buffer. The result is never longer than the input.
        char buffer[256];
        strcpy(buffer, c.path);
        plugwell::CheckInstallPath(buffer);
        EXPECT_STREQ(c.want, buffer) << '"' << c.path << '"';
    }
}

// "setup.5.exe.exe" is cut at the first ".exe" and leaves "setup.5". In "C:\d.1\setup.exe" the
// folder goes first, so its dot cannot pass for a channel. Parts that are not numbers read as 0,
// giving "0.0".
TEST(PlugwellTexts, ChannelFromProgramNameTable) {
    struct Case {
        const char* path;
        const char* want;
    } cases[] = {
        {"C:\\dl\\setup.12.34.exe", "12.34"}, {"C:\\dl\\setup_100.5.exe", "5"}, {"C:\\dl\\setup.exe", "0"},
        {"C:\\dl\\SETUP.7.08.EXE", "7.8"},    {"C:\\dl\\setup.-1.3.exe", "3"},  {"C:\\dl\\setup", "0"},
        {"C:\\d.1\\setup.exe", "0"},          {"setup.a.b.exe", "0.0"},         {"setup.5.exe.exe", "5"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.want, plugwell::ChannelFromProgramName(c.path)) << c.path;
}

TEST(PlugwellTexts, DirectoriesAndRoots) {
    EXPECT_EQ("C:\\a", plugwell::DirNoFileName("C:\\a\\b.txt"));
    EXPECT_EQ("name", plugwell::DirNoFileName("name"));
    EXPECT_EQ("", plugwell::DirNoFileName(""));
    EXPECT_EQ("C:", plugwell::DirNoFileName("C:\\"));
    EXPECT_EQ("C:\\x\\", plugwell::WithBackslash("C:\\x"));
    EXPECT_EQ("C:\\x\\", plugwell::WithBackslash("C:\\x\\"));
    EXPECT_EQ("", plugwell::WithBackslash(""));
    // Roots are refused whether or not the drive letter or the backslash is there, and so is the
    // empty text.
    for (const char* root : {"", "\\", "C:", "C:\\", "d:\\\\", "/"}) EXPECT_FALSE(plugwell::MovablePath(root)) << root;
    for (const char* path : {"C:\\x", "x", "C:\\Program Files\\"}) EXPECT_TRUE(plugwell::MovablePath(path)) << path;
}

}  // namespace
