// What the parts of the command queue (channels, sending and waiting, receiving) and the manager share and no
// user of the library needs.
#pragma once

#include "Common/Diagnostics/KelvaronConsole.h"
#include "Common/InterprocessTools/InterprocessCommandMessage.h"
#include "Common/InterprocessTools/InterprocessCommandParamMemory.h"
#include "Common/InterprocessTools/InterprocessCommandQueue.h"
#include "Common/InterprocessTools/internal/ShmObjectIdentity.h"

#include <boost/thread/condition_variable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

namespace kel {
namespace Interprocess {
namespace internal {

constexpr long long SendSupervisionPeriodMs = 100;  // liveness of a receiver is checked at least this often
constexpr long long AnswerWaitPeriodMs = 200;       // a waiting caller checks its limit and receiver this often
constexpr long long MinimumHelperGraceMs = 100;     // least time given to a receiving or waking helper
constexpr long long SegmentPingMs = 250;            // a joined parameter segment must answer within this
// A receiving helper that keeps serving messages returns to the worker at least this often, so steady traffic
// never holds up the worker's own duties (draining, the liveness sweep, stopping).
constexpr long long ServingSliceMs = 250;

inline void ConsoleLine(const std::string& line) { DefaultKelvaronConsole::GetConsole()->WriteLine(line, false); }

// One session of a client as a server's channel found it when it was opened: the client's process id and start
// time, and the queue object its name named. A pid is given to a new process once the old one has ended, and a
// client's names to its next session, so the id alone does not tell that the client is still the one the channel
// reaches.
struct PeerSession {
    int Id = -1;
    std::string QueueName;                // the client's input queue
    unsigned long long ProcessStart = 0;  // 0: not known, the pid alone counts
    ShmObjectIdentity Queue;              // unknown: not compared

    // The session of client id, whose input queue is queueName, as it is now. Throws std::bad_alloc only.
    static std::shared_ptr<const PeerSession> Of(int id, const std::string& queueName);
    // The session of the server whose input queue is serverQueueName: Id is the process that serves it, found as
    // the one that maps the server's own parameter segment (no client maps that one). Empty when no such process
    // can be seen (a server that is gone, or one this process may not look at). Throws std::bad_alloc only.
    static std::shared_ptr<const PeerSession> OfServer(const std::string& serverQueueName);
    // True when the session is over: the process has ended, its pid names a process that started later, or the
    // queue name no longer names the session's queue. Never throws.
    bool Ended() const noexcept;
};

// fixed + dynamic, false when the sum does not fit 64 bits (both come from peers).
inline bool AddSizes(std::uint64_t fixed, std::uint64_t dynamic, std::uint64_t& sum) noexcept {
    if (dynamic > std::numeric_limits<std::uint64_t>::max() - fixed) return false;
    sum = fixed + dynamic;
    return true;
}

// Completion state shared by a caller and the helper that does one timed queue operation for it. The helper owns
// copies of everything it touches, so a caller that gives it up leaves nothing of its own behind.
struct HelperOutcome {
    std::mutex Mutex;
    std::condition_variable Done;
    bool Finished = false;
    bool Succeeded = false;
    bool GivenUp = false;  // the caller no longer waits: a receiving helper keeps what it got to itself
    bool Abandoned = false;  // the caller was told to stop waiting (StopReceiving)
    bool Handled = false;  // the receiving helper handed the message on itself (answer to its caller, request served)
    std::size_t HandedOn = 0;  // messages the helper handed on, this one included
    std::size_t ReceivedSize = 0;
    CommandMessage Received;
    // When the helper's current operation began; a helper that serves message after message moves it on.
    std::chrono::steady_clock::time_point OperationStart = std::chrono::steady_clock::now();

    void Finish(bool succeeded) {
        {
            std::lock_guard<std::mutex> lock(Mutex);
            Finished = true;
            Succeeded = succeeded;
        }
        Done.notify_all();
    }
    void Abandon() {
        {
            std::lock_guard<std::mutex> lock(Mutex);
            Abandoned = true;
        }
        Done.notify_all();
    }
    // True when the helper finished before the deadline.
    bool WaitUntil(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(Mutex);
        return Done.wait_until(lock, deadline, [this] { return Finished; });
    }
    // Waits until the helper finishes, however many operations it does on the way: true when it finished; false
    // when one operation has lasted longer than grace, or Abandon was called, and the helper is then given up.
    bool WaitWhileProgressing(std::chrono::milliseconds grace) {
        std::unique_lock<std::mutex> lock(Mutex);
        while (!Finished) {
            const auto started = OperationStart;
            // No wake-up for progress: the deadline is looked at again when it comes.
            if (!Done.wait_until(lock, started + grace,
                                 [&] { return Finished || Abandoned || OperationStart != started; }) ||
                (Abandoned && !Finished)) {
                GivenUp = true;
                return false;
            }
        }
        return true;
    }
};

}  // namespace internal

// One waiting slot. Free: InUse false. Outstanding: InUse, the request's SendTime and ReceiverId, its copy and
// the caller's parameter memory. Answered: InUse and AnswerReady, with the answer; the slot stays taken until
// its own caller has collected the answer or given up, so no answer can reach another caller and no caller can
// free another caller's slot. Everything under NewWaitingActionMutex.
struct CommandMessageQueue::WaitingSlot {
    boost::condition_variable Condition;
    bool AnswerReady = false;
    bool Waiting = false;
    bool InUse = false;
    int ReceiverId = -1;
    double SendTime = -1.0;
    std::unique_ptr<CommandMessage> RequestCopy;
    std::unique_ptr<CommandMessage> AnswerCopy;
    std::shared_ptr<CommandParamMemory> ParamMemory;
};

}  // namespace Interprocess
}  // namespace kel
