// The folders an engine run in this process works on: a program folder, an engine folder
// with zellive.dat's folder, and the enciphered zelrun.kid naming the product Wareloom.
#pragma once

#include <string>

#include "engine_fixture.h"
#include "test_env.h"
#include "zellivx/environment.h"
#include "zellivx/products.h"

namespace enginetest {

// The update key of HKCU and HKLM, as a run leaves it.
inline void DeleteUpdateKeys() {
    DeleteKey(HKEY_CURRENT_USER, kUpdateKey);
    DeleteKey(HKEY_LOCAL_MACHINE, kUpdateKey);
}

// Fresh "program" and "engine" folders in `temp` (with a trailing backslash), and no update
// key left by an earlier case.
inline void MakeEngineFolders(const wltest::TempFolder& temp, std::wstring* program, std::wstring* engine) {
    DeleteUpdateKeys();
    *program = temp.MakeFolder(L"program") + L"\\";
    *engine = temp.MakeFolder(L"engine") + L"\\";
    temp.MakeFolder(L"engine\\ressrc\\chs");
}

// zelrun.kid in `temp`: product 0x199, Wareloom, in the folder it is read from.
inline bool WriteProductConfig(const wltest::TempFolder& temp, std::wstring* cfg) {
    *cfg = temp.Path(L"zelrun.kid");
    return WriteEnciphered(*cfg,
                           "[Install]\r\nUpdateTmpDir=%CurDir%\r\nProductCount=1\r\np0=Wareloom\r\n"
                           "[Wareloom]\r\nProductId=0x199\r\nProductName=Wareloom\r\n"
                           "ProgramPath=%CurDir%\r\nUpdateSvr=%CurDir%\\zelupdate.kid\r\n"
                           "ProgramName=wareloom\r\n");
}

// The engine takes these folders for its own, with product 409 selected.
inline void UseEngineFolders(const std::wstring& program, const std::wstring& engine) {
    ZELUP::SetRunningProgramFolderForTests(program);
    ZELUP::EnvironmentWork::SetEngineFolderForTests(engine);
    ZELUP::Products().Reset();
    ZELUP::Selection().productCode = 409;
}

// Undoes UseEngineFolders and the run's state, the update key included.
inline void ForgetEngineFolders() {
    ZELUP::SetRunningProgramFolderForTests(L"");
    ZELUP::EnvironmentWork::SetEngineFolderForTests(L"");
    ZELUP::Products().Reset();
    ZELUP::Environment().initialised = 0;
}

}  // namespace enginetest
