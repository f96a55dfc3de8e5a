// The stand-in for the control application: serves the factory channel "TavikFC" (device list, connect by type
// and hardware identification or by IPv4 address, version text, minimise), opens an EmulatedDevice per connected
// device, frees a device whose client has gone, and takes plug, unplug and trigger requests.
//
// A device's channel and buffer names belong to one session at a time: a session is closed outside the table's
// lock (closing waits for its requests), and until it is closed its hardware identification stays reserved, so a
// new session for it waits for the close (or is refused) instead of making names the old close then removes.
#pragma once

#include "Common/InterprocessTools/InterprocessCommandManager.h"
#include "emulator/EmulatedDevice.h"
#include "emulator/EmulatorOptions.h"
#include "emulator/EmulatorServing.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kel {
namespace emulator {

class TavikControlEmulator {
public:
    explicit TavikControlEmulator(EmulatorOptions options);
    // Stop().
    ~TavikControlEmulator();
    TavikControlEmulator(const TavikControlEmulator&) = delete;
    TavikControlEmulator& operator=(const TavikControlEmulator&) = delete;

    // Serves the factory channel and starts watching the clients. False when the channel cannot be served.
    bool Start();
    // Releases every device and the factory channel; every shared object made is removed. Idempotent.
    void Stop();

    // One control line: "plug TYPE:HWID", "unplug HWID", "trigger HWID"; false for "quit". Answers are logged.
    bool HandleControlLine(const std::string& line);

private:
    struct DeviceEntry {
        DeviceConfig Config;
        std::unique_ptr<EmulatedDevice> Connected;
        std::shared_ptr<DeviceFrameStore> Frames;  // made when the device is plugged, kept across its sessions
    };

    bool GetDevices(api::TavikDeviceInformationInternalArray& list);
    bool Connect(const std::string& type, const std::string& hardwareIdentification, const std::string* ip);
    void WatchClients();
    // Takes the entry's session out of the table, under DevicesMutex; its identification stays reserved until
    // Release has closed it.
    std::unique_ptr<EmulatedDevice> TakeSession(DeviceEntry& entry);
    // Closes a session that TakeSession gave, without DevicesMutex held, then frees its identification.
    void Release(std::unique_ptr<EmulatedDevice> device);

    const EmulatorOptions Options;
    StopSignal Stopping;
    std::shared_ptr<kel::Interprocess::CommandManager> Factory;
    std::vector<std::shared_ptr<kel::Interprocess::CommandInterface>> FactoryCommands;

    std::mutex DevicesMutex;
    std::vector<DeviceEntry> Devices;  // plugged devices, in plug order
    std::set<std::string> Releasing;   // identifications whose last session is being closed
    std::condition_variable SessionReleased;
    std::thread Watcher;
    bool Stopped = false;
};

}  // namespace emulator
}  // namespace kel
