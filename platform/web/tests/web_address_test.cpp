/*
 * Runs IsWebAddress over a table of accepted and refused addresses, printing the address when a
 * case fails.
 */
#include "web_address.h"

#include <gtest/gtest.h>

TEST(WebAddress, OnlyHttpAndHttpsWithoutControlCharacters) {
    struct Case {
        const wchar_t* address;
        bool web;
    } cases[] = {
        {L"http://example.invalid/a", true},
        {L"HTTPS://x/y", true},
        {L"https://127.0.0.1:8080/forum?q=1", true},
        {L"ftp://x/y", false},
        {L"file:///C:/windows/notepad.exe", false},
        {L"C:\\windows\\notepad.exe", false},
        {L"javascript:x", false},
        {L"httpx://a", false},
        {L"http:/a", false},
        {L"http://a\r\nb", false},
        {L"http://a\x7f", false},
        {L"", false},
        {L"calc", false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.web, wlweb::IsWebAddress(c.address)) << c.address;
    EXPECT_FALSE(wlweb::IsWebAddress(std::wstring(L"http://a\0b", 10)));
}
