// The element factory of layouts: makes the element an XML tag names. It stands above
// every element kind, containers included, so that no kind depends on its maker; the
// containers receive it from whoever builds a tree (the dialog view, or this factory for
// the containers it makes) and hand it on to the containers below them.
#pragma once

class CSkWindow;

// A new element for `tag` (exact, case-sensitive comparison), or null for a tag that is
// not an element; `tab` comes only from tab controls and `div` never from a layout.
CSkWindow* SkCreateElement(const char* tag);
