// Base of every object built from XML (skins, styles, elements).
#pragma once

#include <windows.h>

class TiXmlElement;

class CSkObject {
public:
    virtual ~CSkObject() = default;
    virtual bool IsClass(const char* tag) const;
    virtual const char* GetObjectClass() const = 0;
    // Applies every attribute in document order; refused ones are ignored.
    virtual bool Load(const TiXmlElement* xml);
    // 0 when applied, E_FAIL for an unknown name or a refused value.
    virtual HRESULT SetAttribute(const char* name, const char* value, bool loading);
};
