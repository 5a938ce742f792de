// The create redirection over the stand-in's file system: where a member's and a non-member's
// opens land, folder chains for new files, relative opens, alternate spellings, the protected
// folder, exclusions and short names in streamed files' paths.
#include <windows.h>

#include "file_fixture.h"

namespace {

using namespace drvtest;

class RedirectTest : public FileTest {
protected:
    // Where an open lands ("" when it fails), from the journal's last create.
    std::wstring landing(uint32_t pid, const std::wstring& name, uint32_t disposition, NTSTATUS* status = nullptr) {
        // The object is closed before returning, so only the path survives. With ks::kCreate the
        // file stays on the host afterwards.
        KsFileObject* fo = nullptr;
        NTSTATUS s = open(pid, name, &fo, disposition);
        if (status) *status = s;
        std::wstring at = fo ? kfake::openedPath(fo) : L"";
        close(fo);
        return at;
    }
    // A failed open leaves no object to ask, so the journal is searched from its end for the path
    // the file system was last given. It is "" if no create was recorded.
    std::wstring lastCreate() {
        for (auto it = kfake::journal().rbegin(); it != kfake::journal().rend(); ++it)
            if (it->op == "create") return it->path;
        return L"";
    }
};

TEST_F(RedirectTest, OpensLandInTheRealFolderOrASandboxCopy) {
    makeSandbox({});
    struct Case {
        uint32_t pid;
        bool real, copy;
        const wchar_t* lands;
    } cases[] = {
        {kMemberPid, true, false, L"\\??\\C:\\Games\\f.txt"},
        {kMemberPid, false, true, L"\\??\\C:\\Zavo\\Target\\f.txt"},
        {kMemberPid, true, true, L"\\??\\C:\\Zavo\\Target\\f.txt"},
        {kOtherPid, true, false, L"\\??\\C:\\Games\\f.txt"},
        {kOtherPid, false, true, L"\\??\\C:\\Zavo\\Target\\f.txt"},
        {kOtherPid, true, true, L"\\??\\C:\\Games\\f.txt"},
    };
    // Each row starts by deleting both files, because a copy left by the previous row would change
    // where the open lands. The rows show one rule from two sides: a lone file is found by
    // everyone, and when both exist a member gets the copy and others the real file.
    for (auto& c : cases) {
        DeleteFileW(hostC(L"Games\\f.txt").c_str());
        DeleteFileW(hostC(L"Zavo\\Target\\f.txt").c_str());
        if (c.real) writeHost(L"Games\\f.txt", "real");
        if (c.copy) writeHost(L"Zavo\\Target\\f.txt", "copy");
        EXPECT_EQ(landing(c.pid, L"\\??\\C:\\Games\\f.txt", ks::kOpen), c.lands)
            << "pid " << c.pid << " real " << c.real << " copy " << c.copy;
    }
}

TEST_F(RedirectTest, NewFilesOfAMemberLandInItsCopyWithTheirFolders) {
    makeSandbox({});
    // The folder `new` is made on the real side only, so the open below succeeds only if the same
    // folder is first created in the target.
    c_->MakeFolder(L"Games\\new");
    EXPECT_EQ(landing(kMemberPid, L"\\??\\C:\\Games\\new\\b.txt", ks::kCreate), L"\\??\\C:\\Zavo\\Target\\new\\b.txt");
    EXPECT_TRUE(hostExists(L"Zavo\\Target\\new\\b.txt"));
    EXPECT_FALSE(hostExists(L"Games\\new\\b.txt"));
    // A non-member's new file goes to the real folder.
    EXPECT_EQ(landing(kOtherPid, L"\\??\\C:\\Games\\new\\c.txt", ks::kCreate), L"\\??\\C:\\Games\\new\\c.txt");
}

TEST_F(RedirectTest, AMissingFileIsLookedForUnderTheDeepestChain) {
    makeSandbox({});
    // x.txt exists nowhere, so only the folders can decide. `deep\er` is present just in the
    // target, `shallow` just in the real folder, and each failed open must end in the place that
    // has more of the path. The journal shows where it went.
    c_->MakeFolder(L"Zavo\\Target\\deep\\er");
    c_->MakeFolder(L"Games\\shallow");
    NTSTATUS s = 0;
    EXPECT_EQ(landing(kMemberPid, L"\\??\\C:\\Games\\deep\\er\\x.txt", ks::kOpen, &s), L"");
    EXPECT_EQ(s, kst::OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(lastCreate(), L"\\??\\C:\\Zavo\\Target\\deep\\er\\x.txt");
    EXPECT_EQ(landing(kMemberPid, L"\\??\\C:\\Games\\shallow\\x.txt", ks::kOpen, &s), L"");
    EXPECT_EQ(lastCreate(), L"\\??\\C:\\Games\\shallow\\x.txt") << "the real folder is deepest: not reparsed";
}

TEST_F(RedirectTest, RelativeOpensFollowTheirRelatedObject) {
    makeSandbox({});
    // f.txt exists only in the target, while `sub` exists on both sides. A non-member therefore
    // finds the file through redirection but gets the real `sub` when opening the folder.
    writeHost(L"Zavo\\Target\\sub\\f.txt", "copy");
    c_->MakeFolder(L"Games\\sub");
    KsFileObject *games = nullptr, *sub = nullptr, *f = nullptr;
    ASSERT_EQ(open(kOtherPid, L"\\??\\C:\\Games", &games, ks::kOpen, ks::kFileDirectoryFile), kst::SUCCESS);
    EXPECT_EQ(kfake::openedPath(games), L"\\??\\C:\\Games");
    kfake::OpenRequest r;
    // The request is built by hand because open() has no parameter for a related object, so the
    // thread identity is set here and put back at the end.
    kfake::setThreadCurrent(kOtherPid, kOtherPid + 4);
    r.name = L"sub\\f.txt";
    r.related = games;
    ASSERT_EQ(kfake::ioCreate(r, &f), kst::SUCCESS);
    EXPECT_EQ(kfake::openedPath(f), L"\\??\\C:\\Zavo\\Target\\sub\\f.txt") << "one level: redirected";
    kfake::ioClose(f);
    r.name = L"sub";
    r.options |= ks::kFileDirectoryFile;
    ASSERT_EQ(kfake::ioCreate(r, &sub), kst::SUCCESS);
    EXPECT_EQ(kfake::openedPath(sub), L"\\??\\C:\\Games\\sub");
    // `sub` was itself opened relative to `games`. The real `sub` holds no f.txt, so the open
    // fails, though the target has one; a success would mean that two levels had been followed.
    r.name = L"f.txt";
    r.related = sub;
    r.options = ks::kFileSynchronousIoNonalert;
    NTSTATUS s = kfake::ioCreate(r, &f);
    EXPECT_EQ(s, kst::OBJECT_NAME_NOT_FOUND) << "relative to a relative object: not redirected";
    kfake::setThreadCurrent(0, 0);
    close(f);
    close(sub);
    close(games);
}

TEST_F(RedirectTest, AlternateSpellingsProtectedFolderAndExclusions) {
    // makeSandbox has no way to give an alternate spelling, so the request is built here, and the
    // member has to be added by hand too.
    CreateRequest req;
    FileRuleRequest rule;
    rule.source = L"C:\\Games";
    rule.alternate = L"C:\\GAMES~1";
    rule.target = L"C:\\Zavo\\Target";
    req.fileRules.push_back(rule);
    req.fileExclusions = {L"C:\\Games\\saves"};
    uint64_t h = 0;
    ASSERT_EQ(create(build(req), &h), kst::SUCCESS);
    ASSERT_EQ(ioctl(IOCTL_ZAVODRV_ADD_PROCESS, handleInput(h, {kMemberPid, 1}), 0).status, kst::SUCCESS);
    writeHost(L"Zavo\\Target\\a.txt", "copy");
    EXPECT_EQ(landing(kMemberPid, L"\\??\\C:\\GAMES~1\\a.txt", ks::kOpen), L"\\??\\C:\\Zavo\\Target\\a.txt");
    // Both copies exist, so without the exclusion the member would land in the target.
    writeHost(L"Games\\saves\\s.txt", "real");
    writeHost(L"Zavo\\Target\\saves\\s.txt", "copy");
    EXPECT_EQ(landing(kMemberPid, L"\\??\\C:\\Games\\saves\\s.txt", ks::kOpen), L"\\??\\C:\\Games\\saves\\s.txt")
        << "an excluded path is the real one for members too";
    c_->MakeFolder(L"Zavo\\Protected");
    NTSTATUS s = 0;
    // The second spelling differs in case, uses a forward slash and ends in a backslash; it must
    // be refused like the first.
    for (const wchar_t* name : {L"\\??\\C:\\Zavo\\Protected", L"\\??\\C:\\zavo/protected\\"}) {
        landing(kOtherPid, name, ks::kOpen, &s);
        EXPECT_EQ(s, kst::ACCESS_DENIED) << name;
    }
    // Same process and same name as the refused opens, with only the mode changed, so the mode is
    // what decides.
    kfake::setThreadCurrent(kOtherPid, kOtherPid + 4);
    kfake::OpenRequest r;
    r.name = L"\\??\\C:\\Zavo\\Protected";
    r.userMode = false;
    KsFileObject* fo = nullptr;
    EXPECT_EQ(kfake::ioCreate(r, &fo), kst::SUCCESS) << "kernel-mode opens of it pass";
    kfake::setThreadCurrent(0, 0);
    close(fo);
}

TEST_F(RedirectTest, ShortComponentsOfStreamedPathsAreExpanded) {
    makeSandbox({{20, L"Program Files\\app.dat", 5000}, {21, L"Real\\b.dat", 6000}});
    // Both short names are registered with the file system, so both paths can be opened. They
    // differ in length: PROGRA~1 has 8 characters, ABCDEFGHIJ~12 has 13.
    kfake::addShortName(L"\\??\\C:\\Zavo\\Target", L"PROGRA~1", L"Program Files");
    kfake::addShortName(L"\\??\\C:\\Zavo\\Target", L"ABCDEFGHIJ~12", L"Real");
    // Reads the end of file at byte 8 of information class 5. It returns -1 when the open fails,
    // which keeps a failure apart from the size 0 of an empty placeholder.
    auto size = [&](const std::wstring& name) -> int64_t {
        KsFileObject* fo = nullptr;
        if (open(kOtherPid, name, &fo) != kst::SUCCESS) return -1;
        uint8_t b[24] = {};
        uint32_t done = 0;
        kfake::ioQueryInformation(fo, 5, b, sizeof b, &done);
        close(fo);
        return int64_t(kReadLe64(b + 8));
    };
    EXPECT_EQ(size(L"\\??\\C:\\Zavo\\Target\\Program Files\\app.dat"), 5000);
    EXPECT_EQ(size(L"\\??\\C:\\Zavo\\Target\\PROGRA~1\\app.dat"), 5000) << "PROGRA~1 expanded";
    EXPECT_EQ(size(L"\\??\\C:\\Zavo\\Target\\Real\\b.dat"), 6000);
    EXPECT_EQ(size(L"\\??\\C:\\Zavo\\Target\\ABCDEFGHIJ~12\\b.dat"), 0)
        << "13 characters: taken as it stands, so the placeholder itself opens";
}

TEST_F(RedirectTest, WithoutASandboxCreatesPassUntouched) {
    writeHost(L"Games\\f.txt", "real");
    // Run before this test creates a sandbox, so no rule exists yet.
    EXPECT_EQ(landing(kMemberPid, L"\\??\\C:\\Games\\f.txt", ks::kOpen), L"\\??\\C:\\Games\\f.txt");
    // No filter is attached before a rule names the volume; afterwards, with no sandbox left, the
    // filter passes everything but still sees closes.
    uint64_t h = makeSandbox({});
    ASSERT_EQ(ioctl(IOCTL_ZAVODRV_DELETE_SANDBOX, handleInput(h), 0).status, kst::SUCCESS);
    // The copy is there to tempt a redirection: with a live sandbox the member would land on it,
    // but after the deletion the real file must open.
    writeHost(L"Zavo\\Target\\f.txt", "copy");
    EXPECT_EQ(landing(kMemberPid, L"\\??\\C:\\Games\\f.txt", ks::kOpen), L"\\??\\C:\\Games\\f.txt");
    // A user-mode name with the bypass suffix is an ordinary name.
    NTSTATUS s = 0;
    makeSandbox({}, L"C:\\Zavo\\Target", {}, nullptr);
    // No file has this name, so the open fails. Its path in the journal still ends in the suffix,
    // which shows that it was neither stripped nor used to skip the redirection to the target.
    EXPECT_EQ(landing(kMemberPid, L"\\??\\C:\\Games\\f.txt|Z|A|V|O|", ks::kOpen, &s), L"");
    EXPECT_EQ(lastCreate(), L"\\??\\C:\\Zavo\\Target\\f.txt|Z|A|V|O|");
}

}  // namespace

namespace {

using namespace drvtest;

class BypassSuffixTest : public FileTest {};

TEST_F(BypassSuffixTest, WithoutTheHintRoutineOwnOpensCarryTheSuffixThatTheFilterStrips) {
    // Cleared before makeSandbox, so that every open the driver makes for this sandbox has to do
    // without the routine.
    g_kroutines.ioCreateFileSpecifyDeviceObjectHint = nullptr;
    makeSandbox({{40, L"s.dat", 1000}});
    writeHost(L"Zavo\\Target\\f.txt", "copy");
    KsFileObject* fo = nullptr;
    ASSERT_EQ(open(kMemberPid, L"\\??\\C:\\Games\\f.txt", &fo), kst::SUCCESS);
    EXPECT_EQ(kfake::openedPath(fo), L"\\??\\C:\\Zavo\\Target\\f.txt");
    close(fo);
    ASSERT_EQ(open(kMemberPid, L"\\??\\C:\\Games\\s.dat", &fo), kst::SUCCESS);
    uint8_t b[24] = {};
    uint32_t done = 0;
    EXPECT_EQ(kfake::ioQueryInformation(fo, 5, b, sizeof b, &done), kst::SUCCESS);
    // The placeholder of s.dat is empty, so 1000 can only be the streamed size.
    EXPECT_EQ(kReadLe64(b + 8), 1000u) << "its container opened through the suffix";
    close(fo);
    bool sawSuffix = false;
    // All journal entries are searched, not just the last create, because the driver's own opens
    // are among them.
    for (auto& e : kfake::journal())
        if (e.path.find(L"|Z|A|V|O|") != std::wstring::npos) sawSuffix = true;
    EXPECT_FALSE(sawSuffix) << "the file system never sees the suffix";
    // The container is named by the file id in hexadecimal: 40 is 28.
    EXPECT_TRUE(hostExists(L"Zavo\\Store\\0\\28"));
}

}  // namespace
