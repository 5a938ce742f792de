// A host of gryd.dll for the account scenarios: loads the library from its own folder,
// initialises the service as the catalogue engine does and drives IGrydAccount. It writes
// what it saw, one line each, to client_journal.txt beside itself:
//   event <code> <value>            every event of the callback
//   info <field> <value>            the login record after the step
//   published                       (login) the login is out; then it waits for
//                                   the event "gryd_e2e_go<suffix>" before it ends
//   uuid <text> | uuid49 <result>
//   jump <address>                  (reports) a login jump address
//   reported                        (reports) all is asked; then it waits for "gryd_e2e_go<suffix>"
//   push <id> <title> | auth151 <key> <callback> | auth152 <key> <code>
//   archives <count> <result> | archive <id> <version> | download/upload/rename <result>
//   queued | listed | tearing        (scenario) waits for "gryd_e2e_go<suffix>" after each
//   uninit <ms> | download-after <result> | threads-left <count> <ids>
// Steps: login USER PASS | auto | reports | logout | uuid | scenario USER PASS FOLDER.
// Exit code 0, or the failing step.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>
#include <mutex>
#include <string>
#include <vector>

#include "gryd_core.h"

namespace {

// Set by wmain before the library is loaded, so it is in place before the first callback can
// write.
std::wstring g_journal;
std::mutex g_lock;

// Called from the main thread and from the callback; the lock keeps their lines from mixing. The
// file is opened and closed for each line, so what was written is there even if the process dies
// later.
void Line(const std::wstring& text) {
    std::lock_guard<std::mutex> hold(g_lock);
    // The size includes the closing zero: "ab" gives 3 and a string of 2. An empty text gives 1, a
    // failed conversion 0, and both end up as an empty line.
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string bytes(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &bytes[0], n, nullptr, nullptr);
    bytes += "\n";
    // Append access writes at the end of the file, and the sharing flags let another process read
    // the journal during the run.
    HANDLE file = CreateFileW(g_journal.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
}

// Turns the events of the service into journal lines and into Windows events the steps wait for.
// It lives on the stack of wmain, in a scope that normally ends after uninitGrydCore and the
// release of the core.
class Callback final : public IGrydCoreCallback {
public:
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IGrydCoreCallback)) {
            *out = this;
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // Fixed counts, because the scope in wmain decides the lifetime and a Release must not destroy
    // the object.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP grydCoreEvent(int code, void* param) override {
        // For codes 101 to 104 the pointer itself is the number; for 151, 152 and 161 it points to
        // a record. Codes outside 101 to 104 are journalled with the value 0, so no address gets
        // into the file.
        const long long value = code >= 101 && code <= 104 ? static_cast<long long>(reinterpret_cast<INT_PTR>(param)) : 0;
        Line(L"event " + std::to_wstring(code) + L" " + std::to_wstring(value));
        if (code == 101 || code == 102) {
            // Stored before the signal, so that a step woken by the event reads this outcome and
            // not the previous one.
            last_ = static_cast<int>(value);
            SetEvent(code == 101 ? login_ : logout_);
        } else if (code == 103) {
            SetEvent(list_);
        } else if (code == 151 || code == 152) {
            const GrydOAuthRecord* r = static_cast<const GrydOAuthRecord*>(param);
            if (code == 151)
                Line(L"auth151 " + std::wstring(r->key) + L" " + std::wstring(r->callbackText));
            else
                Line(L"auth152 " + std::wstring(r->key) + L" " + std::to_wstring(r->result));
            SetEvent(auth_);
        } else if (code == 161) {
            const InfoPushRecord* r = static_cast<const InfoPushRecord*>(param);
            // Copied because the main thread uses the id after this call has returned. The length
            // comes from the BSTR, and a null one becomes an empty text.
            pushed_ = r->id ? std::wstring(r->id, SysStringLen(r->id)) : L"";
            Line(L"push " + pushed_ + L" " + (r->title ? std::wstring(r->title, SysStringLen(r->title)) : L""));
            SetEvent(push_);
        }
        return S_OK;
    }
    // True when the outcome came within a minute. A signal raised before the wait is kept, so a
    // fast answer is not missed.
    bool Wait(bool login) { return WaitForSingleObject(login ? login_ : logout_, 60000) == WAIT_OBJECT_0; }
    bool WaitFor(HANDLE event) { return WaitForSingleObject(event, 60000) == WAIT_OBJECT_0; }
    int last() const { return last_; }
    const std::wstring& pushed() const { return pushed_; }
    // Auto-reset: one wait uses up one signal, and two signals before a wait count as one. The
    // steps therefore wait after each request that shares an event.
    HANDLE list_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE auth_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE push_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);

private:
    HANDLE login_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE logout_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // Holds the outcome of the latest 101 or 102 event; -1 until the first one arrives.
    volatile int last_ = -1;
    std::wstring pushed_;
};

// Keeps a null string apart from an empty one in the journal.
std::wstring Text(BSTR b) { return b ? std::wstring(b, SysStringLen(b)) : L"(null)"; }

// The record starts zeroed, so fields the call leaves alone appear as 0 or (null). Its strings go
// back through freeLoginInfo, which must come after the last line that reads them.
void WriteInfo(IGrydAccount* account) {
    LoginInfoRecord r = {};
    account->getLoginInfo(&r);
    Line(L"info loggedIn " + std::to_wstring(r.loggedIn));
    Line(L"info savedLogin " + std::to_wstring(r.savedLogin));
    Line(L"info userName " + Text(r.userName));
    Line(L"info token " + Text(r.token));
    Line(L"info tokenSecret " + Text(r.tokenSecret));
    Line(L"info lwid " + Text(r.lwid));
    Line(L"info face " + Text(r.face));
    Line(L"info nickname " + Text(r.nickname));
    Line(L"info rank " + std::to_wstring(r.rank));
    account->freeLoginInfo(&r);
}

// Needs nothing but the loaded library. The export must be the same function by name and by
// ordinal 1, else the step ends with 60.
int Uuid(HMODULE module) {
    using GenUuidFn = int(WINAPI*)(char*, int*);
    auto byName = reinterpret_cast<GenUuidFn>(reinterpret_cast<void*>(GetProcAddress(module, "GenUUID")));
    auto byOrdinal = reinterpret_cast<GenUuidFn>(reinterpret_cast<void*>(GetProcAddress(module, MAKEINTRESOURCEA(1))));
    if (!byName || byName != byOrdinal) return 60;
    char buffer[64] = {};
    // The length goes in as the buffer size and comes back as the length of the text. The result
    // for 49 is just journalled; with 50 the call must return 1 and report 32 characters.
    int length = 49;
    Line(L"uuid49 " + std::to_wstring(byName(buffer, &length)));
    length = 50;
    if (byName(buffer, &length) != 1 || length != 32) return 61;
    std::wstring text(buffer, buffer + 32);
    Line(L"uuid " + text);
    return 0;
}

// Writes `what` and waits for the test's go (an auto-reset event of the scenario).
bool Handshake(const wchar_t* what) {
    wchar_t suffix[128] = {};
    GetEnvironmentVariableW(L"WARELOOM_GRYD_OBJECT_SUFFIX", suffix, 128);
    // Created or opened before the line is written, so a go given in answer to that line finds the
    // event. Being auto-reset, it serves the several handshakes of a scenario, one go for each.
    HANDLE go = CreateEventW(nullptr, FALSE, FALSE, (std::wstring(L"gryd_e2e_go") + suffix).c_str());
    Line(what);
    const bool ok = WaitForSingleObject(go, 120000) == WAIT_OBJECT_0;
    CloseHandle(go);
    return ok;
}

// Returns an empty list when the snapshot fails, which looks the same as finding no thread.
std::vector<DWORD> ThreadsOfProcess() {
    std::vector<DWORD> ids;
    // With this flag the snapshot holds the threads of the whole system, hence the test of the
    // owner process below.
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return ids;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ids.push_back(entry.th32ThreadID);
    CloseHandle(snapshot);
    return ids;
}

const wchar_t kIdA[] = L"7A2B0C4D-1111-4222-8333-944455556666";
const wchar_t kIdB[] = L"6A1E9F62-3C4B-4D8E-9F10-0123456789AB";
const wchar_t kIdC[] = L"0B7D3C1A-58E2-4F6B-A9C4-2D1E0F3B5A77";

// Shared by the main thread and the download thread. It belongs to wmain because the download can
// outlast Scenario. The result is read after the thread was joined; -1 means the call left it
// unset.
struct SlowDownload {
    IGrydAccount* account;
    std::wstring target;
    int result = -1;
};

DWORD WINAPI SlowDownloadThread(void* p) {
    SlowDownload* d = static_cast<SlowDownload*>(p);
    d->account->comparisonDownload(kIdB, d->target.c_str(), &d->result);
    // Gives back the reference that Scenario took for this thread.
    d->account->Release();
    return 0;
}

// The whole account scenario after an interactive login; `folder` holds the
// archive files (first.txt, save.7z, existing.bin) and gets the downloads.
int Scenario(IGrydCore* core, IGrydAccount* account, Callback& callback, const std::wstring& folder,
             HANDLE* slowThread, SlowDownload* slow) {
    // Uses up the list signal of the login, so that the later wait on the same event is answered
    // by the list requested there.
    if (!callback.WaitFor(callback.list_)) return 50;  // the list after the login
    // Covers a repeated request for one application, a second application and a delete. The return
    // values are not looked at; the journal and the test's go carry the step on.
    account->syncSoftware(kIdA, L"A_desk.lnk");
    account->syncSoftware(kIdA, L"A_desk.lnk");
    account->syncSoftware(kIdB, L"Demo_desk.lnk");
    account->deleteSyncedSoftware(kIdC, L"Second_desk.lnk");
    if (!Handshake(L"queued")) return 51;
    IGrydAccountReport* report = nullptr;
    if (account->QueryInterface(IID_IGrydAccountReport, reinterpret_cast<void**>(&report)) != S_OK) return 52;
    // The result is kept so that the interface is released on success and failure alike; the wait
    // for the list needs no reference to it.
    const HRESULT started = report->startSoftwareSync();
    report->Release();
    if (started != S_OK || !callback.WaitFor(callback.list_)) return 53;
    if (!Handshake(L"listed")) return 54;

    account->setClientStrings(L"small", L"kernel");
    if (account->sendClientInfo(nullptr) != S_OK || !callback.WaitFor(callback.push_)) return 55;
    // The id was stored by the push event, so this call has to follow the wait for it.
    account->markInfoShown(callback.pushed().c_str());

    // Events 151 and 152 signal the same handle, so the first wait must be over before the second
    // request is made.
    if (account->requestAuthorization(L"site", L"k1") != S_OK || !callback.WaitFor(callback.auth_)) return 56;
    // Success is 1 here, not S_OK as with the calls around it.
    if (account->completeAuthorization(L"k1") != 1 || !callback.WaitFor(callback.auth_)) return 57;
    WriteInfo(account);

    int count = -1, result = -1;
    if (account->getArchives(&count, &result) != S_OK) return 58;
    Line(L"archives " + std::to_wstring(count) + L" " + std::to_wstring(result));
    // Room for one record more than reported, and the same number is passed as capacity: with 2
    // archives there are 3 zeroed records, of which the loop reads 2.
    std::vector<ArchiveRecord> records(count > 0 ? count + 1 : 1, ArchiveRecord{});
    account->getArchiveList(count + 1, records.data(), &result);
    for (int i = 0; i < count; ++i) {
        Line(L"archive " + Text(records[i].appId) + L" " + Text(records[i].versionName));
        // The four strings of a record belong to the caller after the call; SysFreeString accepts
        // null.
        for (BSTR t : {records[i].appId, records[i].versionName, records[i].size, records[i].updateTime}) SysFreeString(t);
    }
    // The results of the three archive calls are written to the journal and do not end the
    // scenario, so one failing call does not hide the next.
    account->downloadArchive(kIdB, (folder + L"existing.bin").c_str(), &result);
    Line(L"download " + std::to_wstring(result));
    account->uploadArchive(kIdB, (folder + L"first.txt").c_str(), (folder + L"save.7z").c_str(), L"v 1", &result);
    Line(L"upload " + std::to_wstring(result));
    account->changeVersionName(kIdB, L"v 2", &result);
    Line(L"rename " + std::to_wstring(result));

    // Tear-down while a sync request, a queued run report and a slow download run.
    account->syncSoftware(kIdC, L"Second_desk.lnk");
    IGrydSandboxBridge* bridge = nullptr;
    if (core->QueryInterface(IID_IGrydSandboxBridge, reinterpret_cast<void**>(&bridge)) != S_OK) return 59;
    bridge->reportRunSoftware(kIdA);
    bridge->Release();
    // Taken before the thread exists. wmain releases its own reference before the tear-down,
    // possibly while the download is still inside the account.
    account->AddRef();
    slow->account = account;
    slow->target = folder + L"slow.bin";
    *slowThread = CreateThread(nullptr, 0, SlowDownloadThread, slow, 0, nullptr);
    if (!*slowThread) return 60;
    // Leaves the thread running on purpose: its handle goes back to wmain, which tears the service
    // down and joins it afterwards.
    if (!Handshake(L"tearing")) return 61;
    return 0;
}

}  // namespace

// Runs one step against a freshly loaded library. The first failure sets the exit code; once the
// account was obtained, the tear-down still runs and is journalled.
int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 100;
    const std::wstring step = argv[1];
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring folder = self;
    // Keeps the closing backslash, so names can be appended directly: a program in C:\t gives
    // "C:\t\".
    folder.resize(folder.find_last_of(L'\\') + 1);
    g_journal = folder + L"client_journal.txt";

    // With this flag the libraries gryd.dll depends on are looked for in its own folder first. It
    // needs a full path, which the folder provides.
    HMODULE module = LoadLibraryExW((folder + L"gryd.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module) return 1;
    if (step == L"uuid") return Uuid(module);
    auto entry = reinterpret_cast<GrydGetServiceFunc>(reinterpret_cast<void*>(GetProcAddress(module, "GrydGetService")));
    if (!entry) return 2;
    IGrydCore* core = nullptr;
    if (entry(IID_IGrydCore, reinterpret_cast<void**>(&core)) != S_OK) return 3;
    int result = 0;
    // The threads that exist before the service is initialised. The final count leaves them out,
    // so it shows what the service started and did not end.
    const std::vector<DWORD> before = ThreadsOfProcess();
    HANDLE slowThread = nullptr;
    SlowDownload slow;
    {
        Callback callback;
        core->initGrydCore(&callback, L"Wareloom", nullptr);
        IUnknown* unknown = nullptr;
        IGrydAccount* account = nullptr;
        if (core->getAccount(&unknown) != S_OK || !unknown) return 4;
        const HRESULT qi = unknown->QueryInterface(IID_IGrydAccount, reinterpret_cast<void**>(&account));
        // The first pointer is needed for the query alone and is released whether or not that
        // succeeded.
        unknown->Release();
        if (FAILED(qi)) return 5;
        // A start value that shows in the journal if the call does not set the count.
        unsigned count = 99;
        GrydAppInfo* apps = nullptr;
        const HRESULT desk = account->getDesktopApps(&count, &apps);
        Line(L"desktop " + std::to_wstring(count) + L" " + std::to_wstring(static_cast<long>(desk)));
        if (apps) account->freeAppInfoArray(apps);

        if (step == L"login" && argc >= 4) {
            // The conditions form a chain, so the first one that fails picks the code: 10 for a
            // refused call, 11 for no answer in time, 12 for an answer other than 0. The login
            // record is written in each case.
            if (account->login(argv[2], argv[3]) != S_OK) result = 10;
            else if (!callback.Wait(true)) result = 11;
            else if (callback.last() != 0) result = 12;
            WriteInfo(account);
            wchar_t suffix[128] = {};
            GetEnvironmentVariableW(L"WARELOOM_GRYD_OBJECT_SUFFIX", suffix, 128);
            // The login thread publishes right after it reported the outcome.
            const std::wstring mappingName = std::wstring(L"LW_LOGIN_INFO_{DCB885EC-D00E-4ec1-8A3A-3B38160B595A}") + suffix;
            HANDLE mapping = nullptr;
            // Tries up to 500 times with 20 ms between, about ten seconds. After a failed login
            // the loop is skipped and its code is kept.
            for (int i = 0; !result && !mapping && i < 500; ++i) {
                mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, mappingName.c_str());
                if (!mapping) Sleep(20);
            }
            if (!result && !mapping) result = 14;
            if (!result) {
                Line(L"published");
                // Manual-reset, unlike the event of Handshake, as this step waits once. If the
                // name already exists, CreateEventW opens that event and its kind stays as it was.
                // The mapping handle stays open during the wait, which keeps the mapping alive.
                HANDLE go = CreateEventW(nullptr, TRUE, FALSE, (std::wstring(L"gryd_e2e_go") + suffix).c_str());
                if (WaitForSingleObject(go, 60000) != WAIT_OBJECT_0) result = 13;
                CloseHandle(go);
            }
            if (mapping) CloseHandle(mapping);
        } else if (step == L"auto") {
            if (account->autoLogin() != S_OK) result = 20;
            else if (!callback.Wait(true)) result = 21;
            else if (callback.last() != 0) result = 22;
            WriteInfo(account);
        } else if (step == L"reports") {
            // Signed in from the saved login, then reports through the service's bridge.
            IGrydSandboxBridge* bridge = nullptr;
            // Either 40 or 41 is set when something is missing, so a result of 0 below also means
            // that the bridge pointer is valid.
            if (account->autoLogin() != S_OK || !callback.Wait(true) || callback.last() != 0) result = 40;
            else if (core->QueryInterface(IID_IGrydSandboxBridge, reinterpret_cast<void**>(&bridge)) != S_OK) result = 41;
            if (!result) {
                bridge->setReportText(L"Wareloom 1.0");
                for (const wchar_t* id : {L"6A1E9F62-3C4B-4D8E-9F10-0123456789AB", L"0B7D3C1A-58E2-4F6B-A9C4-2D1E0F3B5A77",
                                          L"7A2B0C4D-1111-4222-8333-944455556666"})
                    if (bridge->reportRunSoftware(id) != S_OK) result = 42;
                // The list mixes a comma, a semicolon and spaces as separators and ends in a
                // one-letter item.
                if (bridge->sendHeartbeat(L"6A1E9F62,0B7D3C1A; 7A2B0C4D x") != S_OK) result = 43;
                // Asks twice for the same address, so the journal holds two results to compare.
                // The address contains a space and a question mark, which need escaping when
                // carried inside another address.
                for (int i = 0; i < 2 && !result; ++i) {
                    BSTR url = nullptr;
                    if (account->getLoginJumpUrl(L"http://site.invalid/a b?c=1", &url) != S_OK || !url) result = 44;
                    else Line(L"jump " + Text(url));
                    // Also reached after a failure, where the pointer may still be null.
                    SysFreeString(url);
                }
                BSTR none = nullptr;
                if (account->getLoginJumpUrl(nullptr, &none) != S_OK || !none) result = 45;  // null counts as empty
                SysFreeString(none);
                // The report thread sends in pauses of two seconds: the test says when the
                // server has logged every report, and only then does this host close.
                Line(L"reported");
                wchar_t suffix[128] = {};
                GetEnvironmentVariableW(L"WARELOOM_GRYD_OBJECT_SUFFIX", suffix, 128);
                HANDLE go = CreateEventW(nullptr, TRUE, FALSE, (std::wstring(L"gryd_e2e_go") + suffix).c_str());
                if (WaitForSingleObject(go, 60000) != WAIT_OBJECT_0) result = 46;
                CloseHandle(go);
            }
            if (bridge) bridge->Release();
        } else if (step == L"scenario" && argc >= 5) {
            // Failing to sign in gives 70, while the codes from 50 to 61 come from the scenario
            // itself. The backslash is added because Scenario appends bare file names.
            if (account->login(argv[2], argv[3]) != S_OK || !callback.Wait(true) || callback.last() != 0) result = 70;
            else result = Scenario(core, account, callback, std::wstring(argv[4]) + L"\\", &slowThread, &slow);
        } else if (step == L"logout") {
            // Signs in from the saved login first, so that there is something to sign out of.
            // After the second wait, last() holds the outcome of the logout, as both events share
            // that field.
            if (account->autoLogin() != S_OK || !callback.Wait(true) || callback.last() != 0) result = 30;
            else if (account->logout() != S_OK) result = 31;
            else if (!callback.Wait(false)) result = 32;
            else if (callback.last() != 0) result = 33;
            WriteInfo(account);
        } else {
            // Also the result of a known step with too few arguments: login needs argc 4, counting
            // the program and the step.
            result = 101;
        }
        account->Release();
        const DWORD start = GetTickCount();
        core->uninitGrydCore();
        // The subtraction is unsigned, so the duration is right even if the tick counter wraps in
        // between.
        Line(L"uninit " + std::to_wstring(GetTickCount() - start));
        core->Release();
    }
    // Set by the scenario step alone. The join must come before slow.result is read and before the
    // library is unloaded, since the thread runs code inside it.
    if (slowThread) {
        // The download's transfer was ended by the tear-down; its thread returns now.
        WaitForSingleObject(slowThread, INFINITE);
        CloseHandle(slowThread);
        Line(L"download-after " + std::to_wstring(slow.result));
        std::wstring left;
        int count = 0;
        for (DWORD id : ThreadsOfProcess()) {
            bool old = false;
            // A thread found in the first snapshot is not counted. The download thread has been
            // joined by now and does not appear as left over.
            for (DWORD b : before) old |= b == id;
            if (!old && id != GetCurrentThreadId()) {
                ++count;
                left += L" " + std::to_wstring(id);
            }
        }
        Line(L"threads-left " + std::to_wstring(count) + left);
    }
    // Comes last, after the interfaces were released and the download thread has returned.
    FreeLibrary(module);
    return result;
}
