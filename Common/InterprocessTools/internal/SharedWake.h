// Waking the waiters of a process-shared condition that lives in memory a peer shares (and can overwrite, or leave
// in any state when it dies): never waits on the peer without limit, never throws.
//   WakeOneWaiter / WakeEveryWaiter   Boost's notify_one / notify_all, bounded where Boost's are not.
//   BoostWakeWouldNotWait             whether Boost's own notification (inside its message queue's sends) would
//                                     return at once; always true on Linux (BoostWakeCanWaitOnPeer false).
// On Linux Boost's notifications are pthread's, which never wait; on Windows its spin emulation takes the
// condition's entry mutex without limit, which a waiter that died inside a wait keeps held for good.
#pragma once

#if defined(_WIN32)
#include "Common/InterprocessTools/internal/SharedWakeWindows.h"
#else
#include "Common/InterprocessTools/internal/SharedWakePosix.h"
#endif
