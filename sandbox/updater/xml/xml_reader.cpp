/*
 * Reads a small UTF-16LE XML dialect into an XmlDocument. The tokenizer cuts the stream into
 * structural characters, runs of white space, names and quoted values, and sends them as events to
 * XmlCfgParser. That hands them to the parser of the tag being read and, once the tag is complete,
 * applies it to the tree through a stack of open elements. A head parser is put in place first, so
 * the head must come before the elements. An event that answers false ends the whole read. Loading
 * from a file or from bytes differs in the stream used; both look for the PXBF form first.
 */
#include "xml_reader.h"

#include <algorithm>
#include <cstring>
#include <cwctype>

#include "pxbf_permutation.h"
#include "pxbf_streams.h"

namespace xmlcfg {

namespace {

// Outside quotes each of these ends a pending name or space; inside quotes they are plain value
// text. The double quote is missing because the tokenizer handles it itself.
bool isStructural(wchar_t c) { return c == L'/' || c == L'<' || c == L'=' || c == L'>' || c == L'?'; }

// Other entities are copied as they stand: a&quot;b becomes a"b, while &amp; stays as it is.
std::wstring decodeQuot(const wchar_t* text, int length) {
    static const wchar_t kQuot[] = L"&quot;";
    std::wstring out;
    out.reserve(static_cast<size_t>(length));
    for (int i = 0; i < length;) {
        // The length test must come first, since the six-character string would otherwise read
        // past the end of the value.
        if (length - i >= 6 && std::wstring(text + i, 6) == kQuot) {
            out += L'"';
            i += 6;
        } else {
            out += text[i++];
        }
    }
    return out;
}

}  // namespace

// --- head --------------------------------------------------------------------------------

bool XmlHeadParser::onChar(wchar_t c) {
    // step_ counts what has been read: 1 after <, 2 after ?, 3 after the name xml, 4 after the
    // second ?, 5 after >, which completes the head.
    if ((c == L'<' && step_ == 0) || (c == L'?' && (step_ == 1 || step_ == 3)) || (c == L'>' && step_ == 4)) {
        ++step_;
        return true;
    }
    // Within step 3, sub_ is 0 after the name or a value, 1 after the space that follows, 2 after
    // an attribute name and 3 after its =.
    if (c == L'=' && step_ == 3 && sub_ == 2) {
        sub_ = 3;
        return true;
    }
    return false;
}

// onName takes an attribute at sub_ 1 and not at 0, so white space must stand before each
// attribute.
bool XmlHeadParser::onSpace(const wchar_t*, int) {
    if (step_ == 0) return true;
    if (step_ != 3) return false;
    if (sub_ == 0) {
        sub_ = 1;
        return true;
    }
    return sub_ == 2 || sub_ == 3;
}

bool XmlHeadParser::onName(const wchar_t* text, int length) {
    if (step_ == 2) {
        if (std::wstring(text, static_cast<size_t>(length)) != L"xml") return false;
        step_ = 3;
        return true;
    }
    if (step_ == 3 && sub_ == 1) {
        attributes_.push_back({std::wstring(text, static_cast<size_t>(length)), std::wstring()});
        sub_ = 2;
        return true;
    }
    return false;
}

bool XmlHeadParser::onValue(const wchar_t* text, int length) {
    if (step_ != 3 || sub_ != 3 || attributes_.empty()) return false;
    // A null text is an empty value, and the pair was already added with an empty string.
    if (text) attributes_.back().value.assign(text, static_cast<size_t>(length));
    sub_ = 0;
    return true;
}

// --- start tag ---------------------------------------------------------------------------

bool STagParser::onChar(wchar_t c) {
    // step_ is 1 after <, 2 after the element name and 3 after >, which completes the tag; sub_
    // runs as in the head parser.
    if (c == L'<' && step_ == 0) {
        step_ = 1;
        return true;
    }
    if (c == L'=' && step_ == 2 && sub_ == 2) {
        sub_ = 3;
        return true;
    }
    // The tag may not end in the middle of an attribute: in <a x> the > arrives at sub_ 2 and
    // fails.
    if (c == L'>' && step_ == 2 && (sub_ == 0 || sub_ == 1)) {
        step_ = 3;
        return true;
    }
    return false;
}

bool STagParser::onSpace(const wchar_t*, int) {
    if (step_ == 0) return true;
    // At step 1 the name must follow directly, so "< a>" is refused.
    if (step_ != 2) return false;
    if (sub_ == 0) {
        sub_ = 1;
        return true;
    }
    return sub_ == 2 || sub_ == 3;
}

bool STagParser::onName(const wchar_t* text, int length) {
    if (step_ == 1) {
        name_.assign(text, static_cast<size_t>(length));
        step_ = 2;
        return true;
    }
    // In x="1"y="2" the first value sets sub_ back to 0, and y fails here for want of a space.
    if (step_ == 2 && sub_ == 1) {
        attributes_.push_back({std::wstring(text, static_cast<size_t>(length)), std::wstring()});
        sub_ = 2;
        return true;
    }
    return false;
}

bool STagParser::onValue(const wchar_t* text, int length) {
    if (step_ != 2 || sub_ != 3 || attributes_.empty()) return false;
    if (text) attributes_.back().value += decodeQuot(text, length);
    sub_ = 0;
    return true;
}

// --- end tag -----------------------------------------------------------------------------

bool ETagParser::onChar(wchar_t c) {
    // Each character is taken in its own step only, so a doubled < or / fails.
    if ((c == L'<' && step_ == 0) || (c == L'/' && step_ == 1) || (c == L'>' && step_ == 3)) {
        ++step_;
        return true;
    }
    return false;
}

// Space may follow the name, as in </a >, but may not stand between / and the name.
bool ETagParser::onSpace(const wchar_t*, int) { return step_ == 0 || step_ == 3; }

bool ETagParser::onName(const wchar_t* text, int length) {
    if (step_ != 2 || length <= 0) return false;
    name_.assign(text, static_cast<size_t>(length));
    step_ = 3;
    return true;
}

// --- document builder --------------------------------------------------------------------

XmlCfgParser::XmlCfgParser(XmlDocument& document) {
    // The root lies at the bottom of the stack from the start, so elements written without an
    // <xmlcfg> around them become its children too.
    if (document.GetRoot()) nodes_.push_back(document.GetRoot());
    parsers_.push_back(std::make_unique<XmlHeadParser>());
}

// Replays the held < into a new start-tag parser. The caller then passes its own event on to that
// parser.
bool XmlCfgParser::openStartTag() {
    auto tag = std::make_unique<STagParser>();
    if (!tag->onChar(L'<')) return false;
    parsers_.push_back(std::move(tag));
    pendingLt_ = false;
    return true;
}

// A < alone does not tell a start tag from an end tag, so it is held in pendingLt_ until the next
// event: a / opens an end tag, and anything else but a second < opens a start tag.
bool XmlCfgParser::onChar(wchar_t c) {
    if (parsers_.empty()) {
        if (pendingLt_) {
            if (c == L'<') return false;
            if (c == L'/') {
                auto tag = std::make_unique<ETagParser>();
                tag->onChar(L'<');
                tag->onChar(L'/');
                parsers_.push_back(std::move(tag));
                pendingLt_ = false;
                return true;
            }
            if (!openStartTag()) return false;
        } else {
            if (c == L'<') pendingLt_ = true;
            return true;  // stray structural characters between elements
        }
    }
    if (!parsers_.back()->onChar(c)) return false;
    // Each tag ends with the structural character >, so completion is tested here and not in the
    // other events.
    return parsers_.back()->isComplete() ? finishTag() : true;
}

bool XmlCfgParser::onSpace(const wchar_t* text, int length) {
    if (parsers_.empty()) {
        if (!pendingLt_) return true;
        if (!openStartTag()) return false;
    }
    return parsers_.back()->onSpace(text, length);
}

// Quoted text between elements is dropped like bare text, but may hold punctuation, which the
// tokenizer does not check inside quotes.
bool XmlCfgParser::onValue(const wchar_t* text, int length) {
    if (parsers_.empty()) {
        if (!pendingLt_) return true;
        if (!openStartTag()) return false;
    }
    return parsers_.back()->onValue(text, length);
}

// After a held < this is the usual way into a start tag; without one the name is element text and
// is ignored.
bool XmlCfgParser::onName(const wchar_t* text, int length) {
    if (parsers_.empty()) {
        if (!pendingLt_) return true;
        if (!openStartTag()) return false;
    }
    return parsers_.back()->onName(text, length);
}

// Takes the finished parser off first, which leaves parsers_ empty, so the events that follow
// count as lying between elements.
bool XmlCfgParser::finishTag() {
    std::unique_ptr<AbstractParser> done = std::move(parsers_.back());
    parsers_.pop_back();
    const int kind = done->kind();
    // No second head can get here: a later <? opens a start tag, which refuses the ?.
    if (kind == kHead) return true;
    // Nothing may follow the end tag that closed the root.
    if (rootClosed_ || nodes_.empty()) return false;
    XmlNode* root = nodes_.front();
    if (kind == kStartTag) {
        const auto* tag = static_cast<STagParser*>(done.get());
        XmlNode* target;
        // <xmlcfg> stands for the root, so it pushes nothing, and it is refused while another
        // element is open.
        if (tag->name() == L"xmlcfg") {
            if (nodes_.back() != root) return false;
            target = root;
        } else {
            target = nodes_.back()->AddChild(tag->name().c_str(), static_cast<std::int32_t>(tag->name().size()));
            if (!target) return false;
            nodes_.push_back(target);
        }
        for (const TextPair& a : tag->attributes()) {
            // A repeated name keeps its first value.
            XmlAttribute* attribute = target->AddAttribute(a.name.c_str(), static_cast<std::int32_t>(a.name.size()));
            if (attribute && !attribute->SetValue(a.value.c_str(), static_cast<std::int32_t>(a.value.size())))
                return false;
        }
        return true;
    }
    const auto* tag = static_cast<ETagParser*>(done.get());
    XmlNode* top = nodes_.back();
    // With the root and a on the stack, </b> fails, </a> pops a, and </xmlcfg> then pops the root
    // under either name.
    if (tag->name() != top->name && !(top == root && tag->name() == L"xmlcfg")) return false;
    nodes_.pop_back();
    if (nodes_.empty()) rootClosed_ = true;
    return true;
}

// --- tokenizer ---------------------------------------------------------------------------

bool xmlcfgTokenize(InputStream& stream, AbstractParser& parser) {
    unsigned char bom[2];
    std::uint32_t have = 0;
    // A stream may give a single byte at a time, so this repeats until both are in.
    while (have < 2) {
        std::uint32_t got = 0;
        if (!stream.Read(bom + have, 2 - have, &got) || got == 0) return false;
        have += got;
    }
    if (bom[0] != 0xFF || bom[1] != 0xFE) return false;

    // Outside quotes this holds one run of a single kind, white space or name characters, so its
    // first character tells flush which event to send.
    std::wstring pending;
    bool inQuotes = false;
    auto flush = [&]() -> bool {
        if (pending.empty()) return true;
        const bool space = std::iswspace(pending[0]) != 0;
        const bool ok = space ? parser.onSpace(pending.data(), static_cast<int>(pending.size()))
                              : parser.onName(pending.data(), static_cast<int>(pending.size()));
        pending.clear();
        return ok;
    };

    // Room for a full read of 1024 bytes plus the one carried over.
    unsigned char buffer[1025];
    std::uint32_t carried = 0;  // an odd byte of the previous read
    for (;;) {
        std::uint32_t got = 0;
        if (!stream.Read(buffer + carried, 1024, &got) || got == 0) break;
        const std::uint32_t total = carried + got;
        const std::uint32_t units = total / 2;
        for (std::uint32_t i = 0; i < units; ++i) {
            const wchar_t c = static_cast<wchar_t>(buffer[2 * i] | (buffer[2 * i + 1] << 8));
            if (c == L'"') {
                if (inQuotes) {
                    if (!parser.onValue(pending.empty() ? nullptr : pending.data(), static_cast<int>(pending.size())))
                        return false;
                    pending.clear();
                }
                inQuotes = !inQuotes;
            } else if (inQuotes) {
                pending += c;
            } else if (isStructural(c)) {
                // The pending name goes out first, so the parser knows it before the > or = that
                // follows it.
                if (!flush() || !parser.onChar(c)) return false;
            } else if (std::iswspace(c)) {
                if (!pending.empty() && !std::iswspace(pending[0]) && !flush()) return false;
                pending += c;
            } else if (c != L'_' && std::iswpunct(c)) {
                // Outside quotes punctuation fails the read even in element text; the underscore
                // is let through for names.
                return false;
            } else {
                if (!pending.empty() && std::iswspace(pending[0]) && !flush()) return false;
                pending += c;
            }
        }
        // With one byte carried and 1024 read, total is 1025: 512 units are used and the last byte
        // moves to the front for the next read.
        carried = total % 2;
        if (carried) buffer[0] = buffer[total - 1];
    }
    if (inQuotes) return false;
    return flush();
}

bool ParseStream(XmlDocument& document, InputStream& stream) {
    document.Clear();
    if (!document.GetRoot()) return false;
    // The constructor takes the root pointer, so Clear has to come before it.
    XmlCfgParser parser(document);
    // Elements still open at the end are not an error, so <a x="1"> without its end tag loads.
    return xmlcfgTokenize(stream, parser);
}

bool loadXmlCfgFile(const wchar_t* path, XmlDocument& document) {
    if (!path) return false;
    {
        PXBFFileInputStream scrambled;
        // Once the PXBF stream opens, its result is final; a failed parse is not tried again as
        // plain text. The block closes this stream before the plain one opens the same path.
        if (scrambled.Open(path)) return ParseStream(document, scrambled);
    }
    FileInputStream plain;
    if (!plain.Open(path)) return false;
    return ParseStream(document, plain);
}

namespace {
// Does not own the bytes, so they must outlive the stream.
class BytesInputStream : public InputStream {
public:
    BytesInputStream(const unsigned char* data, size_t size, bool unscramble)
        : data_(data), size_(size), unscramble_(unscramble) {}
    bool Read(void* buffer, std::uint32_t capacity, std::uint32_t* count) override {
        const size_t n = std::min<size_t>(capacity, size_ - at_);
        if (count) *count = static_cast<std::uint32_t>(n);
        if (n == 0) return false;
        std::memcpy(buffer, data_ + at_, n);
        // Works on the caller's copy, so the source bytes stay as they were.
        if (unscramble_) pxbf::UnscrambleInPlace(static_cast<std::uint8_t*>(buffer), n);
        at_ += n;
        return true;
    }

private:
    const unsigned char* data_;
    size_t size_;
    size_t at_ = 0;
    bool unscramble_;
};
}  // namespace

bool loadXmlCfgBytes(const std::string& bytes, XmlDocument& document) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    // The size is tested first, so IsHeader does not look at fewer bytes than a header has.
    if (bytes.size() >= pxbf::kHeaderSize && pxbf::IsHeader(data)) {
        BytesInputStream scrambled(data + pxbf::kHeaderSize, bytes.size() - pxbf::kHeaderSize, true);
        return ParseStream(document, scrambled);
    }
    BytesInputStream plain(data, bytes.size(), false);
    return ParseStream(document, plain);
}

}  // namespace xmlcfg
