// The skin factory: makes a skin object of the kind an XML tag names. It stands above
// every kind it makes, so no kind depends on its maker.
#pragma once

class CSkSkinBase;

// Creates the kind named by the tag (exact comparison), or null.
CSkSkinBase* SkCreateSkin(const char* tag);
