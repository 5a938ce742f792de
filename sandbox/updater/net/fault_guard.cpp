/*
 * Keeps a per-thread chain of jump targets and steers a faulting thread back to the innermost one.
 * runGuarded() links a frame, runFrame() records the jump point and calls the function, and the
 * handler redirects the thread into landing(), which jumps back.
 */
#include "fault_guard.h"

#include <windows.h>

namespace zavoupd {
namespace {

struct GuardFrame {
    void* jump[5];  // __builtin_setjmp's buffer
    GuardFrame* outer;
};

thread_local GuardFrame* t_frame = nullptr;

[[noreturn]] __attribute__((noinline)) void landing() {
    GuardFrame* frame = t_frame;
    __builtin_longjmp(frame->jump, 1);
}

LONG CALLBACK faultHandler(EXCEPTION_POINTERS* info) {
    const DWORD code = info->ExceptionRecord->ExceptionCode;
    if (code != EXCEPTION_ACCESS_VIOLATION && code != EXCEPTION_IN_PAGE_ERROR) return EXCEPTION_CONTINUE_SEARCH;
    // Faults outside a guarded call are left to the other handlers.
    if (!t_frame) return EXCEPTION_CONTINUE_SEARCH;
    // Resume in landing() on the faulting stack, below the faulting frame and aligned as
    // after a call; landing() then jumps back to runGuarded.
    CONTEXT* c = info->ContextRecord;
#if defined(_M_X64) || defined(__x86_64__)
    // A stack pointer of 0x1008 becomes 0xDF8: eight below a multiple of 16, as if a return
    // address had just been pushed.
    c->Rsp = ((c->Rsp - 512) & ~DWORD64(15)) - 8;
    c->Rip = reinterpret_cast<DWORD64>(&landing);
#else
    c->Esp = ((c->Esp - 512) & ~DWORD(15)) - 4;
    c->Eip = reinterpret_cast<DWORD>(&landing);
#endif
    return EXCEPTION_CONTINUE_EXECUTION;
}

void installHandler() {
    // The static initializer registers the handler once per process, ahead of those already in the
    // list.
    static PVOID handler = AddVectoredExceptionHandler(1, faultHandler);
    (void)handler;
}

__attribute__((noinline)) bool runFrame(GuardFrame* frame, GuardedFunction fn, void* context) {
    // The second return, after a fault, gives nonzero. This function must still be active then, as
    // the jump restores its stack frame.
    if (__builtin_setjmp(frame->jump) != 0) return false;
    fn(context);
    return true;
}

}  // namespace

bool runGuarded(GuardedFunction fn, void* context) {
    installHandler();
    GuardFrame frame;
    frame.outer = t_frame;
    t_frame = &frame;
    const bool ok = runFrame(&frame, fn, context);
    // Unlinked on both outcomes, so a later fault goes to the outer guard and not to a dead frame.
    t_frame = frame.outer;
    return ok;
}

}  // namespace zavoupd
