// Shared set-up of the engine's tests: the stand-in text library's environment, and the
// process-wide records put back between cases.
#pragma once

#include <windows.h>

#include <string>

#include "test_env.h"
#include "zellivx/session_log.h"
#include "zellivx/text_library.h"

// The stand-in zelupco.dll's folder (with its trailing backslash) in the build tree.
inline std::wstring ZelupcoDir() {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path = self;
    // Keeps the backslash after the test program's folder, so the relative part can follow
    // directly.
    std::wstring joined = path.substr(0, path.rfind(L'\\') + 1) + L"..\\standins\\zelupco\\";
    wchar_t full[MAX_PATH];
    DWORD n = GetFullPathNameW(joined.c_str(), MAX_PATH, full, nullptr);
    // When the buffer is too small the call returns the length it needs, not 0, so both bounds are
    // tested. Otherwise the unresolved path is returned, which still names the same folder.
    return n > 0 && n < MAX_PATH ? std::wstring(full, n) : joined;
}

// Holds process-wide state for its lifetime, so only one should exist at a time. Child processes
// started meanwhile inherit the variables too.
class ZelupcoEnvironment {
public:
    ZelupcoEnvironment() {
        journal_ = folder_.Path(L"zelupco.journal");
        SetEnvironmentVariableW(L"WARELOOM_ZELUPCO_JOURNAL", journal_.c_str());
        // A null value removes the variable, so a case starts without texts or script until it
        // calls Texts or Script.
        SetEnvironmentVariableW(L"WARELOOM_ZELUPCO_TEXTS", nullptr);
        SetEnvironmentVariableW(L"WARELOOM_ZELUPCO_SCRIPT", nullptr);
    }
    ~ZelupcoEnvironment() {
        // What uses the text library is shut down before the library is freed. The members are
        // destroyed after this body, so folder_ outlives the library.
        ZELUP::GroupFileSet::Deactivate();
        ZELUP::ReleaseFilter();
        ZELUP::LangText::Shutdown();
        ZELUP::TextLibrary::Free();
        ZELUP::SessionLog::SetProviderInUse(false);
        ZELUP::SessionLog::SetTextsReady(false);
        SetEnvironmentVariableW(L"WARELOOM_ZELUPCO_JOURNAL", nullptr);
        SetEnvironmentVariableW(L"WARELOOM_ZELUPCO_TEXTS", nullptr);
        SetEnvironmentVariableW(L"WARELOOM_ZELUPCO_SCRIPT", nullptr);
    }
    void Texts(const std::string& table) {
        std::wstring path = folder_.Path(L"texts.txt");
        wltest::WriteWholeFile(path, table);
        // The variable carries the path, not the table itself, so the file is written first.
        SetEnvironmentVariableW(L"WARELOOM_ZELUPCO_TEXTS", path.c_str());
    }
    void Script(const std::string& words) {
        std::wstring path = folder_.Path(L"script.txt");
        wltest::WriteWholeFile(path, words);
        SetEnvironmentVariableW(L"WARELOOM_ZELUPCO_SCRIPT", path.c_str());
    }
    std::string Journal() const {
        std::string text;
        // The read's result is ignored, so an unreadable journal does not by itself fail the case.
        wltest::ReadWholeFile(journal_, &text);
        return text;
    }
    // An empty folder: no zelupco.dll there.
    std::wstring EmptyFolder() const { return folder_.MakeFolder(L"empty") + L"\\"; }

private:
    wltest::TempFolder folder_;
    std::wstring journal_;
};
