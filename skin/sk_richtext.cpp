/*
 * Lays out and paints a small marked-up text and reports clicks on its links. Loading keeps a copy
 * of the XML; OnPaint walks that tree, drawing plain text as it goes, and on the first paint after
 * ResetRuns also records a rectangle for each link. The links are then drawn from these records,
 * and the mouse messages test against them, so links respond only after a paint. New content or a
 * new position clears the records together with hover_ and pressed_, which are indices into them.
 */
#include "sk_richtext.h"

#include <tinyxml.h>
#include <windowsx.h>
#undef SubclassWindow

#include <cstring>

#include "gdi.h"
#include "sk_style.h"

// Position and font carried by reference through the recursion. x and y are the top left of the
// next piece, and key must match the font selected in dc.
struct CSkRichText::Walk {
    HDC dc;
    RECT box;  // the layout rectangle
    int x, y;
    SkFontKey key;
    bool layingOut;  // links are measured on this paint
};

// Starts from a copy of the default style, so linkStyle_ can be used without a null check.
CSkRichText::CSkRichText() : linkStyle_(new SkStyle(*SkStylePool::Instance().GetStyle(""))) {}

// Defined here because unique_ptr needs the complete TiXmlElement to delete it.
CSkRichText::~CSkRichText() = default;

void CSkRichText::ResetRuns() {
    runs_.clear();
    laidOut_ = false;
    hover_ = -1;
    pressed_ = -1;
}

bool CSkRichText::Load(const TiXmlElement* xml) {
    bool ok = CSkWindow::Load(xml);
    LoadRichContent(xml);
    return ok;
}

void CSkRichText::LoadRichContent(const TiXmlElement* xml) {
    ResetRuns();
    // The clone lets the caller's document go away after loading.
    content_.reset(xml ? static_cast<TiXmlElement*>(xml->Clone()) : nullptr);
}

HRESULT CSkRichText::SetAttribute(const char* n, const char* v, bool loading) {
    if (n && v && !strcmp(n, "defaultfont")) {
        defaultFont_ = static_cast<SkFontKey>(SkParseHex(v));
        return S_OK;
    }
    if (n && v && !strcmp(n, "linkclass")) {
        // A copy is taken now, so the style pool has to be loaded before this element.
        linkStyle_.reset(new SkStyle(*SkStylePool::Instance().GetStyle(v)));
        return S_OK;
    }
    return CSkWindow::SetAttribute(n, v, loading);
}

void CSkRichText::OnPlace(const WINDOWPOS& wp) {
    CSkWindow::OnPlace(wp);
    // Recorded link rectangles belong to the old position; the next paint measures them again.
    ResetRuns();
}

// Draws text in pieces, each the longest run of characters that fits before the right edge; breaks
// fall between characters, not words. With 7-pixel characters, x 80 and edge 100, five characters
// split into two here and three on the next line, and with a left edge of 0, x ends at 21 plus
// spacing.
void CSkRichText::WalkText(Walk& w, const std::wstring& text, bool draw) {
    size_t pos = 0;
    int lastWidth = 0;
    while (pos < text.size()) {
        int avail = w.box.right - w.x;
        int fit = 0;
        SIZE ext = {0, 0};
        int n = static_cast<int>(text.size() - pos);
        GetTextExtentExPointW(w.dc, text.c_str() + pos, n, avail > 0 ? avail : 0, &fit, nullptr, &ext);
        if (fit <= 0) {
            // Nothing fits on the rest of this line, so try again from the left edge of the next.
            if (w.x > w.box.left) {
                w.x = w.box.left;
                w.y += style_.linespacing;
                continue;
            }
            fit = 1;  // a line holds at least one character, so that every run ends
        }
        SIZE piece = {0, 0};
        GetTextExtentPoint32W(w.dc, text.c_str() + pos, fit, &piece);
        if (draw) {
            TextOutW(w.dc, w.x, w.y, text.c_str() + pos, fit);
            pieces_.push_back(Piece{text.substr(pos, fit), POINT{w.x, w.y}, w.key, GetTextColor(w.dc)});
        }
        pos += fit;
        lastWidth = piece.cx;
        // Only a continued text breaks the line; after the last piece x moves on along it.
        if (pos < text.size()) {
            w.x = w.box.left;
            w.y += style_.linespacing;
        }
    }
    w.x += lastWidth + style_.spacing;
}

void CSkRichText::WalkNode(Walk& w, const TiXmlNode* node) {
    for (const TiXmlNode* c = node->FirstChild(); c; c = c->NextSibling()) {
        if (const TiXmlText* t = c->ToText()) {
            WalkText(w, SkUtf8ToWide(t->Value()), true);
            continue;
        }
        const TiXmlElement* e = c->ToElement();
        if (!e) continue;
        const char* tag = e->Value();
        if (!_stricmp(tag, "br")) {
            w.x = w.box.left;
            w.y += style_.linespacing;
            WalkNode(w, e);
        } else if (!_stricmp(tag, "b") || !_stricmp(tag, "i") || !_stricmp(tag, "u")) {
            SkFontKey old = w.key;
            SkFontKey bit = !_stricmp(tag, "b") ? 4 : !_stricmp(tag, "i") ? 1 : 2;
            // Nested tags add up: b inside i gives 4 | 1 = 5. The old key and font come back after
            // the children.
            w.key = static_cast<SkFontKey>(w.key | bit);
            SelectObject(w.dc, SkFontPool::Instance().GetFont(w.key));
            WalkNode(w, e);
            w.key = old;
            SelectObject(w.dc, SkFontPool::Instance().GetFont(w.key));
        } else if (!_stricmp(tag, "c")) {
            COLORREF old = SetTextColor(w.dc, SkParseColor(e->Attribute("color")));
            WalkNode(w, e);
            SetTextColor(w.dc, old);
        } else if (!_stricmp(tag, "a")) {
            // Links are measured in the link font on every paint, so the text after a link
            // does not move between the first paint and later ones.
            std::wstring text;
            for (const TiXmlNode* k = e->FirstChild(); k; k = k->NextSibling())
                if (const TiXmlText* t = k->ToText()) {
                    text = SkUtf8ToWide(t->Value());
                    break;
                }
            HGDIOBJ old = linkStyle_->font ? SelectObject(w.dc, linkStyle_->font) : nullptr;
            SIZE s = {0, 0};
            GetTextExtentPoint32W(w.dc, text.c_str(), static_cast<int>(text.size()), &s);
            if (old) SelectObject(w.dc, old);
            // A link is not split: at x 80 with width 30 and edge 100 it moves whole to the next
            // line. At the left edge it stays, however wide.
            if (w.x + s.cx > w.box.right && w.x > w.box.left) {
                w.x = w.box.left;
                w.y += style_.linespacing;
            }
            RECT rc = {w.x, w.y, w.x + s.cx, w.y + s.cy};
            // Recorded once per layout, while x advances on every paint so that the text behind
            // keeps its place.
            if (w.layingOut) runs_.push_back(LinkRun{text, SkParseInt(e->Attribute("id")), rc});
            w.x = rc.right + style_.spacing;
        } else {
            WalkNode(w, e);
        }
    }
}

void CSkRichText::OnPaint(HDC dc) {
    pieces_.clear();
    if (!content_) return;
    wlwin::SaveDCScope save(dc);
    SelectObject(dc, SkFontPool::Instance().GetFont(defaultFont_));
    RECT box = rc_;
    InflateRect(&box, -style_.xmargin, -style_.ymargin);
    IntersectClipRect(dc, box.left, box.top, box.right, box.bottom);
    SetBkMode(dc, TRANSPARENT);
    if (style_.crtext != kSkColorUnset) SetTextColor(dc, style_.crtext);
    bool layingOut = !laidOut_;
    if (layingOut) runs_.clear();
    Walk w = {dc, box, box.left, box.top, defaultFont_, layingOut};
    WalkNode(w, content_.get());

    // Links come last, in one style, whatever b, i, u or c surrounds them.
    if (linkStyle_->font) SelectObject(dc, linkStyle_->font);
    COLORREF normal = IsDisabled(true) ? linkStyle_->crdisabled : linkStyle_->crtext;
    if (normal != kSkColorUnset) SetTextColor(dc, normal);
    for (int i = 0; i < static_cast<int>(runs_.size()); ++i) {
        const LinkRun& r = runs_[i];
        bool hot = i == hover_;
        if (hot) {
            // The hover font is used only if there is a link font to select back afterwards. The
            // link's rectangle stays as measured in the normal font.
            if (linkStyle_->font && linkStyle_->hoverfont) SelectObject(dc, linkStyle_->hoverfont);
            if (linkStyle_->crtext != kSkColorUnset && linkStyle_->crhover != kSkColorUnset)
                SetTextColor(dc, linkStyle_->crhover);
        }
        TextOutW(dc, r.rc.left, r.rc.top, r.text.c_str(), static_cast<int>(r.text.size()));
        if (hot) {
            if (linkStyle_->font) SelectObject(dc, linkStyle_->font);
            if (normal != kSkColorUnset) SetTextColor(dc, normal);
        }
    }
    laidOut_ = true;
}

int CSkRichText::RunAt(int x, int y) const {
    POINT pt = {x, y};
    for (int i = 0; i < static_cast<int>(runs_.size()); ++i)
        if (PtInRect(&runs_[i].rc, pt)) return i;
    return -1;
}

void CSkRichText::InvalidateRun(int i) {
    if (i >= 0 && i < static_cast<int>(runs_.size())) NotifyInvalidate(runs_[i].rc);
}

void CSkRichText::OnSetCursor() {
    SetCursor(LoadCursorW(nullptr, hover_ >= 0 ? IDC_HAND : IDC_ARROW));
}

bool CSkRichText::ProcessSkMessage(HWND host, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    switch (msg) {
    case WM_MOUSEMOVE: {
        int i = RunAt(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
        if (i != hover_) {
            InvalidateRun(hover_);
            InvalidateRun(i);
            hover_ = i;
        }
        *result = 0;
        return true;
    }
    case WM_LBUTTONDOWN:
        // Uses the link found by the last mouse move, not this message's coordinates.
        pressed_ = hover_;
        *result = 0;
        return true;
    case WM_LBUTTONUP: {
        const int pressed = pressed_;
        pressed_ = -1;
        *result = 0;
        // A click counts only when the button is released over the link it was pressed on.
        if (pressed < 0 || pressed != hover_ || pressed >= static_cast<int>(runs_.size()) || !host_ ||
            !::IsWindow(host_))
            return true;
        NMSKCLICK nm = {};
        nm.hdr.hwndFrom = host_;
        nm.hdr.idFrom = static_cast<UINT_PTR>(GetDlgCtrlID(host_));
        nm.hdr.code = SKN_CLICK;
        nm.id = runs_[pressed].id;
        nm.tag = "richtext";
        // The receiver may replace the part of the layout that holds this element, which
        // deletes it: nothing of `this` is touched once the notice is sent.
        if (HWND parent = ::GetParent(host_))
            SendMessageW(parent, WM_NOTIFY, nm.hdr.idFrom, reinterpret_cast<LPARAM>(&nm));
        return true;
    }
    case WM_MOUSELEAVE:
        // The press is kept, so coming back to the same link before the release still clicks.
        InvalidateRun(hover_);
        hover_ = -1;
        *result = 0;
        return true;
    default:
        return CSkWindow::ProcessSkMessage(host, msg, wParam, lParam, result);
    }
}
