// Reading documents with expat (UTF-16 build, loaded at run time): the event-style
// parse and the attribute-value substitution that XmlDocument::Load applies.
#pragma once

#include "xml_document.h"

#include <cstdint>

namespace xmlcfg {

// Receives the parser's events from ParseStream. Implementations must not throw: the
// events arrive through expat's C frames.
class XmlHandler {
public:
    // `attributes` alternates names and values and ends with a null entry.
    virtual void StartElement(const wchar_t* name, const wchar_t** attributes) = 0;
    virtual void EndElement(const wchar_t* name) = 0;
    // `text` is not terminated.
    virtual void CharacterData(const wchar_t* text, int length) = 0;
    virtual ~XmlHandler() = default;
};

// Parses the stream in 4096-byte chunks and hands the events to `handler` (which may
// be null). `libraryFolder` as for XmlDocument::Load. True when the whole stream parsed.
bool ParseStream(InputStream& stream, XmlHandler* handler, const wchar_t* libraryFolder) noexcept;
// Library folder "..".
bool ParseStream(InputStream& stream, XmlHandler* handler) noexcept;

// The result of SubstitutePrefix: the value itself when no row matched, otherwise a new
// string that this object owns (from the allocator table SubstitutePrefix was given).
// Text() is null only when that string could not be allocated.
class SubstitutedValue {
public:
    SubstitutedValue() noexcept = default;
    SubstitutedValue(SubstitutedValue&& other) noexcept;
    SubstitutedValue& operator=(SubstitutedValue&& other) noexcept;
    SubstitutedValue(const SubstitutedValue&) = delete;
    SubstitutedValue& operator=(const SubstitutedValue&) = delete;
    ~SubstitutedValue();

    const wchar_t* Text() const noexcept { return text_; }
    std::int32_t Length() const noexcept { return length_; }  // code units, without terminator
    bool Replaced() const noexcept { return owned_ != nullptr; }

private:
    friend SubstitutedValue SubstitutePrefix(const wchar_t*, const PrefixSubstitution*, std::int32_t,
                                             const XmlAllocator*) noexcept;
    void FreeOwned() noexcept;

    const wchar_t* text_ = nullptr;
    std::int32_t length_ = 0;
    wchar_t* owned_ = nullptr;
    const XmlAllocator* allocator_ = nullptr;  // the table owned_ came from
};

// Tries the rows in order, skipping rows without a replacement and rows whose prefix is
// longer than the value; the first row whose prefix starts the value wins, and its
// replacement takes the prefix's place. No match: the value unchanged. The new string
// comes from `allocator` (null: the default table), the document's own when loading.
SubstitutedValue SubstitutePrefix(const wchar_t* value, const PrefixSubstitution* table, std::int32_t rowCount,
                                  const XmlAllocator* allocator = nullptr) noexcept;

}  // namespace xmlcfg
