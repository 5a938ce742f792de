// The settings file and the data-server list.
#include <windows.h>

#include <algorithm>
#include <string>

#include "grydsettings.h"
#include "library_test_env.h"
#include "pxbf_streams.h"

namespace {

using namespace gryd;
using namespace grydtest;

// Checks how CGrydSettings combines setting.ini, which names a channel, with the packed XML list
// of server groups, and what it serves when either gives nothing usable. Group builds the XML of
// one group, WriteList wraps and stores the groups, and WriteChannel picks one. The tests write
// these files before Open and then read the outcome through the getters. Expected addresses and
// users derive from the group's name, so a value such as "ds.west" shows which group it came from.
std::string Group(const std::string& name, const std::string& protocol = "2", const std::string& ups = "",
                  const std::string& appData = "") {
    std::string text = "<G Name=\"" + name + "\"><DataServer><E GroupName=\"g\" ServerUrl=\"ds." + name +
                       "\" UserName=\"u." + name + "\" Password=\"p." + name + "\" ProtocolType=\"" + protocol +
                       "\"/></DataServer>";
    // A given ups replaces the whole UPSServer element, so it can be empty or malformed but not
    // left out; noUps is spelled out by hand for that reason.
    text += ups.empty() ? "<UPSServer><U ServerUrl=\"ups." + name + "\"/></UPSServer>" : ups;
    text += appData;
    return text + "</G>";
}

struct Settings : LibraryEnv {
    // A failed ASSERT here returns from this helper only; the calling test goes on and fails again
    // at its own checks.
    void WriteList(const std::string& groups, bool packed = true) {
        const std::string doc = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ServerChannels>" + groups + "</ServerChannels>";
        const std::wstring path = lib.Path(L"data_server_list.dat");
        if (!packed) {
            ASSERT_TRUE(wltest::WriteWholeFile(path, doc));
            return;
        }
        xmlcfg::PXBFFileOutputStream out;
        ASSERT_TRUE(out.Open(path.c_str()));
        ASSERT_TRUE(out.Write(doc.data(), static_cast<std::uint32_t>(doc.size())));
        ASSERT_TRUE(out.Close());
    }
    void WriteChannel(const char* channel) {
        ASSERT_TRUE(wltest::WriteWholeFile(IniPath(), std::string("[GRYD]\r\nServerChannel=") + channel + "\r\n"));
    }
    std::wstring IniPath() const { return base.Path(L"setting.ini"); }
    using TextGetter = HRESULT (STDMETHODCALLTYPE CGrydSettings::*)(BSTR*);
    // Turns a null BSTR into "(null)" so that a test can tell it from an empty text, and frees the
    // text once it is copied.
    std::wstring Get(TextGetter getter, CGrydSettings* s, HRESULT* result = nullptr) {
        BSTR text = nullptr;
        const HRESULT hr = (s->*getter)(&text);
        if (result) *result = hr;
        std::wstring value = text ? text : L"(null)";
        SysFreeString(text);
        return value;
    }
    // Returns the object even when its Open failed, because the tests also check what a failed one
    // serves. The caller wraps it in a Ref, which releases it.
    CGrydSettings* Open(HRESULT* result = nullptr) {
        auto* s = new CGrydSettings();
        const HRESULT hr = s->Open(IniPath());
        if (result) *result = hr;
        return s;
    }
};

TEST_F(Settings, WithoutAListTheDefaultsServe) {
    ASSERT_TRUE(wltest::WriteWholeFile(lib.Path(L"gryd_secrets.ini"), "[DataServer]\r\nCredential=k7q2m9x4\r\n"));
    HRESULT opened;
    Ref<CGrydSettings> s(Open(&opened));
    EXPECT_EQ(E_FAIL, opened);
    EXPECT_EQ(L"auto", Get(&CGrydSettings::getServerChannel, s.p));
    // The starting values differ from the expected 1 and 0, so a getter that leaves its output
    // untouched is caught.
    int protocol = 0, count = -1;
    EXPECT_EQ(S_OK, s->getProtocolType(&protocol));
    EXPECT_EQ(1, protocol);
    HRESULT hr;
    EXPECT_EQ(L"(null)", Get(&CGrydSettings::getAppDataServer, s.p, &hr));
    EXPECT_EQ(S_FALSE, hr);
    const std::wstring servers = Get(&CGrydSettings::getDataServer, s.p);
    EXPECT_EQ(7, std::count(servers.begin(), servers.end(), L';'));
    EXPECT_NE(std::wstring::npos, Get(&CGrydSettings::getUpsServer, s.p).find(L":8080"));
    // The default credential is the installation's, from the secrets file.
    EXPECT_EQ(L"k7q2m9x4", Get(&CGrydSettings::getUserName, s.p));
    EXPECT_EQ(L"k7q2m9x4", Get(&CGrydSettings::getPassword, s.p));
    EXPECT_EQ(S_OK, s->getServerGroupCount(&count));
    EXPECT_EQ(0, count);
    EXPECT_EQ(E_INVALIDARG, s->getDataServer(nullptr));
    EXPECT_EQ(E_INVALIDARG, s->getProtocolType(nullptr));
    // The getter reports 1 for the 5 set here, while the file keeps the 5 itself.
    s->setEnableDataSync(5);
    int sync = 0;
    s->getEnableDataSync(&sync);
    EXPECT_EQ(1, sync);
    EXPECT_EQ(5, static_cast<int>(GetPrivateProfileIntW(L"GRYD", L"EnableDataSync", 0, IniPath().c_str())));
}

TEST_F(Settings, TheChannelSelectsAGroup) {
    // Protocol 3 differs from the default 1, so a lost selection shows in the protocol as well.
    WriteList(Group("west", "3", "<UPSServer><U ServerUrl=\"ups1\"/><U ServerUrl=\"ups2\"/></UPSServer>",
                    "<AppDataServer ServerUrl=\"HTTP://appdata.west/\"/>") +
              Group("east"));
    WriteChannel("west");
    HRESULT opened;
    Ref<CGrydSettings> s(Open(&opened));
    EXPECT_EQ(S_OK, opened);
    EXPECT_EQ(L"ds.west", Get(&CGrydSettings::getDataServer, s.p));
    // Of two entries with addresses the later one serves. The list u1, no address, u3 in the next
    // test gives u1 instead, so an entry without an address also shuts out those behind it.
    EXPECT_EQ(L"ups2", Get(&CGrydSettings::getUpsServer, s.p));
    EXPECT_EQ(L"HTTP://appdata.west/", Get(&CGrydSettings::getAppDataServer, s.p));
    EXPECT_EQ(L"u.west", Get(&CGrydSettings::getUserName, s.p));
    EXPECT_EQ(L"p.west", Get(&CGrydSettings::getPassword, s.p));
    int protocol = 0;
    s->getProtocolType(&protocol);
    EXPECT_EQ(3, protocol);

    int count = 0;
    s->getServerGroupCount(&count);
    ASSERT_EQ(2, count);
    DataServerGroup groups[2];
    // Room for one record is refused when two groups exist, rather than filled in part.
    EXPECT_EQ(E_OUTOFMEMORY, s->getServerGroups(groups, 1));
    EXPECT_EQ(E_INVALIDARG, s->getServerGroups(nullptr, 2));
    ASSERT_EQ(S_OK, s->getServerGroups(groups, 2));
    // The list was written west first, yet east comes back first: callers must not expect the
    // order of the file.
    EXPECT_STREQ(L"east", groups[0].groupName);
    EXPECT_STREQ(L"west", groups[1].groupName);
    EXPECT_STREQ(L"ups.east", groups[0].upsServerUrl);

    EXPECT_EQ(E_INVALIDARG, s->setServerChannel(SysAllocString(L"north")));
    EXPECT_EQ(E_INVALIDARG, s->setServerChannel(nullptr));
    // A refused channel also drops the current selection: west's address is gone and the protocol
    // is back to 1, although the file still says west.
    EXPECT_EQ(L"(null)", Get(&CGrydSettings::getAppDataServer, s.p));
    s->getProtocolType(&protocol);
    EXPECT_EQ(1, protocol);
    EXPECT_EQ(L"west", Get(&CGrydSettings::getServerChannel, s.p));  // the file is not written
    EXPECT_EQ(S_OK, s->setServerChannel(SysAllocString(L"east")));
    EXPECT_EQ(L"east", Get(&CGrydSettings::getServerChannel, s.p));
    EXPECT_EQ(L"ds.east", Get(&CGrydSettings::getDataServer, s.p));
}

TEST_F(Settings, AnInvalidGroupEndsTheReading) {
    // Through Group(longText) this length reaches the name and also the addresses, user and
    // password built from it, "ds." making 263 characters. The last refused row puts it in the UPS
    // address alone.
    const std::string longText(260, 'x');
    const std::string noDataEntry = "<G Name=\"b\"><DataServer/><UPSServer><U ServerUrl=\"u\"/></UPSServer></G>";
    // The ftp address is refused in a group that has a UPSServer, so accepting this group shows
    // that its AppDataServer was skipped.
    const std::string noUps = "<G Name=\"b\"><DataServer/><AppDataServer ServerUrl=\"ftp://x\"/></G>";
    // The refused rows lack, in order, the Name, the DataServer, the ProtocolType, any UPS entry
    // and the first UPS address; then come a wrong scheme, a missing AppDataServer address and
    // texts that are too long.
    struct Case {
        std::string group;
        int groups;  // read before the reading stopped, the first one included
        HRESULT result;
    } cases[] = {
        {"<G><DataServer/></G>", 1, E_FAIL},
        {"<G Name=\"b\"/>", 1, E_FAIL},
        {"<G Name=\"b\"><DataServer><E GroupName=\"g\" ServerUrl=\"s\" UserName=\"u\" Password=\"p\"/></DataServer></G>",
         1, E_FAIL},
        {Group("b", "1", "<UPSServer/>"), 1, E_FAIL},
        {Group("b", "1", "<UPSServer><U/></UPSServer>"), 1, E_FAIL},
        {Group("b", "1", "", "<AppDataServer ServerUrl=\"ftp://x\"/>"), 1, E_FAIL},
        {Group("b", "1", "", "<AppDataServer/>"), 1, E_FAIL},
        {Group(longText), 1, E_FAIL},
        {Group("b", "1", "<UPSServer><U ServerUrl=\"" + longText + "\"/></UPSServer>"), 1, E_FAIL},
        // Accepted: an empty DataServer, a second UPS entry without an address, no UPSServer at all.
        {noDataEntry, 2, S_OK},
        {Group("b", "1", "<UPSServer><U ServerUrl=\"u1\"/><U/><U ServerUrl=\"u3\"/></UPSServer>"), 2, S_OK},
        {noUps, 2, S_OK},
    };
    for (const Case& c : cases) {
        // The case sits between two valid groups, so the count shows whether reading went on past
        // it.
        WriteList(Group("a") + c.group + Group("z"));
        WriteChannel("a");
        HRESULT opened;
        Ref<CGrydSettings> s(Open(&opened));
        EXPECT_EQ(c.result, opened) << c.group;
        int count = 0;
        s->getServerGroupCount(&count);
        // An accepted row expects 3, because z is read too; its own 2 covers only a and the case.
        // A refused row expects 1, which is a alone.
        EXPECT_EQ(c.result == S_OK ? 3 : c.groups, count) << c.group;
        // No channel is selected after a failure.
        EXPECT_EQ(c.result == S_OK, Get(&CGrydSettings::getDataServer, s.p) == L"ds.a") << c.group;
    }
    // An empty DataServer leaves the fields empty and the protocol 1; "u1" wins over a later entry.
    WriteList(noDataEntry);
    // The channel stays b for the two lists written further down, so only the list changes between
    // the opens.
    WriteChannel("b");
    Ref<CGrydSettings> s(Open());
    EXPECT_EQ(L"", Get(&CGrydSettings::getDataServer, s.p));
    int protocol = 0;
    s->getProtocolType(&protocol);
    EXPECT_EQ(1, protocol);
    WriteList(Group("b", "1", "<UPSServer><U ServerUrl=\"u1\"/><U/><U ServerUrl=\"u3\"/></UPSServer>"));
    Ref<CGrydSettings> t(Open());
    EXPECT_EQ(L"u1", Get(&CGrydSettings::getUpsServer, t.p));
    // The AppDataServer of a group without UPSServer is not read.
    WriteList(noUps);
    Ref<CGrydSettings> u(Open());
    EXPECT_EQ(L"(null)", Get(&CGrydSettings::getAppDataServer, u.p));
}

TEST_F(Settings, APlainListIsNotRead) {
    // The same group would load if packed. Stored as plain XML it fails Open with E_FAIL, as an
    // absent list does, and leaves no groups.
    WriteList(Group("a"), false);
    WriteChannel("a");
    HRESULT opened;
    Ref<CGrydSettings> s(Open(&opened));
    EXPECT_EQ(E_FAIL, opened);
    int count = -1;
    s->getServerGroupCount(&count);
    EXPECT_EQ(0, count);
}

}  // namespace
