/*
 * Gives XML-built objects their shared behaviour: Load passes each attribute to the virtual
 * SetAttribute, whose version here refuses everything until a class overrides it.
 */
#include "sk_object.h"

#include <tinyxml.h>

#include <cstring>

bool CSkObject::IsClass(const char* tag) const { return tag && strcmp(tag, GetObjectClass()) == 0; }

bool CSkObject::Load(const TiXmlElement* xml) {
    if (!xml) return false;
    for (const TiXmlAttribute* a = xml->FirstAttribute(); a; a = a->Next()) SetAttribute(a->Name(), a->Value(), true);
    return true;
}

HRESULT CSkObject::SetAttribute(const char*, const char*, bool) { return E_FAIL; }
