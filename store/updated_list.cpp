/*
 * Keeps time-stamped program ids in memory and in a small text file, and answers whether an id is
 * among them. Load sets the path and replaces the list, dropping entries whose time is too far
 * from the clock's; Add appends, Contains searches, and Save rewrites the whole file in the form
 * Load parses. One critical section guards the entries. Save does nothing until Load has set the
 * path.
 */
#include "updated_list.h"

#include <cstdlib>
#include <cstring>

namespace {

// Ties the section to a scope, so the early returns in Load, Contains and Save release it too.
class Hold {
public:
    explicit Hold(CRITICAL_SECTION* cs) : cs_(cs) { EnterCriticalSection(cs_); }
    ~Hold() { LeaveCriticalSection(cs_); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    CRITICAL_SECTION* cs_;
};

// Program ids are of the id grammar (ASCII): stored as single-byte text.
std::string Narrow(const std::wstring& w) {
    std::string s;
    for (wchar_t c : w) s += c < 0x80 ? static_cast<char>(c) : '?';
    return s;
}

// The limit of 18 digits keeps the value inside a signed 64-bit integer, so atoll and strtoull
// can't overflow on text accepted here.
bool IsDecimal(const std::string& s) {
    if (s.empty() || s.size() > 18) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

UpdatedSoftList::UpdatedSoftList() : clock_(&UpdatedSoftList::Now) { InitializeCriticalSection(&lock_); }

UpdatedSoftList::~UpdatedSoftList() { DeleteCriticalSection(&lock_); }

std::uint32_t UpdatedSoftList::Now() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    const unsigned long long t = (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // FILETIME counts 100 ns steps from 1601: the subtraction moves the origin to 1970 and the
    // division leaves whole seconds, so 116444736010000000 gives 1.
    return static_cast<std::uint32_t>((t - 116444736000000000ULL) / 10000000ULL);
}

void UpdatedSoftList::Load(const std::wstring& baseFolder) {
    Hold hold(&lock_);
    folder_ = baseFolder + L"\\AppData";
    path_ = folder_ + L"\\loomsoft_updated_list";
    entries_.clear();
    HANDLE h = CreateFileW(path_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    std::string bytes;
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0 && bytes.size() < (1u << 20)) bytes.append(buf, n);
    CloseHandle(h);
    const std::uint32_t now = clock_();
    size_t pos = 0;
    // strchr also matches its string's terminator, so a zero byte separates tokens too. An empty
    // token means the data has run out.
    auto token = [&]() {
        while (pos < bytes.size() && std::strchr(" \t\r\n", bytes[pos])) ++pos;
        const size_t start = pos;
        while (pos < bytes.size() && !std::strchr(" \t\r\n", bytes[pos])) ++pos;
        return bytes.substr(start, pos - start);
    };
    for (;;) {
        const std::string id = token();
        if (id.empty()) break;
        const std::string time = token();
        // A bad or absent time ends the parse, since later tokens may no longer pair up; entries
        // already read stay.
        if (!IsDecimal(time)) break;
        const long long t = std::atoll(time.c_str());
        const long long diff = t - static_cast<long long>(now);
        // With now at 1000000, a time of 913600 (diff -86400) is kept and 913599 is dropped; times
        // ahead of now get the same margin.
        if (diff > -86401 && diff < 86401) entries_.emplace_back(id, static_cast<std::uint32_t>(t));
    }
}

void UpdatedSoftList::Add(const std::wstring& id) {
    const std::uint32_t now = clock_();
    Hold hold(&lock_);
    entries_.emplace_back(Narrow(id), now);
}

bool UpdatedSoftList::Contains(const std::wstring& id) const {
    const std::string wanted = Narrow(id);
    const bool decimal = IsDecimal(wanted);
    Hold hold(&lock_);
    for (const auto& e : entries_) {
        // Decimal ids compare by value ("0042" is 42); any other id by its text.
        if (decimal && IsDecimal(e.first)) {
            if (std::strtoull(e.first.c_str(), nullptr, 10) == std::strtoull(wanted.c_str(), nullptr, 10)) return true;
        } else if (_stricmp(e.first.c_str(), wanted.c_str()) == 0) {
            return true;
        }
    }
    return false;
}

size_t UpdatedSoftList::Size() const {
    Hold hold(&lock_);
    return entries_.size();
}

void UpdatedSoftList::Save() {
    Hold hold(&lock_);
    if (path_.empty()) return;
    CreateDirectoryW(folder_.c_str(), nullptr);
    // CREATE_ALWAYS empties the old file first, so saving an empty list leaves an empty file.
    HANDLE h = CreateFileW(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    std::string out;
    for (const auto& e : entries_) out += e.first + "\t" + std::to_string(e.second) + "\t";
    DWORD written = 0;
    if (!out.empty()) WriteFile(h, out.data(), static_cast<DWORD>(out.size()), &written, nullptr);
    CloseHandle(h);
}
