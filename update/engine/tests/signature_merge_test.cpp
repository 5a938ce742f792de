// The signature channel's merge through the stand-in merge library, against the scripted
// server's "sig" site: the information files, the needed files from the index or "indexall",
// the fall-back to the file-by-file analysis, the merge's produced and dropped files, the
// throttle, the virus count and the clean-up; and the version records of the LAN method.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "update_fixture.h"
#include "zel/checksum.h"
#include "zel/clock.h"
#include "zellivx/environment.h"
#include "zellivx/index_stage.h"
#include "zellivx/run_progress.h"
#include "zellivx/run_statistics.h"
#include "zellivx/signature_merge.h"
#include "zellivx/state_map.h"

namespace {
using namespace ZELUP;
using namespace ZELUP::LOGICAL;
using Names = std::vector<std::string>;
constexpr int32_t kChannel = updatetest::ProductFixture::kChannel;
// The virus-count test reads CurrentVirusCount from this key under HKEY_LOCAL_MACHINE. The fixture
// deletes the key before and after each test, so a value left by an earlier run cannot make that
// test pass.
constexpr wchar_t kUpdateKey[] = L"SOFTWARE\\Quorvane\\zelcommon\\Update";

// Sleeps cost nothing: the throttled runs pause after every index name.
class VirtualClock final : public Zel::IClockSource {
public:
    uint32_t TickCount() override { return now; }
    // Sleeping moves the counter that TickCount returns: from the starting 1000, a Sleep(50)
    // leaves the time at 1050. Code that waits for ticks to pass gets on without any real delay.
    void Sleep(uint32_t ms) override { now += ms; slept += ms; }
    uint32_t TimeIncrement100ns() override { return 156250; }
    uint32_t now = 1000;
    uint64_t slept = 0;
};

// The read's result is not checked here. The text starts empty, so a journal that cannot be read
// shows up as a mismatch in the caller's comparison.
std::vector<std::string> Lines(const std::wstring& path) {
    std::string text;
    wltest::ReadWholeFile(path, &text);
    return wltest::SplitLines(text);
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    return all;
}

bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// For journal lines that carry a path after the call's name, where Has would need the whole line.
bool HasPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const auto& l : lines)
        if (l.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
}

// Each test works in its own temporary folder with an engine folder, a script that sets the merge
// library's answers and a journal of the calls it received. Two environment variables carry the
// script and journal paths. The engine folder and the clock are process-wide settings, so TearDown
// must take them back.
class SignatureMergeTest : public updatetest::SiteCase {
protected:
    void SetUp() override {
        updatetest::SiteCase::SetUp();
        // A fatal failure in the base SetUp returns only from that function. This line stops here
        // as well, before anything is built on a half-made site.
        ASSERT_FALSE(HasFatalFailure());
        // The throttle test switches this off for one of its cases, so each test sets the value it
        // starts from.
        Environment().sleepEnabled = 1;
        enginetest::DeleteKey(HKEY_LOCAL_MACHINE, kUpdateKey);
        // The trailing backslash matters: PlaceLibrary appends the library's file name directly.
        engine_ = temp_.MakeFolder(L"engine") + L"\\";
        script_ = temp_.Path(L"drgmerge.ini");
        journal_ = temp_.Path(L"drgmerge.journal");
        SetEnvironmentVariableW(L"WARELOOM_DRGMERGE_INI", script_.c_str());
        SetEnvironmentVariableW(L"WARELOOM_DRGMERGE_JOURNAL", journal_.c_str());
        EnvironmentWork::SetEngineFolderForTests(engine_);
        // The setting holds a pointer to a member of this fixture, so TearDown has to clear it
        // before the fixture is destroyed.
        Zel::SetClockSource(&clock_);
        ASSERT_TRUE(product_.Make(L"sig", {{Server(), 100}}, 0, "drg"));
        // Requested reads the whole log, so it is emptied here to leave just the requests of this
        // test.
        wltest::WriteWholeFile(Log(), "");
    }
    void TearDown() override {
        // The stage goes first, while the clock, the engine folder and the script and journal
        // variables it worked with are still in place.
        stage_.reset();
        Zel::SetClockSource(nullptr);
        EnvironmentWork::SetEngineFolderForTests(L"");
        SetEnvironmentVariableW(L"WARELOOM_DRGMERGE_INI", nullptr);
        SetEnvironmentVariableW(L"WARELOOM_DRGMERGE_JOURNAL", nullptr);
        enginetest::DeleteKey(HKEY_LOCAL_MACHINE, kUpdateKey);
        updatetest::SiteCase::TearDown();
    }
    // The port is known only once the base SetUp has run, so the address is built on demand. Its
    // "/sig/" is also the start of the paths that the tests look for in the log.
    std::wstring Server() const { return L"http://127.0.0.1:" + std::to_wstring(port_) + L"/sig/"; }
    std::wstring Log() const { return wltest::FixtureFile(L"zel_update", L"requests.log"); }
    // FALSE lets the copy replace a library that is already there. The result is returned for the
    // test to assert, since ASSERT macros cannot be used in a function that returns a value.
    bool PlaceLibrary() {
        return CopyFileW(ENGINE_STANDIN_DIR L"\\drgmerge\\DRGMerge.DLL", (engine_ + L"DRGMerge.DLL").c_str(), FALSE) != 0;
    }
    void Script(const std::string& text) { ASSERT_TRUE(wltest::WriteWholeFile(script_, text)); }
    // The check stage's index work for the product: download, then analysis.
    Names Check() {
        // The new stage is constructed before reset destroys the old one. The loops below
        // therefore clear stage_ at the end of each turn, which keeps two stages from being alive
        // together.
        stage_.reset(new KIndexStage(&Environment()));
        stage_->DownloadIndexes();
        stage_->AnalyzeAll();
        return product_.Listed(kChannel);
    }
    Names Requested() const { return updatetest::RequestPaths(Log()); }
    // The log is read again on each call, so the answer covers the requests made up to that
    // moment.
    bool Requested(const std::string& path) const {
        Names all = Requested();
        return std::find(all.begin(), all.end(), path) != all.end();
    }
    // Null when the channel's list has no such name. Tests assert on that before they look at the
    // fields, or use it as the condition for checks that apply to some cases only.
    const IndexEntry* Listed(const std::wstring& name) const {
        auto& list = StateMap().Record(kChannel).updateList;
        auto it = list.find(name);
        return it == list.end() ? nullptr : it->second;
    }

    wltest::TempFolder temp_;
    updatetest::ProductFixture product_;
    std::wstring engine_, script_, journal_;
    VirtualClock clock_;
    // Declared last, so it is destroyed before the clock and the temporary folder above it.
    std::unique_ptr<KIndexStage> stage_;
};

// How the check stage lists a signature channel for what the merge library says it needs.
TEST_F(SignatureMergeTest, TheListFollowsWhatTheMergeNeeds) {
    const Names info = {"filelist.ini", "signs.ini", "vinfo.ini"};
    // The fall-back list. Unlike a list made from the merge's needs, it contains "merged.sig", so
    // the two ways of listing can be told apart by name.
    const Names fileByFile = {"a.sig", "b.sig", "filelist.ini", "merged.sig", "signs.ini", "vinfo.ini"};
    struct Case {
        const char* name;
        bool library;
        const char* script;
        Names listed;
        bool indexAll;
        // False in exactly the cases that expect the file-by-file list: no library, a failing Init
        // and a failing PrepareSignatures.
        bool setUp;
        uint32_t items;  // of the run progress: the leaf's count, and indexall's once fetched
    } cases[] = {
        {"full replacement: nothing needed", true, "", info, false, true, 7},
        {"every needed file in the index", true, "[Needed]\r\nCount=3\r\nFile1=a.sig\r\nFile2=B.SIG\r\nFile3=c.sig\r\n",
         {"a.sig", "b.sig", "filelist.ini", "signs.ini", "vinfo.ini"}, false, true, 7},
        {"a needed file only in indexall", true, "[Needed]\r\nCount=2\r\nFile1=a.sig\r\nFile2=x.sig\r\n",
         {"a.sig", "filelist.ini", "signs.ini", "vinfo.ini", "x.sig"}, true, true, 9},
        {"needed during Init", true, "[Answers]\r\nNeedDuring=Init\r\n[Needed]\r\nCount=1\r\nFile1=b.sig\r\n",
         {"b.sig", "filelist.ini", "signs.ini", "vinfo.ini"}, false, true, 7},
        {"an escaping needed name is dropped", true,
         "[Needed]\r\nCount=2\r\nFile1=..\\..\\a.sig\r\nFile2=b.sig\r\n",
         {"b.sig", "filelist.ini", "signs.ini", "vinfo.ini"}, false, true, 7},
        {"no library", false, "", fileByFile, false, false, 7},
        {"Init fails", true, "[Answers]\r\nInit=-1\r\n[Needed]\r\nCount=1\r\nFile1=a.sig\r\n", fileByFile, false, false, 7},
        {"PrepareSignatures fails", true, "[Answers]\r\nPrepareSignatures=-2147467259\r\n", fileByFile, false, false,
         7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(product_.Make(L"sig", {{Server(), 100}}, 0, "drg"));
        // Without this the "no library" case would find the copy placed for the case before it.
        // The result is ignored because the first turn has nothing to delete.
        DeleteFileW((engine_ + L"DRGMerge.DLL").c_str());
        if (c.library) {
            ASSERT_TRUE(PlaceLibrary());
        }
        Script(c.script);
        wltest::WriteWholeFile(Log(), "");
        EXPECT_EQ(Check(), c.listed);
        // Checked both ways: "indexall.dat" must be fetched for "x.sig", and must not be fetched
        // when the index is enough or the merge is not set up. The fetch also raises the progress
        // total, from 7 to 9.
        EXPECT_EQ(Requested("/sig/drg/indexall.dat"), c.indexAll) << Joined(Requested());
        for (const char* info : {"/sig/drg/signs.ini", "/sig/drg/filelist.ini", "/sig/drg/vinfo.ini"})
            EXPECT_TRUE(Requested(info)) << info << " is fetched with the index\n" << Joined(Requested());
        EXPECT_EQ(stage_->SignatureMerge().MergeSetUp(), c.setUp);
        EXPECT_EQ(RunProgress::Instance().itemTotal, c.items);
        for (const char* file : {"/sig/drg/a.sig", "/sig/drg/b.sig"})
            EXPECT_FALSE(Requested(file)) << "signature files wait for the download stage";
        const IndexEntry* signs = Listed(L"signs.ini");
        ASSERT_NE(signs, nullptr);
        EXPECT_EQ(signs->downloadState, 3) << "fetched during the check";
        // The information files are downloaded into the channel's "drg\" folder but belong in the
        // program folder itself. A signature file such as "x.sig" below goes to the program's
        // "drg\" folder instead.
        EXPECT_EQ(signs->readyPath, product_.channelFolder + L"drg\\signs.ini");
        EXPECT_EQ(signs->destinationPath, product_.program + L"signs.ini");
        // Only the "indexall" case lists this file. The comparison of the whole list above already
        // proves that it is there, so the condition cannot hide a missing entry.
        if (const IndexEntry* x = Listed(L"x.sig")) {
            EXPECT_EQ(x->readyPath, product_.channelFolder + L"drg\\x.sig");
            EXPECT_EQ(x->destinationPath, product_.program + L"drg\\x.sig");
        }
        // Ended before the next turn deletes the library, because Windows refuses to delete a DLL
        // that is still loaded.
        stage_.reset();
    }
}

TEST_F(SignatureMergeTest, TheVirusCountIsRecordedAndTheLibraryCleansUpAtTheEnd) {
    ASSERT_TRUE(PlaceLibrary());
    Script("[Needed]\r\nCount=1\r\nFile1=a.sig\r\n");
    Check();
    // The default of 0 is returned when the value is absent, so a count that was not written fails
    // the comparison.
    EXPECT_EQ(enginetest::GetDword(HKEY_LOCAL_MACHINE, kUpdateKey, L"CurrentVirusCount", 0), 4321u);
    EXPECT_EQ(stage_->SignatureMerge().SignCount(), 4321);
    EXPECT_TRUE(stage_->MergeSignatures());
    EXPECT_EQ(stage_->EndSignatureMerge(), 1);
    std::vector<std::string> journal = Lines(journal_);
    std::string program = wltest::Utf8(product_.program), channel = wltest::Utf8(product_.channelFolder);
    // The whole sequence is compared, so order counts: the garbage is removed after the merge and
    // before End, and Release comes last. Init gets the program folder, then the work folder
    // "drg\drg\", then the folder of the new files "drg\". A run that is not automatic starts with
    // CreateWithRemoveSignMergeObj.
    EXPECT_EQ(journal, (std::vector<std::string>{"CreateWithRemoveSignMergeObj",
                                                  "Init " + program + ", " + channel + "drg\\drg\\, 0, " + channel +
                                                      "drg\\, 0",
                                                  "PrepareSignatures", "Merge", "RemoveGarbageFile " + program, "End",
                                                  "Release"}))
        << Joined(journal);
    EXPECT_TRUE(GetFileAttributesW((product_.channelFolder + L"drg\\drg").c_str()) & FILE_ATTRIBUTE_DIRECTORY)
        << "the work folder is made";
    // Destroying the stage must add no line to the journal, since EndSignatureMerge has already
    // ended the merge.
    stage_.reset();
    EXPECT_EQ(Lines(journal_).size(), journal.size()) << "the stage's end does not end the merge twice";

    // A merge that did not run leaves nothing to clean up.
    DeleteFileW(journal_.c_str());
    // A merge answer other than 0 counts as a failure, so MergeSignatures returns false. End and
    // Release must still follow, or the library's object would be left open.
    Script("[Answers]\r\nMerge=1\r\n");
    ASSERT_TRUE(product_.Make(L"sig", {{Server(), 100}}, 0, "drg"));
    Check();
    EXPECT_FALSE(stage_->MergeSignatures());
    stage_->EndSignatureMerge();
    journal = Lines(journal_);
    EXPECT_FALSE(HasPrefix(journal, "RemoveGarbageFile")) << Joined(journal);
    EXPECT_TRUE(Has(journal, "End") && Has(journal, "Release")) << Joined(journal);
}

TEST_F(SignatureMergeTest, AnAutomaticRunThrottlesTheLibrary) {
    ASSERT_TRUE(PlaceLibrary());
    // The throttle needs both an automatic run and sleeping enabled. The last case keeps this flag
    // and turns sleeping off, and the library is then created in the ordinary way.
    Environment().autorun = 1;
    struct Case {
        const char* name;
        int sleep;
        const char* script;
        // The journal's opening lines, the only part compared. When the instance creator fails but
        // still hands out an object, a Release comes before the fall-back creator; when it gives
        // no object, there is nothing to release.
        std::vector<std::string> starts;
    } cases[] = {
        {"automatic", 1, "", {"CreateSignMergeInstance 1", "SetThrottle 12, 50, 160"}},
        {"the instance creator gives no object", 1, "[Answers]\r\nCreateObject=0\r\n",
         {"CreateSignMergeInstance 1", "CreateWithRemoveSignMergeObj"}},
        {"the instance creator fails", 1, "[Answers]\r\nCreate=5\r\n",
         {"CreateSignMergeInstance 1", "Release", "CreateWithRemoveSignMergeObj"}},
        {"sleeping disabled", 0, "", {"CreateWithRemoveSignMergeObj"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Environment().sleepEnabled = c.sleep;
        ASSERT_TRUE(product_.Make(L"sig", {{Server(), 100}}, 0, "drg"));
        // The comparison starts at the journal's first line, so the lines of the case before must
        // be gone.
        DeleteFileW(journal_.c_str());
        Script(std::string(c.script) + "[Needed]\r\nCount=1\r\nFile1=a.sig\r\n");
        Check();
        std::vector<std::string> journal = Lines(journal_);
        // Fatal, because the range taken below would run past the end of a shorter journal.
        ASSERT_GE(journal.size(), c.starts.size()) << Joined(journal);
        EXPECT_EQ(std::vector<std::string>(journal.begin(), journal.begin() + c.starts.size()), c.starts)
            << Joined(journal);
        // True in all four cases: losing the throttled instance costs the throttle, not the merge.
        EXPECT_EQ(stage_->SignatureMerge().MergePossible(), true);
        stage_.reset();
    }
}

// After the download stage the merge's answers shape the channel's list.
TEST_F(SignatureMergeTest, ProducedAndDroppedFilesShapeTheList) {
    ASSERT_TRUE(PlaceLibrary());
    const std::string needed = "[Needed]\r\nCount=2\r\nFile1=a.sig\r\nFile2=b.sig\r\n";
    // Once the library reports a usable produced file, the signature files it did not produce
    // leave the list: producing "A.SIG" keeps "a.sig" and removes "b.sig", with no [Dropped]
    // section needed. Even "unknown.sig", which no index lists, clears both and adds nothing.
    // Paths that are refused count as not produced, so a report of nothing else leaves "a.sig" and
    // "b.sig" alone. A failed merge ignores the [Dropped] section too.
    struct Case {
        const char* name;
        std::string script;
        bool merged;
        Names listed;
    } cases[] = {
        {"produced and dropped", needed +
             "[Produced]\r\nCount=1\r\nFile1=merged.sig\r\nText1=merged signature set\r\n"
             "[Dropped]\r\nCount=1\r\nFile1=b.sig\r\n",
         true, {"filelist.ini", "merged.sig", "signs.ini", "vinfo.ini"}},
        {"a produced file already listed stays", needed + "[Produced]\r\nCount=1\r\nFile1=A.SIG\r\n",
         true, {"a.sig", "filelist.ini", "signs.ini", "vinfo.ini"}},
        {"dropped only", needed + "[Dropped]\r\nCount=1\r\nFile1=b.sig\r\n", true,
         {"a.sig", "filelist.ini", "signs.ini", "vinfo.ini"}},
        {"nothing reported", needed, true, {"a.sig", "b.sig", "filelist.ini", "signs.ini", "vinfo.ini"}},
        {"an escaping produced path is ignored", needed +
             "[Produced]\r\nCount=2\r\nFile1=..\\..\\..\\merged.sig\r\nFile2=merged.sig\r\n"
             "Text2=merged signature set\r\n",
         true, {"filelist.ini", "merged.sig", "signs.ini", "vinfo.ini"}},
        {"an absolute produced path in the signature folder", needed +
             "[Produced]\r\nCount=1\r\nFile1=%CHANNEL%drg\\merged.sig\r\nText1=merged signature set\r\n",
         true, {"filelist.ini", "merged.sig", "signs.ini", "vinfo.ini"}},
        {"an absolute produced path elsewhere is ignored", needed +
             "[Produced]\r\nCount=1\r\nFile1=%CHANNEL%..\\other\\merged.sig\r\n",
         true, {"a.sig", "b.sig", "filelist.ini", "signs.ini", "vinfo.ini"}},
        {"a produced file no index lists", needed + "[Produced]\r\nCount=1\r\nFile1=unknown.sig\r\nText1=x\r\n", true,
         {"filelist.ini", "signs.ini", "vinfo.ini"}},
        {"the merge fails", needed + "[Answers]\r\nMerge=3\r\n[Dropped]\r\nCount=1\r\nFile1=b.sig\r\n", false,
         {"a.sig", "b.sig", "filelist.ini", "signs.ini", "vinfo.ini"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(product_.Make(L"sig", {{Server(), 100}}, 0, "drg"));
        std::string script = c.script;
        // The script can name the channel folder only at run time. The marker is 9 characters
        // long, and the search starts again after each replacement until none is left.
        for (size_t at; (at = script.find("%CHANNEL%")) != std::string::npos;)
            script.replace(at, 9, wltest::Utf8(product_.channelFolder));
        Script(script);
        // Every case must start from the same five names, so that any difference afterwards comes
        // from the merge.
        ASSERT_EQ(Check(), (Names{"a.sig", "b.sig", "filelist.ini", "signs.ini", "vinfo.ini"}));
        const int32_t before = StateMap().Record(kChannel).entryCount;
        EXPECT_EQ(stage_->MergeSignatures(), c.merged);
        EXPECT_EQ(product_.Listed(kChannel), c.listed);
        // The count is kept beside the list, not derived from it, so adding and removing entries
        // must both update it.
        EXPECT_EQ(StateMap().Record(kChannel).entryCount, static_cast<int32_t>(c.listed.size()))
            << "the count follows the list (was " << before << ")";
        if (const IndexEntry* merged = Listed(L"merged.sig")) {
            EXPECT_EQ(merged->downloadState, 3);
            EXPECT_EQ(merged->needsUpdate, 1);
            EXPECT_EQ(merged->FT, 2);
            EXPECT_EQ(merged->readyPath, product_.channelFolder + L"drg\\merged.sig");
            EXPECT_EQ(merged->destinationPath, product_.program + L"drg\\merged.sig");
            EXPECT_TRUE(FileMatchesCrc(merged->readyPath, merged->C)) << "the library's bytes are the listed ones";
        }
        // Two cases end with four names including "a.sig". Where the library produced it, the
        // entry is ready with state 3; where only "b.sig" was dropped, it still waits for download
        // with state 0. The search is case-sensitive, and only the [Produced] section spells the
        // name in capitals.
        if (c.listed.size() == 4 && Listed(L"a.sig")) {
            EXPECT_EQ(Listed(L"a.sig")->downloadState, c.script.find("A.SIG") != std::string::npos ? 3 : 0);
        }
        stage_.reset();
    }
    EXPECT_FALSE(Zel::IsExistingFile(product_.channelFolder + L"..\\merged.sig"));
}

// The LAN method: signature files already in the channel's "drg\" folder whose CRC "signs.ini"
// names are listed as ready, by name.
TEST_F(SignatureMergeTest, VersionRecordsOfTheLanMethod) {
    const std::wstring program = product_.program, channel = product_.channelFolder;
    CreateDirectoryW(channel.c_str(), nullptr);
    // CreateDirectoryW makes one level at a time, so "drg" must exist before "drg\sub".
    CreateDirectoryW((channel + L"drg").c_str(), nullptr);
    CreateDirectoryW((channel + L"drg\\sub").c_str(), nullptr);
    CreateDirectoryW((program + L"drg").c_str(), nullptr);
    // Writes a file and returns its CRC as decimal text, the form in which "signs.ini" gives it.
    // The check is an EXPECT because ASSERT macros cannot be used in a lambda that returns a
    // value.
    auto write = [](const std::wstring& path, const std::string& bytes) {
        EXPECT_TRUE(wltest::WriteWholeFile(path, bytes));
        return std::to_string(Zel::Crc32OfBuffer(bytes.data(), bytes.size(), 0, 0));
    };
    // The downloaded and the installed "new.sig" differ, so this one is an update. "same.sig"
    // below has equal bytes in both folders and must not be listed.
    std::string crcNew = write(channel + L"drg\\new.sig", "new signatures");
    write(program + L"drg\\new.sig", "old signatures");
    std::string crcSub = write(channel + L"drg\\sub\\deep.sig", "deep signatures");
    std::string crcSame = write(program + L"drg\\same.sig", "same signatures");
    write(channel + L"drg\\same.sig", "same signatures");
    // The file is really there and "signs.ini" gives its true CRC, so the escaping name is the
    // reason left for refusing it.
    std::string crcEscape = write(product_.updateFolder + L"evil.sig", "escaping");
    std::string crcListed = write(channel + L"drg\\listed.sig", "listed");
    write(channel + L"drg\\wrong.sig", "not what signs.ini names");
    ASSERT_TRUE(wltest::WriteWholeFile(
        program + L"signs.ini",
        "[Sign]\r\nCount=4\r\nFile1=\\new.sig\r\nCrc1=" + crcNew + "\r\nFile2=same.sig\r\nCrc2=" + crcSame +
            "\r\nFile3=..\\..\\evil.sig\r\nCrc3=" + crcEscape + "\r\nFile4=missing.sig\r\nCrc4=1\r\n"
            "[MpsmSign]\r\nCount=0\r\nFile1=listed.sig\r\nCrc1=" + crcListed +
            "\r\n[ObjSign]\r\nCount=2\r\nFile1=sub\\deep.sig\r\nCrc1=" + crcSub +
            "\r\nFile2=wrong.sig\r\nCrc2=12345\r\n[FsSign]\r\nCount=1\r\nFile1=listed.sig\r\nCrc1=" + crcListed +
            "\r\n"));
    // "listed.sig" is in the list beforehand. The [FsSign] section names it with a matching CRC,
    // and the expected names still contain it once.
    IndexEntry* already = StateMap().TakeEntry();
    already->FN = L"listed.sig";
    already->channel = kChannel;
    StateMap().AddEntry(already, kChannel);

    CProcessDrgIndex2 analysis;
    ChannelConfig config = Products().Channels().at(kChannel);
    analysis.AddSignVersionRecords(config, kChannel);
    EXPECT_EQ(product_.Listed(kChannel), (Names{"deep.sig", "listed.sig", "new.sig"}))
        << "a leading backslash names the same file; same CRC, missing, wrong CRC and escaping names add nothing; "
           "a Count of 0 adds nothing";
    const IndexEntry* e = Listed(L"new.sig");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->destinationPath, program + L"drg\\new.sig");
    EXPECT_EQ(e->readyPath, channel + L"drg\\new.sig");
    EXPECT_EQ(wltest::Utf8(e->C), crcNew);
    EXPECT_EQ(e->downloadState, 3);
    EXPECT_EQ(e->needsUpdate, 1);
    EXPECT_EQ(e->FT, 2);
    EXPECT_EQ(e->AV, 65536);
    EXPECT_EQ(e->channel, kChannel);
    const IndexEntry* deep = Listed(L"deep.sig");
    ASSERT_NE(deep, nullptr);
    EXPECT_EQ(deep->destinationPath, program + L"drg\\deep.sig");
    // The entry is named and installed without the subfolder, while its ready path keeps "sub\",
    // where the downloaded file lies.
    EXPECT_EQ(deep->readyPath, channel + L"drg\\sub\\deep.sig");
}

// The LAN method through the analysis: of the file-by-file list only what is already downloaded
// stays, and the version records join it.
TEST_F(SignatureMergeTest, TheLanMethodKeepsOnlyDownloadedFilesAndAddsTheVersionRecords) {
    Environment().updateMethod = 1;
    // The indexes are put in place by hand and only AnalyzeAll runs, so nothing is downloaded in
    // this test.
    ASSERT_TRUE(product_.PlaceIndexes(L"sig"));
    const std::wstring channel = product_.channelFolder;
    // Of the names the file-by-file analysis would list, this is the one whose file is placed
    // here. "extra.sig" can join only through "signs.ini".
    ASSERT_TRUE(wltest::WriteWholeFile(channel + L"drg\\merged.sig", "merged signature set"));
    ASSERT_TRUE(wltest::WriteWholeFile(channel + L"drg\\extra.sig", "extra signatures"));
    // 16 is the length of "extra signatures" without its terminator.
    const std::string crc = std::to_string(Zel::Crc32OfBuffer("extra signatures", 16, 0, 0));
    ASSERT_TRUE(wltest::WriteWholeFile(product_.program + L"signs.ini",
                                       "[Sign]\r\nCount=1\r\nFile1=extra.sig\r\nCrc1=" + crc + "\r\n"));
    stage_.reset(new KIndexStage(&Environment()));
    stage_->AnalyzeAll();
    EXPECT_EQ(product_.Listed(kChannel), (Names{"extra.sig", "merged.sig"}));
    EXPECT_EQ(StateMap().Record(kChannel).entryCount, 2);
    ASSERT_NE(Listed(L"merged.sig"), nullptr);
    EXPECT_EQ(Listed(L"merged.sig")->downloadState, 3);
}

TEST(SignatureVersionText, FromSignsIni) {
    wltest::TempFolder temp;
    const std::wstring path = temp.Path(L"signs.ini");
    // The expected texts show how the numbers are packed: 132779025 is 2026 * 65536 + 12 * 256 +
    // 17 and gives "2026.12.17". The build uses the low 16 bits: 65548 is 65536 + 12 and gives
    // "12", while 65536 leaves 0 and is refused. Month, day and build are padded to two digits.
    struct Case {
        const char* text;
        bool ok;
        const char* version;
    } cases[] = {
        {"[Sign]\r\nVersion=132779025\r\nBuildNum=3\r\n", true, "2026.12.17.03"},
        {"[Sign]\r\nVersion=131334401\r\nBuildNum=65548\r\n", true, "2004.01.01.12"},
        {"[Sign]\r\nVersion=132779025\r\nBuildNum=65536\r\n", false, ""},
        {"[Sign]\r\nBuildNum=3\r\n", false, ""},
        {"[Sign]\r\nVersion=132779025\r\n", false, ""},
        {"[Other]\r\nVersion=132779025\r\nBuildNum=3\r\n", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(wltest::WriteWholeFile(path, c.text));
        // A value from before the call shows that a failure empties the output instead of leaving
        // the old text.
        std::wstring text = L"stale";
        EXPECT_EQ(SignatureVersionTextOf(path, &text), c.ok);
        EXPECT_EQ(wltest::Utf8(text), c.version);
    }
    std::wstring text = L"stale";
    EXPECT_FALSE(SignatureVersionTextOf(temp.Path(L"missing.ini"), &text));
    EXPECT_TRUE(text.empty());
}

}  // namespace
