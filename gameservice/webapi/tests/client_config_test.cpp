// update.cfg (a child process per case: the document is kept for the process) and the
// proxy values of server_option.ini.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "client_config.h"
#include "pxbf_streams.h"
#include "service_env.h"
#include "test_env.h"

namespace {

// The UpdateCfg tests put a document on disk, start a child process on its folder and take exit
// code 0 as success. This text is stored both plain and packed, so both children must come to the
// same gamelib address.
const char kConfig[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<update_cfg><api url=\"http://api.example/\"/>"
    "<gamelib url=\"http://lib.example/lib/\" other=\"x\"/></update_cfg>\n";

// Callers put quotes around each folder or file path, so a temporary path with spaces stays one
// argument.
unsigned long RunChild(const std::wstring& arguments) {
    bool killed = false;
    return wltest::RunProcess(L"gryd_webapi_child.exe " + arguments, 30000, &killed);
}

TEST(UpdateCfg, PlainAndPxbfFilesAreReadOncePerProcess) {
    wltest::TempFolder plain, packed;
    ASSERT_TRUE(wltest::WriteWholeFile(plain.Path(L"update.cfg"), kConfig));
    EXPECT_EQ(0u, RunChild(L"cfg \"" + plain.path() + L"\" http://lib.example/lib/"));

    xmlcfg::PXBFFileOutputStream out;
    ASSERT_TRUE(out.Open(packed.Path(L"update.cfg").c_str()));
    // The size less 1 leaves out the array's terminating null, so only the text itself is packed.
    ASSERT_TRUE(out.Write(kConfig, sizeof kConfig - 1));
    // Closed before the child starts, since another process is about to read the file.
    ASSERT_TRUE(out.Close());
    EXPECT_EQ(0u, RunChild(L"cfg \"" + packed.path() + L"\" http://lib.example/lib/"));
}

TEST(UpdateCfg, MissingValuesKeepTheDefault) {
    wltest::TempFolder folder;
    // The gamelib element is there but has no url, while its neighbour api has one that must not
    // be taken in its place.
    ASSERT_TRUE(wltest::WriteWholeFile(folder.Path(L"update.cfg"),
                                       "<update_cfg><api url=\"http://api.example/\"/><gamelib/></update_cfg>"));
    EXPECT_EQ(0u, RunChild(L"nourl \"" + folder.path() + L"\""));
}

TEST(UpdateCfg, AFileMadeAfterAFailedQueryIsFoundAndThenKept) {
    // The watched folder starts empty and the finished document waits in a second one. The child
    // gets both paths, so the file can appear during the life of one process.
    wltest::TempFolder folder, source;
    ASSERT_TRUE(wltest::WriteWholeFile(source.Path(L"late.cfg"),
                                       "<update_cfg><gamelib url=\"http://late.example/lib/\"/></update_cfg>"));
    EXPECT_EQ(0u, RunChild(L"late \"" + folder.path() + L"\" \"" + source.Path(L"late.cfg") + L"\""));
}

TEST(ProxyValues, MarkerAndEmptyValuesCountAsAbsent) {
    wltest::TempFolder temp;
    gryd::SetBaseFolderOverride(temp.path());
    // Start values that no reader would give back, so the 0 and the empty text below are seen to
    // be written even when a key is absent.
    int type = -1, port = -1;
    std::wstring server = L"x";
    // No file: every key absent, and the folder is made for it.
    EXPECT_FALSE(gryd::ReadProxyType(&type));
    EXPECT_EQ(0, type);
    EXPECT_EQ(0, gryd::ReadProxyServer(&server));
    EXPECT_TRUE(server.empty());
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(temp.Path(L"Lorrow\\common").c_str()));
    ASSERT_TRUE(wltest::WriteWholeFile(temp.Path(L"Lorrow\\common\\server_option.ini"),
                                       "[Proxy]\r\nProxyType=2\r\nProxyServer=\r\nProxyPort=1080x\r\n"
                                       "ProxyUserName=QMB(*#2$24@&#\r\n"));
    EXPECT_TRUE(gryd::ReadProxyType(&type));
    EXPECT_EQ(2, type);
    EXPECT_EQ(0, gryd::ReadProxyServer(&server));
    EXPECT_TRUE(gryd::ReadProxyPort(&port));
    // The digits before the first other character count: "1080x" reads as 1080.
    EXPECT_EQ(1080, port);
    EXPECT_EQ(0, gryd::ReadProxyUserName(&server));
    // Type 2 and port 1080 are both readable here, yet the setting is not used while the server is
    // blank.
    EXPECT_FALSE(gryd::ReadProxySetting().use);
    gryd::SetBaseFolderOverride(L"");
}

}  // namespace
