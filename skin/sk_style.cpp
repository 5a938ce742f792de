#include "sk_style.h"

#include <cstring>

#include "sk_resource.h"

HRESULT SkStyle::SetAttribute(const char* n, const char* v, bool) {
    if (!n || !v) return E_FAIL;
    if (!strcmp(n, "name")) name = v;
    else if (!strcmp(n, "skin")) skin = v;
    else if (!strcmp(n, "crbg")) crbg = SkParseColor(v);
    else if (!strcmp(n, "crbghover")) crbghover = SkParseColor(v);
    else if (!strcmp(n, "crtext")) crtext = SkParseColor(v);
    else if (!strcmp(n, "crhover")) crhover = SkParseColor(v);
    else if (!strcmp(n, "crdisabled")) crdisabled = SkParseColor(v);
    else if (!strcmp(n, "textmode")) textmode = SkParseHex(v);
    else if (!strcmp(n, "font")) font = SkFontPool::Instance().GetFont(static_cast<SkFontKey>(SkParseHex(v)));
    else if (!strcmp(n, "hoverfont")) hoverfont = SkFontPool::Instance().GetFont(static_cast<SkFontKey>(SkParseHex(v)));
    else if (!strcmp(n, "x-margin")) xmargin = SkParseInt(v);
    else if (!strcmp(n, "y-margin")) ymargin = SkParseInt(v);
    else if (!strcmp(n, "margin")) xmargin = ymargin = SkParseInt(v);
    else if (!strcmp(n, "spacing")) spacing = SkParseInt(v);
    else if (!strcmp(n, "linespacing")) linespacing = SkParseInt(v);
    else if (!strcmp(n, "cursor")) {
        if (!strcmp(v, "hand")) cursor = 32649;
        else if (!strcmp(v, "arrow")) cursor = 32512;
        else return E_FAIL;
    } else {
        return E_FAIL;
    }
    return S_OK;
}
