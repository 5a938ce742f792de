// The install and uninstall report: its fields and query over a double of the machine
// facts, then the real factsend.dll handing its page to a recorder registered as the
// prefix's http handler, and the report server checking what that page would send.
// libcurl's header brings winsock2.h, which must come before windows.h.
#include <curl/curl.h>

#include "plugin_harness.h"
#include "report.h"
#include "test_env.h"
#include "zavo_machine.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace {

// Tests the reporter at three depths: codec and query functions on fixed input, a Reporter fed by
// FakeFacts, and the exports of the loaded library. Tests and Reporter share the GUID value under
// HKEY_CURRENT_USER, which StoredGuid and StoreGuid read and write, and ReportState brackets that
// state around a test. ReportThroughBrowser adds a temporary folder holding library, settings and
// http handler. Its Report method calls an export and takes the opened URL from the journal, and
// Check then fetches that URL so the server can judge it.
constexpr char kGuidKey[] = "Software\\Classes\\CLSID\\{D0A71FED-3720-4a52-B13F-54823E85407D}";
constexpr wchar_t kProductKey[] = L"SOFTWARE\\Meridax\\Wareloom";

// Scripted machine facts. A test changes the public fields before or after building a Reporter,
// and the Reporter sees the change at its next query.
class FakeFacts : public factsend::MachineFacts {
public:
    bool wmiDown = false;
    std::vector<std::wstring> boards{L"BOARD-1"};
    std::vector<std::wstring> processors{L"BFEBFBFF000306A9"};
    std::string firmware = "FIRMWARE-7";
    bool IsNineX() override { return false; }
    bool QueryWmiValues(const wchar_t* cls, const wchar_t*, std::vector<std::wstring>* values) override {
        // A failed query leaves the output vector untouched, so the Reporter has to go by the
        // return value.
        if (wmiDown) return false;
        *values = std::wstring(cls) == L"Win32_Baseboard" ? boards : processors;
        return true;
    }
    std::string ReadFirmwareText() override { return firmware; }
};

// Raw REG_SZ data of the GUID value ("" when absent), and back (null: delete the key).
std::string StoredGuid() {
    HKEY key = nullptr;
    // A missing key, a missing default value and data longer than the 128-byte buffer all come
    // back as empty text.
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kGuidKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
    char data[128] = {};
    DWORD size = sizeof data;
    const LONG rc = RegQueryValueExA(key, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(data), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return {};
    // The size set by the query bounds the copy, so the data needs no terminating NUL.
    std::string text(data, size);
    // Wine ends REG_SZ data with a NUL of its own; the identity is the text before it.
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}
void StoreGuid(const std::string& text) {
    HKEY key = nullptr;
    // A failed ASSERT leaves only this helper, not the test that called it; the test is marked
    // failed but goes on.
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, kGuidKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                             nullptr));
    // The size leaves out the terminating NUL, so the stored text can have any length a test
    // wants, such as 37 or 39 characters.
    RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()));
    RegCloseKey(key);
}

// Cuts each wide character down to one char, which is right only for ASCII text such as hex
// digits.
std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

// The host's path of a file, through Wine's own export: the report server runs there.
std::string HostPath(const std::wstring& path) {
    using ToUnix = char*(CDECL*)(const wchar_t*);
    // Outside Wine kernel32.dll has no such export. The pointer is then null and HostPath returns
    // an empty string.
    auto toUnix = reinterpret_cast<ToUnix>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    char* unix = toUnix ? toUnix(path.c_str()) : nullptr;
    if (!unix) return {};
    std::string result = unix;
    // The export allocates the path on the process heap and leaves it to the caller, so it is
    // freed here, after the copy into result.
    HeapFree(GetProcessHeap(), 0, unix);
    return result;
}

// Saves and restores the GUID key and the product key's two values.
class ReportState : public ::testing::Test {
protected:
    void SetUp() override {
        // Must be read before the test body runs, since the tests overwrite or delete this value.
        savedGuid_ = StoredGuid();
        // With both values gone, a test starts with an empty OEM name and version unless it sets
        // them itself.
        zavotest::DeleteMachineValue(kProductKey, L"OemName");
        zavotest::DeleteMachineValue(kProductKey, L"Version");
    }
    void TearDown() override {
        // Empty saved text stands for no GUID, so a key that the test or the Reporter created is
        // removed again.
        if (savedGuid_.empty()) {
            RegDeleteKeyA(HKEY_CURRENT_USER, kGuidKey);
        } else {
            StoreGuid(savedGuid_);
        }
        zavotest::DeleteMachineValue(kProductKey, L"OemName");
        zavotest::DeleteMachineValue(kProductKey, L"Version");
    }
    std::string savedGuid_;
};

// The flag of Md5Text picks upper-case hex when true. The 80-digit input is longer than MD5's
// 64-byte block, so it also covers carrying state from one block to the next.
TEST(ReportCodecs, Md5AndBase64KnownValues) {
    EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", factsend::Md5Text("", false));
    EXPECT_EQ("900150983CD24FB0D6963F7D28E17F72", factsend::Md5Text("abc", true));
    EXPECT_EQ("57edf4a22be3c955ac49da2e2107b67a",
              factsend::Md5Text("12345678901234567890123456789012345678901234567890123456789012345678901234567890", false));
    EXPECT_EQ("", factsend::Base64(""));
    EXPECT_EQ("Zg==", factsend::Base64("f"));
    EXPECT_EQ("Zm8=", factsend::Base64("fo"));
    EXPECT_EQ("Zm9v", factsend::Base64("foo"));
    // The bits 11111011 11111111 split into 62, 63 and 60, which gives "+", "/" and "8" plus one
    // pad. Both bytes are negative as signed char, so sign extension in the encoder would show
    // here.
    EXPECT_EQ("+/8=", factsend::Base64("\xfb\xff"));
}

TEST_F(ReportState, MachineFactsAndIdentity) {
    const std::string guid = "{0A1B2C3D-4E5F-6a7b-8C9D-0E1F2A3B4C5D}";
    StoreGuid(guid);
    // The length case works out as 300 + 1 for the plus sign + 210 = 511, which is no longer below
    // 511, so the second board is left out. The third board "c" would still fit at 302, but the
    // expected text is the first serial alone: joining ends at the first serial that does not fit.
    struct Case {
        const char* name;
        std::function<void(FakeFacts&)> script;
        std::string board, processor;
    } cases[] = {
        {"one board", [](FakeFacts&) {}, "BOARD-1", "BFEBFBFF000306A9"},
        {"two boards joined", [](FakeFacts& f) { f.boards = {L"A-1", L"B-2"}; }, "A-1+B-2", "BFEBFBFF000306A9"},
        {"a blank serial falls back to the firmware", [](FakeFacts& f) { f.boards = {L"  \t "}; }, "FIRMWARE-7",
         "BFEBFBFF000306A9"},
        {"joining stops before 511 characters",
         [](FakeFacts& f) { f.boards = {std::wstring(300, L'a'), std::wstring(210, L'b'), L"c"}; },
         std::string(300, 'a'), "BFEBFBFF000306A9"},
        {"WMI down", [](FakeFacts& f) { f.wmiDown = true; }, "FIRMWARE-7", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFacts facts;
        c.script(facts);
        factsend::Reporter reporter(&facts);
        EXPECT_EQ(c.board, reporter.BoardSerial());
        EXPECT_EQ(c.processor, reporter.ProcessorId());
        // The identity is the upper-case MD5 of GUID, board and processor joined by dashes. Both
        // dashes stay when a part is empty: with WMI down the text is the GUID followed by
        // "-FIRMWARE-7-".
        EXPECT_EQ(factsend::Md5Text(guid + "-" + c.board + "-" + c.processor, true), reporter.MachineId());
        // The Reporter must keep the serial it read first although the facts have changed. Each
        // case builds its own Reporter, so the kept serial does not reach the next case.
        facts.boards = {L"changed"};  // taken once per process
        EXPECT_EQ(c.board, reporter.BoardSerial());
    }
}

TEST_F(ReportState, TheGuidIsKeptOrReplaced) {
    FakeFacts facts;
    factsend::Reporter reporter(&facts);
    const std::string guid = "{0A1B2C3D-4E5F-6a7b-8C9D-0E1F2A3B4C5D}";
    StoreGuid(guid + "}");  // 39 characters: the first 38 count
    EXPECT_EQ(guid, reporter.MachineGuid());
    // One character short of the 38 that a braced GUID has, so the stored text must be rejected
    // and replaced.
    StoreGuid(guid.substr(0, 37));
    // The same Reporter gave the old GUID a moment ago, so MachineGuid has to read the registry
    // again on this call and not return a remembered value.
    const std::string fresh = reporter.MachineGuid();
    EXPECT_NE(guid, fresh);
    ASSERT_EQ(38u, fresh.size());
    EXPECT_EQ('{', fresh[0]);
    // The new GUID must be written back, or the machine would get another identity at the next
    // call.
    EXPECT_EQ(fresh, StoredGuid());
    EXPECT_EQ(fresh, reporter.MachineGuid());
    // With the key itself gone, MachineGuid has to create it again before it can store a new GUID.
    RegDeleteKeyA(HKEY_CURRENT_USER, kGuidKey);
    EXPECT_EQ(38u, reporter.MachineGuid().size());
    EXPECT_EQ(38u, StoredGuid().size());
}

TEST_F(ReportState, FieldsWithMissingValues) {
    FakeFacts facts;
    factsend::Reporter reporter(&facts);
    factsend::CInfoReport report;
    reporter.CollectReportFields(&report, "abcdefghijklmn");
    EXPECT_EQ(32u, report.machineId.size());
    EXPECT_EQ(L"", report.oemName);
    EXPECT_EQ(L"", report.version);
    EXPECT_EQ(L"loom", report.product);
    // The check is the lower-case MD5 of machine id, product and check text with nothing between
    // them. It is computed from the report's own machineId because the GUID is whatever the
    // registry holds at this point.
    EXPECT_EQ(factsend::Md5Text(Narrow(report.machineId) + "loom" + "abcdefghijklmn", false), Narrow(report.check));
    ASSERT_TRUE(zavotest::SetMachineString(kProductKey, L"OemName", L"oem7"));
    ASSERT_TRUE(zavotest::SetMachineString(kProductKey, L"Version", L"2.0.1"));
    // Filling the same report object a second time must overwrite the empty fields of the first
    // pass.
    reporter.CollectReportFields(&report, "abcdefghijklmn");
    EXPECT_EQ(L"oem7", report.oemName);
    EXPECT_EQ(L"2.0.1", report.version);
}

TEST(ReportQuery, LengthLimitAndEncoding) {
    factsend::CInfoReport report;
    report.machineId = std::wstring(32, L'A');
    report.product = L"loom";
    report.check = std::wstring(32, L'c');
    // "u=&p=&n=&v=&cs=" is 15 characters; the rest fills p up to the length asked for.
    const size_t fixed = 15 + 32 + 4 + 32;
    // The fixed part is 83, so p gets 109 or 110 characters. 192 bytes are 64 groups of three and
    // make 256 Base64 characters; 193 would need a 65th group and make 260, and the query must
    // come back empty.
    for (size_t total : {size_t{192}, size_t{193}}) {
        report.oemName = std::wstring(total - fixed, L'p');
        const std::wstring query = factsend::Reporter::BuildReportQuery(report);
        if (total == 192) {
            EXPECT_EQ(256u, query.size());
        } else {
            EXPECT_TRUE(query.empty()) << "193 bytes do not fit";
        }
    }
    // Bytes whose Base64 holds "+" and "/" (and a "=" pad): all three go percent-encoded.
    report.oemName = L"\u00fb\u00ff\u00fb\u00ff";
    report.version = L"?>";
    const std::wstring plain = factsend::Reporter::BuildReportQuery(report);
    // These two checks make sure the sample really produces "+" and "/". Without them the search
    // for unescaped characters further down could pass on text that had none.
    ASSERT_NE(std::wstring::npos, plain.find(L'+'));
    ASSERT_NE(std::wstring::npos, plain.find(L'/'));
    const std::wstring url = factsend::Reporter::ReportUrl(report, L"http://h", L"/install/installok_loom.php?b=");
    // The 3 skips "?b=" itself, leaving just the encoded value.
    const std::wstring b = url.substr(url.find(L"?b=") + 3);
    EXPECT_EQ(std::wstring::npos, b.find_first_of(L"+/="));
    std::wstring decoded;
    for (size_t i = 0; i < b.size(); ++i) {
        if (b[i] == L'%') {
            // For "%2B" the two digits parse as hex 43, which is "+". Adding 2 to i here and 1 in
            // the loop header steps over all three characters.
            decoded += static_cast<wchar_t>(std::stoi(Narrow(b.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            decoded += b[i];
        }
    }
    // Decoding once must give back the plain query, which also catches a value that was
    // percent-encoded twice.
    EXPECT_EQ(plain, decoded);
}

TEST(ReportQuery, SettingsFile) {
    wltest::TempFolder folder;
    const std::wstring ini = folder.Path(L"factsend.ini");
    factsend::ReportSettings settings;
    // Returning false does not mean the settings are untouched: the server still gets its default.
    EXPECT_FALSE(factsend::ReadReportSettings(ini, &settings)) << "no file, no check text";
    EXPECT_EQ(factsend::kDefaultServer, settings.server);
    // A check text of 5 characters is refused, while the 14 characters in the next file are
    // accepted.
    ASSERT_TRUE(wltest::WriteWholeFile(ini, "[Report]\r\nServer=http://127.0.0.1:1/\r\nCheckText=short\r\n"));
    EXPECT_FALSE(factsend::ReadReportSettings(ini, &settings));
    ASSERT_TRUE(wltest::WriteWholeFile(ini, "[Report]\r\nServer=http://127.0.0.1:1/\r\nCheckText=0123456789abcd\r\n"));
    EXPECT_TRUE(factsend::ReadReportSettings(ini, &settings));
    // The trailing slash of the file's Server value is dropped, because the page paths start with
    // a slash of their own.
    EXPECT_EQ(L"http://127.0.0.1:1", settings.server);
    EXPECT_EQ("0123456789abcd", settings.checkText);
}

TEST_F(ReportState, OpensMaximised) {
    FakeFacts facts;
    factsend::Reporter reporter(&facts);
    factsend::ReportSettings settings{L"http://report.test", "0123456789abcd"};
    struct Seen {
        std::wstring url;
        // Starts at a value that no show command has, so a callback that did not run cannot pass
        // for a window state.
        int show = -1;
    } seen;
    // The lambda captures nothing so that it can be passed as a plain function pointer; its state
    // travels through the context argument. The URL is copied because the test reads it after
    // Report has returned.
    auto open = [](const wchar_t* url, int show, void* context) {
        auto* s = static_cast<Seen*>(context);
        s->url = url;
        s->show = show;
    };
    ASSERT_TRUE(reporter.Report(settings, L"/install/uninstallok_loom.php?b=", open, &seen));
    EXPECT_EQ(SW_SHOWMAXIMIZED, seen.show);
    // Finding the text at position 0 makes this a prefix check; what follows "b=" depends on the
    // machine's GUID.
    EXPECT_EQ(0u, seen.url.find(L"http://report.test/install/uninstallok_loom.php?b="));
}

// The server comes from a file beside the library: only a web address is handed to the
// shell, never a program, a file or another scheme.
TEST_F(ReportState, OnlyWebAddressesAreOpened) {
    FakeFacts facts;
    factsend::Reporter reporter(&facts);
    // The scheme is matched without regard to case, and the two slashes are part of the match:
    // "http:report.test" is refused.
    const struct {
        const wchar_t* server;
        bool opened;
    } cases[] = {{L"http://report.test", true},     {L"HTTPS://report.test", true},
                 {L"file:///C:/Windows", false},    {L"C:\\Windows\\notepad.exe", false},
                 {L"javascript:alert(1)", false},   {L"ftp://report.test", false},
                 {L"", false},                      {L"http:report.test", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(wltest::Utf8(c.server));
        factsend::ReportSettings settings{c.server, "0123456789abcd"};
        int calls = 0;
        auto open = [](const wchar_t*, int, void* context) { ++*static_cast<int*>(context); };
        EXPECT_EQ(c.opened, reporter.Report(settings, L"/install/uninstallok_loom.php?b=", open, &calls));
        // A refused server must mean that the opener was not called at all, not merely that Report
        // returned false.
        EXPECT_EQ(c.opened ? 1 : 0, calls);
    }
}

// --- the library under Wine, the recorder as the browser -----------------------------

size_t Collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    // libcurl takes a count other than the one it passed in as a write error and aborts the
    // transfer.
    return size * count;
}

// GET with the report server's expectations in headers; the status and the body.
long Fetch(const std::string& url, const std::vector<std::string>& headers, std::string* body) {
    CURL* curl = curl_easy_init();
    if (!curl) return -1;
    curl_slist* list = nullptr;
    // libcurl copies the header text into the list, but the list itself must live until the
    // transfer is over, so it is freed after the perform call.
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    long status = -1;
    // The result stays -1 when no response was completed. An HTTP error such as 404 still counts
    // as a finished transfer and comes back as that status, with its page in body.
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return status;
}

// Registers the recorder as HKLM\Software\Classes\http's open command and puts Wine's
// entry back afterwards.
class ReportThroughBrowser : public ReportState {
protected:
    static constexpr wchar_t kHttpCommand[] = L"Software\\Classes\\http\\shell\\open\\command";

    void SetUp() override {
        ReportState::SetUp();
        ASSERT_FALSE(folder_.path().empty());
        port_ = wltest::FixturePort(L"installer_report");
        ASSERT_NE(0, port_) << "the report server is not running";
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kHttpCommand, 0, KEY_READ, &key) == ERROR_SUCCESS) {
            wchar_t data[1024] = {};
            // One wide character is held back so that the zeroed buffer still ends the string if
            // the stored data has no NUL.
            DWORD size = sizeof(data) - sizeof(wchar_t);
            hadCommand_ = RegQueryValueExW(key, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(data), &size) ==
                          ERROR_SUCCESS;
            savedCommand_ = data;
            RegCloseKey(key);
        }
        const std::wstring browser = folder_.Path(L"browser.exe");
        ASSERT_TRUE(CopyFileW(harness::StandinPath(L"loomfplayer.exe").c_str(), browser.c_str(), FALSE));
        // The quotes keep the program path and the URL apart as two arguments, and Report relies
        // on the same quoting when it parses the journal.
        ASSERT_TRUE(zavotest::SetMachineString(kHttpCommand, nullptr, L"\"" + browser + L"\" \"%1\""));
        journal_ = folder_.Path(L"browser.log");
        // Set in this process so that a handler started from it inherits the variable.
        SetEnvironmentVariableW(L"WARELOOM_RECORDER_JOURNAL", journal_.c_str());
        const std::wstring dll = folder_.Path(L"factsend.dll");
        ASSERT_TRUE(CopyFileW(harness::PluginPath(L"amd64-unicode", L"factsend.dll").c_str(), dll.c_str(), FALSE));
        // A throw-away check text: it exists only in this file and in the server's check.
        std::mt19937 random(std::random_device{}());
        const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        // The array has 63 elements with its NUL; taking the remainder by 62 keeps the NUL out.
        // The length of 14 matches the check text that the settings test accepts.
        for (int i = 0; i < 14; ++i) checkText_ += kLetters[random() % 62];
        // The settings go into the same folder as the library copy and are in place before an
        // export is called.
        WriteSettings(true);
        module_ = LoadLibraryW(dll.c_str());
        ASSERT_NE(nullptr, module_);
    }
    void TearDown() override {
        // A fatal failure in SetUp skips the test body but not TearDown, so the library may not
        // have been loaded yet.
        if (module_) FreeLibrary(module_);
        SetEnvironmentVariableW(L"WARELOOM_RECORDER_JOURNAL", nullptr);
        if (hadCommand_) {
            zavotest::SetMachineString(kHttpCommand, nullptr, savedCommand_);
        } else {
            zavotest::DeleteMachineValue(kHttpCommand, nullptr);
        }
        ReportState::TearDown();
    }

    void WriteSettings(bool withCheckText) {
        std::string text = "[Report]\r\nServer=http://127.0.0.1:" + std::to_string(port_) + "\r\n";
        // Leaving out this one line while keeping the server makes the missing check text the sole
        // difference between the two files.
        if (withCheckText) text += "CheckText=" + checkText_ + "\r\n";
        ASSERT_TRUE(wltest::WriteWholeFile(folder_.Path(L"factsend.ini"), text));
    }

    // Calls an export; the URLs that reached the browser since the last call.
    std::vector<std::string> Report(const char* name, DWORD waitMs = 5000) {
        // Removes what the previous call recorded, so that an old URL cannot be taken for a new
        // one.
        DeleteFileW(journal_.c_str());
        auto function = reinterpret_cast<void(WINAPI*)()>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
        // GoogleTest's ASSERT macros need a void function, so a missing export is reported here
        // and the call is skipped below.
        EXPECT_NE(nullptr, function) << name;
        if (function) function();
        std::vector<std::string> urls;
        std::string lines;
        // ShellExecute may return before the handler has written its line.
        // The journal appears before its line is written: wait for the line's end.
        for (DWORD waited = 0; waited < waitMs; waited += 50) {
            if (wltest::ReadWholeFile(journal_, &lines) && !lines.empty() && lines.back() == '\n') break;
            // Drops a half-written line, so that running out of time gives no URL instead of a cut
            // one.
            lines.clear();
            Sleep(50);
        }
        size_t at = 0;
        // Looks for the closing quote of the program, a space and the opening quote of the URL.
        while ((at = lines.find("\" \"", at)) != std::string::npos) {
            const size_t end = lines.find('"', at + 3);
            urls.push_back(lines.substr(at + 3, end - at - 3));
            at = end;
        }
        return urls;
    }

    long Check(const std::string& url, const std::string& p, const std::string& v, std::string* body) {
        // The server gets the settings file as a host path because it runs outside the Wine prefix
        // and cannot use a Windows path.
        return Fetch(url, {"X-Check-Ini: " + HostPath(folder_.Path(L"factsend.ini")), "X-Expect-P: " + p, "X-Expect-V: " + v},
                     body);
    }

    wltest::TempFolder folder_;
    int port_ = 0;
    bool hadCommand_ = false;
    std::wstring savedCommand_;
    std::wstring journal_;
    std::string checkText_;
    HMODULE module_ = nullptr;
};

TEST_F(ReportThroughBrowser, BothReportsReachTheServerWhole) {
    ASSERT_TRUE(zavotest::SetMachineString(kProductKey, L"OemName", L"oem-test"));
    ASSERT_TRUE(zavotest::SetMachineString(kProductKey, L"Version", L"1.0.3.7"));
    const std::string base = "http://127.0.0.1:" + std::to_string(port_);
    // What Wine's WMI says of this machine: none of it may leave in the clear.
    factsend::MachineFacts wine;
    // Uses the real facts, not the double, so the strings searched for below are those of the
    // machine the library runs on.
    factsend::Reporter facts(&wine);
    const std::string board = facts.BoardSerial(), processor = facts.ProcessorId();
    for (const char* page : {"ReportInstall", "ReportUnInstall"}) {
        SCOPED_TRACE(page);
        const std::vector<std::string> urls = Report(page);
        // Exactly one page per call; the assertion also guards the urls[0] accesses that follow.
        ASSERT_EQ(1u, urls.size());
        const std::string path = std::string(page) == "ReportInstall" ? "/install/installok_loom.php?b="
                                                                       : "/install/uninstallok_loom.php?b=";
        EXPECT_EQ(0u, urls[0].find(base + path));
        // Nothing in the clear: no GUID, no check text.
        EXPECT_EQ(std::string::npos, urls[0].find(StoredGuid().substr(1, 8)));
        EXPECT_EQ(std::string::npos, urls[0].find(checkText_));
        for (const std::string& fact : {board, processor}) {
            // An empty fact would be found at position 0 of any URL, and a very short one could
            // turn up in the Base64 text by chance.
            if (fact.size() >= 4) {
                EXPECT_EQ(std::string::npos, urls[0].find(fact)) << fact;
            }
        }
        std::string body;
        EXPECT_EQ(200, Check(urls[0], "oem-test", "1.0.3.7", &body)) << body;
    }
}

TEST_F(ReportThroughBrowser, MissingValuesAndMissingCheckText) {
    std::vector<std::string> urls = Report("ReportInstall");
    ASSERT_EQ(1u, urls.size());
    std::string body;
    // libcurl sends no custom header whose value is empty, so the two expectation headers do not
    // reach the server here.
    EXPECT_EQ(200, Check(urls[0], "", "", &body)) << body;
    // The library is already loaded, so this works only because an export reads the settings anew
    // when it is called.
    WriteSettings(false);
    // The wait is cut to 1000 ms because success here means sitting through all of it.
    EXPECT_TRUE(Report("ReportUnInstall", 1000).empty()) << "no check text, no page";
}

}  // namespace
