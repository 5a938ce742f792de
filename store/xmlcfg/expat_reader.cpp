// XmlDocument::Load and ParseStream over expat, which is loaded at run time.
#include "expat_library.h"
#include "xml_reader.h"

#include <cwchar>
#include <new>
#include <string>

namespace xmlcfg {
namespace {

constexpr wchar_t kLibraryName[] = L"libexpatw.dll";
// A stream must fill the whole chunk while it has more to give, because FeedParser takes a shorter
// read as the end of the document.
constexpr std::uint32_t kChunkSize = 4096;

class CriticalSectionLock {
public:
    explicit CriticalSectionLock(CRITICAL_SECTION* section) : section_(section) { EnterCriticalSection(section_); }
    ~CriticalSectionLock() { LeaveCriticalSection(section_); }
    CriticalSectionLock(const CriticalSectionLock&) = delete;
    CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

private:
    CRITICAL_SECTION* section_;
};

bool IsSeparator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

// "C:..." or "\..." (also "\\server\..."): taken as it is. Anything else is relative.
bool IsAbsolutePath(const wchar_t* path) {
    if (IsSeparator(path[0])) {
        return true;
    }
    const wchar_t c = path[0];
    return ((c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z')) && path[1] == L':';
}

// The folder of the module (exe or DLL) that this library is linked into, without a
// trailing separator; empty when it cannot be found.
std::wstring ThisModuleFolder() {
    HMODULE self = nullptr;
    // The address of this very function picks out the module to ask about. With the unchanged
    // reference count there is no handle to give back.
    const auto anchor = reinterpret_cast<LPCWSTR>(&ThisModuleFolder);
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            anchor, &self)) {
        return std::wstring();
    }
    std::wstring path(MAX_PATH, L'\0');
    // GetModuleFileNameW returns the buffer size when it had to cut the path, so only a smaller
    // result is complete. The buffer doubles from 260 characters to 520, 1040 and so on up to
    // 33280; a path too long even for that gives an empty result.
    for (;;) {
        const DWORD size = static_cast<DWORD>(path.size());
        const DWORD got = GetModuleFileNameW(self, &path[0], size);
        if (got == 0) {
            return std::wstring();
        }
        if (got < size) {
            path.resize(got);
            break;
        }
        if (size >= 32768) {
            return std::wstring();
        }
        path.resize(size * 2);  // truncated: try a longer buffer
    }
    const std::wstring::size_type slash = path.find_last_of(L"\\/");
    if (slash == std::wstring::npos) {
        return std::wstring();
    }
    // Cuts at the last separator: C:\app\store.exe gives C:\app, and C:\store.exe gives C:, to
    // which JoinPath adds the separator again.
    path.resize(slash);
    return path;
}

std::wstring JoinPath(std::wstring folder, const wchar_t* leaf) {
    while (!folder.empty() && IsSeparator(folder.back())) {
        folder.pop_back();
    }
    folder += L'\\';
    folder += leaf;
    return folder;
}

// Collapses "." and ".." so the loader gets a plain absolute path.
std::wstring FullPath(const std::wstring& path) {
    // Without a buffer the call returns the size needed with the terminator; on success with one,
    // the length without it. A result of `needed` or more therefore means that the path did not
    // fit, and the input goes back uncollapsed.
    const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (needed == 0) {
        return path;
    }
    std::wstring full(needed, L'\0');
    const DWORD got = GetFullPathNameW(path.c_str(), needed, &full[0], nullptr);
    if (got == 0 || got >= needed) {
        return path;
    }
    full.resize(got);
    return full;
}

HMODULE LoadByFullPath(const std::wstring& path) {
    // The altered search path makes expat's own imports resolve from its folder.
    return LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

// Never by plain name and never from the current folder: a file planted there must not
// be loaded into us.
HMODULE LoadExpatModule(const wchar_t* libraryFolder) noexcept {
    // Building the paths can throw, and nothing may leave a noexcept function, so running out of
    // memory counts as a library that was not found.
    try {
        const std::wstring moduleFolder = ThisModuleFolder();
        if (!moduleFolder.empty()) {
            if (HMODULE module = LoadByFullPath(JoinPath(moduleFolder, kLibraryName))) {
                return module;
            }
        }
        if (!libraryFolder || !*libraryFolder) {
            return nullptr;
        }
        std::wstring candidate;
        if (IsAbsolutePath(libraryFolder)) {
            candidate = JoinPath(libraryFolder, kLibraryName);
        } else if (!moduleFolder.empty()) {
            // With module folder C:\app\bin and library folder .. this joins
            // C:\app\bin\..\libexpatw.dll and collapses it to C:\app\libexpatw.dll. Without a
            // module folder a relative path has no base, so the load fails.
            candidate = FullPath(JoinPath(JoinPath(moduleFolder, libraryFolder), kLibraryName));
        } else {
            return nullptr;
        }
        return LoadByFullPath(candidate);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Stores one export in `out`, or null when the library lacks it. The cast checks nothing, so the
// name passed must belong to the function type of the field.
template <typename Fn>
bool Resolve(HMODULE module, const char* name, Fn& out) {
    const FARPROC proc = GetProcAddress(module, name);
    // Through void(*)(): the one function-pointer cast that GCC accepts without warning.
    out = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(proc));
    return proc != nullptr;
}

// Owns one parser for the length of a RunParser call, so that each way out frees it. When creation
// fails, get() returns null and nothing is freed.
class ParserHolder {
public:
    explicit ParserHolder(const ExpatLibrary::EntryPoints& entries)
        : entries_(entries), parser_(entries.ParserCreate(nullptr)) {}  // encoding from BOM and declaration
    ~ParserHolder() {
        if (parser_) {
            entries_.ParserFree(parser_);
        }
    }
    ParserHolder(const ParserHolder&) = delete;
    ParserHolder& operator=(const ParserHolder&) = delete;
    XML_Parser get() const { return parser_; }

private:
    const ExpatLibrary::EntryPoints& entries_;
    XML_Parser parser_;
};

// Reads the stream in chunks and parses them. `builder` is checked after each call (it
// may be null for the event-style parse). The first chunk shorter than a full one is
// the last.
bool FeedParser(const ExpatLibrary::EntryPoints& entries, XML_Parser parser, InputStream& stream,
                const TreeBuilder* builder) noexcept {
    char buffer[kChunkSize];
    bool passedAny = false;
    for (;;) {
        std::uint32_t got = 0;
        stream.Read(buffer, kChunkSize, &got);
        if (got == 0) {
            break;
        }
        if (got > kChunkSize) {
            return false;  // a stream that claims more than it was given room for
        }
        passedAny = true;
        // A stream of 10000 bytes arrives as 4096, 4096 and 1808, and the third call is the final
        // one. With 8192 bytes both chunks are full, the next read gives 0, and the call after the
        // loop ends the document.
        const bool last = got < kChunkSize;
        // The callbacks return nothing to expat, so it cannot notice that the builder ran out of
        // memory. Reading the flag here ends the parse after the current chunk.
        if (entries.Parse(parser, buffer, static_cast<int>(got), last ? 1 : 0) == XML_STATUS_ERROR ||
            (builder && builder->Failed())) {
            return false;
        }
        if (last) {
            return true;
        }
    }
    if (!passedAny) {
        return true;  // an empty stream is an empty document
    }
    // The stream ended on a chunk boundary, so expat has not yet been told that the text
    // is complete; without this an unclosed element would load as success.
    return entries.Parse(parser, nullptr, 0, 1) != XML_STATUS_ERROR && !(builder && builder->Failed());
}

// Forwarders for ParseStream. noexcept: an exception must not unwind through expat.
void XMLCALL ForwardStart(void* userData, const XML_Char* name, const XML_Char** attributes) noexcept {
    // With a null handler the document is still parsed and its well-formedness still decides the
    // result; the events are dropped.
    if (auto* handler = static_cast<XmlHandler*>(userData)) {
        handler->StartElement(name, attributes);
    }
}

void XMLCALL ForwardEnd(void* userData, const XML_Char* name) noexcept {
    if (auto* handler = static_cast<XmlHandler*>(userData)) {
        handler->EndElement(name);
    }
}

void XMLCALL ForwardCharacterData(void* userData, const XML_Char* text, int length) noexcept {
    if (auto* handler = static_cast<XmlHandler*>(userData)) {
        handler->CharacterData(text, length);
    }
}

constexpr wchar_t kDefaultLibraryFolder[] = L"..";

}  // namespace

// --- ExpatLibrary --------------------------------------------------------------------

ExpatLibrary::ExpatLibrary() noexcept {
    InitializeCriticalSection(&lock_);
}

ExpatLibrary& ExpatLibrary::Instance() noexcept {
    // Built in place and never destroyed: unloading from a static destructor would run
    // under the loader lock when this code sits in a DLL; the process end releases it.
    alignas(ExpatLibrary) static unsigned char storage[sizeof(ExpatLibrary)];
    static ExpatLibrary* const instance = new (storage) ExpatLibrary();  // thread-safe static
    return *instance;
}

bool ExpatLibrary::Load(const wchar_t* libraryFolder) noexcept {
    // Held across LoadLibrary so that two first loads at once load the module once.
    CriticalSectionLock hold(&lock_);
    if (module_) {
        return true;
    }
    HMODULE module = LoadExpatModule(libraryFolder);
    if (!module) {
        return false;
    }
    // Collected in a local first, so a library that lacks a required function leaves entries_ and
    // module_ as they were and the next call starts afresh.
    EntryPoints found;
    const bool complete = Resolve(module, "XML_ParserCreate", found.ParserCreate) &&
                          Resolve(module, "XML_SetUserData", found.SetUserData) &&
                          Resolve(module, "XML_SetElementHandler", found.SetElementHandler) &&
                          Resolve(module, "XML_SetCharacterDataHandler", found.SetCharacterDataHandler) &&
                          Resolve(module, "XML_Parse", found.Parse) &&
                          Resolve(module, "XML_ParserFree", found.ParserFree) &&
                          Resolve(module, "XML_StopParser", found.StopParser) &&
                          Resolve(module, "XML_SetStartDoctypeDeclHandler", found.SetStartDoctypeDeclHandler);
    // These two results are ignored, since RunParser can work without the limits.
    Resolve(module, "XML_SetBillionLaughsAttackProtectionMaximumAmplification", found.SetAmplification);
    Resolve(module, "XML_SetBillionLaughsAttackProtectionActivationThreshold", found.SetActivationThreshold);
    if (!complete) {
        FreeLibrary(module);
        return false;
    }
    entries_ = found;
    module_ = module;
    return true;
}

// --- TreeBuilder ---------------------------------------------------------------------

TreeBuilder::TreeBuilder(XmlNode* root, const PrefixSubstitution* table, std::int32_t rowCount) noexcept
    : allocator_(root->allocator), table_(table), rowCount_(rowCount) {
    // The root becomes the bottom level and is not popped during the parse, so Top() has a node to
    // return. If this push fails the stack is empty, and the builder must not be given to expat:
    // callers check Failed() first.
    if (!Push(root)) {
        failed_ = true;
    }
}

// After a failed parse several levels may still hold gathered text. The nodes themselves stay in
// the tree and are not freed here.
TreeBuilder::~TreeBuilder() {
    for (std::int32_t i = 0; i < depth_; ++i) {
        allocator_->Free(stack_[i].text);
    }
    allocator_->Free(stack_);
}

void XMLCALL TreeBuilder::OnStartDoctype(void* userData, const XML_Char*, const XML_Char*, const XML_Char*,
                                         int) noexcept {
    auto* builder = static_cast<TreeBuilder*>(userData);
    // The flag goes up before the stop, so element and text callbacks that still arrive return at
    // once. XML_FALSE makes the stop final: the running XML_Parse call ends with an error and
    // cannot be resumed.
    builder->failed_ = true;
    if (builder->entries_ && builder->parser_) {
        builder->entries_->StopParser(builder->parser_, XML_FALSE);
    }
}

bool TreeBuilder::Gather(Level& level, const XML_Char* text, int length) noexcept {
    // Keeps one place for the terminator, so that the sum in `needed` cannot pass INT32_MAX.
    // Written as a subtraction because adding the lengths first could overflow.
    if (length > INT32_MAX - 1 - level.length) {
        return false;
    }
    const std::int32_t needed = level.length + length + 1;
    if (needed > level.capacity) {
        std::int32_t grownCapacity = level.capacity ? level.capacity : 64;
        // Starting at 64, a piece of 40 characters needs 41 and fits; 60 more need 101, and the
        // capacity becomes 128. Above half of INT32_MAX the next step is INT32_MAX itself, so the
        // doubling cannot overflow and the loop ends.
        while (grownCapacity < needed) {
            grownCapacity = grownCapacity > INT32_MAX / 2 ? INT32_MAX : grownCapacity * 2;
        }
        auto* grown = static_cast<wchar_t*>(allocator_->Allocate(sizeof(wchar_t) * static_cast<std::size_t>(grownCapacity)));
        if (!grown) {
            return false;
        }
        if (level.length > 0) {
            allocator_->Copy(grown, level.text, sizeof(wchar_t) * static_cast<std::size_t>(level.length));
        }
        allocator_->Free(level.text);
        level.text = grown;
        level.capacity = grownCapacity;
    }
    allocator_->Copy(level.text + level.length, text, sizeof(wchar_t) * static_cast<std::size_t>(length));
    level.length += length;
    level.text[level.length] = L'\0';
    return true;
}

// Opens a level with no text yet. The stack starts at 16 levels and doubles when full, which moves
// the levels to a new block, so no Level reference may be kept across a Push.
bool TreeBuilder::Push(XmlNode* node) noexcept {
    if (depth_ == capacity_) {
        if (capacity_ > INT32_MAX / 2) {
            return false;
        }
        const std::int32_t grownCapacity = capacity_ ? capacity_ * 2 : 16;
        auto* grown = static_cast<Level*>(allocator_->Allocate(sizeof(Level) * static_cast<std::size_t>(grownCapacity)));
        if (!grown) {
            return false;
        }
        if (depth_ > 0) {
            allocator_->Copy(grown, stack_, sizeof(Level) * static_cast<std::size_t>(depth_));
        }
        allocator_->Free(stack_);
        stack_ = grown;
        capacity_ = grownCapacity;
    }
    stack_[depth_++] = Level{node, nullptr, 0, 0};
    return true;
}

void TreeBuilder::StartElement(const XML_Char* name, const XML_Char** attributes) noexcept {
    if (failed_) {
        return;
    }
    // At depth_ 1000 the root and 999 elements are open and one more is accepted; at 1001 the next
    // is refused. Documents may therefore nest 1000 elements below the root node.
    if (depth_ > kMaxElementDepth) {  // the root counts as one level
        failed_ = true;
        return;
    }
    XmlNode* element = Top()->AddChild(name, -1);
    if (!element) {
        failed_ = true;
        return;
    }
    // Expat passes names and values in turn, ended by a null name: pair[0] is the name, pair[1]
    // its value. Null text from SubstitutePrefix means that the value could not be built, which
    // fails the load.
    for (const XML_Char** pair = attributes; pair && pair[0]; pair += 2) {
        const SubstitutedValue value = SubstitutePrefix(pair[1], table_, rowCount_, allocator_);
        XmlAttribute* attribute = element->AddAttribute(pair[0], -1);
        if (!attribute || !value.Text() || !attribute->SetValue(value.Text(), value.Length())) {
            failed_ = true;  // the element stays in the tree but is not opened
            return;
        }
    }
    if (!Push(element)) {
        failed_ = true;
    }
}

void TreeBuilder::EndElement(const XML_Char* name) noexcept {
    if (failed_) {
        return;
    }
    // The root node stands for the document, so it is not closed by an end tag. The name check
    // keeps the stack in step with the parser.
    if (depth_ <= 1 || allocator_->CompareStrings(Top()->name, name, -1) != 0) {
        failed_ = true;
        return;
    }
    Level& level = stack_[depth_ - 1];
    // Text is handed over once, at the end tag: an element with x before a child and y after it
    // gets xy in a single call. The level is freed and closed even when this fails, so the
    // destructor does not meet its text again.
    if (level.length > 0 && !level.node->AppendText(level.text, level.length)) {
        failed_ = true;
    }
    allocator_->Free(level.text);
    level.text = nullptr;
    --depth_;
}

void TreeBuilder::CharacterData(const XML_Char* text, int length) noexcept {
    if (failed_ || length <= 0) {
        return;
    }
    // Expat may split text at chunk boundaries, line ends and entities, so one call is not taken
    // for the whole text of an element.
    if (!Gather(stack_[depth_ - 1], text, length)) {
        failed_ = true;
    }
}

void XMLCALL TreeBuilder::OnStartElement(void* userData, const XML_Char* name, const XML_Char** attributes) noexcept {
    static_cast<TreeBuilder*>(userData)->StartElement(name, attributes);
}

void XMLCALL TreeBuilder::OnEndElement(void* userData, const XML_Char* name) noexcept {
    static_cast<TreeBuilder*>(userData)->EndElement(name);
}

void XMLCALL TreeBuilder::OnCharacterData(void* userData, const XML_Char* text, int length) noexcept {
    static_cast<TreeBuilder*>(userData)->CharacterData(text, length);
}

// --- loading -------------------------------------------------------------------------

namespace {

// Entities may expand a document to at most this many times its own size, checked once
// the expansion passes the threshold: no configuration file or answer comes near either.
constexpr float kMaxEntityAmplification = 10.0f;
// A byte count, 65536. With the factor of 10, a document of 10000 bytes may grow to 100000, while
// one of 1000 bytes may reach 65536 before the ratio is tested at all.
constexpr unsigned long long kEntityCheckThreshold = 64 * 1024;

// Loads expat, makes a parser with the given callbacks and feeds it the whole stream.
// `refuseDoctype` (with a builder) fails a document that declares a document type.
bool RunParser(InputStream& stream, const wchar_t* libraryFolder, void* userData, XML_StartElementHandler start,
               XML_EndElementHandler end, XML_CharacterDataHandler characters, TreeBuilder* builder,
               bool refuseDoctype = false) noexcept {
    // The library must be loaded before its entry points can be called, and the handlers and
    // limits must be in place before FeedParser passes the first chunk.
    ExpatLibrary& library = ExpatLibrary::Instance();
    if (!library.Load(libraryFolder)) {
        return false;
    }
    const ExpatLibrary::EntryPoints& entries = library.Entries();
    ParserHolder parser(entries);
    if (!parser.get()) {
        return false;
    }
    entries.SetUserData(parser.get(), userData);
    entries.SetElementHandler(parser.get(), start, end);
    entries.SetCharacterDataHandler(parser.get(), characters);
    if (entries.SetAmplification && entries.SetActivationThreshold) {
        entries.SetAmplification(parser.get(), kMaxEntityAmplification);
        entries.SetActivationThreshold(parser.get(), kEntityCheckThreshold);
    }
    // Without this handler a document type declaration is accepted. The builder is given the
    // parser because it has to stop it from inside the callback.
    if (refuseDoctype && builder) {
        builder->RefuseDoctype(&entries, parser.get());
        entries.SetStartDoctypeDeclHandler(parser.get(), &TreeBuilder::OnStartDoctype);
    }
    return FeedParser(entries, parser.get(), stream, builder);
}

}  // namespace

bool XmlDocument::Load(InputStream& stream, const PrefixSubstitution* table, std::int32_t rowCount,
                       const wchar_t* libraryFolder) noexcept {
    // Clearing comes first, so a failed load does not keep the previous content. A failure
    // part-way leaves the elements built so far, so callers must go by the result and not by what
    // the tree holds.
    Clear();
    if (!root_) {
        return false;
    }
    TreeBuilder builder(root_, table, rowCount);
    if (builder.Failed()) {
        return false;
    }
    return RunParser(stream, libraryFolder, &builder, &TreeBuilder::OnStartElement, &TreeBuilder::OnEndElement,
                     &TreeBuilder::OnCharacterData, &builder);
}

bool XmlDocument::Load(InputStream& stream) noexcept {
    return Load(stream, nullptr, 0, kDefaultLibraryFolder);
}

// Works like Load with no table and the default folder, except that the last argument makes a
// document type declaration fail an otherwise well-formed document.
bool XmlDocument::LoadWithoutDtd(InputStream& stream) noexcept {
    Clear();
    if (!root_) {
        return false;
    }
    TreeBuilder builder(root_, nullptr, 0);
    if (builder.Failed()) {
        return false;
    }
    return RunParser(stream, kDefaultLibraryFolder, &builder, &TreeBuilder::OnStartElement, &TreeBuilder::OnEndElement,
                     &TreeBuilder::OnCharacterData, &builder, true);
}

// No builder is passed, so the handler has no way to fail the parse through its return. Events
// delivered before an error are not taken back.
bool ParseStream(InputStream& stream, XmlHandler* handler, const wchar_t* libraryFolder) noexcept {
    return RunParser(stream, libraryFolder, handler, &ForwardStart, &ForwardEnd, &ForwardCharacterData, nullptr);
}

bool ParseStream(InputStream& stream, XmlHandler* handler) noexcept {
    return ParseStream(stream, handler, kDefaultLibraryFolder);
}

// --- substitution --------------------------------------------------------------------

SubstitutedValue::SubstitutedValue(SubstitutedValue&& other) noexcept
    : text_(other.text_), length_(other.length_), owned_(other.owned_), allocator_(other.allocator_) {
    // The source gives up its buffer, so that only one of the two objects frees it.
    other.text_ = nullptr;
    other.length_ = 0;
    other.owned_ = nullptr;
}

SubstitutedValue& SubstitutedValue::operator=(SubstitutedValue&& other) noexcept {
    // Assigning to itself would free the buffer and go on pointing at it. Otherwise the old buffer
    // must be freed before allocator_ is replaced, since it came from the old allocator.
    if (this != &other) {
        FreeOwned();
        text_ = other.text_;
        length_ = other.length_;
        owned_ = other.owned_;
        allocator_ = other.allocator_;
        other.text_ = nullptr;
        other.length_ = 0;
        other.owned_ = nullptr;
    }
    return *this;
}

SubstitutedValue::~SubstitutedValue() {
    FreeOwned();
}

void SubstitutedValue::FreeOwned() noexcept {
    if (owned_) {
        allocator_->Free(owned_);
        owned_ = nullptr;
    }
}

// Applies the first row that matches; later rows are not tried. With prefix abc and replacement
// xy, the value abc/def loses 3 characters, keeps 4 and becomes xy/def, length 6. When no row
// matches, the result points at `value` itself, which must then outlive it. Null text reports a
// null or overlong value or a failed allocation.
SubstitutedValue SubstitutePrefix(const wchar_t* value, const PrefixSubstitution* table, std::int32_t rowCount,
                                  const XmlAllocator* allocator) noexcept {
    SubstitutedValue result;
    result.allocator_ = allocator ? allocator : GetDefaultAllocator();
    if (!value) {
        return result;
    }
    const std::size_t valueLength = std::wcslen(value);
    if (valueLength >= static_cast<std::size_t>(INT32_MAX)) {
        return result;
    }
    result.text_ = value;
    result.length_ = static_cast<std::int32_t>(valueLength);
    if (!table) {
        return result;
    }
    for (std::int32_t i = 0; i < rowCount; ++i) {
        const PrefixSubstitution& row = table[i];
        // Unusable rows are skipped, not treated as errors. The length test comes before the
        // comparison, which could otherwise read past the end of a short value. A usable row with
        // prefix length 0 matches whatever the value is.
        if (!row.replacement || row.replacementLength < 0 || row.prefixLength < 0 ||
            static_cast<std::size_t>(row.prefixLength) > valueLength || (row.prefixLength > 0 && !row.prefix)) {
            continue;
        }
        const auto prefixLength = static_cast<std::size_t>(row.prefixLength);
        if (prefixLength > 0 && std::wmemcmp(value, row.prefix, prefixLength) != 0) {
            continue;
        }
        const auto replacementLength = static_cast<std::size_t>(row.replacementLength);
        const std::size_t rest = valueLength - prefixLength;
        const std::size_t total = replacementLength + rest;
        auto* joined = total < static_cast<std::size_t>(INT32_MAX)
                           ? static_cast<wchar_t*>(result.allocator_->Allocate((total + 1) * sizeof(wchar_t)))
                           : nullptr;
        if (!joined) {
            // text_ already points at the unchanged value; resetting it keeps a failed
            // substitution from passing as a value that needed none.
            result.text_ = nullptr;
            result.length_ = 0;
            return result;
        }
        std::wmemcpy(joined, row.replacement, replacementLength);
        std::wmemcpy(joined + replacementLength, value + prefixLength, rest);
        joined[total] = 0;
        result.owned_ = joined;
        result.text_ = joined;
        result.length_ = static_cast<std::int32_t>(total);
        return result;
    }
    return result;
}

}  // namespace xmlcfg
