// plugwell's text, system and machine exports (amd64-ansi build) over hand-made stacks.
// The machine tests plant one trace at a time in the prefix and put everything back.
#include "plugin_harness.h"
#include "plugwell.h"
#include "test_env.h"

#include <gtest/gtest.h>
#include <shlwapi.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace {

using wltest::WaitFor;

// Cuts each wide character down to one char, which is right only for ASCII, so the tests' paths
// have to stay within it.
std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

// True for a folder as well as for a file.
bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// The result of the read is dropped on purpose of use: callers compare the text or poll it, and a
// file that is not there yet simply does not match.
std::string ReadText(const std::string& path) {
    std::string bytes;
    wltest::ReadWholeFile(std::wstring(path.begin(), path.end()), &bytes);
    return bytes;
}

bool SetString(HKEY root, const std::string& key, const char* name, const std::string& value) {
    HKEY handle = nullptr;
    // Creates the key when it is missing, so a caller that wants to clean up must find out
    // beforehand whether it existed.
    if (RegCreateKeyExA(root, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle, nullptr) != ERROR_SUCCESS)
        return false;
    // The size includes the terminating NUL, as REG_SZ data should.
    const LONG rc = RegSetValueExA(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                   static_cast<DWORD>(value.size() + 1));
    RegCloseKey(handle);
    return rc == ERROR_SUCCESS;
}

bool GetString(HKEY root, const std::string& key, const char* name, std::string* value) {
    HKEY handle = nullptr;
    if (RegOpenKeyExA(root, key.c_str(), 0, KEY_QUERY_VALUE, &handle) != ERROR_SUCCESS) return false;
    char data[1024] = {};
    // One byte of the zeroed buffer is held back, so data stored without a NUL still ends
    // properly. Longer data makes the query fail, and the function then returns false.
    DWORD size = sizeof(data) - 1;
    DWORD type = 0;
    const LONG rc = RegQueryValueExA(handle, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
    RegCloseKey(handle);
    if (rc != ERROR_SUCCESS || type != REG_SZ) return false;
    *value = data;
    return true;
}

bool KeyExists(HKEY root, const std::string& key) {
    HKEY handle = nullptr;
    if (RegOpenKeyExA(root, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) return false;
    RegCloseKey(handle);
    return true;
}

// A missing key or value is passed over silently, so clean-up code can call this without checking
// first.
void DeleteValue(HKEY root, const std::string& key, const char* name) {
    HKEY handle = nullptr;
    if (RegOpenKeyExA(root, key.c_str(), 0, KEY_SET_VALUE, &handle) != ERROR_SUCCESS) return;
    RegDeleteValueA(handle, name);
    RegCloseKey(handle);
}

// A value planted for one test and taken away after; a key it had to create goes too.
class PlantedValue {
public:
    // KeyExists has to run before SetString, which would create the key. It reads key_ because the
    // parameter `key` has been moved from, and that works because key_ is declared before
    // keyExisted_ and so is initialised first.
    PlantedValue(HKEY root, std::string key, const char* name, const std::string& data)
        : root_(root), key_(std::move(key)), name_(name), keyExisted_(KeyExists(root, key_)) {
        planted_ = SetString(root_, key_, name_.c_str(), data);
    }
    ~PlantedValue() {
        DeleteValue(root_, key_, name_.c_str());
        // This removes the key with everything below it, so it is done only for a key that the
        // constructor itself brought into being.
        if (!keyExisted_) SHDeleteKeyA(root_, key_.c_str());
    }
    bool planted() const { return planted_; }

private:
    HKEY root_;
    std::string key_, name_;
    bool keyExisted_;
    bool planted_ = false;
};

// One loaded plug-in is shared by the suite, and each test has its own temporary folder. The three
// call helpers differ in what lies under the arguments and in how many results they accept.
class PlugwellTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { plugin_ = new harness::Plugin(L"amd64-ansi", L"plugwell.dll"); }
    static void TearDownTestSuite() {
        delete plugin_;
        plugin_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(plugin_->Loaded()) << "cannot load " << Narrow(plugin_->Path());
        ASSERT_FALSE(folder_.path().empty());
    }

    // Calls `name` with `arguments` pushed so that the first ends on top, over a marker
    // text; gives what it pushed, top first, and checks that it popped only its arguments.
    std::vector<std::string> Call(const char* name, const std::vector<std::string>& arguments = {},
                                  int stringSize = 1024) {
        harness::StackExport function = plugin_->Export(name);
        if (!function) return {"<no export " + std::string(name) + ">"};
        harness::Installer installer(stringSize);
        installer.Push("below");
        // Pushed from last to first, so that the first argument ends on top, where the export pops
        // it first.
        for (auto it = arguments.rbegin(); it != arguments.rend(); ++it) installer.Push(*it);
        installer.Call(function);
        std::vector<std::string> pushed = installer.PopAll();
        // PopAll gives the top first, so the marker must come last. It is then taken off, and what
        // remains is exactly what the export pushed.
        EXPECT_FALSE(pushed.empty() || pushed.back() != "below") << name << " popped more than its arguments";
        if (!pushed.empty()) pushed.pop_back();
        return pushed;
    }
    std::string CallOne(const char* name, const std::vector<std::string>& arguments = {}) {
        const std::vector<std::string> pushed = Call(name, arguments);
        EXPECT_EQ(1u, pushed.size()) << name;
        // The replacement text keeps an export that pushed nothing from crashing the test; the
        // count check above has already recorded the failure.
        return pushed.empty() ? "<nothing>" : pushed.front();
    }
    // What `name` pushes when the script pushed only `arguments` (and nothing below them).
    std::vector<std::string> CallAlone(const char* name, const std::vector<std::string>& arguments = {}) {
        // No marker here: this shows what an export does when it pops from an empty stack.
        harness::Installer installer;
        for (auto it = arguments.rbegin(); it != arguments.rend(); ++it) installer.Push(*it);
        installer.Call(plugin_->Export(name));
        return installer.PopAll();
    }
    std::string Folder() const { return Narrow(folder_.path()); }

    static harness::Plugin* plugin_;
    wltest::TempFolder folder_;
};

harness::Plugin* PlugwellTest::plugin_ = nullptr;

// --- texts and the system ---------------------------------------------------------------

TEST_F(PlugwellTest, PathTexts) {
    EXPECT_EQ("C:\\Program Files\\MyApp", CallOne("CheckInstallPath", {"C:\\ Program Files \\My.App;%"}));
    // The run of three and the two pairs each become one backslash. The closing one is kept, since
    // only its repetition goes.
    EXPECT_EQ("C:\\Program Files\\App\\", CallOne("CheckInstallPath", {"C:\\\\\\Program Files\\\\App\\\\"}));
    EXPECT_EQ("\\\\server\\share", CallOne("CheckInstallPath", {"\\\\server\\\\\\share"}));
    EXPECT_EQ("\\x", CallOne("CheckInstallPath", {" \\x"}));
    EXPECT_EQ(std::vector<std::string>{""}, CallAlone("CheckInstallPath"));  // empty stack: the empty text
    EXPECT_EQ("C:\\a", CallOne("GetDirNoFileName", {"C:\\a\\b.txt"}));
    EXPECT_EQ("plain", CallOne("GetDirNoFileName", {"plain"}));
    EXPECT_EQ("", CallOne("GetDirNoFileName", {""}));
    // The test program's own name has no channel.
    EXPECT_EQ("0", CallOne("DealWithChunnelID"));
    char self[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    // The setup file is the running program, which here is the test executable, so both sides give
    // its full path.
    EXPECT_EQ(self, CallOne("GetSetupFileName"));
}

TEST_F(PlugwellTest, DiskSpaceAndDriveKind) {
    EXPECT_EQ("1", CallOne("CheckDiskSpace", {"C:\\Program Files", "0"}));
    EXPECT_EQ("1", CallOne("CheckDiskSpace", {"C:\\", "1"}));
    EXPECT_EQ("0", CallOne("CheckDiskSpace", {"C:\\", "999999999999"}));
    EXPECT_EQ("0", CallOne("CheckDiskSpace", {"Q:\\", "1"}));  // no such drive: 0 MB free
    // No space is available, but none is asked for either, so the answer is still yes.
    EXPECT_EQ("1", CallOne("CheckDiskSpace", {"Q:\\", "0"}));
    EXPECT_EQ("0", CallOne("CheckFtpPath", {"C:\\Program Files"}));
    EXPECT_EQ("0", CallOne("CheckFtpPath", {"Q:\\"}));
}

TEST_F(PlugwellTest, SubFoldersAreListedThenCounted) {
    folder_.MakeFolder(L"alpha");
    folder_.MakeFolder(L"beta");
    for (const wchar_t* file : {L"one.txt", L"two.txt", L"three"}) wltest::WriteWholeFile(folder_.Path(file), "x");
    std::vector<std::string> pushed = Call("DeleteNwgdFile", {Folder()});
    // Two folder names and, on top of them, their number. The three files are not listed.
    ASSERT_EQ(3u, pushed.size());
    EXPECT_EQ("2", pushed[0]);
    // The order in which a folder is listed is not fixed, so the names are sorted. The sort starts
    // at the second element to leave the count where it is.
    std::sort(pushed.begin() + 1, pushed.end());
    EXPECT_EQ("alpha", pushed[1]);
    EXPECT_EQ("beta", pushed[2]);
    EXPECT_TRUE(Exists(Folder() + "\\one.txt"));  // nothing is deleted
    // A trailing backslash is not doubled; an unlistable folder pushes nothing.
    EXPECT_EQ(3u, Call("DeleteNwgdFile", {Folder() + "\\"}).size());
    EXPECT_TRUE(Call("DeleteNwgdFile", {Folder() + "\\missing"}).empty());
    // A drive root has neither "." nor "..": every folder of it is listed.
    pushed = Call("DeleteNwgdFile", {"C:"});
    ASSERT_FALSE(pushed.empty());
    EXPECT_NE(pushed.end(), std::find(pushed.begin(), pushed.end(), "windows"));
    // The count must match the names pushed, whatever else the drive's root happens to hold.
    EXPECT_EQ(std::to_string(pushed.size() - 1), pushed[0]);
}

TEST_F(PlugwellTest, SystemFacts) {
    std::vector<std::string> pushed = Call("GetAllStartProDir");
    ASSERT_EQ(2u, pushed.size());
    EXPECT_EQ("1", pushed[1]);  // the flag is second from the top
    EXPECT_TRUE(Exists(pushed[0])) << pushed[0];
    char longForm[MAX_PATH] = {};
    // The pushed path may be in the short 8.3 form, in which "Programs" need not be readable, so
    // the long form is searched.
    GetLongPathNameA(pushed[0].c_str(), longForm, MAX_PATH);
    EXPECT_NE(std::string::npos, std::string(longForm).find("Programs")) << longForm;

    EXPECT_EQ("C:", CallOne("GetSystemDir"));
    pushed = Call("GetSystemLangue");
    ASSERT_EQ(2u, pushed.size());
    char ui[8];
    // Four hex digits with leading zeros: language 0x409 becomes "0409".
    snprintf(ui, sizeof(ui), "%04x", GetSystemDefaultUILanguage());
    EXPECT_EQ(ui, pushed[0]);  // the UI language ends on top
    ASSERT_EQ(4u, pushed[1].size());
    // The text is read back as hex and compared with the language half of the locale identifier,
    // without its sort part.
    EXPECT_EQ(static_cast<int>(LANGIDFROMLCID(GetSystemDefaultLCID())), std::stoi(pushed[1], nullptr, 16));
    EXPECT_EQ("1", CallOne("IsWinNTPlatform"));
    EXPECT_EQ("0", CallOne("CheckOSBit"));  // a 64-bit process is not under WOW64
}

TEST_F(PlugwellTest, OSCaptionHoldsBothWords) {
    EXPECT_EQ("1", CallOne("CheckOSVersion", {"Windows", "Microsoft"}));
    // A second call in the same process finds COM security already set and still asks.
    EXPECT_EQ("1", CallOne("CheckOSVersion", {"Microsoft", "Windows"}));
    // One word that is found is not enough; both must be in the caption.
    EXPECT_EQ("0", CallOne("CheckOSVersion", {"Windows", "Plan 9"}));
    EXPECT_EQ("0", CallOne("CheckOSVersion", {"windows", "Microsoft"}));                 // case counts
    EXPECT_EQ(std::vector<std::string>{"1"}, CallAlone("CheckOSVersion", {"Windows"}));  // B absent: ""
}

TEST_F(PlugwellTest, FileTextStopsAtNulAndStringSize) {
    const std::wstring withNul = folder_.Path(L"zero.txt");
    // The length is given because the literal contains a NUL: 6 + 1 + 5 = 12 bytes. Without it the
    // string would end after "before".
    ASSERT_TRUE(wltest::WriteWholeFile(withNul, std::string("before\0after", 12)));
    EXPECT_EQ("before", CallOne("GetFileText", {Narrow(withNul)}));
    const std::wstring longFile = folder_.Path(L"long.txt");
    ASSERT_TRUE(wltest::WriteWholeFile(longFile, std::string(5000, 'a')));
    // An installer with a string size of 300 can take 299 characters and the NUL, so the rest of
    // the 5000 must be dropped.
    const std::vector<std::string> pushed = Call("GetFileText", {Narrow(longFile)}, 300);
    ASSERT_EQ(1u, pushed.size());
    EXPECT_EQ(std::string(299, 'a'), pushed[0]);
    // A file that cannot be read still pushes one text, the empty one, so the script's stack stays
    // in step.
    EXPECT_EQ("", CallOne("GetFileText", {Folder() + "\\missing.txt"}));
}

// --- operations on the machine ------------------------------------------------------------

constexpr char kRun[] = "SOFTWARE\\MICROSOFT\\WINDOWS\\CURRENTVERSION\\RUN";
constexpr char kRunServices[] = "SOFTWARE\\MICROSOFT\\WINDOWS\\CURRENTVERSION\\RUNSERVICES";

TEST_F(PlugwellTest, DetectFindsEachRegistryTrace) {
    // Each case below relies on a machine without traces; a product that is already there would
    // answer for the planted one.
    ASSERT_EQ("0", CallOne("Detect")) << "the prefix already has a trace";
    struct Case {
        HKEY root;
        std::string key;
        const char* value;
        const char* want;
    };
    std::vector<Case> cases = {
        {HKEY_LOCAL_MACHINE, kRun, "rfwmain", "1"},
        {HKEY_LOCAL_MACHINE, kRun, "RavTimer", "1"},
        {HKEY_LOCAL_MACHINE, kRun, "RavMon", "1"},
        {HKEY_LOCAL_MACHINE, kRunServices, "Ravmond", "1"},
        {HKEY_LOCAL_MACHINE, kRunServices, "Ravmon", "1"},
        {HKEY_LOCAL_MACHINE, kRunServices, "Rsccenter", "1"},
        {HKEY_LOCAL_MACHINE, kRunServices, "Rfwservice", "1"},
        {HKEY_CURRENT_USER, kRun, "KVMonXP", "6"},
        {HKEY_LOCAL_MACHINE, kRun, "KVCenter", "6"},
        {HKEY_CURRENT_USER, kRun, "KvXP", "6"},
        {HKEY_CURRENT_USER, kRun, "Kvfw", "6"},
        {HKEY_LOCAL_MACHINE, kRunServices, "Kvsrvxp", "6"},
        {HKEY_LOCAL_MACHINE, kRun, "KVMonXP", "6"},
        {HKEY_LOCAL_MACHINE, kRunServices, "TqSrvXP", "6"},
        {HKEY_CURRENT_USER, kRun, "SomethingElse", "0"},
    };
    // The product's own records are taken from the same lists that plugwell.h offers, so a new
    // record is tested without a change here. Each list ends at the record whose root is
    // kEndOfRecords.
    for (const plugwell::RunRecord* list : plugwell::kOwnRunLists)
        for (const plugwell::RunRecord* r = list; r->root != plugwell::kEndOfRecords; ++r)
            cases.push_back({r->root, r->subkey, r->value, "56"});
    for (const char* clsid : {"{B54F3741-5B07-11CF-A4B0-00AA004A55E8}", "{F414C262-6AC0-11CF-B6D1-00AA00BBBB58}"})
        cases.push_back({HKEY_CLASSES_ROOT, std::string("CLSID\\") + clsid + "\\InprocServer32", "RavSaveDll", "1"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key + " " + c.value);
        // Lives for one round of the loop, so the previous trace is gone before the next is
        // planted and the answer belongs to this one alone.
        PlantedValue trace(c.root, c.key, c.value, "C:\\av\\monitor.exe");
        ASSERT_TRUE(trace.planted());
        EXPECT_EQ(c.want, CallOne("Detect"));
    }
    {
        PlantedValue unresolved(HKEY_LOCAL_MACHINE, kRun, "RavMon", "?C:\\av\\monitor.exe");
        ASSERT_TRUE(unresolved.planted());
        EXPECT_EQ("0", CallOne("Detect"));  // data beginning with "?" does not count
    }
    // Shows that the planted values were really taken away and no trace is left for other tests.
    EXPECT_EQ("0", CallOne("Detect"));
}

class PlantedService {
public:
    // Registers a service that is never started here: demand start, and no call to run it. If the
    // manager or the creation fails, planted_ stays false and the test asserts on it.
    PlantedService(const char* name, const char* display, const std::string& binary) : name_(name) {
        SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        if (!manager) return;
        SC_HANDLE service =
            CreateServiceA(manager, name, display, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                           SERVICE_ERROR_IGNORE, binary.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
        planted_ = service != nullptr;
        // The handle is closed at once, because a service marked for deletion disappears only when
        // the last handle to it is closed.
        if (service) CloseServiceHandle(service);
        CloseServiceHandle(manager);
    }
    ~PlantedService() {
        SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        SC_HANDLE service = manager ? OpenServiceA(manager, name_.c_str(), SERVICE_ALL_ACCESS) : nullptr;
        if (service) {
            // This only marks the service for deletion; closing the handles right after it lets
            // the entry go before the next case is planted.
            DeleteService(service);
            CloseServiceHandle(service);
        }
        if (manager) CloseServiceHandle(manager);
    }
    bool planted() const { return planted_; }

private:
    std::string name_;
    bool planted_ = false;
};

TEST_F(PlugwellTest, DetectFindsEachServiceWhoseProgramExists) {
    ASSERT_EQ("0", CallOne("Detect"));
    const std::string program = Narrow(harness::StandinPath(L"standin_service.exe"));
    ASSERT_TRUE(Exists(program));
    const char* own = plugwell::kOwnServiceDisplayNames[0];
    // `name`, `display` and `binary` each decide some case: the own services need a matching
    // display name, and the binary path must name an existing file.
    struct Case {
        const char* name;
        const char* display;
        std::string binary;
        const char* want;
    } cases[] = {
        {"RsRavMon", "Rising monitor", program, "1"},
        {"FwDrv", "Firewall", program, "1"},
        {"KVSrvXP", "KV service", program, "6"},
        {"KVDP", "KV driver", program, "6"},
        {plugwell::kOwnServiceLists[0][0], own, program, "56"},
        {plugwell::kOwnServiceLists[1][0], plugwell::kOwnServiceDisplayNames[1], program, "56"},
        {plugwell::kOwnServiceLists[2][1], own, program, "56"},
        {plugwell::kOwnServiceLists[1][0], "Someone else's service", program, "0"},  // display name decides
        {"RsRavMon", "Rising monitor", Folder() + "\\gone.exe", "0"},                // no program, no product
        {"RsRavMon", "Rising monitor", "\"" + program + "\" RsRavMon", "0"},         // taken as one path
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.display + " " + c.binary);
        // Destroyed at the end of each round. The RsRavMon name is used by several cases and can
        // be created again only once the earlier service is gone.
        PlantedService service(c.name, c.display, c.binary);
        ASSERT_TRUE(service.planted());
        EXPECT_EQ(c.want, CallOne("Detect"));
    }
    EXPECT_EQ("0", CallOne("Detect"));
}

std::vector<std::string> UserHives() {
    std::vector<std::string> hives;
    char name[256];
    // The loop ends at the first error, which normally means that there are no more subkeys. The
    // names are collected before anything is written under them, so the index is not disturbed.
    for (DWORD i = 0; RegEnumKeyA(HKEY_USERS, i, name, sizeof(name)) == ERROR_SUCCESS; ++i) hives.push_back(name);
    return hives;
}

TEST_F(PlugwellTest, UserKeyGoesFromEveryHive) {
    const std::string parent = "Software\\PlugwellTest";
    std::vector<std::string> hives = UserHives();
    // With a single hive the test could not tell "each hive" from "the current user's hive".
    ASSERT_GE(hives.size(), 2u);
    for (const std::string& h : hives) {
        ASSERT_TRUE(SetString(HKEY_USERS, h + "\\" + parent + "\\Victim", "v", "1")) << h;
        // The sibling shows that only the named key goes and not its parent.
        ASSERT_TRUE(SetString(HKEY_USERS, h + "\\" + parent + "\\Sibling", "v", "1")) << h;
    }
    // Without a key name nothing goes (RegDeleteKeyA with "" would delete the parent path).
    Call("DelRegeditAllCurrentUserKey", {"", parent + "\\Victim"});
    CallAlone("DelRegeditAllCurrentUserKey");
    for (const std::string& h : hives) EXPECT_TRUE(KeyExists(HKEY_USERS, h + "\\" + parent + "\\Victim")) << h;
    // The key's own name comes first and the path of its parent second. The export pushes nothing
    // back.
    EXPECT_TRUE(Call("DelRegeditAllCurrentUserKey", {"Victim", parent}).empty());
    for (const std::string& h : hives) {
        EXPECT_FALSE(KeyExists(HKEY_USERS, h + "\\" + parent + "\\Victim")) << h;
        EXPECT_TRUE(KeyExists(HKEY_USERS, h + "\\" + parent + "\\Sibling")) << h;
        SHDeleteKeyA(HKEY_USERS, (h + "\\" + parent).c_str());
    }
}

TEST_F(PlugwellTest, IconFileAttributes) {
    const std::string a = Folder() + "\\icon.ico", b = Folder() + "\\desktop.ini";
    wltest::WriteWholeFile(folder_.Path(L"icon.ico"), "i");
    wltest::WriteWholeFile(folder_.Path(L"desktop.ini"), "d");
    EXPECT_TRUE(Call("SetIconFileAttributes", {a, b}).empty());
    const DWORD aAttributes = GetFileAttributesA(a.c_str()), bAttributes = GetFileAttributesA(b.c_str());
    // The mask leaves out other attributes, such as the archive bit that the file system sets on
    // new files.
    EXPECT_EQ(DWORD(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY),
              aAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));
    // The second file becomes read-only but not hidden, unlike the first.
    EXPECT_EQ(DWORD(FILE_ATTRIBUTE_READONLY), bAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));
    Call("SetIconFileAttributes", {Folder() + "\\none.ico", ""});  // missing files: nothing happens
    // Windows refuses to delete a read-only file, so both are reset before the temporary folder is
    // cleaned up.
    SetFileAttributesA(a.c_str(), FILE_ATTRIBUTE_NORMAL);
    SetFileAttributesA(b.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(PlugwellTest, WallpaperIsCopiedAndStored) {
    const std::string desktop = "Control Panel\\Desktop";
    std::string before;
    // Saved before the call, together with whether there was a value at all, so that the user's
    // setting can be put back.
    const bool had = GetString(HKEY_CURRENT_USER, desktop, "Wallpaper", &before);
    // A 1 x 1 24-bit bitmap.
    std::string bmp(
        "BM\x3A\0\0\0\0\0\0\0\x36\0\0\0\x28\0\0\0\x01\0\0\0\x01\0\0\0\x01\0\x18\0\0\0\0\0\x04\0\0\0"
        "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\xFF\0\0\0",
        58);
    // The bitmap was built with an explicit length, because its bytes include NULs that would
    // otherwise end the string early.
    ASSERT_TRUE(wltest::WriteWholeFile(folder_.Path(L"wall.bmp"), bmp));
    char windows[MAX_PATH] = {};
    GetWindowsDirectoryA(windows, MAX_PATH);
    const std::string copy = std::string(windows) + "\\plugwell_test_wall.bmp";
    EXPECT_TRUE(Call("SetWallPaper", {Folder() + "\\wall.bmp", "plugwell_test_wall.bmp"}).empty());
    EXPECT_EQ(bmp, ReadText(copy));
    std::string now;
    EXPECT_TRUE(GetString(HKEY_CURRENT_USER, desktop, "Wallpaper", &now));
    // Compared without regard to case, since Windows paths do not depend on it and the stored
    // spelling may differ.
    EXPECT_EQ(0, lstrcmpiA(copy.c_str(), now.c_str())) << now;
    SystemParametersInfoA(SPI_SETDESKWALLPAPER, 0, &before[0], SPIF_UPDATEINIFILE);
    // The restore above writes the value through the system. When there was none before, it has to
    // be deleted afterwards and not before.
    if (!had) DeleteValue(HKEY_CURRENT_USER, desktop, "Wallpaper");
    DeleteFileA(copy.c_str());
}

TEST_F(PlugwellTest, MoveFolderBothForms) {
    const std::string source = Folder() + "\\source", target = Folder() + "\\target";
    folder_.MakeFolder(L"source\\sub");
    wltest::WriteWholeFile(folder_.Path(L"source\\a.txt"), "a");
    wltest::WriteWholeFile(folder_.Path(L"source\\sub\\b.txt"), "b");
    // The destination is missing: the folder itself moves there.
    EXPECT_TRUE(Call("MoveFolder", {target, source}).empty());
    // The destination is the first argument and the source the second. After a move of the whole
    // folder, the old name must be gone.
    EXPECT_FALSE(Exists(source));
    EXPECT_EQ("a", ReadText(target + "\\a.txt"));
    EXPECT_EQ("b", ReadText(target + "\\sub\\b.txt"));
    // The destination exists: the contents move into it.
    const std::string second = Folder() + "\\second";
    folder_.MakeFolder(L"second");
    wltest::WriteWholeFile(folder_.Path(L"second\\kept.txt"), "k");
    // The trailing backslash on the source must not matter, and kept.txt must survive in the
    // destination.
    Call("MoveFolder", {second, target + "\\"});
    EXPECT_EQ("a", ReadText(second + "\\a.txt"));
    EXPECT_EQ("b", ReadText(second + "\\sub\\b.txt"));
    EXPECT_EQ("k", ReadText(second + "\\kept.txt"));
    EXPECT_FALSE(Exists(target + "\\a.txt"));
    // An empty source or destination, or a drive root, moves nothing.
    Call("MoveFolder", {second, ""});
    Call("MoveFolder", {"", second});
    Call("MoveFolder", {second, "C:\\"});
    Call("MoveFolder", {second, "C:"});
    // A move that accepted the root would have carried off this folder, so its presence here and
    // its absence under `second` are both checked.
    EXPECT_TRUE(Exists("C:\\windows"));
    EXPECT_FALSE(Exists(second + "\\windows"));
    EXPECT_TRUE(Exists(second + "\\a.txt"));
}

std::string TestBinFile(const char* name) {
    char self[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    // The helper program is expected beside the test executable, so the path does not depend on
    // the current directory.
    return plugwell::DirNoFileName(self) + "\\" + name;
}

TEST_F(PlugwellTest, StartedProgramIsWaitedForOrNot) {
    const std::string holder = TestBinFile("plugwell_holder.exe");
    ASSERT_TRUE(Exists(holder));
    const std::string journal = Folder() + "\\holder.log";
    const std::string eventName = "plugwell-holder-" + std::to_string(GetCurrentProcessId());
    // A manual-reset event: once set it stays set, so it has to be reset before each further run
    // or the holder would end at once. Created before the holder starts, it is the object the
    // holder gets under the same name. The process id keeps parallel runs apart.
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, eventName.c_str());
    ASSERT_TRUE(release);
    const std::string command = "\"" + holder + "\" " + eventName + " \"" + journal + "\"";

    // "WAIT" and "0": back only once the program ended. A helper lets it end once it runs.
    std::thread releaser([&] {
        // The call below blocks until the holder ends, so another thread has to release it. It
        // waits for "started" first; if that never comes, the holder gives up after its own 60
        // seconds and the call still returns.
        if (WaitFor([&] { return ReadText(journal) == "started\n"; })) SetEvent(release);
    });
    Call("MyCreaethread", {Folder(), holder, command, "WAIT", "0"});
    releaser.join();
    // Read without polling: "ended" must already be there when the call returns, or the export did
    // not wait.
    EXPECT_EQ("started\nended\n", ReadText(journal));

    // 500 ms: back in time while the program still runs.
    ResetEvent(release);
    // The old journal would satisfy the checks for this run, so it goes first.
    DeleteFileA(journal.c_str());
    const auto start = std::chrono::steady_clock::now();
    Call("MyCreaethread", {Folder(), holder, command, "wait", "500"});
    const auto took = std::chrono::steady_clock::now() - start;
    // A little under the 500 ms, to allow for coarse timers. The upper limit of 20 s lies well
    // below the holder's 60 s, so a wait for the program's end would be caught.
    EXPECT_GE(took, std::chrono::milliseconds(450));
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_EQ(std::string::npos, ReadText(journal).find("ended"));
    SetEvent(release);
    // The holder is released and seen to end, so it no longer uses the journal when the next part
    // deletes it.
    EXPECT_TRUE(WaitFor([&] { return ReadText(journal) == "started\nended\n"; })) << ReadText(journal);

    // Any other word: no wait at all; a program that cannot start is no failure.
    ResetEvent(release);
    DeleteFileA(journal.c_str());
    Call("MyCreaethread", {Folder(), holder, command, "nowait", "0"});
    EXPECT_TRUE(WaitFor([&] { return ReadText(journal) == "started\n"; }));
    SetEvent(release);
    EXPECT_TRUE(WaitFor([&] { return ReadText(journal) == "started\nended\n"; }));
    // The result of a failed start is seen only as an empty stack: no error text is pushed that a
    // script would have to pop.
    EXPECT_TRUE(Call("MyCreaethread", {Folder(), Folder() + "\\missing.exe", "x", "WAIT", "0"}).empty());
    CloseHandle(release);
}

TEST_F(PlugwellTest, LaunchAppOpensTheProgram) {
    const std::string journal = Folder() + "\\launch.log";
    SetEnvironmentVariableA("WARELOOM_RECORDER_JOURNAL", journal.c_str());
    const std::string recorder = Narrow(harness::StandinPath(L"zelrun.exe"));
    EXPECT_TRUE(Call("LaunchApp", {recorder}).empty());
    // The export may return before the started program has written its line, so the journal is
    // polled.
    EXPECT_TRUE(WaitFor([&] { return !ReadText(journal).empty(); }));
    EXPECT_NE(std::string::npos, ReadText(journal).find(recorder)) << ReadText(journal);
    SetEnvironmentVariableA("WARELOOM_RECORDER_JOURNAL", nullptr);
}

TEST_F(PlugwellTest, ShortcutsNamedBySettingsGoFromEveryProfile) {
    // An XP-style tree: profiles with Desktop and Start Menu, in a folder of the test.
    const std::string root = Folder() + "\\Documents and Settings";
    const std::vector<std::string> profiles = {"Alice", "Bob", "All Users"};
    for (const std::string& p : profiles)
        for (const char* part : {"Desktop", "Start Menu"})
            for (const char* link : {"Game.lnk", "Other.lnk"}) {
                // Runs once for each link, so the folder already exists the second time; the
                // returned path is what matters then.
                const std::wstring folder =
                    folder_.MakeFolder(std::wstring(L"Documents and Settings\\") + std::wstring(p.begin(), p.end()) +
                                       L"\\" + std::wstring(part, part + strlen(part)));
                wltest::WriteWholeFile(folder + L"\\" + std::wstring(link, link + strlen(link)), "lnk");
            }
    folder_.MakeFolder(L"settings");
    wltest::WriteWholeFile(folder_.Path(L"settings\\game.inf"), "[COMMON]\r\nNAME=Game\r\n");
    wltest::WriteWholeFile(folder_.Path(L"settings\\plain.inf"), "[OTHER]\r\nNAME=Other\r\n");
    wltest::WriteWholeFile(folder_.Path(L"settings\\other.txt"), "[COMMON]\r\nNAME=Other\r\n");
    // Only game.inf counts: plain.inf has its name in another section, and other.txt does not fit
    // the pattern. Only Alice's folders are passed, yet the links must go from the other profiles
    // too.
    plugwell::SearchFilesIn(Folder() + "\\settings", "*.inf", root + "\\Alice\\Start Menu", root + "\\Alice\\Desktop");
    for (const std::string& p : profiles)
        for (const char* part : {"\\Desktop\\", "\\Start Menu\\"}) {
            EXPECT_FALSE(Exists(root + "\\" + p + part + "Game.lnk")) << p << part;
            // Both rejected settings files name "Other", so this link would vanish if the section
            // or the pattern were ignored.
            EXPECT_TRUE(Exists(root + "\\" + p + part + "Other.lnk")) << p << part;
        }
    // The export asks the shell for the folders; it pops its two texts.
    EXPECT_TRUE(Call("SearchFiles", {"*.none", Folder() + "\\settings"}).empty());
}

// --- InstallShield migration -----------------------------------------------------------------

class InstallShieldTest : public PlugwellTest {
protected:
    void SetUp() override {
        PlugwellTest::SetUp();
        information_ = plugwell::InstallShieldInformationFolder();
        // The tests create and delete folders below this path, so it is checked before anything is
        // touched.
        ASSERT_EQ("C:\\Program Files\\InstallShield Installation Information\\", information_);
        // Noted before the folder is created; TearDown removes it only if it was not there at the
        // start.
        createdInformation_ = !Exists(information_);
        CreateDirectoryA(information_.c_str(), nullptr);
        // A record that is already there is put aside and deleted, so that each test starts with
        // nothing recorded. TearDown writes it back.
        hadRecord_ = GetString(HKEY_CLASSES_ROOT, plugwell::kMediaRecordKey, plugwell::kMediaRecordValue, &record_);
        DeleteValue(HKEY_CLASSES_ROOT, plugwell::kMediaRecordKey, plugwell::kMediaRecordValue);
    }
    void TearDown() override {
        for (const char* code : plugwell::kEarlierEditions) wltest::RemoveTree(Wide(information_ + code));
        if (createdInformation_) RemoveDirectoryA(information_.c_str());
        std::string made;
        // The recorded text decides what is deleted, so the tree is removed only when its path
        // carries the "VXA" mark of a folder made by the export.
        if (GetString(HKEY_CLASSES_ROOT, plugwell::kMediaRecordKey, plugwell::kMediaRecordValue, &made) &&
            made.find("VXA") != std::string::npos)
            wltest::RemoveTree(Wide(made));
        DeleteValue(HKEY_CLASSES_ROOT, plugwell::kMediaRecordKey, plugwell::kMediaRecordValue);
        // Comes after the deletion of the tests' own record; the other way round, the restored
        // value would be lost again.
        if (hadRecord_) SetString(HKEY_CLASSES_ROOT, plugwell::kMediaRecordKey, plugwell::kMediaRecordValue, record_);
        DeleteValue(HKEY_LOCAL_MACHINE, plugwell::kRunOnceKey, plugwell::kRunOnceValue);
        SetEnvironmentVariableA("WARELOOM_RECORDER_JOURNAL", nullptr);
    }
    static std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

    // A product code's folder with the whole media set; Setup.exe is the recorder.
    void LayOutEdition(const char* code, const char* leaveOut = nullptr) {
        const std::string folder = information_ + code + "\\";
        CreateDirectoryA(folder.c_str(), nullptr);
        for (const char* file : plugwell::kInstallShieldMediaSet) {
            // One file can be left out to make an incomplete set.
            if (leaveOut && strcmp(file, leaveOut) == 0) continue;
            // This file has to be a real program because it gets started. The others are only
            // looked for, so their own names serve as contents.
            if (strcmp(file, "Setup.exe") == 0)
                ASSERT_TRUE(CopyFileW(harness::StandinPath(L"zelrun.exe").c_str(), Wide(folder + file).c_str(), FALSE));
            else
                ASSERT_TRUE(wltest::WriteWholeFile(Wide(folder + file), file));
        }
    }
    void Stage(const std::string& folder, int count, const char* const* files) {
        CreateDirectoryA(folder.c_str(), nullptr);
        // Each file contains its own name, so a copy can be checked against the right source. A
        // count below the list's length leaves out the files at its end.
        for (int i = 0; i < count; ++i) ASSERT_TRUE(wltest::WriteWholeFile(Wide(folder + "\\" + files[i]), files[i]));
    }

    std::string information_;
    bool createdInformation_ = false;
    bool hadRecord_ = false;
    std::string record_;
};

TEST_F(InstallShieldTest, EarlierEditionsAreCountedAndTheFirstStarted) {
    EXPECT_EQ("0", CallOne("GetNeedVersionNumber"));
    EXPECT_EQ("0", CallOne("CallInstallShieldUninstall"));
    // Only the code that stands twice in the list: counted twice, its setup started.
    LayOutEdition(plugwell::kEarlierEditions[1]);
    LayOutEdition(plugwell::kEarlierEditions[3], "setup.ilg");  // incomplete: never counts
    // One folder on disk counts twice because its code stands twice in the list, while the
    // incomplete edition adds nothing.
    EXPECT_EQ("2", CallOne("GetNeedVersionNumber"));
    const std::string journal = Folder() + "\\setup.log";
    SetEnvironmentVariableA("WARELOOM_RECORDER_JOURNAL", journal.c_str());
    EXPECT_EQ("1", CallOne("CallInstallShieldUninstall"));
    ASSERT_TRUE(WaitFor([&] { return !ReadText(journal).empty(); }));
    const std::string started = information_ + plugwell::kEarlierEditions[1] + "\\Setup.exe";
    // Only the start of the line is compared, up to the length of the program's path, and without
    // regard to case, as the rest of the line is the command line.
    EXPECT_EQ(0, _strnicmp(started.c_str(), ReadText(journal).c_str(), started.size())) << ReadText(journal);
    // With the first code complete too, that one is started.
    LayOutEdition(plugwell::kEarlierEditions[0]);
    // One for the first code and two for the repeated one.
    EXPECT_EQ("3", CallOne("GetNeedVersionNumber"));
    // The line from the first start would end the wait below too early.
    DeleteFileA(journal.c_str());
    EXPECT_EQ("1", CallOne("CallInstallShieldUninstall"));
    ASSERT_TRUE(WaitFor([&] { return !ReadText(journal).empty(); }));
    // Both complete editions could be started now; the order of the list decides, not the order in
    // which they were laid out.
    EXPECT_NE(std::string::npos, ReadText(journal).find(plugwell::kEarlierEditions[0]));
}

TEST_F(InstallShieldTest, CopyStopsAtTheFirstMissingFile) {
    const char* const setupFiles[] = {"data1.cab",  "data1.hdr", "data2.cab", "ikernel.ex_", "VXASetup.EXE",
                                      "layout.bin", "setup.bmp", "Setup.ini", "setup.inx"};
    Stage(Folder() + "\\media", 9, setupFiles);
    folder_.MakeFolder(L"staged");
    // The target has a trailing backslash here and none in the later calls; both forms must work.
    EXPECT_EQ("1", CallOne("CopyFilesToTempDir", {Folder() + "\\media", Folder() + "\\staged\\"}));
    for (const char* file : setupFiles) EXPECT_EQ(file, ReadText(Folder() + "\\staged\\" + file));
    // Takes away the seventh of the nine files, so there are files to copy both before and after
    // the gap.
    ASSERT_TRUE(DeleteFileA((Folder() + "\\media\\setup.bmp").c_str()));
    folder_.MakeFolder(L"partial");
    EXPECT_EQ("0", CallOne("CopyFilesToTempDir", {Folder() + "\\media", Folder() + "\\partial"}));
    EXPECT_TRUE(Exists(Folder() + "\\partial\\layout.bin"));  // copied before the gap
    // The copy stops at the gap and does not remove what it has already written, so a "0" can
    // leave a partly filled folder behind.
    EXPECT_FALSE(Exists(Folder() + "\\partial\\Setup.ini"));  // never reached
    EXPECT_EQ("0", CallOne("CopyFilesToTempDir", {Folder() + "\\none", Folder() + "\\partial"}));
}

TEST_F(InstallShieldTest, MediaFolderIsRecordedAndCheckedOnReuse) {
    // Nothing recorded: a new VXA folder, recorded, flag 1.
    std::vector<std::string> pushed = Call("GetVXATempPathDirectory");
    ASSERT_EQ(2u, pushed.size());
    // The flag ends on top and the folder's path lies below it.
    EXPECT_EQ("1", pushed[0]);
    const std::string made = pushed[1];
    EXPECT_NE(std::string::npos, made.find("VXA")) << made;
    EXPECT_EQ(FILE_ATTRIBUTE_DIRECTORY, GetFileAttributesA(made.c_str()) & FILE_ATTRIBUTE_DIRECTORY);
    std::string recorded;
    ASSERT_TRUE(GetString(HKEY_CLASSES_ROOT, plugwell::kMediaRecordKey, plugwell::kMediaRecordValue, &recorded));
    EXPECT_EQ(made, recorded);
    // Recorded but without the staged set: the empty text and 0.
    Stage(made, 9, plugwell::kStagedFiles);  // all but OnceGate.exe
    // The recorded folder exists but holds nine of the ten files. No new folder is made in this
    // case; the path is empty and the flag is 0.
    EXPECT_EQ((std::vector<std::string>{"0", ""}), Call("GetVXATempPathDirectory"));
    Stage(made, 10, plugwell::kStagedFiles);
    // With the tenth file in place the same folder is accepted and handed out again.
    EXPECT_EQ((std::vector<std::string>{"1", made}), Call("GetVXATempPathDirectory"));
    // The recorded folder is gone: a new one, recorded, so that staging has somewhere to go.
    wltest::RemoveTree(std::wstring(made.begin(), made.end()));
    pushed = Call("GetVXATempPathDirectory");
    ASSERT_EQ(2u, pushed.size());
    EXPECT_EQ("1", pushed[0]);
    // A different name shows that a new folder was made and that the lost one was not simply
    // created again.
    EXPECT_NE(made, pushed[1]);
    EXPECT_TRUE(Exists(pushed[1]));
    ASSERT_TRUE(GetString(HKEY_CLASSES_ROOT, plugwell::kMediaRecordKey, plugwell::kMediaRecordValue, &recorded));
    // The record must follow the new folder, or the next call would look for the old one again.
    EXPECT_EQ(pushed[1], recorded);
    // A copy succeeds into it now.
    const char* const setupFiles[] = {"data1.cab",  "data1.hdr", "data2.cab", "ikernel.ex_", "VXASetup.EXE",
                                      "layout.bin", "setup.bmp", "Setup.ini", "setup.inx"};
    Stage(Folder() + "\\media", 9, setupFiles);
    EXPECT_EQ("1", CallOne("CopyFilesToTempDir", {Folder() + "\\media", pushed[1]}));
    wltest::RemoveTree(std::wstring(pushed[1].begin(), pushed[1].end()));
}

TEST_F(InstallShieldTest, RunOnceCommandQuotesTheProgramOnly) {
    // The test does not create the key itself, as that would change the machine beyond the one
    // value that TearDown deletes.
    if (!KeyExists(HKEY_LOCAL_MACHINE, plugwell::kRunOnceKey)) GTEST_SKIP() << "the prefix has no RunOnce key";
    EXPECT_EQ("1", CallOne("WriteRunOncePathInfo", {"C:\\My Setup Files"}));
    std::string command;
    ASSERT_TRUE(GetString(HKEY_LOCAL_MACHINE, plugwell::kRunOnceKey, plugwell::kRunOnceValue, &command));
    EXPECT_EQ("\"C:\\My Setup Files\\OnceGate.exe\" C:\\My Setup Files\\VXASetup.EXE", command);
    EXPECT_EQ("1", CallOne("WriteRunOncePathInfo", {"C:\\Media\\"}));
    ASSERT_TRUE(GetString(HKEY_LOCAL_MACHINE, plugwell::kRunOnceKey, plugwell::kRunOnceValue, &command));
    // The folder's trailing backslash is not doubled, and the second call replaces the value
    // written by the first.
    EXPECT_EQ("\"C:\\Media\\OnceGate.exe\" C:\\Media\\VXASetup.EXE", command);
    // A quote would end the program's quotes early: refused, nothing written.
    EXPECT_EQ("0", CallOne("WriteRunOncePathInfo", {"C:\\x\" & evil.exe \""}));
    ASSERT_TRUE(GetString(HKEY_LOCAL_MACHINE, plugwell::kRunOnceKey, plugwell::kRunOnceValue, &command));
    // The value of the call before is still there unchanged, which shows that the refusal comes
    // before any write.
    EXPECT_EQ("\"C:\\Media\\OnceGate.exe\" C:\\Media\\VXASetup.EXE", command);
}

}  // namespace
