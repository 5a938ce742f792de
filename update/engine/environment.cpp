/*
 * Holds the engine's shared settings in four objects built on first use, and fills them for a run.
 * ResetRunSwitches clears the last run's values, FillFolders then works out the folders, and
 * LoadDatSettings reads zellive.dat from below the engine folder. ResourceLists takes language and
 * OEM files apart from the rest: Sort collects source and target pairs while files are handled,
 * Copy puts them in place later, and Clear empties the lists.
 */
#include "zellivx/environment.h"
#include "zellivx/apply_files.h"

#include <shlobj.h>

#include "zel/checksum.h"
#include "zel/paths.h"
#include "zel/registry.h"
#include "zel/streams.h"

namespace ZELUP {

UpdateEnvironment& Environment() {
    static UpdateEnvironment env;
    return env;
}
ZelliveDatSettings& DatSettings() {
    static ZelliveDatSettings settings;
    return settings;
}
ProductSelection& Selection() {
    static ProductSelection selection;
    return selection;
}
ResourceLists& Resources() {
    static ResourceLists lists;
    return lists;
}

namespace EnvironmentWork {
namespace {
std::wstring g_engineFolderOverride;

std::wstring WithBackslash(std::wstring text) {
    Zel::EnsureTrailingBackslash(&text);
    return text;
}
}  // namespace

// The folders are cleared along with the switches, so FillFolders has to run again afterwards.
// Fields not named here, such as initialised and proxy, keep their values.
void ResetRunSwitches(UpdateEnvironment* env) {
    env->testAddress.clear();
    env->productName.clear();
    env->channel.clear();
    env->file.clear();
    env->commandLine.clear();
    env->lanFolder.clear();
    env->systemFolder.clear();
    env->windowsFolder.clear();
    env->tempFolder.clear();
    env->engineFolder.clear();
    env->systemDriveRoot.clear();
    env->commonDataFolder.clear();
    env->addinFile.clear();
    env->skipPreDownload = env->skipVersionCheck = env->testMode = 0;
    env->continueFlag = env->autorun = env->reUpdate = env->noSelfUpdate = 0;
    env->signatureMergeOnly = env->showWindow = 0;
    env->updateMethod = 0;
    env->programUpdateGate = 0;
    env->failureStage = 0;
    env->lastFileError = env->lastIndexError = 0;
    env->startTick = 0;
    env->applyRan = env->applySucceeded = env->filesApplied = 0;
    env->omitIndex = 0;
    env->serviceStart = env->winPe = env->make = env->policy = 0;
    env->policyNumber = 0;
    // This and sleepEnabled are the two switches whose resting value is not zero.
    env->rolloutThreshold = 100;
    env->sleepEnabled = 1;
}

// The override wins, then the folder of the library, and the folder of the process is the last
// resort.
std::wstring EngineFolder() {
    if (!g_engineFolderOverride.empty()) return g_engineFolderOverride;
    std::wstring path, folder;
    if (Zel::GetLibraryPath(&path) && Zel::GetFolderOfPath(path, &folder)) return folder;
    Zel::GetProcessFolder(&folder);
    return folder;
}

void SetEngineFolderForTests(const std::wstring& folder) { g_engineFolderOverride = folder; }

// Each step builds on the ones before it, down to addinFile below the common data folder. A return
// of 0 leaves the fields set so far as they are.
int FillFolders(UpdateEnvironment* env) {
    if (!env->initialised) return 0;
    wchar_t buffer[MAX_PATH + 1] = {};
    UINT n = GetWindowsDirectoryW(buffer, MAX_PATH);
    // When the buffer is too small the function returns the size it needs, so a count of MAX_PATH
    // or more is a failure, not a length.
    if (n == 0 || n >= MAX_PATH) return 0;
    env->windowsFolder = WithBackslash(std::wstring(buffer, n));
    // The first three characters of a path such as "C:\Windows\" are the drive root "C:\".
    env->systemDriveRoot = env->windowsFolder.substr(0, 3);
    n = GetSystemDirectoryW(buffer, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return 0;
    env->systemFolder = WithBackslash(std::wstring(buffer, n));

    std::wstring common;
    if (SHGetSpecialFolderPathW(nullptr, buffer, CSIDL_COMMON_APPDATA, FALSE)) {
        common = buffer;
    } else {
        // Without a common data folder the user's temporary folder takes its place; only when that
        // is missing too does the call fail.
        n = GetTempPathW(MAX_PATH, buffer);
        if (n == 0 || n >= MAX_PATH) return 0;
        common.assign(buffer, n);
    }
    common = WithBackslash(common) + L"quorvane";
    if (!Zel::CreateFolder(common)) return 0;
    env->commonDataFolder = common + L"\\";

    n = GetTempPathW(MAX_PATH, buffer);
    // A missing temporary path does not end the call here, unlike above: a fixed folder is used
    // instead.
    if (n == 0 || n >= MAX_PATH) {
        env->tempFolder = L"c:\\temp\\";
        Zel::CreateFolder(L"c:\\temp");
    } else {
        env->tempFolder = WithBackslash(std::wstring(buffer, n));
    }
    env->engineFolder = EngineFolder();
    if (env->engineFolder.empty()) return 0;

    std::wstring zel = env->commonDataFolder + L"zel";
    if (!Zel::CreateFolder(zel)) return 0;
    // The update record lies here too; a process that may not set the folder's rights still
    // finds its add-in file in it.
    std::wstring upvane = zel + L"\\upvane";
    if (!Zel::CreateProtectedFolder(upvane) && !Zel::CreateFolder(upvane)) return 0;
    env->addinFile = upvane + L"\\addin.dat";
    return 1;
}

std::wstring SettingsLanguage() {
    HKEY key = nullptr;
    std::wstring language = L"chs";
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Quorvane\\zelcommon", 0, KEY_READ, &key) == ERROR_SUCCESS) {
        wchar_t buffer[64] = {};
        // One character fewer than the buffer holds, so the zeroed last one is left to end the
        // text.
        DWORD characters = 63;
        if (Zel::RegReadText(key, L"Lang", &characters, buffer) && buffer[0]) language = buffer;
        RegCloseKey(key);
    }
    return language;
}

int LoadDatSettings(const std::wstring& engineFolder, ZelliveDatSettings* out) {
    *out = ZelliveDatSettings();
    // The engine folder must already end in a backslash. The path is stored before the file is
    // read, so it is known even when loading fails.
    out->path = engineFolder + L"ressrc\\" + SettingsLanguage() + L"\\zellive.dat";
    std::string body;
    Zel::CMemOutStream stream(&body);
    if (!Zel::ReadZelliveDat(out->path.c_str(), &stream)) return 0;
    std::wstring text;
    // An empty file is not an error: the text stays empty and the defaults below apply.
    if (!body.empty() && !Zel::Utf8ToWide(body.data(), body.size(), &text)) return 0;
    Zel::Parse(text, &out->text);
    out->rebootTimeSpan = static_cast<uint32_t>(Zel::GetIntOr(L"ZELLIVE", L"RebootTimeSpan", 259200000, out->text));
    out->tryCount = Zel::GetIntOr(L"ZELLIVE", L"TryNo", 0, out->text);
    out->enableInfoC = Zel::GetIntOr(L"ZELLIVE", L"EnableInfoC", 1, out->text);
    out->enableQuestionPop = Zel::GetIntOr(L"ZELLIVE", L"EnableQuestionPop", 0, out->text);
    std::wstring server;
    // An absent or empty entry leaves the server name that the settings object starts with.
    if (Zel::GetTextOr(L"NoticeServer", L"ZELLIVE", &server, out->text) && !server.empty()) out->noticeServer = server;
    return 1;
}

std::wstring ConfigurationCopyPath(const ProductSelection& selection) { return selection.configFile + L"_k"; }

int DecipherConfiguration(ProductSelection* selection, std::wstring* copyPath) {
    *copyPath = ConfigurationCopyPath(*selection);
    // This test has to come before the deletion. With no configuration file the copy's path is
    // just "_k", which would name a file in the current directory.
    if (selection->configFile.empty()) return 0;
    DeleteFileW(copyPath->c_str());
    if (!Zel::ReadZelliveDatToFile(selection->configFile.c_str(), copyPath->c_str())) {
        // A failed read may have left part of a copy, so it is removed and deciphered is not set.
        DeleteFileW(copyPath->c_str());
        return 0;
    }
    selection->deciphered = 1;
    return 1;
}

// An automatic run with sleeping enabled gets 100 whatever was asked for. Otherwise 500 becomes
// 499, and 0 stays 0 instead of wrapping to 4,294,967,295.
uint32_t WaitTime(uint32_t ms, int autorun, int sleepEnabled) {
    if (autorun && sleepEnabled) return 100;
    return ms > 0 ? ms - 1 : 0;
}
}  // namespace EnvironmentWork

void ResourceLists::Prepare() {
    if (ready_) return;
    std::wstring language, oem;
    Zel::GetLanguageName(&language);
    Zel::GetVersionTypesText(&oem);
    PrepareWith(language, oem);
}

void ResourceLists::PrepareWith(const std::wstring& language, const std::wstring& oemId) {
    langPrefix_ = L"lang\\" + language;
    oemPrefix_ = L"oem\\" + oemId;
    ressrcPrefix_ = L"ressrc\\" + language;
    // Sort searches a lower-cased path, so the prefixes have to be in lower case with backslashes
    // or they would never match.
    for (std::wstring* p : {&langPrefix_, &oemPrefix_, &ressrcPrefix_}) {
        *p = Zel::AsciiLower(*p);
        Zel::ToBackslashes(p, true);
    }
    ready_ = true;
}

// Returns 1 when the file was taken into a list and 0 when it is neither a language nor an OEM
// file. With the language "chs", "c:\app\lang\chs\a.dll" gets the target
// "c:\app\ressrc\chs\a.dll".
int ResourceLists::Sort(const std::wstring& installedPath, const std::wstring& downloadedPath) {
    if (!ready_) Prepare();
    std::wstring path = Zel::AsciiLower(installedPath);
    size_t at = path.find(langPrefix_);
    if (at != std::wstring::npos) {
        std::wstring target = path;
        target.replace(at, langPrefix_.size(), ressrcPrefix_);
        std::wstring oemSource = path;
        oemSource.replace(at, langPrefix_.size(), oemPrefix_);
        // An OEM file of the same name, if one is installed, is used as the source in place of the
        // downloaded language file.
        language_.emplace_back(Zel::IsExistingFile(oemSource) ? oemSource : downloadedPath, target);
        return 1;
    }
    at = path.find(oemPrefix_);
    if (at != std::wstring::npos) {
        std::wstring target = path;
        target.replace(at, oemPrefix_.size(), ressrcPrefix_);
        oem_.emplace_back(downloadedPath, target);
        return 1;
    }
    return 0;
}

// The language list goes first, so where both lists name the same target the OEM file is written
// last and stays. One failed pair does not stop the others; it only turns the return value to 0.
int ResourceLists::Copy(bool replaceLaterFlag, ReplaceLater replaceLater, void* context, bool* restartNeeded) {
    bool ok = true;
    for (int list = 0; list < 2; ++list) {
        for (const Pair& pair : list == 0 ? language_ : oem_) {
            Zel::CreateFolderOfFile(pair.second);
            if (replaceLaterFlag) {
                // The callback stands before "&& ok" so that it is still called after an earlier
                // pair has failed. A missing callback counts as a failure.
                ok = (replaceLater && replaceLater(pair.first, pair.second, context)) && ok;
                if (restartNeeded) *restartNeeded = true;
                continue;
            }
            // Through a temporary file beside the target: a killed run leaves it old or new.
            if (LOGICAL::CopyOverFile(pair.first, pair.second)) continue;
            // Reached when the file could not be replaced now, for instance because it is in use.
            // Language files are left to Windows to move at the next start, OEM files to the
            // caller's callback.
            bool scheduled;
            if (list == 0)
                scheduled = MoveFileExW(pair.first.c_str(), pair.second.c_str(),
                                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_DELAY_UNTIL_REBOOT) != 0;
            else
                scheduled = replaceLater && replaceLater(pair.first, pair.second, context);
            if (restartNeeded) *restartNeeded = true;
            ok = scheduled && ok;
        }
    }
    return ok ? 1 : 0;
}

void ResourceLists::Clear() {
    language_.clear();
    oem_.clear();
}

}  // namespace ZELUP
