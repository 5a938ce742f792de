// A picture of every message box kind and every element kind, drawn with the store's skin.
//   skin_gallery.exe            windows stay until closed
//   skin_gallery.exe OUTDIR     each window is saved as OUTDIR\NN-name.bmp and closed
#include <windows.h>
#include <gdiplus.h>

#include <cstdio>
#include <string>

#include "sk_dialog.h"
#include "sk_msgbox.h"
#include "sk_resource.h"
#include "window_shot.h"

namespace {

// An empty folder name means interactive mode: no timer is started and nothing is written.
// wWinMain sets it before the first window opens.
std::wstring g_outDir;
// Shared by all windows, so the file numbers follow the order of showing. In a saving run the
// seven message boxes take 01 to 07, the multi-line box 08 and the element dialog 09.
int g_shot = 0;

// The counter is raised before formatting, so the first file starts with 01.
void SaveWindow(HWND wnd, const wchar_t* name) {
    wchar_t path[MAX_PATH];
    _snwprintf(path, MAX_PATH, L"%ls\\%02d-%ls.bmp", g_outDir.c_str(), ++g_shot, name);
    // _snwprintf leaves the buffer without a terminator when the text fills it, so the last cell
    // is set to zero by hand.
    path[MAX_PATH - 1] = 0;
    wltest::SaveWindowBmp(wnd, path);
}

const UINT_PTR kShotTimer = 1;

// When saving, a window is captured shortly after it shows and then closed with `code`.
template <typename Base>
class Shot : public Base {
public:
    // Only the pointer to the name is kept. The text must outlive the window, which string
    // literals and the table in wWinMain do.
    explicit Shot(const wchar_t* name, int code) : name_(name), code_(code) {}
    BOOL ProcessWindowMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result,
                              DWORD mapId) override {
        // Handled before the base class sees it. Timers with another id still go on to Base.
        if (msg == WM_TIMER && wParam == kShotTimer) {
            // SetTimer repeats until it is killed, so it stops first. Otherwise a slow save could
            // be followed by a second capture of the same window.
            KillTimer(wnd, kShotTimer);
            SaveWindow(wnd, name_);
            this->EndDialog(code_);
            return TRUE;
        }
        BOOL r = Base::ProcessWindowMessage(wnd, msg, wParam, lParam, result, mapId);
        // The base handles WM_INITDIALOG first, so the window is set up when the 400 ms start. The
        // delay leaves the message loop time to paint before the picture is taken.
        if (msg == WM_INITDIALOG && !g_outDir.empty()) SetTimer(wnd, kShotTimer, 400, nullptr);
        return r;
    }

private:
    const wchar_t* name_;
    int code_;
};

// Several ids here are tied to ElementDialog: 1, 2 and 60001 close the window, 13 is disabled, 19
// is checked, 22 receives an image pointer and 3000 pairs with a real EDIT control. Change them in
// both places. The text must not contain a closing parenthesis followed by a double quote, which
// would end the raw string.
const char kElements[] = R"(<?xml version="1.0" encoding="utf-8"?>
<layer title="Wareloom skin gallery" width="560" height="420">
  <header class="msgboxhead" width="full" height="31">
    <icon src="101" pos="5,9"/>
    <text class="dlgtitle" pos="25,10">%str1% — 要素の一覧</text>
    <imgbtn id="60003" class="linkimage" skin="minbtn" pos="-129,0"/>
    <imgbtn id="60002" class="linkimage" skin="maxbtn" pos="-86,0"/>
    <imgbtn id="60001" class="linkimage" skin="closebtn" pos="-43,0"/>
  </header>
  <footer class="msgboxfoot" width="full" height="45">
    <dlg class="client" pos="0,0,-0,-0">
      <dlg pos="|-90,0,|90,-0">
        <button id="1" class="normalbtn" pos="0,0,80,-0">OK</button>
        <button id="2" class="normalbtn" pos="100,0,180,-0">キャンセル</button>
      </dlg>
    </dlg>
  </footer>
  <body class="msgboxbody" width="full" height="full">
    <text pos="20,16" class="dlgtitle">text: テキスト</text>
    <link id="10" pos="20,40" class="linktext">link: リンク</link>
    <link id="11" pos="140,40" class="linktext2" href="https://example.invalid/">href link</link>
    <button id="12" class="normalbtn" pos="280,12,370,36">button</button>
    <button id="13" class="normalbtn" pos="380,12,470,36" tip="無効">disabled</button>
    <img pos="20,48" skin="wareloom_logo"/>
    <imgbtn id="14" pos="280,64" skin="btndetailsetup"/>
    <text pos="20,112">progress:</text>
    <progress id="15" pos="90,114,300,128" min="0" max="100" value="64" showpercent="1"/>
    <progress id="16" pos="310,114,520,128" bgskin="progressbg" posskin="progresspos" min="0" max="10" value="3"/>
    <hr pos="20,136,520,136" crbg="D5DFEA" size="1"/>
    <check id="17" pos="20,146">check: チェック</check>
    <check id="18" pos="180,146" check="1">checked</check>
    <radio id="19" group="gallery" pos="20,170">radio 1</radio>
    <radio id="20" group="gallery" pos="120,170">radio 2</radio>
    <icon pos="300,146" src="32515" oem="1" size="32"/>
    <icon pos="340,146" src="32514" oem="1" size="32"/>
    <icon pos="380,146" src="100" size="32"/>
    <richtext id="21" pos="20,196,300,250" linkclass="linktext">rich: <b>太字</b>, <i>italic</i>, <u>underline</u>, <c color="EC3535">赤</c>,<br/>and <a id="5">a link</a> after a break; long runs wrap at the right edge.</richtext>
    <imglisth pos="310,196,520,216" imagecount="3" skinlist="skin0=star,skin1=star,skin2=star" sublist="sub0=0,sub1=1,sub2=0"/>
    <memimage id="22" pos="310,220,358,268"/>
    <realwnd id="3000" pos="20,256,300,280"/>
    <tabctrl id="23" pos="370,220,-20,-10" tabskin="tabmain" tabspacing="2" crtext="333333">
      <tab title="一"><text pos="8,8">page one</text></tab>
      <tab title="二"><text pos="8,8">page two</text></tab>
    </tabctrl>
  </body>
</layer>)";

class ElementDialog : public CSkDialogImpl<ElementDialog> {
public:
    // Must be set before DoModal, because WM_INITDIALOG reads it once. The dialog does not delete
    // it.
    Gdiplus::Image* image = nullptr;
    BOOL ProcessWindowMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result,
                              DWORD mapId) override {
        if (msg == WM_INITDIALOG) {
            // The child id 3000 equals the id of the realwnd element. The control starts without
            // WS_VISIBLE and with a placeholder size of 10 by 10, so Relayout is called once it
            // exists.
            HWND edit = CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", L"realwnd: EDIT", WS_CHILD, 0, 0, 10, 10,
                                        View().m_hWnd, reinterpret_cast<HMENU>(3000), nullptr, nullptr);
            SendMessageW(edit, WM_SETFONT, reinterpret_cast<WPARAM>(SkFontPool::Instance().GetFont(0)), FALSE);
            View().Relayout();
            EnableItem(13, false);
            SetItemCheck(19, true);
            char ptr[32];
            // Attributes are passed as text, so the address travels as a decimal number. Twenty
            // digits hold the largest 64-bit value, and 32 bytes leave room for the terminator.
            snprintf(ptr, sizeof ptr, "%llu", static_cast<unsigned long long>(reinterpret_cast<UINT_PTR>(image)));
            SetItemAttribute(22, "mempointer", ptr);
        }
        // Every click notice ends here, even for elements that do nothing. Only the three closing
        // ids end the dialog, with the id as its result.
        if (msg == WM_NOTIFY && reinterpret_cast<NMHDR*>(lParam)->code == SKN_CLICK) {
            int id = reinterpret_cast<NMSKCLICK*>(lParam)->id;
            if (id == 1 || id == 2 || id == 60001) EndDialog(id);
            return TRUE;
        }
        // WM_INITDIALOG falls through to this call too, so the base still does its own part after
        // the elements are prepared.
        return CSkDialogBase::ProcessWindowMessage(wnd, msg, wParam, lParam, result, mapId);
    }
};

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR cmd, int) {
    if (cmd && *cmd) {
        g_outDir = cmd;
        // A quoted argument is cut at its closing quote: for "C:\out" the quote is at index 7, so
        // six characters from index 1 are kept. If the closing quote is absent, the count is huge
        // and substr takes the rest.
        if (g_outDir.front() == L'"') g_outDir = g_outDir.substr(1, g_outDir.find(L'"', 1) - 1);
        // Creates just the last folder of the path. The result is ignored because the folder may
        // already exist.
        CreateDirectoryW(g_outDir.c_str(), nullptr);
    }
    SkLoadSkinResources();

    struct Box {
        const wchar_t* name;
        const wchar_t* text;
        UINT type;
        bool check;
    } boxes[] = {
        {L"ok-asterisk", L"カタログを更新しました。", MB_OK | MB_ICONASTERISK, false},
        {L"okcancel-exclamation", L"ダウンロードを中止しますか？\n中止したファイルは削除されます。", MB_OKCANCEL | MB_ICONEXCLAMATION, false},
        {L"abortretryignore-hand", L"ファイルを書き込めませんでした。", MB_ABORTRETRYIGNORE | MB_ICONHAND, false},
        {L"yesnocancel-question", L"変更を保存しますか？", MB_YESNOCANCEL | MB_ICONQUESTION, false},
        {L"yesno-check", L"このソフトウェアをアンインストールしますか？", MB_YESNO | MB_ICONQUESTION, true},
        {L"retrycancel", L"サーバーに接続できません。", MB_RETRYCANCEL, false},
        {L"canceltrycontinue", L"インストールが中断されました。", MB_CANCELTRYCONTINUE | MB_ICONEXCLAMATION, false},
    };
    // ShowMsg is called for one row at a time, with a new Shot each time. Only the yesno-check row
    // passes a pointer for the check state.
    for (const Box& b : boxes) {
        Shot<CSkMsgBox2> box(b.name, 1);
        DWORD check = 0;
        box.ShowMsg(b.text, nullptr, b.type, b.check ? &check : nullptr);
    }
    {
        Shot<CSkMsgBox2> box(L"multiline-escaped", 1);
        // The tags, the ampersand and the line breaks are there to show how this call treats
        // markup characters in plain text.
        box.ShowMultiLineMsg(L"名前に記号があっても: <b>Tom & Jerry</b>\n二行目\n三行目はそのまま表示されます", L"複数行", MB_OK | MB_ICONASTERISK);
    }
    {
        Shot<ElementDialog> dlg(L"elements", 1);
        dlg.image = SkPngPool::Instance().GetPng(44);
        // The layout is loaded before DoModal so that WM_INITDIALOG finds its elements. A layout
        // that fails to load ends the program with exit code 2.
        if (!dlg.View().LoadLayoutXml(kElements)) return 2;
        dlg.DoModal();
    }
    return 0;
}
