// Tells whether a message queue's internal lock is free, so that a send that can complete at once is done on the
// calling thread instead of a helper thread.
//
// The queue library takes that lock without a limit, even in a send that must not wait; a peer that stopped or
// died while holding it would hold the sender for good. That is why timed sends run on helper threads (see
// QueueHelperThread.h). But a send into a queue with room, whose lock is free, completes in microseconds, and
// handing it to a helper costs two thread hand-offs. The probe keeps the helper for the other cases: a lock that
// is held (by a stuck peer, or just now) sends the caller the supervised way.
#pragma once

#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/sync/interprocess_condition.hpp>
#include <boost/interprocess/sync/interprocess_mutex.hpp>

#include <memory>
#include <string>

namespace kel {
namespace Interprocess {
namespace internal {

class QueueLockProbe {
public:
    // A probe of the queue named queueName, mapped a second time; empty when the queue cannot be mapped or its
    // header is not laid out as this library version lays it out (its sends then always use a helper).
    static std::unique_ptr<QueueLockProbe> Open(const std::string& queueName, std::size_t capacity,
                                                std::size_t messageSize) noexcept;

    // True when the lock was free a moment ago (taken and let go at once, never waited for). A peer that takes
    // it in the microseconds between this look and the send, and stops while holding it, can still hold the
    // sender: the one case a direct send leaves unsupervised.
    bool LockWasFree() noexcept;
    // True when a send would not wait a moment ago: the lock was free, and the wake of the queue's receivers
    // that follows every send would not wait either (on Windows a receiver that died or stopped inside its wait
    // keeps Boost's wake waiting for good once woken; see internal/SharedWake.h). The same microseconds of risk.
    bool SendWouldNotWait() noexcept;

private:
    explicit QueueLockProbe(boost::interprocess::mapped_region region);

    boost::interprocess::mapped_region Region;
    boost::interprocess::interprocess_mutex* Lock = nullptr;
    boost::interprocess::interprocess_condition* ReceiversWake = nullptr;
};

}  // namespace internal
}  // namespace Interprocess
}  // namespace kel
