#include "Common/InterprocessTools/internal/QueueLockProbe.h"

#include "Common/InterprocessTools/internal/SharedWake.h"

#include <boost/interprocess/ipc/message_queue.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kel {
namespace Interprocess {
namespace internal {

namespace bip = boost::interprocess;

namespace {
// Boost 1.74's message queue segment: a 16-byte initialisation word, then the queue header: the index pointer,
// the capacity, the message size, the message count (8 bytes each on Linux and on Windows), then the lock (a
// pthread mutex on Linux, a spin mutex word on Windows; try_lock never waits on either) and the receivers'
// condition right after it. Capacity and size are checked before the lock is trusted to be where this says.
constexpr std::size_t CapacityOffset = 24;
constexpr std::size_t MessageSizeOffset = 32;
constexpr std::size_t LockOffset = 48;
constexpr std::size_t ReceiversWakeOffset = LockOffset + sizeof(bip::interprocess_mutex);

using QueueHeader = bip::ipcdetail::mq_hdr_t<bip::message_queue::void_pointer>;
using QueueSegment = bip::ipcdetail::managed_open_or_create_impl<bip::shared_memory_object, 0, true, false>;
constexpr std::size_t HeaderOffset = QueueSegment::ManagedOpenOrCreateUserOffset;
static_assert(HeaderOffset == 16, "the queue header follows a 16-byte initialisation word");
static_assert(HeaderOffset + offsetof(QueueHeader, m_max_num_msg) == CapacityOffset &&
                  HeaderOffset + offsetof(QueueHeader, m_max_msg_size) == MessageSizeOffset &&
                  HeaderOffset + offsetof(QueueHeader, m_mutex) == LockOffset &&
                  HeaderOffset + offsetof(QueueHeader, m_cond_recv) == ReceiversWakeOffset,
              "the queue header's fields where this Boost has them");
static_assert(offsetof(QueueHeader, m_max_msg_size) - offsetof(QueueHeader, m_max_num_msg) == sizeof(std::uint64_t),
              "capacity and message size are 8 bytes");
}  // namespace

QueueLockProbe::QueueLockProbe(bip::mapped_region region)
    : Region(std::move(region)),
      Lock(reinterpret_cast<bip::interprocess_mutex*>(static_cast<char*>(Region.get_address()) + LockOffset)),
      ReceiversWake(reinterpret_cast<bip::interprocess_condition*>(static_cast<char*>(Region.get_address()) +
                                                                   ReceiversWakeOffset)) {}

std::unique_ptr<QueueLockProbe> QueueLockProbe::Open(const std::string& queueName, std::size_t capacity,
                                                     std::size_t messageSize) noexcept {
    try {
        bip::shared_memory_object object(bip::open_only, queueName.c_str(), bip::read_write);
        bip::mapped_region region(object, bip::read_write);
        if (region.get_size() < ReceiversWakeOffset + sizeof(bip::interprocess_condition)) return nullptr;
        const auto* base = static_cast<const unsigned char*>(region.get_address());
        std::uint64_t foundCapacity = 0, foundSize = 0;
        std::memcpy(&foundCapacity, base + CapacityOffset, sizeof(foundCapacity));
        std::memcpy(&foundSize, base + MessageSizeOffset, sizeof(foundSize));
        if (foundCapacity != capacity || foundSize != messageSize) return nullptr;
        return std::unique_ptr<QueueLockProbe>(new QueueLockProbe(std::move(region)));
    } catch (...) {
        return nullptr;
    }
}

bool QueueLockProbe::LockWasFree() noexcept {
    try {
        if (!Lock->try_lock()) return false;
        Lock->unlock();
        return true;
    } catch (...) {
        return false;  // a garbled lock: the supervised way
    }
}

bool QueueLockProbe::SendWouldNotWait() noexcept { return LockWasFree() && BoostWakeWouldNotWait(*ReceiversWake); }

}  // namespace internal
}  // namespace Interprocess
}  // namespace kel
