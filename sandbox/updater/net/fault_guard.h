// Runs a piece of code so that an access fault inside it (a mapped view whose file went away,
// a page without access) comes back as a false result instead of ending the process. GCC has
// no __try: a vectored handler sends the faulting thread to a landing that jumps back here.
#pragma once

namespace zavoupd {

using GuardedFunction = void (*)(void* context);

// True when `fn` ran to its end; false when it raised an access or in-page fault.
// The function must hold no objects with destructors: a fault skips them.
bool runGuarded(GuardedFunction fn, void* context);

}  // namespace zavoupd
