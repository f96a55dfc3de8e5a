// The operations of a Boost 1.74 message queue on its own shared memory, done the guarded way: the queue's lock,
// its two conditions, its index and its messages keep Boost's layout byte for byte (a peer built on Boost's
// message_queue shares the queue), but nothing here waits on a peer without limit, follows a peer's word out of
// the queue's bounds, or hands glibc a word that would make it assert.
//
// Boost takes the queue's lock with pthread's call, without a limit, and glibc's plain process-shared mutex is
// not robust: a process that dies while it holds it (a client killed in the middle of a send) leaves it taken
// for good, and every later operation of every process on that queue would wait for ever. Here the lock is taken
// through its words (internal/SharedSync.h), by the caller's deadline, and a holder whose thread has ended is told
// from one that is slow or stopped:
//   - a queue that many peers send into (a server's input queue) is recovered: the lock is taken over, and the
//     index is rebuilt from the messages that were whole (a message whose length is not written yet, or an index
//     an ended holder left half moved, is dropped); every other peer goes on;
//   - a queue that belongs to one session (a client's input queue) has ended: every later operation on it in this
//     process reports Ended at once, and the session is closed.
// A holder that is alive (stopped, or just slow) keeps each operation waiting until its deadline, no longer.
// This library writes a message's length after its bytes, so a message that its sender did not finish reads as
// not sent. The queue's index and counts come from a peer too: an index that is not a permutation of the queue's
// messages is rebuilt the same way before it is used.
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/mapped_region.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

namespace kel {
namespace Interprocess {
namespace internal {

class GuardedQueue {
public:
    // What a lock whose holder has ended means for the queue.
    enum class EndedHolder { Recover, EndsTheQueue };
    enum class Result {
        Done,    // sent or received
        NotNow,  // by the deadline: no room, no message, or the lock held by a live holder (or unusable)
        Ended    // the queue has ended (its lock holder died), for good
    };
    // The most messages a queue may hold here (the command queues hold 10).
    static constexpr std::size_t MaxCapacity = 64;

    // The queue named queueName, mapped; empty when it cannot be mapped or its header does not say capacity and
    // messageSize (or capacity is above MaxCapacity). Never throws.
    static std::unique_ptr<GuardedQueue> Open(const std::string& queueName, std::size_t capacity,
                                              std::size_t messageSize, EndedHolder endedHolder) noexcept;

    // Puts size bytes (at most the message size) with priority into the queue, waiting for the lock and for room
    // until deadline (a deadline already passed: one look; positive infinity: no limit). Never throws.
    Result Send(const void* message, std::size_t size, unsigned int priority,
                const boost::posix_time::ptime& deadline) noexcept;
    // Takes the message of highest priority (the oldest of them) into buffer, waiting for the lock and for a
    // message until deadline as Send does. size is the length the message's header gave: a message longer than
    // the queue's message size or than capacity is dropped with only size telling. Never throws.
    Result Receive(void* buffer, std::size_t capacity, std::size_t& size, unsigned int& priority,
                   const boost::posix_time::ptime& deadline) noexcept;
    // The number of messages now, or 0 when the lock cannot be had at once. Never throws.
    std::size_t Count() noexcept;
    // True when the lock was free a moment ago (taken and let go at once, never waited for). Never throws.
    bool LockWasFree() noexcept;
    // True once an operation found the lock's holder ended on a queue that ends with it.
    bool HasEnded() const noexcept { return ended; }

private:
    struct Order;
    GuardedQueue(boost::interprocess::mapped_region region, std::size_t capacity, std::size_t messageSize,
                 EndedHolder endedHolder);
    class Locked;
    Result Lock(Locked& lock, const boost::posix_time::ptime& deadline) noexcept;
    // What a send waits for (room) and what a receive waits for (a message).
    enum class Awaited { Room, Message };
    // Takes the lock and reads the order (rebuilt when it is not one), waiting by deadline until what is awaited is
    // there. Done: the lock held, and order read with it. May throw what making a warning's text throws.
    Result LockAndAwait(Locked& locked, Order& order, Awaited awaited, const boost::posix_time::ptime& deadline);
    bool ReadOrder(Order& order) const noexcept;
    void WriteOrder(const Order& order) noexcept;
    void Rebuild(Order& order) noexcept;
    unsigned char* Slot(std::size_t index) const noexcept;
    bool SlotOf(const void* entry, std::size_t& index) const noexcept;

    boost::interprocess::mapped_region region;
    const std::size_t capacity;
    const std::size_t messageSize;
    const std::size_t slotSize;
    const EndedHolder endedHolder;
    std::string name;
    std::atomic<bool> ended{false};
    std::atomic<bool> endReported{false};
};

}  // namespace internal
}  // namespace Interprocess
}  // namespace kel
