// The process-wide records of one update run: the environment (folders, run switches, stored
// settings), the values of zellive.dat and the product selection. Not locked: Initialize,
// SetOption and the stages run one at a time.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "zel/settings_text.h"
#include "zellivx/zellive.h"

namespace ZELUP {

struct UpdateEnvironment {
    int skipPreDownload = 0;
    int skipVersionCheck = 0;
    int selfCs3 = 0;
    int testMode = 0;
    int patchDownload = 1;
    int componentValue13 = 0;
    int lastFileError = 0;   // the engine's last error: index download and transfer
    int lastIndexError = 0;  // the last failed index fetch
    std::wstring testAddress;
    int updateMethod = 0;  // 0 internet, 1 LAN folder, 2, 3 another local installation
    int updateMode = 0;    // 0 prompt, 1 custom
    int rolloutThreshold = 100;
    int programUpdateGate = 0;
    int applyRan = 0;
    std::wstring productName;
    std::wstring channel;
    std::wstring file;
    std::wstring commandLine;
    int continueFlag = 0;
    int autorun = 0;
    int reUpdate = 0;
    int noSelfUpdate = 0;
    int signatureMergeOnly = 0;
    int showWindow = 0;
    int policy = 0;
    int policyNumber = 0;
    int runOnTop = 0;
    int failureStage = 0;
    std::wstring addinFile;
    uint32_t startTick = 0;
    int applySucceeded = 0;
    int updateFileStatus = 0;
    int reUpdateResult = 0;
    int notifyWhenFinished = 0;
    int filesApplied = 0;
    int newSignatureCount = 0;
    int sleepEnabled = 1;
    int omitIndex = 0;
    int serviceStart = 0;
    int winPe = 0;
    int make = 0;
    KPROXY_SETTING proxy{};
    int autoResetComputer = 0;
    int cleanTempFolder = 0;
    int autoResume = 0;
    int currentFromLanServer = 0;
    int needReboot = 0;
    std::wstring lanFolder;
    std::wstring systemFolder;
    std::wstring windowsFolder;
    std::wstring tempFolder;
    std::wstring engineFolder;
    std::wstring systemDriveRoot;
    std::wstring commonDataFolder;
    int initialised = 0;
};

// A placeholder that resolves nowhere: the maker's real address comes with zellive.dat.
constexpr wchar_t kDefaultNoticeServer[] = L"http://notice.wareloom.invalid";

struct ZelliveDatSettings {
    uint32_t rebootTimeSpan = 259200000;
    int tryCount = 0;
    int enableInfoC = 1;
    int enableQuestionPop = 0;
    std::wstring noticeServer = kDefaultNoticeServer;  // where the connection test fetches from
    Zel::IniText text;  // the whole file, for other readers
    std::wstring path;  // where it was looked for
};

struct ProductSelection {
    int productCode = 404;  // 404: none
    std::wstring configFile;
    int deciphered = 0;
};

UpdateEnvironment& Environment();
ZelliveDatSettings& DatSettings();
ProductSelection& Selection();

namespace EnvironmentWork {
// Step 4 of Initialize: the run switches back to their defaults.
void ResetRunSwitches(UpdateEnvironment* env);
// The folders; 0 when one cannot be had. Only while the initialised flag is set.
int FillFolders(UpdateEnvironment* env);
// The engine's folder (of this module) with a trailing backslash; a test may put another.
std::wstring EngineFolder();
void SetEngineFolderForTests(const std::wstring& folder);
// Loads zellive.dat from "ressrc\<Lang>\" below the engine folder; 1 when the file was read.
int LoadDatSettings(const std::wstring& engineFolder, ZelliveDatSettings* out);
// The language of the settings file: HKLM "Software\Quorvane\zelcommon" "Lang", else "chs".
std::wstring SettingsLanguage();
// Deciphers the product configuration into its sibling copy ("_k" appended).
int DecipherConfiguration(ProductSelection* selection, std::wstring* copyPath);
std::wstring ConfigurationCopyPath(const ProductSelection& selection);
// The apply stage's pause: 100 ms when both flags are set, else `ms` less 1.
uint32_t WaitTime(uint32_t ms, int autorun, int sleepEnabled);
}  // namespace EnvironmentWork

// The language and OEM resource lists that the apply stage fills.
class ResourceLists {
public:
    using Pair = std::pair<std::wstring, std::wstring>;  // source, target
    // Builds the three prefixes once; `language` and `oemId` as the registry gives them.
    void Prepare();
    void PrepareWith(const std::wstring& language, const std::wstring& oemId);
    // Sorts one updated file by its installed path; 1 when it went into a list.
    int Sort(const std::wstring& installedPath, const std::wstring& downloadedPath);
    // Copies both lists; `replaceLater` is handed pairs that must wait for a restart.
    using ReplaceLater = int (*)(const std::wstring& source, const std::wstring& target, void* context);
    int Copy(bool replaceLaterFlag, ReplaceLater replaceLater, void* context, bool* restartNeeded);
    const std::vector<Pair>& Language() const { return language_; }
    const std::vector<Pair>& Oem() const { return oem_; }
    const std::wstring& LanguagePrefix() const { return langPrefix_; }
    const std::wstring& OemPrefix() const { return oemPrefix_; }
    const std::wstring& RessrcPrefix() const { return ressrcPrefix_; }
    void Clear();

private:
    std::vector<Pair> language_;
    std::vector<Pair> oem_;
    bool ready_ = false;
    std::wstring langPrefix_, oemPrefix_, ressrcPrefix_;
};
ResourceLists& Resources();

}  // namespace ZELUP
