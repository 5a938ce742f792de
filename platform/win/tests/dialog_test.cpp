// Resource dialogs on the message maps: modal results, handler answers, child pages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dialog.h"

namespace {

// A private message has no default answer, so a sum that comes back can only be the handler's.
constexpr UINT kAsk = WM_APP + 10;
constexpr int kPageButton = 400;

// A child page that counts the presses of its own button, separately from the dialog around it.
class Page : public wlwin::CDialogBase {
public:
    int presses = 0;
    WL_BEGIN_MSG_MAP(Page)
    WL_COMMAND_ID_HANDLER(kPageButton, OnGo)
    WL_END_MSG_MAP()

private:
    LRESULT OnGo(WORD, WORD, HWND, BOOL&) {
        ++presses;
        return 0;
    }
};

class Modal : public wlwin::CDialogBase {
public:
    std::vector<std::string> calls;
    LRESULT answer = 0;
    HWND pageParent = nullptr;
    int pagePresses = 0;
    Page page;

    WL_BEGIN_MSG_MAP(Modal)
    WL_MESSAGE_HANDLER(WM_INITDIALOG, OnInit)
    WL_MESSAGE_HANDLER(kAsk, OnAsk)
    WL_COMMAND_ID_HANDLER(IDOK, OnOk)
    WL_END_MSG_MAP()

private:
    // Runs inside DoModal before its message loop: the sent question is answered at once, while
    // the two posted commands wait for the loop.
    LRESULT OnInit(UINT, WPARAM, LPARAM, BOOL&) {
        calls.push_back("init");
        SetDlgItemText(300, L"ready");
        page.Create(GetModuleHandleW(nullptr), 201, m_hWnd);
        pageParent = GetParent(page);
        // Through the dialog procedure, as another window would ask.
        answer = SendMessageW(m_hWnd, kAsk, 20, 22);
        // The page hears its own button; the modal loop is running once this arrives.
        PostMessageW(page, WM_COMMAND, MAKEWPARAM(kPageButton, BN_CLICKED), 0);
        // Posted after the page's command, and posted messages keep their order, so OnOk finds one
        // press and records "ok:1".
        PostMessageW(m_hWnd, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        return TRUE;
    }
    // 20 + 22 gives 42, which travels back through DWLP_MSGRESULT because the dialog procedure
    // itself returns just TRUE.
    LRESULT OnAsk(UINT, WPARAM w, LPARAM l, BOOL&) { return static_cast<LRESULT>(w + l); }
    LRESULT OnOk(WORD, WORD, HWND, BOOL&) {
        calls.push_back("ok:" + std::to_string(page.presses));
        wchar_t text[32] = {};
        GetDlgItemTextW(m_hWnd, 300, text, 32);
        if (std::wstring(text) == L"ready") calls.push_back("text");
        // Only marks the dialog as ended; the window goes after this handler has returned.
        EndDialog(42);
        return 0;
    }
};

TEST(DialogBase, ModalDialogRunsItsMapAndGivesTheEndResult) {
    Modal dialog;
    EXPECT_EQ(dialog.DoModal(GetModuleHandleW(nullptr), 200, nullptr), 42);
    EXPECT_EQ(dialog.calls, (std::vector<std::string>{"init", "ok:1", "text"}));
    EXPECT_EQ(dialog.answer, 42);
    EXPECT_NE(dialog.pageParent, nullptr);
    EXPECT_EQ(dialog.m_hWnd, nullptr);  // cleared once the window is gone
    // The page is destroyed along with its parent dialog, and its own WM_NCDESTROY clears the
    // handle.
    EXPECT_EQ(dialog.page.m_hWnd, nullptr);
}

TEST(DialogBase, MissingTemplateFailsCleanly) {
    Modal dialog;
    // No window is made for a missing template, so WM_INITDIALOG never binds the object and its
    // handle stays null.
    EXPECT_EQ(dialog.DoModal(GetModuleHandleW(nullptr), 999, nullptr), -1);
    Page page;
    EXPECT_EQ(page.Create(GetModuleHandleW(nullptr), 999, nullptr), nullptr);
}

}  // namespace
