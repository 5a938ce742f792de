// The plain file streams: buffering keeps byte order across small and large writes,
// files are shared, and end of file reads as false with a count of 0.
#include "xml_streams.h"
#include "xmlcfg_test_support.h"

#include <gtest/gtest.h>

namespace {

using xmlcfg::FileInputStream;
using xmlcfg::FileOutputStream;
using xmlcfg_test::Bytes;
using xmlcfg_test::FileBytes;
using xmlcfg_test::TempFolder;

Bytes Pattern(std::size_t size, int seed) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) {
        b[i] = static_cast<std::uint8_t>((i * 31 + static_cast<std::size_t>(seed)) & 0xFF);
    }
    return b;
}

TEST(FileOutputStreamTest, SmallAndLargeWritesLandInOrder) {
    TempFolder temp;
    const std::wstring path = temp.Path(L"out.bin");
    Bytes expected;
    {
        FileOutputStream out;
        ASSERT_TRUE(out.Open(path.c_str()));
        // Many 2-byte writes (the writer's pattern), then writes larger than any buffer,
        // then an odd size that straddles the buffer's end.
        for (int i = 0; i < 5000; ++i) {
            const Bytes two = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)};
            ASSERT_TRUE(out.Write(two.data(), 2));
            expected.insert(expected.end(), two.begin(), two.end());
        }
        for (std::size_t size : {std::size_t{70000}, std::size_t{3}, std::size_t{16383}, std::size_t{16385}}) {
            const Bytes block = Pattern(size, static_cast<int>(size));
            ASSERT_TRUE(out.Write(block.data(), static_cast<std::uint32_t>(block.size())));
            expected.insert(expected.end(), block.begin(), block.end());
        }
        ASSERT_TRUE(out.Write("", 0));
        ASSERT_TRUE(out.Flush());
        EXPECT_EQ(FileBytes(path), expected);  // flushed bytes are visible while open
        const Bytes tail = {0xAB};
        ASSERT_TRUE(out.Write(tail.data(), 1));
        expected.push_back(0xAB);
    }  // the destructor flushes and closes
    EXPECT_EQ(FileBytes(path), expected);
}

TEST(FileOutputStreamTest, OpenCutsAnExistingFileAndSharesIt) {
    TempFolder temp;
    const std::wstring path = temp.Path(L"shared.bin");
    ASSERT_TRUE(xmlcfg_test::WriteFileBytes(path, Pattern(100, 1)));
    FileOutputStream out;
    ASSERT_TRUE(out.Open(path.c_str()));
    EXPECT_TRUE(FileBytes(path).empty());
    // Others may read and write the file while it is open.
    FileInputStream reader;
    EXPECT_TRUE(reader.Open(path.c_str()));
    FileOutputStream secondWriter;
    EXPECT_TRUE(secondWriter.Open(path.c_str()));
    EXPECT_TRUE(out.Close());
    EXPECT_FALSE(out.HasError());
}

TEST(FileOutputStreamTest, WritesToAClosedStreamFail) {
    TempFolder temp;
    FileOutputStream out;
    const Bytes one = {1};
    EXPECT_FALSE(out.Write(one.data(), 1));
    EXPECT_FALSE(out.Flush());
    ASSERT_TRUE(out.Open(temp.Path(L"x.bin").c_str()));  // a new open clears the error
    EXPECT_TRUE(out.Write(one.data(), 1));
    EXPECT_TRUE(out.Close());
    EXPECT_FALSE(out.Write(one.data(), 1));
}

TEST(FileInputStreamTest, ReadsToTheEndThenReportsFalseWithZero) {
    TempFolder temp;
    const std::wstring path = temp.Path(L"in.bin");
    const Bytes data = Pattern(10000, 7);
    ASSERT_TRUE(xmlcfg_test::WriteFileBytes(path, data));
    FileInputStream in;
    ASSERT_TRUE(in.Open(path.c_str()));
    Bytes read;
    std::uint8_t buffer[4096];
    std::uint32_t got = 0;
    while (in.Read(buffer, sizeof buffer, &got)) {
        ASSERT_GT(got, 0u);
        read.insert(read.end(), buffer, buffer + got);
    }
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(read, data);
    EXPECT_FALSE(in.Read(buffer, sizeof buffer, nullptr));

    FileInputStream missing;
    EXPECT_FALSE(missing.Open(temp.Path(L"absent.bin").c_str()));
    got = 99;
    EXPECT_FALSE(missing.Read(buffer, sizeof buffer, &got));
    EXPECT_EQ(got, 0u);
}

}  // namespace
