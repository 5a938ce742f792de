// A program that MyCreaethread's tests start: "plugwell_holder.exe EVENT JOURNAL" appends
// "started" to JOURNAL, waits (at most 60 s) until the named event EVENT is set, appends
// "ended" and exits.
#include <windows.h>

#include <string>

namespace {
void Append(const wchar_t* journal, const char* line) {
    HANDLE f = CreateFileW(journal, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return;
    const std::string text = std::string(line) + "\n";
    DWORD written = 0;
    WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(f);
}
}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) return 2;
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, argv[1]);
    Append(argv[2], "started");
    const DWORD waited = event ? WaitForSingleObject(event, 60000) : WAIT_FAILED;
    Append(argv[2], waited == WAIT_OBJECT_0 ? "ended" : "timed out");
    return 0;
}
