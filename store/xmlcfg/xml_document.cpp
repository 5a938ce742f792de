/*
 * Builds, searches and tears down the element tree in memory. Each name is copied before the block
 * that will own it is allocated, finished entries go into growable pointer arrays, and lookups
 * scan those arrays from the front. A dotted path is resolved by one child lookup for each
 * component before the last. One allocator table passes from the document to its root and from
 * each node to what it adds, so memory returns to the table it came from.
 */
#include "xml_document.h"

#include <climits>
#include <cwchar>
#include <new>

namespace xmlcfg {
namespace {

// Arrays start at four entries, grow by half their size (at least four) and never
// shrink: a step of fixed size would make filling an element of n children cost n^2.
constexpr std::int32_t kGrowth = 4;

// On success array[count] may be written. On failure the array and its capacity are unchanged, so
// the caller only has to drop its new entry. Capacities run 0, 4, 8, 12, 18, 27.
template <typename T>
bool MakeRoomForOne(const XmlAllocator* table, T**& array, std::int32_t count, std::int32_t& capacity) noexcept {
    if (count < capacity) {
        return true;
    }
    if (capacity > INT32_MAX - kGrowth) {
        return false;
    }
    const std::int32_t step = capacity / 2 > kGrowth ? capacity / 2 : kGrowth;
    // The sum is tested by subtraction because overflowing a signed addition is undefined. A
    // capacity of 1,600,000,000 has a step of 800,000,000, which would pass INT32_MAX, so the
    // capacity becomes INT32_MAX.
    const std::int32_t grownCapacity = capacity > INT32_MAX - step ? INT32_MAX : capacity + step;
    auto* grown = static_cast<T**>(table->Allocate(sizeof(T*) * static_cast<std::size_t>(grownCapacity)));
    if (!grown) {
        return false;
    }
    // On the first growth the array is still null, and a memory copy must not be given a null
    // source even for zero bytes.
    if (count > 0) {
        table->Copy(grown, array, sizeof(T*) * static_cast<std::size_t>(count));
    }
    // Only the pointer array moves. Nodes and attributes stay where they are, so pointers to them
    // survive growth, while a saved pointer to the array does not.
    table->Free(array);
    array = grown;
    capacity = grownCapacity;
    return true;
}

// Removes entry `index` and closes the gap; the caller destroys the entry.
template <typename T>
void CloseGap(T** array, std::int32_t& count, std::int32_t index) noexcept {
    for (std::int32_t i = index + 1; i < count; ++i) {
        array[i - 1] = array[i];
    }
    // Lowering the count first makes it the index of the vacated slot: removing entry 0 of a, b, c
    // leaves b, c, null and a count of 2.
    --count;
    array[count] = nullptr;
}

}  // namespace

// --- XmlAttribute --------------------------------------------------------------------

XmlAttribute::XmlAttribute(const XmlAllocator* table, wchar_t* ownedName) noexcept
    : allocator(table), name(ownedName), value(nullptr), valueLength(0) {}

XmlAttribute* XmlAttribute::Create(const XmlAllocator* table, const wchar_t* name, std::int32_t length) noexcept {
    if (!name) {
        return nullptr;
    }
    wchar_t* ownedName = table->DuplicateString(name, &length);
    if (!ownedName) {
        return nullptr;
    }
    void* block = table->Allocate(sizeof(XmlAttribute));
    if (!block) {
        table->FreeString(ownedName);
        return nullptr;
    }
    // The block comes from the table, not from operator new, so Destroy must run the destructor by
    // hand and give the block back to the same table.
    return new (block) XmlAttribute(table, ownedName);
}

void XmlAttribute::Destroy(XmlAttribute* attribute) noexcept {
    if (!attribute) {
        return;
    }
    // Read out first, because the attribute's own field is gone once its destructor has run.
    const XmlAllocator* table = attribute->allocator;
    table->FreeString(attribute->name);
    table->FreeString(attribute->value);
    attribute->~XmlAttribute();
    table->Free(attribute);
}

// The result is true even when no value was set, so callers must test the pointer handed back.
bool XmlAttribute::GetValue(const wchar_t** valueOut, std::int32_t* length) const noexcept {
    if (valueOut) {
        *valueOut = value;
    }
    if (length) {
        *length = valueLength;
    }
    return true;
}

bool XmlAttribute::SetValue(const wchar_t* newValue, std::int32_t length) noexcept {
    if (!newValue) {
        return false;
    }
    // The new value may be a piece of the old one: copy before freeing.
    wchar_t* copy = allocator->DuplicateString(newValue, &length);
    allocator->FreeString(value);
    value = copy;
    // DuplicateString has by now replaced a length of -1 by the measured one, so the stored length
    // is never negative after such a call.
    valueLength = copy ? length : 0;
    return copy != nullptr;
}

// --- XmlNode -------------------------------------------------------------------------

XmlNode::XmlNode(const XmlAllocator* table, wchar_t* ownedName) noexcept
    : allocator(table),
      name(ownedName),
      text(nullptr),
      attributeCount(0),
      attributeCapacity(0),
      attributes(nullptr),
      childCount(0),
      childCapacity(0),
      children(nullptr),
      nextToFree_(nullptr) {}

XmlNode* XmlNode::Create(const XmlAllocator* table, const wchar_t* name, std::int32_t length) noexcept {
    if (!name) {
        return nullptr;
    }
    wchar_t* ownedName = table->DuplicateString(name, &length);
    if (!ownedName) {
        return nullptr;
    }
    void* block = table->Allocate(sizeof(XmlNode));
    if (!block) {
        table->FreeString(ownedName);
        return nullptr;
    }
    return new (block) XmlNode(table, ownedName);
}

// Without recursion: a document nested a hundred thousand levels deep must not run the
// stack out. The nodes still to be freed are chained through their own link field, so
// freeing needs no memory of its own.
void XmlNode::Destroy(XmlNode* node) noexcept {
    if (!node) {
        return;
    }
    // Null marks the end of the chain. The parent's array is not touched here, so whoever calls
    // this must drop the parent's entry.
    node->nextToFree_ = nullptr;
    XmlNode* pending = node;
    while (pending) {
        XmlNode* current = pending;
        pending = current->nextToFree_;
        // Each child is pushed on the front of the chain: with children a and b, b is freed next,
        // then b's own children, and a after them.
        for (std::int32_t i = 0; i < current->childCount; ++i) {
            current->children[i]->nextToFree_ = pending;
            pending = current->children[i];
        }
        current->childCount = 0;
        const XmlAllocator* table = current->allocator;
        table->FreeString(current->name);
        table->FreeString(current->text);
        // This destroys the entries but keeps the array, which is therefore freed separately on
        // the next line.
        current->ClearAttributes();
        table->Free(current->attributes);
        table->Free(current->children);
        current->~XmlNode();
        table->Free(current);
    }
}

bool XmlNode::NameEquals(const wchar_t* entryName, const wchar_t* wanted, std::int32_t length) const noexcept {
    if (!wanted) {
        return false;
    }
    if (length < 0) {
        return allocator->CompareStrings(entryName, wanted, -1) == 0;
    }
    // A counted name matches only an entry of exactly that many code units.
    for (std::int32_t i = 0; i < length; ++i) {
        if (entryName[i] == 0) {
            return false;
        }
    }
    // The loop has shown that the entry has at least `length` code units, so reading
    // entryName[length] stays within its terminator. For "ab" taken from "ab.c", the entry "a"
    // fails in the loop and "abc" fails here.
    return entryName[length] == 0 && allocator->CompareStrings(entryName, wanted, length) == 0;
}

XmlAttribute* XmlNode::FindAttribute(const wchar_t* wanted, std::int32_t length) const noexcept {
    for (std::int32_t i = 0; i < attributeCount; ++i) {
        if (NameEquals(attributes[i]->name, wanted, length)) {
            return attributes[i];
        }
    }
    return nullptr;
}

// With several children of one name only the first is found; the others are reached through
// GetChild.
XmlNode* XmlNode::FindChild(const wchar_t* wanted, std::int32_t length) const noexcept {
    for (std::int32_t i = 0; i < childCount; ++i) {
        if (NameEquals(children[i]->name, wanted, length)) {
            return children[i];
        }
    }
    return nullptr;
}

XmlAttribute* XmlNode::GetAttribute(std::int32_t index) const noexcept {
    return index >= 0 && index < attributeCount ? attributes[index] : nullptr;
}

XmlNode* XmlNode::GetChild(std::int32_t index) const noexcept {
    return index >= 0 && index < childCount ? children[index] : nullptr;
}

XmlAttribute* XmlNode::AddAttribute(const wchar_t* newName, std::int32_t length) noexcept {
    if (!newName || FindAttribute(newName, length)) {
        return nullptr;
    }
    XmlAttribute* attribute = XmlAttribute::Create(allocator, newName, length);
    if (!attribute) {
        return nullptr;
    }
    // The attribute is not in the array yet, so on failure it can be destroyed directly.
    if (!MakeRoomForOne(allocator, attributes, attributeCount, attributeCapacity)) {
        XmlAttribute::Destroy(attribute);
        return nullptr;
    }
    attributes[attributeCount++] = attribute;
    return attribute;
}

XmlAttribute* XmlNode::AddAttributeValue(const wchar_t* newName, const wchar_t* newValue) noexcept {
    XmlAttribute* attribute = AddAttribute(newName, -1);
    if (!attribute) {
        return nullptr;
    }
    if (!attribute->SetValue(newValue, -1)) {
        // The attribute is already listed, so it must leave the array too; destroying it alone
        // would leave a dangling entry.
        RemoveAttribute(attribute);
        return nullptr;
    }
    return attribute;
}

XmlNode* XmlNode::AddChild(const wchar_t* newName, std::int32_t length) noexcept {
    XmlNode* child = Create(allocator, newName, length);
    if (!child) {
        return nullptr;
    }
    if (!MakeRoomForOne(allocator, children, childCount, childCapacity)) {
        Destroy(child);
        return nullptr;
    }
    children[childCount++] = child;
    return child;
}

bool XmlNode::RemoveChild(XmlNode* child) noexcept {
    for (std::int32_t i = 0; i < childCount; ++i) {
        // Only addresses are compared and the argument is not dereferenced, so null or another
        // element's child simply gives false.
        if (children[i] == child) {
            CloseGap(children, childCount, i);
            Destroy(child);
            return true;
        }
    }
    return false;
}

bool XmlNode::RemoveAttribute(XmlAttribute* attribute) noexcept {
    for (std::int32_t i = 0; i < attributeCount; ++i) {
        if (attributes[i] == attribute) {
            CloseGap(attributes, attributeCount, i);
            XmlAttribute::Destroy(attribute);
            return true;
        }
    }
    return false;
}

void XmlNode::ClearChildren() noexcept {
    for (std::int32_t i = 0; i < childCount; ++i) {
        Destroy(children[i]);
        children[i] = nullptr;
    }
    childCount = 0;
}

void XmlNode::ClearAttributes() noexcept {
    for (std::int32_t i = 0; i < attributeCount; ++i) {
        XmlAttribute::Destroy(attributes[i]);
        attributes[i] = nullptr;
    }
    attributeCount = 0;
}

bool XmlNode::GetAttributeValue(const wchar_t* wanted, const wchar_t** valueOut) const noexcept {
    const XmlAttribute* attribute = FindAttribute(wanted, -1);
    // An attribute that has no value is reported like a missing one, and *valueOut keeps its old
    // content in both cases.
    if (!attribute || !attribute->value) {
        return false;
    }
    if (valueOut) {
        *valueOut = attribute->value;
    }
    return true;
}

bool XmlNode::SetAttribute(const wchar_t* wanted, const wchar_t* newValue) noexcept {
    XmlAttribute* attribute = FindAttribute(wanted, -1);
    if (!attribute || !newValue) {
        return false;
    }
    return attribute->SetValue(newValue, -1);
}

bool XmlNode::AppendText(const wchar_t* more, std::int32_t length) noexcept {
    if (!more) {
        return false;
    }
    // Every append to existing text builds a complete new string, so adding many small pieces
    // copies the earlier text again each time.
    wchar_t* joined = text ? allocator->Concatenate(text, more, length) : allocator->DuplicateString(more, &length);
    if (!joined) {
        return false;
    }
    // Freed only after joining, so `more` may point into the old text and a failed join loses
    // nothing.
    allocator->FreeString(text);
    text = joined;
    return true;
}

// --- XmlDocument ---------------------------------------------------------------------

XmlDocument::XmlDocument(const XmlAllocator* table) noexcept
    : allocator_(table ? table : GetDefaultAllocator()), root_(XmlNode::Create(allocator_, L"", 0)) {}

XmlDocument::~XmlDocument() {
    XmlNode::Destroy(root_);
}

// For "a.b.name" this goes from the root to a, then to b, returns b and points *lastComponent at
// "name". Without a dot it returns the root and the whole path. *lastComponent is written only on
// success.
XmlNode* XmlDocument::Walk(const wchar_t* path, const wchar_t** lastComponent) const noexcept {
    if (!root_ || !path) {
        return nullptr;
    }
    XmlNode* node = root_;
    const wchar_t* component = path;
    for (;;) {
        const wchar_t* dot = std::wcschr(component, L'.');
        if (!dot) {
            *lastComponent = component;
            return node;
        }
        const std::ptrdiff_t length = dot - component;
        // A pointer difference can be wider than 32 bits, so it is checked before the narrowing
        // cast.
        if (length > INT32_MAX) {
            return nullptr;
        }
        // The component ends at a dot, not at a terminator, so it has to be matched by its length.
        node = node->FindChild(component, static_cast<std::int32_t>(length));
        if (!node) {
            return nullptr;
        }
        component = dot + 1;
    }
}

XmlNode* XmlDocument::FindElement(const wchar_t* path) const noexcept {
    const wchar_t* last = nullptr;
    XmlNode* parent = Walk(path, &last);
    // The parent is tested first because `last` is still null when the walk failed. An empty last
    // component is refused here, since it would otherwise match a child with an empty name.
    if (!parent || *last == 0) {
        return nullptr;
    }
    return parent->FindChild(last, -1);
}

XmlAttribute* XmlDocument::FindAttribute(const wchar_t* path) const noexcept {
    const wchar_t* last = nullptr;
    XmlNode* element = Walk(path, &last);
    return element ? element->FindAttribute(last, -1) : nullptr;
}

// The root itself survives, so a pointer from GetRoot stays valid, while pointers to anything
// below it do not.
void XmlDocument::Clear() noexcept {
    if (root_) {
        root_->ClearChildren();
        root_->ClearAttributes();
    }
}

}  // namespace xmlcfg
