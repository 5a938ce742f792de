// The install-state checker over a small catalogue: setup items by their registry value,
// virtual items by the game service, updates by version text, the cache tables and the
// wait for the check lock.
#include "engine_log.h"
#include "lw_caller.h"
#include "registry.h"
#include "service_test_support.h"
#include "soft_checker.h"
#include <gtest/gtest.h>
#include <thread>

using namespace cattest;
using namespace svctest;

namespace {

// Each t element ties a list of XML items to a table; cn names the column and the text names the
// attribute it is read from, so kind="v" on an item lands in filetype. There is no date here,
// which is why the rows printed below have an empty third field.
const wchar_t kFormat[] =
    L"<root><format Version=\"1\">"
    L"<t node=\"cats\" item=\"cat\" table=\"categroy\"><att cn=\"id\">id</att><att cn=\"type\">name</att></t>"
    L"<t node=\"items\" item=\"item\" table=\"soft\"><att cn=\"softid\">id</att><att cn=\"softname\">name</att>"
    L"<att cn=\"filetype\">kind</att><att cn=\"exepath\">exe</att><att cn=\"newv\">newv</att>"
    L"<att cn=\"typeid\">cat</att></t></format></root>";
const wchar_t kTestKey[] = L"SOFTWARE\\WareloomTest";

class SoftChecker : public ServiceTest {
protected:
    // The checker goes first, then the engine, and both before the base class releases the client,
    // the log and COM. Left to the destructors, they would outlive all three.
    void TearDown() override {
        checker.reset();
        engine.reset();
        ServiceTest::TearDown();
    }
    // Items as "<item .../>" elements; the catalogue is loaded and the checker started.
    void Load(const std::wstring& items, const std::string& script = "") {
        ASSERT_TRUE(WritePxbfXml(program.Data(L"format.xml"), kFormat));
        ASSERT_TRUE(WritePxbfXml(program.Data(L"categroy.xml"), L"<root><cats><cat id=\"1\" name=\"c\"/></cats></root>"));
        ASSERT_TRUE(WritePxbfXml(program.Data(L"softlib.xml"), L"<root><items>" + items + L"</items></root>"));
        engine.reset(new CShelvantImplD(program.DatabaseFolder()));
        engine->Initialize(program.root.Path().c_str());
        standIn.Script(script);
        StartChecker();
    }
    void StartChecker() {
        // reset deletes the old checker after the new one has been constructed, so for a moment
        // both exist. The callback stays the same, so its record runs on across checkers.
        checker.reset(new CSoftCheckerD(program.DatabaseFolder()));
        checker->Initialize();
        checker->SetCallBack(&callback);
    }
    // A prefix match: "CBInstalled" also collects CBInstalledCache lines, and "CBUpdated" collects
    // CBUpdatedCache lines.
    std::vector<std::wstring> Calls(const std::wstring& prefix) {
        std::vector<std::wstring> out;
        for (const auto& call : callback.Calls())
            if (call.compare(0, prefix.size(), prefix) == 0) out.push_back(call);
        return out;
    }
    // A setup item whose exepath names `value` under the test key (or `exepath` itself).
    static std::wstring SetupItem(const std::wstring& id, const std::wstring& exepath) {
        return L"<item id=\"" + id + L"\" kind=\"n\" cat=\"1\" exe=\"" + exepath + L"\"/>";
    }

    MachineKey testKey{kTestKey};
    std::unique_ptr<CShelvantImplD> engine;
    std::unique_ptr<CSoftCheckerD> checker;
};

TEST_F(SoftChecker, SetupItemsAreInstalledWhenTheirValueNamesAProgramFile) {
    TempFolder files;
    const std::wstring program = files / L"app.exe";
    FILE* f = _wfopen(program.c_str(), L"wb");
    ASSERT_TRUE(f);
    fclose(f);
    // Paths of exactly 259 and 260 characters: only the first fits the value buffer.
    auto pathOfLength = [&](size_t length) {
        std::wstring path = files.Path();
        // Four characters are kept for ".exe". With a folder path of 40 characters and a length of
        // 259, 215 letters are added: 40 + 215 + 4 = 259. With its terminating null that fills
        // MAX_PATH, which is 260.
        path += std::wstring(length - path.size() - 4, L'p') + L".exe";
        return path;
    };
    const std::wstring fits = pathOfLength(259), tooLong = pathOfLength(260);
    for (const std::wstring& path : {fits, tooLong}) {
        HANDLE h = CreateFileW((L"\\\\?\\" + path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, h) << Utf8(path);
        CloseHandle(h);
    }
    struct Case {
        const wchar_t* id;
        const wchar_t* value;  // written under the test key, null: not written
        std::wstring data;
        const wchar_t* root;
    };
    // n6 and n8 differ from n1 in the root. HKEY_LOCAL_MACHINEX begins with the right name, so it
    // would pass if just the beginning were compared.
    const Case cases[] = {
        {L"n1", L"Exe1", program, L"HKEY_LOCAL_MACHINE"},
        {L"n2", nullptr, L"", L"HKEY_LOCAL_MACHINE"},                   // no value
        {L"n3", L"Exe3", files / L"gone.exe", L"HKEY_LOCAL_MACHINE"},   // no file
        {L"n4", L"Exe4", fits, L"HKEY_LOCAL_MACHINE"},
        {L"n5", L"Exe5", tooLong, L"HKEY_LOCAL_MACHINE"},
        {L"n6", L"Exe6", program, L"HKEY_CURRENT_USER"},                // only the machine's own values count
        {L"n7", L"Exe7", program, L"hkey_local_machine"},               // key names are read without case
        {L"n8", L"Exe8", program, L"HKEY_LOCAL_MACHINEX"},
    };
    std::wstring items;
    for (const Case& c : cases) {
        if (c.value) {
            ASSERT_TRUE(testKey.Set(c.value, c.data));
            wlcom::RegKey user;
            // The value is written under the user's key as well, so n6 names a value that exists
            // and is turned down for its root alone.
            ASSERT_EQ(ERROR_SUCCESS, user.Create(HKEY_CURRENT_USER, kTestKey));
            user.SetString(c.value, c.data.c_str());
        }
        // An item without a value points at "Missing", a name that no case writes.
        items += SetupItem(c.id, std::wstring(c.root) + L"\\" + kTestKey + L"\\" + (c.value ? c.value : L"Missing"));
    }
    Load(items);
    checker->CheckAllInstalled();
    EXPECT_EQ((std::vector<std::wstring>{L"CBInstalled n1", L"CBInstalled n4", L"CBInstalled n7"}),
              Calls(L"CBInstalled"));
    EXPECT_EQ((std::vector<std::wstring>{L"n1", L"n4", L"n7"}), checker->Installed());
    checker->CheckAllInstalled();  // once per object
    EXPECT_EQ(3u, Calls(L"CBInstalled").size());
    // testKey covers just HKEY_LOCAL_MACHINE, so the user's copy has to be removed here.
    wlcom::DeleteKeyTree(HKEY_CURRENT_USER, kTestKey);
}

TEST_F(SoftChecker, VirtualItemsAskTheGameServiceAndOneCheckAsksOnlyIt) {
    // n1 has "x" as its exepath, which names no registry value, so the full check does not report
    // it either.
    Load(L"<item id=\"{A}\" kind=\"v\" cat=\"1\"/><item id=\"{B}\" kind=\"v\" cat=\"1\"/>" + SetupItem(L"n1", L"x"),
         "initialised {A}\n");
    checker->CheckAllInstalled();
    EXPECT_EQ(std::vector<std::wstring>{L"CBInstalled {A}"}, Calls(L"CBInstalled"));
    EXPECT_TRUE(checker->CheckOneInstalled(L"{A}"));
    EXPECT_FALSE(checker->CheckOneInstalled(L"{B}"));
    EXPECT_FALSE(checker->CheckOneInstalled(L"n1"));  // setup items are not the service's
    checker->CheckAllUnInstall();
    // The row carries nothing but its softid; the four bars stand for the empty name, date and two
    // versions.
    EXPECT_EQ(std::vector<std::wstring>{L"CBUnInstalled {A}||||"}, Calls(L"CBUnInstalled"));
}

TEST_F(SoftChecker, VersionPrefixesAreStrippedAndTextsCompared) {
    struct Case {
        const wchar_t* version;
        const wchar_t* stripped;
    };
    // The cases fit removing leading small v's first and then leading capital V's: "vV2.0" loses
    // both, while "Vv2.0" loses the V and keeps the v behind it. Changing that order would swap
    // the two results.
    for (const Case& c : {Case{L"v1.0", L"1.0"}, Case{L"V1.0", L"1.0"}, Case{L"vV2.0", L"2.0"}, Case{L"Vv2.0", L"v2.0"},
                          Case{L"vvVV3", L"3"}, Case{L"", L""}})
        EXPECT_EQ(std::wstring(c.stripped), CSoftCheckerD::StripVersionPrefix(c.version)) << c.version;

    struct UpdateCase {
        const wchar_t* id;
        const wchar_t* installed;  // in app.dsc; null: no description
        const wchar_t* newest;
        bool updated;
    };
    // Any difference between the stripped texts counts as an update, with no idea of newer or
    // older: 1.2 installed against 1.1 in the catalogue is reported too. U1 is equal once its
    // prefixes are gone.
    const UpdateCase cases[] = {
        {L"{U1}", L"v1.0", L"V1.0", false},
        {L"{U2}", L"1.10", L"1.9", true},
        {L"{U3}", L"1.2", L"1.1", true},
        {L"{U4}", nullptr, L"2.0", false},
        {L"{U5}", L"vV4.0", L"Vv4.0", true},  // 4.0 against v4.0
    };
    std::wstring items;
    TempFolder folders;
    // Held by pointer because the destructor of MachineKey deletes the registry key; storing the
    // objects by value would delete it whenever a copy was destroyed.
    std::vector<std::unique_ptr<MachineKey>> keys;
    for (const UpdateCase& c : cases) {
        items += std::wstring(L"<item id=\"") + c.id + L"\" name=\"N" + c.id + L"\" kind=\"v\" cat=\"1\" newv=\"" +
                 c.newest + L"\"/>";
        if (!c.installed) continue;
        // Adding 1 skips the opening brace, so {U1} gets a folder named "U1}".
        const std::wstring folder = folders.Path() + (c.id + 1);
        CreateDirectoryW(folder.c_str(), nullptr);
        keys.emplace_back(new MachineKey(std::wstring(L"SOFTWARE\\Meridax\\Wareloom\\apps\\") + c.id));
        ASSERT_TRUE(keys.back()->Set(L"path", folder));
        // On Windows wchar_t is UTF-16, so the file starts with a byte order mark and is written
        // in binary mode to keep its bytes unchanged.
        const std::wstring text = std::wstring(L"\xFEFF<ZAVO_App><PackageList><P version=\"") + c.installed +
                                  L"\"/></PackageList></ZAVO_App>";
        FILE* f = _wfopen((folder + L"\\app.dsc").c_str(), L"wb");
        ASSERT_TRUE(f);
        fwrite(text.data(), sizeof(wchar_t), text.size(), f);
        fclose(f);
    }
    Load(items);
    // Installs that reach exactly 100 % join the installed list.
    for (const UpdateCase& c : cases) EXPECT_EQ(0, CSoftCheckerD::Progress(c.id, 100.0, checker.get()));
    // The last argument is the checker that receives the progress. Without one the call is refused
    // and nothing is recorded, so the count at the end is 5 and not 6.
    EXPECT_EQ(-1, CSoftCheckerD::Progress(L"{U1}", 50.0, nullptr));
    checker->CheckAllUpdate();
    EXPECT_EQ((std::vector<std::wstring>{L"CBUpdated {U2}|N{U2}||1.10|1.9", L"CBUpdated {U3}|N{U3}||1.2|1.1",
                                         L"CBUpdated {U5}|N{U5}||4.0|v4.0"}),
              Calls(L"CBUpdated"));
    EXPECT_EQ(5u, Calls(L"CBProgress").size());
}

TEST_F(SoftChecker, CachesReplayInAnotherCheckerAndAnEmptyListDropsTheTable) {
    Load(L"<item id=\"{A}\" kind=\"v\" cat=\"1\" newv=\"2\"/>", "initialised {A}\n");
    checker->CheckAllInstalled();
    CSoftCheckerD::Progress(L"{A}", 100.0, checker.get());  // a duplicate: the replay groups it
    checker->MakeInstallCache();
    // No update check has run on this checker, so its update list is empty.
    checker->MakeUpdateCache();  // empty: no table
    StartChecker();
    checker->CheckAllInstalledCache();
    checker->CheckAllUpdateCache();
    EXPECT_EQ(std::vector<std::wstring>{L"CBInstalledCache {A}"}, Calls(L"CBInstalledCache"));
    EXPECT_TRUE(Calls(L"CBUpdatedCache").empty());
    EXPECT_TRUE(checker->Installed().empty());  // a replay changes no list
    checker->MakeInstallCache();                // the new checker found nothing: the table goes
    StartChecker();
    checker->CheckAllInstalledCache();
    // The one call is from the first replay, since both checkers share the callback. The second
    // replay added none because its table was dropped.
    EXPECT_EQ(1u, Calls(L"CBInstalledCache").size());
}

TEST_F(SoftChecker, CheckLockHeldTooLongEndsWithTheDeadLockLine) {
    Load(L"<item id=\"{A}\" kind=\"v\" cat=\"1\"/>", "initialised {A}\n");
    VirtualClock clock;
    // Declared after the clock and so destroyed before it, which keeps the engine from holding a
    // pointer to a clock that is gone.
    ClockScope scope(&clock);
    HANDLE taken = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The lock must be held by another thread: a critical section lets its owner enter again, so a
    // check on the owning thread would go straight through. The holder waits in real time and not
    // on the virtual clock.
    std::thread holder([&] {
        EnterCriticalSection(checker->CheckLock());
        SetEvent(taken);
        WaitForSingleObject(release, 30000);
        LeaveCriticalSection(checker->CheckLock());
    });
    WaitForSingleObject(taken, 30000);
    EXPECT_EQ(-1, checker->CheckVirtualInstalled());
    SetEvent(release);
    holder.join();
    CloseHandle(taken);
    CloseHandle(release);
    // 300 times 200 ms is 60000 ms, a minute of virtual time that the test does not have to sit
    // through.
    EXPECT_GE(clock.Now(), 300u * 200u);
    EXPECT_TRUE(Calls(L"CBInstalled").empty());
    // The path has to be fetched first, because it comes from the instance that the next line
    // destroys.
    const std::wstring logPath = EngineLog::GetInstance()->Path();
    EngineLog::DestroyInstance();
    EXPECT_NE(std::string::npos, ReadFileBytes(logPath).find("CSoftCheckerD::_CheckVInstall() Occur Dead Lock."));
    // Once the lock is free the check runs.
    EXPECT_EQ(0, checker->CheckVirtualInstalled());
    EXPECT_EQ(1u, Calls(L"CBInstalled").size());
}

}  // namespace
