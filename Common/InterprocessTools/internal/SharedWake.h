// Taking the mutex and waking the waiters of a process-shared lock that lives in memory a peer shares (and can
// overwrite, or leave in any state when it dies): never waits on the peer without limit, never ends the process,
// never throws.
//   TryLockPeerMutex / UnlockPeerMutex   one attempt at the mutex: false when it is held, or when its words are not
//                                        those of the plain process-shared mutex the shared layouts have (a lock
//                                        that cannot be taken); the matching release.
//   WakeOneWaiter / WakeEveryWaiter      Boost's notify_one / notify_all, bounded where Boost's are not.
//   CanWaitOn / WaitOnPeerCondition      (Linux) Boost's timed wait, every sleep bounded by the caller's deadline
//                                        (SharedSync.h's WaitUntil builds on them).
//   MutexHolderWatch, TakeOverPeerMutex  (Linux) whether the thread holding a mutex has ended, and taking such a
//                                        mutex over.
// On Linux Boost's operations are pthread's, whose code path the peer's words select: its other mutex kinds assert
// or block, and its notifications sleep on an internal lock or on the waiters of a group they close. On Windows
// Boost's spin emulation takes a condition's entry mutex without limit, which a waiter that died inside a wait
// keeps held for good.
#pragma once

#if defined(_WIN32)
#include "Common/InterprocessTools/internal/SharedWakeWindows.h"
#else
#include "Common/InterprocessTools/internal/SharedWakePosix.h"
#endif
