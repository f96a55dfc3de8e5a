// The application's entry point: lists the devices the control application knows, creates device objects and
// creates and connects a device in one call. A light object: all its state (the factory channel "TavikFC", the
// device registry, the debug mode) lives in the process-wide TavikFactoryTools that every factory shares; the
// last factory to go closes the channel. Factories may be used from any thread; their requests serialise.
//
// Expected failures are reported, not thrown: an empty list, an empty text, false or an empty handle.
#pragma once

#include "NewTavikAPI/Tavik.h"
#include "NewTavikAPI/TavikDeviceTypes.h"
#include "NewTavikAPI/TavikFeatureTypes.h"

#include <memory>
#include <string>
#include <vector>

namespace kel {
namespace api {

class TavikFactoryTools;

class TavikFactory {
public:
    // Shares the process's factory tools, making them when no factory holds them.
    TavikFactory();

    // A new, unconnected device placed in the registry; empty when the type is not a device type or the factory
    // channel cannot be opened.
    PTavik Create(TavikDeviceType Type);
    // A type text ("TavikScanner"), or a device-list entry's text form "[Type]-(HWIdentification)", which also
    // stores the identification in the device's HardwareIdentification feature. Empty on any other text.
    PTavik Create(const std::string& Type);
    PTavik Create(int Type);
    // Lists devices, connects the entry whose identification equals HWIdentification (exact pass), else one
    // whose identification before its last "(" equals it (prefix pass); retries 500 ms apart until Timeout (ms)
    // is exceeded. Infinity retries for ever; ZeroTimeout, LastStored and Default make one attempt.
    PTavik CreateAndConnect(const std::string& HWIdentification, TavikTimeout Timeout = TavikTimeout::Infinity);
    // One attempt: the first exact entry decides; without one the prefix pass; without a match a device of Type
    // connected by address IP4.
    PTavik CreateAndConnect(const std::string& HWIdentification, TavikDeviceType Type, const std::string& IP4);
    // The first attached entry of the list that connects.
    PTavik CreateAndConnectFirstAttached();

    // False when the factory channel cannot be opened or a connected device of this process has this
    // identification (read through its feature).
    bool CanConnect(std::string HardwareIdentification);
    std::vector<TavikDeviceInformation> GetDeviceList(bool RefreshDeviceDiscovery = false);
    std::string GetTavikControlVersion();  // "" on failure
    std::string GetAPIVersion();           // "1.1.4"; opens nothing
    bool isTavikControlRunning();          // the control application answers a ping on the factory channel
    bool MinimizeTavikControl();
    bool RemoveTavik(const std::string& HWIdentification);  // opens the factory channel if needed; always false
    // Switches debug mode on when Type equals the debug access code; channels opened afterwards are verbose.
    void StartConsoleOutput(const std::string& Type);
    bool isInDebugMode();

    // For the device class: the factory's connect commands ("ConnectTavik", or "ConnectTavikIPv4" when IP is
    // not empty). True only when the control application accepted the connection.
    bool ConnectTavik(const std::string& Type, const std::string& HWIdentification);
    bool ConnectTavik(const std::string& Type, const std::string& HWIdentification, const std::string& IP);

private:
    // Connects device; on failure disconnects it and empties the handle.
    static bool ConnectOrDrop(PTavik& device);
    // Creates the entry's device and connects it; empty handle when either fails.
    PTavik CreateAndConnectEntry(const TavikDeviceInformation& entry);
    // The prefix pass: entries whose identification before the last "(" equals HWIdentification.
    PTavik ConnectFirstPrefixMatch(const std::vector<TavikDeviceInformation>& list,
                                   const std::string& HWIdentification);

    std::shared_ptr<TavikFactoryTools> Tools;
};

}  // namespace api
}  // namespace kel
