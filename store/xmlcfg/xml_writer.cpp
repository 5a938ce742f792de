// XmlDocument::Save: the UTF-16 LE writer.
#include "xml_document.h"

#include <cwchar>

namespace xmlcfg {
namespace {

constexpr unsigned char kByteOrderMark[] = {0xFF, 0xFE};
constexpr wchar_t kDeclaration[] = L"<?xml version=\"1.0\" encoding=\"UTF-16\"?>";
constexpr wchar_t kLineEnd[] = L"\r\n";

static_assert(sizeof(kDeclaration) / sizeof(wchar_t) - 1 == 39, "declaration is 39 code units");

bool IsLeadSurrogate(wchar_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
bool IsTrailSurrogate(wchar_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

// Remembers any failed write so that Save can report it; after a failure it still
// goes on with the next item (only an attribute value's escaping stops early).
class Writer {
public:
    explicit Writer(OutputStream& stream) : stream_(stream) {}

    bool Units(const wchar_t* text, std::size_t count) {
        if (count == 0) {
            return true;
        }
        // wchar_t is 16 bits here; the in-memory order is the file's little-endian order.
        if (!stream_.Write(text, static_cast<std::uint32_t>(count * sizeof(wchar_t)))) {
            ok_ = false;
            return false;
        }
        return true;
    }
    bool Text(const wchar_t* text) { return Units(text, std::wcslen(text)); }
    bool Bytes(const void* data, std::uint32_t count) {
        if (!stream_.Write(data, count)) {
            ok_ = false;
            return false;
        }
        return true;
    }
    void Flush() {
        if (!stream_.Flush()) {
            ok_ = false;
        }
    }
    bool ok() const { return ok_; }

    // Besides the five entities: TAB, LF and CR as character references, since a parser
    // turns them into blanks inside an attribute value; and U+FFFD for what XML 1.0
    // cannot carry at all (the other C0 controls, U+FFFE, U+FFFF, unpaired surrogates),
    // so that a saved document always loads again.
    void EscapedValue(const wchar_t* value, std::int32_t length) {
        static const wchar_t kReplacement = L'\xFFFD';
        for (std::int32_t i = 0; i < length; ++i) {
            const wchar_t c = value[i];
            const wchar_t* entity = nullptr;
            const wchar_t* unit = value + i;
            std::size_t units = 1;
            switch (c) {
                case L'"': entity = L"&quot;"; break;
                case L'&': entity = L"&amp;"; break;
                case L'\'': entity = L"&apos;"; break;
                case L'<': entity = L"&lt;"; break;
                case L'>': entity = L"&gt;"; break;
                case L'\t': entity = L"&#9;"; break;
                case L'\n': entity = L"&#10;"; break;
                case L'\r': entity = L"&#13;"; break;
                default:
                    if (c < 0x20 || c == 0xFFFE || c == 0xFFFF || IsTrailSurrogate(c)) {
                        unit = &kReplacement;
                    } else if (IsLeadSurrogate(c)) {
                        if (i + 1 < length && IsTrailSurrogate(value[i + 1])) {
                            units = 2;  // a whole pair goes out as it is
                            ++i;
                        } else {
                            unit = &kReplacement;
                        }
                    }
                    break;
            }
            const bool written = entity ? Text(entity) : Units(unit, units);
            if (!written) {
                return;
            }
        }
    }

    void Element(const XmlNode& node) {
        Text(L"<");
        Text(node.name);
        for (std::int32_t i = 0; i < node.attributeCount; ++i) {
            const XmlAttribute& attribute = *node.attributes[i];
            Text(L" ");
            Text(attribute.name);
            Text(L"=");
            Text(L"\"");
            if (attribute.value) {
                EscapedValue(attribute.value, attribute.valueLength);
            }
            Text(L"\"");
        }
        Text(L">");
        Text(kLineEnd);
        for (std::int32_t i = 0; i < node.childCount; ++i) {
            Element(*node.children[i]);
        }
        Text(L"<");
        Text(L"/");
        Text(node.name);
        Text(L">");
        Text(kLineEnd);
    }

private:
    OutputStream& stream_;
    bool ok_ = true;
};

}  // namespace

bool XmlDocument::Save(OutputStream& stream) const noexcept {
    Writer out(stream);
    out.Bytes(kByteOrderMark, sizeof kByteOrderMark);
    out.Text(kDeclaration);
    out.Text(kLineEnd);
    if (root_) {
        for (std::int32_t i = 0; i < root_->childCount; ++i) {
            out.Element(*root_->children[i]);
        }
    }
    out.Flush();
    return out.ok();
}

}  // namespace xmlcfg
