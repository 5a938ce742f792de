// The process-wide expat library and the parse state of XmlDocument::Load. Internal to
// the xmlcfg library: callers use xml_reader.h.
#pragma once

#ifndef XML_UNICODE
#define XML_UNICODE
#endif
#ifndef XML_UNICODE_WCHAR_T
#define XML_UNICODE_WCHAR_T
#endif
#include <expat.h>

#include "xml_document.h"

#include <windows.h>

#include <cstdint>

namespace xmlcfg {

static_assert(sizeof(XML_Char) == sizeof(wchar_t), "expat must be the UTF-16 build");

// libexpatw.dll, loaded once per process on first need and kept until the process ends.
// Only ever loaded by full path: beside the module holding this code first, then under
// the caller's library folder.
class ExpatLibrary {
public:
    using ParserCreateFn = XML_Parser(XMLCALL*)(const XML_Char* encoding);
    using SetUserDataFn = void(XMLCALL*)(XML_Parser parser, void* userData);
    using SetElementHandlerFn = void(XMLCALL*)(XML_Parser parser, XML_StartElementHandler start,
                                               XML_EndElementHandler end);
    using SetCharacterDataHandlerFn = void(XMLCALL*)(XML_Parser parser, XML_CharacterDataHandler handler);
    using ParseFn = enum XML_Status(XMLCALL*)(XML_Parser parser, const char* s, int len, int isFinal);
    using ParserFreeFn = void(XMLCALL*)(XML_Parser parser);
    using StopParserFn = enum XML_Status(XMLCALL*)(XML_Parser parser, XML_Bool resumable);
    using SetStartDoctypeDeclHandlerFn = void(XMLCALL*)(XML_Parser parser, XML_StartDoctypeDeclHandler handler);
    using SetAmplificationFn = XML_Bool(XMLCALL*)(XML_Parser parser, float maximumAmplificationFactor);
    using SetActivationThresholdFn = XML_Bool(XMLCALL*)(XML_Parser parser, unsigned long long activationThresholdBytes);

    struct EntryPoints {
        ParserCreateFn ParserCreate = nullptr;
        SetUserDataFn SetUserData = nullptr;
        SetElementHandlerFn SetElementHandler = nullptr;
        SetCharacterDataHandlerFn SetCharacterDataHandler = nullptr;
        ParseFn Parse = nullptr;
        ParserFreeFn ParserFree = nullptr;
        StopParserFn StopParser = nullptr;
        SetStartDoctypeDeclHandlerFn SetStartDoctypeDeclHandler = nullptr;
        // Entity-expansion limits; null in a library built without them.
        SetAmplificationFn SetAmplification = nullptr;
        SetActivationThresholdFn SetActivationThreshold = nullptr;
    };

    static ExpatLibrary& Instance() noexcept;

    // True when the library is loaded with all eight required entry points (at once when it is so
    // already). A relative `libraryFolder` is taken from this module's folder. A failed
    // load is tried again on the next call.
    bool Load(const wchar_t* libraryFolder) noexcept;
    // Valid once Load has returned true; they never change after that.
    const EntryPoints& Entries() const noexcept { return entries_; }

private:
    ExpatLibrary() noexcept;
    ~ExpatLibrary() = delete;  // lives until the process ends
    ExpatLibrary(const ExpatLibrary&) = delete;
    ExpatLibrary& operator=(const ExpatLibrary&) = delete;

    // Guards module_ and entries_ while loading; a plain once-flag would not let a
    // failed load be tried again.
    CRITICAL_SECTION lock_;
    HMODULE module_ = nullptr;  // null while not loaded
    EntryPoints entries_;
};

// The parse state that XmlDocument::Load gives expat as user data: the chain of open
// elements (the root at the bottom), a failure flag and the substitution table.
class TreeBuilder {
public:
    // Deeper documents fail to load: no configuration file comes near it, and code that
    // walks a tree recursively can rely on it.
    static constexpr std::int32_t kMaxElementDepth = 1000;

    TreeBuilder(XmlNode* root, const PrefixSubstitution* table, std::int32_t rowCount) noexcept;
    ~TreeBuilder();
    TreeBuilder(const TreeBuilder&) = delete;
    TreeBuilder& operator=(const TreeBuilder&) = delete;

    bool Failed() const noexcept { return failed_; }
    // A document type declaration met by `parser` fails the parse and stops it at once.
    void RefuseDoctype(const ExpatLibrary::EntryPoints* entries, XML_Parser parser) noexcept {
        entries_ = entries;
        parser_ = parser;
    }

    static void XMLCALL OnStartElement(void* userData, const XML_Char* name, const XML_Char** attributes) noexcept;
    static void XMLCALL OnEndElement(void* userData, const XML_Char* name) noexcept;
    static void XMLCALL OnCharacterData(void* userData, const XML_Char* text, int length) noexcept;
    static void XMLCALL OnStartDoctype(void* userData, const XML_Char* name, const XML_Char* systemId,
                                       const XML_Char* publicId, int hasInternalSubset) noexcept;

private:
    void StartElement(const XML_Char* name, const XML_Char** attributes) noexcept;
    void EndElement(const XML_Char* name) noexcept;
    void CharacterData(const XML_Char* text, int length) noexcept;
    bool Push(XmlNode* node) noexcept;
    XmlNode* Top() const noexcept { return stack_[depth_ - 1].node; }

    // An open element and the text gathered for it: grown by doubling, so that text in
    // many pieces costs its length, not its length times the pieces.
    struct Level {
        XmlNode* node;
        wchar_t* text;
        std::int32_t length;
        std::int32_t capacity;
    };
    bool Gather(Level& level, const XML_Char* text, int length) noexcept;

    const XmlAllocator* allocator_;
    Level* stack_ = nullptr;
    std::int32_t depth_ = 0;
    std::int32_t capacity_ = 0;
    bool failed_ = false;
    const PrefixSubstitution* table_;
    std::int32_t rowCount_;
    const ExpatLibrary::EntryPoints* entries_ = nullptr;
    XML_Parser parser_ = nullptr;
};

}  // namespace xmlcfg
