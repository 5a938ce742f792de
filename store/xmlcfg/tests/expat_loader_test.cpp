// Where libexpatw.dll is loaded from. Each case lays out a temp folder tree, copies the
// helper program (and the library where the case wants it) into it, runs the program
// and reads its verdict from the exit code. A fresh process is the only way to see a
// first load: in this test process the library is loaded already.
#include "loader_child_codes.h"
#include "xmlcfg_test_support.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace xmlcfg_loader_child;
using xmlcfg_test::ExeFolder;
using xmlcfg_test::TempFolder;

constexpr wchar_t kChildName[] = L"xmlcfg_loader_child.exe";
constexpr wchar_t kLibraryName[] = L"libexpatw.dll";

// The exit code, or -1 when the program could not be started or did not finish.
int RunProgram(const std::wstring& program, const std::wstring& arguments, const std::wstring& folder) {
    std::wstring commandLine = L"\"" + program + L"\"";
    if (!arguments.empty()) {
        commandLine += L" " + arguments;
    }
    std::vector<wchar_t> mutableLine(commandLine.begin(), commandLine.end());
    mutableLine.push_back(0);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(program.c_str(), mutableLine.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(),
                        &startup, &process)) {
        ADD_FAILURE() << "CreateProcessW failed: " << GetLastError();
        return -1;
    }
    CloseHandle(process.hThread);
    DWORD code = static_cast<DWORD>(-1);
    if (WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0) {
        GetExitCodeProcess(process.hProcess, &code);
    } else {
        TerminateProcess(process.hProcess, 99);
        ADD_FAILURE() << "the helper program did not finish";
    }
    CloseHandle(process.hProcess);
    return static_cast<int>(code);
}

struct LayoutCase {
    const char* name;
    std::vector<std::wstring> libraryFolders;  // below the temp root; L"" is the root itself
    std::wstring programFolder;
    std::wstring currentFolder;
    std::wstring argument;  // "{root}" stands for the temp root
    int expected;
};

std::ostream& operator<<(std::ostream& os, const LayoutCase& c) {
    return os << c.name;
}

class ExpatLoaderLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(ExpatLoaderLayoutTest, LoadsOnlyFromTheModuleFolderOrTheGivenFolder) {
    const LayoutCase& c = GetParam();
    TempFolder temp;
    ASSERT_FALSE(temp.path().empty());
    const std::wstring library = ExeFolder() + L"\\" + kLibraryName;
    const std::wstring child = ExeFolder() + L"\\" + kChildName;
    ASSERT_NE(GetFileAttributesW(library.c_str()), INVALID_FILE_ATTRIBUTES) << "libexpatw.dll beside the tests";

    const std::wstring programFolder = temp.MakeFolder(c.programFolder);
    const std::wstring program = programFolder + L"\\" + kChildName;
    ASSERT_TRUE(CopyFileW(child.c_str(), program.c_str(), FALSE));
    for (const std::wstring& folder : c.libraryFolders) {
        const std::wstring target = (folder.empty() ? temp.path() : temp.MakeFolder(folder)) + L"\\" + kLibraryName;
        ASSERT_TRUE(CopyFileW(library.c_str(), target.c_str(), FALSE));
    }
    std::wstring argument = c.argument;
    const std::wstring::size_type at = argument.find(L"{root}");
    if (at != std::wstring::npos) {
        argument.replace(at, 6, temp.path());
    }
    if (!argument.empty()) {
        argument = L"\"" + argument + L"\"";
    }
    EXPECT_EQ(RunProgram(program, argument, temp.MakeFolder(c.currentFolder)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ExpatLoaderLayoutTest,
    ::testing::Values(
        LayoutCase{"NoLibraryAnywhere", {}, L"app", L"app", L"", kNotLoadedEmpty},
        LayoutCase{"BesideTheProgram", {L"app"}, L"app", L"work", L"", kLoaded},
        // ".." is the program's parent, whatever the current folder is.
        LayoutCase{"OneFolderAboveTheProgram", {L""}, L"app", L"elsewhere", L"", kLoaded},
        LayoutCase{"TwoFoldersAboveTheProgram", {L""}, L"app\\bin", L"app\\bin", L"", kNotLoadedEmpty},
        // A library planted in the current folder or above it is never picked up.
        LayoutCase{"OnlyInAndAboveTheCurrentFolder", {L"work", L"work\\inner"}, L"app", L"work\\inner", L"",
                   kNotLoadedEmpty},
        LayoutCase{"AbsoluteFolderArgument", {L"libs"}, L"app\\bin", L"work", L"{root}\\libs", kLoaded},
        // Taken from the program's folder (app\bin\..\..\libs), not the current one.
        LayoutCase{"RelativeFolderArgument", {L"libs"}, L"app\\bin", L"work", L"..\\..\\libs", kLoaded},
        LayoutCase{"RelativeFolderArgumentMissing", {L"libs"}, L"app\\bin", L"work", L"..\\libs", kNotLoadedEmpty}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

TEST(ExpatLoaderThreadsTest, FirstLoadsOnManyThreadsAtOnceAllSucceed) {
    const std::wstring child = ExeFolder() + L"\\" + kChildName;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(RunProgram(child, L"--threads 16", ExeFolder()), kLoaded);
    }
}

}  // namespace
