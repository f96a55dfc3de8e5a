// Soak of a command server under clients that connect, call and are killed: prints the server's thread count,
// output connection count and resident memory at the start, every 100 cycles and at the end. A server that lets
// dead clients go keeps all three flat. Not part of the test suite (it runs for minutes).
//
//   soak_connections [cycles]        default 1000
#include "Common/InterprocessTools/InterprocessCommandManager.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

extern char** environ;

namespace {

using kel::Interprocess::CommandManager;
using kel::Interprocess::OperationTimeout;

long ThreadCount()
{
    long count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++count;
    }
    return count;
}

long ResidentKiB()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void Print(const char* when, int cycle, const CommandManager& server)
{
    std::printf("%-6s cycle %5d: threads %4ld, output connections %4d, resident %8ld KiB\n", when, cycle,
                ThreadCount(), server.GetOutputConnectionsCount(), ResidentKiB());
    std::fflush(stdout);
}

// Client role: connects, pings and waits to be killed.
int RunClient(const std::string& name)
{
    auto client = CommandManager::Create(false, name, OperationTimeout(5000), false);
    if (!client->RegisterServices() || !client->PingCommunication()) return 2;
    std::printf("called\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
}

// Starts this program as a client, waits until it has called, and kills it. False when it did not call in time.
bool ConnectCallKill(const std::string& name)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::string self = "/proc/self/exe";
    std::string role = "--client";
    char* argv[] = {self.data(), role.data(), const_cast<char*>(name.c_str()), nullptr};
    pid_t pid = -1;
    const bool spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    bool called = false;
    if (spawned) {
        char text[16] = {};
        called = read(pipeFds[0], text, sizeof text - 1) > 0;  // "called", or end of file when it failed
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    close(pipeFds[0]);
    return called;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "--client") return RunClient(argv[2]);
    const int cycles = argc > 1 ? std::atoi(argv[1]) : 1000;
    const std::string name = "KelSoak" + std::to_string(getpid());
    auto server = CommandManager::Create(true, name, OperationTimeout(5000), false);
    if (!server->RegisterServices()) {
        std::printf("the server could not register\n");
        return 1;
    }
    Print("start", 0, *server);
    int failed = 0;
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        if (!ConnectCallKill(name)) ++failed;
        if (cycle % 100 == 0 && cycle != cycles) Print("", cycle, *server);
    }
    Print("last", cycles, *server);
    // Dead clients are let go by the server's idle sweep (at least once per queue timeout, here 5 s): give it a few.
    for (int wait = 0; wait < 150 && server->GetOutputConnectionsCount() > 0; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Print("end", cycles, *server);
    std::printf("clients that failed to call: %d\n", failed);
    server.reset();
    // Clients killed with SIGKILL cannot remove their own queues and segments: remove what this run left.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ignored)) {
        const std::string file = entry.path().filename().string();
        if (file.rfind(name, 0) == 0 || file.rfind("sem." + name, 0) == 0) std::filesystem::remove(entry.path(), ignored);
    }
    return failed == 0 ? 0 : 1;
}
