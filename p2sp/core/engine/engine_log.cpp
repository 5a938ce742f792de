// The engine log (switched on by a marker file beside the module), the two switchable logs
// and the hosting-site list, all engine-wide.
#include "engine_bindings.h"

#include "engine_settings.h"
#include "p2s_file.h"
#include "p2s_sys.h"
#include "source_table.h"

#include <winsock2.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace p2s {
namespace {

// Lives as a function-local static, so the lock exists before its first use and the handles are
// closed when the process ends. A null handle means that the log is not open.
struct EngineLogState {
    EngineLogState() { InitializeCriticalSection(&lock); }
    ~EngineLogState() {
        EnterCriticalSection(&lock);
        if (IsValidHandle(file)) FlushFileBuffers(file);
        CloseFileHandle(&file);
        CloseFileHandle(&actionLog);
        CloseFileHandle(&selectLog);
        LeaveCriticalSection(&lock);
        DeleteCriticalSection(&lock);
    }
    CRITICAL_SECTION lock;
    HANDLE file = nullptr;
    HANDLE actionLog = nullptr;
    HANDLE selectLog = nullptr;
    // EngineLogLevel reads this without taking the lock; the writers hold it.
    volatile int level = 0;
};

EngineLogState& State() {
    static EngineLogState state;
    return state;
}

struct Marker {
    const wchar_t* name;
    int level;
};
const Marker kMarkers[] = {{L"p2s_f.log", 16}, {L"p2s_w.log", 32}, {L"p2s_b.log", 48}, {L"p2s_d.log", 64}, {L"p2s_a.log", 80}};

// Empties a file that exists and lets others read it while it is open. Failure becomes null, so
// that callers can test the handle plainly.
HANDLE CreateLog(const std::wstring& path) {
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr);
    return f == INVALID_HANDLE_VALUE ? nullptr : f;
}

}  // namespace

int OpenEngineLogs() {
    EngineLogState& st = State();
    EnterCriticalSection(&st.lock);
    const EngineSettings& e = Engine();
    // The two switchable logs are opened once; a second call keeps the open handle and so does not
    // empty the file.
    if (e.actionLog && !st.actionLog) st.actionLog = CreateLog(L"p2s_action.log");
    if (e.blockSelectionLog && !st.selectLog) st.selectLog = CreateLog(L"p2s_block_select.log");
    const std::wstring folder = OwnModuleFolder();
    std::wstring path;
    int level = 0;
    for (const Marker& m : kMarkers) {
        if (FileExists(folder + m.name)) {
            path = folder + m.name;
            level = m.level;
        }
    }
    st.level = level;
    // Runs even when no marker is left, so removing the markers and calling again switches the log
    // off. The marker found becomes the log itself and loses its old content.
    CloseFileHandle(&st.file);
    if (!path.empty()) st.file = CreateLog(path);
    const int open = IsValidHandle(st.file) ? 1 : 0;
    LeaveCriticalSection(&st.lock);
    return open;
}

int EngineLogLevel() { return State().level; }

// A line of level 16 starts p2s_f.log afresh and moves the log there, marker or not. From then on
// the level is 16, and lines with a higher number are dropped.
void EngineLog(int level, const void* task, int source, const std::string& text) {
    EngineLogState& st = State();
    if (level == 16) {
        // The open log goes first: the file may be this very one, which a second handle
        // could not truncate.
        EnterCriticalSection(&st.lock);
        CloseFileHandle(&st.file);
        st.file = CreateLog(OwnModuleFolder() + L"p2s_f.log");
        if (st.file) st.level = 16;
        LeaveCriticalSection(&st.lock);
    }
    EnterCriticalSection(&st.lock);
    std::string line = "[" + LocalTimeText() + "] ";
    char numbers[48];
    // The pointer is cut to an int and serves just as a number to tell tasks apart. Two ints of 11
    // characters and the punctuation take 27, well within the buffer.
    snprintf(numbers, sizeof numbers, "%d(%d) - ", static_cast<int>(reinterpret_cast<intptr_t>(task)), source);
    line += numbers;
    line += text;
    line += "\r\n";
    // A smaller number is more urgent: at level 48 a line of 32 is written and one of 64 is not.
    if (IsValidHandle(st.file) && level <= st.level) WriteAll(st.file, line.data(), static_cast<uint32_t>(line.size()));
    LeaveCriticalSection(&st.lock);
}

void LoadHostingSites() {
    const std::wstring folder = OwnModuleFolder();
    std::vector<uint32_t> sites = HostingSiteList();
    const uint64_t size = FileSizeOf(folder + L"lst_tz.bin");
    // Entries are 4 bytes wide, so 12 bytes give three addresses, while 10 bytes, an empty file or
    // a short read fall through to the text list.
    if (size >= 4 && size % 4 == 0 && size <= 64 * 1024 * 1024) {
        std::vector<uint32_t> raw(static_cast<size_t>(size / 4));
        if (ReadFilePart(folder + L"lst_tz.bin", 0, raw.data(), static_cast<uint32_t>(size)) == size) {
            // The binary list replaces the built-in one, whereas the text list below adds to it.
            sites = raw;
            SetHostingSites(sites);
            return;
        }
    }
    std::vector<std::string> lines;
    ReadTextLines(folder + L"vq_lst_tz.txt", &lines);
    for (const std::string& line : lines) {
        const uint32_t a = inet_addr(line.c_str());
        // Lines that are not an address, blank ones among them, are skipped.
        if (a == INADDR_NONE) continue;
        bool known = false;
        for (uint32_t s : sites)
            if (s == a) known = true;
        if (!known) sites.push_back(a);
    }
    SetHostingSites(sites);
}

}  // namespace p2s
