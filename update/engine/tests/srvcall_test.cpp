// The service-call object and its client: the request on the service pipe (with the stand-in
// server), the SYSTEM paths through the account seam, and elevation through zeluac (the built
// program, with the recorder as the program it starts).
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "recorder_journal.h"
#include "test_env.h"
#include "zellivx/elevation_helper.h"
#include "zellivx/settings_tasks.h"
#include "zellivx/srvcall.h"

namespace {
using namespace ZELUP;
using LOGICAL::KServiceCallClientImpl;
using LOGICAL::ServiceCallSeam;
using Zel::ZelUpSrvCallImpl;
using enginetest::RecorderJournal;

// A folder of the build tree, relative to the test programs' folder, with a trailing backslash.
std::wstring BuildDir(const wchar_t* relative) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path = self;
    // Adding 1 to the position keeps the backslash. From a program in "D:\b\tests\", the relative
    // "standins\" gives "D:\b\tests\..\standins\", which GetFullPathNameW turns into
    // "D:\b\standins\".
    std::wstring joined = path.substr(0, path.rfind(L'\\') + 1) + L"..\\" + relative;
    wchar_t full[MAX_PATH];
    DWORD n = GetFullPathNameW(joined.c_str(), MAX_PATH, full, nullptr);
    // On success n is the length without the terminator; for a buffer that is too small it is the
    // size needed, and 0 means failure. In the last two cases the path is returned with its "..\"
    // still in it.
    return n > 0 && n < MAX_PATH ? std::wstring(full, n) : joined;
}
std::wstring StandinDir() { return BuildDir(L"standins\\"); }
std::wstring BuiltZeluac() { return BuildDir(L"update\\uac\\") + L"zeluac.exe"; }

// The seam in place for one case, taken out after it.
struct SeamScope {
    // Declared after the seam it points to, so it is taken out before that seam is destroyed. A
    // test that changes the seam later hands it over again with SetServiceCallSeam, and this
    // destructor still clears it.
    explicit SeamScope(const ServiceCallSeam& seam) { LOGICAL::SetServiceCallSeam(&seam); }
    ~SeamScope() { LOGICAL::SetServiceCallSeam(nullptr); }
};
HRESULT AnswerSystem(int* system) {
    *system = 1;
    return S_OK;
}
HRESULT AnswerNotSystem(int* system) {
    *system = 0;
    return S_OK;
}
// Wine has no console user: our own token stands for the desktop user's.
int OwnTokenAsDesktopUser(HANDLE* token) {
    return OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, token) ? 1 : 0;
}
int NoDesktopUser(HANDLE*) { return 0; }

// Holds one reference to the object for the length of a test and uninitializes it before letting
// go. Initialize gets no client, and the object then works with one of its own.
struct SrvCall {
    ZelUpSrvCallImpl* object = new ZelUpSrvCallImpl();
    // Kept for the test to assert, because ASSERT macros cannot be used in a constructor.
    HRESULT init;
    SrvCall() {
        object->AddRef();
        init = object->Initialize(nullptr);
    }
    ~SrvCall() {
        object->Uninitialize();
        object->Release();
    }
    ZelUpSrvCallImpl* operator->() { return object; }
};

// ---- the service pipe ---------------------------------------------------------------------

std::wstring UniqueName(const wchar_t* what) {
    // Event names are shared between processes. The process id separates test programs running
    // side by side, and the counter separates the names within one program.
    static int counter = 0;
    return L"wl_svc_" + std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(++counter) + L"_" + what;
}

// The stand-in server for one case: started, met ready, stopped on destruction.
class ServiceServer {
public:
    explicit ServiceServer(DWORD reply, bool busy = false) {
        readyName_ = UniqueName(L"ready");
        stopName_ = UniqueName(L"stop");
        // The events exist before the server starts, so it can open them by name. Being
        // manual-reset, they stay set once signalled, even if nobody is waiting yet.
        ready_ = CreateEventW(nullptr, TRUE, FALSE, readyName_.c_str());
        stop_ = CreateEventW(nullptr, TRUE, FALSE, stopName_.c_str());
        wchar_t hex[16];
        // Eight digits with leading zeros: a reply of 1 is passed as "00000001".
        swprintf(hex, 16, L"%08lX", static_cast<unsigned long>(reply));
        std::wstring line = L"\"" + StandinDir() + L"servicecall_server.exe\" --journal \"" + journal_.path() +
                            L"\" --ready " + readyName_ + L" --stop " + stopName_ + L" --hresult " + hex;
        if (busy) {
            std::wstring releaseName = UniqueName(L"release"), listeningName = UniqueName(L"listening");
            release_ = CreateEventW(nullptr, TRUE, FALSE, releaseName.c_str());
            listening_ = CreateEventW(nullptr, TRUE, FALSE, listeningName.c_str());
            line += L" --busy " + releaseName + L" " + listeningName;
        }
        STARTUPINFOW si{};
        si.cb = sizeof(si);
        // CreateProcessW may write into the command line, so it gets the string's own buffer
        // rather than a constant.
        if (CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &info_)) {
            HANDLE both[2] = {ready_, info_.hProcess};
            // Waiting on the process as well means a server that dies at once is noticed without
            // the full minute's wait. Its exit gives WAIT_OBJECT_0 + 1, so only the ready event
            // counts as started.
            started_ = WaitForMultipleObjects(2, both, FALSE, 60000) == WAIT_OBJECT_0;
        }
    }
    ~ServiceServer() {
        SetEvent(stop_);
        if (info_.hProcess) {
            // A server that ignores the stop event for 30 seconds is terminated, so it does not
            // outlive the test. This runs before the journal folder is removed, since members are
            // destroyed after the destructor's body.
            if (WaitForSingleObject(info_.hProcess, 30000) != WAIT_OBJECT_0) TerminateProcess(info_.hProcess, 1);
            CloseHandle(info_.hProcess);
            CloseHandle(info_.hThread);
        }
        // The last two handles are null unless the server was started busy.
        for (HANDLE h : {ready_, stop_, release_, listening_})
            if (h) CloseHandle(h);
    }
    bool started() const { return started_; }
    // Lets the busy server take callers, once it listens.
    void Release() {
        // Returning only after the server listens lets a caller try the pipe again at once.
        SetEvent(release_);
        WaitForSingleObject(listening_, 60000);
    }
    // The bytes of request `number` (from 1), empty when it never came.
    std::string Request(int number) const {
        std::string bytes;
        wltest::ReadWholeFile(journal_.Path(L"request-" + std::to_wstring(number) + L".bin"), &bytes);
        return bytes;
    }
    // Counts up from 1 to the first request that has no bytes, reading the files again on each
    // call.
    int RequestCount() const {
        int n = 0;
        while (!Request(n + 1).empty()) ++n;
        return n;
    }

private:
    wltest::TempFolder journal_;
    std::wstring readyName_, stopName_;
    HANDLE ready_ = nullptr, stop_ = nullptr, release_ = nullptr, listening_ = nullptr;
    PROCESS_INFORMATION info_{};
    bool started_ = false;
};

// The request as the service reads it, built here field by field.
std::string ExpectedRequest(DWORD session, const std::wstring& desktop, const std::wstring& command,
                            const std::wstring& parameters) {
    // The fields fill the request exactly. The desktop has 20 characters from byte 4 to 44, the
    // command 1024 from 68 to 2116, and the parameters 2048 from 2116 to 6212. Everything starts
    // as zero, which supplies the terminators and also means that bytes 52 to 67 must be zero in
    // the real request.
    std::string r(6212, '\0');
    auto u32 = [&](size_t at, DWORD v) {
        // Lowest byte first: 0x01020304 becomes 04 03 02 01.
        for (int i = 0; i < 4; ++i) r[at + i] = static_cast<char>(v >> (8 * i));
    };
    auto text = [&](size_t at, const std::wstring& t) {
        for (size_t i = 0; i < t.size(); ++i) {
            // Each character takes two bytes, low byte first, so U+00E9 becomes E9 00.
            r[at + 2 * i] = static_cast<char>(t[i] & 0xFF);
            r[at + 2 * i + 1] = static_cast<char>(t[i] >> 8);
        }
    };
    u32(0, session);
    text(4, desktop);
    // The marker is two 16-bit characters; bytes 45 and 47 stay zero.
    r[44] = 'Z';
    r[46] = 'C';
    // The client runs inside this test program, so the id it sends is our own.
    u32(48, GetCurrentProcessId());
    text(68, command);
    text(2116, parameters);
    return r;
}

// "" when the request is the expected one, else where it first differs (the whole 6 KB would
// drown the message).
std::string Mismatch(const std::string& got, const std::string& want) {
    // Sizes are compared first, so the loop below can index both strings with the same i. The
    // casts to unsigned char make a byte such as 0xE9 print as 233 rather than as a negative
    // number.
    if (got.size() != want.size()) return "size " + std::to_string(got.size()) + ", not " + std::to_string(want.size());
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != want[i])
            return "byte " + std::to_string(i) + " is " + std::to_string(static_cast<unsigned char>(got[i])) +
                   ", not " + std::to_string(static_cast<unsigned char>(want[i]));
    return "";
}

TEST(ServicePipe, TheRequestCarriesEachFieldAtItsOffsetAndTheReplyIsTheResult) {
    // The reply is a failure code different from the client's own E_FAIL, so getting it back
    // proves that it came through the pipe.
    ServiceServer server(0x80070005);
    ASSERT_TRUE(server.started());
    KServiceCallClientImpl client;
    // The client is a stack object. This reference is not given back, which keeps its count above
    // zero while it is in use.
    client.AddRef();
    // A letter outside ASCII shows that the text travels as 16-bit characters and not through a
    // code page.
    const std::wstring accents = L"C:\\Programme\\\x00e9t\x00e9.exe";
    EXPECT_EQ(client.SendServiceCall(7, L"WinSta0\\Winlogon", accents.c_str(), L"-x \"y z\""),
              static_cast<HRESULT>(0x80070005));
    // Four different bytes in the session number would reveal a wrong byte order.
    EXPECT_EQ(client.SendServiceCall(0x01020304, L"WinSta0\\Default", L"run.exe", nullptr),
              static_cast<HRESULT>(0x80070005));
    // Asked for separately, because RunInCurrentSession takes no session: request 3 must carry
    // this number and the default desktop.
    DWORD session = 0;
    ASSERT_EQ(client.GetSessionId(&session), S_OK);
    EXPECT_EQ(client.RunInCurrentSession(L"now.exe", L""), static_cast<HRESULT>(0x80070005));
    EXPECT_EQ(client.RunInCurrentSession(nullptr, L"x"), E_FAIL);
    EXPECT_EQ(client.SendServiceCall(1, nullptr, L"run.exe", nullptr), E_FAIL);

    // Five calls were made, but the two with a null command or desktop must not reach the server.
    // Fatal, since the comparisons below rely on this numbering.
    ASSERT_EQ(server.RequestCount(), 3);
    EXPECT_EQ(Mismatch(server.Request(1), ExpectedRequest(7, L"WinSta0\\Winlogon", accents, L"-x \"y z\"")), "");
    EXPECT_EQ(Mismatch(server.Request(2), ExpectedRequest(0x01020304, L"WinSta0\\Default", L"run.exe", L"")), "")
        << "null parameters: an empty field, the marker and our process id still there";
    EXPECT_EQ(Mismatch(server.Request(3), ExpectedRequest(session, L"WinSta0\\Default", L"now.exe", L"")), "");
}

TEST(ServicePipe, TextsThatFitTheirFieldsGoOutAndLongerOnesFailBeforeThePipeIsOpened) {
    // Each field needs room for its terminator, so the longest text is one character shorter than
    // the field: 19 of 20, 1023 of 1024 and 2047 of 2048. The other two texts stay at one
    // character, so the field under test alone decides.
    struct Case {
        const char* name;
        size_t desktop, command, parameters;
        bool fits;
    } cases[] = {
        {"desktop 19", 19, 1, 1, true},       {"desktop 20", 20, 1, 1, false},
        {"command 1023", 1, 1023, 1, true},   {"command 1024", 1, 1024, 1, false},
        {"parameters 2047", 1, 1, 2047, true}, {"parameters 2048", 1, 1, 2048, false},
    };
    KServiceCallClientImpl client;
    client.AddRef();
    // No server yet: a text that is too long is refused before any open (which would fail).
    for (const auto& c : cases) {
        if (c.fits) continue;
        // 0x8007007A is the HRESULT form of ERROR_INSUFFICIENT_BUFFER. A missing server gives
        // E_FAIL instead, so this code shows that the lengths are checked first.
        EXPECT_EQ(client.SendServiceCall(1, std::wstring(c.desktop, L'd').c_str(), std::wstring(c.command, L'c').c_str(),
                                         std::wstring(c.parameters, L'p').c_str()),
                  static_cast<HRESULT>(0x8007007A))
            << c.name;
    }
    ServiceServer server(S_OK);
    ASSERT_TRUE(server.started());
    // Moves on only for accepted calls, because the server numbers just the requests it receives.
    // Three of the six cases fit, so it ends at 3.
    int number = 0;
    for (const auto& c : cases) {
        std::wstring d(c.desktop, L'd'), m(c.command, L'c'), p(c.parameters, L'p');
        HRESULT hr = client.SendServiceCall(1, d.c_str(), m.c_str(), p.c_str());
        if (!c.fits) {
            EXPECT_EQ(hr, static_cast<HRESULT>(0x8007007A)) << c.name;
            continue;
        }
        EXPECT_EQ(hr, S_OK) << c.name;
        EXPECT_EQ(Mismatch(server.Request(++number), ExpectedRequest(1, d, m, p)), "") << c.name;
    }
    EXPECT_EQ(server.RequestCount(), number) << "nothing of a refused call reached the server";
}

// The seam takes plain functions, which cannot capture anything, so the server and the call count
// are reached through globals.
ServiceServer* g_busyServer = nullptr;
int g_busyCalls = 0;
// Leaves the server busy, so the client's wait ends without a free pipe.
void CountBusy() { ++g_busyCalls; }
// Frees the server while the client is inside its wait, so the client's next attempt finds the
// pipe listening.
void ReleaseBusyServer() {
    ++g_busyCalls;
    g_busyServer->Release();
}

TEST(ServicePipe, NoServerFailsAtOnceABusyPipeIsWaitedForAndAvailabilityIsAnOpen) {
    SrvCall srv;
    ASSERT_EQ(srv.init, S_OK);
    // The pointer comes without a reference of its own, so the test does not release it.
    IServiceCallClient* client = nullptr;
    ASSERT_EQ(srv->GetServiceCallClient(&client), S_OK);
    // Neither of the two answers, so it shows whether the call wrote one.
    int available = 7;
    EXPECT_EQ(srv->IsServiceAvailable(&available), S_OK);
    EXPECT_EQ(available, 0);
    EXPECT_EQ(client->RunInSession(1, L"run.exe", nullptr), E_FAIL);
    EXPECT_EQ(srv->RunInCurrentSession(L"run.exe", nullptr), E_FAIL);

    // The reply is S_FALSE: it differs from both S_OK and E_FAIL, so the retried call can be seen
    // to return the server's own answer.
    ServiceServer server(0x00000001, /*busy=*/true);
    ASSERT_TRUE(server.started());
    g_busyServer = &server;
    ServiceCallSeam seam;
    seam.pipeBusy = &CountBusy;
    SeamScope scope(seam);
    EXPECT_EQ(srv->RunInCurrentSession(L"run.exe", L"a"), E_FAIL) << "still busy when the wait ended";
    EXPECT_EQ(g_busyCalls, 1);
    g_busyCalls = 0;
    seam.pipeBusy = &ReleaseBusyServer;
    // The changed seam is handed over again; the scope object above still removes it at the end.
    LOGICAL::SetServiceCallSeam(&seam);
    EXPECT_EQ(srv->RunInCurrentSession(L"run.exe", L"a"), S_FALSE) << "the busy pipe was retried";
    EXPECT_EQ(g_busyCalls, 1);
    // The first call gave up while the pipe was busy and left no request behind.
    EXPECT_EQ(server.RequestCount(), 1);
    // The server takes the next caller once it has let the last one go.
    EXPECT_TRUE(wltest::WaitFor([&] { return srv->IsServiceAvailable(&available) == S_OK && available == 1; }));
    EXPECT_EQ(srv->IsServiceAvailable(nullptr), E_FAIL);
    // The server is local to this test, so the global must not keep pointing to it.
    g_busyServer = nullptr;
}

// A client that counts its references and answers Uninitialize with a scripted result.
class CountingClient : public IServiceCallClient {
public:
    LONG refs = 0;
    // Not S_OK, so the test can tell this result from the one Uninitialize gives when there is no
    // client.
    HRESULT uninitialize = S_FALSE;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--refs); }
    HRESULT STDMETHODCALLTYPE Initialize(int) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Uninitialize() override { return uninitialize; }
    HRESULT STDMETHODCALLTYPE IsSystemUser(int* system) override {
        *system = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetSessionId(DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RunInCurrentSession(const wchar_t*, const wchar_t*) override { return S_FALSE; }
    HRESULT STDMETHODCALLTYPE RunInSession(DWORD, const wchar_t*, const wchar_t*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SendServiceCall(DWORD, const wchar_t*, const wchar_t*, const wchar_t*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateProcessAsDesktopUser(void*, const wchar_t*, wchar_t*, SECURITY_ATTRIBUTES*,
                                                         SECURITY_ATTRIBUTES*, BOOL, DWORD, void*, const wchar_t*,
                                                         STARTUPINFOW*, PROCESS_INFORMATION*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE RevertToSelf() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ImpersonateDesktopUser() override { return E_NOTIMPL; }
};

TEST(ServiceCallObject, NothingRunsBeforeInitializeOrAfterUninitializeAndTheGivenClientIsReleased) {
    ZelUpSrvCallImpl* srv = new ZelUpSrvCallImpl();
    srv->AddRef();
    CountingClient client;
    int out = 7;
    IServiceCallClient* given = nullptr;
    // All ten calls run while the array is being built, before the first check. The output
    // variable must still be 7 afterwards: a refused call leaves its output untouched.
    auto expectNotReady = [&](const char* when) {
        struct Case {
            const char* slot;
            HRESULT hr;
        } cases[] = {
            {"RunInCurrentSession", srv->RunInCurrentSession(L"a.exe", nullptr)},
            {"RunProgram", srv->RunProgram(L"C:\\a.exe", nullptr)},
            {"RunElevated", srv->RunElevated(L"C:\\a.exe", nullptr)},
            {"RevertToSelf", srv->RevertToSelf()},
            {"ImpersonateDesktopUser", srv->ImpersonateDesktopUser()},
            {"CloseCurrentUserKey", srv->CloseCurrentUserKey()},
            {"IsHelperMissing", srv->IsHelperMissing(&out)},
            {"GetServiceCallClient", srv->GetServiceCallClient(&given)},
            {"IsElevated", srv->IsElevated(&out)},
            {"IsServiceAvailable", srv->IsServiceAvailable(&out)},
        };
        for (const auto& c : cases) EXPECT_EQ(c.hr, E_FAIL) << c.slot << " " << when;
        EXPECT_EQ(out, 7) << when;
    };
    expectNotReady("before Initialize");
    EXPECT_EQ(srv->Uninitialize(), S_OK) << "no client";

    ASSERT_EQ(srv->Initialize(&client), S_OK);
    EXPECT_EQ(client.refs, 1);
    EXPECT_EQ(srv->GetServiceCallClient(&given), S_OK);
    EXPECT_EQ(given, &client);
    EXPECT_EQ(client.refs, 1) << "handed out without a reference";
    EXPECT_EQ(srv->RunInCurrentSession(L"a.exe", nullptr), S_FALSE) << "the client's answer";
    EXPECT_EQ(srv->CloseCurrentUserKey(), E_FAIL) << "always";
    EXPECT_EQ(srv->IsElevated(&out), S_OK);
    EXPECT_EQ(out, 1) << "Wine runs at high integrity";
    EXPECT_EQ(srv->Uninitialize(), S_FALSE) << "the client's result";
    EXPECT_EQ(client.refs, 0);
    // IsElevated has set this to 1, so it goes back to 7 for the second round of untouched-output
    // checks.
    out = 7;
    given = nullptr;
    expectNotReady("after Uninitialize");
    srv->Release();
}

// ---- the SYSTEM paths, through the seam ------------------------------------------------------

TEST(ServiceCallSystem, RunProgramGivesZelcallTheProgramAndItsWordsWithTheDesktopUsersToken) {
    RecorderJournal journal;
    // The user's environment comes from the user's registry: the recorder finds its journal
    // there.
    HKEY env = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Environment", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &env, nullptr),
              ERROR_SUCCESS);
    std::wstring path = journal.folder().Path(L"recorder.journal");
    // The size of a registry string is in bytes and includes the terminator, hence one more
    // character than the path has.
    RegSetValueExW(env, L"WARELOOM_RECORDER_JOURNAL", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                   static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t)));
    std::wstring standins = StandinDir();
    ServiceCallSeam seam;
    seam.isSystemUser = &AnswerSystem;
    seam.desktopUserToken = &OwnTokenAsDesktopUser;
    // The seam keeps a pointer into this string, so the string has to outlive the seam's use.
    seam.helperFolder = standins.c_str();
    {
        // Placed before the service-call object, so the seam is active while that object is
        // initialized and also while it is torn down.
        SeamScope scope(seam);
        SrvCall srv;
        ASSERT_EQ(srv.init, S_OK);
        EXPECT_EQ(srv->RunningAsSystem(), 1);
        EXPECT_EQ(srv->RunProgram(L"C:\\Apps\\prog.exe", L"a b"), S_OK);
        EXPECT_EQ(srv->RunProgram(L"C:\\Apps\\prog.exe", nullptr), S_OK);
        // An empty program is refused, and the journal must end up with two lines only.
        EXPECT_EQ(srv->RunProgram(L"", L"a"), E_FAIL);
        int elevated = 0;
        EXPECT_EQ(srv->IsElevated(&elevated), S_OK);
        EXPECT_EQ(elevated, 1);
        std::vector<std::string> lines = journal.WaitForLines(2);
        std::string zelcall = wltest::Utf8(L"\"" + standins + L"zelcall.exe\"");
        std::vector<std::string> expected = {zelcall + " \"C:\\Apps\\prog.exe\" a b",
                                             zelcall + " \"C:\\Apps\\prog.exe\""};
        // The two programs run independently and may write their lines in either order, so both
        // lists are sorted before they are compared.
        std::sort(lines.begin(), lines.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(lines, expected);

        seam.desktopUserToken = &NoDesktopUser;
        LOGICAL::SetServiceCallSeam(&seam);
        EXPECT_EQ(srv->RunProgram(L"C:\\Apps\\prog.exe", L"a"), E_FAIL) << "nobody at the console";
        EXPECT_EQ(srv->ImpersonateDesktopUser(), E_FAIL);
    }
    // The value sits in the user's real environment settings, so it is removed once the programs
    // have reported.
    RegDeleteValueW(env, L"WARELOOM_RECORDER_JOURNAL");
    RegCloseKey(env);
}

TEST(ServiceCallSystem, OutsideSystemProgramsStartThroughTheShell) {
    RecorderJournal journal;
    ServiceCallSeam seam;
    seam.isSystemUser = &AnswerNotSystem;
    seam.desktopUserToken = &NoDesktopUser;  // would fail, and is never asked
    SeamScope scope(seam);
    SrvCall srv;
    ASSERT_EQ(srv.init, S_OK);
    std::wstring program = StandinDir() + L"zelcall.exe";
    EXPECT_EQ(srv->RunProgram(program.c_str(), L"a b"), S_OK);
    std::vector<std::string> lines = journal.WaitForLines(1);
    ASSERT_EQ(lines.size(), 1u);
    // Only the parameters are looked for, since the shell decides how the program's own path
    // appears in the command line.
    EXPECT_NE(lines[0].find(" a b"), std::string::npos) << lines[0];
    EXPECT_EQ(srv->RunProgram(StandinDir().append(L"missing.exe").c_str(), nullptr), E_FAIL);
    EXPECT_EQ(srv->ImpersonateDesktopUser(), S_OK) << "nothing to do";
    EXPECT_EQ(srv->RevertToSelf(), S_OK);
}

TEST(ServiceCallSystem, StartUpdateServiceHasThreeFormsAndMarksAMissingHelper) {
    RecorderJournal journal;
    std::wstring standins = StandinDir();
    wltest::TempFolder empty;
    std::wstring emptyFolder = empty.path() + L"\\";
    ServiceCallSeam seam;
    seam.helperFolder = standins.c_str();
    SeamScope scope(seam);
    SrvCall srv;
    ASSERT_EQ(srv.init, S_OK);
    // An absent part leaves out its switch: a null application adds no "-app", and an empty or
    // null command adds no "-cmd". The texts are appended as given, without quotes.
    struct Case {
        const wchar_t *application, *command;
        const char* words;
    } cases[] = {
        {nullptr, L"", " -zellive -startupdsvr"},
        {L"C:\\A\\app.exe", nullptr, " -zellive -startupdsvr -app C:\\A\\app.exe"},
        {L"app", L"go now", " -zellive -startupdsvr -app app -cmd go now"},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        EXPECT_EQ(srv->StartUpdateService(c.application, c.command), S_OK) << c.words;
        expected.push_back(wltest::Utf8(L"\"" + standins + L"zeladdin.exe\" ") + c.words);
    }
    std::vector<std::string> lines = journal.WaitForLines(3);
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
    int missing = 7;
    EXPECT_EQ(srv->IsHelperMissing(&missing), S_OK);
    EXPECT_EQ(missing, 0);

    // An empty folder stands for a missing helper. The failed start is what sets the mark:
    // IsHelperMissing answered 0 after the starts that worked and answers 1 after this one.
    seam.helperFolder = emptyFolder.c_str();
    LOGICAL::SetServiceCallSeam(&seam);
    EXPECT_EQ(srv->StartUpdateService(nullptr, nullptr), E_FAIL);
    EXPECT_EQ(srv->IsHelperMissing(&missing), S_OK);
    EXPECT_EQ(missing, 1);
    EXPECT_EQ(srv->IsHelperMissing(nullptr), E_FAIL);
}

// Whether the calling thread runs under a token of its own.
int g_threadImpersonates = -1;
// OpenThreadToken succeeds only for a thread that is impersonating; a thread that runs under the
// process token has none to open. TRUE makes the access check use the process's identity, so the
// impersonated user's rights do not affect the answer.
void NoteImpersonation() {
    HANDLE token = nullptr;
    g_threadImpersonates = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token) ? 1 : 0;
    if (token) CloseHandle(token);
}

TEST(ServiceCallSystem, TheSettingsRunnerImpersonatesTheDesktopUserOnlyAsSystem) {
    for (bool system : {true, false}) {
        ServiceCallSeam seam;
        seam.isSystemUser = system ? &AnswerSystem : &AnswerNotSystem;
        seam.desktopUserToken = &OwnTokenAsDesktopUser;
        SeamScope scope(seam);
        SrvCall srv;
        ASSERT_EQ(srv.init, S_OK);
        SettingsTaskRunner::SetServiceCall(srv.object);
        ASSERT_EQ(SettingsTaskRunner::Start(), 1);
        // Neither answer, so a function that did not run cannot pass for one that found no token.
        g_threadImpersonates = -1;
        ASSERT_EQ(SettingsTaskRunner::RunAndWait(new Task::RunnableFunction<void (*)()>(&NoteImpersonation)), 1);
        EXPECT_EQ(g_threadImpersonates, system ? 1 : 0) << (system ? "as SYSTEM" : "as the user");
        // The runner is stopped before it loses its service-call object, which is destroyed at the
        // end of this turn.
        EXPECT_EQ(SettingsTaskRunner::Stop(), 1);
        SettingsTaskRunner::SetServiceCall(nullptr);
        // Called directly this time, so it reports on the test's own thread rather than the
        // runner's.
        NoteImpersonation();
        EXPECT_EQ(g_threadImpersonates, 0) << "this thread stays itself";
    }
}

// ---- elevation -----------------------------------------------------------------------------

TEST(Elevation, TheWrittenHelperIsTheBuiltProgram) {
    std::string built, written;
    ASSERT_TRUE(wltest::ReadWholeFile(BuiltZeluac(), &built));
    wltest::TempFolder folder;
    std::wstring path = folder.Path(L"zeluac.exe");
    ASSERT_TRUE(wltest::WriteWholeFile(path, std::string(100000, 'x')));  // a longer file is replaced whole
    ASSERT_EQ(WriteElevationHelper(path.c_str()), 1);
    ASSERT_TRUE(wltest::ReadWholeFile(path, &written));
    EXPECT_EQ(written, built);
    // Missing parent folders are not created; the write reports 0.
    EXPECT_EQ(WriteElevationHelper(folder.Path(L"no\\such\\folder\\zeluac.exe").c_str()), 0);
}

// Runs zeluac with `arguments` inside a job, so that every process it starts is counted.
struct ZeluacRun {
    // The defaults match no expected result, so a run that could not start fails the test's
    // checks.
    DWORD exitCode = 99;
    DWORD processes = 0;  // zeluac and whatever it started
};
ZeluacRun RunZeluac(const std::wstring& arguments, const std::wstring& folder) {
    ZeluacRun run;
    std::wstring line = L"\"" + BuiltZeluac() + L"\" " + arguments;
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    // Started suspended so that it joins the job before it runs any code. A program it started
    // earlier would be outside the job and would not be counted.
    if (!job || !CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, folder.c_str(),
                                &si, &pi))
        return run;
    AssignProcessToJobObject(job, pi.hProcess);
    ResumeThread(pi.hThread);
    WaitForSingleObject(pi.hProcess, 60000);
    GetExitCodeProcess(pi.hProcess, &run.exitCode);
    // TotalProcesses includes processes that have already ended, so a short-lived target still
    // counts.
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
    if (QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting, sizeof(accounting), nullptr))
        run.processes = accounting.TotalProcesses;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    CloseHandle(job);
    return run;
}

TEST(Elevation, ZeluacStartsOnlyAQuotedAbsoluteProgramAfterTheFirstMarker) {
    RecorderJournal journal;
    std::wstring standins = StandinDir();
    std::wstring target = L"\"" + standins + L"zelcall.exe\"";
    // The target gets everything after the first "-zeluac " unchanged, including any later marker.
    // "-zeluac "X" a b -zeluac" therefore starts "X" a b -zeluac. A marker at the end with nothing
    // behind it starts nothing, and neither does one in capitals.
    struct Case {
        const char* name;
        std::wstring arguments;
        std::wstring started;  // the command line the target gets; empty: nothing starts
    } cases[] = {
        {"parameters", L"-zeluac " + target + L" a b -zeluac", target + L" a b -zeluac"},
        {"only the first marker counts", L"-zeluac " + target + L" -zeluac x -zeluac", target + L" -zeluac x -zeluac"},
        {"upper case", L"-ZELUAC " + target + L" a -zeluac", L""},
        {"trailing marker", target + L" -zeluac", L""},
        {"no marker", L"", L""},
        {"unquoted", L"-zeluac " + standins + L"zelcall.exe a -zeluac", L""},
        {"relative", L"-zeluac \"zelcall.exe\" a -zeluac", L""},
        {"folder-relative", L"-zeluac \"\\zelcall.exe\" a -zeluac", L""},
        {"missing file", L"-zeluac \"" + standins + L"missing.exe\" a -zeluac", L""},
        {"unclosed quote", L"-zeluac \"" + standins + L"zelcall.exe a -zeluac", L""},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        ZeluacRun run = RunZeluac(c.arguments, standins);  // "relative" would find the recorder here
        EXPECT_EQ(run.exitCode, 0u) << c.name;
        // The exit code is 0 whether or not something was started, so the process count decides: 1
        // is zeluac alone, 2 is zeluac with its target.
        EXPECT_EQ(run.processes, c.started.empty() ? 1u : 2u) << c.name;
        if (!c.started.empty()) expected.push_back(wltest::Utf8(c.started));
    }
    std::vector<std::string> lines = journal.WaitForLines(expected.size());
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
}

TEST(Elevation, RunElevatedStartsTheTargetThroughAFreshHelperInAFolderOfItsOwn) {
    RecorderJournal journal;
    wltest::TempFolder temp;
    // Both variables point to the test's folder, because the Windows temp path is taken from TMP
    // first and TEMP after it. The folders made by RunElevated can then be counted.
    SetEnvironmentVariableW(L"TMP", temp.path().c_str());
    SetEnvironmentVariableW(L"TEMP", temp.path().c_str());
    SrvCall srv;
    ASSERT_EQ(srv.init, S_OK);
    std::wstring target = StandinDir() + L"zelcall.exe";
    EXPECT_EQ(srv->RunElevated(target.c_str(), L"x \"y z\""), S_OK);
    EXPECT_EQ(srv->RunElevated(target.c_str(), nullptr), S_OK);
    EXPECT_EQ(srv->RunElevated(L"", nullptr), E_FAIL);
    // The path goes between quotes. A quote inside it would end the program's name early and turn
    // the rest into parameters.
    EXPECT_EQ(srv->RunElevated((target + L"\" C:\\other.exe").c_str(), nullptr), E_FAIL) << "a quote in the path";
    std::vector<std::string> lines = journal.WaitForLines(2);
    std::string quoted = wltest::Utf8(L"\"" + target + L"\"");
    std::vector<std::string> expected = {quoted + " x \"y z\" -zeluac", quoted + "  -zeluac"};
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected) << "two blanks before the closing word without parameters";

    // Each call wrote the built program into a new folder of its own.
    std::string built;
    ASSERT_TRUE(wltest::ReadWholeFile(BuiltZeluac(), &built));
    WIN32_FIND_DATAW found;
    // Each folder found must hold the helper with exactly the built program's bytes.
    HANDLE find = FindFirstFileW((temp.path() + L"\\zeluac.*").c_str(), &found);
    int folders = 0;
    if (find != INVALID_HANDLE_VALUE) {
        do {
            std::string bytes;
            EXPECT_TRUE(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
            EXPECT_TRUE(wltest::ReadWholeFile(temp.path() + L"\\" + found.cFileName + L"\\zeluac.exe", &bytes));
            EXPECT_EQ(bytes, built);
            ++folders;
        } while (FindNextFileW(find, &found));
        FindClose(find);
    }
    // Four calls were made, but the two refused ones must leave no folder behind.
    EXPECT_EQ(folders, 2);

    // No temp folder to write into: nothing is written anywhere else, the current folder least.
    wltest::TempFolder current;
    wchar_t before[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, before);
    // An empty folder becomes the current one, so a helper written there by mistake would be found
    // by the check below.
    SetCurrentDirectoryW(current.path().c_str());
    std::wstring gone = temp.path() + L"\\no\\such\\folder";
    SetEnvironmentVariableW(L"TMP", gone.c_str());
    SetEnvironmentVariableW(L"TEMP", gone.c_str());
    EXPECT_EQ(srv->RunElevated(target.c_str(), nullptr), E_FAIL);
    EXPECT_EQ(GetFileAttributesW(current.Path(L"zeluac.exe").c_str()), INVALID_FILE_ATTRIBUTES);
    // Windows does not delete a folder that is a process's current one, so this has to come before
    // the temporary folder is cleaned up.
    SetCurrentDirectoryW(before);
    // Null removes the variables, so later tests do not inherit a folder that does not exist.
    SetEnvironmentVariableW(L"TMP", nullptr);
    SetEnvironmentVariableW(L"TEMP", nullptr);
}

}  // namespace
