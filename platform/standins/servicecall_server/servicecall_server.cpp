// Stand-in for the maker's service behind \\.\pipe\ZelServiceCall2 (a Windows program: named
// pipes live inside Wine). It serves one message-mode instance, one caller at a time:
//   servicecall_server.exe --journal FOLDER --ready EVENT --stop EVENT [--hresult 0xHHHHHHHH]
//                          [--busy RELEASE-EVENT LISTENING-EVENT]
// Each request's bytes land in FOLDER\request-N.bin (N from 1, whole before the reply goes
// out), and the reply is the scripted HRESULT (default S_OK). --busy keeps the only instance
// taken by a connection of its own until RELEASE-EVENT is set, then serves and sets
// LISTENING-EVENT. READY is set once callers can meet the pipe (busy or listening); STOP ends
// the program. Events are named, created by the test.
#include <windows.h>

#include <cwchar>
#include <string>
#include <vector>

namespace {
const wchar_t kPipe[] = L"\\\\.\\pipe\\ZelServiceCall2";

HANDLE OpenNamedEvent(const wchar_t* name) { return OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, name); }

bool WriteJournal(const std::wstring& folder, int number, const std::vector<unsigned char>& bytes) {
    std::wstring path = folder + L"\\request-" + std::to_wstring(number) + L".bin";
    std::wstring part = path + L".part";
    HANDLE f = CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    BOOL ok = bytes.empty() || WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(f);
    return ok && MoveFileExW(part.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

// Waits for `io` or the stop event; false when stopped or failed.
bool Await(HANDLE pipe, OVERLAPPED* io, HANDLE stop, DWORD* transferred, DWORD* error) {
    HANDLE both[2] = {io->hEvent, stop};
    if (WaitForMultipleObjects(2, both, FALSE, INFINITE) != WAIT_OBJECT_0) {
        CancelIo(pipe);
        return false;
    }
    *error = GetOverlappedResult(pipe, io, transferred, FALSE) ? 0 : GetLastError();
    return true;
}
}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::wstring journal;
    const wchar_t *ready = nullptr, *stopName = nullptr, *release = nullptr, *listening = nullptr;
    DWORD reply = 0;
    for (int i = 1; i < argc; ++i) {
        std::wstring a = argv[i];
        if (a == L"--journal" && i + 1 < argc) journal = argv[++i];
        else if (a == L"--ready" && i + 1 < argc) ready = argv[++i];
        else if (a == L"--stop" && i + 1 < argc) stopName = argv[++i];
        else if (a == L"--hresult" && i + 1 < argc) reply = wcstoul(argv[++i], nullptr, 16);
        else if (a == L"--busy" && i + 2 < argc) {
            release = argv[++i];
            listening = argv[++i];
        } else
            return 2;
    }
    if (journal.empty() || !ready || !stopName) return 2;
    HANDLE readyEvent = OpenNamedEvent(ready), stop = OpenNamedEvent(stopName);
    if (!readyEvent || !stop) return 3;

    HANDLE pipe = CreateNamedPipeW(kPipe, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 8192, 8192, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return 4;
    OVERLAPPED io = {};
    io.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);

    if (release) {
        // Our own connection takes the only instance: callers meet ERROR_PIPE_BUSY.
        HANDLE self = CreateFileW(kPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (self == INVALID_HANDLE_VALUE) return 5;
        SetEvent(readyEvent);
        HANDLE releaseEvent = OpenNamedEvent(release);
        HANDLE both[2] = {releaseEvent, stop};
        if (!releaseEvent || WaitForMultipleObjects(2, both, FALSE, INFINITE) != WAIT_OBJECT_0) return 0;
        CloseHandle(self);
        DisconnectNamedPipe(pipe);
    }

    for (int number = 1;; ++number) {
        ResetEvent(io.hEvent);
        BOOL connected = ConnectNamedPipe(pipe, &io);
        DWORD error = connected ? 0 : GetLastError();
        if (number == 1) SetEvent(readyEvent);
        if (number == 1 && listening) {
            HANDLE l = OpenNamedEvent(listening);
            if (l) SetEvent(l);
        }
        DWORD n = 0;
        if (error == ERROR_IO_PENDING && !Await(pipe, &io, stop, &n, &error)) break;
        if (error && error != ERROR_PIPE_CONNECTED) {
            DisconnectNamedPipe(pipe);
            continue;
        }
        // One message, however many reads it takes.
        std::vector<unsigned char> request;
        for (;;) {
            unsigned char chunk[8192];
            ResetEvent(io.hEvent);
            BOOL ok = ReadFile(pipe, chunk, sizeof(chunk), &n, &io);
            error = ok ? 0 : GetLastError();
            if (error == ERROR_IO_PENDING && !Await(pipe, &io, stop, &n, &error)) return 0;
            if (error && error != ERROR_MORE_DATA) break;
            request.insert(request.end(), chunk, chunk + n);
            if (!error) break;
        }
        if (!request.empty()) {
            WriteJournal(journal, number, request);
            unsigned char bytes[4] = {static_cast<unsigned char>(reply), static_cast<unsigned char>(reply >> 8),
                                      static_cast<unsigned char>(reply >> 16), static_cast<unsigned char>(reply >> 24)};
            ResetEvent(io.hEvent);
            if (!WriteFile(pipe, bytes, 4, &n, &io) && GetLastError() == ERROR_IO_PENDING)
                Await(pipe, &io, stop, &n, &error);
            FlushFileBuffers(pipe);
        }
        DisconnectNamedPipe(pipe);
    }
    CloseHandle(pipe);
    return 0;
}
