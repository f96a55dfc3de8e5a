// Locking and waiting on the process-shared mutexes and conditions of a remote memory control block, which the
// peer can overwrite at any time. The contract, the same on every platform:
//   SharedLock::LockUntil  true when the lock was taken; false when the deadline passed first or the mutex is
//                          unusable. Never throws.
//   WaitUntil              with the lock held (and released meanwhile): true when woken, possibly spuriously,
//                          the lock held again; false when the deadline passed or the condition is unusable,
//                          the lock held again unless it could not be taken back by a moment after the deadline
//                          (at most WaitRetakeGraceMilliseconds; Owns() tells). A condition given as thenWake
//                          has every waiter woken as the lock goes (Windows: just before), or at once when there
//                          is no wait: the peer's answer is woken without finding the lock still taken.
//   WakeAll                wakes every waiter; never waits on the peer without limit.
//   SharedLock::LockWatchingHolderUntil
//                          LockUntil that also looks, every HolderLookMs, whether the holder has ended (Linux:
//                          the holder's thread no longer exists; a spin word names no holder): such a lock is
//                          taken over (takeOver) or reported. Never throws.
// A deadline of positive infinity waits without limit.
#pragma once

namespace kel {
namespace Interprocess {
// How long past its deadline a wait may still take the lock back (a peer holds it for a moment only).
constexpr long WaitRetakeGraceMilliseconds = 100;
enum class LockOutcome {
    Taken,                 // the lock is held
    TakenFromEndedHolder,  // held, taken over from a holder that ended: what it guards may be half changed
    HolderEnded,           // not taken: its holder ended and will never give it back
    NotTaken               // not taken by the deadline (held, or unusable)
};
constexpr long long HolderLookMs = 50;
}  // namespace Interprocess
}  // namespace kel

#if defined(_WIN32)
#include "Common/InterprocessTools/internal/SharedSyncWindows.h"
#else
#include "Common/InterprocessTools/internal/SharedSyncPosix.h"
#endif
