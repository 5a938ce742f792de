// Stand-in for the maker's service behind \\.\pipe\ZelServiceCall2 (a Windows program: named
// pipes live inside Wine). It serves message-mode instances, one caller at a time:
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
// One instance of the pipe with its own overlapped state.
struct Instance {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    OVERLAPPED io = {};
    DWORD error = 0;  // of the last Listen: 0, ERROR_IO_PENDING or ERROR_PIPE_CONNECTED
    bool Open(DWORD instances) {
        pipe = CreateNamedPipeW(kPipe, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, instances, 8192, 8192, 0, nullptr);
        io.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        return pipe != INVALID_HANDLE_VALUE && io.hEvent;
    }
    void Listen() {
        ResetEvent(io.hEvent);
        error = ConnectNamedPipe(pipe, &io) ? 0 : GetLastError();
    }
    void Close() {
        if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
        if (io.hEvent) CloseHandle(io.hEvent);
        pipe = INVALID_HANDLE_VALUE;
        io.hEvent = nullptr;
    }
};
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

    // Without --busy a second instance listens while one caller is served, so that callers
    // in a row never meet a pipe between two instances.
    const DWORD instances = release ? 1 : PIPE_UNLIMITED_INSTANCES;
    // Heap-held: a pending connect keeps the address of its OVERLAPPED.
    Instance* current = new Instance();
    if (!current->Open(instances)) return 4;

    if (release) {
        // Our own connection takes the only instance: callers meet ERROR_PIPE_BUSY.
        HANDLE self = CreateFileW(kPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (self == INVALID_HANDLE_VALUE) return 5;
        SetEvent(readyEvent);
        HANDLE releaseEvent = OpenNamedEvent(release);
        HANDLE both[2] = {releaseEvent, stop};
        if (!releaseEvent || WaitForMultipleObjects(2, both, FALSE, INFINITE) != WAIT_OBJECT_0) return 0;
        CloseHandle(self);
        DisconnectNamedPipe(current->pipe);
    }
    current->Listen();
    SetEvent(readyEvent);
    if (listening) {
        HANDLE l = OpenNamedEvent(listening);
        if (l) SetEvent(l);
    }

    for (int number = 0;;) {
        DWORD n = 0, error = current->error;
        if (error == ERROR_IO_PENDING && !Await(current->pipe, &current->io, stop, &n, &error)) break;
        Instance* next = nullptr;
        if (!release) {
            next = new Instance();
            if (next->Open(instances)) next->Listen();
        }
        if (!error || error == ERROR_PIPE_CONNECTED) {
            // One message, however many reads it takes.
            std::vector<unsigned char> request;
            for (;;) {
                unsigned char chunk[8192];
                ResetEvent(current->io.hEvent);
                BOOL ok = ReadFile(current->pipe, chunk, sizeof(chunk), &n, &current->io);
                error = ok ? 0 : GetLastError();
                if (error == ERROR_IO_PENDING && !Await(current->pipe, &current->io, stop, &n, &error)) return 0;
                if (error && error != ERROR_MORE_DATA) break;
                request.insert(request.end(), chunk, chunk + n);
                if (!error) break;
            }
            // A caller that only looked whether the pipe is there sends nothing and gets nothing.
            if (!request.empty()) {
                WriteJournal(journal, ++number, request);
                unsigned char bytes[4] = {static_cast<unsigned char>(reply), static_cast<unsigned char>(reply >> 8),
                                          static_cast<unsigned char>(reply >> 16),
                                          static_cast<unsigned char>(reply >> 24)};
                ResetEvent(current->io.hEvent);
                if (!WriteFile(current->pipe, bytes, 4, &n, &current->io) && GetLastError() == ERROR_IO_PENDING)
                    Await(current->pipe, &current->io, stop, &n, &error);
                FlushFileBuffers(current->pipe);
            }
        }
        if (release) {
            DisconnectNamedPipe(current->pipe);
            current->Listen();
        } else {
            current->Close();
            delete current;
            current = next;
        }
    }
    current->Close();
    return 0;
}
