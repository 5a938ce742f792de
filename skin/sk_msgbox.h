// The store's message box: a skinned modal box over layout 105 (plain body) or 150 (rich
// body), taking the system's MB_ type values and returning the same command ids.
#pragma once

#include <string>
#include <vector>

#include "sk_dialog.h"
#include "sk_theme.h"

// Set while a message box window exists; the main window ignores its close command then.
extern bool SkMsgBoxShowing;

enum : int { SK_MSGBOX_LAYOUT = 105, SK_MSGBOX_RICH_LAYOUT = 150 };
enum : int {
    SK_MSGBOX_CLOSE = 60001,
    SK_MSGBOX_CAPTION = 60004,
    SK_MSGBOX_ICON = 60005,
    SK_MSGBOX_TEXT = 60006,
    SK_MSGBOX_CHECK = 60007,
    SK_MSGBOX_BUTTONS = 60008,
    SK_MSGBOX_RICH = 60016,
};

class CSkMsgBox : public CSkDialogImpl<CSkMsgBox> {
public:
    struct Button {
        std::wstring caption;
        int id;
        int width;
    };

    CSkMsgBox() = default;

    // Width 0: measured from the caption in style normalbtn, at least 80.
    void AddButton(const std::wstring& caption, int id, int width = 0);
    const std::vector<Button>& Buttons() const { return buttons_; }

    int ShowMsg(const std::wstring& text, const wchar_t* caption, UINT type, DWORD* check = nullptr,
                HWND owner = nullptr);
    // `markup` is layout XML (the caller's own markup; texts inside must be escaped).
    int ShowRichMsg(const std::wstring& markup, const RECT* size, const wchar_t* caption, UINT type,
                    DWORD* check = nullptr, HWND owner = nullptr);
    int ShowMultiLineMsg(const std::wstring& text, const wchar_t* caption, UINT type, DWORD* check = nullptr,
                         HWND owner = nullptr);

    static int Show(const std::wstring& text, const wchar_t* caption, UINT type, DWORD* check = nullptr,
                    HWND owner = nullptr);
    static int ShowMultiLine(const std::wstring& text, const wchar_t* caption, UINT type, DWORD* check = nullptr,
                             HWND owner = nullptr);

    // The markup a multi-line text becomes, and the body size it needs.
    static std::wstring MultiLineMarkup(const std::wstring& text, RECT* size, int* lines);
    // Button row markup for the current list (exposed for tests of the row's geometry).
    std::wstring ButtonRowMarkup() const;
    DWORD CheckState() const { return checkState_; }
    UINT Type() const { return type_; }

    BOOL ProcessWindowMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result,
                              DWORD mapId) override;

protected:
    int Run(const wchar_t* caption, UINT type, DWORD* check, HWND owner);
    void BuildLayout(bool withCheck);
    void OnInitDialog(HWND wnd);

    std::wstring text_;
    std::wstring caption_;
    UINT type_ = 0;
    bool richGiven_ = false;
    RECT richSize_ = {0, 0, 0, 0};
    bool checkShown_ = false;
    DWORD checkState_ = 0;
    std::vector<Button> buttons_;
    CWHRoundRectFrameHelper frame_;
};

// The box the store's controller builds; the same box.
class CSkMsgBox2 : public CSkMsgBox {};
