/* Stand-in for kernel32's GetTickCount64 import, linked into our DLLs that
   carry a static winpthread.

   Debian's winpthread (mingw-w64 10) is built for Vista and imports
   GetTickCount64, which Windows XP's kernel32 lacks: a DLL with that import
   does not load there at all. Defining the import slot in an object that the
   linker sees before kernel32's import library satisfies winpthread with no
   import: the real function where the system has one, otherwise
   GetTickCount extended past its 49.7-day wrap. */
#include <windows.h>

typedef ULONGLONG(WINAPI *TickCount64Fn)(void);

static ULONGLONG WINAPI TickCount64FromTickCount(void)
{
    /* Last value handed out; advanced by the forward distance of each new
       32-bit sample, so a wrap is counted as long as the clock is read at
       least once every 24 days. A stale sample (another thread already
       stored a later one) reads as a huge distance and is ignored.
       0 means "not read yet". */
    static volatile LONGLONG last;
    LONGLONG seen = __atomic_load_n(&last, __ATOMIC_ACQUIRE);
    for (;;) {
        DWORD now = GetTickCount();
        LONGLONG next;
        if (seen == 0) {
            next = now;
        } else {
            DWORD step = now - (DWORD)seen;
            if (step >= 0x80000000u)
                return (ULONGLONG)seen;
            next = seen + step;
        }
        if (__atomic_compare_exchange_n(&last, &seen, next, 0, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE))
            return (ULONGLONG)next;
    }
}

static ULONGLONG WINAPI TickCount64(void)
{
    static TickCount64Fn resolved; /* same value from every thread: benign race */
    TickCount64Fn fn = resolved;
    if (fn == NULL) {
        HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
        fn = kernel ? (TickCount64Fn)(void (*)(void))GetProcAddress(kernel, "GetTickCount64") : NULL;
        if (fn == NULL)
            fn = TickCount64FromTickCount;
        resolved = fn;
    }
    return fn();
}

#if defined(__i386__)
#define TICK64_IMPORT_SLOT "__imp__GetTickCount64@0"
#else
#define TICK64_IMPORT_SLOT "__imp_GetTickCount64"
#endif

extern TickCount64Fn tick64_import_slot __asm__(TICK64_IMPORT_SLOT);
TickCount64Fn tick64_import_slot __asm__(TICK64_IMPORT_SLOT) = TickCount64;
