#include "Common/InterprocessTools/internal/GuardedQueue.h"

#include "Common/Diagnostics/KelvaronReports.h"
#include "Common/InterprocessTools/internal/SharedSync.h"

#include <boost/interprocess/ipc/message_queue.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

namespace kel {
namespace Interprocess {
namespace internal {

namespace bip = boost::interprocess;
namespace pt = boost::posix_time;

namespace {
// Boost 1.74's message queue segment: a 16-byte initialisation word, then the queue header (index pointer,
// capacity, message size, message count, the lock, the receivers' and the senders' conditions, the first index
// position, the blocked senders and receivers), the index (one offset pointer per message, rounded up to the
// message header's alignment), then the messages, each a header (length, priority) and its bytes rounded up to
// that alignment. The index from the first position on lists the queued messages from the lowest priority to
// the highest (the oldest last among equals), then the free ones, around the end.
using QueueHeader = bip::ipcdetail::mq_hdr_t<bip::message_queue::void_pointer>;
using MessageHeader = bip::ipcdetail::msg_hdr_t<bip::message_queue::void_pointer>;
using IndexEntry = bip::offset_ptr<MessageHeader>;
using QueueSegment = bip::ipcdetail::managed_open_or_create_impl<bip::shared_memory_object, 0, true, false>;
constexpr std::size_t HeaderOffset = QueueSegment::ManagedOpenOrCreateUserOffset;
static_assert(HeaderOffset == 16, "the queue header follows a 16-byte initialisation word");
static_assert(sizeof(IndexEntry) == 8 && sizeof(MessageHeader) == 16, "offset pointers and message headers");

constexpr std::size_t RoundUp(std::size_t value, std::size_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}
constexpr std::size_t IndexOffset = HeaderOffset + RoundUp(sizeof(QueueHeader), alignof(IndexEntry));
std::size_t SlotsOffset(std::size_t capacity) {
    return IndexOffset + RoundUp(capacity * sizeof(IndexEntry), alignof(MessageHeader));
}
std::size_t SlotSize(std::size_t messageSize) {
    return RoundUp(messageSize, alignof(MessageHeader)) + sizeof(MessageHeader);
}

pt::ptime Now() { return pt::microsec_clock::universal_time(); }
}  // namespace

// The queue's messages in index order from its first position: Slots[0, Count) queued, the rest free.
struct GuardedQueue::Order {
    std::size_t Slots[MaxCapacity];
    std::size_t Count = 0;
};

class GuardedQueue::Locked {
public:
    explicit Locked(bip::interprocess_mutex& mutex) : Lock(mutex) {}
    SharedLock Lock;
};

GuardedQueue::GuardedQueue(bip::mapped_region mapped, std::size_t capacity, std::size_t messageSize,
                           EndedHolder endedHolder)
    : region(std::move(mapped)), capacity(capacity), messageSize(messageSize), slotSize(SlotSize(messageSize)),
      endedHolder(endedHolder) {}

std::unique_ptr<GuardedQueue> GuardedQueue::Open(const std::string& queueName, std::size_t capacity,
                                                 std::size_t messageSize, EndedHolder endedHolder) noexcept {
    try {
        if (capacity == 0 || capacity > MaxCapacity) return nullptr;
        // Boost's own size of such a queue: what this file's layout must come to.
        if (QueueHeader::get_mem_size(messageSize, capacity) !=
            SlotsOffset(capacity) + capacity * SlotSize(messageSize))
            return nullptr;
        bip::shared_memory_object object(bip::open_only, queueName.c_str(), bip::read_write);
        bip::mapped_region region(object, bip::read_write);
        if (region.get_size() < SlotsOffset(capacity) + capacity * SlotSize(messageSize)) return nullptr;
        const auto* header = reinterpret_cast<const QueueHeader*>(static_cast<char*>(region.get_address()) +
                                                                  HeaderOffset);
        if (header->m_max_num_msg != capacity || header->m_max_msg_size != messageSize) return nullptr;
        std::unique_ptr<GuardedQueue> queue(new GuardedQueue(std::move(region), capacity, messageSize, endedHolder));
        queue->name = queueName;
        return queue;
    } catch (...) {
        return nullptr;
    }
}

namespace {
QueueHeader& HeaderOf(const bip::mapped_region& region) {
    return *reinterpret_cast<QueueHeader*>(static_cast<char*>(region.get_address()) + HeaderOffset);
}
IndexEntry* IndexOf(const bip::mapped_region& region) {
    return reinterpret_cast<IndexEntry*>(static_cast<char*>(region.get_address()) + IndexOffset);
}
}  // namespace

unsigned char* GuardedQueue::Slot(std::size_t index) const noexcept {
    return static_cast<unsigned char*>(region.get_address()) + SlotsOffset(capacity) + index * slotSize;
}

bool GuardedQueue::SlotOf(const void* entry, std::size_t& index) const noexcept {
    // Where the offset pointer points, in integers: a peer's offset must not make even the address undefined.
    const auto& pointer = *static_cast<const IndexEntry*>(entry);
    const std::uintptr_t target = reinterpret_cast<std::uintptr_t>(entry) + pointer.get_offset();
    const std::uintptr_t distance = target - reinterpret_cast<std::uintptr_t>(Slot(0));
    if (distance >= capacity * slotSize || distance % slotSize != 0) return false;
    index = distance / slotSize;
    return true;
}

bool GuardedQueue::ReadOrder(Order& order) const noexcept {
    const QueueHeader& header = HeaderOf(region);
    const std::size_t first = header.m_cur_first_msg;
    const std::size_t count = header.m_cur_num_msg;
    if (first >= capacity || count > capacity) return false;
    const std::uintptr_t index = reinterpret_cast<std::uintptr_t>(&header.mp_index) + header.mp_index.get_offset();
    if (index != reinterpret_cast<std::uintptr_t>(IndexOf(region))) return false;
    bool seen[MaxCapacity] = {};
    for (std::size_t i = 0; i < capacity; ++i) {
        std::size_t slot = 0;
        if (!SlotOf(&IndexOf(region)[(first + i) % capacity], slot) || seen[slot]) return false;
        seen[slot] = true;
        order.Slots[i] = slot;
    }
    order.Count = count;
    return true;
}

void GuardedQueue::WriteOrder(const Order& order) noexcept {
    QueueHeader& header = HeaderOf(region);
    IndexEntry* index = IndexOf(region);
    for (std::size_t i = 0; i < capacity; ++i) index[i] = reinterpret_cast<MessageHeader*>(Slot(order.Slots[i]));
    header.m_cur_first_msg = 0;
    header.m_cur_num_msg = order.Count;
}

void GuardedQueue::Rebuild(Order& order) noexcept {
    QueueHeader& header = HeaderOf(region);
    const std::size_t first = header.m_cur_first_msg;
    const std::size_t count = header.m_cur_num_msg;
    bool kept[MaxCapacity] = {};
    Order rebuilt;
    if (first < capacity && count <= capacity) {
        for (std::size_t i = 0; i < count; ++i) {
            std::size_t slot = 0;
            if (!SlotOf(&IndexOf(region)[(first + i) % capacity], slot) || kept[slot]) continue;
            const std::size_t length = reinterpret_cast<MessageHeader*>(Slot(slot))->len;
            if (length == 0 || length > messageSize) continue;  // not finished by its sender
            kept[slot] = true;
            rebuilt.Slots[rebuilt.Count++] = slot;
        }
    }
    std::size_t position = rebuilt.Count;
    for (std::size_t slot = 0; slot < capacity; ++slot) {
        if (kept[slot]) continue;
        auto* message = reinterpret_cast<MessageHeader*>(Slot(slot));
        message->len = 0;  // free messages are clean, as Boost's sends expect
        message->priority = 0;
        rebuilt.Slots[position++] = slot;
    }
    header.mp_index = IndexOf(region);
    WriteOrder(rebuilt);
    order = rebuilt;
}

GuardedQueue::Result GuardedQueue::Lock(Locked& locked, const pt::ptime& deadline) noexcept {
    if (ended) return Result::Ended;
    switch (locked.Lock.LockWatchingHolderUntil(deadline, endedHolder == EndedHolder::Recover)) {
    case LockOutcome::Taken:
        return Result::Done;
    case LockOutcome::TakenFromEndedHolder: {
        Order order;
        Rebuild(order);
        ReportWarning("Message queue " + name +
                      ": its lock was held by a thread that has ended; taken over, and what that thread had not "
                      "finished dropped");
        return Result::Done;
    }
    case LockOutcome::HolderEnded:
        ended = true;
        if (!endReported.exchange(true))
            ReportWarning("Message queue " + name + " has ended: its lock is held by a thread that has ended");
        return Result::Ended;
    case LockOutcome::NotTaken:
        break;
    }
    return Result::NotNow;
}

namespace {
// Waits a slice on condition (the lock held, and given back meanwhile) for a change; blocked counts the waiters,
// as Boost's senders and receivers count themselves for the other side's wake. Done: look again, the lock held.
template <class Relock>
GuardedQueue::Result WaitForChange(bip::interprocess_condition& condition, SharedLock& lock, std::size_t& blocked,
                                   const pt::ptime& deadline, Relock relock) {
    const pt::ptime now = Now();
    if (now >= deadline) return GuardedQueue::Result::NotNow;
    // A slice at most, so that a holder that ends while this thread waits to have the lock back is seen.
    const pt::ptime sliceEnd = std::min(deadline, now + pt::milliseconds(HolderLookMs));
    ++blocked;
    const bool woken = WaitUntil(condition, lock, sliceEnd);
    if (lock.Owns()) --blocked;  // otherwise one too many: at most a wake that finds nobody
    if (woken && lock.Owns()) return GuardedQueue::Result::Done;
    // A condition whose words would make glibc's wait sleep for good is not waited on: a pause instead.
    if (lock.Owns() && Now() < sliceEnd) {
        lock.Unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (lock.Owns()) return GuardedQueue::Result::Done;
    return relock();
}
}  // namespace

GuardedQueue::Result GuardedQueue::LockAndAwait(Locked& locked, Order& order, Awaited awaited,
                                                const pt::ptime& deadline) {
    QueueHeader& header = HeaderOf(region);
    const bool room = awaited == Awaited::Room;
    Result result = Lock(locked, deadline);
    if (result != Result::Done) return result;
    for (;;) {
        if (!ReadOrder(order)) Rebuild(order);
        if (room ? order.Count < capacity : order.Count > 0) return Result::Done;
        result = WaitForChange(room ? header.m_cond_send : header.m_cond_recv, locked.Lock,
                               room ? header.m_blocked_senders : header.m_blocked_receivers, deadline,
                               [&] { return Lock(locked, deadline); });
        if (result != Result::Done) return result;
    }
}

GuardedQueue::Result GuardedQueue::Send(const void* message, std::size_t size, unsigned int priority,
                                        const pt::ptime& deadline) noexcept {
    if (size > messageSize) return Result::NotNow;
    try {
        QueueHeader& header = HeaderOf(region);
        Locked locked(header.m_mutex);
        Order order;
        const Result result = LockAndAwait(locked, order, Awaited::Room, deadline);
        if (result != Result::Done) return result;
        // Below every queued message of the same or a higher priority, as Boost inserts it.
        std::size_t position = 0;
        while (position < order.Count &&
               reinterpret_cast<MessageHeader*>(Slot(order.Slots[position]))->priority < priority)
            ++position;
        const std::size_t slot = order.Slots[order.Count];
        std::memmove(&order.Slots[position + 1], &order.Slots[position],
                     (order.Count - position) * sizeof(order.Slots[0]));
        order.Slots[position] = slot;
        ++order.Count;
        auto* stored = reinterpret_cast<MessageHeader*>(Slot(slot));
        stored->priority = priority;
        std::memcpy(stored->data(), message, size);
        // The length last: a message whose sender ends before this store reads as never sent.
        __atomic_store_n(&stored->len, size, __ATOMIC_RELEASE);
        const bool wake = header.m_blocked_receivers != 0;
        WriteOrder(order);
        locked.Lock.Unlock();
        if (wake) WakeOneWaiter(header.m_cond_recv);
        return Result::Done;
    } catch (...) {
        return Result::NotNow;  // a warning's text could not be made
    }
}

GuardedQueue::Result GuardedQueue::Receive(void* buffer, std::size_t bufferSize, std::size_t& size,
                                           unsigned int& priority, const pt::ptime& deadline) noexcept {
    size = 0;
    try {
        QueueHeader& header = HeaderOf(region);
        Locked locked(header.m_mutex);
        Order order;
        const Result result = LockAndAwait(locked, order, Awaited::Message, deadline);
        if (result != Result::Done) return result;
        auto* top = reinterpret_cast<MessageHeader*>(Slot(order.Slots[order.Count - 1]));
        size = top->len;
        priority = top->priority;
        if (size <= messageSize && size <= bufferSize) std::memcpy(buffer, top->data(), size);
        top->len = 0;
        top->priority = 0;
        header.m_cur_num_msg = order.Count - 1;  // the top goes; the order of the rest stays
        const bool wake = header.m_blocked_senders != 0;
        locked.Lock.Unlock();
        if (wake) WakeOneWaiter(header.m_cond_send);
        return Result::Done;
    } catch (...) {
        return Result::NotNow;
    }
}

std::size_t GuardedQueue::Count() noexcept {
    try {
        Locked locked(HeaderOf(region).m_mutex);
        if (Lock(locked, pt::min_date_time) != Result::Done) return 0;
        Order order;
        if (!ReadOrder(order)) Rebuild(order);
        return order.Count;
    } catch (...) {
        return 0;
    }
}

bool GuardedQueue::LockWasFree() noexcept {
    if (ended) return false;
    Locked locked(HeaderOf(region).m_mutex);
    return locked.Lock.TryLock();
}

}  // namespace internal
}  // namespace Interprocess
}  // namespace kel
