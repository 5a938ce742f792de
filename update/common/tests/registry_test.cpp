/*
 * Checks the registry helpers against the real registry, through table rows and through keys
 * opened by path. Values are written one way and read back the other, so the tests also show that
 * a row number plus a subkey leads to the expected key. The tests write below HKEY_LOCAL_MACHINE
 * and therefore need the rights for it; they remove the scratch keys and values they made when
 * they reach their end.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "zel/registry.h"

namespace {
using namespace ZELUP::Zel;

const wchar_t kScratch[] = L"WareloomTest";  // below rows 10 and 19

TEST(Registry, EveryRowOfTheTableOpens) {
    EXPECT_EQ(OpenTableKey(-1, false), nullptr);
    EXPECT_EQ(OpenTableKey(kRegistryTableRows, false), nullptr);
    for (int i = 0; i < kRegistryTableRows; ++i) {
        HKEY w = OpenTableKey(i, true);
        ASSERT_NE(w, nullptr) << "row " << i;
        HKEY r = OpenTableKey(i, false);
        ASSERT_NE(r, nullptr) << "row " << i;
        // A row without a subkey yields the predefined root itself, which was not opened here and
        // so is not closed.
        if (RegistryTable()[i].subKey) {
            RegCloseKey(w);
            RegCloseKey(r);
        } else {
            EXPECT_EQ(w, RegistryTable()[i].root);
        }
    }
    EXPECT_EQ(RegistryTable()[16].root, HKEY_LOCAL_MACHINE);
    EXPECT_STREQ(RegistryTable()[16].subKey, RegistryTable()[11].subKey);
}

TEST(Registry, ReadsAndWritesValuesOfTableRows) {
    ASSERT_EQ(WriteTableNumber(L"Count", 0x1234, 19, kScratch), S_OK);
    HKEY key = nullptr;
    ASSERT_EQ(
        RegKeyOpen(&key, HKEY_LOCAL_MACHINE, L"Software\\Quorvane\\ZELCommon\\Update\\WareloomTest", false, false), 1);
    EXPECT_EQ(RegWriteText(key, L"Digits", L"12abc"), 1);
    EXPECT_EQ(RegWriteText(key, L"Minus", L"-8"), 1);
    const BYTE blob[] = {1, 2, 3};
    EXPECT_EQ(RegWriteBinary(key, L"Blob", blob, 3), 1);
    EXPECT_EQ(RegWriteNumber(key, L"Number", 77), 1);
    DWORD n = 0;
    EXPECT_EQ(RegReadNumber(key, L"Number", &n), 1);
    EXPECT_EQ(n, 77u);
    wchar_t buffer[32];
    DWORD chars = 32;
    EXPECT_EQ(RegReadText(key, L"Digits", &chars, buffer), 1);
    EXPECT_STREQ(buffer, L"12abc");
    // For text the count is the letters without the closing null.
    EXPECT_EQ(chars, 5u);
    chars = 32;
    EXPECT_EQ(RegReadText(key, L"Number", &chars, buffer), 1);
    EXPECT_STREQ(buffer, L"77");
    // A number comes back as the text 77, yet the count is 4, the size of a DWORD, and not the two
    // letters.
    EXPECT_EQ(chars, 4u);
    RegKeyClose(&key);
    EXPECT_EQ(key, nullptr);

    const struct {
        const wchar_t* name;
        int value;
        int usedDefault;
    } numbers[] = {{L"Digits", 12, 0}, {L"Minus", -8, 0}, {L"Count", 0x1234, 0}, {L"Blob", 5, 1}, {L"None", 5, 1}};
    for (const auto& c : numbers) {
        int used = -1;
        EXPECT_EQ(ReadTableNumber(5, c.name, 19, kScratch, &used), c.value) << c.name;
        EXPECT_EQ(used, c.usedDefault) << c.name;
    }
    std::wstring text;
    EXPECT_EQ(ReadTableText(L"Digits", &text, 19, kScratch, L"d"), 0);
    EXPECT_EQ(text, L"12abc");
    EXPECT_EQ(ReadTableText(L"Count", &text, 19, kScratch, L"d"), 0);
    // 0x1234 is 4096 + 512 + 48 + 4 = 4660, written in decimal.
    EXPECT_EQ(text, L"4660");
    EXPECT_EQ(ReadTableText(L"Blob", &text, 19, kScratch, L"d"), 1);
    EXPECT_EQ(text, L"d");
    EXPECT_EQ(WriteTableNumber(L"x", 1, 40, nullptr), E_INVALIDARG);
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"Software\\Quorvane\\ZELCommon\\Update\\WareloomTest");
}

TEST(Registry, VersionTypesKeepsTheLow24Bits) {
    HKEY key = nullptr;
    ASSERT_EQ(RegKeyOpen(&key, HKEY_LOCAL_MACHINE, L"Software\\Quorvane\\Antivirus", false, false), 1);
    // Deleted first, so that the next call shows the result for a missing value: zero.
    RegDeleteValueW(key, L"VersionTypes");
    std::wstring text;
    EXPECT_EQ(GetVersionTypesText(&text), 1);
    EXPECT_EQ(text, L"0x00000000/");
    RegWriteNumber(key, L"VersionTypes", 0x12345678);
    EXPECT_EQ(GetVersionTypesText(&text), 1);
    // 0x12345678 loses its top byte 0x12 and leaves 0x00345678.
    EXPECT_EQ(text, L"0x00345678/");
    RegDeleteValueW(key, L"VersionTypes");
    RegKeyClose(&key);
    EXPECT_EQ(GetLanguageName(&text), 1);
    EXPECT_EQ(text, L"chs");
}

TEST(Registry, RegKeyOpenMakesVolatileKeys) {
    const wchar_t kVolatile[] = L"Software\\WareloomTestVolatile";
    // The child goes first because RegDeleteKeyW refuses a key that has subkeys. A key left over
    // from an earlier run would keep its old kind, since the volatile option counts only when a
    // key is created.
    RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\WareloomTestVolatile\\child");
    RegDeleteKeyW(HKEY_CURRENT_USER, kVolatile);
    HKEY key = nullptr;
    ASSERT_EQ(RegKeyOpen(&key, HKEY_CURRENT_USER, kVolatile, false, true), 1);
    // Only a volatile key refuses a lasting child.
    HKEY child = nullptr;
    EXPECT_EQ(
        RegCreateKeyExW(key, L"child", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &child, nullptr),
        ERROR_CHILD_MUST_BE_VOLATILE);
    HKEY readOnly = nullptr;
    ASSERT_EQ(RegKeyOpen(&readOnly, HKEY_CURRENT_USER, kVolatile, true, false), 1);
    // Only the refusal matters, so the four bytes handed over may be anything readable.
    EXPECT_NE(RegSetValueExW(readOnly, L"x", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&kVolatile), 4),
              ERROR_SUCCESS);
    RegKeyClose(&readOnly);
    RegKeyClose(&key);
    RegDeleteKeyW(HKEY_CURRENT_USER, kVolatile);
}

}  // namespace
