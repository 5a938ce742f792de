// XmlDocument::Save: the UTF-16 LE writer.
#include "xml_document.h"

#include <cwchar>

namespace xmlcfg {
namespace {

constexpr unsigned char kByteOrderMark[] = {0xFF, 0xFE};
constexpr wchar_t kDeclaration[] = L"<?xml version=\"1.0\" encoding=\"UTF-16\"?>";
constexpr wchar_t kLineEnd[] = L"\r\n";

static_assert(sizeof(kDeclaration) / sizeof(wchar_t) - 1 == 39, "declaration is 39 code units");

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

    void EscapedValue(const wchar_t* value, std::int32_t length) {
        for (std::int32_t i = 0; i < length; ++i) {
            const wchar_t* entity = nullptr;
            switch (value[i]) {
                case L'"': entity = L"&quot;"; break;
                case L'&': entity = L"&amp;"; break;
                case L'\'': entity = L"&apos;"; break;
                case L'<': entity = L"&lt;"; break;
                case L'>': entity = L"&gt;"; break;
                default: break;
            }
            const bool written = entity ? Text(entity) : Units(value + i, 1);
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
