// A short marked-up text: runs in bold, italic, underlined or coloured type, line breaks,
// wrapping at the right edge, and links that report their own ids when clicked.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sk_resource.h"
#include "sk_window.h"

class TiXmlElement;
class TiXmlNode;

class CSkRichText : public CSkWindow {
public:
    CSkRichText();
    ~CSkRichText() override;
    const char* GetObjectClass() const override { return "richtext"; }
    bool Load(const TiXmlElement* xml) override;
    HRESULT SetAttribute(const char* name, const char* value, bool loading) override;
    bool ProcessSkMessage(HWND host, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
    void OnSetCursor() override;

    // Replaces the content by a copy of `xml` (a `richtext` element) without the base load.
    void LoadRichContent(const TiXmlElement* xml);

    struct LinkRun {
        std::wstring text;
        int id;
        RECT rc;
    };
    const std::vector<LinkRun>& LinkRuns() const { return runs_; }
    int HoverRun() const { return hover_; }
    bool LaidOut() const { return laidOut_; }

    // One drawn piece of text, for callers that check the layout.
    struct Piece {
        std::wstring text;
        POINT at;
        SkFontKey key;
        COLORREF color;
    };
    // Pieces of the last paint, in drawing order (links excluded).
    const std::vector<Piece>& Pieces() const { return pieces_; }

protected:
    void OnPaint(HDC dc) override;
    void OnPlace(const WINDOWPOS& wp) override;

private:
    struct Walk;
    void WalkNode(Walk& w, const TiXmlNode* node);
    void WalkText(Walk& w, const std::wstring& text, bool draw);
    void ResetRuns();
    void InvalidateRun(int i);
    int RunAt(int x, int y) const;

    std::unique_ptr<TiXmlElement> content_;
    SkFontKey defaultFont_ = 0;
    std::unique_ptr<SkStyle> linkStyle_;
    bool laidOut_ = false;
    std::vector<LinkRun> runs_;
    int hover_ = -1;
    int pressed_ = -1;
    std::vector<Piece> pieces_;
};
