/*
 * Runs the re-update pass and its restart check on real files and registry values, while the
 * actions on processes go to a fake that journals them. A typical test records pending files in a
 * record inside a temporary folder, runs the pass and compares the callback events, the file
 * contents, the items left in the record and the pending mark. The registry values, destination
 * roots, clock source and engine folder outlive a single pass object, so they are set before use
 * and put back afterwards.
 */
#include <gtest/gtest.h>
#include <windows.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "engine_doubles.h"
#include "fake_stopper_actions.h"
#include "test_env.h"
#include "zel/clock.h"
#include "zel/paths.h"
#include "zel/registry.h"
#include "zellivx/environment.h"
#include "zellivx/reupdate_pass.h"

namespace {
using namespace ZELUP;
using namespace ZELUP::LOGICAL;
using stoppertest::FakeActions;
using stoppertest::Table;

// Gives the fallback when the key or the value cannot be read, so a test that expects 0 also
// proves that 0 was written.
DWORD ReadValue(const std::wstring& name, DWORD missing = 0xFFFFFFFF) {
    HKEY key = nullptr;
    DWORD value = missing;
    if (Zel::RegKeyOpen(&key, HKEY_LOCAL_MACHINE, kReUpdateKey, true, false)) {
        // A failed read might have touched the variable, so the fallback is put back.
        if (!Zel::RegReadNumber(key, name.c_str(), &value)) value = missing;
        Zel::RegKeyClose(&key);
    }
    return value;
}

// Each test gets an empty record, a fake without holders and a temporary folder that counts as the
// product's. Hold and Pending build the situation, and TearDown releases whatever is still held.
class ReUpdatePassTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder_.path().empty());
        // The values live under HKEY_LOCAL_MACHINE and would otherwise carry over from an earlier
        // test or run.
        enginetest::ClearRestartValues();
        record_.reset(new KUpdateRecord2(folder_.Path(L"REUPDATE.DAT")));
        ASSERT_TRUE(record_->Load());
        fake_.validPath = folder_.path() + L"\\";
        fake_.runningFolder = folder_.path() + L"\\";
        // The pass refuses targets outside its roots, so without this line no file in the
        // temporary folder would be moved.
        ReUpdatePass::SetDestinationRootsForTests({folder_.path()}, MacroFolders());
    }
    void TearDown() override {
        // The handles share nothing, so they are closed before the folder and its files are
        // cleaned up.
        for (HANDLE h : held_) CloseHandle(h);
        record_->Unload();
        enginetest::ClearRestartValues();
        ReUpdatePass::ClearDestinationRootsForTests();
    }
    // An installed file, its new version beside it, and the item recorded for them.
    std::wstring Pending(const std::wstring& name, bool deferred = false, uint32_t flags = 0) {
        // The source is the target's name with a copy number added, as a.dll0 for a.dll. The pass
        // refuses a source named otherwise.
        const std::wstring target = folder_.Path(name), source = target + L"0";
        EXPECT_TRUE(wltest::WriteWholeFile(target, "old"));
        EXPECT_TRUE(wltest::WriteWholeFile(source, "new"));
        UpdateRecordItem item;
        SetRecordPaths(&item, target, source);
        item.flags = flags;
        EXPECT_TRUE(deferred ? record_->PutDeferredItem(&item) : record_->PutReplaceItem(&item));
        return target;
    }
    // Opens the file without sharing, as a program that has it loaded would hold it.
    HANDLE Hold(const std::wstring& path) {
        // Share mode 0 makes other attempts to open, move or delete the file fail with a sharing
        // violation until the handle is closed.
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
        // TearDown closes what is listed here, so a test that closes a handle itself must also
        // empty the list, or the handle is closed twice.
        held_.push_back(h);
        return h;
    }
    // A file that is gone reads as an empty string; the refusal test below uses that to see that a
    // source was moved.
    std::string Content(const std::wstring& path) {
        std::string bytes;
        wltest::ReadWholeFile(path, &bytes);
        return bytes;
    }
    // The fake's holders are looked up by the path in lower case.
    std::wstring Lower(std::wstring s) {
        for (wchar_t& c : s) c = static_cast<wchar_t>(towlower(c));
        return s;
    }

    wltest::TempFolder folder_;
    std::unique_ptr<KUpdateRecord2> record_;
    FakeActions fake_;
    enginetest::PassEvents journal_;
    std::vector<HANDLE> held_;
};

TEST_F(ReUpdatePassTest, NothingPendingByMode) {
    struct Case {
        int mode;
        std::vector<std::string> events;
    };
    // With nothing pending, mode 0 reports only the begin and end events, while mode 1 still
    // reports full progress and a result.
    const Case cases[] = {{0, {"40", "41"}}, {1, {"40", "42:100", "44:0,1", "41"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ReUpdatePass pass(record_.get(), &fake_);
        pass.SetCallBack(&journal_);
        journal_.events.clear();
        ApplyFlags flags;
        // Set beforehand, so the checks show that an empty pass clears both flags.
        flags.restart = flags.failure = true;
        int result = -1;
        ASSERT_TRUE(pass.ReUpdate(c.mode, &flags, &result));
        EXPECT_EQ(journal_.events, c.events);
        EXPECT_EQ(result, 0);
        EXPECT_FALSE(flags.restart || flags.failure);
        EXPECT_EQ(ReadValue(kReUpdatePendingValue), 0u);
    }
    // A record that was never loaded: no pass, no events.
    KUpdateRecord2 unloaded(folder_.Path(L"other.dat"));
    ReUpdatePass pass(&unloaded, &fake_);
    pass.SetCallBack(&journal_);
    journal_.events.clear();
    // Both output pointers may be null.
    EXPECT_TRUE(pass.ReUpdate(1, nullptr, nullptr));
    EXPECT_TRUE(journal_.events.empty());
}

TEST_F(ReUpdatePassTest, MovesWhatIsFreeAndAGoneSourceCountsAsDone) {
    const std::wstring a = Pending(L"a.dll"), b = Pending(L"b.dll"), d = Pending(L"d.dll", true);
    // With its source gone there is nothing to move for b.dll: the old file stays, yet the item
    // leaves the record and counts in the progress.
    DeleteFileW((b + L"0").c_str());
    ReUpdatePass pass(record_.get(), &fake_);
    pass.SetCallBack(&journal_);
    int result = -1;
    ASSERT_TRUE(pass.ReUpdate(0, nullptr, &result));
    // Three items over both lists give 0, then 100/3 and 200/3 cut to 33 and 66, then 100. The
    // second 100 closes the pass.
    EXPECT_EQ(journal_.events,
              (std::vector<std::string>{"40", "42:0", "42:33", "42:66", "42:100", "42:100", "44:0,1", "41"}));
    EXPECT_EQ(Content(a), "new");
    EXPECT_EQ(Content(b), "old");
    EXPECT_EQ(Content(d), "new");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(record_->GetReplaceCount() + record_->GetDeferredCount(), 0u);
    EXPECT_EQ(ReadValue(kReUpdatePendingValue), 0u);
    EXPECT_EQ(record_->FirstFlag(), 'Y');
}

TEST_F(ReUpdatePassTest, HolderThatMayBeEndedIsEndedAndStartedAgain) {
    const std::wstring a = Pending(L"a.dll");
    fake_.texts.clear();
    ReUpdatePass pass(record_.get(), &fake_);
    pass.SetCallBack(&journal_);
    // This holder may be killed, and it is started again by a command line of its own.
    pass.Stopper().LoadTable(Table({{L"holder.exe", L"killprocess", L"cmd", L"", L"holder.exe /again", L"", L""}}));
    HANDLE h = Hold(a);
    fake_.holders[Lower(a)].emplace(L"holder.exe", 77);
    // Stands for the end of the process: its handle on the file goes away, so the pass can then
    // move the new version in.
    fake_.onTerminate = [&](DWORD id) {
        if (id != 77) return;
        CloseHandle(h);
        // The handle is closed already, and TearDown must not close it again.
        held_.clear();
        fake_.holders.clear();
    };
    // The update service's program counts as running, so the pass does not start it and the
    // journal holds the holder's two actions alone.
    fake_.byName = {{L"tqeupsrv.exe", 5}};
    int result = -1;
    ASSERT_TRUE(pass.ReUpdate(0, nullptr, &result));
    EXPECT_EQ(journal_.events, (std::vector<std::string>{"40", "42:0", "42:100", "42:100", "44:0,1", "41"}));
    EXPECT_EQ(Content(a), "new");
    // The holder is ended before it is run again, and the table's command line is split into
    // program and arguments.
    EXPECT_EQ(fake_.journal,
              (std::vector<std::wstring>{L"terminate 77", L"run " + folder_.path() + L"\\holder.exe [/again]"}));
    EXPECT_EQ(result, 0);
}

TEST_F(ReUpdatePassTest, WhatStaysHeldIsPromptedOrLeftForTheRestart) {
    struct Case {
        const char* what;
        const wchar_t* attribute;
        bool window;
        uint32_t flags;
        bool deferred;
        std::string prompt;
        std::string result;
    };
    // The first number of 43 and 44 is 1 only for the file that waits for the restart. The second
    // number of 43 is 1 only where the prompt lists programs by name, and that of 44 is 0
    // throughout, because a file is still held.
    const Case cases[] = {
        {"a ui holder with a window", L"ui", true, 0, false,
         "43:0,1,Please stop the following programmes, then click retry to continue update:\n    1\xe3\x80\x81"
         "The Holder\n\n",
         "44:0,0"},
        {"a holder the table does not let us end", L"", true, 0, false, "43:0,0,update need retry!", "44:0,0"},
        {"a deferred file waiting for the restart", L"", false, kRecordFlagRestart, true, "43:1,0,update need retry!",
         "44:1,0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProgramStopper::SetRetryPromptsForTests(0);
        // The record is unloaded, its file deleted and then loaded anew, so no item of the case
        // before is left in it.
        record_->Unload();
        DeleteFileW(folder_.Path(L"REUPDATE.DAT").c_str());
        ASSERT_TRUE(record_->Load());
        // The handle from the case before would keep Pending from writing a.dll again.
        for (HANDLE h : held_) CloseHandle(h);
        held_.clear();
        fake_.holders.clear();
        journal_.events.clear();
        const std::wstring a = Pending(L"a.dll", c.deferred, c.flags);
        Hold(a);
        fake_.holders[Lower(a)].emplace(L"holder.exe", 77);
        fake_.windowed = c.window ? std::vector<DWORD>{77} : std::vector<DWORD>{};
        fake_.keyTexts[L"holder"] = L"The Holder";
        fake_.byName = {{L"holder.exe", 77}, {L"tqeupsrv.exe", 5}};
        ReUpdatePass pass(record_.get(), &fake_);
        pass.SetCallBack(&journal_);
        // Between the first two cases only the attribute column differs: with "ui" the user is
        // asked to close the program by name, without it the prompt is the general one.
        pass.Stopper().LoadTable(Table({{L"holder.exe", L"ui", L"ui", L"", L"", c.attribute, L"holder"}}));
        int result = -1;
        ASSERT_TRUE(pass.ReUpdate(1, nullptr, &result));
        ASSERT_GE(journal_.events.size(), 4u);
        // Counted from the end, where prompt, result and end event stand, so the number of
        // progress events before them does not matter.
        EXPECT_EQ(journal_.events[journal_.events.size() - 3], c.prompt);
        EXPECT_EQ(journal_.events[journal_.events.size() - 2], c.result);
        EXPECT_EQ(result, 1);
        EXPECT_EQ(ReadValue(kReUpdatePendingValue), 1u);
        // The file is held without sharing, so it must be released before its content can be read.
        for (HANDLE h : held_) CloseHandle(h);
        held_.clear();
        EXPECT_EQ(Content(a), "old");
    }
    ProgramStopper::SetRetryPromptsForTests(0);
}

// The record file may have been written by someone else: only what the engine itself could
// have written is carried out, in either list and with flag bit 0 alike.
TEST_F(ReUpdatePassTest, ItemsTheEngineCouldNotHaveWrittenAreRefused) {
    const std::wstring product = folder_.MakeFolder(L"product") + L"\\";
    const std::wstring outside = folder_.MakeFolder(L"outside") + L"\\";
    wchar_t system[MAX_PATH] = {};
    GetSystemDirectoryW(system, MAX_PATH);
    // The system folder is known here as a macro folder but is not among the roots, which is what
    // the planted file tests.
    MacroFolders macros;
    macros.system = std::wstring(system) + L"\\";
    ReUpdatePass::SetDestinationRootsForTests({product}, macros);
    struct Case {
        const char* what;
        std::wstring target, source;
        bool moves;
    };
    const std::wstring planted = macros.system + L"planted.dll";
    // A source is accepted only as its own target's name followed by digits: f.dll12 passes for
    // f.dll, while c.dll0.exe and c.dll0 for d.dll do not. The target must lie under the product
    // folder once any ".." is resolved.
    const Case cases[] = {
        {"a planted system file from anywhere", planted, outside + L"payload.dll", false},
        {"a target outside the roots", outside + L"a.dll", outside + L"a.dll0", false},
        {"a target leaving by ..", product + L"..\\outside\\b.dll", product + L"..\\outside\\b.dll0", false},
        {"a source with another ending", product + L"c.dll", product + L"c.dll0.exe", false},
        {"another target's copy", product + L"d.dll", product + L"c.dll0", false},
        {"copy 0", product + L"e.dll", product + L"e.dll0", true},
        {"copy 12", product + L"f.dll", product + L"f.dll12", true},
    };
    // Each case runs through the replace list, the deferred list and the deferred list with the
    // system folder flag, since none of these ways may get round the check.
    for (int list = 0; list < 3; ++list) {
        SCOPED_TRACE(list == 0 ? "replace list" : list == 1 ? "deferred list" : "deferred with flag bit 0");
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            record_->Unload();
            DeleteFileW(folder_.Path(L"REUPDATE.DAT").c_str());
            ASSERT_TRUE(record_->Load());
            // The planted file must not be there, from a run that failed before or at all.
            DeleteFileW(planted.c_str());
            // The test writes nothing to the system folder itself; for the planted file it checks
            // only that none appears.
            if (c.target != planted) {
                ASSERT_TRUE(wltest::WriteWholeFile(c.target, "old"));
            }
            ASSERT_TRUE(wltest::WriteWholeFile(c.source, "new"));
            UpdateRecordItem item;
            SetRecordPaths(&item, c.target, c.source);
            item.flags = list == 2 ? kRecordFlagSystemFolder : 0;
            ASSERT_TRUE(list == 0 ? record_->PutReplaceItem(&item) : record_->PutDeferredItem(&item));
            ReUpdatePass pass(record_.get(), &fake_);
            pass.Run(1);
            if (c.target == planted) {
                EXPECT_EQ(GetFileAttributesW(planted.c_str()), INVALID_FILE_ATTRIBUTES);
            } else {
                EXPECT_EQ(Content(c.target), c.moves ? "new" : "old");
            }
            // A moved source is gone and reads as empty, while a refused one stays where it was,
            // untouched.
            EXPECT_EQ(Content(c.source), c.moves ? "" : "new");
            // Refused or done, the item is not tried again.
            EXPECT_EQ(record_->GetReplaceCount() + record_->GetDeferredCount(), 0u);
            DeleteFileW(c.source.c_str());
            DeleteFileW(planted.c_str());
        }
    }
}

// The folder of the record file is created, or set when found, with a protected DACL for
// SYSTEM and Administrators only. Wine keeps no folder DACL as set: the descriptor handed to
// the system is what is checked.
std::vector<std::pair<std::wstring, bool>> g_securedFolders;
// Called with the descriptor about to be applied. It turns the DACL into text, checks it and notes
// the folder, with whether it was just created, in the global list for the test to read.
void WatchFolderSecurity(const std::wstring& folder, PSECURITY_DESCRIPTOR descriptor, bool created) {
    LPWSTR text = nullptr;
    std::wstring sddl;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                             &text, nullptr)) {
        sddl = text;
        LocalFree(text);
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    // P marks the DACL as protected, so nothing is inherited from the parent folder. The two
    // entries give full access to SYSTEM and Administrators, and OICI passes it on to files and
    // subfolders.
    EXPECT_EQ(sddl, L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)") << wltest::Utf8(folder);
    EXPECT_TRUE(control & SE_DACL_PROTECTED);
    g_securedFolders.emplace_back(folder, created);
}

TEST_F(ReUpdatePassTest, RecordFolderIsOnlyForSystemAndAdministrators) {
    g_securedFolders.clear();
    Zel::SetFolderSecurityObserverForTests(WatchFolderSecurity);
    const std::wstring made = folder_.Path(L"upvane");
    // Given with a trailing backslash here and without one below, the folder is reported under the
    // same name both times.
    EXPECT_TRUE(Zel::CreateProtectedFolder(made + L"\\"));
    EXPECT_TRUE(Zel::CreateProtectedFolder(made));  // found in place: set again
    std::wstring record;
    EXPECT_TRUE(Zel::GetUpdateDataFolder(L"x.dat", &record));
    // Taken off before the assertion, which would otherwise leave the observer set for later tests
    // if it failed.
    Zel::SetFolderSecurityObserverForTests(nullptr);
    ASSERT_EQ(g_securedFolders.size(), 3u);
    EXPECT_EQ(g_securedFolders[0], std::make_pair(made, true));
    EXPECT_EQ(g_securedFolders[1], std::make_pair(made, false));
    // Only the last seven characters are compared, because the folders above differ between
    // machines.
    EXPECT_EQ(wltest::Utf8(g_securedFolders[2].first).substr(wltest::Utf8(g_securedFolders[2].first).size() - 7),
              "\\upvane");
}

TEST_F(ReUpdatePassTest, RestartCheckOnTheVirtualClock) {
    enginetest::ManualClock clock;
    Zel::SetClockSource(&clock);
    const std::wstring engine = folder_.MakeFolder(L"engine") + L"\\";
    EnvironmentWork::SetEngineFolderForTests(engine);
    ASSERT_TRUE(wltest::WriteWholeFile(engine + L"tqetray.exe", "stand-in"));
    ReUpdatePass pass(record_.get(), &fake_);
    // In milliseconds: 259200000 / 1000 / 3600 is 72 hours, or three days.
    const uint32_t span = 259200000;
    const std::wstring state = RestartStateValueName();

    // An automatic run: the first need is only noted.
    EXPECT_FALSE(pass.CheckRestart(0, true, true, span));
    EXPECT_EQ(ReadValue(kNeedRebootLastTimeValue), 1000u);
    EXPECT_EQ(ReadValue(state), 0u);
    EXPECT_TRUE(fake_.journal.empty());
    // The need was noted at 1000, so the difference is now exactly the span, which is not enough.
    // One more millisecond is.
    clock.now += span;  // not yet beyond the span
    EXPECT_FALSE(pass.CheckRestart(1, false, true, span));
    clock.now += 1;
    EXPECT_TRUE(pass.CheckRestart(1, false, true, span));
    EXPECT_EQ(ReadValue(state), 1u);
    EXPECT_EQ(fake_.journal, std::vector<std::wstring>{L"run " + engine + L"tqetray.exe []"});

    // The tick count fell below the stored one (the machine ran for 49 days): needed at once.
    clock.now = 10;
    EXPECT_TRUE(pass.CheckRestart(1, false, true, span));
    // The stored tick becomes 1 and not the present 10, which keeps it apart from the 0 that means
    // no need.
    EXPECT_EQ(ReadValue(kNeedRebootLastTimeValue), 1u);

    // No need: both values back to 0.
    EXPECT_FALSE(pass.CheckRestart(0, false, true, span));
    EXPECT_EQ(ReadValue(kNeedRebootLastTimeValue), 0u);
    EXPECT_EQ(ReadValue(state), 0u);

    // The user's run: needed at once, state 2.
    EXPECT_TRUE(pass.CheckRestart(1, false, false, span));
    EXPECT_EQ(ReadValue(state), 2u);
    // Once the user's run has said so, an automatic run does not wait either.
    EXPECT_TRUE(pass.CheckRestart(1, false, true, span));

    // Pending items in the record make the need on their own.
    fake_.journal.clear();
    Pending(L"x.dll");
    // Neither argument reports a need; the item just recorded is the only cause.
    EXPECT_TRUE(pass.CheckRestart(0, false, false, span));
    EXPECT_EQ(ReadValue(kReUpdatePendingValue), 1u);

    EnvironmentWork::SetEngineFolderForTests(L"");
    // The clock is a local object, so the source is reset before it goes out of scope.
    Zel::SetClockSource(nullptr);
}

}  // namespace
