// A double of the program stopper's machine, shared by the stopper's and the re-update
// pass's tests.
#pragma once

#include <windows.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "zel/settings_text.h"
#include "zellivx/program_stopper.h"

namespace stoppertest {
using namespace ZELUP;
using namespace ZELUP::LOGICAL;

// A machine made of tables: which processes run, which hold which files, which have windows;
// every action is journaled as one line.
class FakeActions : public IStopperActions {
public:
    Zel::ProcessNameMap byName, byPath;
    // The lookup in FindProcessesUsingModules is an exact match on this key, so a test must fill
    // it with the same spelling and case that the caller passes.
    std::map<std::wstring, Zel::ProcessNameMap> holders;  // lower-cased file -> holders
    std::vector<DWORD> windowed;
    std::vector<std::wstring> inUse;
    std::map<int, std::wstring> texts;
    std::map<std::wstring, std::wstring> keyTexts;
    std::wstring runningName = L"zelrun.exe";
    std::vector<std::wstring> journal;
    // One entry per FindProcessesUsingModules call, in call order, so a test can check which
    // process ids the search was narrowed to.
    std::vector<std::vector<DWORD>> candidateLists;
    uint32_t slept = 0;
    uint8_t lastRecord[kScriptRecordSize] = {};

    bool ListProcessesByName(Zel::ProcessNameMap* out) override {
        *out = byName;
        return listable;
    }
    bool ListProcessesByPath(Zel::ProcessNameMap* out) override {
        *out = byPath;
        return true;
    }
    bool FindProcessesUsingModules(const std::vector<DWORD>* ids, const std::vector<std::wstring>& files,
                                   Zel::ProcessNameMap* out) override {
        // A null list is recorded as an empty one; the two look the same in candidateLists.
        candidateLists.push_back(ids ? *ids : std::vector<DWORD>());
        for (const std::wstring& f : files)
            for (const auto& h : holders[f]) out->insert(h);
        return true;
    }
    bool HasVisibleWindow(DWORD id) override {
        for (DWORD w : windowed)
            if (w == id) return true;
        return false;
    }
    bool IsFileInUse(const std::wstring& path) override {
        for (const std::wstring& p : inUse)
            if (_wcsicmp(p.c_str(), path.c_str()) == 0) return true;
        return false;
    }
    bool Terminate(DWORD id) override {
        // The hook runs before the journal line is written, so a test can change the tables in the
        // middle of a run, for instance take the process out of byName so that the next listing
        // lacks it. An empty hook is skipped.
        if (onTerminate) onTerminate(id);
        return Log(L"terminate " + std::to_wstring(id));
    }
    std::function<void(DWORD)> onTerminate;
    bool StartService(const std::wstring& name) override { return Log(L"start service " + name); }
    bool StopService(const std::wstring& name) override { return Log(L"stop service " + name); }
    bool RunProgram(const std::wstring& program, const std::wstring& arguments) override {
        return Log(L"run " + program + L" [" + arguments + L"]");
    }
    bool RunInCurrentSession(const std::wstring& program, const std::wstring& arguments) override {
        // The attempt is journaled and then reported as failed, unlike RunProgram, so callers take
        // their failure path.
        Log(L"run in session " + program + L" [" + arguments + L"]");
        return false;
    }
    bool QueryFilter(const wchar_t* name, void* record) override {
        // Copies kScriptRecordSize bytes, so the caller's record must be at least that long. Only
        // the latest record is kept; the journal line has just the filter's name.
        std::memcpy(lastRecord, record, kScriptRecordSize);
        return Log(std::wstring(L"filter ") + name);
    }
    bool SetFilterValue(const wchar_t* name, const wchar_t* value) override {
        return Log(std::wstring(L"filter value ") + name + L"=" + value);
    }
    void FlashWindowsOf(DWORD id, DWORD rateMs) override {
        Log(L"flash " + std::to_wstring(id) + L" " + std::to_wstring(rateMs));
    }
    bool ProductProgramPath(const std::wstring& productName, std::wstring* path) override {
        // One product is known, in any letter case; for others the path is left untouched. The
        // answer is fixed and doesn't follow validPath.
        if (_wcsicmp(productName.c_str(), L"Tool") != 0) return false;
        *path = L"C:\\P\\";
        return true;
    }
    std::vector<std::wstring> ValidProgramPaths() override { return {validPath}; }
    std::wstring validPath = L"C:\\P\\";
    std::wstring RunningFolder() override { return runningFolder; }
    std::wstring runningFolder = L"C:\\Engine\\";
    std::wstring RunningFileName() override { return runningName; }
    // Testing count first keeps operator[] from adding an empty entry for an unknown id.
    std::wstring Text(int id) override { return texts.count(id) ? texts[id] : std::wstring(); }
    std::wstring TextByKey(const std::wstring& key) override {
        return keyTexts.count(key) ? keyTexts[key] : std::wstring(L"Not Found");
    }
    // Returns at once and adds up the requested time: waits of 100 and 250 leave slept at 350.
    // Waits are not journaled.
    void Sleep(uint32_t ms) override { slept += ms; }

    bool listable = true;

    // Returns true so that an action can journal itself and report success in one statement.
    bool Log(const std::wstring& line) {
        journal.push_back(line);
        return true;
    }
};

// The program table as zellive.dat carries it.
inline Zel::IniText Table(const std::vector<std::vector<const wchar_t*>>& rows) {
    std::wstring text = L"[TqEReupdate]\nReupdateCount=" + std::to_wstring(rows.size()) + L"\n";
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        // Each row needs at least seven non-null strings, in the order of the keys written here.
        // Sections count from 1 while rows count from 0, so two rows give ReupdateCount=2 with
        // sections Reupdate1 and Reupdate2.
        text += L"[Reupdate" + std::to_wstring(i + 1) + L"]\nFilename=" + r[0] + L"\nEndMethod=" + r[1] +
                L"\nStartMethod=" + r[2] + L"\nEndParam=" + r[3] + L"\nStartParam=" + r[4] + L"\nAttrib=" + r[5] +
                L"\nDescripId=" + r[6] + L"\n";
    }
    Zel::IniText store;
    Zel::Parse(text, &store);
    return store;
}

}  // namespace stoppertest
