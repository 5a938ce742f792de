// The controller's records: one SoftItemData per catalogue item and one InstalledSoftEntry
// per row of the installed-programs page. Records live until the process ends; views hold
// pointers to them and never free them.
#pragma once

#include <windows.h>

#include <string>

namespace Gdiplus {
class Image;
}

struct SoftItemData {
    std::wstring softId;
    std::wstring fileType;  // "f" flash, "n" setup, anything else: the engine installs it
    std::wstring name;
    std::wstring displayName;
    std::wstring target;
    std::wstring desc;
    std::wstring iconName;
    std::wstring category;
    std::wstring categoryId;
    LONG size = 0;
    std::wstring sizeText;
    std::wstring curVersion;
    std::wstring newVersion;
    std::wstring exePath;
    std::wstring uninsPath;
    std::wstring localFile;
    std::wstring sha256;  // digest of the setup program, lower-case hex
    Gdiplus::Image* icon = nullptr;  // not owned
    bool iconLoaded = false;
    int iconAttempts = 0;

    // install state
    bool installed = false;
    bool updatable = false;
    bool updateIgnored = false;
    // pipeline state
    bool busy = false;
    bool finished = false;
    bool downloading = false;
    bool connecting = false;
    bool paused = false;
    bool pauseRequested = false;
    bool cancelRequested = false;
    bool failed = false;
    bool installing = false;
    bool installWaiting = false;
    bool downloadWaiting = false;
    bool running = false;  // a pause or continue click is being carried out
    int progress = 0;
    DWORD startTick = 0;

    int rowId = -1;       // row in the catalogue list
    int groupRowId = -1;  // row in its group of the update page
    bool checked = false; // check box of the update page
    bool beta = false;
    bool paid = false;
    bool hasAddOns = false;
    DWORD flagWord = 0;  // bit 0 paging row, bit 1 portable edition
    std::wstring statusText;

    RECT nameRect = {};
    RECT descRect = {};
    RECT feedbackRect = {};
    RECT retryRect = {};

    enum : DWORD { kPagingRow = 1, kPortable = 2 };
    bool IsPagingRow() const { return (flagWord & kPagingRow) != 0; }
    bool IsPortable() const { return (flagWord & kPortable) != 0; }
    // A download of the item begins at `now`: busy and connecting until the engine says more.
    void BeginDownload(DWORD now) {
        startTick = now;
        finished = false;
        paused = false;
        downloading = true;
        busy = true;
        connecting = true;
    }
};

struct InstalledSoftEntry {
    std::wstring key;
    std::wstring softId;
    std::wstring name;
    std::wstring target;
    std::wstring desc;
    std::wstring sizeText;
    LONG size = 0;
    std::wstring category;
    std::wstring extra;
    std::wstring fileType;
    std::wstring exePath;
    std::wstring uninsPath;
    std::wstring localFile;
    Gdiplus::Image* icon = nullptr;  // not owned
    HICON iconHandle = nullptr;
    bool iconToLoad = false;
    bool hidden = false;     // being or been uninstalled
    bool uninstalled = false;
    bool shown = false;      // in the installed list right now
};
