// The operations of the records that cross the service's interfaces (gryd_core.h).
#include <initializer_list>
#include <new>

#include "gryd_core.h"

namespace {

// Resets the pointer after freeing, so freeing the same record twice is harmless: SysFreeString
// ignores null.
void FreeText(BSTR& text) {
    SysFreeString(text);
    text = nullptr;
}

// False when a non-null text could not be copied.
bool CopyText(BSTR& destination, BSTR source) {
    // Overwrites without freeing, so the old text must be released first; both CopyFrom methods
    // call Free before they get here.
    destination = nullptr;
    if (!source) return true;
    // Copies by stored length, not up to the first null character, so embedded nulls survive and
    // an empty text stays distinct from a null one.
    destination = SysAllocStringLen(source, SysStringLen(source));
    return destination != nullptr;
}

}  // namespace

// Sets an empty state without freeing anything, so it suits new memory only; on a filled record
// the texts would leak. New memory needs it before CopyFrom or Free, which release whatever the
// pointers hold.
void ShortcutEntry::Clear() {
    name = target = parameters = iconFile = imageFile = description = nullptr;
    kind = -1;
}

bool ShortcutEntry::CopyFrom(const ShortcutEntry& source) {
    // Free would destroy the source when a record is copied onto itself.
    if (&source == this) return true;
    Free();
    // The chain stops at the first failed copy. Later fields are still null from Free, so the
    // half-built record can be released below.
    const bool ok = CopyText(name, source.name) && CopyText(target, source.target) &&
                    CopyText(parameters, source.parameters) && CopyText(iconFile, source.iconFile) &&
                    CopyText(imageFile, source.imageFile) && CopyText(description, source.description);
    kind = source.kind;
    if (!ok) Free();
    return ok;
}

void ShortcutEntry::Free() {
    for (BSTR* text : {&name, &target, &parameters, &iconFile, &imageFile, &description}) FreeText(*text);
    kind = -1;
}

void GrydAppInfo::Clear() {
    appId = name = iconFile = imageFile = openOptions = sText = lText = sizeText = pText = nullptr;
    text12 = text13 = category = type = webUrl = nullptr;
    number10 = number11 = eValue = yValue = rValue = isGame = sizeBytes = number21 = number22 = 0;
    lnValue = webWidth = webHeight = isWebGame = 0;
    shortcutCount = 0;
    shortcuts = nullptr;
}

bool GrydAppInfo::CopyFrom(const GrydAppInfo& source) {
    if (&source == this) return true;
    Free();
    GrydAppInfo& d = *this;
    bool ok = CopyText(d.appId, source.appId) && CopyText(d.name, source.name) &&
              CopyText(d.iconFile, source.iconFile) && CopyText(d.imageFile, source.imageFile) &&
              CopyText(d.openOptions, source.openOptions) && CopyText(d.sText, source.sText) &&
              CopyText(d.lText, source.lText) && CopyText(d.sizeText, source.sizeText) &&
              CopyText(d.pText, source.pText) && CopyText(d.text12, source.text12) &&
              CopyText(d.text13, source.text13) && CopyText(d.category, source.category) &&
              CopyText(d.type, source.type) && CopyText(d.webUrl, source.webUrl);
    number10 = source.number10;
    number11 = source.number11;
    eValue = source.eValue;
    yValue = source.yValue;
    rValue = source.rValue;
    isGame = source.isGame;
    sizeBytes = source.sizeBytes;
    number21 = source.number21;
    number22 = source.number22;
    lnValue = source.lnValue;
    webWidth = source.webWidth;
    webHeight = source.webHeight;
    isWebGame = source.isWebGame;
    // A count without an array, or an array without a count, copies as no shortcuts; Free has
    // already left both empty.
    if (ok && source.shortcutCount && source.shortcuts) {
        shortcuts = new (std::nothrow) ShortcutEntry[source.shortcutCount];
        if (!shortcuts) {
            ok = false;
        } else {
            // All entries are cleared before the first copy, because CopyFrom frees old texts
            // first. If entry 1 of 3 fails, Free still walks all 3, so entry 2 must hold nulls by
            // then.
            for (std::uint32_t i = 0; i < source.shortcutCount; ++i) shortcuts[i].Clear();
            shortcutCount = source.shortcutCount;
            for (std::uint32_t i = 0; ok && i < shortcutCount; ++i) ok = shortcuts[i].CopyFrom(source.shortcuts[i]);
        }
    }
    if (!ok) Free();
    return ok;
}

void GrydAppInfo::Free() {
    if (shortcuts) {
        // delete[] releases only the array, so each entry's texts go first; shortcutCount must
        // match the allocated length.
        for (std::uint32_t i = 0; i < shortcutCount; ++i) shortcuts[i].Free();
        delete[] shortcuts;
    }
    shortcuts = nullptr;
    shortcutCount = 0;
    for (BSTR* text : {&appId, &name, &iconFile, &imageFile, &openOptions, &sText, &lText, &sizeText, &pText, &text12,
                       &text13, &category, &type, &webUrl})
        FreeText(*text);
    number10 = number11 = eValue = yValue = rValue = isGame = sizeBytes = number21 = number22 = 0;
    lnValue = webWidth = webHeight = isWebGame = 0;
}
