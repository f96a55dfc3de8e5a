// What the emulator's main loop takes from the platform: the claim on the factory channel's name, the requests to
// stop that come from outside, and its control lines on standard input, read in short waits so that a request to
// stop is seen while no line comes.
// Each platform has its source: EmulatorPlatformPosix.cpp, EmulatorPlatformWindows.cpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

namespace kel {
namespace emulator {

// One emulator serves a channel name on a machine: a second one would take the live one's names over, and
// removing them when it stops would cut the first one's clients off. The claim is a lock that the operating
// system lets go of when the process ends, however it ends, so a killed emulator never blocks the next one.
enum class ChannelClaim {
    Claimed,        // held by this process until ReleaseChannelClaim
    HeldByAnother,  // a live process holds it; error is empty, or names the account the lock belongs to
    Failed,         // the lock could not be made; error says why (and whose the lock file is, when another's)
};
ChannelClaim ClaimChannel(const std::string& channel, std::string& error);
// Lets go of the claim, once the channel's objects are removed. Does nothing without a claim.
void ReleaseChannelClaim();

// From now on, sets quit when a request to stop comes from outside: SIGTERM or SIGINT on Linux; Ctrl+C,
// Ctrl+Break, the console window closing, logoff or shutdown on Windows. Call it before the emulator starts its
// threads, once.
void BeginStopRequestWatch(std::atomic<bool>& quit);

// Ends the watch, once the emulator has stopped and removed what it made. On Windows a closing console waits for
// this before the process ends.
void EndStopRequestWatch();

// Waits up to ControlInputWaitMs for control input and reads what there is into chunk. Returns the number of
// bytes read, 0 when none came in time, or -1 at the end of the input (or when there is none).
long long ReadControlInput(char* chunk, std::size_t size);

constexpr int ControlInputWaitMs = 100;

}  // namespace emulator
}  // namespace kel
