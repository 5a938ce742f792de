// The engine's services end to end: the real shelvant.dll, registered from a folder laid
// out like the program folder with the stand-in gryd.dll beside it, driven by a client
// process that binds the classes as the store does.
#include "catalogue_test_support.h"
#include "registry.h"
#include "service_test_support.h"
#include "xmlcfg.h"
#include <gtest/gtest.h>
#include <algorithm>

using namespace cattest;
using svctest::Utf8;

namespace {

// The script reports kInstalled as present from the start, while kInstall is installed during the
// first run. Both are plain ASCII, which is why they can be widened character by character for the
// command line further down.
const std::string kInstalled = "{5A3E0C1D-7B2F-4C11-9E00-000000001002}";
const std::string kInstall = "{5A3E0C1D-7B2F-4C11-9E00-000000001001}";

// A last line without a line feed is dropped, and a carriage return would stay part of its line.
// Has compares whole lines, so it finds those that end in a bare line feed.
std::vector<std::string> Lines(const std::wstring& path) {
    const std::string bytes = ReadFileBytes(path);
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = bytes.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(bytes.substr(start, end - start));
    return lines;
}

bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(ShelvantServices, StoreBindingInstallsChecksCachesAndSaves) {
    TempFolder program;
    CreateDirectoryW((program / L"data").c_str(), nullptr);
    const std::wstring dist = SHELVANT_DIST;
    for (const wchar_t* file : {L"shelvant.dll", L"7zra.dll", L"libexpatw.dll", L"data\\format.dat",
                                L"data\\categroy.dat", L"data\\softlib.dat", L"data\\error.dat", L"data\\gamelib.dat",
                                L"data\\setting.xml"})
        ASSERT_TRUE(CopyTo(dist + file, program / file)) << Utf8(file);
    ASSERT_TRUE(CopyTo(std::wstring(GRYD_STANDIN_FOLDER) + L"\\gryd.dll", program / L"gryd.dll"));
    ASSERT_TRUE(CopyTo(std::wstring(STORE_CLIENT), program / L"store_client.exe"));
    const std::wstring script = program / L"script.txt", journal = program / L"journal.txt";
    {
        FILE* f = _wfopen(script.c_str(), L"wb");
        ASSERT_TRUE(f);
        // The script holds four lines: one that marks kInstalled as present, then three polls that
        // take kInstall to 30, 70 and 100. The progress check below expects exactly these numbers.
        fprintf(f, "initialised %s\npoll %s 30 0 0\npoll %s 70 0 0\npoll %s 100 0 0\n", kInstalled.c_str(),
                kInstall.c_str(), kInstall.c_str(), kInstall.c_str());
        fclose(f);
    }
    // A child process gets its copy of the environment when it starts, so both variables must be
    // set before the client runs.
    SetEnvironmentVariableW(L"WARELOOM_GRYD_SCRIPT", script.c_str());
    SetEnvironmentVariableW(L"WARELOOM_GRYD_JOURNAL", journal.c_str());
    // Values left by an earlier run, such as an old cache path history, would otherwise mix with
    // what this run saves.
    wlcom::DeleteKeyTree(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Meridax\\Wareloom");
    {
        wlcom::RegKey product, sample;
        ASSERT_EQ(ERROR_SUCCESS, product.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Meridax\\Wareloom"));
        product.SetString(L"ProgramPath", program.Path().c_str());
        // Setup item 2001 is installed: its value names a file that exists.
        ASSERT_EQ(ERROR_SUCCESS, sample.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\WareloomSamples\\2001"));
        sample.SetString(L"ExePath", (program / L"store_client.exe").c_str());
    }
    const std::wstring dll = program / L"shelvant.dll";
    ASSERT_EQ(0u, RunProcess(L"regsvr32.exe /s \"" + dll + L"\""));

    const std::wstring client = L"\"" + (program / L"store_client.exe") + L"\" ";
    std::wstring folderArgument = program.Path();
    folderArgument.pop_back();  // a backslash before the closing quote would escape it
    // The arguments are the run's name, the program folder, the file the client reports to and the
    // id to install.
    ASSERT_EQ(0u, RunProcess(client + L"first \"" + folderArgument + L"\" \"" + (program / L"first.txt") + L"\" " +
                      std::wstring(kInstall.begin(), kInstall.end())));
    const auto first = Lines(program / L"first.txt");
    EXPECT_TRUE(Has(first, "CBInstalled " + kInstalled));
    EXPECT_TRUE(Has(first, "CBInstalled 2001"));
    // The space at the end of the prefix keeps CBInstalledCache lines out of the count. Exactly
    // two also means that neither item was reported twice.
    EXPECT_EQ(2, std::count_if(first.begin(), first.end(), [](const std::string& l) { return l.rfind("CBInstalled ", 0) == 0; }));
    std::vector<int> progress;
    for (const auto& line : first)
        if (line.rfind("CBProgress " + kInstall + " ", 0) == 0) progress.push_back(std::stoi(line.substr(line.rfind(' ') + 1)));
    EXPECT_EQ((std::vector<int>{30, 70, 100}), progress);
    EXPECT_TRUE(Has(first, "CBInstallResult " + kInstall + " 1 0"));
    EXPECT_TRUE(Has(first, "cache D:\\WareloomCache"));
    EXPECT_TRUE(Has(first, "uninitialised"));

    const auto service = Lines(journal);
    // program.Path() ends with a backslash, so "data" follows it directly. exists=1 records that
    // gamelib.xml was there when the service started; the check below finds it gone once the
    // client has ended.
    EXPECT_TRUE(Has(service, "initGrydCore callback=set app=Wareloom lib=" + Utf8(program.Path()) +
                                 "data\\gamelib.xml exists=1"));
    EXPECT_TRUE(Has(service, "setCacheDirectory D:\\WareloomCache"));
    EXPECT_TRUE(Has(service, "uninitGrydCore"));
    EXPECT_FALSE(FileExists(program / L"data\\gamelib.xml"));
    {
        wlcom::RegKey product;
        std::wstring history;
        ASSERT_EQ(ERROR_SUCCESS, product.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Meridax\\Wareloom"));
        ASSERT_TRUE(product.GetString(L"cache_path_history", history));
        // The new folder must come first in the history; other text may follow it.
        EXPECT_EQ(0u, history.find(L"D:\\WareloomCache"));
        xmlcfg::PXBFFileInputStream stream;
        xmlcfg::XmlDocument settings;
        ASSERT_TRUE(stream.Open((program / L"data\\setting.xml").c_str()) && settings.Load(stream));
        const xmlcfg::XmlNode* cache = settings.FindElement(L"setting.cache");
        const wchar_t* user = nullptr;
        ASSERT_TRUE(cache && cache->GetAttributeValue(L"user", &user));
        EXPECT_STREQ(L"D:\\WareloomCache", user);
    }

    // A second run of the store replays what the first found installed.
    const std::string notInstalled = "{5A3E0C1D-7B2F-4C11-9E00-000000001003}";
    // This is a new process, so whatever it replays must have been stored by the first one.
    // kInstall is among the replayed items although it was installed during that run and not found
    // at its start.
    ASSERT_EQ(0u, RunProcess(client + L"second \"" + folderArgument + L"\" \"" + (program / L"second.txt") + L"\" " +
                             std::wstring(kInstalled.begin(), kInstalled.end()) + L" " +
                             std::wstring(notInstalled.begin(), notInstalled.end())));
    const auto second = Lines(program / L"second.txt");
    EXPECT_TRUE(Has(second, "CBInstalledCache 2001"));
    EXPECT_TRUE(Has(second, "CBInstalledCache " + kInstalled));
    EXPECT_TRUE(Has(second, "CBInstalledCache " + kInstall));
    EXPECT_TRUE(Has(second, "UnInstallSoft " + kInstalled + " 0"));
    // The result is written as a signed decimal number: E_FAIL, 0x80004005, appears as
    // -2147467259.
    EXPECT_TRUE(Has(second, "UnInstallSoft " + notInstalled + " " + std::to_string(static_cast<long>(E_FAIL))));

    // Unregistering needs the DLL itself, so it has to happen before the temporary folder is
    // deleted at the end of the scope.
    RunProcess(L"regsvr32.exe /s /u \"" + dll + L"\"");
    wlcom::DeleteKeyTree(HKEY_LOCAL_MACHINE, L"SOFTWARE\\WareloomSamples");
    wlcom::DeleteKeyTree(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Meridax\\Wareloom");
    // The variables belong to the whole test process and would otherwise be passed on to later
    // tests and their children.
    SetEnvironmentVariableW(L"WARELOOM_GRYD_SCRIPT", nullptr);
    SetEnvironmentVariableW(L"WARELOOM_GRYD_JOURNAL", nullptr);
}

}  // namespace
