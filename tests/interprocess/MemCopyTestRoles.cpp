// Peer roles of the remote memory tests: this test binary re-launched as the other process of a connection.
// Each role prints what the test waits for on stdout and ends by itself when the test is gone.
#include "MemCopyTestSupport.h"

#include "Common/InterprocessTools/InterprocessMemCopy.h"
#include "KelTestSupport.h"

#include <boost/interprocess/sync/named_mutex.hpp>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

using kel::Interprocess::MemCopy;
using kel::Interprocess::MemCopyCallbacks;
using kel::Interprocess::OperationStatus;
using kel::Interprocess::OperationTimeout;

namespace memcopytest {

void BlockRoleSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool WaitForSignal(int signal, int seconds)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    const timespec limit{seconds, 0};
    return sigtimedwait(&set, nullptr, &limit) == signal;
}

std::string RoundTrip(const MemCopy& memory, unsigned seed)
{
    const unsigned long size = 1 + (seed * 7919UL) % 6000;
    std::vector<unsigned char> pattern(size);
    for (unsigned long i = 0; i < size; ++i) {
        pattern[i] = static_cast<unsigned char>(seed * 31 + i * 7);
    }
    const OperationTimeout timeout(10000);
    void* block = nullptr;
    if (!memory.Allocate(size, block, timeout, seed)) {
        return "allocate failed";
    }
    std::vector<unsigned char> back(size, 0);
    std::string error;
    if (!memory.CopyTo(pattern.data(), block, size, timeout, seed)) {
        error = "copy-to failed";
    } else if (!memory.CopyFrom(block, back.data(), size, timeout, seed)) {
        error = "copy-from failed";
    } else if (back != pattern) {
        error = "data differs";
    }
    if (!memory.Free(block, timeout, seed) && error.empty()) {
        error = "free failed";
    }
    return error;
}

}  // namespace memcopytest

namespace {

void Say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string Join(const std::vector<unsigned long>& values)
{
    std::ostringstream text;
    for (size_t i = 0; i < values.size(); ++i) {
        text << (i ? "," : "") << values[i];
    }
    return text.str();
}

}  // namespace

// Serves requests until SIGTERM; reports the chunk lengths it served. A ping with tag 7 is answered slowly.
KEL_TEST_ROLE(mc_serve)
{
    memcopytest::BlockRoleSignals();
    std::mutex chunksMutex;
    std::vector<unsigned long> toChunks;
    std::vector<unsigned long> fromChunks;
    bool initiated = false;
    {
        MemCopyCallbacks callbacks;
        callbacks.CopyTo = [&](void*, unsigned long length, unsigned int) {
            std::lock_guard<std::mutex> lock(chunksMutex);
            toChunks.push_back(length);
        };
        callbacks.CopyFrom = [&](void*, unsigned long length, unsigned int) {
            std::lock_guard<std::mutex> lock(chunksMutex);
            fromChunks.push_back(length);
        };
        MemCopy memory(args.at(0), std::stoul(args.at(1)), OperationTimeout(5000), false, callbacks);
        initiated = memory.isInitiated();
        Say("ready initiated=" + std::to_string(initiated) + " buffer=" + std::to_string(memory.GetBufferSize()));
        memcopytest::WaitForSignal(SIGTERM, 30);
        std::lock_guard<std::mutex> lock(chunksMutex);
        Say("to=" + Join(toChunks) + " from=" + Join(fromChunks));
    }
    Say("done");
    return initiated ? 0 : 3;
}

// Allocates two 100-byte blocks in the test process, waits for SIGUSR1, frees both and reports the statuses.
KEL_TEST_ROLE(mc_alloc_free)
{
    memcopytest::BlockRoleSignals();
    MemCopy memory(args.at(0), 2048, OperationTimeout(5000), false);
    void* first = memory.Allocate(100, OperationTimeout::Default, 1);
    void* second = memory.Allocate(100, OperationTimeout::Default, 2);
    std::ostringstream text;
    text << "allocated " << reinterpret_cast<std::uintptr_t>(first) << " " << reinterpret_cast<std::uintptr_t>(second)
         << " end";
    Say(text.str());
    if (!memcopytest::WaitForSignal(SIGUSR1, 20)) {
        return 2;
    }
    const int firstCode = memory.Free(first, OperationTimeout::Default, 1).Get();
    const int secondCode = memory.Free(second, OperationTimeout::Default, 2).Get();
    Say("freed first=" + std::to_string(firstCode) + " second=" + std::to_string(secondCode));
    memcopytest::WaitForSignal(SIGTERM, 30);
    return 0;
}

// Joins and runs checked round trips on several threads at once; reports "stress ok" or the first error.
KEL_TEST_ROLE(mc_stress)
{
    memcopytest::BlockRoleSignals();
    MemCopy memory(args.at(0), 2048, OperationTimeout(10000), false);
    if (!memory.isInitiated()) {
        Say("stress failed: not initiated");
        return 3;
    }
    Say("joined");
    const int threads = std::stoi(args.at(1));
    const int iterations = std::stoi(args.at(2));
    std::mutex errorMutex;
    std::string firstError;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t]() {
            for (int i = 0; i < iterations; ++i) {
                const std::string error = memcopytest::RoundTrip(memory, 1000 + t * 100 + i);
                if (!error.empty()) {
                    std::lock_guard<std::mutex> lock(errorMutex);
                    if (firstError.empty()) {
                        firstError = error;
                    }
                }
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    Say(firstError.empty() ? "stress ok" : "stress failed: " + firstError);
    memcopytest::WaitForSignal(SIGTERM, 30);
    return 0;
}

// Takes the set-up lock of a name and keeps it until killed.
KEL_TEST_ROLE(mc_hold_setup_lock)
{
    boost::interprocess::named_mutex lock(boost::interprocess::open_or_create, ("/" + args.at(0) + "InitMutex").c_str());
    lock.lock();
    Say("locked");
    std::this_thread::sleep_for(std::chrono::seconds(30));
    return 0;
}

// Sets up its side, then pings the other side on SIGUSR1.
KEL_TEST_ROLE(mc_ping_peer)
{
    memcopytest::BlockRoleSignals();
    MemCopy memory(args.at(0), 2048, OperationTimeout(5000), false);
    Say("ready initiated=" + std::to_string(memory.isInitiated()));
    if (!memcopytest::WaitForSignal(SIGUSR1, 20)) {
        return 2;
    }
    Say("ping=" + std::to_string(memory.Ping(OperationTimeout(2000), 0).Get()));
    memcopytest::WaitForSignal(SIGTERM, 30);
    return 0;
}

// Locks the segment's ActionMutex by hand and keeps it until killed, like a peer that died inside an action.
KEL_TEST_ROLE(mc_hold_action_mutex)
{
    const memcopytest::RawSegment raw(args.at(0));
    pthread_mutex_lock(raw.At<pthread_mutex_t>(memcopytest::offsets::ActionMutex));
    Say("locked");
    std::this_thread::sleep_for(std::chrono::seconds(30));
    return 0;
}

// Waits like an action server on side 0's condition; when a probe wakes it, says "probed" and keeps ActionMutex
// until the file "release-grab" is in the working directory (at most 20 s), so the probe cannot finish its wait.
KEL_TEST_ROLE(mc_grab_on_probe)
{
    const memcopytest::RawSegment raw(args.at(0));
    pthread_mutex_t* actionMutex = raw.At<pthread_mutex_t>(memcopytest::offsets::ActionMutex);
    pthread_cond_t* sideCondition = raw.At<pthread_cond_t>(memcopytest::offsets::SideCondition0);
    pthread_mutex_lock(actionMutex);
    raw.Write<std::int32_t>(memcopytest::offsets::Presence, 0);
    Say("waiting");
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 10;
    while (raw.Read<std::int32_t>(memcopytest::offsets::Presence) >= 0) {
        if (pthread_cond_timedwait(sideCondition, actionMutex, &deadline) != 0) {
            pthread_mutex_unlock(actionMutex);
            return 2;
        }
    }
    Say("probed");
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (access("release-grab", F_OK) != 0 && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pthread_mutex_unlock(actionMutex);
    Say("released");
    return 0;
}

namespace {

// pthread objects initialised by hand with the process-shared attribute, as another implementation of the
// control block would: nothing of the library's structs is used.
bool InitSharedMutex(pthread_mutex_t* mutex)
{
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    const bool ok = pthread_mutex_init(mutex, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    return ok;
}

bool InitSharedCondition(pthread_cond_t* condition)
{
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    const bool ok = pthread_cond_init(condition, &attributes) == 0;
    pthread_condattr_destroy(&attributes);
    return ok;
}

timespec SecondsFromNow(int seconds)
{
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += seconds;
    return deadline;
}

}  // namespace

// A creator written against the byte offsets only: makes the segment and its set-up lock, answers the joiner's
// probe only after waking it spuriously for a while, serves two requests of the joiner (side 1), then sends its
// own ping, allocate and (on SIGUSR1) free to the joiner.
KEL_TEST_ROLE(mc_raw_creator)
{
    namespace off = memcopytest::offsets;
    namespace bi = boost::interprocess;
    memcopytest::BlockRoleSignals();
    const std::string name = args.at(0);
    {
        bi::shared_memory_object segment(bi::create_only, ("/" + name).c_str(), bi::read_write);
        segment.truncate(off::Buffer + 2048);
    }
    bi::named_mutex setupLock(bi::create_only, ("/" + name + "InitMutex").c_str());
    const memcopytest::RawSegment raw(name);
    for (std::size_t offset : {off::SpareMutex, off::ActionMutex, off::RequesterMutex}) {
        if (!InitSharedMutex(raw.At<pthread_mutex_t>(offset))) return 2;
    }
    for (std::size_t offset : {off::SideCondition0, off::SideCondition1, off::AnswerReady, off::PresenceReply}) {
        if (!InitSharedCondition(raw.At<pthread_cond_t>(offset))) return 2;
    }
    raw.Write<std::int32_t>(off::Reserved, -1);
    pthread_mutex_t* action = raw.At<pthread_mutex_t>(off::ActionMutex);
    pthread_mutex_t* requester = raw.At<pthread_mutex_t>(off::RequesterMutex);
    pthread_cond_t* ownCondition = raw.At<pthread_cond_t>(off::SideCondition0);
    pthread_cond_t* answerReady = raw.At<pthread_cond_t>(off::AnswerReady);
    pthread_cond_t* presenceReply = raw.At<pthread_cond_t>(off::PresenceReply);

    // The probe: wait for Presence -1, then wake the prober without answering before the real answer.
    pthread_mutex_lock(action);
    Say("ready");
    timespec deadline = SecondsFromNow(10);
    while (raw.Read<std::int32_t>(off::Presence) >= 0) {
        if (pthread_cond_timedwait(ownCondition, action, &deadline) != 0) {
            pthread_mutex_unlock(action);
            return 3;
        }
    }
    pthread_mutex_unlock(action);
    const auto spuriousEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(60);
    while (std::chrono::steady_clock::now() < spuriousEnd) {
        pthread_cond_broadcast(presenceReply);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    pthread_mutex_lock(action);
    raw.Write<std::int32_t>(off::Presence, 0);
    pthread_cond_broadcast(presenceReply);
    pthread_mutex_unlock(action);

    // Serve two requests of the joiner: a ping and an allocation (answered with a made-up address).
    for (int served = 0; served < 2; ++served) {
        pthread_mutex_lock(action);
        deadline = SecondsFromNow(10);
        while (!(raw.Read<std::int32_t>(off::Action) != 0 && raw.Read<std::int32_t>(off::RequesterSide) == 1)) {
            if (pthread_cond_timedwait(ownCondition, action, &deadline) != 0) {
                pthread_mutex_unlock(action);
                return 4;
            }
        }
        const std::int32_t request = raw.Read<std::int32_t>(off::Action);
        std::ostringstream text;
        text << "served action=" << request << " tag=" << raw.Read<std::uint32_t>(off::Tag);
        if (request == 1) {
            text << " length=" << raw.Read<std::uint64_t>(off::Length);
            raw.Write<std::uint64_t>(off::AllocatedAddress, 0x5A5A000);
        }
        raw.Write<std::uint8_t>(off::Result, 1);
        raw.Write<std::int32_t>(off::Action, 0);
        pthread_cond_broadcast(answerReady);
        pthread_mutex_unlock(action);
        Say(text.str());
    }

    // Requests of this side to the joiner's action server.
    auto post = [&](std::int32_t request, std::uint32_t tag, const std::function<void()>& fill) -> int {
        timespec limit = SecondsFromNow(5);
        if (pthread_mutex_timedlock(requester, &limit) != 0) return -1;
        if (pthread_mutex_timedlock(action, &limit) != 0) {
            pthread_mutex_unlock(requester);
            return -1;
        }
        raw.Write<std::int32_t>(off::RequesterSide, 0);
        raw.Write<std::uint8_t>(off::Result, 0);
        raw.Write<std::uint32_t>(off::Tag, tag);
        fill();
        raw.Write<std::int32_t>(off::Action, request);
        pthread_cond_broadcast(raw.At<pthread_cond_t>(off::SideCondition1));
        int result = -1;
        while (raw.Read<std::int32_t>(off::Action) != 0) {
            if (pthread_cond_timedwait(answerReady, action, &limit) != 0) break;
        }
        if (raw.Read<std::int32_t>(off::Action) == 0) result = raw.Read<std::uint8_t>(off::Result);
        pthread_mutex_unlock(action);
        pthread_mutex_unlock(requester);
        return result;
    };
    Say("ping result=" + std::to_string(post(5, 77, [] {})));
    const int allocated = post(1, 78, [&] { raw.Write<std::uint64_t>(off::Length, 64); });
    std::ostringstream text;
    text << "allocated result=" << allocated << " address " << raw.Read<std::uint64_t>(off::AllocatedAddress)
         << " end";
    Say(text.str());
    if (!memcopytest::WaitForSignal(SIGUSR1, 20)) return 5;
    const std::uint64_t address = raw.Read<std::uint64_t>(off::AllocatedAddress);
    Say("freed result=" + std::to_string(post(2, 79, [&] { raw.Write<std::uint64_t>(off::AddressToFree, address); })));
    memcopytest::WaitForSignal(SIGTERM, 30);
    return 0;
}

// Overwrites args[2] bytes of the segment's mapping from offset args[1] with the byte 0xFF, as a hostile peer
// could, and ends.
KEL_TEST_ROLE(mc_garble)
{
    const memcopytest::RawSegment raw(args.at(0));
    const std::size_t offset = std::stoul(args.at(1));
    const std::size_t length = std::stoul(args.at(2));
    if (offset + length > raw.Size()) return 2;
    std::memset(raw.Base() + offset, 0xFF, length);
    Say("garbled");
    return 0;
}

// Writes 32-bit words into the segment's mapping, each argument after the name an "offset=value" pair, as a
// hostile peer could forge the words of the control block's mutexes and conditions, and ends.
KEL_TEST_ROLE(mc_forge_words)
{
    const memcopytest::RawSegment raw(args.at(0));
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::size_t equals = args[i].find('=');
        const std::size_t offset = std::stoul(args[i].substr(0, equals));
        if (equals == std::string::npos || offset + sizeof(std::uint32_t) > raw.Size()) return 2;
        raw.Write<std::uint32_t>(offset, static_cast<std::uint32_t>(std::stoul(args[i].substr(equals + 1))));
    }
    Say("forged");
    return 0;
}

// Allocates blocks of args[1] bytes in the other process until one is refused (at most 100000), prints how many
// it got and the first block's address, and frees nothing; ends with its teardown on SIGTERM.
KEL_TEST_ROLE(mc_allocate_until_refused)
{
    memcopytest::BlockRoleSignals();
    MemCopy memory(args.at(0), 2048, OperationTimeout(5000), false);
    const unsigned long size = std::stoul(args.at(1));
    std::uintptr_t first = 0;
    int granted = 0;
    int refusal = 0;
    for (; granted < 100000; ++granted) {
        void* block = nullptr;
        const OperationStatus status = memory.Allocate(size, block, OperationTimeout::Default, 0);
        if (!status) {
            refusal = status.Get();
            break;
        }
        if (first == 0) first = reinterpret_cast<std::uintptr_t>(block);
    }
    Say("granted " + std::to_string(granted) + " refusal " + std::to_string(refusal) + " first " +
        std::to_string(first) + " end");
    memcopytest::WaitForSignal(SIGTERM, 30);
    return 0;
}

namespace memcopytest {

// Calls the peer until told to stop, from `threads` threads: pings, and copies to and from a block allocated in the
// peer, each with a limit of limitMs; whatever the outcome, it tells the duration of its slowest call.
CallsUntilStopped::CallsUntilStopped(const MemCopy& memory, int threads, long long limitMs)
{
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([this, &memory, limitMs, t] {
            const OperationTimeout limit(limitMs);
            std::vector<unsigned char> bytes(5000, static_cast<unsigned char>(t));
            void* block = nullptr;
            for (unsigned call = 0; !stop; ++call) {
                const auto start = std::chrono::steady_clock::now();
                switch (call % 4) {
                case 0: memory.Ping(limit, t); break;
                case 1:
                    if (block == nullptr) memory.Allocate(bytes.size(), block, limit, t);
                    break;
                case 2:
                    if (block != nullptr) memory.CopyTo(bytes.data(), block, bytes.size(), limit, t);
                    break;
                default:
                    if (block != nullptr) memory.CopyFrom(block, bytes.data(), bytes.size(), limit, t);
                    break;
                }
                const long long took = std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - start)
                                           .count();
                {
                    std::lock_guard<std::mutex> lock(slowestMutex);
                    slowest = std::max(slowest, took);
                    ++calls;
                }
                // Pauses of up to 20 ms let the action servers fall idle, so that their waits end as well.
                std::this_thread::sleep_for(std::chrono::milliseconds((call * 7919u + t * 104729u) % 21));
            }
        });
    }
}

std::string CallsUntilStopped::Stop()
{
    stop = true;
    for (std::thread& worker : workers) worker.join();
    workers.clear();
    std::lock_guard<std::mutex> lock(slowestMutex);
    return "calls " + std::to_string(calls) + " slowest " + std::to_string(slowest) + " ms";
}

}  // namespace memcopytest

// Joins and calls the other side from two threads (CallsUntilStopped, limit args[1] ms) until SIGTERM; then says
// how many calls it made and how long the slowest took.
KEL_TEST_ROLE(mc_call_until_stopped)
{
    memcopytest::BlockRoleSignals();
    MemCopy memory(args.at(0), 2048, OperationTimeout(5000), false);
    if (!memory.isInitiated()) return 3;
    memcopytest::CallsUntilStopped calls(memory, 2, std::stoll(args.at(1)));
    Say("calling");
    memcopytest::WaitForSignal(SIGTERM, 120);
    Say(calls.Stop());
    return 0;
}

// A hostile peer that changes the words of the control block while the two sides use them, for args[1] seconds
// (seed args[2]): one mutex, condition or the request fields at a time, a few words set to values that select
// other code paths (held locks, waiters, closed groups, other mutex kinds, other clocks) or to random ones, and put
// back a moment later, as a peer that forges words only briefly would (a lock word that a wake sleeps on cleared
// without a wake, for one). Says how many changes it made.
KEL_TEST_ROLE(mc_fuzz_control_block)
{
    namespace off = memcopytest::offsets;
    const memcopytest::RawSegment raw(args.at(0));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::stoi(args.at(1)));
    std::mt19937 random(static_cast<unsigned>(std::stoul(args.at(2))));
    struct Target {
        std::size_t offset;
        std::size_t length;
    };
    constexpr std::size_t MutexBytes = 40, ConditionBytes = 48;
    const Target targets[] = {{off::ActionMutex, MutexBytes},    {off::SideCondition0, ConditionBytes},
                              {off::SideCondition1, ConditionBytes}, {off::RequesterMutex, MutexBytes},
                              {off::AnswerReady, ConditionBytes},  {off::PresenceReply, ConditionBytes},
                              {off::Action, off::Buffer - off::Action}};
    const std::uint32_t telling[] = {0, 1, 2, 3, 4, 5, 8, 9, 17, 64 | 128, 32 | 128, 16 | 128, 1 | 128, 0xffffffffu};
    unsigned changes = 0;
    while (std::chrono::steady_clock::now() < until) {
        const Target& target = targets[random() % (sizeof targets / sizeof targets[0])];
        struct Forged {
            std::size_t offset;
            std::uint32_t was;
        };
        std::vector<Forged> forged;
        for (unsigned words = 1 + random() % 3; words > 0; --words) {
            // A mutex's lock word is left alone: a peer that clears a hold another thread has breaks only the
            // mutual exclusion of the fields it guards (which the other tests cover), and ThreadSanitizer, told of
            // the mutex, reports that as a double lock.
            const std::size_t first = target.length == MutexBytes ? 1 : 0;
            const std::size_t offset = target.offset + 4 * (first + random() % (target.length / 4 - first));
            const std::uint32_t value =
                random() % 4 == 0 ? static_cast<std::uint32_t>(random()) : telling[random() % (sizeof telling / 4)];
            forged.push_back({offset, __atomic_exchange_n(raw.At<std::uint32_t>(offset), value, __ATOMIC_RELAXED)});
        }
        ++changes;
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 500));
        for (auto word = forged.rbegin(); word != forged.rend(); ++word)
            __atomic_store_n(raw.At<std::uint32_t>(word->offset), word->was, __ATOMIC_RELAXED);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 200));
    }
    Say("fuzzed " + std::to_string(changes));
    return 0;
}

// Holds the internal lock of the condition at offset args[1] for args[2] ms, as glibc does for a moment inside a wait
// or a wake (or as a forger could), and then puts the word back as it was without waking anyone.
KEL_TEST_ROLE(mc_hold_condition_lock)
{
    const memcopytest::RawSegment raw(args.at(0));
    auto* word = raw.At<std::uint32_t>(std::stoul(args.at(1)) + memcopytest::offsets::ConditionLockWord);
    const std::uint32_t was = __atomic_load_n(word, __ATOMIC_RELAXED);
    __atomic_store_n(word, (was & ~3u) | 2u, __ATOMIC_RELAXED);
    Say("held");
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(args.at(2))));
    __atomic_store_n(word, was & ~3u, __ATOMIC_RELAXED);
    Say("let go");
    return 0;
}
