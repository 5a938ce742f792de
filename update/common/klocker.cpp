/*
 * Wraps one Win32 critical section: its owner may lock again, and each Lock needs its Unlock.
 */
#include "zel/klocker.h"

namespace ZELUP {
namespace Zel {

KLocker::KLocker() { InitializeCriticalSection(&section_); }
KLocker::~KLocker() { DeleteCriticalSection(&section_); }
void KLocker::Lock() { EnterCriticalSection(&section_); }
void KLocker::Unlock() { LeaveCriticalSection(&section_); }

}  // namespace Zel
}  // namespace ZELUP
