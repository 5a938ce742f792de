// The desktop library and the access lists of the shared events.
#include <windows.h>
#include <aclapi.h>
#include <winternl.h>

#include <string>
#include <vector>

#include "desktop_lib.h"
#include "grydgamelib.h"
#include "library_test_env.h"
#include "shared_event.h"

namespace {

using namespace gryd;
using namespace grydtest;

// Drives DesktopLib with small XML documents in a temporary folder and checks both what it holds
// in memory and what reaches the disk. Entries are read back as copies through CopyApps, so the
// expectations see the result of loading, adding, removing and replacing rather than internals. A
// changed list is written when the object goes out of scope or through Save, and writers in
// different processes take turns on a named event. One test holds that event while a child process
// tries to save; the last one reads the events' access lists from the kernel objects.
std::string Lib(const std::string& items, const std::string& version = " Version=\"4\"") {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<DesktopLib keep=\"1\"><GameList" + version + ">" +
           items + "</GameList></DesktopLib>\n";
}

struct Desktop : LibraryEnv {
    std::wstring Path() const { return base.Path(L"host\\desktoplib.xml"); }
    std::vector<DesktopLibEntry> Entries(DesktopLib& lib) {
        std::vector<DesktopLibEntry> out;
        lib.CopyApps(&out);
        return out;
    }
};

// An entry needs an id and a target containing "_desk" in lower case; the element's name does not
// matter. Here abc is kept as ABC, DEF and JKL fail on the target, NT has none, and GHI is taken
// from an x element. The item without an id ends the reading, so LATE is not reached and two
// entries remain.
TEST_F(Desktop, OnlyDesktopTargetsAreRead) {
    base.MakeFolder(L"host");
    ASSERT_TRUE(wltest::WriteWholeFile(
        Path(), Lib("<Item AppID=\"abc\" Target=\"Game_desk.lnk\"/><Item AppID=\"DEF\" Target=\"Game_start.lnk\"/>"
                    "<Item AppID=\"NT\"/><x AppID=\"GHI\" Target=\"b_desk\"/><Item AppID=\"JKL\" Target=\"A_DESK\"/>"
                    "<Item Target=\"stop_desk\"/><Item AppID=\"LATE\" Target=\"late_desk\"/>")));
    DesktopLib lib;
    EXPECT_EQ(S_FALSE, lib.Load(L"Wareloom", Path().c_str()));  // stopped at the item without an id
    EXPECT_EQ(4, lib.Version());
    const auto entries = Entries(lib);
    ASSERT_EQ(2u, entries.size());
    EXPECT_EQ(L"ABC", entries[0].appId);
    EXPECT_EQ(L"Game_desk.lnk", entries[0].target);
    EXPECT_EQ(L"GHI", entries[1].appId);

    DesktopLib missing;
    // A file that cannot be found gives the same S_FALSE as a reading that stopped early, so the
    // code alone does not tell a caller which of the two happened.
    EXPECT_EQ(S_FALSE, missing.Load(L"Wareloom", base.Path(L"none\\desktoplib.xml").c_str()));
    EXPECT_TRUE(Entries(missing).empty());
}

TEST_F(Desktop, AddRemoveAndSave) {
    base.MakeFolder(L"host");
    ASSERT_TRUE(wltest::WriteWholeFile(Path(), Lib("<Item AppID=\"abc\" Target=\"Game_desk.lnk\"/>", "")));
    {
        DesktopLib lib;
        EXPECT_EQ(S_OK, lib.Load(L"Wareloom", Path().c_str()));
        // Without a Version attribute the number is -1 in memory, yet the saved file reads back as
        // 1 further down.
        EXPECT_EQ(-1, lib.Version());
        // Id and target are both compared without regard to case, so this pair equals the loaded
        // abc and Game_desk.lnk. A duplicate answers S_FALSE and adds nothing.
        EXPECT_EQ(S_FALSE, lib.AddApp(L"Abc", L"game_DESK.lnk"));
        EXPECT_EQ(S_OK, lib.AddApp(L"new", L"New_desk.lnk"));
        EXPECT_EQ(S_FALSE, lib.AddApp(L"NEW", L"new_desk.lnk"));
        // A target without "_desk" is answered with S_OK but not stored: the count stays at two,
        // the loaded entry and "new".
        EXPECT_EQ(S_OK, lib.AddApp(L"plain", L"Plain.lnk"));
        EXPECT_EQ(2u, Entries(lib).size());
        EXPECT_EQ(S_OK, lib.RemoveApp(L"ABC", L"GAME_desk.LNK"));
        EXPECT_EQ(S_FALSE, lib.RemoveApp(L"ABC", L"GAME_desk.LNK"));
        EXPECT_EQ(E_INVALIDARG, lib.AddApp(nullptr, L"x_desk"));
        EXPECT_EQ(E_INVALIDARG, lib.RemoveApp(L"x", nullptr));
        lib.AddApp(L"two", L"Two_desk.lnk");
    }  // saved here
    std::string text;
    ASSERT_TRUE(wltest::ReadWholeFile(Path(), &text));
    // The text is read as raw bytes, and a little-endian UTF-16 file begins with the byte order
    // mark FF FE.
    EXPECT_EQ('\xFF', text[0]);  // UTF-16
    DesktopLib again;
    EXPECT_EQ(S_OK, again.Load(L"Wareloom", Path().c_str()));
    EXPECT_EQ(1, again.Version());
    const auto entries = Entries(again);
    ASSERT_EQ(2u, entries.size());
    EXPECT_EQ(L"NEW", entries[0].appId);  // upper-cased on reading
    EXPECT_EQ(L"Two_desk.lnk", entries[1].target);
    again.ReplaceApps({{L"R", L"r_desk"}});
    EXPECT_EQ(S_OK, again.Save());
    // What the file held beside the list stays, and no temporary file is left.
    ASSERT_TRUE(wltest::ReadWholeFile(Path(), &text));
    // A wchar_t is two bytes on Windows, so half the byte count gives the length in characters,
    // the byte order mark included.
    const std::wstring wide(reinterpret_cast<const wchar_t*>(text.data()), text.size() / 2);
    EXPECT_NE(std::wstring::npos, wide.find(L"<DesktopLib keep=\"1\">"));
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(base.Path(L"host\\*.tmp").c_str(), &found);
    EXPECT_EQ(INVALID_HANDLE_VALUE, search);
    if (search != INVALID_HANDLE_VALUE) FindClose(search);
}

TEST_F(Desktop, ASecondWriterWaitsForTheFirst) {
    // Starts as true so that the false expected below proves two things: the call wrote the flag,
    // and no other process had made the event before.
    bool existed = true;
    HANDLE held = OpenOrCreateSharedEvent(kDesktopLibEvent, false, &existed);
    ASSERT_NE(nullptr, held);
    EXPECT_FALSE(existed);
    // The child gets this process's base folder and name suffix, so that both work on the same
    // event.
    std::wstring command = L"gryd_library_child.exe desktop-save \"" + base.path() + L"\" " + suffix + L" \"" +
                           base.Path(L"d.xml") + L"\"";
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION child = {};
    // CreateProcessW may write into its command line, which is why it gets the string's own buffer
    // and not a literal.
    ASSERT_TRUE(CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &child));
    // While the first writer holds the event the second writes nothing; once it is
    // signalled the second goes on and writes. The order is what counts: the writer's own
    // limit is real time, so a loaded machine says nothing about how long it waited.
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(child.hProcess, 800));
    EXPECT_FALSE(Exists(base.Path(L"d.xml")));
    SetEvent(held);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(child.hProcess, 30000));
    // Starts at a value other than 0, so a failed GetExitCodeProcess is not taken for success.
    DWORD code = 99;
    GetExitCodeProcess(child.hProcess, &code);
    EXPECT_EQ(0u, code);
    CloseHandle(child.hProcess);
    CloseHandle(child.hThread);
    CloseHandle(held);
    DesktopLib written;
    EXPECT_EQ(S_OK, written.Load(L"Wareloom", base.Path(L"d.xml").c_str()));
    EXPECT_EQ(1u, Entries(written).size());
}

// Asks the kernel which rights the handle really carries, whatever was requested at opening. A
// status of 0 means success; a failed query returns an empty mask, which the comparison with the
// expected rights then reports.
ACCESS_MASK GrantedAccess(HANDLE handle) {
    PUBLIC_OBJECT_BASIC_INFORMATION info = {};
    ULONG got = 0;
    if (NtQueryObject(handle, ObjectBasicInformation, &info, sizeof info, &got) != 0) return 0;
    return info.GrantedAccess;
}

TEST_F(Desktop, SharedEventsCarryTheirAccessList) {
    for (const wchar_t* name : {kDesktopLibEvent, kGameLibEvent}) {
        bool existed = true;
        // This handle stays open to the end of the round: a named event goes away with its last
        // handle, and the second call would then create a new one and report existed as false.
        HANDLE made = OpenOrCreateSharedEvent(name, true, &existed);
        ASSERT_NE(nullptr, made);
        EXPECT_FALSE(existed);
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, GetSecurityInfo(made, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                                 &dacl, nullptr, &descriptor));
        ASSERT_NE(nullptr, dacl);  // never a null access list
        ASSERT_EQ(3u, dacl->AceCount);
        // Listed in the order of the entries in the access list, since the loop compares them
        // index by index.
        WELL_KNOWN_SID_TYPE sids[] = {WinLocalSystemSid, WinBuiltinAdministratorsSid, WinAuthenticatedUserSid};
        for (DWORD i = 0; i < 3; ++i) {
            ACCESS_ALLOWED_ACE* ace = nullptr;
            ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
            EXPECT_EQ(ACCESS_ALLOWED_ACE_TYPE, ace->Header.AceType);
            EXPECT_TRUE(IsWellKnownSid(reinterpret_cast<PSID>(&ace->SidStart), sids[i])) << i;
            if (i < 2) {
                // The kernel may store a generic right already mapped to the rights of the object
                // type, so both forms of full access are accepted.
                EXPECT_TRUE(ace->Mask == GENERIC_ALL || ace->Mask == EVENT_ALL_ACCESS) << std::hex << ace->Mask;
            } else {
                // Authenticated users may wait for the event and set or reset it, but may not
                // change its access list or owner.
                EXPECT_EQ(static_cast<ACCESS_MASK>(SYNCHRONIZE | EVENT_MODIFY_STATE), ace->Mask);
            }
        }
        // The access list points into this descriptor, so one LocalFree releases both and dacl
        // must not be used after it.
        LocalFree(descriptor);
        // A process that finds it opens it with exactly the shared rights.
        HANDLE opened = OpenOrCreateSharedEvent(name, true, &existed);
        ASSERT_NE(nullptr, opened);
        EXPECT_TRUE(existed);
        EXPECT_EQ(kSharedEventRights, GrantedAccess(opened));
        // Setting, waiting and resetting through the second handle shows that the reduced rights
        // are enough for what the users of the event do with it.
        EXPECT_TRUE(SetEvent(opened));
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(opened, 0));
        EXPECT_TRUE(ResetEvent(opened));
        CloseHandle(opened);
        CloseHandle(made);
    }
}

}  // namespace
