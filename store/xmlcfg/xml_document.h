// The in-memory XML tree of configuration and state files: elements with attributes
// and text, under an unnamed root. No validation, namespaces, comments or mixed-content
// order. Every node and string is allocated through the document's XmlAllocator; no
// operation throws: failures give null or false.
//
// A document, its nodes and its streams are used by one thread at a time.
#pragma once

#include "xml_allocator.h"
#include "xml_streams.h"

#include <cstdint>

namespace xmlcfg {

class XmlNode;
class XmlDocument;

// One attribute, owned by its element. Fields are read directly; change them only
// through the member functions.
class XmlAttribute {
public:
    // Hands back the value (null while none was set) and, when asked, its length.
    bool GetValue(const wchar_t** value, std::int32_t* length = nullptr) const noexcept;
    // Replaces the value by a copy. False for a null value, and (leaving no value)
    // when the copy fails.
    bool SetValue(const wchar_t* value, std::int32_t length = -1) noexcept;

    const XmlAllocator* allocator;
    wchar_t* name;             // never null
    wchar_t* value;            // null while no value was set
    std::int32_t valueLength;  // code units of value; 0 while there is none

private:
    friend class XmlNode;
    XmlAttribute(const XmlAllocator* table, wchar_t* ownedName) noexcept;
    ~XmlAttribute() = default;
    XmlAttribute(const XmlAttribute&) = delete;
    XmlAttribute& operator=(const XmlAttribute&) = delete;

    static XmlAttribute* Create(const XmlAllocator* table, const wchar_t* name, std::int32_t length) noexcept;
    static void Destroy(XmlAttribute* attribute) noexcept;
};

// One element, owned by its parent (the root by its document). Names passed with a
// length use that many first code units of the argument; -1 means the whole string.
class XmlNode {
public:
    // Lookups give the first entry whose name equals the given one, or null.
    XmlAttribute* FindAttribute(const wchar_t* name, std::int32_t length = -1) const noexcept;
    XmlNode* FindChild(const wchar_t* name, std::int32_t length = -1) const noexcept;
    // The entry at a 0-based index, or null when the index is out of range.
    XmlAttribute* GetAttribute(std::int32_t index) const noexcept;
    XmlNode* GetChild(std::int32_t index) const noexcept;

    // Appends an attribute without a value. Null when the name is taken on this
    // element (nothing changes) or allocation fails.
    XmlAttribute* AddAttribute(const wchar_t* name, std::int32_t length = -1) noexcept;
    // AddAttribute and a copy of the value; when the value is null or cannot be
    // copied the new attribute is removed again and the result is null.
    XmlAttribute* AddAttributeValue(const wchar_t* name, const wchar_t* value) noexcept;
    // Appends a new, empty child; children may share a name. Null when allocation fails.
    XmlNode* AddChild(const wchar_t* name, std::int32_t length = -1) noexcept;

    // The argument must be one of this element's own entries (by identity): it is
    // destroyed and the entries behind it move up. False when it is not found.
    bool RemoveChild(XmlNode* child) noexcept;
    bool RemoveAttribute(XmlAttribute* attribute) noexcept;
    // Destroys every child; the child array keeps its capacity.
    void ClearChildren() noexcept;
    // Destroys every attribute; the attribute array keeps its capacity.
    void ClearAttributes() noexcept;

    // True when the attribute exists and has a value (an empty value counts); the
    // value stays owned by the attribute.
    bool GetAttributeValue(const wchar_t* name, const wchar_t** value) const noexcept;
    // Replaces the value of an existing attribute; never creates one. False when there
    // is no such attribute or the value is null (nothing changes), or when the copy
    // fails (the attribute is then left without a value).
    bool SetAttribute(const wchar_t* name, const wchar_t* value) noexcept;
    // Appends `length` code units of `more` (-1: up to its terminator) to the text.
    // False when allocation fails; the old text then stays.
    bool AppendText(const wchar_t* more, std::int32_t length) noexcept;

    const XmlAllocator* allocator;
    wchar_t* name;  // never null
    wchar_t* text;  // null while no character data was appended
    std::int32_t attributeCount;
    std::int32_t attributeCapacity;
    XmlAttribute** attributes;  // in the order added
    std::int32_t childCount;
    std::int32_t childCapacity;
    XmlNode** children;  // in the order added

private:
    friend class XmlDocument;
    XmlNode(const XmlAllocator* table, wchar_t* ownedName) noexcept;
    ~XmlNode() = default;
    XmlNode(const XmlNode&) = delete;
    XmlNode& operator=(const XmlNode&) = delete;

    static XmlNode* Create(const XmlAllocator* table, const wchar_t* name, std::int32_t length) noexcept;
    static void Destroy(XmlNode* node) noexcept;
    bool NameEquals(const wchar_t* entryName, const wchar_t* name, std::int32_t length) const noexcept;

    XmlNode* nextToFree_;  // used only while Destroy frees a subtree
};

// One row of the table that XmlDocument::Load applies to attribute values: a value
// that starts with `prefix` gets `replacement` in its place. A row whose replacement
// is null is skipped.
struct PrefixSubstitution {
    const wchar_t* prefix;
    std::int32_t prefixLength;  // code units
    const wchar_t* replacement;
    std::int32_t replacementLength;  // code units
};

class XmlDocument {
public:
    // A null table means the default one. When the root cannot be allocated, GetRoot
    // gives null and every operation finds nothing or fails.
    explicit XmlDocument(const XmlAllocator* table) noexcept;
    XmlDocument() noexcept : XmlDocument(GetDefaultAllocator()) {}
    ~XmlDocument();
    XmlDocument(const XmlDocument&) = delete;
    XmlDocument& operator=(const XmlDocument&) = delete;

    // The unnamed container whose children are the file's top-level elements.
    XmlNode* GetRoot() const noexcept { return root_; }
    const XmlAllocator* GetAllocator() const noexcept { return allocator_; }

    // Element by a dotted path of child names from the root ("a.b.c"). Null for an
    // empty path, a path ending in ".", or a component that finds nothing.
    XmlNode* FindElement(const wchar_t* path) const noexcept;
    // Attribute by a dotted path ("a.b.name"); a path without "." names an attribute
    // of the root.
    XmlAttribute* FindAttribute(const wchar_t* path) const noexcept;
    // Destroys every child and attribute of the root; the root's text stays.
    void Clear() noexcept;

    // Writes the document as UTF-16 LE XML: byte-order mark, declaration, then every
    // element with start and end tags on lines of their own (CR LF), attribute values
    // escaped (TAB, LF and CR as character references, code units that XML cannot carry
    // as U+FFFD); element text is not written. Flushes the stream at the end. False when
    // any write or the flush failed.
    bool Save(OutputStream& stream) const noexcept;

    // Clears the document and parses the stream into it with expat, applying `table`
    // to attribute values. `libraryFolder` is where libexpatw.dll is looked for when it
    // is not beside this module: relative to this module's folder, or absolute; may be
    // null. True when the whole stream parsed; a document nested more than 1000 elements
    // deep fails, and so does one whose entities expand far beyond its own size. Text
    // arriving in many pieces is gathered per element and joined once, at its end tag.
    // After a failure the document holds what was built until then, in no
    // defined shape.
    bool Load(InputStream& stream, const PrefixSubstitution* table, std::int32_t rowCount,
              const wchar_t* libraryFolder) noexcept;
    // No table, library folder "..".
    bool Load(InputStream& stream) noexcept;
    // As Load(stream), for answers from the network: a document type declaration (and
    // with it every entity of its own) fails the load.
    bool LoadWithoutDtd(InputStream& stream) noexcept;

private:
    XmlNode* Walk(const wchar_t* path, const wchar_t** lastComponent) const noexcept;

    const XmlAllocator* allocator_;
    XmlNode* root_;
};

}  // namespace xmlcfg
