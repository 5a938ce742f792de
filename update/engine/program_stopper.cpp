/*
 * Finds the processes that hold files an update must replace, ends them as a settings table says,
 * and starts them again afterwards. LoadTable has to come first, since a process whose name has no
 * table entry is not recorded. AddLockedFile and AddDeferredFile collect paths, FindPrograms sorts
 * their holders into ui_, for the user to close, and ownStop_, which StopAndWait ends, and
 * RestartPrograms runs the start methods for both. Whatever cannot be settled while running sets
 * reboot_, which PromptText reads. Processes, services and windows are reached through
 * IStopperActions, so another implementation can stand in for the machine.
 */
#include "zellivx/program_stopper.h"

#include <shellapi.h>

#include <cstring>
#include <cwctype>

#include "zel/clock.h"
#include "zel/paths.h"
#include "zellivx/products.h"
#include "zellivx/session_log.h"
#include "zellivx/text_library.h"
#include "zellivx/zellive_impl.h"

namespace ZELUP {
namespace LOGICAL {

const wchar_t kUpdateServiceName[] = L"TqEUpSrv";
const wchar_t kUpdateServiceImage[] = L"tqeupsrv.exe";

namespace {
// FindPrograms compares these with the names in the UI map. A match does not take the program out
// of the map; it sets reboot_.
const wchar_t* const kProtectedNames[] = {L"system",       L"spoolsv.exe",  L"csrss.exe",    L"winlogon.exe",
                                          L"services.exe", L"lsass.exe",    L"ati2evxx.exe", L"svchost.exe",
                                          L"explorer.exe", L"iexplore.exe"};
// Bounds the id list FindHolders builds; processes met after the limit are left out of it.
constexpr size_t kMaxCandidates = 1024;
constexpr int kRetryPromptLimit = 10;
constexpr DWORD kFlashRateMs = 1000;
// Shared by every ProgramStopper in the process and untouched by Reset, so the limit counts
// prompts across passes.
int g_retryPrompts = 0;

// Table keys and the names handed to UiCheck and OwnStopCheck go through this, which lets exact
// map lookups ignore case.
std::wstring Lower(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(towlower(c));
    return text;
}

std::wstring Trim(const std::wstring& text) {
    const wchar_t* blanks = L" \t\r\n\v\f";
    size_t a = text.find_first_not_of(blanks);
    if (a == std::wstring::npos) return std::wstring();
    size_t b = text.find_last_not_of(blanks);
    // Both positions are inclusive: "  ab " gives a = 2 and b = 3, so the length is 2.
    return text.substr(a, b - a + 1);
}

// An empty prefix matches nothing. Without that test a product with an empty path would make every
// process a candidate in FindHolders.
bool BeginsNoCase(const std::wstring& text, const std::wstring& prefix) {
    return !prefix.empty() && text.size() >= prefix.size() && _wcsnicmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
}

// A name's first entry in a multimap already carries this id: nothing to add.
void AddOnce(Zel::ProcessNameMap* map, const std::wstring& name, DWORD id) {
    auto first = map->find(name);
    if (first != map->end() && first->second == id) return;
    map->emplace(name, id);
}

// A missing name and a name now held by another id both give false, which RestartMap takes to mean
// that the recorded process is gone.
bool FirstIdIs(const Zel::ProcessNameMap& map, const std::wstring& name, DWORD id) {
    auto first = map.find(name);
    return first != map.end() && first->second == id;
}

// The fallback keeps a prompt readable when the text library gives nothing for the id.
std::wstring TextOr(IStopperActions& actions, int id, const wchar_t* fallback) {
    std::wstring text = actions.Text(id);
    return text.empty() ? std::wstring(fallback) : text;
}
}  // namespace

// The whole word must match, in either case. An unknown or empty word gives kMethodNone, for which
// RunMethod does nothing.
int32_t MethodOfWord(const std::wstring& word) {
    static const struct {
        const wchar_t* word;
        int32_t value;
    } kWords[] = {{L"ui", kMethodUi},
                  {L"cmd", kMethodCmd},
                  {L"cmdsystem", kMethodCmdSystem},
                  {L"cmdidle", kMethodCmdIdle},
                  {L"servicestart", kMethodServiceStart},
                  {L"servicestop", kMethodServiceStop},
                  {L"killprocess", kMethodKillProcess},
                  {L"script", kMethodScript}};
    for (const auto& w : kWords)
        if (_wcsicmp(word.c_str(), w.word) == 0) return w.value;
    return kMethodNone;
}

int32_t AttributeOfWord(const std::wstring& word) {
    if (_wcsicmp(word.c_str(), L"ui") == 0) return kAttribUi;
    if (_wcsicmp(word.c_str(), L"arch") == 0) return kAttribArch;
    return 0;
}

// Packs the id into the first four bytes and the name behind it as 16-bit units, low byte first.
// Bytes not written stay zero from the memset. A name is cut at 259 units, the last of which lands
// in bytes 520 and 521.
void MakeScriptRecord(DWORD id, const std::wstring& fileName, uint8_t out[kScriptRecordSize]) {
    std::memset(out, 0, kScriptRecordSize);
    std::memcpy(out, &id, sizeof id);
    const size_t units = fileName.size() < 259 ? fileName.size() : 259;
    for (size_t i = 0; i < units; ++i) {
        const uint16_t u = static_cast<uint16_t>(fileName[i]);
        out[4 + 2 * i] = static_cast<uint8_t>(u);
        out[4 + 2 * i + 1] = static_cast<uint8_t>(u >> 8);
    }
}

// Splits a command from the table into a program path and its arguments. An empty program tells
// RunMethod to start nothing; that is the result for blank text, an unclosed % and an unknown
// product, and in the last two cases the arguments may still be filled. With a product A in
// "C:\A\", "%A%\bin\x.exe -q" becomes "C:\A\bin\x.exe" and "-q".
void ResolveCommand(IStopperActions& actions, const std::wstring& parameter, std::wstring* program,
                    std::wstring* arguments) {
    program->clear();
    arguments->clear();
    // CommandLineToArgvW answers an empty string with the path of the running executable, so going
    // on would start this very program.
    if (Trim(parameter).empty()) return;
    int count = 0;
    LPWSTR* words = CommandLineToArgvW(parameter.c_str(), &count);
    if (!words) return;
    std::wstring first = count > 0 ? words[0] : L"";
    std::wstring rest;
    for (int i = 1; i < count; ++i) {
        if (i > 1) rest += L' ';
        rest += words[i];
    }
    // The words live in one block, so a single call frees them, and only after each has been
    // copied into a string.
    LocalFree(words);
    *arguments = Trim(rest);

    if (!first.empty() && first[0] == L'%') {
        // The search starts at 1 to pass over the opening %. For "%A%\x.exe" it finds position 2,
        // so the product name is the one character between.
        const size_t close = first.find(L'%', 1);
        if (close == std::wstring::npos) return;
        std::wstring folder;
        if (!actions.ProductProgramPath(first.substr(1, close - 1), &folder)) return;
        std::wstring tail = first.substr(close + 1);
        // No separator is added when folder and tail are joined, so the product path has to bring
        // its own backslash and the tail must not bring a second one.
        if (!tail.empty() && tail[0] == L'\\') tail.erase(0, 1);
        *program = folder + tail;
    } else if (!first.empty() && Zel::IsRelativePath(first)) {
        *program = actions.RunningFolder() + first;
    } else {
        *program = first;
    }
}

// ---- the real machine ----

bool SystemStopperActions::ListProcessesByName(Zel::ProcessNameMap* out) { return Zel::ListProcessesByName(out) != 0; }
bool SystemStopperActions::ListProcessesByPath(Zel::ProcessNameMap* out) { return Zel::ListProcessesByPath(out) != 0; }
bool SystemStopperActions::FindProcessesUsingModules(const std::vector<DWORD>* ids,
                                                     const std::vector<std::wstring>& files, Zel::ProcessNameMap* out) {
    return Zel::FindProcessesUsingModules(ids, files, out) != 0;
}
bool SystemStopperActions::HasVisibleWindow(DWORD id) { return Zel::HasVisibleWindow(id) != 0; }
bool SystemStopperActions::IsFileInUse(const std::wstring& path) { return Zel::IsFileInUse(path) != 0; }
// A false result also covers a process that has already gone, as OpenProcess then fails.
// TerminateProcess returns before the process has fully ended, so success here does not mean its
// file is free yet; StopAndWait checks that.
bool SystemStopperActions::Terminate(DWORD id) {
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, id);
    if (!process) return false;
    const bool ok = TerminateProcess(process, static_cast<UINT>(-1)) != FALSE;
    CloseHandle(process);
    return ok;
}
bool SystemStopperActions::StartService(const std::wstring& name) {
    // Starts as null and is filled by the helper. It is closed below whether or not the service
    // started, so a failure leaks no handle.
    SC_HANDLE manager = nullptr;
    const bool ok = Zel::StartServiceAndWait(&manager, name.c_str()) != 0;
    if (manager) CloseServiceHandle(manager);
    return ok;
}
bool SystemStopperActions::StopService(const std::wstring& name) {
    SC_HANDLE manager = nullptr;
    const bool ok = Zel::StopServiceAndWait(&manager, name.c_str()) != 0;
    if (manager) CloseServiceHandle(manager);
    return ok;
}
// The program is started through the service's call interface, and without that interface the
// answer is false. Empty arguments go over as null here, while RunInCurrentSession passes the
// empty string.
bool SystemStopperActions::RunProgram(const std::wstring& program, const std::wstring& arguments) {
    IZelUpSrvCall* call = EngineLogging::ServiceCall();
    if (!call) return false;
    return SUCCEEDED(call->RunProgram(program.c_str(), arguments.empty() ? nullptr : arguments.c_str()));
}
bool SystemStopperActions::RunInCurrentSession(const std::wstring& program, const std::wstring& arguments) {
    IZelUpSrvCall* call = EngineLogging::ServiceCall();
    if (!call) return false;
    return SUCCEEDED(call->RunInCurrentSession(program.c_str(), arguments.c_str()));
}
bool SystemStopperActions::QueryFilter(const wchar_t* name, void* record) { return ZELUP::QueryFilter(name, record) != 0; }
bool SystemStopperActions::SetFilterValue(const wchar_t* name, const wchar_t* value) {
    return ZELUP::SetFilterValue(name, value) != 0;
}
void SystemStopperActions::FlashWindowsOf(DWORD id, DWORD rateMs) {
    // May live on the stack because EnumWindows makes all its callbacks before it returns.
    Zel::FlashProcessWindowsParam param = {id, rateMs, 1};
    EnumWindows(Zel::FlashProcessWindows, reinterpret_cast<LPARAM>(&param));
}
// On an unknown product *path keeps its old value, so callers must test the result first.
bool SystemStopperActions::ProductProgramPath(const std::wstring& productName, std::wstring* path) {
    ProductRecord record;
    if (!Products().FindProduct(productName, &record)) return false;
    *path = record.ProgramPath;
    return true;
}
// FindHolders uses these paths as prefixes to tell product processes from the rest.
std::vector<std::wstring> SystemStopperActions::ValidProgramPaths() {
    std::vector<ProductRecord> valid;
    Products().ValidProducts(&valid);
    std::vector<std::wstring> paths;
    for (const ProductRecord& r : valid) paths.push_back(r.ProgramPath);
    return paths;
}
std::wstring SystemStopperActions::RunningFolder() {
    std::wstring folder;
    Zel::GetProcessFolder(&folder);
    return folder;
}
// Lowered to match the keys of the UI map, where FindPrograms looks it up. Empty when the path or
// its name cannot be read.
std::wstring SystemStopperActions::RunningFileName() {
    std::wstring path, name;
    if (!Zel::GetProcessPath(&path) || !Zel::GetFileNameOfPath(path, &name)) return std::wstring();
    return Lower(name);
}
std::wstring SystemStopperActions::Text(int id) {
    std::wstring text;
    SessionLog::GetText(id, &text);
    return text;
}
std::wstring SystemStopperActions::TextByKey(const std::wstring& key) {
    std::wstring text;
    SessionLog::GetTextByKey(&text, key.c_str());
    return text;
}
void SystemStopperActions::Sleep(uint32_t ms) { Zel::Sleep(ms); }

// ---- the stopper ----

ProgramStopper::ProgramStopper(IStopperActions* actions) : actions_(actions ? *actions : system_) {}

int ProgramStopper::RetryPrompts() { return g_retryPrompts; }
void ProgramStopper::SetRetryPromptsForTests(int count) { g_retryPrompts = count; }

// Reads sections numbered from 1, so a count of 2 takes Reupdate1 and Reupdate2, and a missing
// count adds nothing. Entries are added to those already in the table, so a second call cannot
// change a name that is there.
void ProgramStopper::LoadTable(const Zel::IniText& settings) {
    const int count = Zel::GetInt(settings, L"ReupdateCount", L"TqEReupdate", 0);
    for (int i = 1; i <= count; ++i) {
        const std::wstring section = L"Reupdate" + std::to_wstring(i);
        auto text = [&](const wchar_t* key) {
            std::wstring value;
            Zel::GetText(section.c_str(), settings, key, L"", &value);
            return value;
        };
        ProgramEntry e;
        e.fileName = Lower(text(L"Filename"));
        e.endMethod = MethodOfWord(text(L"EndMethod"));
        e.startMethod = MethodOfWord(text(L"StartMethod"));
        e.endParam = text(L"EndParam");
        e.startParam = text(L"StartParam");
        e.descriptionKey = text(L"DescripId");
        e.attribute = AttributeOfWord(text(L"Attrib"));
        table_.emplace(e.fileName, e);  // the first entry of a name stays
        // Gives up the processor between entries, at the price of at least half a second for a
        // table of 50.
        actions_.Sleep(10);
    }
}

// Forgets what a pass found but keeps the table and both file sets, so the next FindPrograms
// searches for the same files. The demand for a reboot made by a flagged deferred file is dropped
// too.
void ProgramStopper::Reset() {
    reboot_ = deferredFlags_ = archChecked_ = false;
    std::lock_guard<std::mutex> hold(uiLock_);
    ui_.clear();
    ownStop_.clear();
}

void ProgramStopper::AddLockedFile(const std::wstring& path) { locked_.insert(Lower(path)); }

// One file with nonzero flags is enough to change how the whole deferred set is handled:
// FindPrograms then asks for a reboot and leaves the holders of deferred files alone.
void ProgramStopper::AddDeferredFile(const std::wstring& path, uint32_t flags) {
    deferred_.insert(Lower(path));
    if (flags) deferredFlags_ = true;
}

// Hands out a copy, so callers can loop without the lock. UiCheck takes the same non-recursive
// mutex, and calling it with the lock held would hang the thread.
Zel::ProcessNameMap ProgramStopper::UiPrograms() const {
    std::lock_guard<std::mutex> hold(uiLock_);
    return ui_;
}

// Drops a program without a word when the table does not list it or lists it with another
// attribute. The lock covers ui_ alone, so the table is searched before taking it.
void ProgramStopper::UiCheck(const std::wstring& name, DWORD id) {
    auto entry = table_.find(name);
    if (entry == table_.end() || entry->second.attribute != kAttribUi) return;
    std::lock_guard<std::mutex> hold(uiLock_);
    AddOnce(&ui_, name, id);
}

// The attribute is not looked at, so a program marked "ui" that shows no window is recorded here
// as well.
void ProgramStopper::OwnStopCheck(const std::wstring& name, DWORD id) {
    if (table_.find(name) == table_.end()) return;
    AddOnce(&ownStop_, name, id);
}

// Narrows the search to processes whose image lies under a valid product folder, then asks which
// of them have one of the files loaded. A failed listing, no product folders and no match all end
// alike, with a null id list.
void ProgramStopper::FindHolders(const std::set<std::wstring>& files, Zel::ProcessNameMap* out) {
    Zel::ProcessNameMap byPath;
    std::vector<DWORD> candidates;
    if (actions_.ListProcessesByPath(&byPath)) {
        const std::vector<std::wstring> roots = actions_.ValidProgramPaths();
        for (const auto& p : byPath) {
            if (candidates.size() >= kMaxCandidates) break;
            for (const std::wstring& root : roots)
                if (BeginsNoCase(p.first, root)) {
                    candidates.push_back(p.second);
                    // A process under two nested product folders must enter the list once, so the
                    // first matching root ends the inner loop.
                    break;
                }
        }
    }
    const std::vector<std::wstring> list(files.begin(), files.end());
    actions_.FindProcessesUsingModules(candidates.empty() ? nullptr : &candidates, list, out);
}

// Judges the holders of locked files one by one but those of deferred files as a group, then
// decides whether the UI programs can be closed by the user at all. Earlier finds stay in both
// maps until Reset.
void ProgramStopper::FindPrograms() {
    Zel::ProcessNameMap lockedHolders, deferredHolders;
    if (!locked_.empty()) FindHolders(locked_, &lockedHolders);
    if (!deferred_.empty()) FindHolders(deferred_, &deferredHolders);

    for (const auto& p : lockedHolders) {
        const std::wstring name = Lower(p.first);
        if (actions_.HasVisibleWindow(p.second))
            UiCheck(name, p.second);
        else
            OwnStopCheck(name, p.second);
    }
    // Applies even when no process holds a deferred file.
    if (deferredFlags_) {
        reboot_ = true;
    } else {
        // One windowed holder settles the group: if a.exe shows a window and b.exe does not, a.exe
        // goes to UiCheck and b.exe is not recorded. Only when no holder has a window are the
        // plain ones stopped from here.
        std::vector<std::pair<std::wstring, DWORD>> windowed, plain;
        for (const auto& p : deferredHolders)
            (actions_.HasVisibleWindow(p.second) ? windowed : plain).emplace_back(Lower(p.first), p.second);
        if (!windowed.empty())
            for (const auto& p : windowed) UiCheck(p.first, p.second);
        else
            for (const auto& p : plain) OwnStopCheck(p.first, p.second);
    }

    const Zel::ProcessNameMap ui = UiPrograms();
    for (const auto& p : ui)
        for (const wchar_t* name : kProtectedNames)
            if (_wcsicmp(p.first.c_str(), name) == 0) reboot_ = true;
    // The user cannot close the program that shows the prompt and then click retry in it, so its
    // own presence in the map calls for a reboot.
    if (!ui.empty() && ui.count(actions_.RunningFileName())) reboot_ = true;
}

// Runs one half of an entry: the end method and its parameter, or the start method and its own.
// Results of the actions are ignored, because StopAndWait judges success by whether files are
// still in use. The id matters to the kill and script methods only.
void ProgramStopper::RunMethod(const ProgramEntry& entry, bool ending, DWORD id) {
    const int32_t method = ending ? entry.endMethod : entry.startMethod;
    const std::wstring& parameter = ending ? entry.endParam : entry.startParam;
    switch (method) {
    case kMethodCmd:
    case kMethodCmdSystem: {
        std::wstring program, arguments;
        ResolveCommand(actions_, parameter, &program, &arguments);
        if (program.empty()) return;
        if (method == kMethodCmd)
            actions_.RunProgram(program, arguments);
        else
            actions_.RunInCurrentSession(program, arguments);
        return;
    }
    case kMethodServiceStop:
        // Works in one direction: "servicestop" as a start method does nothing, and neither does
        // "servicestart" as an end method.
        if (ending) actions_.StopService(parameter);
        return;
    case kMethodServiceStart:
        if (!ending) actions_.StartService(parameter);
        return;
    case kMethodKillProcess:
        // Not done when starting, since the recorded process may be gone by then and Windows may
        // have given its id to another one.
        if (ending) actions_.Terminate(id);
        return;
    // Runs for ending and starting alike. The record tells the script which process and file name
    // it is about.
    case kMethodScript: {
        uint8_t record[kScriptRecordSize];
        MakeScriptRecord(id, entry.fileName, record);
        actions_.QueryFilter(parameter.c_str(), record);
        return;
    }
    default:  // "ui", "cmdidle" and unknown words do nothing
        return;
    }
}

// Ends every recorded program, then waits only if one of their files is still in use. The wait is
// not cut short: with 5 seconds it sleeps five times, checks once more, and asks for a reboot if a
// file is still held.
void ProgramStopper::StopAndWait(uint32_t seconds) {
    for (const auto& p : ownStop_) {
        auto entry = table_.find(p.first);
        if (entry == table_.end()) continue;
        // The HasUIProcess value must be set before the first "arch" entry's end method runs.
        // archChecked_ keeps this to once until Reset.
        if (entry->second.attribute == kAttribArch && !archChecked_) {
            PublishUiState();
            archChecked_ = true;
        }
        RunMethod(entry->second, true, p.second);
    }
    auto anyRunning = [&] {
        // Looks at the file in the running folder, not at the recorded id, so a program that came
        // back under a new id still counts.
        for (const auto& p : ownStop_)
            if (actions_.IsFileInUse(actions_.RunningFolder() + p.first)) return true;
        return false;
    };
    if (!anyRunning()) return;
    for (uint32_t i = 0; i < seconds; ++i) actions_.Sleep(1000);
    if (anyRunning()) reboot_ = true;
}

// Adds running UI programs to ui_, where PromptText and RestartPrograms will meet them too. The
// published answer tells whether this call added any: growing from 2 entries to 3 gives "true",
// while staying at 2 gives "false" although UI programs are known.
void ProgramStopper::PublishUiState() {
    Zel::ProcessNameMap running;
    actions_.ListProcessesByName(&running);
    const size_t before = UiPrograms().size();
    for (const auto& p : running) UiCheck(Lower(p.first), p.second);
    hasUi_ = UiPrograms().size() > before;
    actions_.SetFilterValue(L"HasUIProcess", hasUi_ ? L"true" : L"false");
}

void ProgramStopper::RestartMap(const Zel::ProcessNameMap& programs, const Zel::ProcessNameMap& running) {
    for (const auto& p : programs) {
        // The same id means the program was never ended, so starting it would give a second
        // instance. A new id under the same name does not count as still running.
        if (FirstIdIs(running, p.first, p.second)) continue;
        auto entry = table_.find(p.first);
        if (entry == table_.end()) continue;
        RunMethod(entry->second, false, p.second);
    }
}

// False means the process list could not be read and nothing was started. Failures of single start
// methods do not show in the result.
bool ProgramStopper::RestartPrograms() {
    Zel::ProcessNameMap running;
    if (!actions_.ListProcessesByName(&running)) return false;
    if (running.find(kUpdateServiceImage) == running.end()) {
        actions_.StartService(kUpdateServiceName);
        actions_.Sleep(100);
    }
    // Both maps are compared with the list taken at the top, before any start method ran.
    if (!ownStop_.empty()) RestartMap(ownStop_, running);
    const Zel::ProcessNameMap ui = UiPrograms();
    if (!ui.empty()) RestartMap(ui, running);
    return true;
}

// Picks one of three texts in this order: the programs to close, the need for a reboot, a plain
// retry. The list wins even when reboot_ is set. A call that returns the retry text also raises
// the counter, so call it once for each prompt shown.
std::wstring ProgramStopper::PromptText() {
    const Zel::ProcessNameMap ui = UiPrograms();
    if (!ui.empty()) {
        std::wstring text = TextOr(actions_, 1272,
                                   L"Please stop the following programmes, then click retry to continue update:");
        text += L"\n";
        int number = 1;
        for (const auto& p : ui) {
            std::wstring shown;
            auto entry = table_.find(p.first);
            if (entry != table_.end() && !entry->second.descriptionKey.empty())
                shown = actions_.TextByKey(entry->second.descriptionKey);
            // The text library can answer with the literal "Not Found", which must not reach the
            // user; the file name is shown in its place.
            if (shown.empty() || shown == L"Not Found") shown = p.first;
            // U+3001 is the ideographic comma, which separates the running number from the name.
            text += L"    " + std::to_wstring(number++) + L"\x3001" + shown + L"\n";
        }
        text += L"\n" + actions_.Text(1273);
        return text;
    }
    // Counting from zero, ten calls return the retry text and the eleventh returns the reboot
    // text.
    if (reboot_ || g_retryPrompts >= kRetryPromptLimit) return TextOr(actions_, 1270, L"update need reboot!");
    ++g_retryPrompts;
    return TextOr(actions_, 1271, L"update need retry!");
}

void ProgramStopper::Flash() {
    flashed_ = true;
    // A copy, so that a pass rebuilding the map on the stage's thread is never met half-way,
    // and no lock is held while windows are flashed.
    const Zel::ProcessNameMap ui = UiPrograms();
    for (const auto& p : ui) actions_.FlashWindowsOf(p.second, kFlashRateMs);
}

}  // namespace LOGICAL
}  // namespace ZELUP
