// The flash game player: one skinned window that hosts the browser on the game's page, or
// shows a notice with a download link when the Flash control is not installed.
#pragma once

#include <windows.h>
#include <exdisp.h>

#include <string>

#include "sk_dialog.h"
#include "sk_theme.h"

enum : int {
    kPlayerLayout = 100,
    kPlayerName = 102,
    kPlayerBrowser = 3000,
    kPlayerNotice = 3001,
    kPlayerDownload = 3002,
    kPlayerClose = 4000,
    kPlayerMaximise = 4001,
    kPlayerMinimise = 4002,
};

// What the command line asks for: "-u" the page address, "-n" the window name.
struct PlayerArgs {
    std::wstring url;
    std::wstring name;
    bool hasName = false;
};

// Reads key-value pairs from the words after the first of CommandLineToArgvW(commandLine)
// (the first is the program's name, empty when the caller gave none). Keys compare
// without case; other keys are skipped with their value, a trailing key is ignored.
PlayerArgs ParsePlayerArgs(const wchar_t* commandLine);

// True only when the Flash control's registered file opens for reading.
bool IsFlashInstalled();

class CWareloomFlashPlayer : public CSkDialogImpl<CWareloomFlashPlayer> {
public:
    explicit CWareloomFlashPlayer(const PlayerArgs& args);
    ~CWareloomFlashPlayer() override;

    IWebBrowser2* Browser() const { return browser_; }
    HWND BrowserHost() const { return host_; }

    BOOL ProcessWindowMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result,
                              DWORD mapId) override;

private:
    void OnInitDialog(HWND wnd);
    bool OnSkClick(HWND wnd, int id);
    bool OnSysCommand(HWND wnd, WPARAM command);

    PlayerArgs args_;
    HWND host_ = nullptr;
    IWebBrowser2* browser_ = nullptr;
    CWHRoundRectFrameHelper frame_;
};

// Loads the player's skin resources and runs the window; the dialog's result.
int RunFlashPlayer(const PlayerArgs& args);
