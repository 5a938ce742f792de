// Earlier editions installed by InstallShield: find and start their setup, stage the setup
// files in a remembered temporary media folder, and register the run-once command.
#include "plugwell.h"

#include <shellapi.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace plugwell {

// Placeholders of ours for the earlier editions' product codes; the second and the fifth
// are one edition listed twice.
const char* const kEarlierEditions[7] = {
    "{6A0D3E10-51C2-4B7E-9F12-3C4D5E6F7001}", "{6A0D3E10-51C2-4B7E-9F12-3C4D5E6F7002}",
    "{6A0D3E10-51C2-4B7E-9F12-3C4D5E6F7003}", "{6A0D3E10-51C2-4B7E-9F12-3C4D5E6F7004}",
    "{6A0D3E10-51C2-4B7E-9F12-3C4D5E6F7002}", "{6A0D3E10-51C2-4B7E-9F12-3C4D5E6F7006}",
    "{6A0D3E10-51C2-4B7E-9F12-3C4D5E6F7007}",
};
const char* const kInstallShieldMediaSet[7] = {"data1.cab", "data1.hdr", "Setup.exe", "layout.bin",
                                               "setup.inx", "setup.ilg", "Setup.ini"};
namespace {
const char* const kSetupFiles[9] = {"data1.cab",  "data1.hdr", "data2.cab", "ikernel.ex_", "VXASetup.EXE",
                                    "layout.bin", "setup.bmp", "Setup.ini", "setup.inx"};
}
const char* const kStagedFiles[10] = {"data1.cab",  "data1.hdr", "data2.cab", "ikernel.ex_", "VXASetup.EXE",
                                      "layout.bin", "setup.bmp", "Setup.ini", "setup.inx",   "OnceGate.exe"};

namespace {

struct RegKey {
    HKEY handle = nullptr;
    ~RegKey() {
        if (handle) RegCloseKey(handle);
    }
};

void PushNumber(Stack& stack, int value) {
    char text[16];
    snprintf(text, sizeof(text), "%d", value);
    stack.Push(text);
}

bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool MediaFolderComplete(const std::string& information, const char* code) {
    const std::string folder = information + code + "\\";
    for (const char* file : kInstallShieldMediaSet)
        if (!Exists(folder + file)) return false;
    return true;
}

// A new folder "VXA....tmp" in the temporary folder; the name is left in `folder` even when
// a later step fails.
bool CreateTempMediaFolder(std::string* folder) {
    char temp[MAX_PATH] = {};
    char name[MAX_PATH] = {};
    if (!GetTempPathA(sizeof(temp), temp)) return false;
    if (!GetTempFileNameA(temp, "VXA", 0, name)) return false;
    *folder = name;
    DeleteFileA(name);
    return CreateDirectoryA(name, nullptr) != FALSE;
}

bool HoldsStagedSet(const std::string& folder) {
    const std::string base = WithBackslash(folder);
    for (const char* file : kStagedFiles)
        if (!Exists(base + file)) return false;
    return true;
}

}  // namespace

std::string InstallShieldInformationFolder() {
    char system[MAX_PATH] = {};
    if (!GetSystemDirectoryA(system, sizeof(system)) || strlen(system) < 3) return std::string();
    return std::string(system, 3) + "Program Files\\InstallShield Installation Information\\";
}

void CallInstallShieldUninstall(Stack& stack) {
    const std::string information = InstallShieldInformationFolder();
    int started = 0;
    if (!information.empty()) {
        for (const char* code : kEarlierEditions) {
            if (!MediaFolderComplete(information, code)) continue;
            const std::string setup = information + code + "\\Setup.exe";
            const auto result = reinterpret_cast<INT_PTR>(
                ShellExecuteA(nullptr, nullptr, setup.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
            started = result > 32 ? 1 : 0;
            break;
        }
    }
    PushNumber(stack, started);
}

void GetNeedVersionNumber(Stack& stack) {
    const std::string information = InstallShieldInformationFolder();
    int count = 0;
    if (!information.empty())
        for (const char* code : kEarlierEditions)
            if (MediaFolderComplete(information, code)) ++count;
    PushNumber(stack, count);
}

void CopyFilesToTempDir(Stack& stack) {
    char buffer[MAX_PATH] = {};
    stack.Pop(buffer, sizeof(buffer));
    const std::string source = WithBackslash(buffer);
    buffer[0] = '\0';
    stack.Pop(buffer, sizeof(buffer));
    const std::string destination = WithBackslash(buffer);
    int copied = 1;
    for (const char* file : kSetupFiles)
        if (!CopyFileA((source + file).c_str(), (destination + file).c_str(), FALSE)) {
            copied = 0;
            break;
        }
    PushNumber(stack, copied);
}

void GetVXATempPathDirectory(Stack& stack) {
    std::string folder;
    int flag = 0;
    RegKey key;
    if (RegCreateKeyExA(HKEY_CLASSES_ROOT, kMediaRecordKey, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr,
                        &key.handle, nullptr) == ERROR_SUCCESS) {
        char recorded[521] = {};
        DWORD size = sizeof(recorded) - 1;
        DWORD type = 0;
        const bool have = RegQueryValueExA(key.handle, kMediaRecordValue, nullptr, &type,
                                           reinterpret_cast<BYTE*>(recorded), &size) == ERROR_SUCCESS &&
                          recorded[0] != '\0';
        const DWORD attributes = have ? GetFileAttributesA(recorded) : INVALID_FILE_ATTRIBUTES;
        if (have && attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            // A folder that lost a file is not staged again here: the script starts over.
            if (HoldsStagedSet(recorded)) {
                folder = recorded;
                flag = 1;
            }
        } else {
            // Nothing recorded, or a recorded folder that is gone: a new one. Returning a
            // deleted folder would make every later staging fail.
            std::string created;
            if (CreateTempMediaFolder(&created) &&
                RegSetValueExA(key.handle, kMediaRecordValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(created.c_str()),
                               static_cast<DWORD>(created.size() + 1)) == ERROR_SUCCESS)
                flag = 1;
            folder = created;
        }
    }
    stack.Push(folder.c_str());
    PushNumber(stack, flag);
}

void WriteRunOncePathInfo(Stack& stack) {
    // Popped whole: a folder cut to fit a buffer would name another folder.
    std::vector<char> buffer(8192, '\0');
    stack.Pop(buffer.data(), buffer.size());
    const std::string folder = WithBackslash(buffer.data());
    // The command runs at the next logon, from no particular folder: only a whole path to
    // the media, with room for the programs' names. A quote in the folder would end the
    // quoted program early and leave the rest of the command to the shell.
    if (!IsWholeFolderPath(folder, sizeof("VXASetup.EXE")) || folder.find('"') != std::string::npos) {
        PushNumber(stack, 0);
        return;
    }
    RegKey key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kRunOnceKey, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key.handle) !=
        ERROR_SUCCESS) {
        PushNumber(stack, 0);
        return;
    }
    const std::string command = "\"" + folder + "OnceGate.exe\" " + folder + "VXASetup.EXE";
    RegSetValueExA(key.handle, kRunOnceValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                   static_cast<DWORD>(command.size() + 1));
    PushNumber(stack, 1);
}

}  // namespace plugwell
