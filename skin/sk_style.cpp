/*
 * Turns the "class" elements of a style document into named sets of look attributes. LoadText
 * rebuilds the map and fills one SkStyle per name, with SetAttribute converting each text into a
 * field. Fonts are fetched from the font pool during that conversion, so the pool must be ready
 * before styles load. An entry with the empty name serves as the fallback, so a lookup through
 * GetStyle yields an object even for unknown names.
 */
#include "sk_style.h"

#include <tinyxml.h>

#include <cstring>

#include "sk_resource.h"

// Unknown names fail and change nothing. Attribute order counts: "margin" writes both margins, so
// an "x-margin" after it survives while one before it is overwritten.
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
        // Any other word fails and keeps the cursor set before.
        if (!strcmp(v, "hand")) cursor = 32649;
        else if (!strcmp(v, "arrow")) cursor = 32512;
        else return E_FAIL;
    } else {
        return E_FAIL;
    }
    return S_OK;
}

// ---- style pool ------------------------------------------------------------------------

SkStylePool& SkStylePool::Instance() {
    static SkStylePool* p = new SkStylePool;
    return *p;
}

bool SkStylePool::LoadXml(int id) {
    std::string data;
    if (!SkLoadResourceData(id, &data, "xml")) return false;
    return LoadText(data.c_str());
}

bool SkStylePool::LoadText(const char* utf8) {
    // Destroys the old styles, so pointers from GetStyle must not be kept across a reload.
    styles_.clear();
    // Made before parsing, so the fallback exists even when the XML is malformed.
    styles_[""].reset(new SkStyle);
    TiXmlDocument doc;
    if (!SkParseXml(utf8, &doc)) return false;
    const TiXmlElement* root = doc.RootElement();
    if (!root || strcmp(root->Value(), "style") != 0) return true;
    for (const TiXmlElement* e = root->FirstChildElement("class"); e; e = e->NextSiblingElement("class")) {
        const char* name = e->Attribute("name");
        if (!name) continue;
        // Elements with the same name share one object: if the first sets crtext and the second
        // spacing, the style has both. An empty name changes the fallback itself.
        auto& slot = styles_[name];
        if (!slot) slot.reset(new SkStyle);
        slot->Load(e);
    }
    return true;
}

const SkStyle* SkStylePool::GetStyle(const char* name) {
    auto it = styles_.find(name ? name : "");
    if (it != styles_.end()) return it->second.get();
    // Reached for unknown names; creating the entry on demand also covers a lookup before any
    // load, which is why this method is not const.
    auto& def = styles_[""];
    if (!def) def.reset(new SkStyle);
    return def.get();
}

bool SkStylePool::HasStyle(const char* name) const { return styles_.count(name ? name : "") != 0; }
