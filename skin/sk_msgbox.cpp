/*
 * Shows a modal message box and returns the id of the button that closed it, or -1 if it could not
 * be set up. A show call loads the layout first, because the item calls after it act on that
 * layout, then fills the body and calls Run, which adds buttons, icon and check box and enters
 * DoModal. During the modal loop WM_INITDIALOG sizes the window from the stored text or rich size,
 * and click notices end the dialog or update checkState_. Multi-line text is turned into markup
 * and takes the rich path.
 */
#include "sk_msgbox.h"

#include <algorithm>

#include "gdi.h"
#include "sk_resource.h"
#include "sk_style.h"

bool SkMsgBoxShowing = false;

namespace {

// Button sets by the low four bits of the type: (string id, command id). The command id is
// the string id less 17, except "continue", which answers the system's IDCONTINUE (11).
struct SetButton {
    int stringId;
    int commandId;
};
const std::vector<SetButton>& ButtonSet(UINT set) {
    static const std::vector<SetButton> kSets[7] = {
        {{18, 1}},
        {{18, 1}, {19, 2}},
        {{20, 3}, {21, 4}, {22, 5}},
        {{23, 6}, {24, 7}, {19, 2}},
        {{23, 6}, {24, 7}},
        {{21, 4}, {19, 2}},
        {{19, 2}, {21, 4}, {25, 11}},
    };
    static const std::vector<SetButton> kNone;
    // Values 7 to 15 have no set and give an empty list, so no buttons. Both tables are static,
    // which keeps the returned reference valid.
    return set < 7 ? kSets[set] : kNone;
}

std::wstring Str(int id) {
    const wchar_t* s = SkString::Instance().Get(id);
    // A std::wstring cannot be built from null, so a missing string becomes empty text.
    return s ? s : L"";
}

// DrawText's measure of `text` in a style's font and text mode within `bounds`.
SIZE Measure(const std::wstring& text, const char* style, RECT bounds, bool keepAlignment = true) {
    const SkStyle* s = SkStylePool::Instance().GetStyle(style);
    wlwin::WindowDC screen;
    wlwin::SelectScope font(screen.Get(), s->font ? s->font : SkFontPool::Instance().GetFont(0));
    // With DT_CALCRECT nothing is drawn; the call writes the measured size into bounds, which is
    // this function's own copy. DT_NOPREFIX makes an "&" count as a visible character.
    UINT mode = s->textmode | DT_CALCRECT | DT_NOPREFIX;
    if (!keepAlignment) mode &= ~0xFu;
    DrawTextW(screen.Get(), text.c_str(), static_cast<int>(text.size()), &bounds, mode);
    return SIZE{bounds.right - bounds.left, bounds.bottom - bounds.top};
}

}  // namespace

void CSkMsgBox::AddButton(const std::wstring& caption, int id, int width) {
    if (width == 0) {
        const SkStyle* s = SkStylePool::Instance().GetStyle("normalbtn");
        SIZE e = Measure(caption, "normalbtn", RECT{0, 0, 1000, 1000});
        // A caption 70 wide with a margin of 10 gives 90; one 40 wide gives 60 and is raised to
        // 80.
        width = std::max(80, static_cast<int>(e.cx) + 2 * s->xmargin);
    }
    buttons_.push_back(Button{caption, id, width});
}

std::wstring CSkMsgBox::ButtonRowMarkup() const {
    int total = 0;
    // The gap of 20 goes between buttons only. Two buttons 80 wide make 180 in total, lie at 0 to
    // 80 and 100 to 180, and the outer markup receives half the total, 90, twice.
    for (size_t i = 0; i < buttons_.size(); ++i) total += buttons_[i].width + (i ? 20 : 0);
    const std::wstring format = Str(17);
    std::wstring row;
    int offset = 0;
    for (const Button& b : buttons_) {
        // Captions are text, never markup.
        std::wstring caption = SkXmlEscape(b.caption);
        row += SkFormatMarkup(format, {b.id, offset, offset + b.width}, {caption.c_str()});
        offset += b.width + 20;
    }
    return SkFormatMarkup(Str(26), {total / 2, total / 2}, {row.c_str()});
}

void CSkMsgBox::BuildLayout(bool withCheck) {
    // With the top bit set, the buttons added through AddButton are kept. Otherwise the list is
    // rebuilt from the type, so a box shown again does not collect buttons twice.
    if (!(type_ & 0x80000000u)) {
        buttons_.clear();
        for (const SetButton& b : ButtonSet(type_ & 0xF)) AddButton(Str(b.stringId), b.commandId, 0);
    }
    SetPanelXml(SK_MSGBOX_BUTTONS, SkWideToUtf8(ButtonRowMarkup().c_str()).c_str());

    DWORD icon = 0;
    switch (type_ & 0xF0) {
    case 0x10: icon = 32513; break;
    case 0x20: icon = 32514; break;
    case 0x30: icon = 32515; break;
    case 0x40: icon = 32516; break;
    default: break;
    }
    if (icon) {
        SetItemDWordAttribute(SK_MSGBOX_ICON, "src", icon);
    } else {
        // An unknown icon value also resets src and oem, while a type with no icon bits just hides
        // the item.
        if (type_ & 0xF0) {
            SetItemDWordAttribute(SK_MSGBOX_ICON, "src", 0);
            SetItemDWordAttribute(SK_MSGBOX_ICON, "oem", 0);
        }
        SetItemVisible(SK_MSGBOX_ICON, false);
    }
    checkShown_ = withCheck;
    if (!withCheck) SetItemVisible(SK_MSGBOX_CHECK, false);
}

int CSkMsgBox::Run(const wchar_t* caption, UINT type, DWORD* check, HWND owner) {
    if (caption) {
        caption_ = caption;
        view_.SetTitle(caption_);
        SetItemText(SK_MSGBOX_CAPTION, caption_);
    }
    (void)type;
    // Reset for each run, so the caller gets 0 unless the check box is clicked. The value passed
    // in through check is not read.
    checkState_ = 0;
    // The check box appears only if the caller gave a place for its result.
    BuildLayout(check != nullptr);
    int code = static_cast<int>(DoModal(owner));
    if (check) *check = checkState_;
    return code;
}

int CSkMsgBox::ShowMsg(const std::wstring& text, const wchar_t* caption, UINT type, DWORD* check, HWND owner) {
    if (!Load(SK_MSGBOX_LAYOUT)) return -1;
    type_ = type;
    text_ = text;
    richGiven_ = false;
    SetItemVisible(SK_MSGBOX_RICH, false);
    SetItemVisible(SK_MSGBOX_TEXT, true);
    SetItemText(SK_MSGBOX_TEXT, text);
    return Run(caption, type, check, owner);
}

int CSkMsgBox::ShowRichMsg(const std::wstring& markup, const RECT* size, const wchar_t* caption, UINT type,
                           DWORD* check, HWND owner) {
    if (!size) return -1;
    if (!Load(SK_MSGBOX_RICH_LAYOUT)) return -1;
    type_ = type;
    richSize_ = *size;
    richGiven_ = true;
    SetItemVisible(SK_MSGBOX_RICH, true);
    SetItemVisible(SK_MSGBOX_TEXT, false);
    SetPanelXml(SK_MSGBOX_RICH, SkWideToUtf8(markup.c_str()).c_str());
    return Run(caption, type, check, owner);
}

std::wstring CSkMsgBox::MultiLineMarkup(const std::wstring& text, RECT* size, int* count) {
    std::vector<std::wstring> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t lf = text.find(L'\n', start);
        std::wstring line = text.substr(start, lf == std::wstring::npos ? std::wstring::npos : lf - start);
        // Empty lines are dropped and take no height: "a", a blank line and "b" give two lines, at
        // 0 and 18, and a body 36 high.
        if (!line.empty()) lines.push_back(line);
        if (lf == std::wstring::npos) break;
        start = lf + 1;
    }
    const int n = static_cast<int>(lines.size());
    std::wstring markup;
    int widest = 0;
    for (int i = 0; i < n; ++i) {
        // Text elements draw without prefix processing, so an "&" needs no doubling.
        std::wstring line = SkXmlEscape(lines[i]);
        markup += SkFormatMarkup(L"<text pos=\"0,%d\">%s</text>", {n == 1 ? 10 : i * 18}, {line.c_str()});
        // The raw line is measured, not the escaped one, which is longer than what appears on
        // screen: "&" becomes an entity in the markup.
        widest = std::max(widest, static_cast<int>(Measure(lines[i], "msgtext", RECT{0, 0, 1000, 1000}).cx));
    }
    if (size) *size = RECT{0, 0, widest + 10, n * 18};
    if (count) *count = n;
    return markup;
}

int CSkMsgBox::ShowMultiLineMsg(const std::wstring& text, const wchar_t* caption, UINT type, DWORD* check,
                                HWND owner) {
    RECT size;
    int n = 0;
    std::wstring markup = MultiLineMarkup(text, &size, &n);
    if (n == 0 && !text.empty()) return -1;  // only line feeds: nothing to say
    return ShowRichMsg(markup, &size, caption, type, check, owner);
}

int CSkMsgBox::Show(const std::wstring& text, const wchar_t* caption, UINT type, DWORD* check, HWND owner) {
    CSkMsgBox box;
    return box.ShowMsg(text, caption, type, check, owner);
}

int CSkMsgBox::ShowMultiLine(const std::wstring& text, const wchar_t* caption, UINT type, DWORD* check,
                             HWND owner) {
    CSkMsgBox2 box;
    return box.ShowMultiLineMsg(text, caption, type, check, owner);
}

void CSkMsgBox::OnInitDialog(HWND wnd) {
    SkMsgBoxShowing = true;
    // Run leaves caption_ alone when given a null caption; the window's own title is then used, so
    // that the width still allows for it.
    if (caption_.empty()) {
        wchar_t buf[512] = {};
        GetWindowTextW(wnd, buf, 512);
        caption_ = buf;
    }
    RECT area = {0, 0, 0, 0};
    MONITORINFO mi = {};
    mi.cbSize = sizeof(mi);
    HWND owner = GetWindow(wnd, GW_OWNER);
    // Without an owner the box's own monitor gives the area; its client is still empty here.
    HMONITOR mon = owner ? MonitorFromWindow(owner, MONITOR_DEFAULTTONULL) : nullptr;
    // Also reached when the owner lies on no monitor, since the first lookup then returns null.
    if (!mon) mon = MonitorFromWindow(wnd, MONITOR_DEFAULTTONEAREST);
    if (mon && GetMonitorInfoW(mon, &mi)) area = mi.rcWork;
    else GetClientRect(wnd, &area);
    // Moved to a zero origin, because Measure needs only the width and height available.
    const RECT bounds = {0, 0, area.right - area.left, area.bottom - area.top};

    int captionW = Measure(caption_, "dlgtitle", bounds).cx + 100;
    SIZE body = richGiven_ ? SIZE{richSize_.right - richSize_.left, richSize_.bottom - richSize_.top}
                           : Measure(text_, "msgtext", bounds);
    int bodyW = body.cx + 100;
    // The check box adds 20 to the height. A text of 200 by 40 without it asks for 300 by 160, and
    // the minimum width makes that 320 by 160.
    int bodyH = body.cy + (checkShown_ ? 140 : 120);
    int w = std::max(std::max(captionW, bodyW), 320);
    int h = std::max(bodyH, 160);
    SetWindowPos(wnd, nullptr, area.left, area.top, w, h, SWP_NOZORDER | SWP_NOREDRAW | SWP_NOACTIVATE);
}

BOOL CSkMsgBox::ProcessWindowMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result,
                                     DWORD mapId) {
    switch (msg) {
    case WM_INITDIALOG:
        OnInitDialog(wnd);
        result = TRUE;
        return TRUE;
    case WM_NOTIFY: {
        auto* hdr = reinterpret_cast<NMHDR*>(lParam);
        if (hdr->idFrom != SK_VIEW_CONTROL_ID || hdr->code != SKN_CLICK) break;
        auto* click = reinterpret_cast<NMSKCLICK*>(lParam);
        const char* tag = click->tag ? click->tag : "";
        // Any element with one of these two tags closes the box, including those in a caller's
        // rich markup, and its id becomes the result of Run.
        if (!strcmp(tag, "button") || !strcmp(tag, "imgbtn")) EndDialog(click->id);
        else if (click->id == SK_MSGBOX_CHECK) checkState_ = static_cast<DWORD>(GetItemCheck(SK_MSGBOX_CHECK));
        result = 0;
        return TRUE;
    }
    case WM_SIZE:
        // The frame helper gets the new size first; the message then still goes on to the base
        // class.
        frame_.OnSize(wnd, static_cast<UINT>(wParam), LOWORD(lParam), HIWORD(lParam));
        break;
    case WM_DESTROY:
        SkMsgBoxShowing = false;
        break;
    default:
        break;
    }
    return CSkDialogBase::ProcessWindowMessage(wnd, msg, wParam, lParam, result, mapId);
}
