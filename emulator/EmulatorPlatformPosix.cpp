#include "emulator/EmulatorPlatform.h"

#include "Common/InterprocessTools/IpcPermissions.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace kel {
namespace emulator {

namespace {

sigset_t StopSignals;
std::thread SignalWaiter;

int ClaimDescriptor = -1;
std::string ClaimPath;

bool SameFile(int descriptor, const std::string& path)
{
    struct stat held {};
    struct stat named {};
    return fstat(descriptor, &held) == 0 && stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

}  // namespace

// The claim is an flock on a file beside the channel's shared objects, so it covers whoever sees those objects. The
// file has the shared objects' mode (owner-only unless KELVARON_IPC_MODE widens it): an account that may not open
// it cannot take the lock. An account may still make the file first (the folder is shared): the messages then
// name that account.
ChannelClaim ClaimChannel(const std::string& channel, std::string& error)
{
    const std::string path = "/dev/shm/" + channel + "-EmulatorLock";
    const auto whose = [&path] {
        const std::string account = Interprocess::ForeignAccountOf(path);
        return account.empty() ? std::string() : " (the lock file belongs to account " + account + ")";
    };
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Opened without O_CREAT first: a file another account made may be opened but not created over.
        int descriptor = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (descriptor < 0 && errno == ENOENT) {
            descriptor = open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              Interprocess::IpcObjectMode());
            if (descriptor < 0 && errno == EEXIST) continue;  // made by another process between the two opens
        }
        if (descriptor < 0) {
            const int reason = errno;
            if (reason == ENOENT) continue;  // removed between the two opens
            error = "cannot open " + path + ": " + std::strerror(reason) + whose();
            return ChannelClaim::Failed;
        }
        if (flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
            const int reason = errno;
            close(descriptor);
            if (reason == EINTR) continue;
            if (reason == EWOULDBLOCK) {
                error = whose();
                return ChannelClaim::HeldByAnother;
            }
            error = "cannot lock " + path + ": " + std::strerror(reason) + whose();
            return ChannelClaim::Failed;
        }
        // A holder removes the file before it lets go: a lock on a file no longer under that name claims nothing.
        if (SameFile(descriptor, path)) {
            // The mode as set now, whatever the file-creation mask took away or a killed emulator left (another
            // account's file keeps its own).
            (void)fchmod(descriptor, Interprocess::IpcObjectMode());
            ClaimDescriptor = descriptor;
            ClaimPath = path;
            return ChannelClaim::Claimed;
        }
        close(descriptor);
    }
    error = path + " was replaced again and again";
    return ChannelClaim::Failed;
}

void ReleaseChannelClaim()
{
    if (ClaimDescriptor < 0) return;
    unlink(ClaimPath.c_str());  // still held: see ClaimChannel
    close(ClaimDescriptor);
    ClaimDescriptor = -1;
}

void BeginStopRequestWatch(std::atomic<bool>& quit)
{
    signal(SIGPIPE, SIG_IGN);  // a reader of standard output that went away must not end the emulator
    // The signals are taken by one thread with sigwait, so no handler runs inside the framework's threads: they
    // are blocked here, before those threads start, and so in all of them.
    sigemptyset(&StopSignals);
    sigaddset(&StopSignals, SIGTERM);
    sigaddset(&StopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &StopSignals, nullptr);
    SignalWaiter = std::thread([&quit] {
        int received = 0;
        sigwait(&StopSignals, &received);
        if (received != 0) quit = true;
    });
}

void EndStopRequestWatch()
{
    // Wakes the signal thread if no signal came.
    pthread_kill(SignalWaiter.native_handle(), SIGTERM);
    SignalWaiter.join();
}

long long ReadControlInput(char* chunk, std::size_t size)
{
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (poll(&input, 1, ControlInputWaitMs) <= 0) return 0;
    const ssize_t count = read(STDIN_FILENO, chunk, size);
    return count > 0 ? count : -1;
}

}  // namespace emulator
}  // namespace kel
