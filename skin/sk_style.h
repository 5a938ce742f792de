// A named bundle of look attributes that elements take through `class`.
#pragma once

#include <string>

#include "sk_object.h"
#include "sk_value.h"

class SkStyle : public CSkObject {
public:
    const char* GetObjectClass() const override { return "style"; }
    HRESULT SetAttribute(const char* name, const char* value, bool loading) override;

    COLORREF crbg = kSkColorUnset;
    COLORREF crbghover = kSkColorUnset;
    COLORREF crtext = kSkColorUnset;
    COLORREF crhover = kSkColorUnset;
    COLORREF crdisabled = 0xCCCCCC;
    DWORD textmode = DT_SINGLELINE | DT_BOTTOM;  // 0x28
    HFONT font = nullptr;       // borrowed from the font pool
    HFONT hoverfont = nullptr;  // borrowed from the font pool
    int xmargin = 0;
    int ymargin = 0;
    int spacing = 0;
    int linespacing = 20;
    int cursor = 32512;  // IDC_ARROW; "hand" gives 32649 (IDC_HAND)
    std::string skin;
    std::string name;
};
