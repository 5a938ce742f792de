/*
 * Puts new file versions over installed ones in a temporary folder and checks what is left on
 * disk, in the record file and among the moves registered for the restart. A ready file whose CRC
 * fits is copied or swapped into place; if the destination is in use, it can become a numbered
 * copy with a registered move and a pending record item, which a later run or the reupdate pass
 * settles. The context, its record and its failure and restart flags live through a whole test, so
 * tables reset the flags and use new file names for each row.
 */
#include <gtest/gtest.h>
#include <windows.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "engine_doubles.h"
#include "fake_stopper_actions.h"
#include "pending_moves.h"
#include "test_env.h"
#include "zel/checksum.h"
#include "zellivx/apply_context.h"
#include "zellivx/apply_files.h"
#include "zellivx/reupdate_pass.h"
#include "zellivx/update_record.h"

namespace {
using namespace ZELUP;
using namespace ZELUP::LOGICAL;

// Gives the CRC as decimal text, the form in which an index entry carries it in C.
std::wstring CrcText(const std::string& bytes) {
    return std::to_wstring(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// Moves registered below the test folders (the temporary folder is the one root of them).
std::wstring g_root;
bool HasMove(const std::wstring& from, const std::wstring& to) {
    return movestest::HasMove(movestest::PendingMovesBelow(g_root), from, to);
}
// HasMove proves that a move exists; this count also shows duplicates. Case is ignored, as Windows
// does for file names.
int MovesTo(const std::wstring& to) {
    int n = 0;
    for (const auto& m : movestest::PendingMovesBelow(g_root)) n += _wcsicmp(m.second.c_str(), to.c_str()) == 0;
    return n;
}

// A product folder with installed files, the update folder with their new versions, and the
// apply context bound to a record file of its own.
class ApplyTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder_.path().empty());
        g_root = folder_.path();
        product_ = folder_.MakeFolder(L"product") + L"\\";
        ready_ = folder_.MakeFolder(L"update") + L"\\";
        system_ = folder_.MakeFolder(L"system") + L"\\";
        record_.reset(new KUpdateRecord2(folder_.Path(L"REUPDATE.DAT")));
        // The record file does not exist yet in the new folder, and loading must succeed all the
        // same.
        ASSERT_TRUE(record_->Load());
        context_.Bind(&journal_, record_.get(), system_);
        context_.pause = [] {};
        // Keeps just the message ids, so that tests can count how often a step was reported
        // without depending on its text.
        context_.logText = [this](int id, const std::wstring&, const std::wstring&) { logged_.push_back(id); };
        context_.countDone = [this](int32_t) { ++done_; };
    }
    // The handles go first: Windows will not delete a file that is open without delete sharing,
    // and folder_ is destroyed after this.
    void TearDown() override {
        for (HANDLE h : held_) CloseHandle(h);
        record_->Unload();
        movestest::PendingMovesBelow(folder_.path(), true);
    }
    // Makes an entry that is ready to apply: both files exist, C fits the ready file, and the
    // state is the 3 that the analysis gives to a matching ready file. The returned pointer stays
    // valid when more entries are added, since the vector moves its unique_ptrs and not the
    // entries. It uses EXPECT because ASSERT cannot be used in a function that returns a value.
    IndexEntry* Entry(const std::wstring& name, const std::string& newBytes = "new bytes") {
        auto e = std::make_unique<IndexEntry>();
        e->channel = 1001;
        e->FN = name;
        e->destinationPath = product_ + name;
        e->readyPath = ready_ + name;
        e->C = CrcText(newBytes);
        e->needsUpdate = 1;
        e->downloadState = 3;
        EXPECT_TRUE(wltest::WriteWholeFile(e->destinationPath, "old bytes"));
        EXPECT_TRUE(wltest::WriteWholeFile(e->readyPath, newBytes));
        entries_.push_back(std::move(e));
        return entries_.back().get();
    }
    // Sharing for reading alone lets Content still read the file, while writing, renaming or
    // deleting it fails until TearDown closes the handle. A test that needs the file to be movable
    // while open must add delete sharing instead.
    void Hold(const std::wstring& path) {
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        held_.push_back(h);
    }
    // The marker keeps a file that cannot be read apart from an empty one, which gives an empty
    // string.
    std::string Content(const std::wstring& path) {
        std::string bytes;
        if (!wltest::ReadWholeFile(path, &bytes)) return "<missing>";
        return bytes;
    }
    int Logged(int id) const {
        int n = 0;
        for (int l : logged_) n += l == id;
        return n;
    }

    // Declared first and so destroyed last, after the record whose file lies in it.
    wltest::TempFolder folder_;
    std::wstring product_, ready_, system_;
    std::unique_ptr<KUpdateRecord2> record_;
    ApplyContext context_;
    enginetest::EventCodes journal_;
    std::vector<std::unique_ptr<IndexEntry>> entries_;
    std::vector<HANDLE> held_;
    std::vector<int> logged_;
    int done_ = 0;
};

TEST_F(ApplyTest, DirectCopyAndHeldDestinationDeferred) {
    IndexEntry* free = Entry(L"free.dll");
    IndexEntry* held = Entry(L"Held.DLL");
    Hold(held->destinationPath);

    EXPECT_TRUE(context_.ApplyEntry(kDirectMode, false, free));
    EXPECT_EQ(Content(free->destinationPath), "new bytes");
    // A deferral counts as success: the call returns true, raises the same two events and the same
    // done count as the plain copy, and leaves failure unset.
    EXPECT_TRUE(context_.ApplyEntry(kDirectMode, false, held));
    EXPECT_EQ(Content(held->destinationPath), "old bytes");
    const std::wstring copy = held->destinationPath + L"0";
    EXPECT_EQ(Content(copy), "new bytes");
    EXPECT_TRUE(HasMove(copy, held->destinationPath));
    EXPECT_EQ(journal_.events, (std::vector<int>{4, 5, 4, 5}));
    EXPECT_EQ(done_, 2);
    EXPECT_FALSE(context_.failure);
    EXPECT_EQ(Logged(1218), 1);
    EXPECT_EQ(Logged(1214), 1);
    // Deferred again by a later run: still one move for it.
    EXPECT_TRUE(context_.ApplyEntry(kDirectMode, false, held));
    EXPECT_EQ(MovesTo(held->destinationPath), 1);

    // The pending item sits under the key of the lower-cased target.
    UpdateRecordMap items;
    record_->GetReplaceItems(&items);
    ASSERT_EQ(items.size(), 1u);  // the free file's done item is not recorded: nothing was pending
    EXPECT_EQ(record_->GetReplaceCount(), 1u);
    const UpdateRecordItem& item = items.at(held->destinationPath);
    EXPECT_EQ(std::wstring(item.source), copy);
    const RecordKey key = RecordKeyOf(held->destinationPath);
    // The name Held.DLL has capitals so that a key made from the path as written would give a
    // different hash from the lower-cased one.
    std::wstring lower = held->destinationPath;
    for (wchar_t& ch : lower) ch = static_cast<wchar_t>(towlower(ch));
    const uint32_t hash = Zel::TextHash(lower);
    // The first four key bytes hold the hash with its lowest byte first: 78 56 34 12 in hex is
    // 0x12345678. The last byte is widened before the shift, because a value of 0x80 or more moved
    // up 24 bits does not fit a signed int.
    EXPECT_EQ(key[0] | (key[1] << 8) | (key[2] << 16) | (uint32_t(key[3]) << 24), hash);
}

TEST_F(ApplyTest, MethodsByEntryFields) {
    struct Case {
        const char* what;
        int SNR, RNU, SDF, Rb;
        bool held;
        bool wrongBytes;
        std::string destination;  // after the apply
        bool numberedCopy, aside, systemCopy, restart, failure;
    };
    // SNR 1 schedules even a free file, while SNR 2 schedules only after the copy has failed. RNU
    // 1 swaps at once and leaves the old file aside; RNU 2 copies first, so its free destination
    // leaves no aside file. With a ready file that does not fit C, both the copy and the swap
    // leave the old bytes.
    const Case cases[] = {
        {"schedule only", 1, 0, 0, 0, false, false, "old bytes", true, false, false, false, false},
        {"copy, else schedule", 2, 0, 0, 0, true, false, "old bytes", true, false, false, false, false},
        {"swap in use", 0, 1, 0, 0, true, false, "new bytes", false, true, false, false, false},
        {"copy, else swap", 0, 2, 0, 0, false, false, "new bytes", false, false, false, false, false},
        {"system folder too", 0, 0, 1, 0, false, false, "new bytes", false, false, true, false, false},
        {"restart file", 0, 0, 0, 1, false, false, "new bytes", false, false, false, true, false},
        {"wrong ready file: nothing installed or registered", 0, 0, 0, 0, false, true, "old bytes", false, false, false,
         false, true},
        {"wrong ready file is not swapped either", 0, 1, 0, 0, false, true, "old bytes", false, false, false, false,
         true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // These flags stay set on the context, so an earlier row's outcome would otherwise show up
        // in this one.
        context_.failure = context_.restart = false;
        logged_.clear();
        IndexEntry* e = Entry(L"f" + std::to_wstring(n++) + L".dll");
        e->SNR = c.SNR;
        e->RNU = c.RNU;
        e->SDF = c.SDF;
        e->Rb = c.Rb;
        if (c.wrongBytes) {
            // C still describes "new bytes", so the CRC check has to refuse this file.
            ASSERT_TRUE(wltest::WriteWholeFile(e->readyPath, "torn"));
        }
        // Wine lets a file opened with delete sharing be moved aside, as Windows does for a
        // loaded module; without it the copy fails as for a file in use.
        if (c.held) {
            HANDLE h = CreateFileW(e->destinationPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
            ASSERT_NE(h, INVALID_HANDLE_VALUE);
            held_.push_back(h);
        }
        context_.ApplyEntry(kDirectMode, false, e);
        EXPECT_EQ(Content(e->destinationPath), c.destination);
        EXPECT_EQ(Content(e->destinationPath + L"0") == "new bytes", c.numberedCopy);
        // The aside file is the old destination renamed, so it keeps the old bytes while the held
        // handle stays open on it.
        EXPECT_EQ(Content(AsidePath(e->destinationPath)) == "old bytes", c.aside);
        EXPECT_EQ(Content(system_ + e->FN) == "new bytes", c.systemCopy);
        EXPECT_EQ(context_.restart, c.restart);
        EXPECT_EQ(context_.failure, c.failure);
        if (c.wrongBytes) {
            // The comparison above would also be false for a numbered copy with wrong bytes; this
            // one shows that no such file exists.
            EXPECT_EQ(Content(e->destinationPath + L"0"), "<missing>");
            EXPECT_FALSE(HasMove(e->destinationPath + L"0", e->destinationPath));
        }
    }
}

// The copy is tried three times, each failing the CRC check, and then falls back to the deferral,
// which checks once more. The destination keeps its old bytes throughout, so a wrong copy never
// takes its place, and no pending item is recorded.
TEST_F(ApplyTest, WrongCopyThreeTimesThenNothingIsRegistered) {
    IndexEntry* e = Entry(L"bad.dll");
    ASSERT_TRUE(wltest::WriteWholeFile(e->readyPath, "not what C says"));
    EXPECT_FALSE(context_.ApplyFileNow(e));
    EXPECT_EQ(Logged(1215), 3);
    EXPECT_EQ(Logged(1212), 1);  // the deferral refuses it too
    EXPECT_TRUE(context_.failure);
    EXPECT_EQ(Content(e->destinationPath), "old bytes");
    EXPECT_EQ(record_->GetReplaceCount(), 0u);
}

// The three entries take different ways in restart mode. The plain one waits as a numbered copy
// with a move. The one with SDF set goes into both folders now and is still recorded as deferred.
// The one applied with the signature argument goes in now and is not recorded, which leaves a
// deferred count of 2.
TEST_F(ApplyTest, RestartModeLeavesNumberedCopiesAndDeferredItems) {
    IndexEntry* a = Entry(L"a.dll");
    IndexEntry* s = Entry(L"s.dll");
    s->SDF = 1;
    IndexEntry* sig = Entry(L"sig.dat");
    context_.ApplyEntry(kRestartMode, false, a);
    context_.ApplyEntry(kRestartMode, false, s);
    context_.ApplyEntry(kRestartMode, true, sig);  // a signature channel's files go in now
    EXPECT_EQ(Content(a->destinationPath), "old bytes");
    EXPECT_EQ(Content(a->destinationPath + L"0"), "new bytes");
    EXPECT_TRUE(HasMove(a->destinationPath + L"0", a->destinationPath));
    EXPECT_EQ(Content(s->destinationPath), "new bytes");
    EXPECT_EQ(Content(system_ + L"s.dll"), "new bytes");
    EXPECT_EQ(Content(sig->destinationPath), "new bytes");
    EXPECT_TRUE(context_.restart);
    EXPECT_EQ(record_->GetDeferredCount(), 2u);
    EXPECT_TRUE(record_->HasRebootItem());
    UpdateRecordMap deferred;
    record_->GetDeferredItems(&deferred);
    // Both items carry the value 2; the one with SDF adds 1, giving 3.
    EXPECT_EQ(deferred.at(s->destinationPath).flags, 3u);
    EXPECT_EQ(deferred.at(a->destinationPath).flags, 2u);
    EXPECT_EQ(record_->FirstFlag(), 'Y');

    // A ready file that does not match is not registered for the restart.
    IndexEntry* bad = Entry(L"bad.dll");
    ASSERT_TRUE(wltest::WriteWholeFile(bad->readyPath, "torn"));
    context_.failure = false;
    context_.ApplyEntry(kRestartMode, false, bad);
    EXPECT_TRUE(context_.failure);
    EXPECT_FALSE(HasMove(bad->destinationPath + L"0", bad->destinationPath));
    EXPECT_EQ(record_->GetDeferredCount(), 2u);
}

// Members with the same NUA share one fate: a locked member makes its free partner wait too, and a
// missing ready file keeps both old. With NUA 10 each entry is judged alone, so g10a is replaced
// although g10b fails. Each row has its own NUA because the context is kept between rows.
TEST_F(ApplyTest, GroupsAreReplacedOrDeferredWhole) {
    struct Member {
        const wchar_t* name;
        int NUA;
        bool held, notReady;
    };
    struct Case {
        const char* what;
        std::vector<Member> members;
        std::vector<std::string> after;  // each destination afterwards
        bool failure;
    };
    const Case cases[] = {
        {"all free", {{L"g1a.dll", 1, false, false}, {L"g1b.dll", 1, false, false}}, {"new bytes", "new bytes"}, false},
        {"one member locked: all deferred",
         {{L"g2a.dll", 2, false, false}, {L"g2b.dll", 2, true, false}},
         {"old bytes", "old bytes"},
         false},
        {"one member not ready: none replaced",
         {{L"g3a.dll", 3, false, false}, {L"g3b.dll", 3, false, true}},
         {"old bytes", "old bytes"},
         true},
        {"NUA 10 is no group", {{L"g10a.dll", 10, false, false}, {L"g10b.dll", 10, false, true}},
         {"new bytes", "old bytes"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        context_.failure = false;
        std::vector<IndexEntry*> list;
        for (const Member& m : c.members) {
            IndexEntry* e = Entry(m.name);
            e->NUA = m.NUA;
            if (m.held) Hold(e->destinationPath);
            // The entry still says downloadState 3, so the missing file has to be noticed on disk.
            if (m.notReady) DeleteFileW(e->readyPath.c_str());
            list.push_back(e);
        }
        // Readiness is checked for the whole list before the first member is applied. In a single
        // loop the first file could be replaced before a locked or missing second one was known.
        for (IndexEntry* e : list) context_.CheckReadiness(e);
        for (IndexEntry* e : list) context_.ApplyEntry(kGroupMode, false, e);
        for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(Content(list[i]->destinationPath), c.after[i]) << i;
        EXPECT_EQ(context_.failure, c.failure);
    }
    // The locked group's members wait as numbered copies with their moves registered.
    EXPECT_TRUE(HasMove(product_ + L"g2a.dll0", product_ + L"g2a.dll"));
    EXPECT_TRUE(HasMove(product_ + L"g2b.dll0", product_ + L"g2b.dll"));
}

// A file deferred by one run and put in place by a later one: nothing of the deferral may
// stay, or the restart would move the older copy back over the newer file.
TEST_F(ApplyTest, PuttingAFileInPlaceDropsEarlierDeferrals) {
    // The order matters: the routes up to kSwap go through the apply context and the later ones
    // through the reupdate pass, and the test tells them apart with a <= comparison.
    enum Route { kCopy, kSnrCopy, kSwap, kPassReplace, kPassDeferred, kPassFlagged };
    struct Case {
        const char* what;
        Route route;
    };
    const Case cases[] = {
        {"direct copy", kCopy},          {"SNR copy", kSnrCopy},
        {"swap", kSwap},                 {"the pass's replace list", kPassReplace},
        {"the pass's deferred list", kPassDeferred}, {"the pass's flagged move", kPassFlagged},
    };
    stoppertest::FakeActions fake;
    fake.validPath = folder_.path() + L"\\";
    fake.runningFolder = folder_.path() + L"\\";
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IndexEntry* e = Entry(L"r" + std::to_wstring(n++) + L".bin", "v2");
        const std::wstring copy = e->destinationPath + L"0";
        // The first run finds the file held and defers it.
        HANDLE h = CreateFileW(e->destinationPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                               nullptr);
        // This handle is not given to Hold, because it must be closed within the row for the file
        // to become free again.
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(context_.ApplyFileNow(e));
        CloseHandle(h);
        ASSERT_EQ(Content(copy), "v2");
        ASSERT_TRUE(HasMove(copy, e->destinationPath));
        // A stray copy of an even older run beside it.
        ASSERT_TRUE(wltest::WriteWholeFile(e->destinationPath + L"1", "v1"));
        // The deferral above left a replace item, which is enough for kPassReplace. The other two
        // pass routes need a deferred item as well, so it is added by hand.
        if (c.route == kPassDeferred || c.route == kPassFlagged) {
            UpdateRecordItem item;
            SetRecordPaths(&item, e->destinationPath, copy);
            item.flags = c.route == kPassFlagged ? kRecordFlagSystemFolder : 0;
            ASSERT_TRUE(record_->PutDeferredItem(&item));
        }
        std::string expected = "v2";
        if (c.route <= kSwap) {
            // A later run puts v3 in place while nothing holds the file (or, for the swap,
            // while a program has it loaded).
            ASSERT_TRUE(wltest::WriteWholeFile(e->readyPath, "v3"));
            // C must change together with the ready file, or v3 would be refused as a wrong file.
            e->C = CrcText("v3");
            e->SNR = c.route == kSnrCopy ? 2 : 0;
            e->RNU = c.route == kSwap ? 1 : 0;
            HANDLE loaded = INVALID_HANDLE_VALUE;
            if (c.route == kSwap)
                loaded = CreateFileW(e->destinationPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
            EXPECT_TRUE(context_.ApplyFileNow(e));
            if (loaded != INVALID_HANDLE_VALUE) CloseHandle(loaded);
            expected = "v3";
        } else {
            // The roots are set through static calls and outlast the pass object, so they are
            // cleared right after the run.
            ReUpdatePass::SetDestinationRootsForTests({product_}, MacroFolders());
            ReUpdatePass pass(record_.get(), &fake);
            pass.Run(1);
            ReUpdatePass::ClearDestinationRootsForTests();
        }
        EXPECT_EQ(Content(e->destinationPath), expected);
        EXPECT_EQ(Content(copy), "<missing>");
        EXPECT_EQ(Content(e->destinationPath + L"1"), "<missing>");
        EXPECT_EQ(MovesTo(e->destinationPath), 0);
        UpdateRecordMap replace, deferred;
        record_->GetReplaceItems(&replace);
        record_->GetDeferredItems(&deferred);
        // An item may be gone or may stay as done; what must not remain is a pending one.
        EXPECT_TRUE(replace.find(e->destinationPath) == replace.end() || !replace.at(e->destinationPath).pending);
        EXPECT_TRUE(deferred.find(e->destinationPath) == deferred.end() || !deferred.at(e->destinationPath).pending);
    }
}

// The swap of a file in use, failing at each of its steps: the destination always holds a
// whole file, the ready file is kept for the deferral, and the old file's deletion is
// registered only after a swap that worked.
TEST_F(ApplyTest, SwapFailingAtEachStepLeavesAWholeFile) {
    struct Case {
        const char* what;
        int failAt;  // -1: none
        bool asideOnly;  // the destination starts as the aside file of an ended swap
        std::string destination;
    };
    // A failed step has to undo the earlier ones. In the fifth row the destination is missing at
    // the start and staging fails, yet the old bytes are back in place, so the aside file is
    // restored even when the swap gets no further.
    const Case cases[] = {
        {"works", -1, false, "new bytes"},
        {"staging fails", static_cast<int>(SwapStep::Stage), false, "old bytes"},
        {"moving aside fails", static_cast<int>(SwapStep::Aside), false, "old bytes"},
        {"final rename fails", static_cast<int>(SwapStep::Final), false, "old bytes"},
        {"an ended swap left only the aside file", static_cast<int>(SwapStep::Stage), true, "old bytes"},
        {"an ended swap left only the aside file, then it works", -1, true, "new bytes"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IndexEntry* e = Entry(L"s" + std::to_wstring(n++) + L".dll");
        const std::wstring aside = AsidePath(e->destinationPath);
        if (c.asideOnly) {
            ASSERT_TRUE(MoveFileW(e->destinationPath.c_str(), aside.c_str()));
        }
        // The hook is shared and its lambda refers to this row's case, so it is removed before the
        // row ends. A failAt of -1 equals no step and lets the swap run through.
        SetSwapFaultForTests([&](SwapStep step) { return static_cast<int>(step) == c.failAt; });
        const bool ok = ReplaceFileInUse(e->destinationPath, e->readyPath) != 0;
        SetSwapFaultForTests(nullptr);
        EXPECT_EQ(ok, c.failAt < 0);
        EXPECT_EQ(Content(e->destinationPath), c.destination);
        // A swap that works uses up the ready file and leaves the old one aside; a failed swap
        // keeps the ready file and leaves nothing aside.
        EXPECT_EQ(Content(e->readyPath), ok ? "<missing>" : "new bytes");
        EXPECT_EQ(HasMove(aside, L""), ok);
        EXPECT_EQ(Content(aside), ok ? "old bytes" : "<missing>");
        WIN32_FIND_DATAW found;
        HANDLE find = FindFirstFileW((e->destinationPath + L".ztmp*").c_str(), &found);
        EXPECT_EQ(find, INVALID_HANDLE_VALUE) << "nothing staged is left";
        if (find != INVALID_HANDLE_VALUE) FindClose(find);
    }
}

TEST(ApplyFiles, CopyOverFileIsAtomicAndCleansLeftovers) {
    wltest::TempFolder folder;
    const std::wstring source = folder.Path(L"new.bin"), target = folder.Path(L"t.bin");
    ASSERT_TRUE(wltest::WriteWholeFile(source, std::string(200000, 'n')));
    ASSERT_TRUE(wltest::WriteWholeFile(target, "old"));
    // What an ended run left: a half-written temporary beside the target.
    ASSERT_TRUE(wltest::WriteWholeFile(target + L".ztmp123", "half"));
    ASSERT_TRUE(CopyOverFile(source, target));
    std::string bytes;
    ASSERT_TRUE(wltest::ReadWholeFile(target, &bytes));
    EXPECT_EQ(bytes, std::string(200000, 'n'));
    EXPECT_EQ(GetFileAttributesW((target + L".ztmp123").c_str()), INVALID_FILE_ATTRIBUTES);

    // A target in use still fails, and stays as it was.
    HANDLE h = CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(wltest::WriteWholeFile(source, "other"));
    EXPECT_FALSE(CopyOverFile(source, target));
    CloseHandle(h);
    ASSERT_TRUE(wltest::ReadWholeFile(target, &bytes));
    // The size is proof enough: the refused source, "other", has 5 bytes.
    EXPECT_EQ(bytes.size(), 200000u);

    // A missing source registers nothing and fails.
    EXPECT_FALSE(ReplaceLater(target, folder.Path(L"missing.bin")));
    EXPECT_EQ(GetFileAttributesW((target + L"0").c_str()), INVALID_FILE_ATTRIBUTES);

    // Numbered names.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(wltest::WriteWholeFile(target + std::to_wstring(i), "n"));
    std::wstring last;
    ASSERT_TRUE(LastNumbered(target, &last));
    EXPECT_EQ(last, target + L"2");
    // Numbers 0 to 2 were just written, yet 0 is free again and LastNumbered then finds nothing.
    // Asking for the next free name therefore clears the older copies and is not a plain query.
    EXPECT_EQ(NextFreeNumbered(target), target + L"0");
    EXPECT_FALSE(LastNumbered(target, &last));
    EXPECT_EQ(AsidePath(L"C:\\dir\\file.dll"), L"C:\\dir\\_@file.dll");
    // With a backslash the mark goes before the file name. Without one it goes at the end, since
    // putting it in front would come before the drive letter.
    EXPECT_EQ(AsidePath(L"C:file"), L"C:file_@");
}

}  // namespace
