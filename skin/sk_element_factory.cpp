/*
 * Turns a layout tag into a new element by looking it up in a table of tag and maker pairs, and
 * gives containers the same lookup for their own children.
 */
#include "sk_element_factory.h"

#include <cstring>

#include "sk_container.h"
#include "sk_elements.h"
#include "sk_richtext.h"

namespace {

template <typename T>
CSkWindow* Make() {
    return new T;
}

}  // namespace

// Nothing here keeps the new element, so the caller must take it over.
CSkWindow* SkCreateElement(const char* tag) {
    if (!tag) return nullptr;
    // Tried in this order.
    static const struct { const char* tag; CSkWindow* (*make)(); } kKinds[] = {
        {"dlg", &Make<CSkDialog>},
        {"dlgfile", &Make<CSkDialogFile>},
        {"text", &Make<CSkStatic>},
        {"button", &Make<CSkButton>},
        {"img", &Make<CSkImageWnd>},
        {"progress", &Make<CSkProgress>},
        {"imgbtn", &Make<CSkImageBtnWnd>},
        {"realwnd", &Make<CSkRealWnd>},
        {"hr", &Make<CSkLine>},
        {"check", &Make<CSkCheckBox>},
        {"icon", &Make<CSkIconWnd>},
        {"tabctrl", &Make<CSkTabCtrl>},
        {"radio", &Make<CSkRadioBox>},
        {"richtext", &Make<CSkRichText>},
        {"link", &Make<CSkLink>},
        {"memimage", &Make<CSkMemoryImage>},
        {"imglisth", &Make<CSkImageListHWnd>},
    };
    for (const auto& k : kKinds) {
        // Whole strings are compared, so "imgbtn" passes the earlier "img" row and stops at its
        // own.
        if (strcmp(tag, k.tag) != 0) continue;
        CSkWindow* e = k.make();
        // The cast is unchecked: a kind may answer true to IsContainer() only if it derives from
        // CSkContainerWnd.
        if (e->IsContainer()) static_cast<CSkContainerWnd*>(e)->SetElementFactory(&SkCreateElement);
        return e;
    }
    return nullptr;
}

// Calls the lookup directly, without needing a factory set on the panel.
CSkWindow* CSkPanel::CreateChildByTag(const char* tag) { return SkCreateElement(tag); }

