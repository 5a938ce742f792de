// The update service's own reader of its two XML files (the server list and the update
// list): a narrow UTF-16LE dialect, plain or in the PXBF container, read into the xmlcfg
// document model. It never loads expat; anything outside the dialect fails the whole read.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "xml_document.h"
#include "xml_streams.h"

namespace xmlcfg {

// Receives the tokenizer's events; each answers true to go on, false to fail the read.
class AbstractParser {
public:
    enum Kind { kDocument = 0, kHead = 1, kStartTag = 2, kEndTag = 3 };
    virtual int kind() const = 0;
    // One of the structural characters < = > ? /
    virtual bool onChar(wchar_t c) = 0;
    virtual bool onSpace(const wchar_t* text, int length) = 0;
    // The content of one double-quoted value; null and 0 when it is empty.
    virtual bool onValue(const wchar_t* text, int length) = 0;
    virtual bool onName(const wchar_t* text, int length) = 0;
    virtual bool isComplete() const = 0;
    virtual ~AbstractParser() = default;
};

struct TextPair {
    std::wstring name;
    std::wstring value;
};

// "<?xml" attributes "?>": the attributes are read and dropped.
class XmlHeadParser : public AbstractParser {
public:
    int kind() const override { return kHead; }
    bool onChar(wchar_t c) override;
    bool onSpace(const wchar_t* text, int length) override;
    bool onValue(const wchar_t* text, int length) override;
    bool onName(const wchar_t* text, int length) override;
    bool isComplete() const override { return step_ == 5; }

private:
    int step_ = 0;
    int sub_ = 0;
    std::vector<TextPair> attributes_;
};

// "<" name attributes ">"; "/>" is not part of the dialect.
class STagParser : public AbstractParser {
public:
    int kind() const override { return kStartTag; }
    bool onChar(wchar_t c) override;
    bool onSpace(const wchar_t* text, int length) override;
    bool onValue(const wchar_t* text, int length) override;
    bool onName(const wchar_t* text, int length) override;
    bool isComplete() const override { return step_ == 3; }

    const std::wstring& name() const { return name_; }
    const std::vector<TextPair>& attributes() const { return attributes_; }

private:
    int step_ = 0;
    int sub_ = 0;
    std::wstring name_;
    std::vector<TextPair> attributes_;
};

// "</" name ">"
class ETagParser : public AbstractParser {
public:
    int kind() const override { return kEndTag; }
    bool onChar(wchar_t c) override;
    bool onSpace(const wchar_t* text, int length) override;
    bool onValue(const wchar_t*, int) override { return false; }
    bool onName(const wchar_t* text, int length) override;
    bool isComplete() const override { return step_ == 4; }

    const std::wstring& name() const { return name_; }

private:
    int step_ = 0;
    std::wstring name_;
};

// Builds the document from the events, with a stack of open elements and of tag parsers.
class XmlCfgParser : public AbstractParser {
public:
    explicit XmlCfgParser(XmlDocument& document);
    int kind() const override { return kDocument; }
    bool onChar(wchar_t c) override;
    bool onSpace(const wchar_t* text, int length) override;
    bool onValue(const wchar_t* text, int length) override;
    bool onName(const wchar_t* text, int length) override;
    bool isComplete() const override { return false; }

private:
    bool openStartTag();
    bool finishTag();

    std::vector<XmlNode*> nodes_;
    std::vector<std::unique_ptr<AbstractParser>> parsers_;
    bool pendingLt_ = false;
    bool rootClosed_ = false;
};

// True when the stream starts with FF FE, ends outside a quoted value and no event failed.
bool xmlcfgTokenize(InputStream& stream, AbstractParser& parser);
// Clears the document, then reads the stream into it. After a failure the document holds
// what was built so far; callers treat it as no document.
bool ParseStream(XmlDocument& document, InputStream& stream);
// The PXBF container first, then the plain file.
bool loadXmlCfgFile(const wchar_t* path, XmlDocument& document);
// The same over bytes already read, so that what is checked and what is parsed are one.
bool loadXmlCfgBytes(const std::string& bytes, XmlDocument& document);

}  // namespace xmlcfg
