// The account object over a service double: its events, the empty-text login, and the
// desktop application list that joins the desktop library with the game library.
#include "account_test_env.h"

#include <map>

#include "data_folders.h"
#include "grydaccount.h"

namespace {

using namespace gryd;
using namespace grydtest;

const wchar_t kKnown[] = L"6A1E9F62-3C4B-4D8E-9F10-0123456789AB";
const wchar_t kUnknown[] = L"0B7D3C1A-58E2-4F6B-A9C4-2D1E0F3B5A77";

// The service as the account reaches it: its event sink (host name "Host", events
// recorded) and the game library, which knows one application.
class FakeService final : public IGrydCore, public IGrydCoreEventSink, public IGrydGameLib, public IGrydGameList {
public:
    // Each interface is a separate base, so each has its own pointer inside the object and the
    // static_cast picks the matching one. IUnknown is answered through IGrydCore because a bare
    // cast would be ambiguous among the four bases. No AddRef is made, since the counts below are
    // constants.
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IGrydCore)) *out = static_cast<IGrydCore*>(this);
        else if (IsEqualIID(iid, IID_IGrydCoreEventSink)) *out = static_cast<IGrydCoreEventSink*>(this);
        else if (IsEqualIID(iid, IID_IGrydGameLib)) *out = static_cast<IGrydGameLib*>(this);
        else if (IsEqualIID(iid, IID_IGrydGameList)) *out = static_cast<IGrydGameList*>(this);
        else return *out = nullptr, E_NOINTERFACE;
        return S_OK;
    }
    // The double is a member of the fixture and must not delete itself, so both counts are fixed
    // numbers. References that the account takes or drops have no effect on its lifetime.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    // IGrydCore
    STDMETHODIMP initGrydCore(IGrydCoreCallback*, const wchar_t*, const wchar_t*) override { return E_NOTIMPL; }
    STDMETHODIMP uninitGrydCore() override { return E_NOTIMPL; }
    STDMETHODIMP getGameLib(IUnknown** out) override {
        *out = static_cast<IGrydGameLib*>(this);
        return S_OK;
    }
    STDMETHODIMP getConfigure(IUnknown**) override { return E_NOTIMPL; }
    STDMETHODIMP getAccount(IUnknown**) override { return E_NOTIMPL; }
    STDMETHODIMP getSandboxConnection(IUnknown**) override { return E_NOTIMPL; }
    // IGrydCoreEventSink
    STDMETHODIMP onProgress(const wchar_t*, double, int, int, UINT32, UINT32) override { return S_OK; }
    STDMETHODIMP onAppState(const wchar_t*, double, int, int, UINT32, UINT32) override { return S_OK; }
    STDMETHODIMP onProgressEx(const wchar_t*, double, int, int, UINT32, UINT32) override { return S_OK; }
    // The event's argument is a number carried in a pointer, so it goes back through INT_PTR
    // before it is narrowed to int. The lock lets an event arrive on another thread while the test
    // reads the list.
    STDMETHODIMP fireEvent(int code, void* param) override {
        std::lock_guard<std::mutex> hold(lock_);
        events.emplace_back(code, static_cast<int>(reinterpret_cast<INT_PTR>(param)));
        return S_OK;
    }
    // A new BSTR is allocated for each call and passes to the caller. The name must stay the one
    // SetUp gives to HostDataFilePath, or the account would look for its desktop library under
    // another host.
    STDMETHODIMP getAppName(BSTR* out) override {
        *out = SysAllocString(L"Host");
        return S_OK;
    }
    // IGrydGameLib
    STDMETHODIMP getGameList(void** out) override {
        *out = static_cast<IGrydGameList*>(this);
        return S_OK;
    }
    STDMETHODIMP getSettings(void**) override { return E_NOTIMPL; }
    // IGrydGameList
    STDMETHODIMP getVersion(wchar_t*, int) override { return E_NOTIMPL; }
    STDMETHODIMP findApp(IGrydAppVisitor*) override { return E_NOTIMPL; }
    // Answers for kKnown alone, with a heap record that has to come back through freeAppInfo. Its
    // text13 differs on purpose from the target in the desktop library file, so a test can tell
    // which of the two sources won.
    STDMETHODIMP getAppInfo(const wchar_t* id, GrydAppInfo** out) override {
        if (wcscmp(id, kKnown) != 0) return E_FAIL;
        GrydAppInfo* record = new GrydAppInfo;
        record->Clear();
        record->appId = SysAllocString(kKnown);
        record->name = SysAllocString(L"Known game");
        record->text13 = SysAllocString(L"library target");
        record->number10 = 10;
        *out = record;
        return S_OK;
    }
    // Free runs before delete because the record holds BSTRs that delete alone would leave
    // allocated. The delete pairs with the new in getAppInfo.
    STDMETHODIMP freeAppInfo(GrydAppInfo* record) override {
        record->Free();
        delete record;
        return S_OK;
    }
    STDMETHODIMP forEachApp(IGrydAppVisitor*) override { return E_NOTIMPL; }

    // Hands out a copy taken under the lock, so a test can check it at leisure without blocking
    // fireEvent. Events that come later are not in that copy.
    std::vector<std::pair<int, int>> Events() {
        std::lock_guard<std::mutex> hold(lock_);
        return events;
    }

private:
    std::mutex lock_;
    std::vector<std::pair<int, int>> events;
};

struct AccountObject : ::testing::Test {
    // The desktop library is written before the account is created, so both ids are on disk
    // whenever the account reads it. One id is known to the game library double and one is not,
    // which gives every test a hit and a miss.
    void SetUp() override {
        std::wstring desktop;
        ASSERT_TRUE(HostDataFilePath(&desktop, L"desktoplib.xml", L"Host"));
        // AccountFolders makes only the data and library folders themselves, so deeper folders on
        // the way to the file have to exist before the write.
        CreateParentDirectory(desktop.c_str());
        ASSERT_TRUE(wltest::WriteWholeFile(desktop, wltest::Utf8(std::wstring(
            L"<DesktopLib><GameList Version=\"1\"><Item AppID=\"") + kKnown + L"\" Target=\"g_desk.lnk\"/>"
            L"<Item AppID=\"" + kUnknown + L"\" Target=\"h_desk.lnk\"/></GameList></DesktopLib>")));
        ASSERT_EQ(S_OK, CGrydAccount::Create(static_cast<IGrydCore*>(&service), &account));
    }
    // Expecting a count of 0 turns a leaked reference into a failure of the test that leaked it.
    // The null check is needed because googletest runs TearDown even when an ASSERT in SetUp
    // stopped before Create.
    void TearDown() override {
        if (account) {
            EXPECT_EQ(0u, account->Release());
        }
    }
    // Members are built in this order and destroyed in reverse, so the folder overrides are in
    // place before the service exists and outlast it. The account is a raw pointer that TearDown
    // releases while both are still alive.
    AccountFolders folders;
    FakeService service;
    CGrydAccount* account = nullptr;
};

TEST_F(AccountObject, DesktopAppsNeedASignedInUserAndLeaveUnknownIdsEmpty) {
    // The odd starting values show that a signed-out call really writes 0 and null; outputs left
    // untouched would fail the checks below.
    unsigned count = 99;
    GrydAppInfo* apps = reinterpret_cast<GrydAppInfo*>(1);
    EXPECT_EQ(S_OK, account->getDesktopApps(&count, &apps));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(nullptr, apps);
    EXPECT_EQ(E_FAIL, account->getDesktopApps(nullptr, &apps));
    EXPECT_EQ(E_INVALIDARG, account->freeAppInfoArray(nullptr));

    {
        // The inner block ends the hold before the account is called again, so the call does not
        // run with the login lock held by the test.
        Hold hold(account->State().loginLock);
        account->State().login.loggedIn = 1;
    }
    EXPECT_EQ(S_OK, account->getDesktopApps(&count, &apps));
    // The unknown id still counts. The array keeps a slot for each library entry in file order, so
    // index 0 is kKnown and index 1 is the entry that the game library could not describe, with
    // null texts.
    ASSERT_EQ(2u, count);
    ASSERT_NE(nullptr, apps);
    EXPECT_STREQ(kKnown, apps[0].appId);
    EXPECT_STREQ(L"Known game", apps[0].name);
    EXPECT_STREQ(L"g_desk.lnk", apps[0].text13);  // the desktop library's target
    EXPECT_EQ(10, apps[0].number10);
    EXPECT_EQ(nullptr, apps[1].appId);
    EXPECT_EQ(nullptr, apps[1].name);
    EXPECT_EQ(S_OK, account->freeAppInfoArray(apps));
}

TEST_F(AccountObject, OutcomesBecomeEventsAndEmptyTextsReportTwo) {
    // An empty name gives S_FALSE and also fires event 101 with 2, which becomes events[0] below.
    // A null name fails and fires nothing.
    EXPECT_EQ(S_FALSE, account->login(L"", L"p"));
    EXPECT_EQ(E_FAIL, account->login(nullptr, L"p"));
    CAccountCallback* callback = account;
    // Outcome types turn into event numbers while the code passes through: 3 with 7 becomes (101,
    // 7), 6 with 0 becomes (102, 0) and 17 with 9 becomes (104, 9).
    callback->onResult(3, 7);
    callback->onResult(6, 0);
    callback->onResult(17, 9);
    callback->onResult(18, 10);  // no event
    const auto events = service.Events();
    // Four events are the one from the empty login plus three from the callbacks, so neither the
    // null login nor type 18 added any.
    ASSERT_EQ(4u, events.size());
    EXPECT_EQ(std::make_pair(101, 2), events[0]);
    EXPECT_EQ(std::make_pair(101, 7), events[1]);
    EXPECT_EQ(std::make_pair(102, 0), events[2]);
    EXPECT_EQ(std::make_pair(104, 9), events[3]);
    EXPECT_EQ(S_FALSE, account->autoLogin());  // no saved login
    EXPECT_EQ(E_FAIL, account->setOAuthServer(L""));

    IGrydAccountReport* report = nullptr;
    ASSERT_EQ(S_OK, account->QueryInterface(IID_IGrydAccountReport, reinterpret_cast<void**>(&report)));
    EXPECT_EQ(S_OK, report->setReportText(L"product 1.0"));
    EXPECT_EQ(E_NOTIMPL, report->reserved(0));
    // QueryInterface gave a reference of its own. It has to go back here, or the final Release in
    // TearDown would not reach 0.
    report->Release();
    EXPECT_EQ(L"product 1.0", account->State().reportText);
}

TEST_F(AccountObject, LoginInfoComesOutAsTextsAndFreesThem) {
    {
        Hold hold(account->State().loginLock);
        LoginInfo& l = account->State().login;
        l.loggedIn = 1;
        l.userName = L"user";
        // This is -(2^53 + 1), the smallest magnitude that a double cannot hold. A conversion by
        // way of double would end in 992 instead of 993, so the text check below proves that the
        // number stays an integer.
        l.lwid = -9007199254740993LL;
        l.rank = 5;
    }
    // The record must start zeroed because getLoginInfo frees the texts it finds in it; leftover
    // stack bytes would be taken for strings.
    LoginInfoRecord r = {};
    EXPECT_EQ(E_FAIL, account->getLoginInfo(nullptr));
    ASSERT_EQ(S_OK, account->getLoginInfo(&r));
    EXPECT_EQ(1, r.loggedIn);
    EXPECT_STREQ(L"user", r.userName);
    EXPECT_STREQ(L"-9007199254740993", r.lwid);
    EXPECT_EQ(nullptr, r.token);  // empty texts are null
    EXPECT_EQ(5, r.rank);
    ASSERT_EQ(S_OK, account->getLoginInfo(&r));  // the texts it held are freed first
    // The call reports E_NOTIMPL and yet empties the record, as the two checks after it show. A
    // caller cannot take this return value to mean that nothing was done.
    EXPECT_EQ(E_NOTIMPL, account->freeLoginInfo(&r));
    EXPECT_EQ(nullptr, r.userName);
    EXPECT_EQ(0, r.rank);
    int autoLogin = -1;
    EXPECT_EQ(E_INVALIDARG, account->getAutoLogin(nullptr));
    EXPECT_EQ(S_OK, account->getAutoLogin(&autoLogin));
    EXPECT_EQ(1, autoLogin);
}

}  // namespace

namespace {

using namespace gryd;
using namespace grydtest;

// The folder overrides are process-wide and the destructor of AccountFolders clears them. The
// first pair therefore lives in a block of its own, because if it ended after the second was made
// it would undo the second one's overrides.
TEST(ServerAddresses, CompiledHostsLieUnderInvalidAndTheSecretsFileReplacesThem) {
    {
        AccountFolders folders("[WebApi]\r\nConsumerSecret=0123456789abcdefghijABCDEFGHIJ-_\r\n");
        AccountState state;
        LoadServerUrls(&state);  // no update.cfg beside the library
        EXPECT_EQ(L"http://oauth.lorrow.invalid", state.endpoints.oauth);
        // The two address sets differ even without any settings file: the ctdt entry in endpoints
        // carries port 8000, while the one in builtin has no port.
        EXPECT_EQ(L"http://ctdt.lorrow.invalid:8000", state.endpoints.ctdt);
        EXPECT_EQ(L"http://ctdt.lorrow.invalid", state.builtin.ctdt);
        EXPECT_EQ(L"http://push.lorrow.invalid", state.endpoints.push);
    }
    // A [Servers] entry reaches both sets, as idata shows. Names that the section leaves out, such
    // as oauth, keep their compiled host.
    AccountFolders folders("[Servers]\r\nidata=http://data.example.invalid:81\r\npush=http://push.example.invalid\r\n");
    AccountState state;
    LoadServerUrls(&state);
    EXPECT_EQ(L"http://data.example.invalid:81", state.endpoints.idata);
    EXPECT_EQ(L"http://data.example.invalid:81", state.builtin.idata);
    EXPECT_EQ(L"http://push.example.invalid", state.endpoints.push);
    // An empty address does not blank the entry, which still reads as the compiled host; the next
    // call shows that any other text is taken as given.
    state.SetOAuthServer(L"");
    EXPECT_EQ(L"http://oauth.lorrow.invalid", state.endpoints.oauth);
    state.SetOAuthServer(L"http://other.invalid");
    EXPECT_EQ(L"http://other.invalid", state.endpoints.oauth);
}

}  // namespace

namespace {

// Ids come back in the library's own order, so the comparisons in the tests check order as well as
// content.
std::vector<std::wstring> DesktopIds(CGrydAccount* account) {
    std::vector<DesktopLibEntry> entries;
    account->Desktop().CopyApps(&entries);
    std::vector<std::wstring> ids;
    for (const auto& e : entries) ids.push_back(e.appId);
    return ids;
}

TEST_F(AccountObject, OnlyAListTheServerGaveReplacesTheDesktopLibraryButEveryOneFires103) {
    {
        // The list is put in place as if a request had just filled it, under the lock that guards
        // it, and the lock is dropped before the callback runs.
        Hold hold(account->State().serverAppsLock);
        account->State().serverApps = {AppTarget{L"NEW-ID", L"new_desk.lnk"}};
    }
    CAccountCallback* callback = account;
    // Code 10 leaves the two ids from SetUp alone although a list is waiting in the state; code 0
    // then swaps them for NEW-ID. Event 103 carries 0 both times, so its listener cannot see the
    // failure.
    callback->onResult(9, 10);  // a failed list request
    EXPECT_EQ((std::vector<std::wstring>{kKnown, kUnknown}), DesktopIds(account));
    callback->onResult(9, 0);
    EXPECT_EQ((std::vector<std::wstring>{L"NEW-ID"}), DesktopIds(account));
    const auto events = service.Events();
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(std::make_pair(103, 0), events[0]);
    EXPECT_EQ(std::make_pair(103, 0), events[1]);
    // Saved as well.
    std::wstring desktop;
    ASSERT_TRUE(HostDataFilePath(&desktop, L"desktoplib.xml", L"Host"));
    // A second library object reads the file from disk, so this proves that the replacement was
    // saved and not just held in the account's memory.
    DesktopLib saved;
    saved.Load(L"Host", desktop.c_str());
    std::vector<DesktopLibEntry> entries;
    saved.CopyApps(&entries);
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ(L"NEW-ID", entries[0].appId);
}

// S_FALSE does not mean that nothing happened. The library goes from known, unknown to known,
// unknown, third after the first call, and to known, third after the second.
TEST_F(AccountObject, ChangesReachTheDesktopLibraryEvenWhenNobodyIsSignedIn) {
    EXPECT_EQ(S_FALSE, account->syncSoftware(L"third", L"Third_desk.lnk"));
    EXPECT_EQ(S_FALSE, account->deleteSyncedSoftware(kUnknown, L"h_desk.lnk"));
    EXPECT_EQ((std::vector<std::wstring>{kKnown, L"third"}), DesktopIds(account));
    EXPECT_EQ(E_FAIL, account->syncSoftware(nullptr, L"x_desk.lnk"));
    // Signed-out changes stay local: no sync thread was started for them.
    EXPECT_EQ(nullptr, account->State().syncLoopThread);
}

}  // namespace
