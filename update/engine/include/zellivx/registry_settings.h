// The engine's settings in the registry (HKEY_CURRENT_USER "SOFTWARE\Quorvane\zelcommon\Update"):
// the update settings record with its proxy record, read into the environment at Initialize and
// written back at Uninitialize, and the values that record the state of a run.
#pragma once

#include <windows.h>

#include <string>

#include "zellivx/environment.h"
#include "zellivx/zellive.h"

namespace ZELUP {

struct KUPVANE_SETTING {
    KPROXY_SETTING proxy;
    wchar_t lanFolder[260];
    int32_t autoResetComputer;
    int32_t cleanTempFolder;
    int32_t autoResume;
    int32_t currentFromLanServer;
    int32_t updateMode;
    int32_t updateMethod;
    int32_t needReboot;
    int32_t notifyWhenFinished;
};

namespace RegistrySettings {
extern const wchar_t kUpdateKey[];
extern const wchar_t kPolicyKey[];

// The copy every proxy record goes through: texts cut to 80, 50 and 50 characters, flags made
// 0 or 1, a method outside 0..2 made 0, a mode other than 1, 4 or 5 made 1.
void ValidatedCopy(const KPROXY_SETTING& from, KPROXY_SETTING* to);

// Direct work (the settings tasks run these on the runner thread). `root`: 0 HKEY_LOCAL_MACHINE,
// any other value HKEY_CURRENT_USER. 1 when the key could be opened.
int ReadUpvane(int root, KUPVANE_SETTING* out);
int WriteUpvane(int root, const KUPVANE_SETTING& record);
int WriteProxy(int root, const KPROXY_SETTING& proxy);

// The password is written in the per-user protected form (REG_BINARY); the reader also takes a
// plain REG_SZ that other programs store.
int ReadPassword(HKEY key, wchar_t* out, size_t capacity);
int WritePassword(HKEY key, const wchar_t* password);

// Step 10 of Initialize and step 2 of Uninitialize, through the settings runner.
int ReadIntoEnvironment(UpdateEnvironment* env);
int WriteFromEnvironment(const UpdateEnvironment& env);
// SetOption "proxyhost": only the proxy values, through the runner.
int WriteEnvironmentProxy(const UpdateEnvironment& env);

// "LastUpdateTime" or "LastUpdateCompleteTime" under HKEY_LOCAL_MACHINE: the local time, 16 bytes.
int WriteRunTime(const wchar_t* valueName);
// The signature-count step: the increment of "CurrentVirusCount" over "LastVirusCount".
int SignatureCountStep(int write);
// The policy mark "ID<n>" = 1 under the Policy key when the policy flag is set.
int WritePolicyMark(const UpdateEnvironment& env);
}  // namespace RegistrySettings

// The same record work posted to the settings runner and waited for (0 when no runner ran it).
int ReadUpvaneSetting(int root, KUPVANE_SETTING* out);
int WriteUpvaneSetting(int root, const KUPVANE_SETTING& record);
int WriteProxySetting(int root, const KPROXY_SETTING& proxy);

}  // namespace ZELUP
