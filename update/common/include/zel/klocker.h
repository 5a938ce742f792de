// A recursive lock over one critical section, shared by the update family's programs.
#pragma once

#include <windows.h>

namespace ZELUP {
namespace Zel {

class KLocker {
public:
    KLocker();
    virtual ~KLocker();
    KLocker(const KLocker&) = delete;
    KLocker& operator=(const KLocker&) = delete;

    virtual void Lock();
    virtual void Unlock();

private:
    CRITICAL_SECTION section_;
};

// Holds a KLocker for one scope.
class KLockGuard {
public:
    explicit KLockGuard(KLocker& lock) : lock_(lock) { lock_.Lock(); }
    ~KLockGuard() { lock_.Unlock(); }
    KLockGuard(const KLockGuard&) = delete;
    KLockGuard& operator=(const KLockGuard&) = delete;

private:
    KLocker& lock_;
};

}  // namespace Zel
}  // namespace ZELUP
