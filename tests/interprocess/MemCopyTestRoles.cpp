// Peer roles of the remote memory tests: this test binary re-launched as the other process of a connection.
// Each role prints what the test waits for on stdout and ends by itself when the test is gone.
#include "MemCopyTestSupport.h"

#include "Common/InterprocessTools/InterprocessMemCopy.h"
#include "KelTestSupport.h"

#include <boost/interprocess/sync/named_mutex.hpp>

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

using kel::Interprocess::MemCopy;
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
        MemCopy memory(args.at(0), std::stoul(args.at(1)), OperationTimeout(5000), false);
        initiated = memory.isInitiated();
        memory.SetCopyToCallback([&](void*, unsigned long length, unsigned int) {
            std::lock_guard<std::mutex> lock(chunksMutex);
            toChunks.push_back(length);
        });
        memory.SetCopyFromCallback([&](void*, unsigned long length, unsigned int) {
            std::lock_guard<std::mutex> lock(chunksMutex);
            fromChunks.push_back(length);
        });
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

// Waits like an action server on side 0's condition; when a probe wakes it, keeps ActionMutex for a second, so
// the probe cannot finish its wait in time.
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
    std::this_thread::sleep_for(std::chrono::seconds(1));
    pthread_mutex_unlock(actionMutex);
    Say("released");
    return 0;
}
