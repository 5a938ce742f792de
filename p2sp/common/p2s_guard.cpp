#include "p2s_guard.h"

#include <winsock2.h>
#include <windows.h>

#include <cstring>

namespace p2s {
namespace {

struct GuardFrame {
    void* jump[5];  // __builtin_setjmp's buffer: no unwinding, only the frame is restored
    GuardFrame* outer;
};

thread_local GuardFrame* t_frame = nullptr;

LONG CALLBACK FaultHandler(EXCEPTION_POINTERS* info) {
    const DWORD code = info->ExceptionRecord->ExceptionCode;
    if (code != EXCEPTION_ACCESS_VIOLATION && code != EXCEPTION_IN_PAGE_ERROR) return EXCEPTION_CONTINUE_SEARCH;
    GuardFrame* frame = t_frame;
    if (!frame) return EXCEPTION_CONTINUE_SEARCH;
    __builtin_longjmp(frame->jump, 1);
}

void InstallOnce() {
    static volatile LONG state = 0;  // 0 none, 1 installing, 2 installed
    if (InterlockedCompareExchange(&state, 1, 0) == 0) {
        AddVectoredExceptionHandler(1, FaultHandler);
        InterlockedExchange(&state, 2);
    }
    while (InterlockedCompareExchange(&state, 2, 2) != 2) Sleep(0);
}

// Kept out of line and free of objects with destructors: the handler jumps back into it.
__attribute__((noinline)) bool CopyUnderFrame(GuardFrame* frame, void* destination, const void* source, size_t n) {
    frame->outer = t_frame;
    if (__builtin_setjmp(frame->jump)) {
        t_frame = frame->outer;
        return false;
    }
    t_frame = frame;
    asm volatile("" ::: "memory");
    memcpy(destination, source, n);
    asm volatile("" ::: "memory");
    t_frame = frame->outer;
    return true;
}

}  // namespace

bool GuardedCopy(void* destination, const void* source, size_t n) {
    InstallOnce();
    GuardFrame frame;
    return CopyUnderFrame(&frame, destination, source, n);
}

}  // namespace p2s
