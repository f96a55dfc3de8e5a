// Round trips of typed commands between two processes: a bool() command and a command with a 1 MiB record,
// next to a raw message_queue ping-pong of one 1032-byte message between the same two processes, the floor
// any command can reach. The 1 MiB record travels through the remote memory segment in 2 KiB exchanges (1 MiB
// there and 1 MiB back): BM_MiBRecordAgainstExchanges sets it beside its own floor, as many 2 KiB exchanges between
// the same two processes through a plain process-shared mutex and condition (Boost's), in alternating runs. Each command benchmark reports "x_raw_queue": how many raw round trips it costs, with
// the raw round trips measured in blocks alternating with blocks of calls, so a machine whose load changes during
// the run still yields a fair ratio. BM_BoolAgainstRaw measures both in alternating blocks; its
// /loaded variant runs one busy-looping process per processor the benchmark may run on beside them. It also counts the
// context switches of both processes per round trip ("switches_raw", "switches_bool"): each is a thread hand-off
// or a wait, the part of a round trip's cost that does not depend on how busy the machine is.
#include "Common/InterprocessTools/BoostSerializable.h"
#include "Common/InterprocessTools/InterprocessCommand.h"
#include "Common/InterprocessTools/InterprocessCommandManager.h"
#include "Common/InterprocessTools/InterprocessCommandMessage.h"
#include "BenchAlternating.h"

#include <benchmark/benchmark.h>
#include <boost/interprocess/ipc/message_queue.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/interprocess/sync/interprocess_condition.hpp>
#include <boost/interprocess/sync/interprocess_mutex.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>
#include <boost/serialization/base_object.hpp>
#include <boost/serialization/vector.hpp>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kel::Interprocess;
namespace bip = boost::interprocess;

struct BlobRecord : BoostSerializable {
    std::vector<unsigned char> Data;
    template <class Archive>
    void serialize(Archive& archive, const unsigned int version) {
        archive& boost::serialization::base_object<BoostSerializable>(*this);
        ClassVersion = static_cast<std::int32_t>(version);
        archive& Data;
    }
};

struct BenchCommands {
    BenchCommands() {
        Flag->SetName("Flag");
        Blob->SetName("Blob");
        Quit->SetName("Quit");
    }
    PCommand<bool()> Flag;
    PCommand<bool(BlobRecord&)> Blob;
    PCommand<void()> Quit;
};

std::string g_name;
pid_t g_peer = 0;
std::shared_ptr<CommandManager> g_client;
std::unique_ptr<BenchCommands> g_commands;
std::unique_ptr<bip::message_queue> g_ping;
std::unique_ptr<bip::message_queue> g_pong;

std::string PingName() { return g_name + "-rawping"; }
std::string PongName() { return g_name + "-rawpong"; }
std::string ExchangeName() { return g_name + "-exchanges"; }

// The floor of a remote memory exchange: one side copies a chunk into shared memory and wakes the other, which
// copies it out and answers, with Boost's process-shared mutex and condition used plainly.
constexpr std::size_t ExchangeChunk = 2048;
constexpr int MiBRecordExchanges = 2 * (1 << 20) / ExchangeChunk;
struct ExchangeBlock {
    bip::interprocess_mutex Mutex;
    bip::interprocess_condition ToPeer;
    bip::interprocess_condition ToCaller;
    bool Pending = false;
    bool Quit = false;
    unsigned char Chunk[ExchangeChunk] = {};
};
std::unique_ptr<bip::mapped_region> g_exchangeRegion;
ExchangeBlock* g_exchange = nullptr;

void ServeExchanges() {
    std::vector<unsigned char> local(ExchangeChunk);
    bip::scoped_lock<bip::interprocess_mutex> lock(g_exchange->Mutex);
    for (;;) {
        while (!g_exchange->Pending && !g_exchange->Quit) g_exchange->ToPeer.wait(lock);
        if (g_exchange->Quit) return;
        std::memcpy(local.data(), g_exchange->Chunk, ExchangeChunk);
        g_exchange->Pending = false;
        g_exchange->ToCaller.notify_one();
    }
}

void Exchange(const unsigned char* chunk) {
    bip::scoped_lock<bip::interprocess_mutex> lock(g_exchange->Mutex);
    std::memcpy(g_exchange->Chunk, chunk, ExchangeChunk);
    g_exchange->Pending = true;
    g_exchange->ToPeer.notify_one();
    while (g_exchange->Pending) g_exchange->ToCaller.wait(lock);
}

void StopExchanges() {
    bip::scoped_lock<bip::interprocess_mutex> lock(g_exchange->Mutex);
    g_exchange->Quit = true;
    g_exchange->ToPeer.notify_one();
}

// The peer: a server manager answering the commands, and a thread echoing raw messages.
int RunPeer(pid_t parent) {
    std::atomic<bool> quit{false};
    BenchCommands commands;
    commands.Flag->Body = []() { return true; };
    commands.Blob->Body = [](BlobRecord& record) {
        record.Data[0] ^= 1;
        return true;
    };
    commands.Quit->Body = [&]() { quit = true; };
    auto server = CommandManager::Create(true, g_name, OperationTimeout(5000), false);
    server->RegisterCommand(commands.Flag);
    server->RegisterCommand(commands.Blob);
    server->RegisterCommand(commands.Quit);
    if (!server->RegisterServices()) return 2;
    bip::message_queue ping(bip::open_only, PingName().c_str());
    bip::message_queue pong(bip::open_only, PongName().c_str());
    std::thread exchanges(ServeExchanges);
    // The plain receive, as the raw floor should be: ended by a message shorter than a command message.
    std::thread echo([&]() {
        std::vector<char> buffer(CommandMessageSize);
        for (;;) {
            bip::message_queue::size_type received = 0;
            unsigned int priority = 0;
            ping.receive(buffer.data(), buffer.size(), received, priority);
            if (received < CommandMessageSize) break;
            pong.send(buffer.data(), received, priority);
        }
    });
    while (!quit && getppid() == parent) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    quit = true;
    const char stop = 0;
    ping.send(&stop, sizeof stop, 0);
    echo.join();
    StopExchanges();
    exchanges.join();
    return 0;
}

// One raw round trip: a command-sized message to the echo and back.
void RawRoundTrip() {
    static const std::vector<char> message(CommandMessageSize, 1);
    static std::vector<char> buffer(CommandMessageSize);
    g_ping->send(message.data(), message.size(), 0);
    bip::message_queue::size_type received = 0;
    unsigned int priority = 0;
    g_pong->receive(buffer.data(), buffer.size(), received, priority);
    benchmark::DoNotOptimize(buffer.data());
}

// Context switches, voluntary and forced, of every thread of process pid so far.
long long ContextSwitches(pid_t pid) {
    long long total = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* folder = opendir(tasks.c_str());
    if (folder == nullptr) return 0;
    while (const dirent* entry = readdir(folder)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream status(tasks + "/" + entry->d_name + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::stoll(line.substr(line.find(':') + 1));
        }
    }
    closedir(folder);
    return total;
}

long long BothProcessesContextSwitches() { return ContextSwitches(getpid()) + ContextSwitches(g_peer); }

// Times call in blocks of `block` calls, each after a block of as many raw round trips; the benchmark's time is
// the mean of one call. Reports the raw round trip ("raw_us"), the ratio of the two ("x_raw_queue"), and the
// context switches of both processes per raw round trip and per call ("switches_raw", "switches_call"): the
// thread hand-offs that explain the ratio.
template <class Call>
void TimeAgainstRaw(benchmark::State& state, int block, Call call) {
    using Clock = std::chrono::steady_clock;
    double rawNs = 0, callNs = 0;
    long long rawSwitches = 0, callSwitches = 0;
    for (auto _ : state) {
        const long long switchesBefore = BothProcessesContextSwitches();
        const auto start = Clock::now();
        for (int i = 0; i < block; ++i) RawRoundTrip();
        const auto middle = Clock::now();
        const long long switchesMiddle = BothProcessesContextSwitches();
        const auto callStart = Clock::now();
        for (int i = 0; i < block; ++i)
            if (!call()) state.SkipWithError("the command failed");
        const auto end = Clock::now();
        // Counting threads touches /proc: outside the timed blocks.
        callSwitches += BothProcessesContextSwitches() - switchesMiddle;
        rawSwitches += switchesMiddle - switchesBefore;
        rawNs += std::chrono::duration<double, std::nano>(middle - start).count();
        const double blockNs = std::chrono::duration<double, std::nano>(end - callStart).count();
        callNs += blockNs;
        state.SetIterationTime(blockNs / block / 1e9);
    }
    const double rounds = static_cast<double>(state.iterations()) * block;
    state.counters["raw_us"] = rawNs / rounds / 1000.0;
    state.counters["x_raw_queue"] = callNs / rawNs;
    state.counters["switches_raw"] = static_cast<double>(rawSwitches) / rounds;
    state.counters["switches_call"] = static_cast<double>(callSwitches) / rounds;
}

void BM_RawQueuePingPong(benchmark::State& state) {
    for (auto _ : state) RawRoundTrip();
}

void BM_BoolCommand(benchmark::State& state) {
    TimeAgainstRaw(state, 10, [] { return g_commands->Flag(); });
}

void BM_MiBRecordCommand(benchmark::State& state) {
    BlobRecord record;
    record.Data.assign(std::size_t{1} << 20, 7);
    TimeAgainstRaw(state, 1, [&] { return g_commands->Blob(record); });
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * (std::int64_t{1} << 20));
}

// One 1 MiB record command after MiBRecordExchanges floor exchanges, in turns; prints the minima, the medians and
// their ratios ("x_floor_min", "x_floor_median"; goal at most 2x).
void BM_MiBRecordAgainstExchanges(benchmark::State& state) {
    BlobRecord record;
    record.Data.assign(std::size_t{1} << 20, 7);
    const std::vector<unsigned char> chunk(ExchangeChunk, 3);
    kel::bench::Samples command, floor;
    for (auto _ : state) {
        floor.Seconds.push_back(kel::bench::TimeOnce([&] {
            for (int i = 0; i < MiBRecordExchanges; ++i) Exchange(chunk.data());
        }));
        bool answered = false;
        command.Seconds.push_back(kel::bench::TimeOnce([&] { answered = g_commands->Blob(record); }));
        if (!answered) state.SkipWithError("the command failed");
        state.SetIterationTime(command.Seconds.back());
    }
    if (command.Seconds.size() < 3) return;  // the benchmark library's first estimate of the iterations
    kel::bench::PrintRatio("1 MiB record command", command, "its 2 KiB exchanges", floor, 2.0);
    state.counters["floor_ms"] = floor.Min() * 1e3;
    state.counters["x_floor_min"] = command.Min() / floor.Min();
    state.counters["x_floor_median"] = command.Median() / floor.Median();
}

// Busy-looping processes, one per processor this process may run on (its affinity, not every online one), for
// as long as the object lives.
class CpuLoad {
public:
    CpuLoad() {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        const int processors = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
        for (int i = 0; i < processors; ++i) {
            const pid_t child = fork();
            if (child == 0) {
                volatile unsigned long spin = 0;
                for (;;) ++spin;
            }
            if (child > 0) children_.push_back(child);
        }
    }
    ~CpuLoad() {
        for (const pid_t child : children_) kill(child, SIGKILL);
        for (const pid_t child : children_) waitpid(child, nullptr, 0);
    }

private:
    std::vector<pid_t> children_;
};

void BM_BoolAgainstRaw(benchmark::State& state) {
    std::unique_ptr<CpuLoad> load;
    if (state.range(0) != 0) load = std::make_unique<CpuLoad>();
    constexpr int Block = 50;
    double rawNs = 0, boolNs = 0;
    long long rawSwitches = 0, boolSwitches = 0;
    for (auto _ : state) {
        const long long switchesBefore = BothProcessesContextSwitches();
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < Block; ++i) RawRoundTrip();
        auto middle = std::chrono::steady_clock::now();
        const long long switchesMiddle = BothProcessesContextSwitches();
        for (int i = 0; i < Block; ++i) {
            if (!g_commands->Flag()) state.SkipWithError("Flag failed");
        }
        auto end = std::chrono::steady_clock::now();
        // Counting threads touches /proc: outside the timed blocks.
        boolSwitches += BothProcessesContextSwitches() - switchesMiddle;
        rawSwitches += switchesMiddle - switchesBefore;
        rawNs += std::chrono::duration<double, std::nano>(middle - start).count();
        boolNs += std::chrono::duration<double, std::nano>(end - middle).count();
    }
    const double rounds = static_cast<double>(state.iterations()) * Block;
    state.counters["raw_us"] = rawNs / rounds / 1000.0;
    state.counters["bool_us"] = boolNs / rounds / 1000.0;
    state.counters["x_raw_queue"] = boolNs / rawNs;
    state.counters["switches_raw"] = static_cast<double>(rawSwitches) / rounds;
    state.counters["switches_bool"] = static_cast<double>(boolSwitches) / rounds;
}

BENCHMARK(BM_RawQueuePingPong)->UseRealTime();
BENCHMARK(BM_BoolAgainstRaw)->ArgName("loaded")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BoolCommand)->UseManualTime();
BENCHMARK(BM_MiBRecordCommand)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MiBRecordAgainstExchanges)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    g_name = "kelbench-" + std::to_string(getpid());
    bip::message_queue::remove(PingName().c_str());
    bip::message_queue::remove(PongName().c_str());
    g_ping = std::make_unique<bip::message_queue>(bip::create_only, PingName().c_str(), 10, CommandMessageSize);
    g_pong = std::make_unique<bip::message_queue>(bip::create_only, PongName().c_str(), 10, CommandMessageSize);
    bip::shared_memory_object::remove(ExchangeName().c_str());
    {
        bip::shared_memory_object exchangeObject(bip::create_only, ExchangeName().c_str(), bip::read_write);
        exchangeObject.truncate(sizeof(ExchangeBlock));
        g_exchangeRegion = std::make_unique<bip::mapped_region>(exchangeObject, bip::read_write);
        g_exchange = new (g_exchangeRegion->get_address()) ExchangeBlock();
    }
    bip::shared_memory_object::remove(ExchangeName().c_str());  // both processes keep the mapping

    const pid_t parent = getpid();
    const pid_t peer = fork();  // before any thread of this process starts
    if (peer == 0) _exit(RunPeer(parent));
    g_peer = peer;

    g_commands = std::make_unique<BenchCommands>();
    g_client = CommandManager::Create(false, g_name, OperationTimeout(10000), false);
    g_client->RegisterCommand(g_commands->Flag);
    g_client->RegisterCommand(g_commands->Blob);
    g_client->RegisterCommand(g_commands->Quit);
    bool connected = false;
    for (int attempt = 0; attempt < 100 && !connected; ++attempt) {
        connected = g_client->RegisterServices();
        if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    int status = 1;
    if (connected) {
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        g_commands->Quit();
        status = 0;
    } else {
        std::fprintf(stderr, "could not connect to the peer\n");
        kill(peer, SIGKILL);
    }
    g_client.reset();
    g_commands.reset();
    int peerStatus = 0;
    waitpid(peer, &peerStatus, 0);
    g_ping.reset();
    g_pong.reset();
    bip::message_queue::remove(PingName().c_str());
    bip::message_queue::remove(PongName().c_str());
    return status;
}
