// plugwell's logic, 8-bit in every flavour. The exports (plugwell_exports.cpp) hand each
// function the installer's string stack through `Stack`; the installer's character type
// stays there.
#pragma once
#include <windows.h>

#include <cstddef>
#include <string>
#include <vector>

namespace plugwell {

// The installer's string stack as the logic sees it: 8-bit texts in the ANSI code page.
class Stack {
public:
    virtual ~Stack() = default;
    // False on an empty stack; the buffer is then left as it was.
    virtual bool Pop(char* buffer, size_t capacity) = 0;
    virtual void Push(const char* text) = 0;
    // Characters that one stack text holds, NUL included.
    virtual int StringSize() const = 0;
};

// The module whose resources (bitmaps 101 and 102, dialog 101, strings 103 and 104) are used.
void SetModule(HMODULE module) noexcept;
HMODULE Module() noexcept;

// --- numbers and colours ---------------------------------------------------------------
// "0x1F" hexadecimal, "017" octal, else an optional "-" and decimal digits; parsing stops
// at the first character that does not fit.
int ParseNumber(const char* text) noexcept;
// The colours of the gradient's 4-pixel bands from the top of a window `height` high.
std::vector<COLORREF> GradientBands(COLORREF first, COLORREF second, int height);

// --- texts -------------------------------------------------------------------------------
// Normalises an install path in place (dots, ^ % ;, blanks around and runs of backslashes).
void CheckInstallPath(char* path) noexcept;
// The channel text of a setup program's file name ("setup.12.34.exe" gives "12.34").
std::string ChannelFromProgramName(const char* path);
// The text before the last "\" (the whole text when it has none).
std::string DirNoFileName(const char* path);
// A folder path ending with one backslash (an empty path stays empty).
std::string WithBackslash(const std::string& folder);
// A folder named from a drive's root ("C:\...") or a share ("\\server\..."), short enough
// that a file name of `room` characters fits behind it within MAX_PATH.
bool IsWholeFolderPath(const std::string& folder, size_t room) noexcept;

// --- environment checks and operations (Stack: what each export pops and pushes) -------
void CheckDiskSpace(Stack& stack);
void CheckFtpPath(Stack& stack);
void CheckInstallPathExport(Stack& stack);
void CheckOSBit(Stack& stack);
void CheckOSVersion(Stack& stack);
void DealWithChunnelID(Stack& stack);
void DelRegeditAllCurrentUserKey(Stack& stack);
void DeleteNwgdFile(Stack& stack);
void Detect(Stack& stack);
void GetAllStartProDir(Stack& stack);
void GetDirNoFileName(Stack& stack);
void GetFileText(Stack& stack);
void GetSetupFileName(Stack& stack);
void GetSystemDir(Stack& stack);
void GetSystemLangue(Stack& stack);
void IsWinNTPlatform(Stack& stack);
void LaunchApp(Stack& stack);
void MoveFolder(Stack& stack);
void MyCreaethread(Stack& stack);
void SearchFiles(Stack& stack);
void SetIconFileAttributes(Stack& stack);
void SetWallPaper(Stack& stack);
void TestNsis(Stack& stack);

// SearchFiles with the current user's start-menu and desktop folders given (the export
// asks the shell for them).
void SearchFilesIn(const std::string& folder, const std::string& pattern, const std::string& startMenu,
                   const std::string& desktop);
// Whether MoveFolder accepts a source or destination: not empty, not a drive root.
bool MovablePath(const std::string& path);

// --- InstallShield migration -------------------------------------------------------------
void CallInstallShieldUninstall(Stack& stack);
void GetNeedVersionNumber(Stack& stack);
void CopyFilesToTempDir(Stack& stack);
void GetVXATempPathDirectory(Stack& stack);
void WriteRunOncePathInfo(Stack& stack);

// The earlier editions' product codes, in checking order, and the InstallShield
// information folder ("C:\Program Files\InstallShield Installation Information\").
extern const char* const kEarlierEditions[7];
std::string InstallShieldInformationFolder();
// The files a staged media folder holds (nine setup files and OnceGate.exe).
extern const char* const kStagedFiles[10];
extern const char* const kInstallShieldMediaSet[7];
constexpr char kMediaRecordKey[] = "CLSID\\{25E0797C-EC79-4dbf-B5FE-A711743DD821}\\dwp";
constexpr char kMediaRecordValue[] = "VXAINSTALLTEMPPATH";
constexpr char kRunOnceKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
constexpr char kRunOnceValue[] = "VXA75RUNONCE";

// --- Detect's product data -----------------------------------------------------------------
struct RunRecord {
    HKEY root;  // kEndOfRecords ends a list
    const char* subkey;
    const char* value;
};
extern const HKEY kEndOfRecords;
extern const char* const* const kOwnServiceLists[3];
extern const char* const kOwnServiceDisplayNames[2];
extern const RunRecord* const kOwnRunLists[3];

// --- background, splash and warning windows ----------------------------------------------
// A layer's point: negative coordinates count from the right and bottom edges of the
// background window (`width` x `height`).
POINT PointIn(int x, int y, int width, int height) noexcept;
// Called on process attach and detach: the lock of the background's layers.
void BackgroundAttach() noexcept;
void BackgroundDetach() noexcept;

void BGImage_SetReturn(Stack& stack);
void BGImage_SetBg(HWND parent, Stack& stack);
void BGImage_AddImage(Stack& stack);
void BGImage_AddText(Stack& stack);
void BGImage_Clear();
void BGImage_Destroy(HWND parent);
// The installer unloads the library or ends its window: the background window goes and the
// installer's window gets its own procedure back while this library's code is still there.
void BackgroundRelease() noexcept;
void BGImage_Redraw();
void BGImage_Sound(Stack& stack);
void Splash_Show(HWND parent, Stack& stack);
void PopWarningDlg(HWND parent, Stack& stack);

}  // namespace plugwell
