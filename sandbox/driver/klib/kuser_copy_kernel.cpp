// The one routine that touches the calling process's memory: a byte copy inside an exception
// handler of its own. A fault (an unmapped or protected page) resumes at the routine's recovery
// point, which answers false. The caller has already checked that the range lies in user space.
//
// i686: frame-based SEH. The routine pushes a registration record on the thread's exception
// list (fs:[0]) holding the handler and the registers to resume with; the handler, for a fault
// that is not an unwind, points the faulting context at the recovery label and continues.
// x86_64: table-based SEH; the routine's unwind data names the same kind of handler.
//
// Exception dispatch works alike in user mode, so the x86_64 tests build this file without the
// kernel headers and copy across pages that fault.
#if defined(ZAVODRV_KERNEL)
#include "kkernel.h"
#else
#include <windows.h>
#include <stddef.h>
extern "C" bool kGuardedCopy(void* dst, const void* src, size_t bytes);
#endif

#if defined(__i386__)

// Offsets in the x86 CONTEXT record.
static_assert(FIELD_OFFSET(CONTEXT, Ebp) == 0xB4, "CONTEXT.Ebp");
static_assert(FIELD_OFFSET(CONTEXT, Eip) == 0xB8, "CONTEXT.Eip");
static_assert(FIELD_OFFSET(CONTEXT, Esp) == 0xC4, "CONTEXT.Esp");
static_assert(FIELD_OFFSET(EXCEPTION_RECORD, ExceptionFlags) == 4, "EXCEPTION_RECORD.ExceptionFlags");

// bool __cdecl kGuardedCopy(void* dst, const void* src, size_t bytes)
// Registration record on the stack, from esp upward: next, handler, resume eip, resume ebp, resume esp.
__asm__(
    ".text\n"
    ".globl _kGuardedCopy\n"
    "_kGuardedCopy:\n"
    "    pushl %ebp\n"
    "    movl %esp, %ebp\n"
    "    pushl %ebx\n"
    "    pushl %esi\n"
    "    pushl %edi\n"
    "    pushl $0\n"                    // resume esp, filled below
    "    pushl %ebp\n"                  // resume ebp
    "    pushl $kGuardedCopyRecover\n"  // resume eip
    "    pushl $_kGuardedCopyHandler\n"
    "    pushl %fs:0\n"
    "    movl %esp, %fs:0\n"
    "    movl %esp, 16(%esp)\n"
    "    movl 8(%ebp), %edi\n"
    "    movl 12(%ebp), %esi\n"
    "    movl 16(%ebp), %ecx\n"
    "    cld\n"
    "    rep movsb\n"
    "    movl $1, %eax\n"
    "    jmp kGuardedCopyDone\n"
    "kGuardedCopyRecover:\n"
    "    xorl %eax, %eax\n"
    "kGuardedCopyDone:\n"
    "    movl (%esp), %ecx\n"
    "    movl %ecx, %fs:0\n"
    "    addl $20, %esp\n"
    "    popl %edi\n"
    "    popl %esi\n"
    "    popl %ebx\n"
    "    popl %ebp\n"
    "    ret\n"
    // EXCEPTION_DISPOSITION __cdecl handler(EXCEPTION_RECORD*, void* frame, CONTEXT*, void*)
    "_kGuardedCopyHandler:\n"
    "    movl 4(%esp), %eax\n"
    "    testl $6, 4(%eax)\n"  // EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND
    "    jnz 1f\n"
    "    movl 8(%esp), %eax\n"   // the registration record
    "    movl 12(%esp), %ecx\n"  // CONTEXT
    "    movl 8(%eax), %edx\n"
    "    movl %edx, 0xB8(%ecx)\n"
    "    movl 12(%eax), %edx\n"
    "    movl %edx, 0xB4(%ecx)\n"
    "    movl 16(%eax), %edx\n"
    "    movl %edx, 0xC4(%ecx)\n"
    "    xorl %eax, %eax\n"  // ExceptionContinueExecution
    "    ret\n"
    "1:  movl $1, %eax\n"  // ExceptionContinueSearch
    "    ret\n");

#elif defined(__x86_64__)

static_assert(FIELD_OFFSET(CONTEXT, Rip) == 0xF8, "CONTEXT.Rip");

extern "C" void kGuardedCopyRecover();

// The language handler of kGuardedCopy: resumes a fault at the recovery label with the stack as it
// was in the copy loop (the routine's body does not move rsp).
extern "C" EXCEPTION_DISPOSITION kGuardedCopyHandler(PEXCEPTION_RECORD record, PVOID, PCONTEXT context, PVOID) {
    const ULONG kUnwind = 0x66;  // unwinding, exit, target and collided unwind
    if (record->ExceptionFlags & kUnwind) return ExceptionContinueSearch;
    context->Rip = reinterpret_cast<ULONG64>(&kGuardedCopyRecover);
    return ExceptionContinueExecution;
}

__asm__(
    ".text\n"
    ".globl kGuardedCopy\n"
    ".globl kGuardedCopyRecover\n"
    ".def kGuardedCopy; .scl 2; .type 32; .endef\n"
    ".seh_proc kGuardedCopy\n"
    "kGuardedCopy:\n"
    "    pushq %rsi\n"
    "    .seh_pushreg %rsi\n"
    "    pushq %rdi\n"
    "    .seh_pushreg %rdi\n"
    "    subq $8, %rsp\n"
    "    .seh_stackalloc 8\n"
    "    .seh_endprologue\n"
    "    .seh_handler kGuardedCopyHandler, @except\n"
    "    movq %rcx, %rdi\n"
    "    movq %rdx, %rsi\n"
    "    movq %r8, %rcx\n"
    "    cld\n"
    "    rep movsb\n"
    "    movl $1, %eax\n"
    "    jmp 2f\n"
    "kGuardedCopyRecover:\n"
    "    xorl %eax, %eax\n"
    "2:  addq $8, %rsp\n"
    "    popq %rdi\n"
    "    popq %rsi\n"
    "    ret\n"
    ".seh_endproc\n");

#endif
