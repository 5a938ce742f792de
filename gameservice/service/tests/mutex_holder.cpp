// Helper process of the tests: takes the named mutex argv[1], sets the event argv[2] and
// holds the mutex until the event argv[3] is set (or 30 s pass).
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
    if (argc < 4) return 2;
    HANDLE mutex = CreateMutexW(nullptr, TRUE, argv[1]);
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[2]);
    HANDLE release = OpenEventW(SYNCHRONIZE, FALSE, argv[3]);
    if (!mutex || !ready || !release) return 3;
    SetEvent(ready);
    WaitForSingleObject(release, 30000);
    ReleaseMutex(mutex);
    return 0;
}
