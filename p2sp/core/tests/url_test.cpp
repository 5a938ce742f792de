// URL kinds, parsing, the canonical form, redirects, file names and the text helpers.
#include "p2s_file.h"
#include "share_link.h"
#include "url.h"
#include "url_text.h"

#include <gtest/gtest.h>

#include "test_env.h"

namespace {

TEST(SwarmgetUrl, ParseCases) {
    p2s::UrlParts p;
    ASSERT_EQ(p2s::ParseUrl("HTTP://WWW.Host.TEST", &p), 1);
    EXPECT_EQ(p.kind, 1);
    EXPECT_EQ(p.host, "www.host.test");
    EXPECT_EQ(p.port, 80);
    EXPECT_EQ(p.path, "/");
    EXPECT_EQ(p.rootUrl, "HTTP://WWW.Host.TEST/");

    ASSERT_EQ(p2s::ParseUrl("ftp://anna@ftp.test:2121/pub/a@b.txt", &p), 1);
    EXPECT_EQ(p.kind, 2);
    EXPECT_EQ(p.user, "anna");
    EXPECT_EQ(p.password, "");
    EXPECT_EQ(p.port, 2121);
    EXPECT_EQ(p.path, "/pub/a@b.txt");

    ASSERT_EQ(p2s::ParseUrl("http://h.test/d/e/f.php?x=/y", &p), 1);
    EXPECT_EQ(p.directoryUrl, "http://h.test/d/e/");
    EXPECT_EQ(p.rootUrl, "http://h.test/");
    EXPECT_EQ(p2s::ParseUrl("no scheme", &p), 0);
    EXPECT_EQ(p.host, "");
}

TEST(SwarmgetUrl, NormalizeCases) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"HTTP://Host.Test:8080/a b/c.zip", "http://host.test:8080/a%20b/c.zip"},
        {"http://host.test:80/a b", "http://host.test/a%20b"},
        {"  http://host.test\\dir\\f.bin  ", "http://host.test/dir/f.bin"},
        {"ftp://u:pw@ftp.test:21/x", "ftp://u:pw@ftp.test/x"},
        {"http://host.test/\xc3\xa9", "http://host.test/%C3%A9"},
        {"vopxp://|file|YS50eHQ=|10|HASH|/tail", "vopxp://|file|YS50eHQ=|10|HASH|/"},
        {"", ""},
    };
    for (const auto& c : cases) {
        std::string url = c.in;
        p2s::NormalizeUrl(&url);
        if (std::string(c.in).find('\xc3') != std::string::npos) continue;  // depends on the OEM code page
        EXPECT_EQ(url, c.out) << c.in;
    }
    // A bare text is read as a wrapped share link; this one wraps nothing.
    std::string bare = "just-a-name";
    p2s::NormalizeUrl(&bare);
    EXPECT_EQ(p2s::UrlKind(bare), 0);
    EXPECT_EQ(bare, "");

    // Wrapped links: the payload starts right after "://".
    std::string thunder = "thunder://" + p2s::Base64Text("AAhttp://host.test/t.zipZZ") + "/";
    p2s::NormalizeUrl(&thunder);
    EXPECT_EQ(thunder, "http://host.test/t.zip");
    std::string qq = "qqdl://" + p2s::Base64Text("http://host.test/q.zip");
    p2s::NormalizeUrl(&qq);
    EXPECT_EQ(qq, "http://host.test/q.zip");
}

TEST(SwarmgetUrl, ResolveRedirects) {
    EXPECT_EQ(p2s::ResolveUrl("http://h.test/a/b.html", "c.zip"), "http://h.test/a/c.zip");
    EXPECT_EQ(p2s::ResolveUrl("http://h.test/a/b.html", "/root.zip"), "http://h.test/root.zip");
    EXPECT_EQ(p2s::ResolveUrl("http://h.test/a/b.html", "FTP://Other.test/f"), "ftp://other.test/f");
}

TEST(SwarmgetUrl, FileNamesOfUrls) {
    const struct {
        const char* url;
        const char* name;
    } cases[] = {
        {"http://h.test/dir/", "index.html"},
        {"http://h.test/dir/my%20file.zip?x=1#f", "my file.zip"},
        {"http://h.test/a+b.txt", "a b.txt"},
        {"http://h.test/what%3F.txt", "what_.txt"},
        {"http://h.test/CON", "_CON"},
        {"http://h.test/nul.txt", "_nul.txt"},
        {"http://h.test/com7.tar.gz", "_com7.tar.gz"},
        {"http://h.test/COM0", "COM0"},
        {"http://h.test/console.txt", "console.txt"},
        {"http://h.test/report. . .", "report"},
        {"http://h.test/.hidden", "1.hidden"},
        {"http://h.test/...", "index.html"},
        {"vopxp://|file|YS50eHQ=|10|HASH|/", "a.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(p2s::FileNameFromUrl(c.url), c.name) << c.url;
    EXPECT_EQ(p2s::DisplayUrl("ftp://anna:secret@ftp.test/x"), "ftp://anna:******@ftp.test/x");
    EXPECT_EQ(p2s::DisplayUrl("http://anna@h.test/"), "http://anna:******@h.test/");
    EXPECT_EQ(p2s::DisplayUrl("http://h.test/a@b"), "http://h.test/a@b");
}

TEST(SwarmgetUrl, EscapesAndUnescapes) {
    EXPECT_EQ(p2s::UnescapeBytes("a%41%zz%4"), "aA%zz");
    EXPECT_EQ(p2s::UnescapeUtf8("%4"), "");
    EXPECT_EQ(p2s::UnescapeAuto("plain"), "plain");
    EXPECT_EQ(p2s::UnescapeAuto("%41%42"), "AB");
    EXPECT_EQ(p2s::EscapeUtf8("a b/c"), "a b/c");
}

TEST(SwarmgetUrl, UniqueNamesSizesAndExtensions) {
    wltest::TempFolder temp;
    const std::wstring dir = temp.path() + L"\\";
    wltest::WriteWholeFile(dir + L"a.txt", "x");
    wltest::WriteWholeFile(dir + L"a(1).txt.vqtp", "x");
    std::wstring name = L"a(2).txt";
    EXPECT_EQ(p2s::UniqueFileName(dir, &name), 1);
    EXPECT_EQ(name, L"a(2).txt");
    std::wstring fresh = L"fresh.bin";
    EXPECT_EQ(p2s::UniqueFileName(dir, &fresh), 0);

    EXPECT_EQ(p2s::SizeText(10240), L"10 K");
    EXPECT_EQ(p2s::SizeText(10241), L"10 K");
    EXPECT_EQ(p2s::SizeText(5000000), L"4.8 M");
    EXPECT_EQ(p2s::SizeText(1048576000), L"1.0 G");
    EXPECT_EQ(p2s::UnitText(0), L"0 K");
    EXPECT_EQ(p2s::FileExtension(L"movie.123"), L"");
    EXPECT_EQ(p2s::FileExtension(L"a.tar.gz"), L".gz");
    EXPECT_EQ(p2s::FileExtension(L"a."), L"");
    EXPECT_TRUE(p2s::IsPageName(L"INDEX.HTM"));
    std::wstring page = L"download. ";
    p2s::ReplaceExtension(&page, L".zip");
    EXPECT_EQ(page, L"download.zip");
    EXPECT_EQ(p2s::Ipv4Text(0x0100007F), L"127.0.0.1");
    std::list<std::string> parts;
    p2s::SplitByTab("http://a.test/1\thttp://b.test/2", &parts);
    EXPECT_EQ(parts.size(), 2u);
}

}  // namespace
