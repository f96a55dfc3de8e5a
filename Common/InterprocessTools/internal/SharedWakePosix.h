// Linux: Boost's notifications are pthread_cond_signal and pthread_cond_broadcast. Included through SharedWake.h.
#pragma once

#include <boost/interprocess/sync/interprocess_condition.hpp>

namespace kel {
namespace Interprocess {

// pthread's signal never waits on the waiters.
constexpr bool BoostWakeCanWaitOnPeer = false;
inline bool BoostWakeWouldNotWait(boost::interprocess::interprocess_condition&) { return true; }

inline void WakeOneWaiter(boost::interprocess::interprocess_condition& condition) { condition.notify_one(); }
inline void WakeEveryWaiter(boost::interprocess::interprocess_condition& condition) { condition.notify_all(); }

}  // namespace Interprocess
}  // namespace kel
