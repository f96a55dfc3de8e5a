#include "emulator/EmulatorPlatform.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kel {
namespace emulator {

namespace {

// How long a closing console, a logoff or a shutdown waits for the emulator to remove what it made: Windows ends
// the process about 5 s after the event whatever its handler does.
constexpr DWORD CloseGraceMs = 4000;

HANDLE Claim = nullptr;  // the owned mutex of ClaimChannel

std::atomic<bool>* QuitRequested = nullptr;
HANDLE Stopped = nullptr;  // set by EndStopRequestWatch

// Runs on a thread Windows starts for the event, never inside the framework's threads.
BOOL WINAPI OnConsoleControl(DWORD event)
{
    *QuitRequested = true;
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
    // Close, logoff, shutdown: the process ends when this returns.
    ::WaitForSingleObject(Stopped, CloseGraceMs);
    return TRUE;
}

// Standard input as a reader thread receives it. Windows has no wait that serves every kind of input handle (a
// console, an anonymous or named pipe, a file, NUL), so one thread reads it with blocking reads, whatever it is,
// and the main loop waits for its bytes with a time limit. The thread is never joined: a read may block until the
// process ends, which then ends the thread; it shares this state with the process so that neither outlives it.
struct ControlInput {
    std::mutex Mutex;
    std::condition_variable Arrived;
    std::string Bytes;  // read and not yet taken
    bool Ended = false;  // end of input, or no input at all
};

void ReadUntilEnd(const std::shared_ptr<ControlInput>& input)
{
    const HANDLE handle = ::GetStdHandle(STD_INPUT_HANDLE);
    char chunk[512];
    for (;;) {
        DWORD count = 0;
        const bool read = handle != nullptr && handle != INVALID_HANDLE_VALUE &&
                          ::ReadFile(handle, chunk, sizeof(chunk), &count, nullptr) && count > 0;
        std::lock_guard<std::mutex> lock(input->Mutex);
        if (!read) {
            input->Ended = true;
            input->Arrived.notify_all();
            return;
        }
        input->Bytes.append(chunk, count);
        input->Arrived.notify_all();
    }
}

std::shared_ptr<ControlInput> StartReading()
{
    auto input = std::make_shared<ControlInput>();
    std::thread([input] { ReadUntilEnd(input); }).detach();
    return input;
}

}  // namespace

// The claim is a named mutex in the global namespace, where the channel's objects are seen machine-wide too. A
// mutex whose owner ended without releasing it is handed to the next waiter as abandoned: claimed.
ChannelClaim ClaimChannel(const std::string& channel, std::string& error)
{
    const std::string name = "Global\\" + channel + "-EmulatorLock";
    const HANDLE mutex = ::CreateMutexA(nullptr, FALSE, name.c_str());
    if (mutex == nullptr) {
        error = "cannot make the mutex " + name + " (error " + std::to_string(::GetLastError()) + ")";
        return ChannelClaim::Failed;
    }
    const DWORD waited = ::WaitForSingleObject(mutex, 0);
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
        Claim = mutex;
        return ChannelClaim::Claimed;
    }
    ::CloseHandle(mutex);
    if (waited == WAIT_TIMEOUT) {
        error.clear();
        return ChannelClaim::HeldByAnother;
    }
    error = "cannot take the mutex " + name + " (error " + std::to_string(::GetLastError()) + ")";
    return ChannelClaim::Failed;
}

// Called by the thread that claimed, as a mutex is released by its owner thread.
void ReleaseChannelClaim()
{
    if (Claim == nullptr) return;
    ::ReleaseMutex(Claim);
    ::CloseHandle(Claim);
    Claim = nullptr;
}

void BeginStopRequestWatch(std::atomic<bool>& quit)
{
    QuitRequested = &quit;
    Stopped = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

void EndStopRequestWatch()
{
    if (Stopped != nullptr) ::SetEvent(Stopped);
}

long long ReadControlInput(char* chunk, std::size_t size)
{
    static const std::shared_ptr<ControlInput> input = StartReading();
    std::unique_lock<std::mutex> lock(input->Mutex);
    input->Arrived.wait_for(lock, std::chrono::milliseconds(ControlInputWaitMs),
                            [] { return !input->Bytes.empty() || input->Ended; });
    if (input->Bytes.empty()) return input->Ended ? -1 : 0;
    const std::size_t count = std::min(size, input->Bytes.size());
    std::memcpy(chunk, input->Bytes.data(), count);
    input->Bytes.erase(0, count);
    return static_cast<long long>(count);
}

}  // namespace emulator
}  // namespace kel
