/*
 * Works out which catalogue items are installed and which have a different version on offer,
 * reports them to the callback and keeps them in installed_ and updates_. Install, uninstall and
 * launch requests go on to the client. Initialize comes first, since it opens the cache database
 * and fetches the catalogue connection the checks query. The update check and the cache writers
 * use the lists, so they follow the installed checks. listsLock_ guards the lists and the callback
 * pointer; checkLock_ lets one thread at a time run the virtual check.
 */
#include "soft_checker.h"
#include "catalogue_engine.h"
#include "com_ptr.h"
#include "section_lock.h"
#include "sql_statement.h"
#include "engine_clock.h"
#include "engine_log.h"
#include "lw_caller.h"
#include "machine_registry.h"
#include "machine_value_path.h"
#include "soft_iterator.h"
#include <sqlite3.h>
#include <algorithm>

namespace {

#define LOG1(...) EngineLog::GetInstance()->Write(1, __VA_ARGS__)

// CheckVirtualInstalled gives up after 300 failed tries with a pause of 200 after each, 60000 in
// all in the unit of the clock's Sleep.
constexpr int kLockTries = 300;
constexpr DWORD kLockPause = 200;
constexpr size_t kMaxProgramPath = 259;  // what a 260-character buffer holds

// Returns nothing about the outcome, so callers cannot tell a drop that removed a table from one
// that found none.
void Execute(sqlite3* db, const wchar_t* sql) {
    SqlStatement statement(db, sql);
    statement.Run();
}

// One row for a callback, destroyed when the call returns.
class CallbackRow {
public:
    // If the allocator or the row cannot be had, row_ stays null: Set then does nothing and Get
    // returns null, which callers test before they call back.
    CallbackRow() {
        IMalloc* allocator = nullptr;
        if (SUCCEEDED(CoGetMalloc(1, &allocator)) && allocator) {
            row_ = CSoftIterator::Create(allocator);
            allocator->Release();
        }
    }
    ~CallbackRow() { CSoftIterator::Destroy(row_); }
    CallbackRow(const CallbackRow&) = delete;
    CallbackRow& operator=(const CallbackRow&) = delete;
    CallbackRow& Set(const wchar_t* column, const std::wstring& value) {
        if (row_) row_->Set(column, value);
        return *this;
    }
    IUnknown* Get() const { return static_cast<ISoftIterator*>(row_); }

private:
    CSoftIterator* row_ = nullptr;
};

// The program file a setup item's exepath names: "HKEY_LOCAL_MACHINE\key\path\value".
// Other roots count as not installed: a value under HKEY_CURRENT_USER is anyone's to write.
bool SetupProgramPath(const std::wstring& exepath, std::wstring* program) {
    std::wstring keyPath, value;
    // For example HKEY_LOCAL_MACHINE\SOFTWARE\App\Path reads the value Path under SOFTWARE\App. A
    // value that exists but is empty names no program and counts as a failure.
    if (!SplitMachineValuePath(exepath, &keyPath, &value)) return false;
    return ReadMachineString(keyPath, value.c_str(), program, kMaxProgramPath) && !program->empty();
}

CLWCaller* Client() { return CLWCaller::GetInstance(); }

}  // namespace

// Initialize appends the file name directly, so a folder passed in must end with a backslash, as
// the default does.
CSoftCheckerD::CSoftCheckerD(const std::wstring& databaseFolder)
    : databaseFolder_(databaseFolder.empty() ? HostProgramFolder() + L"SoftData\\" : databaseFolder) {
    InitializeCriticalSection(&checkLock_);
    InitializeCriticalSection(&listsLock_);
}

// UnInitialize runs first because it detaches Progress from the client, and Progress takes
// listsLock_; the locks must outlast that.
CSoftCheckerD::~CSoftCheckerD() {
    UnInitialize();
    DeleteCriticalSection(&listsLock_);
    DeleteCriticalSection(&checkLock_);
}

// May be called again: an open database is kept, while the progress function and the catalogue
// connection are set afresh.
void CSoftCheckerD::Initialize() {
    if (CLWCaller* client = Client()) client->SetProgressFunction(&CSoftCheckerD::Progress, this);
    if (!db_) {
        databasePath_ = databaseFolder_ + L"loomcdb";
        CreateDirectoryW(databaseFolder_.c_str(), nullptr);
        // Unless memory ran out, SQLite hands back a handle even when opening fails, and that
        // handle must still be closed.
        if (sqlite3_open16(databasePath_.c_str(), &db_) != SQLITE_OK && db_) {
            sqlite3_close(db_);
            db_ = nullptr;
        }
        // Page size and encoding shape a database that is still empty; on an existing file these
        // statements do not convert anything.
        Execute(db_, L"PRAGMA page_size=8192;");
        // Commits do not wait for the disk, which suits tables that the Make methods rebuild from
        // the lists.
        Execute(db_, L"PRAGMA synchronous=OFF;");
        Execute(db_, L"PRAGMA encoding = \"UTF-16\";");
    }
    catalogue_ = PublishedCatalogueConnection();
}

void CSoftCheckerD::UnInitialize() {
    // The client must not call into a checker that is gone.
    if (CLWCaller* client = CLWCaller::ExistingInstance()) client->ClearProgressFunction(this);
    if (db_) {
        sqlite3_close(db_);
        db_ = nullptr;
    }
    // Borrowed, not owned: the connection is only forgotten here, while db_ above is closed.
    catalogue_ = nullptr;
}

void CSoftCheckerD::SetCallBack(IShelvantCallBack* callback) {
    {
        // Held just for the assignment, so the client is called without listsLock_.
        SectionLock hold(&listsLock_);
        callback_ = callback;
    }
    if (CLWCaller* client = Client()) client->SetCallBack(callback);
}

// Only the pointer is read under the lock; the calls through it are made afterwards, so no
// callback runs with listsLock_ held.
IShelvantCallBack* CSoftCheckerD::Callback() {
    SectionLock hold(&listsLock_);
    return callback_;
}

// Returns a copy, so callers can loop over it while Progress or an uninstall changes the list.
std::vector<std::wstring> CSoftCheckerD::Installed() {
    SectionLock hold(&listsLock_);
    return installed_;
}

std::vector<UpdateRecord> CSoftCheckerD::Updates() {
    SectionLock hold(&listsLock_);
    return updates_;
}

// --- requests ------------------------------------------------------------------------------

long CSoftCheckerD::InstallSoft(const wchar_t* id) {
    CLWCaller* client = Client();
    return client ? client->InstallApp(id) : E_FAIL;
}

long CSoftCheckerD::ReInstallSoft(const wchar_t* id) {
    CLWCaller* client = Client();
    if (!client) return E_FAIL;
    // The result is not looked at: the install is requested even if nothing could be removed.
    client->DeleteApp(id);
    return client->InstallApp(id);
}

long CSoftCheckerD::UpdateSoft(const wchar_t* id) {
    CLWCaller* client = Client();
    if (!client) return E_FAIL;
    const long result = client->UpdateApp(id);
    // Once the client accepts the update, the pending record goes but the item stays in
    // installed_. A nonzero result leaves both lists alone.
    if (result == 0 && id) ForgetInstalled(id, false);
    return result;
}

long CSoftCheckerD::StopInstall(const wchar_t* id) {
    CLWCaller* client = Client();
    return client ? client->StopApp(id) : E_FAIL;
}

long CSoftCheckerD::UnInstallSoft(const wchar_t* id) {
    CLWCaller* client = Client();
    if (!client) return E_FAIL;
    const long result = client->DeleteApp(id);
    if (result == 0 && id) ForgetInstalled(id, true);
    return result;
}

long CSoftCheckerD::LaunchSoft(const wchar_t* id, const wchar_t* target) {
    CLWCaller* client = Client();
    return client ? client->RunApp(id, target) : E_FAIL;
}

// Removes every entry with this id, not just the first, because the lists are appended to without
// a search for duplicates.
void CSoftCheckerD::ForgetInstalled(const std::wstring& id, bool alsoInstalled) {
    SectionLock hold(&listsLock_);
    if (alsoInstalled) installed_.erase(std::remove(installed_.begin(), installed_.end(), id), installed_.end());
    updates_.erase(std::remove_if(updates_.begin(), updates_.end(),
                                  [&](const UpdateRecord& r) { return r.softid == id; }),
                   updates_.end());
}

// --- checks --------------------------------------------------------------------------------

int CSoftCheckerD::CheckVirtualInstalled() {
    // Returns -1 without a catalogue or when the lock stays busy, and 0 when the check has run now
    // or earlier.
    if (!catalogue_) return -1;
    EngineClock& clock = CurrentEngineClock();
    bool free = false;
    for (int attempt = 0; attempt < kLockTries && !free; ++attempt) {
        // Only probes whether the lock is free and gives it back at once; the lock for the work
        // itself is taken after the loop.
        if (TryEnterCriticalSection(&checkLock_)) {
            LeaveCriticalSection(&checkLock_);
            free = true;
        } else {
            clock.Sleep(kLockPause);
        }
    }
    if (!free) {
        LOG1(L"CSoftCheckerD::_CheckVInstall() Occur Dead Lock.");
        return -1;
    }
    SectionLock check(&checkLock_);
    // Tested with the lock held: a thread that waited while another ran the check must not report
    // and list the same items again.
    if (virtualDone_) return 0;
    // The ids are gathered first, so the query has ended before the client or a callback is
    // called.
    std::vector<std::wstring> ids;
    {
        SqlStatement query(catalogue_, L"select distinct softid from soft where filetype = 'v';");
        while (query.Step()) ids.push_back(query.Text(0));
    }
    CLWCaller* client = Client();
    for (const auto& id : ids) {
        IShelvantCallBack* callback = Callback();
        if (!client || !callback || !client->IsAppInstalled(id.c_str())) continue;
        LOG1(L"CSoftCheckerD::_CheckVInstall Check <%ls> Installed.", id.c_str());
        wlcom::Bstr text(id.c_str());
        callback->CBInstalled(text.Get());
        // Taken after the callback and released at the end of each pass, so it covers only this
        // append.
        SectionLock hold(&listsLock_);
        installed_.push_back(id);
    }
    virtualDone_ = true;
    return 0;
}

int CSoftCheckerD::CheckSetupInstalled() {
    if (!catalogue_) return -1;
    // A repeated call neither reports nor lists the items a second time.
    if (setupDone_) return 0;
    std::vector<std::pair<std::wstring, std::wstring>> rows;
    {
        SqlStatement query(catalogue_, L"select softid,exepath from soft where filetype = 'n';");
        while (query.Step()) rows.emplace_back(query.Text(0), query.Text(1));
    }
    for (const auto& row : rows) {
        std::wstring program;
        if (!SetupProgramPath(row.second, &program)) continue;
        // Being able to open the file for reading is the test for installed. Only read sharing is
        // offered, so a file that another process has open for writing fails it too.
        HANDLE file = CreateFileW(program.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) continue;
        CloseHandle(file);
        LOG1(L"CSoftCheckerD::_CheckRInstall Check <%ls> Installed.", row.first.c_str());
        if (IShelvantCallBack* callback = Callback()) {
            wlcom::Bstr text(row.first.c_str());
            callback->CBInstalled(text.Get());
        }
        // Unlike in the virtual check, the item is recorded even when no callback is set.
        SectionLock hold(&listsLock_);
        installed_.push_back(row.first);
    }
    setupDone_ = true;
    return 0;
}

void CSoftCheckerD::CheckAllInstalled() {
    if (!virtualDone_) CheckVirtualInstalled();
    CheckSetupInstalled();
}

bool CSoftCheckerD::CheckOneInstalled(const wchar_t* id) {
    // An empty id asks for the full check and is answered with true whatever that finds. Any other
    // id is put to the client alone; the lists and the registry are not consulted.
    if (!id || !*id) {
        CheckAllInstalled();
        return true;
    }
    CLWCaller* client = Client();
    return client && client->IsAppInstalled(id) != 0;
}

// Sends each entry of the installed list through CBUnInstalled, as a row with only softid set.
// Checks not yet marked done run first, so the list is filled.
void CSoftCheckerD::CheckAllUnInstall() {
    if (!virtualDone_) CheckVirtualInstalled();
    if (!setupDone_) CheckSetupInstalled();
    IShelvantCallBack* callback = Callback();
    if (!callback) return;
    for (const auto& id : Installed()) {
        CallbackRow row;
        row.Set(L"softid", id);
        if (row.Get()) callback->CBUnInstalled(row.Get());
    }
}

// Drops lowercase letters first, then uppercase ones: vV1.2 gives 1.2, but Vv1.2 gives v1.2. A
// text of prefixes alone becomes empty, which CheckAllUpdate takes as no version.
std::wstring CSoftCheckerD::StripVersionPrefix(const std::wstring& version) {
    size_t start = 0;
    while (start < version.size() && version[start] == L'v') ++start;
    while (start < version.size() && version[start] == L'V') ++start;
    return version.substr(start);
}

void CSoftCheckerD::CheckAllUpdate() {
    CLWCaller* client = Client();
    for (const auto& id : Installed()) {
        // Without a client the version is empty, and the item is skipped below.
        const std::wstring installed = StripVersionPrefix(client ? client->ReadAppInfo(id.c_str()) : std::wstring());
        std::wstring name, newest;
        {
            SqlStatement query(catalogue_, L"select softname, newv from soft where softid = ?;");
            if (query) {
                query.Bind(1, id);
                if (query.Step()) {
                    name = query.Text(0);
                    newest = query.Text(1);
                }
            }
        }
        newest = StripVersionPrefix(newest);
        // Versions are compared as text for difference, not for order: v1.2 and 1.2 match after
        // stripping, while 1.2 and 1.2.0 count as an update.
        if (installed.empty() || newest.empty() || installed == newest) continue;
        if (IShelvantCallBack* callback = Callback()) {
            CallbackRow row;
            row.Set(L"softid", id).Set(L"name", name).Set(L"update", L"").Set(L"curv", installed).Set(L"newv", newest);
            if (row.Get()) callback->CBUpdated(row.Get());
        }
        // Recorded with or without a callback, so that MakeUpdateCache can store it.
        SectionLock hold(&listsLock_);
        updates_.push_back(UpdateRecord{id, name, L"", installed, newest});
    }
}

// --- caches --------------------------------------------------------------------------------

void CSoftCheckerD::CheckAllInstalledCache() {
    IShelvantCallBack* callback = Callback();
    std::vector<std::wstring> ids;
    {
        // Reads what MakeInstallCache stored, not the current lists. The grouping yields an id
        // once even if the table holds it twice.
        SqlStatement query(db_, L"select * from installcache group by softid;");
        while (query.Step()) ids.push_back(query.Text(0));
    }
    if (!callback) return;
    for (const auto& id : ids) {
        wlcom::Bstr text(id.c_str());
        callback->CBInstalledCache(text.Get());
    }
}

void CSoftCheckerD::CheckAllUpdateCache() {
    IShelvantCallBack* callback = Callback();
    std::vector<UpdateRecord> records;
    {
        SqlStatement query(db_, L"select * from updatecache group by softid;");
        // The positions follow the column order in which MakeUpdateCache creates the table, so the
        // two must change together.
        while (query.Step())
            records.push_back(UpdateRecord{query.Text(0), query.Text(1), query.Text(2), query.Text(3), query.Text(4)});
    }
    if (!callback) return;
    for (const auto& r : records) {
        CallbackRow row;
        row.Set(L"softid", r.softid).Set(L"name", r.name).Set(L"date", r.date).Set(L"curv", r.curv).Set(L"newv", r.newv);
        if (row.Get()) callback->CBUpdatedCache(row.Get());
    }
}

void CSoftCheckerD::MakeInstallCache() {
    const std::vector<std::wstring> ids = Installed();
    // Dropped before the test for an empty list, so that ids from an earlier run are not replayed
    // when nothing is installed now.
    Execute(db_, L"drop table installcache;");
    if (ids.empty()) return;
    Execute(db_, L"create table installcache(softid);");
    // One transaction around the inserts makes SQLite commit once instead of once per row.
    Execute(db_, L"begin;");
    for (const auto& id : ids) {
        SqlStatement insert(db_, L"insert into installcache values (?);");
        if (!insert) continue;
        insert.Bind(1, id);
        insert.Run();
    }
    Execute(db_, L"commit;");
}

void CSoftCheckerD::MakeUpdateCache() {
    const std::vector<UpdateRecord> records = Updates();
    // As with the install cache, an empty list leaves no table behind.
    Execute(db_, L"drop table updatecache;");
    if (records.empty()) return;
    Execute(db_, L"create table updatecache(softid,name,date,curv,newv);");
    Execute(db_, L"begin;");
    for (const auto& r : records) {
        SqlStatement insert(db_, L"insert into updatecache values (?,?,?,?,?);");
        if (!insert) continue;
        // Parameters are numbered from 1, while the result columns passed to Text start at 0.
        insert.Bind(1, r.softid);
        insert.Bind(2, r.name);
        insert.Bind(3, r.date);
        insert.Bind(4, r.curv);
        insert.Bind(5, r.newv);
        insert.Run();
    }
    Execute(db_, L"commit;");
}

// Called by the client, with the checker that Initialize registered as context. Returns the
// callback's answer, 0 when no callback is set, and -1 for a null context or id.
long CSoftCheckerD::Progress(const wchar_t* id, double percent, void* context) {
    auto* checker = static_cast<CSoftCheckerD*>(context);
    if (!checker || !id) return -1;
    long answer = 0;
    if (IShelvantCallBack* callback = checker->Callback()) {
        wlcom::Bstr text(id);
        callback->CBProgress(text.Get(), percent, &answer);
    }
    // Exactly 100.0 marks a finished install; 99.9 does not. The id then joins the list without
    // another check.
    if (percent == 100.0) {
        SectionLock hold(&checker->listsLock_);
        checker->installed_.push_back(id);
    }
    return answer;
}
