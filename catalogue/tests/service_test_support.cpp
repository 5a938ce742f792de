#include "service_test_support.h"
#include "engine_log.h"
#include "lw_caller.h"
#include "registry.h"
#include "soft_iterator.h"
#include "test_env.h"

namespace svctest {

void VirtualClock::Sleep(DWORD ms) {
    now_ += ms;
    ::Sleep(0);
}

// A handle that is already signalled returns without moving the clock, and ms of 0 is a plain
// poll. Otherwise the full length is charged at once, even if a handle becomes signalled during
// the short real sleep: a 200 ms wait adds 200 either way.
DWORD VirtualClock::WaitAny(const HANDLE* handles, DWORD count, DWORD ms) {
    const DWORD now = WaitForMultipleObjects(count, handles, FALSE, 0);
    if (now != WAIT_TIMEOUT || ms == 0) return now;
    now_ += ms;
    ::Sleep(1);  // lets other threads run, as a real wait would
    return WaitForMultipleObjects(count, handles, FALSE, 0);
}

STDMETHODIMP RecordingCallback::QueryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IShelvantCallBack)) {
        *out = static_cast<IShelvantCallBack*>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP RecordingCallback::CBProgress(BSTR id, double percent, LONG* answer) {
    wchar_t text[32];
    _snwprintf(text, 32, L"%g", percent);
    // _snwprintf writes no terminator when the text fills the buffer.
    text[31] = 0;
    if (answer) *answer = progressAnswer;
    return Note(L"CBProgress " + Text(id) + L" " + text);
}

STDMETHODIMP RecordingCallback::CBInstallResult(BSTR id, LONG success, LONG error) {
    // Note takes and frees lock_ itself, and std::mutex is not recursive, so it has to run before
    // the lock below. This order also puts the line in calls_ before results_ counts it, so a test
    // woken by WaitForResults finds it there.
    Note(L"CBInstallResult " + Text(id) + L" " + std::to_wstring(success) + L" " + std::to_wstring(error));
    std::lock_guard<std::mutex> hold(lock_);
    ++results_;
    changed_.notify_all();
    return S_OK;
}

std::wstring RecordingCallback::RowText(IUnknown* row) {
    // The static casts check nothing: the row must be the engine's own object and not a proxy.
    // Null stays null through both.
    auto* soft = static_cast<CSoftIterator*>(static_cast<ISoftIterator*>(row));
    if (!soft) return L"(null)";
    std::wstring out;
    for (const wchar_t* column : {L"softid", L"name", L"date", L"curv", L"newv"}) {
        // The bar depends on text already gathered, so empty leading columns leave no mark, while
        // empty later ones do: a row with just softid {A} gives "{A}||||".
        if (!out.empty()) out += L"|";
        out += soft->Value(column);
    }
    return out;
}

HRESULT RecordingCallback::Note(const std::wstring& call) {
    std::lock_guard<std::mutex> hold(lock_);
    calls_.push_back(call);
    return S_OK;
}

std::vector<std::wstring> RecordingCallback::Calls() {
    std::lock_guard<std::mutex> hold(lock_);
    return calls_;
}

bool RecordingCallback::WaitForResults(size_t count, DWORD ms) {
    std::unique_lock<std::mutex> hold(lock_);
    // results_ counts from construction and is not reset, so waiting for one more result after the
    // first means asking for 2.
    return changed_.wait_for(hold, std::chrono::milliseconds(ms), [&] { return results_ >= count; });
}

GrydStandIn::GrydStandIn() {
    folder_ = GRYD_STANDIN_FOLDER;
    if (folder_.back() != L'\\') folder_ += L'\\';
    SetEnvironmentVariableW(L"WARELOOM_GRYD_JOURNAL", (temp_ / L"journal.txt").c_str());
    SetEnvironmentVariableW(L"WARELOOM_GRYD_SCRIPT", nullptr);
}

GrydStandIn::~GrydStandIn() {
    SetEnvironmentVariableW(L"WARELOOM_GRYD_JOURNAL", nullptr);
    SetEnvironmentVariableW(L"WARELOOM_GRYD_SCRIPT", nullptr);
}

void GrydStandIn::Script(const std::string& lines) {
    // Binary mode keeps "\n" from becoming "\r\n" in the script.
    const std::wstring path = temp_ / L"script.txt";
    FILE* f = _wfopen(path.c_str(), L"wb");
    if (f) {
        fwrite(lines.data(), 1, lines.size(), f);
        fclose(f);
    }
    SetEnvironmentVariableW(L"WARELOOM_GRYD_SCRIPT", path.c_str());
}

std::vector<std::string> GrydStandIn::Journal() const {
    std::string bytes;
    wltest::ReadWholeFile(temp_ / L"journal.txt", &bytes);
    std::vector<std::string> lines;
    size_t start = 0;
    // Text after the last line feed is left out, so a line still being written is not returned.
    for (size_t end; (end = bytes.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(bytes.substr(start, end - start));
    return lines;
}

std::vector<std::string> GrydStandIn::JournalLines(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& line : Journal())
        if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
    return out;
}

MachineKey::MachineKey(std::wstring path) : path_(std::move(path)) {
    // Values left by an aborted run would otherwise be taken for this test's own.
    wlcom::DeleteKeyTree(HKEY_LOCAL_MACHINE, path_.c_str());
}

MachineKey::~MachineKey() { wlcom::DeleteKeyTree(HKEY_LOCAL_MACHINE, path_.c_str()); }

bool MachineKey::Set(const wchar_t* name, const std::wstring& value) const {
    wlcom::RegKey key;
    return key.Create(HKEY_LOCAL_MACHINE, path_.c_str()) == ERROR_SUCCESS &&
           key.SetString(name, value.c_str()) == ERROR_SUCCESS;
}

void ProvideGameLibrary(const cattest::ProgramFolder& program, const MachineKey& product) {
    cattest::CopyTo(cattest::SamplePath(L"gamelib.dat"), program.Data(L"gamelib.dat"));
    product.Set(L"ProgramPath", program.root.Path());
}


// The members are constructed before SetUp runs, so product has already emptied its key when
// ProvideGameLibrary writes ProgramPath there.
void ServiceTest::SetUp() {
    CoInitialize(nullptr);
    CLWCaller::SetServiceFolder(standIn.Folder());
    ProvideGameLibrary(program, product);
}

void ServiceTest::TearDown() {
    CLWCaller::ReleaseInstance();
    EngineLog::DestroyInstance();
    CoUninitialize();
}

}  // namespace svctest
