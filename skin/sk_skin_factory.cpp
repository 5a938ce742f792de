// The skin factory, the skin pool that loads its skins through it, and the start-up
// routine that loads the whole skin. The pool's interface stays with the other pools in
// sk_resource.h; its loading lives here, above the kinds, so sk_resource.cpp needs none.
#include "sk_skin_factory.h"

#include <tinyxml.h>

#include <cstring>

#include "sk_resource.h"
#include "sk_skin.h"
#include "sk_style.h"

// The caller owns the result. The tags equal the GetObjectClass texts of the kinds, case included,
// and a new kind can be loaded from XML only after it gets a line here.
CSkSkinBase* SkCreateSkin(const char* tag) {
    if (!tag) return nullptr;
    if (!strcmp(tag, "imglst")) return new CSkImageSkin;
    if (!strcmp(tag, "imgframe")) return new CSkSkinImgFrame;
    if (!strcmp(tag, "button")) return new CSkSkinButton;
    if (!strcmp(tag, "imghorzex")) return new CSkSkinImgHorzExtend;
    if (!strcmp(tag, "gradation")) return new CSkSkinGradation;
    if (!strcmp(tag, "png")) return new CSkPngSkin;
    return nullptr;
}

// ---- skins ------------------------------------------------------------------------------

SkSkinPool& SkSkinPool::Instance() {
    // Created at first use and not deleted at exit, so skins stay usable while other static
    // objects are being destroyed.
    static SkSkinPool* p = new SkSkinPool;
    return *p;
}

SkSkinPool::~SkSkinPool() { Clear(); }

void SkSkinPool::Clear() {
    // Every pointer handed out earlier by GetSkin dangles after this loop, so users must look
    // their skins up again.
    for (auto& kv : skins_) delete kv.second;
    skins_.clear();
}

bool SkSkinPool::LoadXml(int id) {
    std::string data;
    // An unreadable resource returns before LoadText, so the skins already loaded stay in place.
    if (!SkLoadResourceData(id, &data, "xml")) return false;
    return LoadText(data.c_str());
}

bool SkSkinPool::LoadText(const char* utf8) {
    // Runs before parsing, so malformed XML leaves an empty pool, not the old one.
    Clear();
    TiXmlDocument doc;
    if (!SkParseXml(utf8, &doc)) return false;
    const TiXmlElement* root = doc.RootElement();
    // Well-formed XML with another root counts as success and simply yields no skins.
    if (!root || strcmp(root->Value(), "skins") != 0) return true;
    for (const TiXmlElement* e = root->FirstChildElement(); e; e = e->NextSiblingElement()) {
        const char* name = e->Attribute("name");
        if (!name) continue;
        CSkSkinBase* skin = SkCreateSkin(e->Value());
        if (!skin) continue;
        // The result is not checked: a skin is registered even when its Load reports failure.
        skin->Load(e);
        auto it = skins_.find(name);
        // For a repeated name the last element wins entirely; nothing of the earlier skin is
        // merged in.
        if (it != skins_.end()) {
            delete it->second;
            it->second = skin;
        } else {
            skins_.emplace(name, skin);
        }
    }
    return true;
}

CSkSkinBase* SkSkinPool::GetSkin(const char* name) const {
    if (!name) return nullptr;
    auto it = skins_.find(name);
    return it == skins_.end() ? nullptr : it->second;
}

// ---- start-up ---------------------------------------------------------------------------

bool SkLoadSkinDefinitions(int id) { return SkSkinPool::Instance().LoadXml(id); }
bool SkLoadStyles(int id) { return SkStylePool::Instance().LoadXml(id); }

// The order matters: string 0 names the default font, so strings come first, and styles fetch
// fonts while they are parsed, so the default font must be set before them. Load results are
// ignored, and a failed step does not stop the next.
void SkLoadSkinResources() {
    SkString::Instance().LoadXml(102);
    SkFontPool::Instance().SetDefaultFont(SkString::Instance().Get(0), -12);
    SkSkinPool::Instance().LoadXml(100);
    SkStylePool::Instance().LoadXml(101);
}
